// The login and session-token exchanges against a stand-in for both services (otp_stand_in.py),
// which serves HTTPS on 127.0.0.1:443 with a certificate of an authority made for the test,
// checks every request strictly and answers with the case that the request path names.

#include "OtpAuthenticator.h"
#include "OtpAuthenticator_internal.h"
#include "OtpTestSupport.h"
#include "tickwire_python_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vorn::OtpAuthenticator;
using vorn::VORN_LOG_ERROR;
using vorn::VORN_LOG_INFO;
using vorn::VORN_LOG_WARN;
using namespace otp_test;
using tickwire_test::PythonPeer;
using namespace std::chrono_literals;

namespace {

struct SeenRequest {
    std::string path;
    std::string counter; // "-" when the request carried no password
    std::string verdict; // "ok" or "bad: <reason>"
};

struct PendingTimer {
    unsigned id;
    unsigned interval_ms;
};

class OtpLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = std::make_unique<PythonPeer>(TICKWIRE_SOURCE_DIR "/otp-authenticator/test/otp_stand_in.py");
        // The stand-in waits up to three minutes for 127.0.0.1:443, which a test of another
        // build directory's ctest run may hold (BIND_WAIT_ALONE); its line comes after that.
        const std::string hello = m_server->read_line(std::chrono::seconds(200));
        if (hello.rfind("SKIP", 0) == 0) GTEST_SKIP() << hello.substr(5);
        ASSERT_EQ(0u, hello.rfind("ready ", 0)) << hello;
        // Only this process trusts the throw-away authority.
        setenv("SSL_CERT_FILE", (hello.substr(6) + "/ca.pem").c_str(), 1);
        configure(R"({"key":")" + k_key + R"(","username":"alice","serial":"SN1","keyId":"kid","use_key_id":true})");

        m_otp.set_connection_info(credentials(), true);
        m_otp.set_otp_endpoints("127.0.0.1", "otp/ok", "X-Qvd-Auth-Token");
        m_otp.set_brel_endpoints("127.0.0.1", "brel/token");
        m_log.clear();
    }

    OtpAuthenticator::ConnectionInfo credentials() const
    {
        OtpAuthenticator::ConnectionInfo info;
        info.user_id = "alice-SN1";
        info.key_id = "kid";
        info.key = k_key;
        info.counter = "5";
        info.path = m_dir.path();
        info.spare_path = m_dir.path();
        info.use_key_id = true;
        return info;
    }

    void configure(const std::string& json) { ASSERT_EQ("ok", m_server->ask("config " + json)); }
    void use_certificate(const std::string& name) { ASSERT_EQ("ok", m_server->ask("cert " + name)); }

    std::vector<SeenRequest> seen()
    {
        const int count = std::stoi(m_server->ask("log"));
        std::vector<SeenRequest> out;
        for (int i = 0; i < count; ++i) {
            std::istringstream line(m_server->read_line());
            SeenRequest r;
            line >> r.path >> r.counter;
            line.ignore(1);
            std::getline(line, r.verdict);
            out.push_back(r);
        }
        return out;
    }

    // The counters of the requests the stand-in accepted, failing on any it refused.
    std::vector<std::string> accepted_counters()
    {
        std::vector<std::string> out;
        for (const SeenRequest& r : seen()) {
            EXPECT_EQ("ok", r.verdict) << r.path;
            out.push_back(r.counter);
        }
        return out;
    }

    std::vector<PendingTimer> timers()
    {
        std::ostringstream os;
        m_otp.timer_manager().print_state(os);
        std::vector<PendingTimer> out;
        std::istringstream in(os.str());
        std::string entry;
        while (std::getline(in, entry, '|')) {
            unsigned id = 0, delta = 0, interval = 0;
            char slash;
            std::istringstream fields(entry);
            if (fields >> id >> slash >> delta >> slash >> interval) out.push_back({id, interval});
        }
        return out;
    }

    std::string counter_file() const { return m_dir.read("kid.data"); }

    TempDir m_dir;
    LogCapture m_log;
    std::unique_ptr<PythonPeer> m_server;
    OtpAuthenticator m_otp;
};

} // namespace

