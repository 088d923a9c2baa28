// The out-of-band snapshot channel against a test XPUB on loopback: images decoded with their
// topic fields, queued and counted per request, the count handed on with the message that ends
// the request and then forgotten, other messages dropped with their log lines, and the
// requests it serves.

#include "XsubChannelTestSupport.h"

#include "private/OutOfBandSnapshotChannel.h"

#include "LockingUuidGenerator.h"
#include "TimerManager.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace channel_test;
using tickwire_test::wait_until;

namespace {

// Copies the identifier's raw bytes, 16 for a Boost UUID, into a string so it can travel as the
// request-id frame of snapshot messages.
std::string bytes_of(const boost::uuids::uuid& id)
{
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

class OutOfBandSnapshotChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_field_map(); }

    // Every request in these tests goes through this one DEALER socket, so its request timeout is
    // set once here, before any test body runs.
    OutOfBandSnapshotChannelTest() { ZmqComponent::set_request_timeout(requester, 60); }

    // Each call makes a fresh channel id. Connection changes and server messages are routed into
    // the engine recorder, where the tests read them back. The factories and timer manager are
    // shared with the rest of the fixture.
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

    // Waiting for the XPUB to see each subscription before returning matters. ZeroMQ publishers
    // drop messages for topics not yet subscribed, so an image sent too early would be lost.
    void start_subscribed(const std::vector<std::string>& one_time_topics)
    {
        channel = std::make_shared<OutOfBandSnapshotChannel>(options());
        channel->start();
        ASSERT_EQ(channel->connect(requester, server.address()), Error::NoError);
        for (const std::string& topic : one_time_topics) {
            ASSERT_EQ(channel->subscribe(requester, topic), Error::NoError);
            ASSERT_TRUE(server.expect(true, topic));
        }
    }

    // [one-time topic|topic][header][request id][subject][image]
    void send_image(const std::string& one_time_topic, const std::string& topic, const std::string& data,
                    uint8_t version = 1)
    {
        // The channel has to split the first frame at the separator after the one-time topic. A
        // frame of the bare one-time topic is rejected, as the 36-byte case below shows.
        server.send({one_time_topic + "|" + topic, header(version, ServerMessages::SNAPSHOT_UPDATE),
                     bytes_of(request_id), topic, data});
    }

    // [topic][header][request id][one-time topic][count or error text]
    void send_complete(const std::string& one_time_topic, uint32_t expected)
    {
        // The count frame carries the server's expected count. The channel reports it as the
        // message count, beside its own tally of images.
        server.send({one_time_topic, header(1, ServerMessages::SNAPSHOT_COMPLETE), bytes_of(request_id),
                     one_time_topic, uint32_bytes(expected)});
    }
    void send_error(const std::string& one_time_topic, const std::string& text)
    {
        server.send({one_time_topic, header(1, ServerMessages::SNAPSHOT_ERROR), bytes_of(request_id),
                     one_time_topic, text});
    }

    tickwire_test::LogRecorder log;
    qmx::LockingUuidGenerator uuids;
    // Members are initialised in declaration order. So factories must come before server and
    // requester, and uuids before request_id, which are built from them.
    SocketFactorySet factories = make_factories();
    std::shared_ptr<qmx::TimerManager> timer_manager = std::make_shared<qmx::TimerManager>();
    EngineRecorder engine;
    TestXpub server{factories};
    std::shared_ptr<qmx::ISocket> requester = make_socket(factories, ZMQ_DEALER);
    std::shared_ptr<OutOfBandSnapshotChannel> channel;
    // One request id serves both one-time topics. The separate counts of 5 and 2 below therefore
    // show that images are counted per one-time topic, not per request id.
    boost::uuids::uuid request_id = uuids.get_uuid();
    const std::string a = one_time_topic('a');
    const std::string b = one_time_topic('b');
};

