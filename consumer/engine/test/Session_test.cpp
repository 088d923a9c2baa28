// The consumer's session through its public interface, against a fake of the live service:
// endpoint discovery, the one-time-password login, the key agreement and authentication,
// connect, log-in, heartbeats, disconnect, and how each step fails.

#include "LiveSessionFixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

TEST_F(SessionTest, fullSessionAuthenticatesConnectsLogsInSendsHeartbeatsAndDisconnects)
{
    EXPECT_FALSE(m_consumer->authenticated());
    ASSERT_EQ(Error::NoError, authenticate());
    EXPECT_TRUE(m_consumer->authenticated());
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Authenticated successfully, connection id: "));

    ASSERT_EQ(Error::NoError, m_consumer->connect());
    EXPECT_TRUE(m_consumer->connected());
    m_consumer->heartbeat_interval_sec(1);
    ASSERT_EQ(Error::NoError, m_consumer->log_in(false));
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Login successful"));

    // The heartbeat thread sends one a second while logged in, and the server answers each.
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " heartbeat ") >= 2; }, 20s));

    ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    EXPECT_FALSE(m_consumer->logged_in());
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_FALSE(m_consumer->authenticated());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Connection closed"));
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " logout_request ") == 1; }, 20s));
    const std::vector<std::string> log = m_server->log();
    EXPECT_EQ(1u, count_lines(log, "auth endpoints_request inhouse=0"));
    // One log-in on the control channel ("control <id> login_request <request id> encrypted").
    EXPECT_EQ(1u, count_lines(log, " login_request "));
    // Every control request was encrypted under the agreed key and readable by the server.
    EXPECT_EQ(0u, count_lines(log, "control undecryptable"));

    // The connection came up once and went down once.
    ASSERT_TRUE(wait_until([&] { return m_events.connection_changes().size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"1", "0"}), m_events.connection_changes());
}

TEST_F(SessionTest, sessionStepsOutOfTurnAreRefused)
{
    const std::vector<std::pair<std::function<Error()>, std::string>> early = {
        {[&] { return m_consumer->connect(); }, "Must authenticate before trying to connect"},
        {[&] { return m_consumer->log_in(false); }, "Must be connected before logging in"},
        {[&] { return m_consumer->disconnect(); }, "Already disconnected"},
    };
    for (const auto& c : early) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(Error(Error::INVALID_ARGUMENT, c.second), c.first());
    }
    // Authenticated but not connected: disconnect refuses and leaves the login session.
    ASSERT_EQ(Error::NoError, authenticate());
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Already disconnected"), m_consumer->disconnect());
    EXPECT_TRUE(m_consumer->authenticated());

    ASSERT_EQ(Error::NoError, m_consumer->connect());
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Must call disconnect before connecting again"), m_consumer->connect());
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Cannot authenticate while already connected"), authenticate());
    ASSERT_EQ(Error::NoError, m_consumer->log_in(false));
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Already logged in"), m_consumer->log_in(false));
}

