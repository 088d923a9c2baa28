/*
 * Tests a component that runs its own thread and answers control requests on its control address,
 * one request at a time. RecordingComponent stands in for a channel: it records each request's
 * frames under a mutex and answers with the test's handler or a default rule. The fixture builds
 * the socket factories, one DEALER requester shared by every request in a test, and a log
 * recorder. Tests drive components through the sender operations or raw sockets, then check
 * recorded frames, replies, logged errors and timings. Components built with make() or started()
 * stay alive until the fixture is torn down.
 */
#include "ChannelTestSupport.h"

#include "private/JsonMessages.h"
#include "private/ZmqComponent.h"

#include "EncryptionWrapper.h"
#include "LockingUuidGenerator.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Korvane::Datafeed;
using channel_test::frames_of;
using channel_test::int32_bytes;
using tickwire_test::wait_until;

namespace {

// Gives each component its id; test 121 shows id_text is "RecordingComponent" followed by the
// 36-character uuid text. It also names unique inproc addresses.
qmx::LockingUuidGenerator g_uuids;

// A component with no socket of its own; it records every request and answers it with the
// test's handler, or as the channels do: types 0-7 and 9 succeed, others are unknown.
class RecordingComponent : public ZmqComponent {
public:
    using Handler = std::function<Error(zmq::multipart_t&, zmq::multipart_t&)>;
    using Init = std::function<void(RecordingComponent&)>;

    // With an empty handler the default answer below applies; with an empty init nothing extra is
    // set up at start.
    explicit RecordingComponent(const SocketFactorySet& factories, Handler handler = {}, Init init = {})
        : ZmqComponent("RecordingComponent", g_uuids.get_uuid(), factories),
          m_handler(std::move(handler)),
          m_init(std::move(init))
    {
    }
    // Stops in the derived destructor while m_handler, m_mutex and m_requests still exist. The
    // base destructor runs only after they are destroyed, and handle_control_message, called on
    // the component's thread, uses them.
    ~RecordingComponent() override { stop(); }

    // Returns a copy taken under the lock, since the component thread may append while the test
    // reads.
    std::vector<std::vector<std::string>> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Polled by wait_until in the asynchronous tests, so it locks like requests().
    size_t request_count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

    // Public so an Init callback can create it; close_sockets closes it when set.
    std::shared_ptr<qmx::ISocket> extra_socket;

protected:
    // Runs the test's hook; test 437 shows that a throw here makes start() throw to its caller.
    void init() override
    {
        if (m_init)
            m_init(*this);
    }
    // Does nothing when no Init created an extra socket.
    void close_sockets() override
    {
        if (extra_socket)
            extra_socket->close();
    }
    // Records before answering, so requests that fail or throw are still counted (test 413 expects
    // 2 recorded for "failing").
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(frames_of(request));
        }
        if (m_handler)
            return m_handler(request, reply);
        // Starts out of range, so the request is refused unless read_request_type stores an
        // accepted type. For example, RESERVED gives "Unknown request type: 8", as tests 232 and
        // 252 expect.
        int32_t type = -1;
        if (!read_request_type(request, type) || type < 0 || type > 9 || type == RESERVED)
            return Error(Error::UNHANDLED_REQUEST, "Unknown request type: " + std::to_string(type));
        return Error::NoError;
    }

private:
    Handler m_handler;
    Init m_init;
    // Mutable so the const accessors can lock it.
    mutable std::mutex m_mutex;
    // One entry per request in arrival order, each the request's frames as strings.
    std::vector<std::vector<std::string>> m_requests;
};

class ZmqComponentTest : public ::testing::Test {
protected:
    // Keeps a shared pointer in components so the component outlives the test body. The component
    // is not started.
    std::shared_ptr<RecordingComponent> make(RecordingComponent::Handler handler = {},
                                             RecordingComponent::Init init = {})
    {
        auto component = std::make_shared<RecordingComponent>(factories, std::move(handler), std::move(init));
        components.push_back(component);
        return component;
    }
    // Test 121 relies on start() returning only once the control address is bound, so requests may
    // be sent at once.
    std::shared_ptr<RecordingComponent> started(RecordingComponent::Handler handler = {})
    {
        auto component = make(std::move(handler));
        component->start();
        return component;
    }