TEST_F(OtpLogin, shouldLogInAndKeepSession)
{
    // The client counts the renewal delay in whole seconds of time(), the clock read here too.
    const time_t before = std::time(nullptr);
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err << "\n" << m_log.dump();
    const time_t after = std::time(nullptr);
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());

    EXPECT_EQ(k_key + "\n6", counter_file());
    EXPECT_EQ(6, m_otp.get_counter());
    EXPECT_EQ("token-1", m_otp.get_otp_auth_token());
    EXPECT_EQ("sess-1", m_otp.get_session_id());
    // The first of the two cookies is the session's.
    EXPECT_EQ(0u, m_otp.get_cookie().rfind("QvdSessionId=sess-1; Path=/; Expires=", 0)) << m_otp.get_cookie();
    EXPECT_FALSE(m_otp.get_expire_time().empty());
    EXPECT_EQ("token-1\nsess-1\n" + m_otp.get_expire_time(), m_dir.read("kid-Session.data"));
    EXPECT_EQ(0600u, m_dir.mode("kid-Session.data"));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "OTP Authentication successful"));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "Current OTP session expires at " + m_otp.get_expire_time()));

    // The cookie's expiry is an hour ahead. The stand-in stamps it from the precise clock, cut
    // to the second; time() reads a coarser one that may still show the second before, a few
    // milliseconds after the stand-in saw the next one begin.
    const time_t expiry = vorn::otp_internal::parse_cookie_time(m_otp.get_expire_time());
    EXPECT_GE(expiry, before + 3600) << m_otp.get_expire_time();
    EXPECT_LE(expiry, after + 3601) << m_otp.get_expire_time();
    // The renewal timer is due at that expiry, as seen from some moment of the call.
    const auto pending = timers();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(m_otp.get_timer_id(), pending[0].id);
    EXPECT_GE(pending[0].interval_ms, static_cast<unsigned>(expiry - after) * 1000u);
    EXPECT_LE(pending[0].interval_ms, static_cast<unsigned>(expiry - before) * 1000u);
}

TEST_F(OtpLogin, shouldHandleEachLoginAnswer)
{
    struct Case {
        std::string path;
        int result;
        std::string err;
        bool consumed;      // the counter moved on
        bool logged_in;     // session id and session file set
        std::string error;  // an ERROR line expected, empty for none
    };
    const std::vector<Case> cases = {
        {"otp/ok-lowercase", 0, "", true, true, ""},
        {"otp/no-close-notify", 0, "", true, true, ""},
        {"otp/garbage-after-answer", 0, "", true, true, ""},
        {"otp/no-expires", 0, "", true, true, "No expire time found in the OTP cookie, use default value: 43199 seconds"},
        {"otp/far-expiry", 0, "", true, true, ""},
        {"otp/expired", -64, "OTP Authentication failed", true, false,
         "OTP auth service returned cookie that was already expired"},
        {"otp/no-session-id", -64, "OTP Authentication failed", true, false, "No QvdSessionId found in the OTP cookie"},
        {"otp/no-session-value", -64, "OTP Authentication failed", true, false,
         "No QvdSessionId found in the OTP cookie"},
        {"otp/no-token", -64, "OTP Authentication failed", true, false,
         "OTP Authentication failed, No auth token found, status:OK"},
        {"otp/no-cookie", -64, "OTP Authentication failed", true, false,
         "OTP Authentication failed, No cookie found, status:OK"},
        {"otp/unauthorized", -64, "OTP authentication failed", true, false,
         "OTP Authentication failed, brel request key: rk-9, status:Unauthorized"},
        // The password went out; whether the service used it up is unknown, so it never goes again.
        {"otp/server-error", -61, "OTP auth server internal error", true, false, ""},
        {"otp/teapot", -64, "Unknown status: I'm a teapot - 418", true, false, "Unknown status: I'm a teapot - 418"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        OtpAuthenticator otp;
        otp.set_connection_info(credentials(), true);
        otp.set_otp_endpoints("127.0.0.1", c.path, "X-Qvd-Auth-Token");
        m_log.clear();
        std::string err;
        EXPECT_EQ(c.result, otp.make_otp_request(err)) << m_log.dump();
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(k_key + (c.consumed ? "\n6" : "\n5"), counter_file());
        EXPECT_EQ(c.consumed ? 6 : 5, otp.get_counter());
        EXPECT_EQ(c.logged_in ? "sess-1" : "", otp.get_session_id());
        EXPECT_EQ(c.logged_in, m_dir.exists("kid-Session.data"));
        // Only a session gets a renewal timer; a refused one leaves none behind.
        EXPECT_EQ(c.logged_in, otp.get_timer_id() != OtpAuthenticator::NO_TIMER);
        if (!c.error.empty()) {
            EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, c.error)) << m_log.dump();
        }
        if (c.result == 0) {
            EXPECT_EQ(c.error.empty() ? 0u : 1u, m_log.find(VORN_LOG_ERROR, "").size()) << m_log.dump();
        }
        std::filesystem::remove(m_dir.file("kid-Session.data"));
    }
    const auto requests = seen();
    ASSERT_EQ(cases.size(), requests.size());
    for (const SeenRequest& r : requests) {
        EXPECT_EQ("ok", r.verdict) << r.path;
        EXPECT_EQ("5", r.counter) << r.path;
    }
}

