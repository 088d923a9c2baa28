// Publisher threads: the two in-process messages with the control thread, the send order and
// sequence numbers of the streaming pass driven step by step over a real XPUB, a reader that
// stops reading, and the thread itself on a TCP port answering subscriptions to one-time
// topics.

#include "constants.h"
#include "market_data_publisher_channel_handler.h"
#include "ott_map.h"
#include "replay_phase2_support.h"
#include "replay_test_support.h"
#include "stream_messages.h"

#include <boost/uuid/uuid_io.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using replay::MarketDataPublisherChannelHandler;
using replay::StreamMessage;
using replay::SubscribeComplete;
using replay::SubscribeTopics;
using replay_test::decode_update;
using replay_test::LogRecorder;
using replay_test::receive;
using replay_test::TempDir;
using replay_test::Update;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string A = "1|EQ|US|AAA|";
const std::string B = "1|EQ|US|BBB|";

zmq::multipart_t subscribe_topics(const std::string& list)
{
    zmq::multipart_t msg;
    const uint8_t header = StreamMessage::SUBSCRIBE_TOPICS;
    msg.addmem(&header, 1);
    msg.addstr(list);
    return msg;
}

// ---- Messages between the control thread and the publishers ----

TEST(ReplayStreamMessages, subscribeCompleteShouldReadPortAndTopicOfThreeFrames)
{
    struct Case {
        std::string id;
        bool ok;
        uint16_t port;
    };
    const Case cases[] = {{"7001", true, 7001}, {"+80", true, 80},    {"-1", true, 65535},
                          {"65535", true, 65535}, {"65536", false, 0}, {"", false, 0},
                          {"70a1", false, 0},   {"-", false, 0},     {" 7001", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("id [" + c.id + "]");
        LogRecorder log;
        SubscribeComplete sent("ott");
        zmq::multipart_t msg;
        msg.addstr(c.id);
        msg.append(std::move(sent.message()));
        uint16_t port = 0;
        EXPECT_EQ(SubscribeComplete::id_port(msg, port), c.ok);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(log.has(vorn::VORN_LOG_ERROR,
                          "Error casting publisher routing id:" + c.id + " to uint16_t"),
                  !c.ok);
        std::string topic;
        EXPECT_TRUE(SubscribeComplete::topic(msg, topic));
        EXPECT_EQ(topic, "ott");
    }
}

TEST(ReplayStreamMessages, subscribeCompleteShouldRefuseOtherFrameCountsSilently)
{
    LogRecorder log;
    zmq::multipart_t msg;
    msg.addstr("7001");
    msg.addstr("x");
    uint16_t port = 1;
    std::string topic = "before";
    EXPECT_FALSE(SubscribeComplete::id_port(msg, port));
    EXPECT_FALSE(SubscribeComplete::topic(msg, topic));
    EXPECT_EQ(port, 1);
    EXPECT_EQ(topic, "before");
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u);
}