    // Records log output, which several tests wait on with wait_for, count or has_error.
    tickwire_test::LogRecorder log;
    SocketFactorySet factories = channel_test::make_factories();
    // Members are destroyed in reverse order, so the components and requester go before the
    // factories and the log recorder.
    std::vector<std::shared_ptr<RecordingComponent>> components;
    // One DEALER for all requests in a test; set_request_timeout is applied to this socket.
    std::shared_ptr<qmx::ISocket> requester = channel_test::make_socket(factories, ZMQ_DEALER);
};

// The 16 raw bytes of the uuid, which is how a request frame carries it.
std::string uuid_bytes(const boost::uuids::uuid& id)
{
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

TEST_F(ZmqComponentTest, startReturnsWithTheControlAddressBoundAndStopMayBeRepeated)
{
    auto never_started = make();
    never_started->stop();
    never_started->stop();

    auto component = started();
    // rfind at position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(component->id_text().rfind("RecordingComponent", 0), 0u);
    // 36 is the length of the uuid's text form.
    EXPECT_EQ(component->id_text().size(), std::string("RecordingComponent").size() + 36);
    EXPECT_EQ(component->control_address(), "inproc://" + component->id_text() + "ControlAddress");
    EXPECT_NE(component->thread_id(), std::this_thread::get_id());
    // Sent at once after start: the latch guarantees the ROUTER is there.
    EXPECT_EQ(component->disconnect(requester, "tcp://nowhere:1"), Error::NoError);
    component->stop();
    component->stop();
}

TEST_F(ZmqComponentTest, everySenderOperationDeliversItsFramesToTheComponent)
{
    auto component = started();
    const boost::uuids::uuid id = g_uuids.get_uuid();
    // Connecting without a uuid sends 16 zero bytes in the uuid's place.
    const std::string zero_id(16, '\0');
    JsonMessages::LoginRequest login;
    qmx::EncryptionWrapper no_key;

    struct Case {
        const char* name;
        std::function<Error()> send;
        std::vector<std::string> frames;
    };
    // Each case gives the frames as recorded. The first frame is always the 4-byte request type:
    // connect 0, disconnect 1, subscribe 2, unsubscribe 3, set 6, unset 7, unencrypted 9.
    const std::vector<Case> cases = {
        {"connect with uuid", [&] { return component->connect(requester, "tcp://a:1", id); },
         {int32_bytes(0), "tcp://a:1", uuid_bytes(id)}},
        {"connect without uuid", [&] { return component->connect(requester, "tcp://a:1"); },
         {int32_bytes(0), "tcp://a:1", zero_id}},
        {"disconnect", [&] { return component->disconnect(requester, "tcp://a:1"); },
         {int32_bytes(1), "tcp://a:1"}},
        {"subscribe with topic only", [&] { return component->subscribe(requester, "T|"); },
         {int32_bytes(2), "T|", std::string("\xff\xff\xff\xff", 4), ""}},
        {"subscribe with number and text", [&] { return component->subscribe(requester, "T|", 7, "x"); },
         {int32_bytes(2), "T|", int32_bytes(7), "x"}},
        {"unsubscribe", [&] { return component->unsubscribe(requester, "T|", 3); },
         {int32_bytes(3), "T|", int32_bytes(3)}},
        {"set pending snapshot", [&] { return component->set_pending_snap(requester, "otp", "T|", 100000); },
         {int32_bytes(6), "otp", "T|", int32_bytes(100000)}},
        {"unset pending snapshot", [&] { return component->unset_pending_snap(requester, "otp"); },
         {int32_bytes(7), "otp"}},
        {"unencrypted request", [&] { return component->unencrypted_request(requester, id, login); },
         {int32_bytes(9), uuid_bytes(id), "", login.json_string()}},
    };
    // These calls are synchronous, so exactly one more recorded request must exist when each
    // returns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = component->request_count();
        EXPECT_EQ(c.send(), Error::NoError);
        ASSERT_EQ(component->request_count(), before + 1);
        EXPECT_EQ(component->requests().back(), c.frames);
    }

    // The one asynchronous request returns before the component has seen it.
    const size_t before = component->request_count();
    // snapshot_complete is sent as request type 5 without waiting for the answer, so the record is
    // polled for.
    EXPECT_EQ(component->snapshot_complete(requester, "otp"), Error::NoError);
    ASSERT_TRUE(wait_until([&] { return component->request_count() == before + 1; }));
    EXPECT_EQ(component->requests().back(), (std::vector<std::string>{int32_bytes(5), "otp"}));

    // Without a session key nothing is sent.
    const Error refused = component->encrypted_request(requester, id, login, no_key);
    EXPECT_EQ(refused.code(), Error::PROTOCOL_ERROR);
    EXPECT_EQ(refused.description(), "Error 1 encrypting request: EMPTY SHARED KEY");
    EXPECT_EQ(component->request_count(), before + 1);
}

