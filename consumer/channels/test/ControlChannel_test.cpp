/*
 * Tests `ControlChannel` against a ROUTER socket bound on loopback, and then the channel set that
 * `ConsumerChannels` builds. The fixture owns the server ROUTER, a DEALER requester that issues
 * every request, and a `Recorder` that keeps the server messages and connection states the channel
 * reports. A test starts a channel, connects it under `connection_id`, and waits for the up report
 * before the server routes frames back by those id bytes. The tests cover plain and encrypted
 * requests, decoding into `Heartbeat` and `LoginResponse`, malformed frames, throwing callbacks,
 * heartbeat time-outs, refused requests and stop timing. The derived fixture checks that
 * `ConsumerChannels` registers its three fixed channels in a `ChannelMapping`.
 */
#include "ChannelTestSupport.h"

#include "private/ChannelMapping.h"
#include "private/ConsumerChannels.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"

#include "EncryptionWrapper.h"
#include "LockingUuidGenerator.h"
#include "TimerManager.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Korvane::Datafeed;
using channel_test::frames_of;
using tickwire_test::wait_until;

namespace {

// The 9-byte header frame: version and type in byte 0, then the big-endian send time.
std::string header(uint8_t version_and_type, int64_t timestamp = 42)
{
    // The loop runs for shifts 56, 48 … 0, eight times, taking the high byte first: the default 42
    // gives seven zero bytes then 0x2A, nine bytes in all.
    std::string frame(1, static_cast<char>(version_and_type));
    const auto ns = static_cast<uint64_t>(timestamp);
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((ns >> shift) & 0xFF);
    return frame;
}

// Routing ids and request ids travel as the uuid's raw 16 bytes, not as text.
std::string bytes_of(const boost::uuids::uuid& id)
{
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

// Wall-clock milliseconds, the scale the tests compare with `get_last_message_time` as lower and
// upper bounds.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the engine would receive from a channel.
class Recorder {
public:
    void on_message(std::shared_ptr<const ServerMessage> message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(message));
    }
    void on_connection(bool up)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection.push_back(up);
    }
    std::vector<std::shared_ptr<const ServerMessage>> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<bool> connection() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }
    // Counts heartbeats flagged as timed out; it works on the copy from `messages()`, so the lock
    // is not held during the casts.
    size_t timeouts() const
    {
        size_t n = 0;
        for (const auto& message : messages()) {
            auto heartbeat = std::dynamic_pointer_cast<const Heartbeat>(message);
            n += heartbeat && heartbeat->timed_out() ? 1 : 0;
        }
        return n;
    }

private:
    // Mutable so the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const ServerMessage>> m_messages;
    std::vector<bool> m_connection;
};