// One row per step of the handshake that the service can make fail; each leaves the consumer
// unauthenticated, and the next row starts from there.
TEST_F(SessionTest, eachFailingHandshakeStepEndsAuthenticateWithItsError)
{
    struct Case {
        std::vector<std::string> commands;
        int code;
        std::string description; // a prefix of the error's text
    };
    const std::vector<Case> cases = {
        {{"endpoints invalid"}, Error::INVALID_ARGUMENT, "Invalid response from authentication server"},
        {{"endpoints garbage"}, Error::INVALID_ARGUMENT, "Could not parse json message: "},
        {{"otp unauthorized"}, Error::REQUEST_FAILED, ""},
        {{"brel unauthorized"}, Error::REQUEST_FAILED, ""},
        {{"handshake close-after-login"}, Error::CONNECTION_ERROR, "Unable to read from socket: "},
        {{"handshake pubkey-error"}, Error::PROTOCOL_ERROR, "refused by fake"},
        {{"handshake pubkey-empty"}, Error::PROTOCOL_ERROR, "Server sent bad reply message"},
        {{"handshake pubkey-garbage"}, Error::INVALID_ARGUMENT, "Could not parse json message: "},
        {{"handshake exchange-error"}, Error::PROTOCOL_ERROR, "exchange refused by fake"},
        {{"handshake exchange-garbage"}, Error::INVALID_ARGUMENT, "Could not parse json message: "},
        {{"handshake auth-error"}, Error::PROTOCOL_ERROR, "token refused by fake"},
        {{"handshake auth-garbage"}, Error::PROTOCOL_ERROR, "Server sent bad reply message"},
        {{"handshake auth-no-id"}, Error::PROTOCOL_ERROR, "Server sent bad reply message"},
        {{"handshake auth-bad-id"}, Error::PROTOCOL_ERROR, "Server sent bad reply message"},
        {{"handshake auth-no-expiry"}, Error::PROTOCOL_ERROR, "Server sent bad reply message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands.front());
        for (const std::string& command : c.commands)
            m_server->command(command);
        const Error error = authenticate();
        EXPECT_EQ(c.code, error.code()) << error.description();
        EXPECT_TRUE(starts_with(error.description(), c.description)) << error.description();
        EXPECT_FALSE(m_consumer->authenticated());
        for (const char* reset : {"endpoints normal", "otp ok", "brel token", "handshake normal"})
            m_server->command(reset);
    }
    EXPECT_EQ(1u, LogLines::count_awaited(1, "not-a-uuid is not a valid uuid"));

    const Error refused = authenticate("127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(Error::CONNECTION_ERROR, refused.code());
    EXPECT_TRUE(starts_with(refused.description(), "Unable to connect to 127.0.0.1:")) << refused.description();
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "No port found in host 127.0.0.1"), authenticate("127.0.0.1"));

    // After all that, the service still lets the consumer in.
    EXPECT_EQ(Error::NoError, authenticate());
}

// A failed re-authentication keeps the session it would have replaced: its key still reaches
// the server, which knows the connection by its old id.
TEST_F(SessionTest, failedReauthenticationKeepsThePreviousSession)
{
    ASSERT_EQ(Error::NoError, authenticate());
    m_server->command("handshake auth-error");
    EXPECT_EQ(Error::PROTOCOL_ERROR, authenticate().code());
    EXPECT_TRUE(m_consumer->authenticated());
    m_server->command("handshake normal");

    ASSERT_EQ(Error::NoError, m_consumer->connect());
    ASSERT_EQ(Error::NoError, m_consumer->log_in(false));
    EXPECT_EQ(0u, count_lines(m_server->log(), "control undecryptable"));
}

TEST_F(SessionTest, overrideFileReplacesTheEndpointRequest)
{
    // The service would never answer an endpoint request: the file must serve instead.
    m_server->command("endpoints silent");
    const std::string text = endpoints_text(m_server->control_endpoint());
    m_dir.write("endpoints_override.cfg", text);
    ASSERT_EQ(Error::NoError, authenticate());
    EXPECT_EQ(1u, LogLines::count_awaited(
                      1, "Overriding endpoints response with the contents of endpoints_override.cfg: " + text));
    EXPECT_EQ(0u, count_lines(m_server->log(), "endpoints_request"));
    // No recovery or snapshot endpoint: the control channel alone makes the session connected.
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    ASSERT_EQ(Error::NoError, m_consumer->log_in(false));
}

TEST_F(SessionTest, emptyOverrideFileIsIgnored)
{
    m_dir.write("endpoints_override.cfg", "");
    ASSERT_EQ(Error::NoError, authenticate());
    EXPECT_EQ(1u, count_lines(m_server->log(), "auth endpoints_request"));
}

// The command thread is freed by the command's deadline, so the next command is answered at
// once instead of waiting behind the silent service.
TEST_F(SessionTest, silentServiceEndsAuthenticateWithCode14WithinTheTimeout)
{
    for (const char* silent : {"endpoints silent", "handshake silent", "otp silent"}) {
        SCOPED_TRACE(silent);
        m_server->command(silent);
        // Only the authenticate is meant to time out: the connect after it keeps the fixture's
        // generous limit, so that a loaded machine's slow refusal is not taken for a time-out.
        m_consumer->timeout_sec(2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Error::TIMED_OUT, authenticate().code());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        m_consumer->timeout_sec(60);
        const auto next = std::chrono::steady_clock::now();
        EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Must authenticate before trying to connect"), m_consumer->connect());
        EXPECT_LT(std::chrono::steady_clock::now() - next, 3s);
        for (const char* reset : {"endpoints normal", "otp ok", "handshake normal"})
            m_server->command(reset);
    }
}