TEST_F(OtpLogin, shouldSucceedWhenTlsShutdownFailsAfterAnswer)
{
    m_otp.set_otp_endpoints("127.0.0.1", "otp/garbage-after-answer", "X-Qvd-Auth-Token");
    std::string err;
    EXPECT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ(k_key + "\n6", counter_file());
    // The stand-in really broke the shutdown.
    EXPECT_EQ(1u, m_log.find(VORN_LOG_WARN, "TLS shutdown with otp host 127.0.0.1 failed after the answer was read").size())
        << m_log.dump();
}

TEST_F(OtpLogin, shouldFileDefaultRenewalWhenCookieHasNoExpiry)
{
    m_otp.set_otp_endpoints("127.0.0.1", "otp/no-expires", "X-Qvd-Auth-Token");
    const time_t before = std::time(nullptr);
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    const time_t after = std::time(nullptr);
    // The expiry is rewritten as now + 43199 s in the cookie's own format.
    const time_t expiry = vorn::otp_internal::parse_cookie_time(m_otp.get_expire_time());
    EXPECT_GE(expiry, before + 43199) << m_otp.get_expire_time();
    EXPECT_LE(expiry, after + 43199) << m_otp.get_expire_time();
    const auto pending = timers();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(43199000u, pending[0].interval_ms);
}

TEST_F(OtpLogin, shouldClampRenewalDelayOfFarExpiry)
{
    m_otp.set_otp_endpoints("127.0.0.1", "otp/far-expiry", "X-Qvd-Auth-Token");
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ("Fri, 01-Jan-2100 00:00:00 GMT", m_otp.get_expire_time());
    const auto pending = timers();
    ASSERT_EQ(1u, pending.size());
    // 2100 is far beyond what 32 bits of milliseconds reach; the renewal comes early, not at once.
    EXPECT_EQ(2147483647u, pending[0].interval_ms);
}

TEST_F(OtpLogin, shouldNeverOfferAgainAPasswordThatMetAnInternalError)
{
    m_otp.set_otp_endpoints("127.0.0.1", "otp/server-error", "X-Qvd-Auth-Token");
    std::string err;
    EXPECT_EQ(-61, m_otp.make_otp_request(err));
    EXPECT_EQ("OTP auth server internal error", err);
    int64_t next = 0;
    const std::string password = m_otp.generate_otp(5, next);
    const auto lines = m_log.find(VORN_LOG_ERROR, "OTP auth server internal error, request: ");
    ASSERT_EQ(1u, lines.size()) << m_log.dump();
    EXPECT_NE(std::string::npos, lines[0].find("POST /otp/server-error HTTP/1.1")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("\"username\":\"alice\"")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("\"otp\":\"" + password.substr(0, 4) + "...(128 chars)\"")) << lines[0];
    EXPECT_EQ(std::string::npos, lines[0].find(password)) << lines[0];

    // The state survives a restart: a new client reading the file goes on with the next counter.
    EXPECT_EQ(k_key + "\n6", counter_file());
    OtpAuthenticator restarted;
    restarted.set_connection_info(credentials(), false);
    restarted.set_otp_endpoints("127.0.0.1", "otp/ok", "X-Qvd-Auth-Token");
    EXPECT_EQ(0, restarted.make_otp_request(err)) << err;
    std::vector<std::string> counters;
    for (const SeenRequest& r : seen()) counters.push_back(r.counter);
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), counters);
}

