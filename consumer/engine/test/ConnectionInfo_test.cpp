/*
 * Tests ConnectionInfo against canned JSON and real loopback sockets, with no outside service
 * involved. ScriptedServer accepts one connection, plays a fixed list of receive, send and close
 * steps, and records every message the client sent. RefusingPort supplies an address whose
 * connections are refused. Most tests are tables of cases. Each case seeds a ConnectionInfo with
 * known endpoints or a known session, makes one call, and then checks three things: the returned
 * Error, the ERROR lines logged, and whether the stored state was replaced or left untouched.
 * EndpointDiscovery moves the working directory into a temporary one for the override file, and
 * Handshake starts from a session that is already authenticated.
 */
#include "private/ConnectionInfo.h"

#include "DHWrapper.h"
#include "LockingUuidGenerator.h"
#include "tickwire_test_log.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using Clock = ConnectionInfo::Clock;
using vorn::VORN_LOG_ERROR;
using vorn::VORN_LOG_INFO;

namespace Korvane::Datafeed {

// Failed comparisons show the code and the text rather than the bytes of the handle.
void PrintTo(const Error& error, std::ostream* os)
{
    *os << error.code() << " \"" << error.description().substr(0, 300) << "\"";
}

} // namespace Korvane::Datafeed

namespace {

// What a scripted authentication server does on its one connection, in order.
struct Step {
    // text is only read for SEND; the factories below give RECEIVE and CLOSE an empty string.
    enum Kind { RECEIVE, SEND, CLOSE } kind;
    std::string text;
};

// Small factories let a script read as {receive(), send(reply)}; the server plays the vector in
// order.
Step receive()
{
    return {Step::RECEIVE, ""};
}
Step send(const std::string& text)
{
    return {Step::SEND, text};
}
Step close_connection()
{
    return {Step::CLOSE, ""};
}

// A stand-in authentication server on 127.0.0.1 and a port of the system's choice. It accepts one
// connection and plays its script: RECEIVE reads one message up to its '}' and records it, SEND
// writes a canned reply as it stands, CLOSE drops the connection. After the last step it stays
// silent until the client closes; the client then reads its replies whole, and a server that
// should never answer is simply a script that ends early.
class ScriptedServer {
public:
    // The socket is bound before the thread starts, so host() is usable as soon as the constructor
    // returns; m_port is handed to bind_loopback and is what host() reports afterwards. If binding
    // fails, no thread is started and the destructor skips the join.
    explicit ScriptedServer(std::vector<Step> script) : m_script(std::move(script))
    {
        m_listener = tickwire_test::bind_loopback(m_port, 4);
        if (m_listener < 0)
            return;
        m_thread = std::thread([this] { run(); });
    }
    // m_stop is set before the join because run() only notices it between 20 ms polls. This way
    // the destructor returns even when the client never connected or never closed. The listener is
    // closed after the join, since run() may still be polling it.
    ~ScriptedServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Returns a copy under the mutex because the server thread appends while the test reads.
    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // At most 1, since run() accepts a single connection.
    int connections() const { return m_connections.load(); }

private:
    // Waits until fd has something to read (or its peer closed); false once the test ends.
    bool wait_readable(int fd) const
    {
        // Polls in 20 ms slices instead of blocking, so a stop request ends the wait within one
        // slice.
        while (!m_stop) {
            pollfd watched{fd, POLLIN, 0};
            const int n = ::poll(&watched, 1, 20);
            if (n > 0)
                return true;
            // A poll interrupted by a signal is retried; any other poll error ends the wait with
            // false, like the stop flag.
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    // Runs on the server thread: accept once, play the script, then drain until the client leaves.
    void run()
    {
        // Waiting on the listener first keeps a test that never connects from holding the thread
        // in a blocking accept.
        if (!wait_readable(m_listener))
            return;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        ++m_connections;
        bool open = true;
        // The script stops at the first step that fails or that closes the connection.
        for (const Step& step : m_script) {
            open = perform(fd, step);
            if (!open)
                break;
        }
        char byte;
        // After the script the server reads and discards bytes until the client closes or the test
        // ends. So the server never cuts the client's replies short, and a script that ends early
        // behaves as a server that never answers. A CLOSE step skips this and drops the connection
        // at once.
        while (open && wait_readable(fd) && ::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
    }

    // Returns whether the connection is still usable for the next step.
    bool perform(int fd, const Step& step)
    {
        switch (step.kind) {
        case Step::RECEIVE: {
            std::string text;
            char byte = 0;
            // Reads one byte at a time, up to and including the first '}'. For example,
            // {"a":{"b":1}} is recorded as {"a":{"b":1}. A read error or a peer close in the
            // middle of a message abandons the script.
            while (byte != '}') {
                if (!wait_readable(fd) || ::recv(fd, &byte, 1, 0) <= 0)
                    return false;
                text += byte;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(text);
            return true;
        }
        case Step::SEND:
            // A short write counts as failure. MSG_NOSIGNAL stops a client that has already gone
            // from raising SIGPIPE in the test process.
            return ::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(step.text.size());
        case Step::CLOSE:
            // Returning false stops the script, and run() then closes the socket without draining.
            return false;
        }
        return false;
    }

    std::vector<Step> m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    // Written by the destructor and read by the server thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    // mutable so that the const received() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

// A loopback port that refuses connections: bound, so nobody else takes it, but not listening.
class RefusingPort {
public:
    // Kept alive for the whole case so that no other socket takes the port while the client
    // connects to host().
    RefusingPort()
    {
        m_fd = tickwire_test::bind_loopback(m_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Carries every key the tests read. The cases use it as the earlier state that a rejected update
// must leave in place.
const std::string FULL_ENDPOINTS =
    R"({"message_type":"endpoints_response","protocol_version":2,"message_timestamp":"20260101T000000",)"
    R"("broadcast_host":"tcp://md.example","broadcast_control":"tcp://control.example:6000",)"
    R"("broadcast_recovery":"tcp://recovery.example:6001","broadcast_snapshot":"tcp://snapshot.example:6002",)"
    R"("otp_auth_host":"otp.example","otp_auth_service":"otp/login",)"
    R"("brel_auth_host":"brel.example","brel_auth_service":"brel/token"})";

// Lacks the recovery, snapshot and header keys, so after it is stored the recovery and snapshot
// getters report nothing.
const std::string NO_RECOVERY_ENDPOINTS =
    R"({"message_type":"endpoints_response","broadcast_host":"tcp://md2.example",)"
    R"("broadcast_control":"tcp://control2.example:7000","otp_auth_host":"otp2.example",)"
    R"("otp_auth_service":"otp/login","brel_auth_host":"brel2.example","brel_auth_service":"brel/token"})";

// The buffer is zeroed and one byte longer than the length passed in, so the name stays terminated
// even if it is truncated. The expected message for a refused replay URL names this host in its
// example.
std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// Unlike PrintTo it keeps the whole description; callers cut long ones themselves.
std::string error_text(const Error& error)
{
    return std::to_string(error.code()) + " \"" + error.description() + "\"";
}

// When text is shorter than prefix, compare sees a shorter string and the result is false.
bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// m_registry is declared before m_info because m_info is built from it. Table-driven cases
// construct their own ConnectionInfo on the same registry, so each case starts clean. m_log
// captures log lines for the ERROR-line checks.
class ConnectionInfoTest : public ::testing::Test {
protected:
    std::shared_ptr<ChannelMapping> m_registry = std::make_shared<ChannelMapping>();
    ConnectionInfo m_info{m_registry};
    tickwire_test::LogRecorder m_log;
};

// ---------------------------------------------------------------------------------------------
// Storing the endpoints

TEST_F(ConnectionInfoTest, endpointsAreStoredFromAValidResponseAndKeptThroughABadOne)
{
    struct Case {
        const char* name;
        std::string text;
        Error expected;
        bool error_logged;
        // What is stored afterwards; the previous endpoints are FULL_ENDPOINTS.
        std::string control;
        std::optional<std::string> recovery;
        std::optional<std::string> market_data;
    };
    // Every key is present but the session-token service is empty; the test expects this to be
    // rejected and logged like a missing key.
    const std::string empty_brel_service =
        R"({"broadcast_control":"tcp://c:1","otp_auth_host":"o","otp_auth_service":"s","brel_auth_host":"b",)"
        R"("brel_auth_service":""})";
    const std::string no_control =
        R"({"otp_auth_host":"o","otp_auth_service":"s","brel_auth_host":"b","brel_auth_service":"t"})";
    const std::string not_json = "endpoints: none";
    // Has two '{' and one '}', the shape a reader that stops at the first '}' would hand over.
    const std::string nested = R"({"broadcast_control":"tcp://c:1","extra":{"a":1})";
    const std::vector<Case> cases = {
        {"a full response", FULL_ENDPOINTS, Error::NoError, false, "tcp://control.example:6000",
         "tcp://recovery.example:6001", "tcp://md.example"},
        // Replaced whole: the recovery endpoint of the previous response does not linger.
        {"no recovery and no snapshot", NO_RECOVERY_ENDPOINTS, Error::NoError, false,
         "tcp://control2.example:7000", std::nullopt, "tcp://md2.example"},
        {"an empty session-token service", empty_brel_service,
         Error(Error::INVALID_ARGUMENT, "Invalid response from authentication server"), true,
         "tcp://control.example:6000", "tcp://recovery.example:6001", "tcp://md.example"},
        {"no control endpoint", no_control,
         Error(Error::INVALID_ARGUMENT, "Invalid response from authentication server"), true,
         "tcp://control.example:6000", "tcp://recovery.example:6001", "tcp://md.example"},
        {"not JSON", not_json, Error(Error::INVALID_ARGUMENT, "Could not parse json message: " + not_json), false,
         "tcp://control.example:6000", "tcp://recovery.example:6001", "tcp://md.example"},
        {"a nested object", nested, Error(Error::INVALID_ARGUMENT, "Could not parse json message: " + nested),
         false, "tcp://control.example:6000", "tcp://recovery.example:6001", "tcp://md.example"},
    };
    // Each case seeds a fresh object with FULL_ENDPOINTS and clears the log, so only this call's
    // ERROR lines are counted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info(m_registry);
        ASSERT_EQ(Error::NoError, info.parse_endpoints(FULL_ENDPOINTS));
        m_log.clear();

        const Error result = info.parse_endpoints(c.text);
        EXPECT_EQ(c.expected, result) << error_text(result);
        // Only the required-key failures are expected to log the raw text at ERROR. A text that
        // fails to parse returns its error with no ERROR line.
        if (c.error_logged)
            EXPECT_EQ(std::vector<std::string>{"Invalid response from authentication server: " + c.text},
                      m_log.texts(VORN_LOG_ERROR));
        else
            EXPECT_EQ(0u, m_log.count(VORN_LOG_ERROR));

        EXPECT_EQ(c.control, info.get_control_host());
        // The out-string is preset so the test can also check that a getter reporting false leaves
        // it alone.
        std::string host = "untouched";
        EXPECT_EQ(c.recovery.has_value(), info.get_recovery_host(host));
        EXPECT_EQ(c.recovery.value_or("untouched"), host);
        host = "untouched";
        EXPECT_EQ(c.recovery.has_value(), info.get_snapshot_host(host));
        // Every case expects a market-data host, so value_or("") is only a formality here.
        host.clear();
        EXPECT_EQ(c.market_data.has_value(), info.get_market_data_host(host));
        EXPECT_EQ(c.market_data.value_or(""), host);
    }
}

// ---------------------------------------------------------------------------------------------
// Replay endpoints

TEST_F(ConnectionInfoTest, aReplayUrlSetsTheControlAndMarketDataHostsOrIsRefusedWithoutChange)
{
    const std::string name = host_name();
    struct Case {
        std::string url;
        bool accepted;
        std::string market_data; // when accepted
    };
    // A host name as long as this exhausts the stack of a recursive regular-expression matcher.
    const std::string long_host(200000, 'h');
    const std::vector<Case> cases = {
        {"tcp://" + name + ":5500", true, "tcp://" + name},
        {"tcp://replay.example:55", true, "tcp://replay.example"},
        // Only the number of digits is limited.
        {"tcp://replay.example:99999", true, "tcp://replay.example"},
        {"tcp://" + long_host + ":5500", true, "tcp://" + long_host},
        {"tcp://replay.example:5", false, ""},
        {"tcp://replay.example:123456", false, ""},
        {"tcp://replay.example:5500/", false, ""},
        {"tcp://replay example:5500", false, ""},
        {"udp://replay.example:5500", false, ""},
        {"tcp://:5500", false, ""},
        {"tcp://replay.example", false, ""},
        {"tcp://replay/x:5500", false, ""},
        {"tcp://replay.example:55a0", false, ""},
        {" tcp://replay.example:5500", false, ""},
        {"tcp://" + long_host + ":5500/", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        ConnectionInfo info(m_registry);
        ASSERT_EQ(Error::NoError, info.set_hosts("tcp://previous:4000"));

        const Error result = info.set_hosts(c.url);
        std::string market_data;
        // Always true, since the seeding call already set a market-data host.
        ASSERT_TRUE(info.get_market_data_host(market_data));
        if (c.accepted) {
            EXPECT_EQ(Error::NoError, result) << error_text(result).substr(0, 200);
            EXPECT_EQ(c.url, info.get_control_host());
            EXPECT_EQ(c.market_data, market_data);
        } else {
            EXPECT_EQ(Error(Error::INVALID_ARGUMENT,
                            "Invalid host: " + c.url +
                                " Please enter URL in the following format: tcp://<host>:<port>, example: tcp://" +
                                name + ":5500"),
                      result)
                << error_text(result).substr(0, 200);
            EXPECT_EQ("tcp://previous:4000", info.get_control_host());
            EXPECT_EQ("tcp://previous", market_data);
        }
        std::string recovery;
        // A replay URL is expected never to set a recovery host.
        EXPECT_FALSE(info.get_recovery_host(recovery));
    }
}

// ---------------------------------------------------------------------------------------------
// Component states

TEST_F(ConnectionInfoTest, fullyConnectedCountsOnlyKnownEnabledComponentsThatReported)
{
    // Only control and recovery go into the registry; unknown stays out of it on purpose.
    qmx::LockingUuidGenerator uuids;
    const auto control = uuids.get_uuid();
    const auto recovery = uuids.get_uuid();
    const auto unknown = uuids.get_uuid();
    ASSERT_TRUE(m_registry->add(ChannelMapping::Details(control, ConsumerChannelTypes::CONTROL_CHANNEL,
                                                        std::string("tcp://control.example:6000"))));
    ASSERT_TRUE(m_registry->add(ChannelMapping::Details(recovery, ConsumerChannelTypes::RECOVERY_CHANNEL,
                                                        std::string("tcp://recovery.example:6001"))));
    struct Report {
        boost::uuids::uuid id;
        bool connected;
    };
    struct Case {
        const char* name;
        const std::string* endpoints; // null: none known
        std::vector<Report> reports;
        bool expected;
    };
    // The expected results encode these rules. With no reports the answer is false. Reports from
    // ids outside the registry are ignored either way. A later report for the same id replaces the
    // earlier one. A recovery component that is down counts against the result only when the
    // stored endpoints include a recovery host.
    const std::vector<Case> cases = {
        {"nothing reported", &FULL_ENDPOINTS, {}, false},
        {"only an unknown component reported", &FULL_ENDPOINTS, {{unknown, true}}, true},
        {"control up, recovery down with a recovery host", &FULL_ENDPOINTS, {{control, true}, {recovery, false}},
         false},
        {"control up, recovery down without a recovery host", &NO_RECOVERY_ENDPOINTS,
         {{control, true}, {recovery, false}}, true},
        {"control up, recovery up", &FULL_ENDPOINTS, {{control, true}, {recovery, true}}, true},
        {"control up, then down", &FULL_ENDPOINTS, {{control, true}, {control, false}}, false},
        {"an unknown component down beside control up", &FULL_ENDPOINTS, {{control, true}, {unknown, false}},
         true},
        {"recovery down before endpoints are known", nullptr, {{recovery, false}, {control, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info(m_registry);
        if (c.endpoints) {
            ASSERT_EQ(Error::NoError, info.parse_endpoints(*c.endpoints));
        }
        for (const Report& report : c.reports)
            info.set_connected(report.id, report.connected);
        EXPECT_EQ(c.expected, info.is_fully_connected());
        // validate() sits between two identical checks, so the answer must not change across it.
        info.validate();
        EXPECT_EQ(c.expected, info.is_fully_connected());
    }
}

// ---------------------------------------------------------------------------------------------
// One-time-password login

TEST_F(ConnectionInfoTest, aFailedLoginReturnsTheLoginClientsTextAsARefusedRequest)
{
    // The credential state paths point into a temporary directory that is removed after the test.
    tickwire_test::TempDir state;
    vorn::OtpAuthenticator::ConnectionInfo credentials;
    credentials.user_id = "alice-SN1";
    credentials.key_id = "kid";
    credentials.key = std::string(128, 'a');
    credentials.counter = "5";
    credentials.path = state.path().string();
    credentials.spare_path = state.path().string();
    // A login-service host that the client refuses before it sends anything.
    const std::string endpoints =
        R"({"broadcast_control":"tcp://c:1","otp_auth_host":"otp host","otp_auth_service":"otp/login",)"
        R"("brel_auth_host":"brel.example","brel_auth_service":"brel/token"})";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> on_renew_failure;
        std::string description;
    };
    // The first case expects the login client's own message, naming the host and path from the
    // stored endpoints, to be returned unchanged with REQUEST_FAILED. The second expects a null
    // callback to be refused the same way.
    const std::vector<Case> cases = {
        {"the discovered endpoints reach the client", [](const std::string&) {},
         R"(Invalid otp endpoint: host "otp host", path "otp/login")"},
        {"no renewal callback", nullptr, "Callback must not be null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info(m_registry);
        ASSERT_EQ(Error::NoError, info.parse_endpoints(endpoints));

        const Error result =
            info.authenticate_otp(credentials, true, c.on_renew_failure, Clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(Error(Error::REQUEST_FAILED, c.description), result);
        EXPECT_FALSE(info.is_authenticated());
    }
}

// ---------------------------------------------------------------------------------------------
// Endpoint discovery. "./endpoints_override.cfg" is looked up in the working directory, so these
// tests run in a directory of their own.

class EndpointDiscovery : public ConnectionInfoTest {
protected:
    // The working directory is switched for the test and restored in TearDown. TearDown runs
    // before the members are destroyed, so the directory is restored before m_dir removes the
    // temporary directory.
    void SetUp() override
    {
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    void TearDown() override { std::filesystem::current_path(m_previous); }

    // Writes into m_dir, which is the current directory during the test, where the lookup happens.
    void write_override(const std::string& content) { m_dir.write("endpoints_override.cfg", content); }

    static Clock::time_point in(std::chrono::milliseconds time) { return Clock::now() + time; }

    tickwire_test::TempDir m_dir;
    std::filesystem::path m_previous;
};

TEST_F(EndpointDiscovery, theRequestCarriesTheInhouseKeyOnlyWithTheFlag)
{
    // Each flag value gets a fresh server and object, because a server accepts only once.
    for (const bool inhouse : {false, true}) {
        SCOPED_TRACE(inhouse ? "inhouse" : "not inhouse");
        ScriptedServer server({receive(), send(FULL_ENDPOINTS)});
        ConnectionInfo info(m_registry);

        const Error result = info.update_endpoints(server.host(), inhouse, in(30s));
        ASSERT_EQ(Error::NoError, result) << error_text(result);
        EXPECT_EQ("tcp://control.example:6000", info.get_control_host());

        const auto received = server.received();
        ASSERT_EQ(1u, received.size());
        // When the flag is off, the key must be absent from the request, not present with the
        // value false.
        EXPECT_NE(std::string::npos, received[0].find(R"("message_type":"endpoints_request")")) << received[0];
        if (inhouse)
            EXPECT_NE(std::string::npos, received[0].find(R"("inhouse_request":true)")) << received[0];
        else
            EXPECT_EQ(std::string::npos, received[0].find("inhouse_request")) << received[0];
    }
}

TEST_F(EndpointDiscovery, anEmptyOverrideFileIsIgnoredAndTheServerAsked)
{
    // An empty file is expected to count as no file, so the request still goes to the server.
    write_override("");
    ScriptedServer server({receive(), send(NO_RECOVERY_ENDPOINTS)});

    const Error result = m_info.update_endpoints(server.host(), false, in(30s));
    ASSERT_EQ(Error::NoError, result) << error_text(result);
    EXPECT_EQ(1u, server.received().size());
    EXPECT_EQ("tcp://control2.example:7000", m_info.get_control_host());
}

TEST_F(EndpointDiscovery, aValidOverrideFileIsUsedWithoutNetworkAndLogged)
{
    write_override(FULL_ENDPOINTS);
    // Any request would be refused and fail the call.
    RefusingPort nowhere;

    // The refusing host means any network use would return a connection error rather than NoError.
    const Error result = m_info.update_endpoints(nowhere.host(), false, in(30s));
    ASSERT_EQ(Error::NoError, result) << error_text(result);
    EXPECT_EQ("tcp://control.example:6000", m_info.get_control_host());
    std::string snapshot;
    EXPECT_TRUE(m_info.get_snapshot_host(snapshot));
    EXPECT_EQ("tcp://snapshot.example:6002", snapshot);
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO,
                          "Overriding endpoints response with the contents of endpoints_override.cfg: " +
                              FULL_ENDPOINTS));
}

TEST_F(EndpointDiscovery, anInvalidOverrideFileFailsWithItsParseErrorAndNoRequest)
{
    // Not JSON. The expected parse error, rather than a connection error from the refusing port,
    // shows that the call stops without falling back to the server.
    write_override("broadcast_control=tcp://x:1");
    RefusingPort nowhere;
    ASSERT_EQ(Error::NoError, m_info.parse_endpoints(FULL_ENDPOINTS));

    const Error result = m_info.update_endpoints(nowhere.host(), false, in(30s));
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Could not parse json message: broadcast_control=tcp://x:1"), result)
        << error_text(result);
    EXPECT_EQ("tcp://control.example:6000", m_info.get_control_host());
}

TEST_F(EndpointDiscovery, transportFailuresReturnTheClientsErrorAndKeepTheEndpoints)
{
    // All three endpoints stay up for the whole test, and each is used by one case.
    RefusingPort refusing;
    ScriptedServer closing({receive(), close_connection()});
    ScriptedServer bad_reply({receive(), send(R"({"broadcast_control":""})")});
    struct Case {
        const char* name;
        std::string host;
        std::string prefix;
        Error::ErrorCode code;
    };
    // Only prefixes are compared where the operating system's error text follows. A host without
    // ":port" is expected to fail before any connect.
    const std::vector<Case> cases = {
        {"no port", "127.0.0.1", "No port found in host 127.0.0.1", Error::INVALID_ARGUMENT},
        {"refused", refusing.host(), "Unable to connect to " + refusing.host() + ": ", Error::CONNECTION_ERROR},
        {"closed before replying", closing.host(), "Unable to read from socket: ", Error::CONNECTION_ERROR},
        {"a reply without the required keys", bad_reply.host(), "Invalid response from authentication server",
         Error::INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info(m_registry);
        ASSERT_EQ(Error::NoError, info.parse_endpoints(FULL_ENDPOINTS));

        const Error result = info.update_endpoints(c.host, false, in(30s));
        EXPECT_EQ(c.code, result.code()) << error_text(result);
        EXPECT_TRUE(starts_with(result.description(), c.prefix)) << error_text(result);
        EXPECT_EQ("tcp://control.example:6000", info.get_control_host());
    }
}

TEST_F(EndpointDiscovery, aSilentServerFailsTheRequestByTheDeadlineRatherThanTheStepTimeout)
{
    ScriptedServer silent({receive()});

    const auto start = Clock::now();
    // The server reads the request and never replies, so only the 500 ms deadline can end the
    // call.
    const Error result = m_info.update_endpoints(silent.host(), false, in(500ms));
    const auto took = Clock::now() - start;

    EXPECT_EQ(Error::CONNECTION_ERROR, result.code()) << error_text(result);
    EXPECT_TRUE(starts_with(result.description(), "Unable to read from socket: ")) << error_text(result);
    // This loose bound only checks that the call did not wait far beyond its 500 ms deadline.
    EXPECT_LT(took, 5s);
    // The request itself was still delivered before the wait began.
    EXPECT_EQ(1u, silent.received().size());
}

TEST_F(EndpointDiscovery, aPassedDeadlineStartsNoConnection)
{
    RefusingPort nowhere;

    // A deadline 1 ms in the past is expected to fail with "deadline passed" in the connect
    // message.
    const Error result = m_info.update_endpoints(nowhere.host(), false, Clock::now() - 1ms);
    EXPECT_EQ(Error(Error::CONNECTION_ERROR, "Unable to connect to " + nowhere.host() + ": deadline passed"),
              result)
        << error_text(result);
}

// ---------------------------------------------------------------------------------------------
// Authentication handshake up to the session token

// The server's half of the key agreement: a real secp521r1 public key, made once.
const std::string& server_public_key()
{
    // Generated once on first use and shared by every later test. If generation fails, the first
    // test to call it records the failure and the key is empty.
    static const std::string key = [] {
        qmx::DHWrapper server;
        std::string err;
        std::string text;
        if (server.generate_keys(err) != 0 || server.public_key(text, err) != 0)
            ADD_FAILURE() << "server key: " << err;
        return text;
    }();
    return key;
}

// The reply is built by plain concatenation, so key and error must not contain quotes or
// backslashes.
std::string public_key_reply(const std::string& key, const std::string& error)
{
    return R"({"message_type":"public_key","protocol_version":2,"message_timestamp":"20260101T000000",)"
           R"("public_key":")" +
           key + R"(","error":")" + error + R"("})";
}

std::string key_exchange_reply(const std::string& error)
{
    return R"({"message_type":"key_exchange_complete","protocol_version":2,"message_timestamp":"20260101T000000",)"
           R"("error":")" +
           error + R"("})";
}

class Handshake : public ConnectionInfoTest {
protected:
    // A session that had authenticated before: the failures below must leave all of it as it was.
    void SetUp() override
    {
        m_info.set_connection_id(m_previous_id);
        m_info.set_authenticated(true);
        m_info.get_cryptor().set_key(m_previous_key);
    }

    void expect_session_unchanged()
    {
        EXPECT_TRUE(m_info.is_authenticated());
        EXPECT_EQ(m_previous_id, m_info.get_connection_id());
        EXPECT_EQ(m_previous_key, m_info.get_cryptor().get_key());
    }

    static Clock::time_point in(std::chrono::milliseconds time) { return Clock::now() + time; }

    // The id is fixed per fixture and the key is 32 bytes of one value, so any change to them is
    // detectable.
    const boost::uuids::uuid m_previous_id = qmx::LockingUuidGenerator().get_uuid();
    const qmx::EncryptionWrapper::key_type m_previous_key = qmx::EncryptionWrapper::key_type(32, 0xA5);
};

TEST_F(Handshake, failuresBeforeTheSessionTokenReturnTheirErrorAndChangeNothing)
{
    // pk_refused carries an error text and no key, while pk_empty has neither.
    const std::string pk_refused = public_key_reply("", "Refused: unknown client");
    const std::string pk_empty = public_key_reply("", "");
    const std::string pk_good = public_key_reply(server_public_key(), "");
    // "04" followed by 264 characters has the same length and start as the real key checked in the
    // next test, but the test names it off the curve, so the failure comes at the shared-secret
    // step.
    const std::string pk_off_curve = public_key_reply("04" + std::string(264, '1'), "");
    const std::string kex_refused = key_exchange_reply("Key rejected");
    // Cut at the first '}': what the client reads ends inside the nested object.
    const std::string nested_cut = R"({"message_type":"public_key","extra":{"a":"b"})";

    const std::string no_communication = "Could not communicate with authentication server";
    // WHOLE compares exactly; BEGINS and CONTAINS are for descriptions that include system or
    // crypto text.
    enum Match { WHOLE, BEGINS, CONTAINS };
    struct Case {
        const char* name;
        std::optional<std::vector<Step>> script; // none: the connection is refused
        Error::ErrorCode code;
        std::string description;
        Match match;
        std::optional<std::string> logged; // the ERROR line (beginning); none: no ERROR line
        size_t messages;                   // what the server received
    };
    // When the connection is refused or closed after the public keys, the call is expected to
    // return only a generic message and put the detail in the ERROR line. In the off-curve case
    // the server still expects a second message from the client.
    const std::vector<Case> cases = {
        {"connection refused", std::nullopt, Error::CONNECTION_ERROR, no_communication, WHOLE,
         "Unable to connect to 127.0.0.1:", 0},
        {"closed after the login request", std::vector<Step>{receive(), close_connection()},
         Error::CONNECTION_ERROR, "Unable to read from socket: ", BEGINS, std::nullopt, 1},
        {"public key refused", std::vector<Step>{receive(), send(pk_refused)}, Error::PROTOCOL_ERROR,
         "Refused: unknown client", WHOLE, "Bad public_key message from server: " + pk_refused, 1},
        {"public key empty", std::vector<Step>{receive(), send(pk_empty)}, Error::PROTOCOL_ERROR,
         "Server sent bad reply message", WHOLE, "Bad public_key message from server: " + pk_empty, 1},
        {"public key not JSON", std::vector<Step>{receive(), send("no key}")}, Error::INVALID_ARGUMENT,
         "Could not parse json message: no key}", WHOLE, "Bad public_key message from server: no key}", 1},
        {"public key with a nested object", std::vector<Step>{receive(), send(nested_cut)},
         Error::INVALID_ARGUMENT, "Could not parse json message: " + nested_cut, WHOLE,
         "Bad public_key message from server: " + nested_cut, 1},
        {"public key off the curve", std::vector<Step>{receive(), send(pk_off_curve), receive()}, Error::PROTOCOL_ERROR,
         " generating shared secret: ", CONTAINS, std::nullopt, 2},
        {"closed after the public keys", std::vector<Step>{receive(), send(pk_good), receive(), close_connection()},
         Error::CONNECTION_ERROR, no_communication, WHOLE, "Unable to read from socket: ", 2},
        {"key exchange refused", std::vector<Step>{receive(), send(pk_good), receive(), send(kex_refused)},
         Error::PROTOCOL_ERROR, "Key rejected", WHOLE, "Bad key_exchange_result from server: " + kex_refused, 2},
        {"key exchange answer not JSON", std::vector<Step>{receive(), send(pk_good), receive(), send("done}")},
         Error::INVALID_ARGUMENT, "Could not parse json message: done}", WHOLE,
         "Bad key_exchange_result from server: done}", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // Built even for scripted cases, which keeps one host expression for both kinds of case.
        RefusingPort refusing;
        // Optional, so that a server exists only for scripted cases and is destroyed at the end of
        // each iteration.
        std::optional<ScriptedServer> server;
        if (c.script)
            server.emplace(*c.script);
        const std::string host = server ? server->host() : refusing.host();

        const Error result = m_info.authenticate_with_server(host, in(30s));
        EXPECT_EQ(c.code, result.code()) << error_text(result);
        switch (c.match) {
        case WHOLE: EXPECT_EQ(c.description, result.description()); break;
        case BEGINS: EXPECT_TRUE(starts_with(result.description(), c.description)) << error_text(result); break;
        case CONTAINS:
            EXPECT_NE(std::string::npos, result.description().find(c.description)) << error_text(result);
            break;
        }

        const auto errors = m_log.texts(VORN_LOG_ERROR);
        if (c.logged) {
            ASSERT_EQ(1u, errors.size());
            EXPECT_TRUE(starts_with(errors[0], *c.logged)) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
        }
        if (server) {
            // The last message may still be on its way to the server when the client gives up.
            tickwire_test::wait_until([&] { return server->received().size() >= c.messages; });
            EXPECT_EQ(c.messages, server->received().size());
        }
        // Every case reuses m_info, so a case that changed the session would also break the cases
        // after it.
        expect_session_unchanged();
    }
}

TEST_F(Handshake, theConsumerSendsTheLoginRequestThenItsPublicKey)
{
    // The key exchange is refused so the call ends after the client's two messages; the result is
    // ignored and only what was sent is checked.
    ScriptedServer server({receive(), send(public_key_reply(server_public_key(), "")), receive(),
                           send(key_exchange_reply("Key rejected"))});

    m_info.authenticate_with_server(server.host(), in(30s));

    const auto received = server.received();
    ASSERT_EQ(2u, received.size());
    EXPECT_NE(std::string::npos, received[0].find(R"("message_type":"login_request")")) << received[0];
    JsonMessages::PublicKeyMessage own;
    // The client's key message is expected to parse as the same message type the server sends.
    ASSERT_EQ(Error::NoError, own.parse(received[1]));
    EXPECT_EQ("public_key", own.message_type);
    // 266 characters starting with "04", the same shape as the off-curve key built in the previous
    // test.
    EXPECT_EQ(266u, own.public_key.size());
    EXPECT_EQ(0u, own.public_key.rfind("04", 0));
    EXPECT_TRUE(own.error.empty());
}

TEST_F(Handshake, aSessionTokenFailureAfterTheKeyExchangeKeepsThePreviousSessionKey)
{
    // The key exchange succeeds here, so the only failing step is the session token.
    ScriptedServer server(
        {receive(), send(public_key_reply(server_public_key(), "")), receive(), send(key_exchange_reply(""))});
    // Refused by the login client before anything is sent.
    m_info.get_otp_authenticator().set_brel_endpoints("no such host", "brel/token");

    const Error result = m_info.authenticate_with_server(server.host(), in(30s));
    EXPECT_EQ(Error::REQUEST_FAILED, result.code()) << error_text(result);
    EXPECT_TRUE(starts_with(result.description(), "Invalid brel endpoint")) << error_text(result);
    // Both client messages arrived, so the failure came after the key exchange.
    EXPECT_EQ(2u, server.received().size());
    // Although the key exchange completed, the previous key is expected to remain until a session
    // token is obtained.
    expect_session_unchanged();
}

TEST_F(Handshake, aSilentServerFailsTheHandshakeByTheDeadline)
{
    ScriptedServer silent({receive()});

    const auto start = Clock::now();
    // The handshake is bound by the same deadline as endpoint discovery.
    const Error result = m_info.authenticate_with_server(silent.host(), in(500ms));
    const auto took = Clock::now() - start;

    EXPECT_EQ(Error::CONNECTION_ERROR, result.code()) << error_text(result);
    EXPECT_TRUE(starts_with(result.description(), "Unable to read from socket: ")) << error_text(result);
    EXPECT_LT(took, 5s);
    expect_session_unchanged();
}

TEST_F(Handshake, aPassedDeadlineFailsAsAnUnreachableServer)
{
    RefusingPort nowhere;

    // Unlike update_endpoints, the connect detail goes only to the ERROR log and the returned text
    // is generic.
    const Error result = m_info.authenticate_with_server(nowhere.host(), Clock::now() - 1ms);
    EXPECT_EQ(Error(Error::CONNECTION_ERROR, "Could not communicate with authentication server"), result)
        << error_text(result);
    EXPECT_EQ(std::vector<std::string>{"Unable to connect to " + nowhere.host() + ": deadline passed"},
              m_log.texts(VORN_LOG_ERROR));
    expect_session_unchanged();
}

} // namespace
