// The control thread in-process: a client DEALER on its TCP control port, written from the
// wire format, and stand-ins for the publishers on its internal ROUTER. Covers the grant of
// subscribe permissions, completion once every port has reported, the refusals and both
// rollbacks.

#include "constants.h"
#include "control_channel_handler.h"
#include "market_data_channel_list.h"
#include "ott_map.h"
#include "replay_phase2_support.h"
#include "replay_test_support.h"
#include "stream_messages.h"
#include "topic_trie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using replay::ControlChannelHandler;
using replay::StreamMessage;
using replay::SubscribeComplete;
using replay::SubscribeTopics;
using replay_test::LogRecorder;
using replay_test::receive;
using replay_test::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string AAA = "1|EQ|US|AAA|";
const std::string BBB = "1|EQ|US|BBB|";
const std::string CCC = "1|EQ|GB|CCC|";
const std::string DDD = "2|FUT|US|DDD|";
constexpr uint16_t P1 = 7001;
constexpr uint16_t P2 = 7002;

const std::string CONNECTION_ID = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8) +
                                  std::string("\x99\xaa\xbb\xcc\xdd\xee\xff\x01", 8);
const std::string CONNECTION_TEXT = "11223344-5566-7788-99aa-bbccddeeff01";

std::string timestamp_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
    return text;
}

std::string subscribe_json(const std::string& topic)
{
    return R"({"message_type":"subscribe_request","protocol_version":2,"message_timestamp":")" +
           timestamp_now() + R"(","topic":")" + topic + R"(","snapshot_required":"false"})";
}

// A server reply as the client's DEALER receives it: the header frame first.
struct Reply {
    uint8_t type = 0xFF;
    std::vector<std::string> frames; // after the header
};

Reply parse(const zmq::multipart_t& msg)
{
    Reply r;
    if (msg.empty() || msg[0].size() != 9)
        return r;
    r.type = *msg[0].data<uint8_t>();
    for (size_t i = 1; i < msg.size(); ++i)
        r.frames.push_back(msg[i].to_string());
    return r;
}

class ControlChannelTest : public ::testing::Test {
protected:
    // The recorded topics; the four above unless a fixture records others.
    virtual void record()
    {
        replay_test::add_topic(m_cache, AAA, 3);
        replay_test::add_topic(m_cache, BBB, 2);
        replay_test::add_topic(m_cache, CCC, 4);
        replay_test::add_topic(m_cache, DDD, 1);
    }

    void SetUp() override
    {
        replay_test::load_phase2_field_map(m_dir);
        record();
        std::vector<std::string> topics = m_uncached;
        for (const auto& entry : m_cache)
            topics.push_back(entry.first);
        ASSERT_TRUE(replay::TopicTrie::make_trie(topics, m_trie));
        ASSERT_TRUE(m_list->add(P1));
        ASSERT_TRUE(m_list->add(P2));
        m_port = replay_test::free_port();
        m_handler = std::make_unique<ControlChannelHandler>(
            startup_options::CONTROL_CH_NAME, m_port, startup_options::INTERNAL_ROUTER_ADDR,
            m_external, m_inproc, 1000, m_ott, m_list, m_trie);
        m_handler->start();
        for (const uint16_t port : {P1, P2}) {
            zmq::socket_t& pub = publisher(port);
            pub = zmq::socket_t(*m_inproc, zmq::socket_type::dealer);
            pub.set(zmq::sockopt::routing_id, std::to_string(port));
            pub.set(zmq::sockopt::linger, 0);
            pub.connect(startup_options::INTERNAL_ROUTER_ADDR);
        }
        m_client = client(CONNECTION_ID);
    }

    void TearDown() override
    {
        m_client.close();
        m_pub1.close();
        m_pub2.close();
        m_handler.reset();
    }

    zmq::socket_t& publisher(uint16_t port) { return port == P1 ? m_pub1 : m_pub2; }