// Each test gets a fresh server, requester, recorder and connection id; `channel` is a member so a
// test's channel lives until the fixture is torn down.
class ControlChannelTest : public ::testing::Test {
protected:
    ControlChannelTest()
    {
        server = channel_test::make_socket(factories, ZMQ_ROUTER);
        // Only a wait for what must come: far above what it takes on a loaded machine.
        const int wait_ms = 60000;
        server->setsockopt(ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        // A ROUTER silently drops what it cannot route; the channel's monitor reports the TCP
        // connection before the handshake has told the ROUTER the routing id, so the server
        // retries until it knows the peer.
        const int mandatory = 1;
        server->setsockopt(ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory);
        // Port `*` lets the system pick a free port, and `ZMQ_LAST_ENDPOINT` reads back the
        // address actually bound.
        server->bind("tcp://127.0.0.1:*");
        char endpoint[256];
        size_t length = sizeof endpoint;
        server->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        server_address = std::string(endpoint);
        ZmqComponent::set_request_timeout(requester, 60);
    }

    // Each call gives a new channel id; both callbacks feed the shared recorder.
    ChannelOptions options()
    {
        ChannelOptions result;
        result.id = uuids.get_uuid();
        result.connection_callback = [this](bool up) { recorder.on_connection(up); };
        result.server_message_callback = [this](std::shared_ptr<const ServerMessage> message) {
            recorder.on_message(std::move(message));
        };
        result.factories = factories;
        result.timer_manager = timer_manager;
        return result;
    }

    // Starts before returning, so tests always connect a running channel.
    std::shared_ptr<ControlChannel> started()
    {
        auto made = std::make_shared<ControlChannel>(options());
        made->start();
        return made;
    }

    // The next message the server's ROUTER receives, routing id first.
    std::vector<std::string> server_receives()
    {
        zmq::multipart_t message;
        // `recv` returns false once the 60 s receive timeout passes, and the empty result then
        // fails the test's comparison instead of hanging it.
        if (!server->recv(message, 0))
            return {};
        return frames_of(message);
    }

    // The first frame routes to the peer whose routing id is `connection_id`; the message is
    // rebuilt on each attempt.
    void server_sends(const std::vector<std::string>& frames)
    {
        ASSERT_TRUE(wait_until([&] {
            zmq::multipart_t message;
            message.addstr(bytes_of(connection_id));
            for (const std::string& frame : frames)
                message.addstr(frame);
            try {
                return server->send(message, 0);
            } catch (const zmq::error_t& e) {
                // `EHOSTUNREACH` only means the ROUTER does not know the peer yet, so that attempt
                // returns false and `wait_until` retries; any other error is rethrown.
                if (e.num() != EHOSTUNREACH)
                    throw;
                return false;
            }
        }));
    }

    // Connects the channel and waits until the server knows the connection, so that it can
    // route messages to it.
    void connect(const std::shared_ptr<ControlChannel>& target)
    {
        // The up report is read from the latest state, since a channel may already have reported
        // down.
        ASSERT_EQ(target->connect(requester, server_address, connection_id), Error::NoError);
        ASSERT_TRUE(wait_until([&] {
            const auto states = recorder.connection();
            return !states.empty() && states.back();
        }));
    }

    tickwire_test::LogRecorder log;
    qmx::LockingUuidGenerator uuids;
    SocketFactorySet factories = channel_test::make_factories();
    std::shared_ptr<qmx::TimerManager> timer_manager = std::make_shared<qmx::TimerManager>();
    Recorder recorder;
    std::shared_ptr<qmx::ISocket> server;
    std::string server_address;
    // Every request to the channels goes through this one DEALER.
    std::shared_ptr<qmx::ISocket> requester = channel_test::make_socket(factories, ZMQ_DEALER);
    boost::uuids::uuid connection_id = uuids.get_uuid();
    std::shared_ptr<ControlChannel> channel;
};

TEST_F(ControlChannelTest, connectsUnderTheConnectionIdAndForwardsAPlainRequest)
{
    channel = started();
    // `rfind` from position 0 is a prefix test: the id text starts with "ControlChannel".
    EXPECT_EQ(channel->id_text().rfind("ControlChannel", 0), 0u);
    // Connected right after start: the monitor must already watch the socket to see it.
    connect(channel);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "Control channel connected to " + server_address));

    const auto request_id = uuids.get_uuid();
    JsonMessages::LoginRequest login;
    ASSERT_EQ(channel->unencrypted_request(requester, request_id, login), Error::NoError);
    // The server sees routing id, request id, an empty frame, then the login JSON.
    EXPECT_EQ(server_receives(),
              (std::vector<std::string>{bytes_of(connection_id), bytes_of(request_id), "", login.json_string()}));
}

// A monitor whose thread is slow to begin reading events: the socket must be watched before
// the first request connects it, or that connection goes unreported.
class SlowMonitor : public qmx::ISocketMonitor {
public:
    // Wires the inner monitor to the callbacks this monitor was given, then attaches it, so events
    // are hooked before `start` runs.
    bool attach(std::shared_ptr<qmx::ISocket> socket) override
    {
        m_inner->on_monitor_started(m_callbacks.monitor_started)
            .on_event_connected(m_callbacks.connected)
            .on_event_disconnected(m_callbacks.disconnected)
            .on_event_closed(m_callbacks.closed);
        return m_inner->attach(std::move(socket));
    }
    void start(std::shared_ptr<qmx::ISocket> socket) override
    {
        // Holds back the inner monitor's start by 300 ms, during which a connection could happen
        // before events are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_inner->start(std::move(socket));
    }
    void stop() override { m_inner->stop(); }

private:
    std::shared_ptr<qmx::ZmqMonitor> m_inner = std::make_shared<qmx::ZmqMonitor>();
};

class SlowMonitorFactory : public qmx::ISocketMonitorFactory {
public:
    std::shared_ptr<qmx::ISocketMonitor> create_shared() override { return std::make_shared<SlowMonitor>(); }
};

// Passes only if `connect` sees the up report despite the delayed monitor start.
TEST_F(ControlChannelTest, theFirstConnectionIsReportedEvenWhenTheMonitorIsSlowToStart)
{
    auto slow = options();
    slow.factories.monitor_factory = std::make_shared<SlowMonitorFactory>();
    channel = std::make_shared<ControlChannel>(slow);
    channel->start();
    connect(channel);
}