TEST(ReplayStreamMessages, subscribeTopicsShouldRouteByPortAndCutTheListAtEveryComma)
{
    SubscribeTopics built(7002, {A});
    ASSERT_EQ(built.msg_frames(), 3u);
    EXPECT_EQ(built.message()[0].to_string(), "7002");
    EXPECT_EQ(built.message()[1].size(), 1u);
    EXPECT_EQ(*built.message()[1].data<uint8_t>(), StreamMessage::SUBSCRIBE_TOPICS);
    EXPECT_EQ(built.message()[2].to_string(), A);

    SubscribeTopics two(7002, {A, B});
    EXPECT_EQ(two.message()[2].size(), A.size() + 1 + B.size());

    struct Case {
        std::string list;
        std::vector<std::string> topics;
    };
    const Case cases[] = {{"A,B", {"A", "B"}},
                          {"", {""}},
                          {"A,,B", {"A", "", "B"}},
                          {"A,", {"A", ""}},
                          {",", {"", ""}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("list [" + c.list + "]");
        zmq::multipart_t msg = subscribe_topics(c.list);
        std::vector<std::string> topics;
        ASSERT_TRUE(SubscribeTopics::topics(msg, topics));
        EXPECT_EQ(topics, c.topics);
    }
    zmq::multipart_t three = subscribe_topics("A");
    three.addstr("extra");
    std::vector<std::string> topics{"kept"};
    EXPECT_FALSE(SubscribeTopics::topics(three, topics));
    EXPECT_THAT(topics, ElementsAre("kept"));
}

// ---- The streaming pass, step by step ----

// A publisher that is never started: the test calls its steps on its own thread and reads
// what it sends through a plain XPUB to XSUB pair.
class PublisherStepTest : public ::testing::Test {
protected:
    void SetUp() override { replay_test::load_phase2_field_map(m_dir); }

    std::unique_ptr<MarketDataPublisherChannelHandler> publisher(uint32_t replay)
    {
        return std::make_unique<MarketDataPublisherChannelHandler>(
            "Publisher 1", 7001, startup_options::INTERNAL_ROUTER_ADDR, m_context, m_context,
            1000, m_ott, m_cache, replay, replay_test::SEQ_FIELD);
    }

    // pub and sub connected, every topic subscribed, the subscription seen by pub.
    void connect(int sndhwm = 100000, int rcvhwm = 100000, bool nodrop = false)
    {
        m_pub = zmq::socket_t(*m_context, zmq::socket_type::xpub);
        m_pub.set(zmq::sockopt::sndhwm, sndhwm);
        m_pub.set(zmq::sockopt::xpub_nodrop, nodrop ? 1 : 0);
        m_pub.set(zmq::sockopt::linger, 0);
        m_pub.bind("inproc://publisher-step");
        m_sub = zmq::socket_t(*m_context, zmq::socket_type::xsub);
        m_sub.set(zmq::sockopt::rcvhwm, rcvhwm);
        m_sub.set(zmq::sockopt::linger, 0);
        m_sub.connect("inproc://publisher-step");
        m_sub.send(zmq::str_buffer("\x01"));
        ASSERT_EQ(receive(m_pub).size(), 1u) << "subscription never reached the publisher";
    }

    // Runs send parts until nothing is left; every update read on the way.
    std::vector<Update> stream_all(MarketDataPublisherChannelHandler& p)
    {
        std::vector<Update> out;
        while (p.has_work()) {
            p.send_part(m_pub, startup_options::DEFAULT_BATCH);
            drain(out);
        }
        drain(out);
        return out;
    }

    void drain(std::vector<Update>& out)
    {
        for (;;) {
            zmq::multipart_t msg;
            if (!msg.recv(m_sub, ZMQ_DONTWAIT))
                return;
            out.push_back(decode_update(msg));
        }
    }

    TempDir m_dir;
    replay::Cache m_cache;
    std::shared_ptr<zmq::context_t> m_context = std::make_shared<zmq::context_t>(1);
    std::shared_ptr<replay::OneTimeTopicMap> m_ott = std::make_shared<replay::OneTimeTopicMap>();
    zmq::socket_t m_pub;
    zmq::socket_t m_sub;
};

TEST_F(PublisherStepTest, shouldSendEachTopicReplayCountTimesWithRunningSequenceNumbers)
{
    replay_test::add_topic(m_cache, A, 3);
    struct Case {
        uint32_t replay;
        std::vector<Update> updates;
    };
    // A replay count of 0 still sends the first message: the end test follows the send.
    const Case cases[] = {
        {0, {{A, 0, 0}}},
        {1, {{A, 0, 0}, {A, 1, 1}, {A, 2, 2}}},
        {2, {{A, 0, 0}, {A, 1, 1}, {A, 2, 2}, {A, 0, 3}, {A, 1, 4}, {A, 2, 5}}},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE("replay " + std::to_string(c.replay));
        LogRecorder log;
        auto p = publisher(c.replay);
        zmq::multipart_t msg = subscribe_topics(A);
        p->handle_complete_subscribe(msg);
        EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO, "Publisher 1 added the following topic to stream " + A));
        EXPECT_THAT(stream_all(*p), ElementsAreArray(c.updates));
        EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO,
                            "Publisher 1 Topic [" + A +
                                "] has finished replaying, removing from queue"));
        EXPECT_FALSE(p->has_work());
    }
    // The cache itself keeps its recorded sequence numbers: publishers stream copies.
    int seq = 0;
    ASSERT_TRUE(m_cache[A][0]->getInt(replay_test::SEQ_FIELD, seq));
    EXPECT_EQ(seq, 99);
}