TEST_F(ZmqComponentTest, anEncryptedRequestCarriesTheIvAndCipherTextOfTheJson)
{
    auto component = started();
    // Any 32-byte key serves; the test only checks that decrypting with it and the sent IV gives
    // back the JSON.
    qmx::EncryptionWrapper encryption(qmx::EncryptionWrapper::key_type(32, 0x5A));
    const boost::uuids::uuid id = g_uuids.get_uuid();
    JsonMessages::LogoutRequest logout;

    ASSERT_EQ(component->encrypted_request(requester, id, logout, encryption), Error::NoError);
    const auto frames = component->requests().back();
    // Frames are type 4, sender uuid, 16-byte IV, cipher text.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], int32_bytes(4));
    EXPECT_EQ(frames[1], uuid_bytes(id));
    ASSERT_EQ(frames[2].size(), 16u);
    std::string plain;
    std::string err;
    // decrypt returns 0 on success; otherwise err holds the reason, streamed into the failure
    // message.
    ASSERT_EQ(encryption.decrypt(qmx::EncryptionWrapper::data_type(frames[3].begin(), frames[3].end()),
                                 qmx::EncryptionWrapper::key_type(frames[2].begin(), frames[2].end()), plain, err),
              0u)
        << err;
    EXPECT_EQ(plain, logout.json_string());
}

TEST_F(ZmqComponentTest, aReplyCarriesTheHandlersCodeTextAndPushedFrames)
{
    auto component = started([](zmq::multipart_t&, zmq::multipart_t& reply) {
        reply.addstr("first");
        reply.addstr("second");
        // An unusual code shows that the handler's code reaches the caller unchanged.
        return Error(static_cast<Error::ErrorCode>(-42), "odd code");
    });
    zmq::multipart_t request;
    request.addstr("anything");
    zmq::multipart_t reply;
    // The stale frame must be gone: the reply holds only what the handler pushed.
    reply.addstr("stale");
    const Error result = component->issue_request(requester, ZmqComponent::SUBSCRIBE, request, reply, false);
    EXPECT_EQ(result.code(), -42);
    EXPECT_EQ(result.description(), "odd code");
    // issue_request consumes the request's frames.
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(frames_of(reply), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ZmqComponentTest, anUnhandledTypeIsAnsweredWithTheComponentsErrorAndLoggedWithTheFrameDump)
{
    auto component = started();
    zmq::multipart_t request;
    // RESERVED is 8, the one type below 10 that the default handler refuses.
    const Error result = component->issue_request(requester, ZmqComponent::RESERVED, request);
    EXPECT_EQ(result, Error(Error::UNHANDLED_REQUEST, "Unknown request type: 8"));
    ASSERT_TRUE(wait_until([&] { return log.count(vorn::VORN_LOG_ERROR) > 0; }));
    // The frame dump shows the one 4-byte type frame in hex, after its size in brackets.
    EXPECT_EQ(log.texts(vorn::VORN_LOG_ERROR).front(),
              "Error 1 for " + component->id_text() +
                  " trying to process control message: Unknown request type: 8, request contents:\n[004] 08000000");
}

TEST_F(ZmqComponentTest, anAsynchronousRequestWhoseHandlerFailsReportsOnlyThatItWasSent)
{
    auto component = started();
    zmq::multipart_t request;
    // The asynchronous call reports success once sent; the handler's failure appears only in the
    // log.
    EXPECT_EQ(component->issue_request_async(requester, ZmqComponent::RESERVED, request), Error::NoError);
    ASSERT_TRUE(wait_until([&] { return log.has_error("Unknown request type: 8"); }));
}

TEST_F(ZmqComponentTest, withErrorsSwitchedOffAFailedRequestIsAnsweredButNotLogged)
{
    auto component = started();
    // With logging off the error is still returned but nothing is recorded; the level is restored
    // before the check so later tests log again.
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    zmq::multipart_t request;
    EXPECT_EQ(component->issue_request(requester, ZmqComponent::RESERVED, request).code(), Error::UNHANDLED_REQUEST);
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u);
}