TEST_F(ControlChannelTest, forwardsAnEncryptedRequestThatTheServerCanDecrypt)
{
    channel = started();
    connect(channel);
    // Both sides build the same 32-byte key; the server copy below must decrypt what the channel
    // encrypted.
    qmx::EncryptionWrapper client_key(qmx::EncryptionWrapper::key_type(32, 0x3C));
    const auto request_id = uuids.get_uuid();
    JsonMessages::SubscribeRequest subscribe("EQ|US|", 1, 0, false);
    ASSERT_EQ(channel->encrypted_request(requester, request_id, subscribe, client_key), Error::NoError);

    const auto frames = server_receives();
    // Four frames: routing id, request id, a 16-byte frame passed to `decrypt` as its key-type
    // argument, then the ciphertext.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], bytes_of(connection_id));
    EXPECT_EQ(frames[1], bytes_of(request_id));
    ASSERT_EQ(frames[2].size(), 16u);
    // The server side holds its own copy of the session key.
    const qmx::EncryptionWrapper server_key(qmx::EncryptionWrapper::key_type(32, 0x3C));
    std::string plain;
    std::string err;
    // `decrypt` is expected to return 0, with any error text in `err` printed on failure.
    ASSERT_EQ(server_key.decrypt(qmx::EncryptionWrapper::data_type(frames[3].begin(), frames[3].end()),
                                 qmx::EncryptionWrapper::key_type(frames[2].begin(), frames[2].end()), plain, err),
              0u)
        << err;
    EXPECT_EQ(plain, subscribe.json_string());
}

TEST_F(ControlChannelTest, handsEveryServerMessageToTheCallback)
{
    channel = started();
    connect(channel);
    // Zero until the first server message arrives.
    EXPECT_EQ(channel->get_last_message_time(), 0);
    const int64_t before = now_ms();
    const auto request_id = uuids.get_uuid();
    // Header 0x1F with a request id decodes to a `Heartbeat` and header 0x10 with status frames to
    // a `LoginResponse`, as the casts below check.
    server_sends({header(0x1F), bytes_of(request_id)});
    server_sends({header(0x10), bytes_of(request_id), "OK", "c_id:x | r_id:y"});
    ASSERT_TRUE(wait_until([&] { return recorder.messages().size() == 2; }));

    const auto messages = recorder.messages();
    auto heartbeat = std::dynamic_pointer_cast<const Heartbeat>(messages[0]);
    ASSERT_TRUE(heartbeat);
    EXPECT_FALSE(heartbeat->timed_out());
    EXPECT_EQ(heartbeat->get_request_id(), request_id);
    auto login = std::dynamic_pointer_cast<const LoginResponse>(messages[1]);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->get_source(), ServerMessages::CONTROL);
    EXPECT_FALSE(login->has_error());
    // The stamp falls between the time taken before sending and now.
    EXPECT_GE(channel->get_last_message_time(), before);
    EXPECT_LE(channel->get_last_message_time(), now_ms());
}

TEST_F(ControlChannelTest, aMalformedServerMessageIsLoggedAndCountsOnlyAsASignOfLife)
{
    channel = started();
    connect(channel);
    const int64_t before = now_ms();
    // The two-byte frame is shorter than the nine-byte header; the second message has a valid
    // header but a 5-byte request id frame where a uuid has 16 bytes.
    server_sends({"xy"});
    server_sends({header(0x1F), "short"});
    // Neither produced a message, yet the last message time still moved forward.
    ASSERT_TRUE(wait_until([&] { return channel->get_last_message_time() >= before; }));
    ASSERT_TRUE(wait_until([&] { return log.count(vorn::VORN_LOG_ERROR) >= 2; }));
    // The channel goes on: a good message still arrives, and is the only one.
    server_sends({header(0x1F), bytes_of(uuids.get_uuid())});
    // Exactly one message shows that neither malformed input reached the callback.
    ASSERT_TRUE(wait_until([&] { return recorder.messages().size() == 1; }));
}