TEST_F(PublisherStepTest, shouldKeepStreamingWhenReplayCountTimesLinesExceeds32Bits)
{
    // 2^31 passes over two lines: the topic's total of messages is 2^32, which a 32-bit
    // count would wrap to 0 and so end the topic after its first message.
    replay_test::add_topic(m_cache, A, 2);
    connect();
    auto p = publisher(uint32_t{1} << 31);
    zmq::multipart_t msg = subscribe_topics(A);
    p->handle_complete_subscribe(msg);
    EXPECT_EQ(p->send_part(m_pub, 5), 5u);
    std::vector<Update> out;
    drain(out);
    EXPECT_THAT(out, ElementsAre(Update{A, 0, 0}, Update{A, 1, 1}, Update{A, 0, 2},
                                 Update{A, 1, 3}, Update{A, 0, 4}));
    EXPECT_TRUE(p->has_work());
}

TEST_F(PublisherStepTest, shouldAlternateStreamingTopicsOneMessageAtATime)
{
    replay_test::add_topic(m_cache, A, 2);
    replay_test::add_topic(m_cache, B, 3);
    connect();
    LogRecorder log;
    auto p = publisher(1);
    zmq::multipart_t msg = subscribe_topics(A + "," + B);
    p->handle_complete_subscribe(msg);
    EXPECT_THAT(stream_all(*p), ElementsAre(Update{A, 0, 0}, Update{B, 0, 0}, Update{A, 1, 1},
                                            Update{B, 1, 1}, Update{B, 2, 2}));
    std::vector<std::string> finished;
    for (const auto& line : log.snapshot())
        if (line.text.find("has finished replaying") != std::string::npos)
            finished.push_back(line.text);
    EXPECT_THAT(finished, ElementsAre(::testing::HasSubstr(A), ::testing::HasSubstr(B)));
}

TEST_F(PublisherStepTest, shouldSendAtMostOneBatchPerPass)
{
    // Nobody subscribed: the XPUB discards every message, and every send succeeds.
    m_pub = zmq::socket_t(*m_context, zmq::socket_type::xpub);
    m_pub.bind("inproc://publisher-batches");
    replay_test::add_topic(m_cache, A, 5);
    auto p = publisher(5000);
    zmq::multipart_t msg = subscribe_topics(A);
    p->handle_complete_subscribe(msg);
    std::vector<size_t> parts;
    while (p->has_work())
        parts.push_back(p->send_part(m_pub, startup_options::DEFAULT_BATCH));
    EXPECT_THAT(parts, ElementsAre(10000u, 10000u, 5000u));
}

TEST_F(PublisherStepTest, shouldStreamATopicOnceHoweverOftenItIsNamed)
{
    replay_test::add_topic(m_cache, A, 2);
    connect();
    LogRecorder log;
    auto p = publisher(1);
    zmq::multipart_t twice = subscribe_topics(A + "," + A);
    p->handle_complete_subscribe(twice);
    zmq::multipart_t again = subscribe_topics(A);
    p->handle_complete_subscribe(again);
    EXPECT_THAT(stream_all(*p), ElementsAre(Update{A, 0, 0}, Update{A, 1, 1}));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN,
                        "Publisher 1 received topic [" + A + "] already streaming -- ignoring"));
}