TEST_F(OtpLogin, shouldFailTheLoginWhenTheCounterCannotBeStoredAsUsed)
{
    // The counter file's name is as long as a name may be, so the temporary file beside it,
    // through which every rewrite goes, cannot be made (whoever runs the test, root included).
    auto info = credentials();
    info.key_id = std::string(250, 'k');
    const std::string file = info.key_id + ".data";
    m_dir.write(file, k_key + "\n5");
    m_otp.set_connection_info(info, false);
    m_log.clear();

    std::string err;
    EXPECT_FALSE(m_otp.authenticate(err, [](const std::string&) {}));
    EXPECT_EQ("Failed to write counter file", err);
    // No password left: one that was sent and not stored as used would be read back later.
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(k_key + "\n5", m_dir.read(file));
    EXPECT_EQ(5u, m_log.find(VORN_LOG_ERROR, "Unable to write OTP counter file " + m_dir.file(file)).size())
        << m_log.dump();
    EXPECT_EQ(5u, m_log.find(VORN_LOG_ERROR, "Attempt #").size());
}

TEST_F(OtpLogin, shouldKeepEverySecretOutOfLogLinesAndErrorTexts)
{
    // The passwords of the counters this test can use, made before any line is captured.
    std::vector<std::string> passwords;
    {
        OtpAuthenticator generator;
        generator.set_connection_info(credentials(), true);
        for (int64_t counter = 5; counter < 12; ++counter) {
            int64_t next = 0;
            passwords.push_back(generator.generate_otp(counter, next));
        }
    }
    vorn::Logger::set_debug(vorn::DEB_ALL);
    struct DebugOff {
        ~DebugOff() { vorn::Logger::clear_debug(); }
    } debug_off;
    m_log.clear();

    std::vector<std::string> errors;
    std::string err;
    m_otp.set_connection_info(credentials(), true);
    ASSERT_TRUE(m_otp.authenticate(err, [](const std::string&) {})) << err;
    std::string token;
    ASSERT_TRUE(m_otp.get_datafeed_token(token, err)) << err;
    const std::string cookie = m_otp.get_cookie();
    for (const std::string path : {"otp/server-error", "otp/unauthorized", "otp/no-token"}) {
        m_otp.set_otp_endpoints("127.0.0.1", path, "X-Qvd-Auth-Token");
        err.clear();
        EXPECT_NE(0, m_otp.make_otp_request(err));
        errors.push_back(err);
    }
    for (const std::string path : {"brel/unauthorized", "brel/unavailable"}) {
        m_otp.set_brel_endpoints("127.0.0.1", path);
        std::string ignored;
        err.clear();
        EXPECT_FALSE(m_otp.get_datafeed_token(ignored, err));
        errors.push_back(err);
    }

    struct Secret {
        std::string name;
        std::string text;
    };
    std::vector<Secret> secrets = {{"key", k_key},         {"cookie", cookie}, {"session id", "sess-1"},
                                   {"auth token", "token-1"}, {"datafeed token", token}};
    for (size_t i = 0; i < passwords.size(); ++i) secrets.push_back({"password " + std::to_string(i + 5), passwords[i]});
    std::vector<std::string> texts = errors;
    for (const LogLine& line : m_log.lines()) texts.push_back(line.text);
    // The debug lines that used to carry them are there, masked.
    EXPECT_EQ(1u, m_log.find(vorn::VORN_LOG_DEBUG, "cat:APP OTP Cookie: QvdS...(").size()) << m_log.dump();
    EXPECT_EQ(1u, m_log.find(vorn::VORN_LOG_DEBUG, "cat:APP OTP for counter 5: " + passwords[0].substr(0, 4) +
                                                      "...(128 chars)").size()) << m_log.dump();
    for (const Secret& secret : secrets) {
        SCOPED_TRACE(secret.name);
        ASSERT_FALSE(secret.text.empty());
        // Any 12 characters in a row of a long secret count as giving it away.
        const size_t window = std::min<size_t>(secret.text.size(), 12);
        for (const std::string& text : texts) {
            if (secret.name == "cookie") {
                EXPECT_EQ(std::string::npos, text.find(secret.text)) << text;
                continue;
            }
            for (size_t at = 0; at + window <= secret.text.size(); ++at)
                ASSERT_EQ(std::string::npos, text.find(secret.text.substr(at, window))) << text;
        }
    }
}