TEST_F(ControlChannelTest, aCallbackThatThrowsCostsOnlyItsMessage)
{
    std::atomic<int> calls{0};
    auto throwing = options();
    // Throws only on the first call, so the second message tells whether the channel survived.
    throwing.server_message_callback = [&](std::shared_ptr<const ServerMessage>) {
        if (calls.fetch_add(1) == 0)
            throw std::runtime_error("engine refused");
    };
    channel = std::make_shared<ControlChannel>(throwing);
    channel->start();
    connect(channel);
    server_sends({header(0x1F), bytes_of(uuids.get_uuid())});
    server_sends({header(0x1F), bytes_of(uuids.get_uuid())});
    // Two calls show the exception cost only the first message.
    ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "engine refused"));
    // After the throw the channel still serves requests.
    EXPECT_EQ(channel->disconnect(requester, server_address), Error::NoError);
}

TEST_F(ControlChannelTest, aSilentServerGivesOneTimedOutHeartbeatPerSilentPeriod)
{
    channel = started();
    // The default time-out is 30 s.
    EXPECT_EQ(channel->get_heartbeat_timeout(), std::chrono::seconds(30));
    // Set while the channel thread runs: engine threads write it, the channel thread reads it.
    channel->set_heartbeat_timeout(std::chrono::seconds(1));
    EXPECT_EQ(channel->get_heartbeat_timeout(), std::chrono::seconds(1));
    const auto connected_at = std::chrono::steady_clock::now();
    connect(channel);

    ASSERT_TRUE(wait_until([&] { return recorder.timeouts() == 1; }));
    // At least 900 ms, a little under the 1 s limit, so the time-out did not fire early.
    EXPECT_GE(std::chrono::steady_clock::now() - connected_at, std::chrono::milliseconds(900));
    const auto heartbeat = std::dynamic_pointer_cast<const Heartbeat>(recorder.messages().back());
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->get_type(), ServerMessages::HEARTBEAT);
    // A time-out heartbeat answers no request, so its request id is nil.
    EXPECT_TRUE(heartbeat->get_request_id().is_nil());
    // Still silent, but the time-out does not repeat by itself.
    EXPECT_FALSE(wait_until([&] { return recorder.timeouts() > 1; }, std::chrono::milliseconds(2500)));

    // A server message re-arms the timer for another period.
    server_sends({header(0x1F), bytes_of(uuids.get_uuid())});
    // One server message re-arms the timer, and one more period of silence gives the second
    // time-out.
    ASSERT_TRUE(wait_until([&] { return recorder.timeouts() == 2; }));
}

// Engine threads change the time-out and read the last message time while the channel thread
// re-arms the timer and stamps messages; ThreadSanitizer watches the two sides.
TEST_F(ControlChannelTest, heartbeatSettingsAreSharedSafelyWithTheChannelThread)
{
    channel = started();
    connect(channel);
    std::atomic<bool> done{false};
    // Written only by the engine thread and read here only after `join`.
    int64_t last_seen = 0;
    std::thread engine([&] {
        // Alternating 30 and 31 makes every set a change of value.
        for (int64_t seconds = 30; !done.load(); seconds = seconds == 30 ? 31 : 30) {
            channel->set_heartbeat_timeout(std::chrono::seconds(seconds));
            last_seen = std::max(last_seen, channel->get_last_message_time());
            (void)channel->get_heartbeat_timeout();
        }
    });
    for (int i = 0; i < 50; ++i)
        server_sends({header(0x1F), bytes_of(uuids.get_uuid())});
    // Fifty messages make the channel thread stamp times while the engine thread reads them.
    ASSERT_TRUE(wait_until([&] { return recorder.messages().size() == 50; }));
    done.store(true);
    engine.join();
    // Times only move forward, so whatever the engine thread saw is at most the final value.
    EXPECT_LE(last_seen, channel->get_last_message_time());
}

TEST_F(ControlChannelTest, afterADisconnectNoTimeOutComesAndTheEngineIsToldFalse)
{
    channel = started();
    channel->set_heartbeat_timeout(std::chrono::seconds(1));
    connect(channel);
    ASSERT_EQ(channel->disconnect(requester, server_address), Error::NoError);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "Control channel disconnect from " + server_address));
    // The last reported state is down.
    ASSERT_TRUE(wait_until([&] { return !recorder.connection().back(); }));
    // A loaded machine may take longer than the limit from the connect to the disconnect, and
    // the time-out of that period is due; none may come after the disconnect.
    const size_t before = recorder.timeouts();
    EXPECT_FALSE(wait_until([&] { return recorder.timeouts() > before; }, std::chrono::milliseconds(2000)));
}