TEST_F(OutOfBandSnapshotChannelTest, countsImagesPerRequestAndHandsTheCountWithTheMessageThatEndsIt)
{
    start_subscribed({a, b});
    // rfind with position 0 is a starts-with test on the channel's identifying text.
    EXPECT_EQ(channel->id_text().rfind("OutOfBandSnapshotChannel", 0), 0u);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "Out of band snapshot channel connected to " + server.address()));
    // Topic a gets images 1 to 5. Topic b gets 20 and 40, sent after a's 2 and 4. The queue order
    // is therefore a1, a2, b20, a3, a4, b40, a5, so records[2] is b's first image.
    for (int i = 1; i <= 5; ++i) {
        send_image(a, "123|EQ|US|IBM|", encoded(i));
        if (i % 2 == 0)
            send_image(b, "7|FX|GB|GBP|", encoded(10 * i));
    }
    send_complete(a, 5);
    send_error(b, "no such topic");
    // The counts went with the first messages.
    send_complete(a, 5);
    send_error(b, "again");

    // The repeated complete and error must arrive carrying zero. This shows the count was handed
    // on and dropped by the first message that ended each request.
    const auto complete = engine.wait_for_message<SnapshotComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_one_time_topic(), a);
    EXPECT_EQ(complete->get_actual_message_count(), 5u);
    EXPECT_EQ(complete->get_message_count(), 5u);
    const auto error = engine.wait_for_message<SnapshotError>(2);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get_actual_message_count(), 2u);
    EXPECT_EQ(error->get_error_message(), "no such topic");
    const auto complete_again = engine.wait_for_message<SnapshotComplete>(3);
    ASSERT_TRUE(complete_again);
    EXPECT_EQ(complete_again->get_actual_message_count(), 0u);
    const auto error_again = engine.wait_for_message<SnapshotError>(4);
    ASSERT_TRUE(error_again);
    EXPECT_EQ(error_again->get_actual_message_count(), 0u);

    // The images, with the image's topic and its topic fields written into the message.
    const auto records = take_records(*channel, 7);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0]->topic, "123|EQ|US|IBM|");
    EXPECT_EQ(price_of(*records[0]), 1.0);
    EXPECT_EQ(records[2]->topic, "7|FX|GB|GBP|");
    EXPECT_EQ(price_of(*records[2]), 20.0);
    int number = 0;
    // The number 7 and the vendor symbol GBP come from the image topic "7|FX|GB|GBP|", split into
    // fields by the channel.
    ASSERT_TRUE(records[2]->message->getInt(Message::FIELD_TOPIC_NUMBER, number));
    EXPECT_EQ(number, 7);
    std::string symbol;
    ASSERT_TRUE(records[2]->message->getString(Message::FIELD_VENDOR_SYMBOL, symbol));
    EXPECT_EQ(symbol, "GBP");
}

TEST_F(OutOfBandSnapshotChannelTest, anErrorForARequestWithoutImagesCarriesZero)
{
    start_subscribed({a});
    send_error(a, "failed");
    const auto error = engine.wait_for_message<SnapshotError>(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get_actual_message_count(), 0u);
}

TEST_F(OutOfBandSnapshotChannelTest, imagesThatCannotBeDeliveredAreLoggedAndNotCounted)
{
    start_subscribed({a});
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::string error;
    };
    // The first three cases fail with an error log. The live update (type 0) and type 7 are
    // dropped silently. None of the five adds to the count.
    const std::vector<Case> cases = {
        {"topic of 36 bytes", {a, header(1, 1), bytes_of(request_id), "s", encoded(1)},
         "Snapshot update with topic " + a + " contained subscribed topic with too few characters: expected at least 36, actual: 36"},
        {"image that does not decode", {a + "|1|A|B|C|", header(1, 1), bytes_of(request_id), "s", undecodable()},
         "Could not decode snapshot image for topic 1|A|B|C|"},
        {"header version 2", {a + "|1|A|B|C|", header(2, 1), bytes_of(request_id), "s", encoded(1)},
         "Could not assign topic fields"},
        {"live update", {a + "|1|A|B|C|", header(1, 0), encoded(1)}, ""},
        {"type 7", {a + "|1|A|B|C|", header(1, 7), encoded(1)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        server.send(c.frames);
        // A good image behind it shows that the bad one has been handled.
        send_image(a, "1|A|B|C|", encoded(9));
        const auto records = take_records(*channel, 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(price_of(*records[0]), 9.0);
        if (!c.error.empty())
            EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, c.error));
        else
            EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u);
    }
    // After the loop, no further record is queued. So none of the bad frames left anything behind
    // for a later take.
    EXPECT_FALSE(queue_signals(*channel, std::chrono::milliseconds(100)));
    send_complete(a, 10);
    const auto complete = engine.wait_for_message<SnapshotComplete>(1);
    ASSERT_TRUE(complete);
    // The server claims 10, but only the five good images, one per case, were counted.
    EXPECT_EQ(complete->get_actual_message_count(), cases.size());
    // Only the completion reached the engine; none of the dropped frames produced a server
    // message.
    EXPECT_EQ(engine.messages().size(), 1u);
}