TEST_F(OtpLogin, shouldEscapeLoginBodyValues)
{
    // The stand-in compares the body byte for byte with its own JSON encoding of these values.
    configure(R"({"username":"al\"ice\\","serial":"S\tN\n1","keyId":"k\"id","use_key_id":true})");
    auto info = credentials();
    info.user_id = "al\"ice\\";
    info.serial = "S\tN\n1";
    info.key_id = "k\"id";
    m_otp.set_connection_info(info, true);
    std::string err;
    EXPECT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());
}

TEST_F(OtpLogin, shouldNameApplicationAndDeviceWithoutKeyId)
{
    configure(R"({"use_key_id":false})");
    auto info = credentials();
    info.use_key_id = false;
    m_otp.set_connection_info(info, true);
    std::string err;
    EXPECT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());
}

TEST_F(OtpLogin, shouldVerifyCertificateByHostName)
{
    configure(R"({"host":"localhost"})");
    m_otp.set_otp_endpoints("localhost", "otp/ok", "X-Qvd-Auth-Token");
    std::string err;
    EXPECT_EQ(0, m_otp.make_otp_request(err)) << err << "\n" << m_log.dump();
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());
}

TEST_F(OtpLogin, shouldRefuseCertificatesThatDoNotProveTheHost)
{
    for (const std::string name : {"untrusted", "wrong-name"}) {
        SCOPED_TRACE(name);
        use_certificate(name);
        m_log.clear();
        std::string err;
        EXPECT_EQ(-61, m_otp.make_otp_request(err));
        EXPECT_EQ("Error during ssl handshake with host: 127.0.0.1", err);
        EXPECT_EQ(1u, m_log.find(VORN_LOG_ERROR, "Error during ssl handshake with host: 127.0.0.1, err:").size());
        EXPECT_EQ(k_key + "\n5", counter_file());
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(OtpLogin, shouldReportUnreachableHosts)
{
    struct Case {
        std::string host;
        std::string err;
    };
    const std::vector<Case> cases = {
        // Loopback, but nothing listens on that address.
        {"127.0.0.2", "Error connecting to host: 127.0.0.2"},
        {"no-such-host.invalid", "Error resolving host: no-such-host.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        m_otp.set_otp_endpoints(c.host, "otp/ok", "X-Qvd-Auth-Token");
        std::string err;
        EXPECT_EQ(-61, m_otp.make_otp_request(err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(k_key + "\n5", counter_file());
    }
}

TEST_F(OtpLogin, shouldTimeOutEveryWaitingStep)
{
    m_otp.set_request_timeout(300ms);
    struct Case {
        std::string server_mode; // how the stand-in takes new connections
        std::string path;
        std::string err;
        std::string counter;     // in the counter file afterwards
    };
    const std::vector<Case> cases = {
        {"stall", "otp/ok", "Error during ssl handshake with host: 127.0.0.1", "5"},
        // The password went out before the silence, so it is used up.
        {"good", "otp/silent", "Error receiving response from otp host: 127.0.0.1", "6"},
        // Last: the stand-in accepts nothing more until it quits.
        {"full", "otp/ok", "Error connecting to host: 127.0.0.1", "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with server mode " + c.server_mode);
        use_certificate(c.server_mode);
        m_otp.set_otp_endpoints("127.0.0.1", c.path, "X-Qvd-Auth-Token");
        m_log.clear();
        std::string err;
        EXPECT_EQ(-61, m_otp.make_otp_request(err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(k_key + "\n" + c.counter, counter_file());
        const auto lines = m_log.find(VORN_LOG_ERROR, c.err + ", err:");
        ASSERT_EQ(1u, lines.size()) << m_log.dump();
        EXPECT_NE(std::string::npos, lines[0].find("timeout")) << lines[0];
    }
}

TEST_F(OtpLogin, shouldRefuseEndpointThatWouldSplitRequest)
{
    m_otp.set_otp_endpoints("127.0.0.1", "otp/ok HTTP/1.1\r\nX-Injected: 1\r\n", "X-Qvd-Auth-Token");
    std::string err;
    EXPECT_EQ(-61, m_otp.make_otp_request(err));
    EXPECT_EQ(0u, err.rfind("Invalid otp endpoint", 0)) << err;
    EXPECT_EQ(k_key + "\n5", counter_file());
    EXPECT_TRUE(seen().empty());
}

TEST_F(OtpLogin, shouldFailAttemptWithoutCounterFile)
{
    std::filesystem::remove(m_dir.file("kid.data"));
    std::string err;
    EXPECT_EQ(-61, m_otp.make_otp_request(err));
    EXPECT_EQ("Failed to read counter file", err);
    EXPECT_TRUE(seen().empty());
}

TEST_F(OtpLogin, shouldStopAtFirstSuccessfulAttempt)
{
    std::vector<std::string> failures;
    std::string err;
    EXPECT_TRUE(m_otp.authenticate(err, [&](const std::string& r) { failures.push_back(r); }));
    EXPECT_EQ("", err);
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());
    EXPECT_TRUE(m_log.find(VORN_LOG_ERROR, "Attempt #").empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(OtpLogin, shouldTryFiveTimesConsumingACounterPerAnswer)
{
    struct Case {
        std::string path;
        std::string err;
        std::vector<std::string> counters; // as the stand-in saw them
        std::string final_counter;
    };
    const std::vector<Case> cases = {
        {"otp/unauthorized", "OTP authentication failed", {"5", "6", "7", "8", "9"}, "10"},
        // A password that met an internal error is used up too: each attempt sends a new one.
        {"otp/server-error", "OTP auth server internal error", {"5", "6", "7", "8", "9"}, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        m_otp.set_connection_info(credentials(), true);
        m_otp.set_otp_endpoints("127.0.0.1", c.path, "X-Qvd-Auth-Token");
        m_log.clear();
        const size_t before = seen().size();
        std::string err;
        EXPECT_FALSE(m_otp.authenticate(err, [](const std::string&) {}));
        EXPECT_EQ(c.err, err);
        std::vector<std::string> counters;
        for (const SeenRequest& r : seen()) counters.push_back(r.counter);
        counters.erase(counters.begin(), counters.begin() + static_cast<long>(before));
        EXPECT_EQ(c.counters, counters);
        EXPECT_EQ(k_key + "\n" + c.final_counter, counter_file());

        const auto attempts = m_log.find(VORN_LOG_ERROR, "Attempt #");
        ASSERT_EQ(5u, attempts.size()) << m_log.dump();
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ("Attempt #" + std::to_string(i + 1) + " to perform OTP authentication failed, err: " + c.err,
                      attempts[static_cast<size_t>(i)]);
        }
        EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "OTP authentication failed 5 times, please check your credential or "
                                              "re-sync the OTP key and counter"));
    }
}

TEST_F(OtpLogin, shouldFetchDatafeedTokenOfSession)
{
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    struct Case {
        std::string path;
        bool ok;
        std::string token;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"brel/token", true, "feed-token-42", ""},
        {"brel/empty", true, "", ""},
        {"brel/unauthorized", false, "unchanged", "Error authenticating: session unknown"},
        {"brel/unavailable", false, "unchanged", "Could not communicate with brel: down for maintenance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        m_otp.set_brel_endpoints("127.0.0.1", c.path);
        m_log.clear();
        std::string token = "unchanged";
        err.clear();
        EXPECT_EQ(c.ok, m_otp.get_datafeed_token(token, err));
        EXPECT_EQ(c.token, token);
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.ok, m_log.find(VORN_LOG_ERROR, "").empty()) << m_log.dump();
    }
    // The login and every token request passed the stand-in's checks.
    const auto requests = seen();
    ASSERT_EQ(1u + cases.size(), requests.size());
    for (const SeenRequest& r : requests) EXPECT_EQ("ok", r.verdict) << r.path;
    // Token requests never touch the counter.
    EXPECT_EQ(k_key + "\n6", counter_file());
}

TEST_F(OtpLogin, shouldTimeOutSilentTokenService)
{
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    m_otp.set_request_timeout(300ms);
    m_otp.set_brel_endpoints("127.0.0.1", "brel/silent");
    std::string token;
    EXPECT_FALSE(m_otp.get_datafeed_token(token, err));
    EXPECT_EQ("Error receiving response from brel host: 127.0.0.1", err);
}

TEST_F(OtpLogin, shouldStopLoggingInWhenTheDeadlinePassesInsteadOfRetrying)
{
    // Each step alone may take ten seconds, and five attempts would hold the caller for nearly a
    // minute; the deadline ends the whole login.
    m_otp.set_request_timeout(10s);
    m_otp.set_otp_endpoints("127.0.0.1", "otp/silent", "X-Qvd-Auth-Token");
    const auto start = std::chrono::steady_clock::now();
    m_otp.set_deadline(start + 1500ms);
    std::string err;
    EXPECT_FALSE(m_otp.authenticate(err, [](const std::string&) {}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, 1400ms);
    EXPECT_EQ("Deadline passed before the login completed", err);

    // The one attempt that started sent its password, which is spent; none other started.
    EXPECT_EQ((std::vector<std::string>{"5"}), accepted_counters());
    EXPECT_EQ(k_key + "\n6", counter_file());
    EXPECT_EQ((std::vector<std::string>{"Attempt #1 to perform OTP authentication failed, err: Error receiving "
                                        "response from otp host: 127.0.0.1"}),
              m_log.find(VORN_LOG_ERROR, "Attempt #"));
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "OTP authentication stopped after 1 attempt(s): Deadline passed before the "
                                          "login completed"))
        << m_log.dump();
}

TEST_F(OtpLogin, shouldSendNothingOnceTheDeadlineHasPassed)
{
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    const size_t before = seen().size();
    m_otp.set_deadline(std::chrono::steady_clock::now() - 1ms);

    struct Case {
        std::string name;
        std::function<bool(std::string&)> call; // true when it succeeded
        std::string err;
    };
    const std::vector<Case> cases = {
        {"one attempt", [&](std::string& e) { return m_otp.make_otp_request(e) == 0; },
         "Deadline passed before the login completed"},
        {"login", [&](std::string& e) { return m_otp.authenticate(e, [](const std::string&) {}); },
         "Deadline passed before the login completed"},
        {"token", [&](std::string& e) {
             std::string token;
             return m_otp.get_datafeed_token(token, e);
         },
         "Deadline passed before the data-feed token was fetched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err.clear();
        EXPECT_FALSE(c.call(err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(before, seen().size());
        EXPECT_EQ(k_key + "\n6", counter_file());
        EXPECT_EQ(6, m_otp.get_counter());
    }

    // Without the deadline the next login uses the counter that was left unspent.
    m_otp.clear_deadline();
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), accepted_counters());
}

TEST_F(OtpLogin, shouldEndTheTokenRequestAtTheDeadline)
{
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    m_otp.set_request_timeout(10s);
    m_otp.set_brel_endpoints("127.0.0.1", "brel/silent");
    const auto start = std::chrono::steady_clock::now();
    m_otp.set_deadline(start + 1500ms);
    std::string token = "unchanged";
    EXPECT_FALSE(m_otp.get_datafeed_token(token, err));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, 1400ms);
    EXPECT_EQ("Error receiving response from brel host: 127.0.0.1", err);
    EXPECT_EQ("unchanged", token);
}

TEST_F(OtpLogin, shouldRenewSessionPastAnOwnersDeadline)
{
    std::vector<std::string> failures;
    std::string err;
    ASSERT_TRUE(m_otp.authenticate(err, [&](const std::string& r) { failures.push_back(r); })) << err;
    // Left set after the owner's login; it must not stop the renewal an hour later.
    m_otp.set_deadline(std::chrono::steady_clock::now());
    m_log.clear();
    m_otp.timer_manager().dispatch(3601 * 1000);
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "OTP session is renewed, it will expire at " + m_otp.get_expire_time()))
        << m_log.dump();
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), accepted_counters());
}