TEST_F(PublisherStepTest, shouldSkipListedTopicsThatAreNotCachedAndRefuseOtherMessages)
{
    replay_test::add_topic(m_cache, A, 1);
    connect();
    struct Case {
        std::string name;
        zmq::multipart_t msg;
        vorn::LogLevel level;
        std::string line;
        size_t updates;
    };
    std::vector<Case> cases;
    cases.push_back({"one cached, one not", subscribe_topics("1|EQ|US|NONE|," + A),
                     vorn::VORN_LOG_WARN,
                     "Publisher 1 received topic [1|EQ|US|NONE|] not in cache -- ignoring", 1});
    cases.push_back({"empty list", subscribe_topics(""), vorn::VORN_LOG_WARN,
                     "Publisher 1 received topic [] not in cache -- ignoring", 0});
    cases.push_back({"a topic holding a comma is cut", subscribe_topics("1|EQ,US|"),
                     vorn::VORN_LOG_WARN, "Publisher 1 received topic [US|] not in cache", 0});
    zmq::multipart_t one_frame;
    const uint8_t topics_type = StreamMessage::SUBSCRIBE_TOPICS;
    one_frame.addmem(&topics_type, 1);
    cases.push_back({"one frame", std::move(one_frame), vorn::VORN_LOG_ERROR,
                     "Publisher 1 received empty list of topics -- ignoring", 0});
    zmq::multipart_t other;
    const uint8_t complete_type = StreamMessage::SUBSCRIBE_COMPLETE;
    other.addmem(&complete_type, 1);
    other.addstr(A);
    cases.push_back({"another type", std::move(other), vorn::VORN_LOG_ERROR,
                     "Publisher 1 received unsupported ctrl message type 1", 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        auto p = publisher(1);
        p->handle_control_message(c.msg);
        EXPECT_TRUE(log.has(c.level, c.line));
        EXPECT_EQ(stream_all(*p).size(), c.updates);
    }
}

TEST_F(PublisherStepTest, shouldKeepAMessageThatAFullReaderRefusesAndSendItFirstLater)
{
    // No drop and small queues: the reader's queue fills long before the topic ends.
    replay_test::add_topic(m_cache, A, 7);
    connect(/*sndhwm=*/5, /*rcvhwm=*/5, /*nodrop=*/true);
    auto p = publisher(100);
    zmq::multipart_t msg = subscribe_topics(A);
    p->handle_complete_subscribe(msg);

    // A send part returns at once when the reader is full; it never waits for it.
    auto first = std::async(std::launch::async,
                            [&] { return p->send_part(m_pub, startup_options::DEFAULT_BATCH); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "send part waited for the reader";
    const size_t queued = first.get();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 700u);
    EXPECT_EQ(p->send_part(m_pub, startup_options::DEFAULT_BATCH), 0u);
    EXPECT_TRUE(p->has_work());

    std::vector<Update> got = stream_all(*p);
    ASSERT_EQ(got.size(), 700u);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].seq, static_cast<int>(i));
        ASSERT_EQ(got[i].line, static_cast<int>(i % 7));
    }
}

// ---- Which connection a subscription lands on ----

// The publisher's subscription handling driven step by step over a real XPUB in manual mode
// with in-process clients, whose frames reach the XPUB in exactly the order the test lets it
// read them (each getsockopt of ZMQ_EVENTS makes the XPUB take in what has arrived).
class PublisherPairingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        replay_test::load_phase2_field_map(m_dir);
        replay_test::add_topic(m_cache, A, 3);
        replay_test::add_topic(m_cache, B, 3);
        m_pub = zmq::socket_t(*m_context, zmq::socket_type::xpub);
        m_pub.set(zmq::sockopt::xpub_manual, 1);
        m_pub.set(zmq::sockopt::linger, 0);
        m_pub.bind("inproc://publisher-pairing");
        m_control = zmq::socket_t(*m_context, zmq::socket_type::router);
        m_control.set(zmq::sockopt::linger, 0);
        m_control.bind("inproc://pairing-control");
        m_ctrl = zmq::socket_t(*m_context, zmq::socket_type::dealer);
        m_ctrl.set(zmq::sockopt::routing_id, std::string("7001"));
        m_ctrl.set(zmq::sockopt::linger, 0);
        m_ctrl.connect("inproc://pairing-control");
        m_publisher = std::make_unique<MarketDataPublisherChannelHandler>(
            "Publisher 1", 7001, "inproc://pairing-control", m_context, m_context, 1000, m_ott,
            m_cache, /*replay=*/1, replay_test::SEQ_FIELD);
    }

    zmq::socket_t client()
    {
        zmq::socket_t s(*m_context, zmq::socket_type::xsub);
        s.set(zmq::sockopt::linger, 0);
        s.connect("inproc://publisher-pairing");
        take_in();
        return s;
    }

    void send(zmq::socket_t& from, const std::string& frame)
    {
        from.send(zmq::buffer(frame));
        take_in();
    }

    void take_in() { (void)m_pub.get(zmq::sockopt::events); }

    std::string grant(const std::string& real_topic)
    {
        boost::uuids::uuid conn{};
        conn.data[0] = 1;
        std::string ott;
        EXPECT_TRUE(m_ott->add_topic(real_topic, conn, std::string(16, 'r'), {7001}, ott));
        return ott;
    }

    // The control thread names the topic for streaming; everything is sent.
    void stream(const std::string& topic)
    {
        zmq::multipart_t msg = subscribe_topics(topic);
        m_publisher->handle_complete_subscribe(msg);
        while (m_publisher->has_work())
            m_publisher->send_part(m_pub, startup_options::DEFAULT_BATCH);
    }

    static size_t updates(zmq::socket_t& s)
    {
        size_t n = 0;
        while (receive(s, 20ms).size() != 0)
            ++n;
        return n;
    }

    TempDir m_dir;
    replay::Cache m_cache;
    std::shared_ptr<zmq::context_t> m_context = std::make_shared<zmq::context_t>(1);
    std::shared_ptr<replay::OneTimeTopicMap> m_ott = std::make_shared<replay::OneTimeTopicMap>();
    zmq::socket_t m_pub;
    zmq::socket_t m_control;
    zmq::socket_t m_ctrl;
    std::unique_ptr<MarketDataPublisherChannelHandler> m_publisher;
};