    // A client DEALER; an empty id leaves the routing id to ZeroMQ (5 bytes).
    zmq::socket_t client(const std::string& id)
    {
        zmq::socket_t s(m_client_context, zmq::socket_type::dealer);
        if (!id.empty())
            s.set(zmq::sockopt::routing_id, zmq::buffer(id));
        s.set(zmq::sockopt::linger, 0);
        s.connect("tcp://127.0.0.1:" + std::to_string(m_port));
        return s;
    }

    // [request id][IV: empty in clear][JSON]; the ROUTER puts the connection id in front.
    void request(zmq::socket_t& s, const std::string& json, const std::string& request_id)
    {
        zmq::multipart_t msg;
        msg.addstr(request_id);
        msg.add(zmq::message_t());
        msg.addstr(json);
        msg.send(s);
    }

    std::string next_request_id()
    {
        std::string id(16, '\0');
        id[15] = static_cast<char>(++m_requests);
        id[0] = '\x42';
        return id;
    }

    // The one-time topic of a grant: every permission is OK and names the same one.
    std::string subscribe(const std::string& topic, std::vector<uint16_t> expected_ports)
    {
        const std::string rid = next_request_id();
        request(m_client, subscribe_json(topic), rid);
        std::string ott;
        for (const uint16_t port : expected_ports) {
            const Reply r = parse(receive(m_client));
            EXPECT_EQ(r.type, 0x12);
            if (r.frames.size() != 7) {
                ADD_FAILURE() << "permission of " << r.frames.size() << " frames";
                return ott;
            }
            EXPECT_EQ(r.frames[0], rid);
            EXPECT_EQ(r.frames[1], "OK");
            EXPECT_EQ(r.frames[3], topic);
            uint16_t granted = 0;
            std::memcpy(&granted, r.frames[4].data(), 2);
            EXPECT_EQ(granted, port);
            EXPECT_EQ(r.frames[5], "");
            EXPECT_EQ(r.frames[6].size(), 36u);
            if (!ott.empty()) {
                EXPECT_EQ(r.frames[6], ott);
            }
            ott = r.frames[6];
        }
        return ott;
    }

    void report(uint16_t port, const std::string& ott)
    {
        replay::SubscribeComplete msg(ott);
        ASSERT_TRUE(msg.send_message(publisher(port), 0));
    }

    std::set<std::string> topics_told(uint16_t port)
    {
        zmq::multipart_t msg = receive(publisher(port));
        std::vector<std::string> topics;
        EXPECT_EQ(msg.size(), 2u);
        EXPECT_TRUE(SubscribeTopics::topics(msg, topics));
        return {topics.begin(), topics.end()};
    }

    // The next reply is the subscribe action response with this code.
    void expect_action(const std::string& ott, const std::string& code,
                       const std::string& real_topic)
    {
        const Reply r = parse(receive(m_client));
        EXPECT_EQ(r.type, 0x15);
        ASSERT_EQ(r.frames.size(), 4u);
        EXPECT_EQ(r.frames[0], ott);
        EXPECT_EQ(r.frames[1], code);
        EXPECT_THAT(r.frames[2], ::testing::StartsWith("c_id:" + CONNECTION_TEXT + " | r_id:"));
        EXPECT_EQ(r.frames[3], real_topic);
    }

    // A refused permission: the short form without port and one-time topic.
    void expect_refusal(const std::string& rid, const std::string& code, const std::string& topic)
    {
        const Reply r = parse(receive(m_client));
        EXPECT_EQ(r.type, 0x12);
        EXPECT_THAT(r.frames, ElementsAre(rid, code, ::testing::_, topic));
    }

    const replay::MarketDataChannelItem& item(uint16_t port) { return *m_list->item(port); }

    TempDir m_dir;
    replay::Cache m_cache;
    // Topics of the trie that the cache lacks.
    std::vector<std::string> m_uncached;
    std::shared_ptr<replay::TopicTrie> m_trie;
    std::shared_ptr<replay::MarketDataChannelList> m_list =
        std::make_shared<replay::MarketDataChannelList>(m_cache);
    std::shared_ptr<zmq::context_t> m_inproc = std::make_shared<zmq::context_t>(0);
    std::shared_ptr<zmq::context_t> m_external = std::make_shared<zmq::context_t>(1);
    std::shared_ptr<replay::OneTimeTopicMap> m_ott = std::make_shared<replay::OneTimeTopicMap>();
    uint16_t m_port = 0;
    std::unique_ptr<ControlChannelHandler> m_handler;
    zmq::socket_t m_pub1;
    zmq::socket_t m_pub2;
    zmq::context_t m_client_context{1};
    zmq::socket_t m_client;
    int m_requests = 0;
};