// Requests that issue_request never writes, sent on a raw DEALER.
TEST_F(ZmqComponentTest, aRequestOfTheFlagAloneIsAnsweredAsEmptyAndABadFlagIsDropped)
{
    auto component = started();
    // Connects directly, bypassing issue_request, to send frames it would never build.
    requester->connect(component->control_address());

    zmq::multipart_t flag_only;
    // A lone 1-byte flag of 0 gets a reply, with no type frame after it.
    flag_only.addtyp<uint8_t>(0);
    ASSERT_TRUE(requester->send(flag_only, 0));
    zmq::multipart_t reply;
    ASSERT_TRUE(requester->recv(reply, 0));
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].to_string(), int32_bytes(7));
    EXPECT_EQ(reply[1].to_string(), "Empty control message sent to " + component->id_text());
    ASSERT_TRUE(wait_until([&] { return log.count(vorn::VORN_LOG_ERROR) > 0; }));
    const std::string line = log.texts(vorn::VORN_LOG_ERROR).front();
    // The dump of an empty request is empty, so the log line ends right after "request contents:".
    EXPECT_EQ(line.substr(line.size() - std::string("request contents:").size()), "request contents:");

    // A two-byte flag cannot say whether a reply is wanted: no reply, and the thread goes on.
    zmq::multipart_t bad_flag;
    // The flag frame must be one byte; this one has two, so no reply is sent and only an error is
    // logged.
    bad_flag.addstr(std::string(2, '\0'));
    bad_flag.addtyp<int32_t>(1);
    bad_flag.addstr("tcp://a:1");
    ASSERT_TRUE(requester->send(bad_flag, 0));
    ASSERT_TRUE(wait_until([&] { return log.has_error("Invalid async flag of 2 bytes"); }));
    // Leaves the control address before the call below, which connects the same requester again.
    // Test 413 explains why a requester left connected would split later requests.
    requester->disconnect(component->control_address());
    // An answered request shows that the component thread survived the bad flag.
    EXPECT_EQ(component->disconnect(requester, "tcp://a:1"), Error::NoError);
}

TEST_F(ZmqComponentTest, aHandlerThatThrowsIsAnsweredWithAnErrorAndTheThreadGoesOn)
{
    auto component = started([](zmq::multipart_t& request, zmq::multipart_t&) -> Error {
        if (request.size() > 1 && request[1].to_string() == "throw")
            throw std::runtime_error("boom");
        return Error::NoError;
    });
    // A throwing handler is answered with PROTOCOL_ERROR carrying the exception text.
    EXPECT_EQ(component->disconnect(requester, "throw"),
              Error(Error::PROTOCOL_ERROR, "Exception handling control message: boom"));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Exception handling control message: boom, request contents:"));
    // The next request is handled normally, so the exception did not end the loop.
    EXPECT_EQ(component->disconnect(requester, "fine"), Error::NoError);
}

TEST_F(ZmqComponentTest, aSocketHandlerThatThrowsLosesOnlyThatMessage)
{
    const std::string address = "inproc://extra" + g_uuids.get_uuid_string();
    std::mutex mutex;
    std::vector<std::string> handled;
    auto component = make({}, [&](RecordingComponent& self) {
        // Created and bound in init, then given to the component's poll loop with
        // register_poll_item.
        self.extra_socket = factories.socket_factory->create_shared(ZMQ_PULL);
        self.extra_socket->bind(address);
        self.register_poll_item("Extra", self.extra_socket, [&](zmq::multipart_t& message) {
            const std::string text = message[0].to_string();
            if (text == "logic")
                throw std::logic_error("bad input");
            if (text == "zmq")
                throw zmq::error_t();
            std::lock_guard<std::mutex> lock(mutex);
            handled.push_back(text);
        });
    });
    component->start();
    auto push = channel_test::make_socket(factories, ZMQ_PUSH);
    push->connect(address);
    // One PUSH feeding one PULL keeps order, so once "good" is handled the two throwing messages
    // were handled before it.
    for (const char* text : {"logic", "zmq", "good"})
        ASSERT_TRUE(push->send(zmq::message_t(std::string(text)), 0));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !handled.empty();
    }));
    EXPECT_EQ(handled, std::vector<std::string>{"good"});
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "message dropped: bad input"));
    // The control socket still answers after both handler exceptions.
    EXPECT_EQ(component->disconnect(requester, "tcp://a:1"), Error::NoError);
}

