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
    void SetUp() override
    {
        replay_test::load_phase2_field_map(m_dir);
        replay_test::add_topic(m_cache, AAA, 3);
        replay_test::add_topic(m_cache, BBB, 2);
        replay_test::add_topic(m_cache, CCC, 4);
        replay_test::add_topic(m_cache, DDD, 1);
        std::vector<std::string> topics;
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
    // CCC and AAA are assigned before BBB is reached and found taken.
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

} // namespace