TEST_F(ControlChannelTest, shouldGrantOnePermissionPerPortAndCompleteOnceEveryPortReported)
{
    LogRecorder log;
    // Byte order visits CCC (4 messages) first: port 7001; then AAA (3) and BBB (2) both go to
    // the then lighter 7002. The client's spelling comes back, upper case goes to the trie.
    const std::string ott = subscribe("1|eq", {P1, P2});
    EXPECT_THAT(item(P1).m_pending_topics, UnorderedElementsAre(CCC));
    EXPECT_THAT(item(P2).m_pending_topics, UnorderedElementsAre(AAA, BBB));

    // The first report moves only its port's topics and answers nothing yet.
    report(P2, ott);
    // Reports of one publisher are handled in order: once the one after it is refused, the
    // first has been handled.
    report(P2, "bogus");
    ASSERT_TRUE(replay_test::wait_until(
        [&] { return log.has(vorn::VORN_LOG_ERROR, "Control Channel received invalid ott bogus"); }));
    EXPECT_THAT(item(P2).m_streaming_topics, UnorderedElementsAre(AAA, BBB));
    EXPECT_THAT(item(P1).m_pending_topics, UnorderedElementsAre(CCC));
    EXPECT_EQ(receive(m_pub2, 20ms).size(), 0u);

    report(P1, ott);
    EXPECT_THAT(topics_told(P1), UnorderedElementsAre(CCC));
    EXPECT_THAT(topics_told(P2), UnorderedElementsAre(AAA, BBB));
    // Nothing was sent to the client between the permissions and this.
    expect_action(ott, "OK", "1|EQ|");
    EXPECT_TRUE(m_ott->get_topic_status(ott)->is_streaming());

    // Reported again once complete: refused, nothing changes.
    report(P1, ott);
    expect_action(ott, "SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED", "1|EQ|");
    EXPECT_EQ(receive(m_pub1, 20ms).size(), 0u);

    // A granted topic stays assigned for the run.
    const std::string rid = next_request_id();
    request(m_client, subscribe_json(AAA), rid);
    expect_refusal(rid, "SUBSCRIBE_FAIL", AAA);
    EXPECT_THAT(item(P2).m_streaming_topics, UnorderedElementsAre(AAA, BBB));
}

TEST_F(ControlChannelTest, shouldCompleteAtOnceWhenOnePortCarriesTheTopic)
{
    const std::string ott = subscribe(DDD, {P1});
    report(P1, ott);
    EXPECT_THAT(topics_told(P1), UnorderedElementsAre(DDD));
    expect_action(ott, "OK", DDD);
}

TEST_F(ControlChannelTest, shouldRollBackASecondReportOfOnePortBeforeTheOthers)
{
    LogRecorder log;
    const std::string ott = subscribe("1|EQ|", {P1, P2});
    report(P2, ott);
    report(P2, ott);
    expect_action(ott, "SUBSCRIBE_FAIL", "1|EQ|");
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                        "Control Channel failure in attempting to set topic "));
    // The port is pending again; its topics stay assigned and nobody was told to stream.
    EXPECT_EQ(receive(m_pub2, 20ms).size(), 0u);
    const std::string rid = next_request_id();
    request(m_client, subscribe_json(AAA), rid);
    expect_refusal(rid, "SUBSCRIBE_FAIL", AAA);
}