TEST_F(SessionTest, refusedLoginReportsTheServersCode)
{
    ASSERT_EQ(Error::NoError, authenticate());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    m_server->command("control login-refused");
    EXPECT_EQ(Error(Error::PROTOCOL_ERROR, "Unable to log in,NOT_PERMITTED: denied by fake"), m_consumer->log_in(false));
    EXPECT_FALSE(m_consumer->logged_in());
    EXPECT_TRUE(m_consumer->connected());
}

TEST_F(SessionTest, serverSilenceClosesTheSession)
{
    m_consumer->heartbeat_interval_sec(1);
    open_session();
    // Short only once the session is open: a loaded machine's log-in must not be cut off by it.
    ASSERT_TRUE(set_silence_limit(2));
    m_server->command("control silent");
    // The library then sets about restoring the session by itself, so only the closing is
    // certain to be seen here.
    ASSERT_TRUE(wait_until([&] { return LogLines::any_contains("Connection closed"); }));
    EXPECT_EQ(1u, LogLines::count_awaited(1, "] Unable to receive messages on the control channel for at least "));
    ASSERT_TRUE(wait_until([&] { return m_events.connection_changes().size() >= 2; }));
    const std::vector<std::string> changes = m_events.connection_changes();
    EXPECT_EQ((std::vector<std::string>{"1", "0"}), std::vector<std::string>(changes.begin(), changes.begin() + 2));
}

// Settings made while the heartbeat thread already waits out the default interval of 5 seconds
// (its first wait starts with the consumer; authenticating outlasts the start): the shorter
// interval has to apply at once, or the first heartbeat comes only after the control channel's
// silence limit has closed a healthy session. The limit leaves a heartbeat 2 s to be answered
// on a busy machine and still falls before the default interval's first heartbeat.
TEST_F(SessionTest, shorterHeartbeatIntervalAppliesAtOnceAndKeepsTheSessionOpen)
{
    ASSERT_EQ(Error::NoError, authenticate());
    // The silence allowed is several intervals long, so that a loaded machine's late answer is
    // not taken for silence; the heartbeats are watched for longer than it.
    m_consumer->heartbeat_interval_sec(1);
    m_consumer->heartbeat_timeout_sec(6);
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    ASSERT_EQ(Error::NoError, m_consumer->log_in(false));
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " heartbeat ") >= 8; }, 30s));
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_EQ(0u, LogLines::count("Unable to receive messages on the control channel"));
    EXPECT_EQ(std::vector<std::string>{"1"}, m_events.connection_changes());
}

TEST_F(SessionTest, forcedDisconnectClosesTheSession)
{
    open_session();
    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_until([&] { return LogLines::any_contains("Connection closed"); }));
    EXPECT_TRUE(LogLines::wait_for("Server closed connection (id: "));
    EXPECT_TRUE(LogLines::wait_for("), reason: maintenance"));
}

// A connect that times out before the channels come up leaves the session disconnected, so
// that the application can authenticate and connect again.
TEST_F(SessionTest, timedOutConnectLeavesTheSessionDisconnected)
{
    m_dir.write("endpoints_override.cfg", endpoints_text("tcp://127.0.0.1:" + std::to_string(closed_port())));
    // Only the connect is meant to time out: the handshake before it keeps the fixture's
    // generous limit, which a loaded machine's login never comes near.
    ASSERT_EQ(Error::NoError, authenticate());
    m_consumer->timeout_sec(2);
    EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in CONNECT"), m_consumer->connect());
    EXPECT_FALSE(m_consumer->connected());

    m_consumer->timeout_sec(60);
    m_dir.write("endpoints_override.cfg", endpoints_text(m_server->control_endpoint()));
    ASSERT_EQ(Error::NoError, authenticate());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    EXPECT_TRUE(m_consumer->connected());
}