TEST_F(PublisherPairingTest, shouldRefuseASubscriptionThatAFrameOfNoSubscriptionWentBefore)
{
    // Behind the stray frame, the XPUB pairs the client's subscription with the pipe of the
    // peer's next one, and would subscribe the peer in the client's place.
    LogRecorder log;
    zmq::socket_t peer = client();
    zmq::socket_t honest = client();
    const std::string ott = grant(A);
    send(peer, "\x05");
    send(honest, "\x01" + ott);
    send(peer, "\x01");
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN,
                        "Publisher 1 cannot tell which connection subscribed to one time topic " +
                            ott + " -- ignoring"));
    EXPECT_EQ(receive(m_control, 20ms).size(), 0u) << "reported as subscribed";
    stream(A);
    EXPECT_EQ(updates(peer), 0u) << "the peer was given the client's topic";

    // Once nothing waits on the socket, subscriptions pair as they should again.
    m_publisher->subscriptions_settled();
    send(honest, "\x01" + ott);
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    EXPECT_EQ(receive(m_control).size(), 3u);
    const std::string other = grant(B);
    send(peer, "\x01" + other);
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    EXPECT_EQ(receive(m_control).size(), 3u);
    stream(B);
    EXPECT_EQ(updates(peer), 3u);
    EXPECT_EQ(updates(honest), 0u);
}

TEST_F(PublisherPairingTest, shouldStopATopicWhoseSubscriberLeftBeforeItsSubscriptionSettled)
{
    // The XPUB queues an unsubscription behind the subscription of a client that leaves,
    // before that client's pipe can be freed; a freed pipe's memory may be the next
    // connection's, so a subscription read after its client left may go to that newcomer.
    // When the client leaves is up to the XPUB's own threads; the unsubscription that its
    // leaving queues is the one a client sends itself.
    LogRecorder log;
    zmq::socket_t leaving = client();
    const std::string ott = grant(A);
    send(leaving, "\x01" + ott);
    send(leaving, std::string(1, '\0') + ott);
    leaving.close();
    zmq::socket_t newcomer = client();
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    EXPECT_FALSE(m_publisher->has_unsettled_subscriptions()) << "settled once nothing waited";
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN, "Publisher 1 connection of one time topic " + ott +
                                                 " left before its subscription was settled, "
                                                 "no longer streaming " +
                                                 A));
    ASSERT_EQ(receive(m_control).size(), 3u);
    stream(A);
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN,
                        "Publisher 1 received topic [" + A + "] whose subscriber left -- ignoring"));
    EXPECT_EQ(updates(newcomer), 0u);

    // A subscription that settled before its client left keeps its stream, as the other
    // topics do.
    zmq::socket_t staying = client();
    const std::string kept = grant(B);
    send(staying, "\x01" + kept);
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    ASSERT_EQ(receive(m_control).size(), 3u);
    staying.close();
    take_in();
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    zmq::multipart_t msg = subscribe_topics(B);
    m_publisher->handle_complete_subscribe(msg);
    EXPECT_TRUE(m_publisher->has_work());
}