TEST_F(ControlChannelTest, shouldReleaseWhatAFailedPrefixRequestHadAssigned)
{
    LogRecorder log;
    subscribe(BBB, {P1});
    // BBB, taken, is among the topics the prefix names: nothing of it is assigned.
    const std::string rid = next_request_id();
    request(m_client, subscribe_json("1|EQ"), rid);
    expect_refusal(rid, "SUBSCRIBE_FAIL", "1|EQ");
    EXPECT_THAT(item(P1).m_pending_topics, UnorderedElementsAre(BBB));
    EXPECT_TRUE(item(P2).m_pending_topics.empty());
    // Released: they can be granted again.
    subscribe(AAA, {P2});
    subscribe(CCC, {P1});
}

TEST_F(ControlChannelTest, shouldAnswerOrIgnoreBadRequestsAsTheProtocolSays)
{
    LogRecorder log;
    // Three frames: dropped.
    zmq::multipart_t three;
    three.addstr(next_request_id());
    three.addstr(subscribe_json(AAA));
    three.send(m_client);
    // A request id of 5 bytes: dropped.
    request(m_client, subscribe_json(AAA), "short");
    // A heartbeat: served by nobody, no reply.
    request(m_client,
            R"({"message_type":"heartbeat","protocol_version":2,"message_timestamp":")" +
                timestamp_now() + R"("})",
            next_request_id());
    // A client without a routing id of its own: dropped.
    zmq::socket_t anonymous = client("");
    request(anonymous, subscribe_json(AAA), next_request_id());

    // Not JSON: a request response carrying the request's own id frame.
    const std::string bad = next_request_id();
    request(m_client, "{not json", bad);
    Reply r = parse(receive(m_client));
    EXPECT_EQ(r.type, 0x13);
    EXPECT_THAT(r.frames, ElementsAre(bad, "REQUEST_FAIL_INVALID_REQUEST",
                                      "c_id:" + CONNECTION_TEXT +
                                          " | r_id:42000000-0000-0000-0000-000000000004"));
    // No topic recorded under that name: the topic as the client wrote it comes back.
    const std::string unknown = next_request_id();
    request(m_client, subscribe_json("9|xx"), unknown);
    expect_refusal(unknown, "SUBSCRIBE_FAIL_INVALID_PRODUCT", "9|xx");

    ASSERT_TRUE(replay_test::wait_until([&] {
        return log.has(vorn::VORN_LOG_ERROR, "Cannot read the connection id from the message frame.");
    }));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO,
                        "Incomplete message received, frame count is [3].  Ignoring it."));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR, "Cannot read the request id from the message frame."));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR, "Received INVALID message type [\x0f]"));
    EXPECT_EQ(receive(anonymous, 20ms).size(), 0u);
    anonymous.close();
    EXPECT_TRUE(item(P1).m_pending_topics.empty());
}

TEST_F(ControlChannelTest, shouldIgnoreReportsItCannotUse)
{
    LogRecorder log;
    const std::string ott = subscribe(DDD, {P1});
    zmq::multipart_t other_type;
    const uint8_t topics_type = StreamMessage::SUBSCRIBE_TOPICS;
    other_type.addmem(&topics_type, 1);
    other_type.addstr(ott);
    other_type.send(m_pub1);
    zmq::multipart_t no_topic;
    const uint8_t complete_type = StreamMessage::SUBSCRIBE_COMPLETE;
    no_topic.addmem(&complete_type, 1);
    no_topic.send(m_pub1);
    report(P1, "00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(replay_test::wait_until([&] {
        return log.has(vorn::VORN_LOG_ERROR, "Control Channel received invalid ott "
                                             "00000000-0000-4000-8000-000000000000 -- ignoring "
                                             "subscription request");
    }));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                        "Control Channel received unsupported internal message type 2"));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                        "Control Channel received message type \x01, unable to extract "
                        "subscription topic -- ignoring"));
    // The grant is untouched and still completes; nothing was sent before its answer.
    report(P1, ott);
    expect_action(ott, "OK", DDD);
}

// A topic that the trie holds and the cache lacks cannot be made pending: a prefix request that
// reaches it fails after the topics before it were assigned, and those are released again.
class ControlChannelUncachedTopicTest : public ControlChannelTest {
protected:
    void record() override
    {
        ControlChannelTest::record();
        m_uncached.push_back(UNCACHED);
    }

    const std::string UNCACHED = "1|EQ|US|ZZZ|";
};