TEST_F(ControlChannelTest, refusesRequestsItCannotServe)
{
    channel = started();
    struct Case {
        const char* name;
        ZmqComponent::RequestType type;
        std::vector<std::string> frames;
        Error expected;
    };
    // Each case pairs a request type and frames with the exact `Error` expected; the channel is
    // never connected, so requests with enough frames fail for lack of peers.
    const std::vector<Case> cases = {
        {"connect without id", ZmqComponent::CONNECT, {server_address},
         Error(Error::INVALID_ARGUMENT, "Wrong number of args to 0: 2")},
        {"disconnect without address", ZmqComponent::DISCONNECT, {},
         Error(Error::INVALID_ARGUMENT, "Wrong number of args to 1: 1")},
        {"encrypted request of one frame", ZmqComponent::ENCRYPTED_REQUEST, {"id"},
         Error(Error::INVALID_ARGUMENT, "Wrong number of args to 4: 2")},
        {"unencrypted request of one frame", ZmqComponent::UNENCRYPTED_REQUEST, {"id"},
         Error(Error::INVALID_ARGUMENT, "Wrong number of args to 9: 2")},
        {"subscribe", ZmqComponent::SUBSCRIBE, {"T|"}, Error(Error::UNHANDLED_REQUEST, "Unknown request type: 2")},
        {"encrypted request without server", ZmqComponent::ENCRYPTED_REQUEST, {"id", "iv", "cipher"},
         Error(Error::CONNECTION_ERROR, "Cannot send encrypted request request: Control socket has no available peers")},
        {"unencrypted request without server", ZmqComponent::UNENCRYPTED_REQUEST, {"id", "", "{}"},
         Error(Error::CONNECTION_ERROR, "Cannot send unencrypted request request: Control socket has no available peers")},
        {"malformed address", ZmqComponent::CONNECT, {"not an address", "0123456789abcdef"},
         Error(Error::CONNECTION_ERROR, "Can not connect to not an address")},
        {"disconnect from an address never connected", ZmqComponent::DISCONNECT, {"tcp://127.0.0.1:9"},
         Error(Error::CONNECTION_ERROR, "Cannot disconnect from tcp://127.0.0.1:9")},
    };
    // One channel serves every case, so a refused request must leave it able to answer the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmq::multipart_t request;
        for (const std::string& frame : c.frames)
            request.addstr(frame);
        EXPECT_EQ(channel->issue_request(requester, c.type, request), c.expected);
    }
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Unknown request type '2' sent to ControlChannel"));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Cannot connect to not an address: "));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Cannot disconnect from tcp://127.0.0.1:9: "));
    // A failed disconnect does not report the connection as lost.
    EXPECT_TRUE(recorder.connection().empty());
}

TEST_F(ControlChannelTest, aStoppedChannelAnswersWithinTheBound)
{
    channel = started();
    channel->stop();
    // A 1 s request timeout bounds how long the stopped channel can take to answer.
    ZmqComponent::set_request_timeout(requester, 1);
    const auto begin = std::chrono::steady_clock::now();
    // The helper checks the error a stopped component returns for a `CONNECT`.
    channel_test::expect_stopped_component_failure(channel->connect(requester, server_address, connection_id),
                                                   ZmqComponent::CONNECT, channel->id_text());
    // The bound is 1 s; the unbounded default would be 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(ControlChannelTest, tenConnectedChannelsStopInAboutTheTimeOfOne)
{
    std::vector<std::shared_ptr<ControlChannel>> ten;
    for (int i = 0; i < 10; ++i) {
        // Each new channel goes to the front, and each connects under a distinct uuid, so the
        // ROUTER sees ten peers.
        ten.insert(ten.begin(), started());
        ASSERT_EQ(ten.front()->connect(requester, server_address, uuids.get_uuid()), Error::NoError);
        // Out of phase, so that stopping them one by one would cost almost a poll time each.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(wait_until([&] {
        const auto states = recorder.connection();
        // Ten up reports mean all ten are connected before the stop is timed.
        return std::count(states.begin(), states.end(), true) == 10;
    }));
    const auto begin = std::chrono::steady_clock::now();
    // Stops the whole set in one call, so their loops wind down together.
    ZmqComponent::stop_all(ten);
    // The destructors wait for the monitor threads, which were told to stop with the loops.
    ten.clear();
    // Half the cost of one by one (about 9.5 s): a loaded machine slows the stop together
    // several times over without coming near it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
}

// ---------------------------------------------------------------------------------------------