TEST_F(PublisherPairingTest, shouldStopExactlyTheTopicsUnderWhatThousandsOfLeavingClientsWithdrew)
{
    // A client may subscribe and unsubscribe before anything settles as often as it likes;
    // each real topic it withdraws so stays withdrawn, and a topic listed later is refused
    // when a withdrawn one begins it at a part boundary, whatever else was withdrawn.
    LogRecorder log;
    constexpr int WITHDRAWN = 2000;
    auto name = [](int i) { return "1|EQ|US|W" + std::to_string(i) + "|"; };
    std::vector<std::string> real_topics;
    for (int i = 0; i < WITHDRAWN; ++i)
        real_topics.push_back(name(i));
    real_topics.push_back("2|fx|");
    real_topics.push_back("3|EQ|GB");
    zmq::socket_t leaving = client();
    // In rounds that stay below the queues' marks; the reports are read and dropped.
    for (size_t first = 0; first < real_topics.size(); first += 200) {
        for (size_t i = first; i < std::min(first + 200, real_topics.size()); ++i) {
            const std::string ott = grant(real_topics[i]);
            send(leaving, "\x01" + ott);
            send(leaving, std::string(1, '\0') + ott);
        }
        m_publisher->receive_subscriptions(m_pub, m_ctrl, 1000);
        while (receive(m_control, 0ms).size() != 0) {
        }
    }

    const std::vector<std::string> withdrawn = {name(0), name(200), name(WITHDRAWN - 1),
                                                "2|FX|GB|EUR|", "3|EQ|GB|VOD|"};
    const std::vector<std::string> streaming = {
        "1|EQ|US|W2000|", "1|EQ|US|W1999X|", "1|EQ|US|W|", "1|EQ|US|V|",
        "2|FXX|GB|EUR|",  "20|FX|GB|EUR|",   "3|EQ|GBX|VOD|"};
    std::string list;
    for (const std::string& topic : streaming) {
        replay_test::add_topic(m_cache, topic, 1);
        list += topic + ",";
    }
    for (const std::string& topic : withdrawn) {
        replay_test::add_topic(m_cache, topic, 1);
        list += topic + ",";
    }
    list.pop_back();
    EXPECT_EQ(log.count(vorn::VORN_LOG_WARN, " left before its subscription was settled, "),
              real_topics.size());
    log.clear();
    zmq::multipart_t msg = subscribe_topics(list);
    m_publisher->handle_complete_subscribe(msg);
    for (const std::string& topic : withdrawn) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN, "Publisher 1 received topic [" + topic +
                                                     "] whose subscriber left -- ignoring"));
        EXPECT_FALSE(log.has(vorn::VORN_LOG_INFO,
                             "Publisher 1 added the following topic to stream " + topic));
    }
    for (const std::string& topic : streaming) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO,
                            "Publisher 1 added the following topic to stream " + topic));
        EXPECT_FALSE(log.has(vorn::VORN_LOG_WARN, "Publisher 1 received topic [" + topic + "]"));
    }
}