TEST_F(ControlChannelUncachedTopicTest, shouldReleaseWhatAFailedPrefixRequestHadAssigned)
{
    LogRecorder log;
    // Byte order: CCC, AAA and BBB are assigned before the uncached topic is reached.
    const std::string rid = next_request_id();
    request(m_client, subscribe_json("1|EQ"), rid);
    expect_refusal(rid, "SUBSCRIBE_FAIL", "1|EQ");
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN, "Topic [" + UNCACHED +
                                                 "] not in cache. Cannot be added to publisher"));
    EXPECT_TRUE(item(P1).m_pending_topics.empty());
    EXPECT_TRUE(item(P2).m_pending_topics.empty());
    EXPECT_EQ(item(P1).load() + item(P2).load(), 0u);
    // Released: they can be granted again, the prefix that names all of them included.
    subscribe(AAA, {P1});
    subscribe(BBB, {P2});
    subscribe("1|EQ|GB", {P2});
}

// ---- A recording of a few thousand topics ----

// Topics 7|EQ|G<g>|S<k>|: the group names share leading characters (G1, G10, G100), so that
// in byte order, where "|" comes after every digit, the topics of G1 stand after those of G199
// and G9's are the last of product 7; and one topic of product 9, the last of all.
class ControlChannelManyTopicsTest : public ControlChannelTest {
protected:
    static constexpr int GROUPS = 300;
    static constexpr int SYMBOLS = 10;

    static std::string group(int g) { return "7|EQ|G" + std::to_string(g) + "|"; }
    static std::string topic(int g, int k) { return group(g) + "S" + std::to_string(k) + "|"; }
    static std::set<std::string> topics_of(int g)
    {
        std::set<std::string> out;
        for (int k = 0; k < SYMBOLS; ++k)
            out.insert(topic(g, k));
        return out;
    }

    void record() override
    {
        for (int g = 0; g < GROUPS; ++g)
            for (int k = 0; k < SYMBOLS; ++k)
                replay_test::add_topic(m_cache, topic(g, k), 1);
        replay_test::add_topic(m_cache, LAST, 1);
    }

    std::set<std::string> pending()
    {
        std::set<std::string> out(item(P1).m_pending_topics.begin(),
                                  item(P1).m_pending_topics.end());
        out.insert(item(P2).m_pending_topics.begin(), item(P2).m_pending_topics.end());
        return out;
    }

    // The code of the answer to a subscribe request and, for a grant, the topics it assigned;
    // every permission of a grant is read and checked.
    struct Answer {
        std::string code;
        std::set<std::string> assigned;
    };

    Answer ask(const std::string& topic)
    {
        const std::set<std::string> before = pending();
        const std::string rid = next_request_id();
        request(m_client, subscribe_json(topic), rid);
        Reply r = parse(receive(m_client));
        Answer answer;
        if (r.frames.size() < 4) {
            ADD_FAILURE() << "no answer to " << topic;
            return answer;
        }
        EXPECT_EQ(r.frames[0], rid);
        EXPECT_EQ(r.frames[3], topic);
        answer.code = r.frames[1];
        if (answer.code != "OK") {
            EXPECT_EQ(r.frames.size(), 4u) << "a refusal carries no port";
            return answer;
        }
        // Every topic is assigned before the first permission goes out.
        for (const std::string& t : pending())
            if (before.count(t) == 0)
                answer.assigned.insert(t);
        size_t ports = 0;
        for (const uint16_t port : {P1, P2})
            for (const std::string& t : answer.assigned)
                if (item(port).m_pending_topics.count(t) != 0) {
                    ++ports;
                    break;
                }
        for (size_t i = 1; i < ports; ++i) {
            r = parse(receive(m_client));
            EXPECT_THAT(r.frames, ::testing::SizeIs(7));
            if (r.frames.size() > 1) {
                EXPECT_EQ(r.frames[1], "OK");
            }
        }
        return answer;
    }

    const std::string LAST = "9|ZZ|ZZ|ZZ|";
};