TEST_F(OtpLogin, shouldRenewSessionWhenTimerFires)
{
    std::vector<std::string> failures;
    std::string err;
    ASSERT_TRUE(m_otp.authenticate(err, [&](const std::string& r) { failures.push_back(r); })) << err;
    const unsigned first_timer = m_otp.get_timer_id();
    ASSERT_NE(OtpAuthenticator::NO_TIMER, first_timer);

    // A stale timer id changes nothing.
    m_otp.renew_otp_session(first_timer + 1);
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Wrong timer call, passed timer id (" + std::to_string(first_timer + 1) +
                                              ") does not match session's timer id (" + std::to_string(first_timer) +
                                              ")"));
    EXPECT_EQ("sess-1", m_otp.get_session_id());
    EXPECT_EQ(first_timer, m_otp.get_timer_id());

    // The cookie's expiry is an hour ahead; driving the queue past it runs the renewal.
    m_log.clear();
    m_otp.timer_manager().dispatch(3601 * 1000);
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "Current OTP session expires! Trying to renew."));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "OTP session is renewed, it will expire at " + m_otp.get_expire_time()))
        << m_log.dump();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(m_log.find(VORN_LOG_ERROR, "").empty()) << m_log.dump();
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), accepted_counters());
    EXPECT_EQ("sess-1", m_otp.get_session_id());
    // The renewed session has its own timer, and only that one.
    EXPECT_EQ(1u, timers().size());
    EXPECT_NE(OtpAuthenticator::NO_TIMER, m_otp.get_timer_id());

    // A renewal that cannot log in reports to the owner and leaves no session.
    m_otp.set_otp_endpoints("127.0.0.1", "otp/unauthorized", "X-Qvd-Auth-Token");
    m_log.clear();
    m_otp.timer_manager().dispatch(3601 * 1000);
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Renewing OTP session failed, disconnect the connection to server"));
    EXPECT_EQ((std::vector<std::string>{"OTP authentication failed"}), failures);
    EXPECT_EQ("", m_otp.get_otp_auth_token());
    EXPECT_EQ("", m_otp.get_session_id());
    EXPECT_EQ(OtpAuthenticator::NO_TIMER, m_otp.get_timer_id());
    EXPECT_TRUE(timers().empty());
}

TEST_F(OtpLogin, shouldClearSessionAndItsTimer)
{
    std::string err;
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    ASSERT_EQ(1u, timers().size());
    m_otp.clear_otp_session();
    EXPECT_EQ("", m_otp.get_otp_auth_token());
    EXPECT_EQ("", m_otp.get_cookie());
    EXPECT_EQ("", m_otp.get_session_id());
    EXPECT_EQ("", m_otp.get_expire_time());
    EXPECT_EQ(OtpAuthenticator::NO_TIMER, m_otp.get_timer_id());
    EXPECT_TRUE(timers().empty());
    // Credentials and counter stay for the next login.
    EXPECT_EQ(6, m_otp.get_counter());
    ASSERT_EQ(0, m_otp.make_otp_request(err)) << err;
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), accepted_counters());
}