TEST_F(PublisherPairingTest, shouldStopOnlyTheQueuedTopicsUnderAWithdrawnOneAndStreamTheRest)
{
    // A client that subscribes again to a one-time topic already streaming, and leaves before
    // that settles, withdraws topics that are queued. An observer granted everything receives
    // every message of the rest, and none of theirs.
    LogRecorder log;
    constexpr int TOPICS = 3000;
    auto name = [](int i) {
        return (i % 3 == 0 ? "1|EQ|GB|W" : "1|EQ|US|W") + std::to_string(i) + "|";
    };
    std::string list;
    for (int i = 0; i < TOPICS; ++i) {
        replay_test::add_topic(m_cache, name(i), 1);
        list += name(i) + ",";
    }
    list.pop_back();
    zmq::socket_t observer = client();
    send(observer, "\x01" + grant("1|"));
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 10);
    m_publisher->subscriptions_settled();
    zmq::multipart_t topics = subscribe_topics(list);
    m_publisher->handle_complete_subscribe(topics);

    // One in the middle of the queue, the last, one whose leading characters W20, W200 and
    // W2000 share, and a whole part that holds the topic at the front of the queue.
    const std::vector<std::string> withdrawn_real = {name(1), name(TOPICS - 1), "1|EQ|US|W2|",
                                                     "1|eq|gb"};
    zmq::socket_t leaving = client();
    for (const std::string& real : withdrawn_real) {
        const std::string ott = grant(real);
        send(leaving, "\x01" + ott);
        send(leaving, std::string(1, '\0') + ott);
    }
    m_publisher->receive_subscriptions(m_pub, m_ctrl, 100);
    leaving.close();

    std::map<std::string, int> received;
    auto drain = [&] {
        for (;;) {
            zmq::multipart_t msg;
            if (!msg.recv(observer, ZMQ_DONTWAIT))
                return;
            ++received[decode_update(msg).topic];
        }
    };
    for (int pass = 0; m_publisher->has_work() && pass < 10 * TOPICS; ++pass) {
        m_publisher->send_part(m_pub, 100);
        drain();
    }
    EXPECT_FALSE(m_publisher->has_work());
    std::map<std::string, int> expected;
    for (int i = 0; i < TOPICS; ++i)
        if (i % 3 != 0 && i != 1 && i != TOPICS - 1 && i != 2)
            expected[name(i)] = 1;
    ASSERT_EQ(expected.count("1|EQ|US|W20|"), 1u);
    ASSERT_TRUE(replay_test::wait_until([&] {
        drain();
        return received.size() >= expected.size();
    }));
    drain();
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(log.has(vorn::VORN_LOG_WARN, " left before its subscription was settled, no "
                                             "longer streaming 1|EQ|GB|"));
}

// ---- The thread on a TCP port ----

// A started publisher, a stand-in for the control thread on the internal ROUTER and a client
// that subscribes to one-time topics on the publisher's port.
class PublisherThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        replay_test::load_phase2_field_map(m_dir);
        replay_test::add_topic(m_cache, A, 10);
        m_control = zmq::socket_t(*m_inproc, zmq::socket_type::router);
        m_control.set(zmq::sockopt::linger, 0);
        m_control.bind(startup_options::INTERNAL_ROUTER_ADDR);
        m_port = replay_test::free_port();
        m_publisher = std::make_unique<MarketDataPublisherChannelHandler>(
            "Publisher 1", m_port, startup_options::INTERNAL_ROUTER_ADDR, m_external, m_inproc,
            /*hwm=*/20, m_ott, m_cache, /*replay=*/1000000, replay_test::SEQ_FIELD);
        m_publisher->start();
        m_client = zmq::socket_t(m_client_context, zmq::socket_type::xsub);
        m_client.set(zmq::sockopt::linger, 0);
        m_client.set(zmq::sockopt::rcvhwm, 20);
        m_client.connect("tcp://127.0.0.1:" + std::to_string(m_port));
    }

    void TearDown() override
    {
        m_client.close();
        m_control.close();
    }

    void client_send(const std::string& frame)
    {
        m_client.send(zmq::buffer(frame));
    }

    std::string grant(const std::string& real_topic)
    {
        boost::uuids::uuid conn{};
        for (size_t i = 0; i < conn.size(); ++i)
            conn.data[i] = static_cast<uint8_t>(i + 1);
        std::string ott;
        EXPECT_TRUE(m_ott->add_topic(real_topic, conn, std::string(16, 'r'), {m_port}, ott));
        return ott;
    }

    TempDir m_dir;
    replay::Cache m_cache;
    std::shared_ptr<zmq::context_t> m_inproc = std::make_shared<zmq::context_t>(0);
    std::shared_ptr<zmq::context_t> m_external = std::make_shared<zmq::context_t>(1);
    std::shared_ptr<replay::OneTimeTopicMap> m_ott = std::make_shared<replay::OneTimeTopicMap>();
    zmq::socket_t m_control;
    uint16_t m_port = 0;
    std::unique_ptr<MarketDataPublisherChannelHandler> m_publisher;
    zmq::context_t m_client_context{1};
    zmq::socket_t m_client;
};