TEST_F(ControlChannelManyTopicsTest, shouldGrantExactlyTheTopicsARequestNames)
{
    struct Case {
        std::string request;
        std::set<std::string> assigned;
    };
    const std::vector<Case> cases = {
        // Not G10..G19 nor G100..G199, which share its leading characters.
        {"7|EQ|G1|", topics_of(1)},
        {"7|eq|g10", topics_of(10)},
        // A whole topic in any spelling; its neighbours S1 of G10x are not taken.
        {"7|eq|g100|s1", {topic(100, 1)}},
        {"|7|EQ|G100|S2|", {topic(100, 2)}},
        // The last topic of product 7 in byte order, and the last of all.
        {topic(9, 9), {topic(9, 9)}},
        {"9", {LAST}},
        // A group standing right before G9's in byte order.
        {"7|EQ|G99|", topics_of(99)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Answer answer = ask(c.request);
        EXPECT_EQ(answer.code, "OK");
        EXPECT_EQ(answer.assigned, c.assigned);
    }
}

TEST_F(ControlChannelManyTopicsTest, shouldRefuseARequestThatNamesAGrantedTopicAndAssignNothing)
{
    for (const std::string& granted : {topic(1, 0), topic(100, 9), topic(9, 9), LAST}) {
        SCOPED_TRACE(granted);
        ASSERT_EQ(ask(granted).code, "OK");
    }
    const std::set<std::string> held = pending();
    ASSERT_EQ(held.size(), 4u);

    struct Case {
        std::string request;
        std::string code;
        std::string warning; // the one WARN line, or none
    };
    const std::vector<Case> cases = {
        {"7", "SUBSCRIBE_FAIL", ""},
        {"7|eq|", "SUBSCRIBE_FAIL", ""},
        {"7|EQ|G1", "SUBSCRIBE_FAIL", ""},
        {"7|EQ|G1|S0", "SUBSCRIBE_FAIL", ""},
        {"7|EQ|G100|", "SUBSCRIBE_FAIL", ""},
        {"7|EQ|G9|", "SUBSCRIBE_FAIL", ""},
        {"9|", "SUBSCRIBE_FAIL", ""},
        {"9|zz|zz|zz", "SUBSCRIBE_FAIL", ""},
        // Prefixes and topics that match nothing, beside ones that match.
        {"7|EQ|G1000|", "SUBSCRIBE_FAIL_INVALID_PRODUCT", "Unable to find iso: G1000"},
        {"7|EQ|G", "SUBSCRIBE_FAIL_INVALID_PRODUCT", "Unable to find iso: G"},
        {"7|EQ|G1|S10|", "SUBSCRIBE_FAIL_INVALID_PRODUCT", "Unable to find symbol: S10"},
        {"8|", "SUBSCRIBE_FAIL_INVALID_PRODUCT", "Unable to find pc: 8"},
        {"9|ZZ|ZZ|ZZ|ZZ|", "SUBSCRIBE_FAIL_INVALID_PRODUCT",
         "Received topic [9|ZZ|ZZ|ZZ|ZZ|] with incorrect number of parts 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        LogRecorder log;
        EXPECT_EQ(ask(c.request).code, c.code);
        std::vector<std::string> lines;
        for (const replay_test::LogLine& line : log.snapshot())
            if (line.level >= vorn::VORN_LOG_WARN)
                lines.push_back(line.text);
        EXPECT_EQ(lines, c.warning.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.warning});
    }
    EXPECT_EQ(pending(), held);

    // What they share only leading characters with, or only a prefix, is still free.
    const std::vector<std::pair<std::string, std::set<std::string>>> free = {
        {"7|EQ|G10|", topics_of(10)},
        {"7|EQ|G99", topics_of(99)},
        {"7|EQ|G1|S1|", {topic(1, 1)}},
        {"7|EQ|G100|S8", {topic(100, 8)}},
        {"7|EQ|G101|", topics_of(101)},
    };
    for (const auto& [request, assigned] : free) {
        SCOPED_TRACE(request);
        const Answer answer = ask(request);
        EXPECT_EQ(answer.code, "OK");
        EXPECT_EQ(answer.assigned, assigned);
    }
}

} // namespace