TEST_F(ZmqComponentTest, aReplyOfOneFrameIsTooFew)
{
    // A stand-in ROUTER at the address of a component that never started.
    auto component = make();
    auto router = channel_test::make_socket(factories, ZMQ_ROUTER);
    // Only possible because the component never bound its own ROUTER here.
    router->bind(component->control_address());
    std::thread server([&] {
        zmq::multipart_t request;
        if (router->recv(request, 0)) {
            zmq::multipart_t reply;
            // The first frame is the routing id, which the ROUTER needs to route the reply back.
            // The one int32 after it is too few frames for issue_request.
            reply.add(request.pop());
            reply.addtyp<int32_t>(0);
            router->send(reply, 0);
        }
    });
    zmq::multipart_t request;
    const Error result = component->issue_request(requester, ZmqComponent::DISCONNECT, request);
    // Joined before the router is closed, since the server thread uses it.
    server.join();
    router->close();
    EXPECT_EQ(result, Error(Error::UNHANDLED_REQUEST, "Too few frames returned by " + component->id_text()));
}

TEST(ZmqComponentFrameDump, showsEachFrameBySizeAndContent)
{
    struct Case {
        const char* name;
        std::string frame;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a number", int32_bytes(2), "\n[004] 02000000"},
        {"text", "tcp://host:7", "\n[012] tcp://host:7"},
        {"an empty frame", "", "\n[000] "},
        {"DEL is printable", "\x7f", "\n[001] \x7f"},
        {"a high byte is not", "\x80", "\n[001] 80"},
        {"one control byte makes all hex", "ab\n", "\n[003] 61620a"},
        {"999 bytes are printed", std::string(999, 'x'), "\n[999] " + std::string(999, 'x')},
        {"1000 bytes are too big", std::string(1000, 'x'), "\n[1000] ... (too big to print)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zmq::multipart_t frames;
        frames.addstr(c.frame);
        EXPECT_EQ(ZmqComponent::dump_frames(frames), c.shown);
    }
    zmq::multipart_t two;
    two.addstr("a");
    two.addstr("b");
    EXPECT_EQ(ZmqComponent::dump_frames(two), "\n[001] a\n[001] b");
    // No frames give an empty text.
    EXPECT_EQ(ZmqComponent::dump_frames(zmq::multipart_t()), "");
}

TEST_F(ZmqComponentTest, aRequestToAStoppedOrUnstartedComponentFailsWithinTheBound)
{
    // Set on the requester socket, so it bounds every request later sent through it.
    ZmqComponent::set_request_timeout(requester, 1);
    auto stopped = started();
    stopped->stop();
    auto unstarted = make();
    // A stopped component fails through channel_test's check; one never started simply gives no
    // reply, hence TIMED_OUT.
    for (auto& target : {stopped, unstarted}) {
        SCOPED_TRACE(target == stopped ? "stopped" : "never started");
        const auto begin = std::chrono::steady_clock::now();
        const Error result = target->disconnect(requester, "tcp://a:1");
        const auto took = std::chrono::steady_clock::now() - begin;
        if (target == stopped) {
            channel_test::expect_stopped_component_failure(result, ZmqComponent::DISCONNECT, target->id_text());
        } else {
            EXPECT_EQ(result.code(), Error::TIMED_OUT);
            EXPECT_NE(result.description().find("No reply to 1 request from " + target->id_text()), std::string::npos)
                << result.description();
        }
        // The bound is 1 s; the unbounded default would be 30 s. The margin is for loaded machines.
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A requester left connected to a component would hand later requests for another component
// round-robin to both.
TEST_F(ZmqComponentTest, afterEveryRequestTheRequesterIsConnectedToNoComponent)
{
    auto gone = started();
    gone->stop();
    // Refuses every request with INVALID_ARGUMENT, so the requester sees a failing answer rather
    // than no answer.
    auto failing = started([](zmq::multipart_t&, zmq::multipart_t&) { return Error(Error::INVALID_ARGUMENT, "no"); });
    auto live = started();

    // Short only for the request that gets no answer: the others must be answered, on a loaded
    // machine too.
    ZmqComponent::set_request_timeout(requester, 1);
    channel_test::expect_stopped_component_failure(gone->disconnect(requester, "x"), ZmqComponent::DISCONNECT,
                                                   gone->id_text());
    ZmqComponent::set_request_timeout(requester, 60);
    EXPECT_EQ(failing->disconnect(requester, "x").code(), Error::INVALID_ARGUMENT);
    zmq::multipart_t async_request;
    EXPECT_EQ(failing->issue_request_async(requester, ZmqComponent::SNAPSHOT_COMPLETE, async_request), Error::NoError);
    // Waits until the asynchronous request has arrived, so it cannot land during the loop below
    // and upset the counts.
    ASSERT_TRUE(wait_until([&] { return failing->request_count() == 2; }));

    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(live->disconnect(requester, "x"), Error::NoError) << "request " << i;
    // All 20 reached live and none reached gone or failing, so no request path left the requester
    // connected.
    EXPECT_EQ(live->request_count(), 20u);
    EXPECT_EQ(failing->request_count(), 2u);
}

TEST_F(ZmqComponentTest, aStartThatFailsIsReportedToTheCaller)
{
    auto component = make({}, [](RecordingComponent&) { throw std::runtime_error("no socket for you"); });
    // The exception from the Init hook reaches the caller of start().
    EXPECT_THROW(component->start(), std::runtime_error);
    // stop() after a failed start must not throw or hang.
    component->stop();
}

TEST_F(ZmqComponentTest, stoppingTenComponentsTakesAboutAsLongAsStoppingOne)
{
    // Each loop looks at its running flag once a poll time (1 s), at a phase set by its start.
    // Started 50 ms apart and stopped newest first, each component in turn would just have
    // missed the stop and wait almost a whole poll: about 10 s in all, against 1 s together.
    std::vector<std::shared_ptr<RecordingComponent>> ten;
    for (int i = 0; i < 10; ++i) {
        // Inserting at the front puts the newest component first.
        ten.insert(ten.begin(), started());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto begin = std::chrono::steady_clock::now();
    ZmqComponent::stop_all(ten);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Half the cost of one by one: a loaded machine slows the stop together several times over
    // without coming near it.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
}

} // namespace

// The answer to a request that timed out comes after the requester has left: it must not be
// read as the answer to the next request. The requester's disconnect on every path is what
// keeps it out, since ZeroMQ never hands out what is left in a pipe being torn down.
TEST_F(ZmqComponentTest, theLateAnswerToATimedOutRequestIsNeverTakenForTheNextOne)
{
    // A one-second bound, so the connect below times out while its handler is still blocked.
    ZmqComponent::set_request_timeout(requester, 1);
    std::mutex mutex;
    std::condition_variable timed_out_seen;
    bool requester_gave_up = false;
    std::atomic<bool> late_answer_sent{false};
    auto component = started([&](zmq::multipart_t& request, zmq::multipart_t& reply) {
        int32_t type = -1;
        // The return value is ignored; type stays -1 unless read_request_type stores one, and then
        // the request is answered with NoError.
        ZmqComponent::read_request_type(request, type);
        if (type != ZmqComponent::CONNECT)
            return Error::NoError;
        std::unique_lock<std::mutex> lock(mutex);
        // The 10 s bound keeps the component thread from blocking forever if the test fails before
        // setting the flag.
        timed_out_seen.wait_for(lock, std::chrono::seconds(10), [&] { return requester_gave_up; });
        // An extra frame and a distinct code make the late answer recognisable if it were handed
        // to a later request.
        reply.addstr("frame of the late answer");
        late_answer_sent = true;
        return Error(Error::ALREADY_EXISTS, "late answer to the connect");
    });

    EXPECT_EQ(component->connect(requester, "tcp://a:1").code(), Error::TIMED_OUT);
    {
        std::lock_guard<std::mutex> lock(mutex);
        requester_gave_up = true;
    }
    timed_out_seen.notify_all();
    // Waits until the late answer has been sent, so it exists before the requests below are
    // issued.
    ASSERT_TRUE(wait_until([&] { return late_answer_sent.load(); }));
    // The requests below must be answered, on a loaded machine too.
    ZmqComponent::set_request_timeout(requester, 60);

    for (int i = 0; i < 3; ++i) {
        zmq::multipart_t request;
        request.addstr("x");
        zmq::multipart_t reply;
        // Each must get NoError and an empty reply: the late answer's code or frame here would
        // mean it was taken for this request.
        EXPECT_EQ(component->issue_request(requester, ZmqComponent::DISCONNECT, request, reply, false), Error::NoError)
            << "request " << i;
        EXPECT_TRUE(reply.empty()) << "request " << i;
    }
}