// A service that goes away is reported by a CONNECTION_CHANGED event with "Connected" "0", and
// connected() says the same from then on; the log-in ends when the server's silence closes the
// session.
TEST_F(SessionTest, aServiceThatGoesAwayLeavesTheQueriesReportingDisconnected)
{
    m_consumer->heartbeat_interval_sec(1);
    open_session();
    // Short only once the session is open, as above.
    ASSERT_TRUE(set_silence_limit(2));
    ASSERT_TRUE(m_consumer->connected());
    m_server.reset();
    ASSERT_TRUE(wait_until([&] { return m_events.last_connection_lost(); }));
    EXPECT_FALSE(m_consumer->connected());
    // The answer that brought the short limit in may still be lost with the connection, which
    // leaves the default limit of 30 s to close the session.
    EXPECT_TRUE(wait_until([&] { return !m_consumer->logged_in(); }, 60s));
}

// One data channel going down raises CONNECTION_CHANGED "0" and connected() follows it, while
// the control session and its log-in stand: logged_in() stays true, and the operations refuse
// what the queries say is done already.
TEST_F(SessionTest, aDataChannelGoingDownLeavesTheLogInStanding)
{
    // The recovery channel connects to a listener of the test, which then hangs up and goes.
    uint16_t port = 0;
    const int listener = tickwire_test::bind_loopback(port, 4);
    ASSERT_GE(listener, 0);
    std::string endpoints = endpoints_text(m_server->control_endpoint());
    endpoints.insert(endpoints.size() - 1, ",\"broadcast_recovery\":\"tcp://127.0.0.1:" + std::to_string(port) + "\"");
    m_dir.write("endpoints_override.cfg", endpoints);
    open_session();
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 10000));
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(listener);
    close(accepted);
    ASSERT_TRUE(wait_until([&] { return m_events.last_connection_lost(); }));

    EXPECT_FALSE(m_consumer->connected());
    EXPECT_TRUE(m_consumer->authenticated());
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Already logged in"), m_consumer->log_in(false));
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Must call disconnect before connecting again"), m_consumer->connect());
    // The control session serves requests as before.
    EXPECT_EQ(Error::NoError, m_consumer->subscribe("S|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    EXPECT_FALSE(m_consumer->logged_in());
}

// The login session expires within seconds; its renewal runs by itself, and a renewal the
// service refuses ends the session as a forced disconnect does.
TEST_F(SessionTest, refusedLoginRenewalClosesTheSession)
{
    m_server->command("otp short-lived");
    open_session();
    // One renewal that succeeds first: the session stays.
    ASSERT_TRUE(wait_until([&] { return LogLines::count("OTP session is renewed") >= 1; }));
    EXPECT_TRUE(m_consumer->logged_in());

    m_server->command("refuse-logins on");
    ASSERT_TRUE(wait_until([&] { return !m_consumer->connected() && !m_consumer->authenticated(); }));
    EXPECT_FALSE(m_consumer->logged_in());
    EXPECT_TRUE(LogLines::wait_for("), reason: Failed to renew otp authentication: "));
}

// A reply that never reaches its '}' is given up at the client's limit, at once, instead of
// being read for as long as the step's time-out lets it grow.
TEST_F(SessionTest, aReplyThatNeverEndsFailsAuthenticateAtTheSizeLimit)
{
    m_consumer->timeout_sec(30);
    for (const char* endless : {"endpoints endless", "handshake endless"}) {
        SCOPED_TRACE(endless);
        m_server->command(endless);
        const auto start = std::chrono::steady_clock::now();
        const Error error = authenticate();
        // The step's own time-out is 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(Error(Error::CONNECTION_ERROR, "Unable to read from socket: no '}' within 65536 bytes"), error);
        EXPECT_FALSE(m_consumer->authenticated());
        for (const char* reset : {"endpoints normal", "handshake normal"})
            m_server->command(reset);
    }
    EXPECT_EQ(Error::NoError, authenticate());
}

// What is not a small regular file is refused with an ERROR line, without waiting on it or
// reading it, and the endpoints come from the service as if there were no override.
TEST_F(SessionTest, anOverrideFileThatIsNotASmallRegularFileIsRefusedWithoutBlocking)
{
    for (const HostileFile& file : hostile_files()) {
        SCOPED_TRACE(file.kind);
        const std::string path = m_dir.file("endpoints_override.cfg");
        ASSERT_TRUE(file.make(path));
        LogLines::clear();
        const Error error = authenticate();
        release_fifo_reader(path);
        EXPECT_EQ(Error::NoError, error);
        EXPECT_EQ(1u, LogLines::count_awaited(1, std::string("Ignoring ./endpoints_override.cfg: ") + file.why));
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    EXPECT_EQ(hostile_files().size(), count_lines(m_server->log(), "auth endpoints_request"));
}

namespace {

// The process's peak resident size since the last reset_peak_rss(), in bytes.
size_t peak_rss()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

size_t longest_log_line()
{
    size_t longest = 0;
    std::lock_guard<std::mutex> lock(LogLines::mutex);
    for (const auto& line : LogLines::lines)
        longest = std::max(longest, line.second.size());
    return longest;
}

} // namespace

// A hostile server's refusal whose key is larger than the control channel takes costs the
// consumer no memory for it (ZeroMQ drops the connection at the size the frame announces, before
// it reads it), and the request goes unanswered until its time-out. One within the bound is an
// answer like any other, and the ERROR line that quotes it holds only the start of the key.
TEST_F(SessionTest, anOversizedControlFrameCostsNoMemoryAndLogLinesQuoteOnlyTheStartOfServerText)
{
    m_server->command("file f.txt 6869");
    open_session();
    if (!reset_peak_rss())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    constexpr size_t MiB = 1024 * 1024;
    struct Case {
        size_t key_size;
        int code;
        const char* logged; // the last line the failed request logs
        // The request's time-out: short only where no answer is to come, so that an answer a
        // loaded machine is slow to build and carry is never taken for none.
        unsigned timeout_sec;
    };
    // 8 MiB is the control channel's bound.
    for (const Case& c : {Case{4 * MiB, Error::INVALID_ARGUMENT, "NOT_ENTITLED: kkkk", 60},
                          Case{64 * MiB, Error::TIMED_OUT, "Timed out in REQUEST_FILE", 2}}) {
        SCOPED_TRACE(c.key_size);
        m_server->command("refusal-key " + std::to_string(c.key_size));
        m_server->command("fail-next-request NOT_ENTITLED");
        LogLines::clear();
        reset_peak_rss();
        const size_t before = peak_rss();
        std::string contents;
        m_consumer->timeout_sec(c.timeout_sec);
        const Error error = m_consumer->request_file("f.txt", contents);
        // The session's recovery after the lost connection, and the commands below, keep the
        // fixture's generous limit.
        m_consumer->timeout_sec(60);
        // The kernel raises the recorded peak only at some points, and the library's other
        // threads free memory meanwhile, so the peak read now can lie below the one read
        // before: the process then did not grow.
        const size_t after = peak_rss();
        const size_t grown = after > before ? after - before : 0;
        EXPECT_EQ(c.code, error.code()) << error.description().substr(0, 100);
        // An answer within the bound is held a few times over (frame, parsed key, error texts),
        // more so under the sanitizers: only the frame beyond it has to cost nothing.
        if (c.code == Error::TIMED_OUT) {
            EXPECT_LT(grown, 16 * MiB) << grown / MiB << " MiB";
        }
        // The logger writes on a thread of its own; lines come in order.
        EXPECT_TRUE(wait_until([&] { return LogLines::count(c.logged) == 1; }));
        EXPECT_LT(longest_log_line(), 1024u);
    }
    // ZeroMQ does not reconnect after a peer broke the protocol: the session is reported lost,
    // and a new one works.
    ASSERT_TRUE(wait_until([&] { return m_events.last_connection_lost(); }));
    m_server->command("refusal-key 0");
    m_consumer->disconnect();
    open_session();
    std::string contents;
    EXPECT_EQ(Error::NoError, m_consumer->request_file("f.txt", contents));
    EXPECT_EQ("hi", contents);
}