class ConsumerChannelsTest : public ControlChannelTest {
protected:
    // The callback factory logs which channel type asked, in order; each connection callback
    // records its channel id, state and calling thread under `calls_mutex`.
    ChannelCreationOptions creation_options()
    {
        ChannelCreationOptions result;
        result.uuid_generator = std::make_shared<qmx::LockingUuidGenerator>();
        result.server_message_callback_factory = [this](ConsumerChannelTypes::Channel type) -> ServerMessageCallback {
            types_asked.push_back(type);
            return [this](std::shared_ptr<const ServerMessage> message) { recorder.on_message(std::move(message)); };
        };
        result.factories = factories;
        result.connection_callback_factory = [this](boost::uuids::uuid id) -> ConnectionCallback {
            return [this, id](bool up) {
                std::lock_guard<std::mutex> lock(calls_mutex);
                calls.push_back({id, up, std::this_thread::get_id()});
            };
        };
        result.timer_manager = timer_manager;
        return result;
    }

    struct Call {
        boost::uuids::uuid id;
        bool up;
        std::thread::id thread;
    };
    std::vector<ConsumerChannelTypes::Channel> types_asked;
    std::mutex calls_mutex;
    std::vector<Call> calls;
    // Shared with `ConsumerChannels`, which registers each channel it makes.
    std::shared_ptr<ChannelMapping> registry = std::make_shared<ChannelMapping>();
};

TEST_F(ConsumerChannelsTest, registersStartsAndReportsEachFixedChannelInTypeOrder)
{
    ConsumerChannels channels(creation_options(), registry);
    const auto control = channels.get_control();
    const auto recovery = channels.get_recovery();
    const auto snapshot = channels.get_out_of_band_snapshot();
    ASSERT_TRUE(control);
    ASSERT_TRUE(recovery);
    ASSERT_TRUE(snapshot);
    // Each getter returns the same pointer on every call.
    EXPECT_EQ(channels.get_control(), control);
    EXPECT_EQ(channels.get_recovery(), recovery);
    EXPECT_EQ(channels.get_out_of_band_snapshot(), snapshot);
    EXPECT_EQ(channels.get_channels().size(), 3u);
    EXPECT_EQ(types_asked, (std::vector<ConsumerChannelTypes::Channel>{ConsumerChannelTypes::CONTROL_CHANNEL,
                                                                       ConsumerChannelTypes::RECOVERY_CHANNEL,
                                                                       ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL}));

    const std::vector<std::pair<ConsumerChannelTypes::Channel, boost::uuids::uuid>> expected = {
        {ConsumerChannelTypes::CONTROL_CHANNEL, control->get_id()},
        {ConsumerChannelTypes::RECOVERY_CHANNEL, recovery->get_id()},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, snapshot->get_id()},
    };
    EXPECT_NE(control->get_id(), recovery->get_id());
    EXPECT_NE(recovery->get_id(), snapshot->get_id());
    EXPECT_NE(control->get_id(), snapshot->get_id());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto records = registry->get_by_type(expected[i].first);
        ASSERT_EQ(records.size(), 1u);
        const auto record = *records.begin();
        EXPECT_EQ(record->get_id(), expected[i].second);
        // No address is recorded, since no channel has connected yet.
        EXPECT_FALSE(record->has_address());
        EXPECT_EQ(registry->get_by_id(expected[i].second), record);
    }

    {
        // Each reported as not connected once, from the constructing thread, in type order.
        std::lock_guard<std::mutex> lock(calls_mutex);
        // Exactly three down reports, one per channel, in the order they were constructed.
        ASSERT_EQ(calls.size(), 3u);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(calls[i].id, expected[i].second);
            EXPECT_FALSE(calls[i].up);
            EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        }
    }

    // Running: the control channel serves a request, however long a loaded machine takes.
    ZmqComponent::set_request_timeout(requester, 60);
    ASSERT_EQ(control->connect(requester, server_address, connection_id), Error::NoError);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(calls_mutex);
        // Connecting the control channel adds a fourth call, reporting up.
        return calls.size() == 4 && calls[3].up;
    }));
}

TEST_F(ConsumerChannelsTest, withoutAConnectionCallbackFactoryNoChannelIsMade)
{
    auto incomplete = creation_options();
    incomplete.connection_callback_factory = nullptr;
    // With the factory empty, calling it throws `std::bad_function_call` out of the constructor.
    EXPECT_THROW(ConsumerChannels(incomplete, registry), std::bad_function_call);
    // The throw leaves no control channel, the first in type order, registered.
    EXPECT_TRUE(registry->get_by_type(ConsumerChannelTypes::CONTROL_CHANNEL).empty());
}

} // namespace
