// The recovery channel against a test XPUB on loopback: updates decoded, queued and counted per
// one-time topic, the count handed on with RECOVERY_COMPLETE and then forgotten, malformed
// messages dropped with their log lines, and the requests it serves.

#include "XsubChannelTestSupport.h"

#include "private/RecoveryChannel.h"

#include "LockingUuidGenerator.h"
#include "TimerManager.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace channel_test;
using tickwire_test::wait_until;

namespace {

class RecoveryChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_field_map(); }

    RecoveryChannelTest() { ZmqComponent::set_request_timeout(requester, 60); }

    ChannelOptions options()
    {
        ChannelOptions result;
        result.id = uuids.get_uuid();
        result.connection_callback = [this](bool up) { engine.on_connection(up); };
        result.server_message_callback = [this](std::shared_ptr<const ServerMessage> message) {
            engine.on_message(std::move(message));
        };
        result.factories = factories;
        result.timer_manager = timer_manager;
        return result;
    }

    // A started channel connected to the XPUB and subscribed to the one-time topics.
    void start_subscribed(const std::vector<std::string>& one_time_topics)
    {
        channel = std::make_shared<RecoveryChannel>(options());
        channel->start();
        ASSERT_EQ(channel->connect(requester, server.address()), Error::NoError);
        for (const std::string& topic : one_time_topics) {
            ASSERT_EQ(channel->subscribe(requester, topic), Error::NoError);
            ASSERT_TRUE(server.expect(true, topic));
        }
    }

    void send_update(const std::string& one_time_topic, const std::string& topic, const std::string& data)
    {
        server.send({one_time_topic + "|" + topic, header(1, ServerMessages::RECOVERY_UPDATE), data});
    }

    void send_complete(const std::string& one_time_topic, uint32_t expected)
    {
        server.send({one_time_topic, header(1, ServerMessages::RECOVERY_COMPLETE), uint32_bytes(expected)});
    }

    tickwire_test::LogRecorder log;
    qmx::LockingUuidGenerator uuids;
    SocketFactorySet factories = make_factories();
    std::shared_ptr<qmx::TimerManager> timer_manager = std::make_shared<qmx::TimerManager>();
    EngineRecorder engine;
    TestXpub server{factories};
    std::shared_ptr<qmx::ISocket> requester = make_socket(factories, ZMQ_DEALER);
    std::shared_ptr<RecoveryChannel> channel;
    const std::string a = one_time_topic('a');
    const std::string b = one_time_topic('b');
};

TEST_F(RecoveryChannelTest, countsInterleavedRecoveriesApartAndHandsEachCountWithItsCompletion)
{
    start_subscribed({a, b});
    EXPECT_EQ(channel->id_text().rfind("RecoveryChannel", 0), 0u);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "Recovery channel connected to " + server.address()));
    send_update(a, "1|EQ|US|IBM|", encoded(1));
    send_update(b, "1|EQ|US|MSFT|", encoded(2));
    send_update(a, "1|EQ|US|IBM|", encoded(3));
    send_update(a, "1|EQ|US|AAPL|", encoded(4));
    send_complete(a, 3);
    send_complete(b, 5);
    // Its counter went with the first completion.
    send_complete(a, 3);

    const auto first = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_topic(), a);
    EXPECT_EQ(first->get_actual_message_count(), 3u);
    EXPECT_TRUE(first->received_all_messages());
    const auto second = engine.wait_for_message<RecoveryComplete>(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get_topic(), b);
    EXPECT_EQ(second->get_actual_message_count(), 1u);
    EXPECT_EQ(second->get_expected_message_count(), 5u);
    EXPECT_FALSE(second->received_all_messages());
    const auto again = engine.wait_for_message<RecoveryComplete>(3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_actual_message_count(), 0u);

    // The records, in arrival order, with the topic after the one-time topic and separator.
    const auto records = take_records(*channel, 4);
    ASSERT_EQ(records.size(), 4u);
    const std::vector<std::string> topics = {"1|EQ|US|IBM|", "1|EQ|US|MSFT|", "1|EQ|US|IBM|", "1|EQ|US|AAPL|"};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->topic, topics[i]);
        EXPECT_EQ(price_of(*records[i]), static_cast<double>(i + 1));
        EXPECT_EQ(records[i]->server_time, 0);
    }
}

TEST_F(RecoveryChannelTest, aCompletionOfARecoveryWithoutUpdatesCarriesZero)
{
    const std::string unknown = one_time_topic('c');
    start_subscribed({unknown});
    send_complete(unknown, 0);
    const auto complete = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_actual_message_count(), 0u);
    EXPECT_TRUE(complete->received_all_messages());
}

TEST_F(RecoveryChannelTest, aTopicFrameNeedsMoreThanTheOneTimeTopic)
{
    start_subscribed({a});
    // 37 bytes: the one-time topic, the separator and an empty topic.
    server.send({a + "|", header(1, ServerMessages::RECOVERY_UPDATE), encoded(7)});
    // 36 bytes: no separator, no topic.
    server.send({a, header(1, ServerMessages::RECOVERY_UPDATE), encoded(8)});
    send_complete(a, 2);

    const auto complete = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_actual_message_count(), 1u);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR,
                             "Recovery message with topic " + a +
                                 " contained subscribed topic with too few characters: expected at least 36, actual: 36"));
    const auto records = take_records(*channel, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->topic, "");
    EXPECT_EQ(price_of(*records[0]), 7.0);
}