// A request that the engine gives up is unsubscribed; its count must not stay behind for the
// channel's whole life.
TEST_F(OutOfBandSnapshotChannelTest, unsubscribingARequestForgetsItsCount)
{
    start_subscribed({a});
    send_image(a, "1|A|B|C|", encoded(1));
    send_image(a, "1|A|B|C|", encoded(2));
    ASSERT_EQ(take_records(*channel, 2).size(), 2u);
    // Unsubscribing must remove the two images' count. Otherwise the completion after
    // resubscribing would report 2 rather than 0.
    ASSERT_EQ(channel->unsubscribe(requester, a, -1), Error::NoError);
    ASSERT_TRUE(server.expect(false, a));

    ASSERT_EQ(channel->subscribe(requester, a), Error::NoError);
    ASSERT_TRUE(server.expect(true, a));
    send_complete(a, 0);
    const auto complete = engine.wait_for_message<SnapshotComplete>(1);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->get_actual_message_count(), 0u);
}

TEST_F(OutOfBandSnapshotChannelTest, servesItsRequestsAndRefusesOthers)
{
    // The channel is started but not connected, so these requests run without any live connection.
    channel = std::make_shared<OutOfBandSnapshotChannel>(options());
    channel->start();
    struct Case {
        const char* name;
        ZmqComponent::RequestType type;
        std::vector<std::string> frames;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"disconnect without address", ZmqComponent::DISCONNECT, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 1: 1")},
        {"subscribe without topic", ZmqComponent::SUBSCRIBE, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 2: 1")},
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
        // issue_request takes the raw request type and frames. This lets wrong argument counts and
        // unhandled types reach the channel's own checks.
        EXPECT_EQ(channel->issue_request(requester, c.type, request), c.expected);
    }
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Unknown command '5' sent to OutOfBandSnapshotChannel"));
    // None of the failed requests above reported a connection change to the engine.
    EXPECT_TRUE(engine.connection().empty());

    ASSERT_EQ(channel->connect(requester, server.address()), Error::NoError);
    ASSERT_TRUE(wait_until([&] {
        const auto states = engine.connection();
        return !states.empty() && states.back();
    }));
    ASSERT_EQ(channel->disconnect(requester, server.address()), Error::NoError);
    // back() is safe here, because the connect above already left at least one state recorded.
    ASSERT_TRUE(wait_until([&] { return !engine.connection().back(); }));
}

TEST_F(OutOfBandSnapshotChannelTest, theXsubDropsWhatItHasNotSentWhenItCloses)
{
    // The recording factory captures the linger value the channel sets on its XSUB socket.
    auto own = std::make_shared<DefaultLingerFactory>();
    auto with_default_linger = options();
    with_default_linger.factories.socket_factory = own;
    auto lingering = std::make_shared<OutOfBandSnapshotChannel>(with_default_linger);
    lingering->start();
    // A linger of 0 makes ZeroMQ discard unsent messages on close. Resetting the channel therefore
    // cannot block on them.
    EXPECT_EQ(own->xsub_linger->load(), 0);
    lingering.reset();
}

} // namespace