TEST_F(PublisherThreadTest, shouldSubscribeTheClientToTheRealTopicAndReportTheOneTimeTopic)
{
    LogRecorder log;
    const std::string ott = grant("1|eq|us|aaa");
    client_send("\x01" + ott);
    zmq::multipart_t report = receive(m_control);
    ASSERT_EQ(report.size(), 3u);
    uint16_t port = 0;
    std::string topic;
    EXPECT_TRUE(SubscribeComplete::id_port(report, port));
    EXPECT_EQ(port, m_port);
    EXPECT_EQ(*report[1].data<uint8_t>(), StreamMessage::SUBSCRIBE_COMPLETE);
    EXPECT_TRUE(SubscribeComplete::topic(report, topic));
    EXPECT_EQ(topic, ott);
    EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO,
                        "Publisher 1 subscribing connection 01020304-0506-0708-090a-0b0c0d0e0f10 "
                        "to topic " +
                            A));

    SubscribeTopics topics(m_port, {A});
    ASSERT_TRUE(topics.send_message(m_control, 0));
    for (int i = 0; i < 25; ++i) {
        const Update u = decode_update(receive(m_client));
        ASSERT_EQ(u, (Update{A, i % 10, i}));
    }
}

TEST_F(PublisherThreadTest, shouldIgnoreOrRefuseOddSubscriptionMessages)
{
    LogRecorder log;
    // A subscription is kept by the client socket and sent once connected; the refusal shows
    // the connection is up, and the frames after it arrive in order.
    client_send("\x01unknown-one-time-topic");
    ASSERT_TRUE(replay_test::wait_until([&] {
        return log.has(vorn::VORN_LOG_ERROR, "Publisher 1 received invalid one time topic: "
                                             "unknown-one-time-topic ignoring");
    }));
    client_send("\x01");                    // one byte: ignored without a line
    client_send(std::string("\x02" "abc")); // neither subscribe nor unsubscribe
    ASSERT_TRUE(replay_test::wait_until([&] { return log.has(vorn::VORN_LOG_ERROR, "Command ["); }));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                        "Publisher 1Command [\x02] not understood.  [\x02" "abc]"));
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 2u);
    EXPECT_EQ(receive(m_control, 50ms).size(), 0u) << "the control thread was told";
}

TEST_F(PublisherThreadTest, shouldStopPromptlyWhileASubscribedClientHasStoppedReading)
{
    LogRecorder log;
    const std::string ott = grant(A);
    client_send("\x01" + ott);
    ASSERT_EQ(receive(m_control).size(), 3u);
    SubscribeTopics topics(m_port, {A});
    ASSERT_TRUE(topics.send_message(m_control, 0));
    // Take a few, then stop reading: a million replays fill every queue on the way.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(decode_update(receive(m_client)).seq, i);

    auto stopped = std::async(std::launch::async, [&] {
        m_publisher->stop();
        m_publisher.reset();
        // Linger 0: what is still queued for the client does not hold the context's end.
        m_external->close();
    });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready)
        << "the publisher waited for a client that does not read";
    EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO, "Publisher 1 Thread is ending"));
}

TEST_F(PublisherThreadTest, shouldWithdrawTheSubscriptionWhenTheControlThreadIsGone)
{
    LogRecorder log;
    client_send("\x01" + grant(A));
    ASSERT_EQ(receive(m_control).size(), 3u);
    // The control thread stops first at shutdown: its ROUTER is closed, nothing takes a report,
    // and a send that waited for a peer would never return. The publisher's socket learns of
    // the closed peer a moment later; until then a report still finds the dying pipe.
    m_control.close();
    int sent = 0;
    ASSERT_TRUE(replay_test::wait_until([&] {
        if (log.has(vorn::VORN_LOG_ERROR, "Publisher 1failure to update internal state to stream " +
                                              B + ", unsubscribing connection "
                                                  "01020304-0506-0708-090a-0b0c0d0e0f10 from topic" +
                                              B))
            return true;
        if (sent++ % 50 == 0)
            client_send("\x01" + grant(B));
        return false;
    }));
    auto stopped = std::async(std::launch::async, [&] { m_publisher->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

} // namespace