TEST_F(RecoveryChannelTest, anUpdateThatDoesNotDecodeIsDroppedAndNotCounted)
{
    start_subscribed({a});
    send_update(a, "1|EQ|US|IBM|", undecodable());
    send_update(a, "1|EQ|US|IBM|", encoded(5));
    send_complete(a, 2);

    const auto complete = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(complete);
    // The engine sees the loss as a short count.
    EXPECT_EQ(complete->get_actual_message_count(), 1u);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Could not decode recovery update for topic 1|EQ|US|IBM|"));
    // Only the decoded update reaches the queue: no callback gets a record without a message.
    const auto records = take_records(*channel, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(price_of(*records[0]), 5.0);
    EXPECT_FALSE(queue_signals(*channel, std::chrono::milliseconds(100)));
}

TEST_F(RecoveryChannelTest, malformedAndForeignMessagesAreDroppedWithoutStoppingTheChannel)
{
    start_subscribed({a});
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        const char* error; // expected ERROR text, or null for a silent drop
    };
    const std::vector<Case> cases = {
        {"two frames", {a + "|T|", header(1, 0)}, "Received message with too few frames: "},
        {"empty header", {a + "|T|", "", encoded(1)}, "Received message with bad metadata"},
        {"type 5", {a + "|T|", header(1, 5), encoded(1)}, nullptr},
        {"completion whose count does not read", {a, header(1, 1), "xy"}, "Size of type "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        server.send(c.frames);
        // A good update behind it shows that the bad one has been handled.
        send_update(a, "1|A|B|C|", encoded(9));
        ASSERT_EQ(take_records(*channel, 1).size(), 1u);
        if (c.error != nullptr)
            EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, c.error));
        else
            EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u);
    }
    // A header of 4 bytes has no send time but is read.
    server.send({a + "|1|A|B|C|", header(1, ServerMessages::RECOVERY_UPDATE, 4), encoded(10)});
    const auto records = take_records(*channel, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(price_of(*records[0]), 10.0);

    send_complete(a, 5);
    const auto complete = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_actual_message_count(), 5u);
    EXPECT_EQ(engine.messages().size(), 1u);
}

// A recovery that the engine gives up is unsubscribed; its count must not stay behind for the
// channel's whole life.
TEST_F(RecoveryChannelTest, unsubscribingARecoveryForgetsItsCount)
{
    start_subscribed({a});
    send_update(a, "1|EQ|US|IBM|", encoded(1));
    send_update(a, "1|EQ|US|IBM|", encoded(2));
    ASSERT_EQ(take_records(*channel, 2).size(), 2u);
    ASSERT_EQ(channel->unsubscribe(requester, a, -1), Error::NoError);
    ASSERT_TRUE(server.expect(false, a));

    // Subscribed again under the same one-time topic, the completion counts from nothing.
    ASSERT_EQ(channel->subscribe(requester, a), Error::NoError);
    ASSERT_TRUE(server.expect(true, a));
    send_complete(a, 0);
    const auto complete = engine.wait_for_message<RecoveryComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_actual_message_count(), 0u);
}

TEST_F(RecoveryChannelTest, servesItsRequestsAndRefusesOthers)
{
    channel = std::make_shared<RecoveryChannel>(options());
    channel->start();
    struct Case {
        const char* name;
        ZmqComponent::RequestType type;
        std::vector<std::string> frames;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"connect without address", ZmqComponent::CONNECT, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 0: 1")},
        {"subscribe without topic", ZmqComponent::SUBSCRIBE, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 2: 1")},
        {"unsubscribe without topic", ZmqComponent::UNSUBSCRIBE, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 3: 1")},
        {"snapshot complete", ZmqComponent::SNAPSHOT_COMPLETE, {a}, Error(Error::UNHANDLED_REQUEST, "Unknown command: 5")},
        {"malformed address", ZmqComponent::CONNECT, {"not an address"},
         Error(Error::CONNECTION_ERROR, "Can not connect to not an address")},
        {"disconnect from an address never connected", ZmqComponent::DISCONNECT, {"tcp://127.0.0.1:9"},
         Error(Error::CONNECTION_ERROR, "Can not disconnect to tcp://127.0.0.1:9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmq::multipart_t request;
        for (const std::string& frame : c.frames)
            request.addstr(frame);
        EXPECT_EQ(channel->issue_request(requester, c.type, request), c.expected);
    }
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Unknown command '5' sent to RecoveryChannel"));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Can not disconnect from tcp://127.0.0.1:9: "));
    // A failed disconnect does not report the connection as lost; a good one does.
    EXPECT_TRUE(engine.connection().empty());

    ASSERT_EQ(channel->connect(requester, server.address()), Error::NoError);
    ASSERT_TRUE(wait_until([&] {
        const auto states = engine.connection();
        return !states.empty() && states.back();
    }));
    ASSERT_EQ(channel->disconnect(requester, server.address()), Error::NoError);
    ASSERT_TRUE(wait_until([&] { return !engine.connection().back(); }));
}

// With a socket factory whose sockets keep ZeroMQ's default linger, closing an XSUB with
// subscriptions queued for an unreachable server would hold the consumer's shutdown for ever.
TEST_F(RecoveryChannelTest, theXsubDropsWhatItHasNotSentWhenItCloses)
{
    auto own = std::make_shared<DefaultLingerFactory>();
    auto with_default_linger = options();
    with_default_linger.factories.socket_factory = own;
    auto lingering = std::make_shared<RecoveryChannel>(with_default_linger);
    lingering->start();
    EXPECT_EQ(own->xsub_linger->load(), 0);
    lingering.reset();
}

} // namespace
