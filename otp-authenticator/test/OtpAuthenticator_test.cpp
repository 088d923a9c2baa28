// The login client's local parts: counter and session files, credentials, the password, the
// cookie texts and the renewal handler. The HTTPS exchanges are in OtpLogin_test.cpp.

#include "OtpAuthenticator.h"
#include "OtpAuthenticator_internal.h"
#include "OtpTestSupport.h"
#include "tickwire_python_peer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using vorn::OtpAuthenticator;
using vorn::VORN_LOG_ERROR;
using vorn::VORN_LOG_INFO;
using namespace otp_test;
using tickwire_test::PythonPeer;

namespace {

OtpAuthenticator::ConnectionInfo credentials(const std::string& dir, const std::string& counter = "5")
{
    OtpAuthenticator::ConnectionInfo info;
    info.user_id = "alice-SN1";
    info.key_id = "kid";
    info.key = k_key;
    info.counter = counter;
    info.path = dir;
    info.spare_path = dir;
    info.use_key_id = true;
    return info;
}

// Each test gets its own private directory, log capture and authenticator; declaring the directory
// first means it is destroyed last, after the authenticator.
class OtpFiles : public ::testing::Test {
protected:
    // Points the authenticator's state files into the private directory without touching them:
    // a readable counter file keeps its contents.
    void point_at_dir()
    {
        // With an existing counter file and force_input false, set_connection_info keeps the file,
        // so the key "placeholder" and counter 0 are taken from it instead of the input being
        // written; the log is then cleared so each test sees only its own lines.
        m_dir.write("kid.data", "placeholder\n0");
        m_otp.set_connection_info(credentials(m_dir.path()), false);
        m_log.clear();
    }

    TempDir m_dir;
    LogCapture m_log;
    OtpAuthenticator m_otp;
};

} // namespace

TEST_F(OtpFiles, shouldReadCounterFileVariants)
{
    point_at_dir();
    const std::string path = m_dir.file("kid.data");
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        std::string key;
        std::string counter_text;
        int64_t counter;
        std::string error; // the ERROR line, empty for none
    };
    // Per the cases, the key is the text before the first line feed with one trailing carriage
    // return dropped, the counter text is everything after it unchanged, and the numeric read
    // accepts leading blanks and a sign, gives 0 for non-digits and INT64_MAX on overflow; an
    // empty key or nothing after the line feed fails.
    const std::vector<Case> cases = {
        {"plain", "KEY\n42", true, "KEY", "42", 42, ""},
        {"carriage return after key", "KEY\r\n42", true, "KEY", "42", 42, ""},
        {"final line feed", "KEY\n42\n", true, "KEY", "42\n", 42, ""},
        {"several lines after key", "KEY\n17\n99", true, "KEY", "17\n99", 17, ""},
        {"counter not a number", "KEY\nabc", true, "KEY", "abc", 0, ""},
        {"leading blanks and sign", "KEY\n  -5", true, "KEY", "  -5", -5, ""},
        {"counter overflows", "KEY\n99999999999999999999", true, "KEY", "99999999999999999999", INT64_MAX, ""},
        {"no line feed", "KEY", false, "", "", 0, "Malformed OTP counter file " + path},
        {"line feed last", "KEY\n", false, "", "", 0, "Malformed OTP counter file " + path},
        {"empty file", "", false, "", "", 0, "Malformed OTP counter file " + path},
        {"starts with line feed", "\n42", false, "", "", 0, ""},
        {"key only a carriage return", "\r\n42", false, "", "", 0, ""},
        {"far too large to be a counter file", "KEY\n" + std::string(1 << 20, '1'), false, "", "", 0,
         "Malformed OTP counter file " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.write("kid.data", c.content);
        m_log.clear();
        // Starting from "stale" shows both outputs are emptied on failure and left exactly as read
        // on success.
        std::string key = "stale";
        std::string text = "stale";
        EXPECT_EQ(c.ok, m_otp.read_counter_file(key, text));
        EXPECT_EQ(c.key, key);
        EXPECT_EQ(c.counter_text, text);
        // -99 shows the number is set to 0 whenever the read fails.
        int64_t number = -99;
        EXPECT_EQ(c.ok, m_otp.read_counter_file(key, number));
        EXPECT_EQ(c.counter, number);
        const auto errors = m_log.find(VORN_LOG_ERROR, "");
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << m_log.dump();
        } else {
            // Two ERROR lines because the file is read twice per case, once through each overload,
            // and each failed read logs the message; a failed read with an empty key logs none.
            ASSERT_EQ(2u, errors.size()) << m_log.dump();
            EXPECT_EQ(c.error, errors[0]);
        }
    }
}

TEST_F(OtpFiles, shouldReportMissingCounterFile)
{
    point_at_dir();
    // A file that is missing logs "Unable to read" rather than the "Malformed" message of a file
    // that exists.
    std::filesystem::remove(m_dir.file("kid.data"));
    std::string key, counter;
    EXPECT_FALSE(m_otp.read_counter_file(key, counter));
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to read OTP counter file " + m_dir.file("kid.data")));
}

TEST_F(OtpFiles, shouldWriteCounterFileWholeAndOwnerOnly)
{
    point_at_dir();
    // A file left readable by others is replaced by an owner-only one.
    chmod(m_dir.file("kid.data").c_str(), 0644);
    ASSERT_TRUE(m_otp.write_counter_file(k_key, int64_t{7}));
    EXPECT_EQ(k_key + "\n7", m_dir.read("kid.data"));
    EXPECT_EQ(0600u, m_dir.mode("kid.data"));
    // The text overload writes the counter text verbatim; the int64_t overload writes its decimal
    // form.
    ASSERT_TRUE(m_otp.write_counter_file("K", "-12"));
    EXPECT_EQ("K\n-12", m_dir.read("kid.data"));
    // No temporary file stays behind.
    EXPECT_EQ((std::vector<std::string>{"kid.data"}), m_dir.names());
}

TEST_F(OtpFiles, shouldKeepOldCounterFileWhenDiskFillsUp)
{
    point_at_dir();
    ASSERT_TRUE(m_otp.write_counter_file(k_key, int64_t{41}));
    // A file-size limit makes every write past 16 bytes fail as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool written = m_otp.write_counter_file(k_key, int64_t{42});
    const bool session_written = m_otp.write_session_file("token", "session", "expiry text");
    // The limit is restored before any check, so the log and later tests can write files of any
    // size again.
    setrlimit(RLIMIT_FSIZE, &old_limit);

    EXPECT_FALSE(written);
    EXPECT_FALSE(session_written);
    // The failed replacement leaves the last complete counter file in place, and neither a
    // temporary file nor a session file is left in the directory.
    EXPECT_EQ(k_key + "\n41", m_dir.read("kid.data"));
    EXPECT_EQ((std::vector<std::string>{"kid.data"}), m_dir.names());
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to write OTP counter file " + m_dir.file("kid.data")));
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to write to " + m_dir.file("kid-Session.data")));
}

TEST_F(OtpFiles, shouldFailToWriteIntoMissingDirectory)
{
    OtpAuthenticator::ConnectionInfo info = credentials(m_dir.file("missing"));
    // force_input true makes set_connection_info write the input at once; into a missing directory
    // that logs both the writer's error and set_connection_info's own.
    m_otp.set_connection_info(info, true);
    const std::string path = m_dir.file("missing") + "/kid.data";
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to write OTP counter file " + path));
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to write to counter file " + path));
    // The input still counts for this process.
    EXPECT_EQ(5, m_otp.get_counter());
    EXPECT_EQ(k_key, m_otp.get_key());
}

TEST_F(OtpFiles, shouldRoundTripSessionFile)
{
    point_at_dir();
    // The session file holds token, session id and expiry text on three lines with no final line
    // feed, owner-only like the counter file.
    ASSERT_TRUE(m_otp.write_session_file("tok", "sid", "Wed, 09-Jun-2021 10:18:14 GMT"));
    EXPECT_EQ("tok\nsid\nWed, 09-Jun-2021 10:18:14 GMT", m_dir.read("kid-Session.data"));
    EXPECT_EQ(0600u, m_dir.mode("kid-Session.data"));
    std::string token, session, expiry;
    ASSERT_TRUE(m_otp.read_session_file(token, session, expiry));
    EXPECT_EQ("tok", token);
    EXPECT_EQ("sid", session);
    EXPECT_EQ("Wed, 09-Jun-2021 10:18:14 GMT", expiry);
}

TEST_F(OtpFiles, shouldRefuseIncompleteOrMissingSessionFile)
{
    point_at_dir();
    std::string token, session, expiry;
    EXPECT_FALSE(m_otp.read_session_file(token, session, expiry));
    EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Unable to read " + m_dir.file("kid-Session.data")));

    // Each content lacks one of the three values or leaves it empty, and every case is refused
    // with the same message, which names the file without its directory.
    for (const std::string content : {"tok\n\nexp", "tok\nsid", "", "\nsid\nexp"}) {
        SCOPED_TRACE(content);
        m_dir.write("kid-Session.data", content);
        m_log.clear();
        token = session = expiry = "stale";
        EXPECT_FALSE(m_otp.read_session_file(token, session, expiry));
        EXPECT_TRUE(m_log.has(VORN_LOG_ERROR, "Value in kid-Session.data is empty")) << m_log.dump();
    }
}

// Without a counter file, the input key and counter are written to a new one named after the key
// id and are used as they are.
TEST_F(OtpFiles, shouldCreateCounterFileFromInputWhenNoneExists)
{
    m_otp.set_connection_info(credentials(m_dir.path(), "5"), false);
    EXPECT_EQ(m_dir.file("kid.data"), m_otp.get_counter_file());
    EXPECT_EQ(m_dir.file("kid-Session.data"), m_otp.get_session_file());
    EXPECT_EQ(k_key + "\n5", m_dir.read("kid.data"));
    EXPECT_EQ(5, m_otp.get_counter());
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "No existing counter file found"));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "Created a new counter file " + m_dir.file("kid.data")));
}

TEST_F(OtpFiles, shouldPreferExistingCounterFileUnlessForced)
{
    m_dir.write("kid.data", "FILEKEY\n90");
    // Without force_input the file's key and counter replace the input ones and the file stays as
    // it was; with force_input the input is used and written over the file.
    m_otp.set_connection_info(credentials(m_dir.path(), "5"), false);
    EXPECT_EQ("FILEKEY", m_otp.get_key());
    EXPECT_EQ(90, m_otp.get_counter());
    EXPECT_EQ("FILEKEY\n90", m_dir.read("kid.data"));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "Found an existing counter file, use the values in the file instead. If "
                                         "this is not desired, pls set the flag force_input as true"));

    m_log.clear();
    m_otp.set_connection_info(credentials(m_dir.path(), "5"), true);
    EXPECT_EQ(k_key, m_otp.get_key());
    EXPECT_EQ(5, m_otp.get_counter());
    EXPECT_EQ(k_key + "\n5", m_dir.read("kid.data"));
    EXPECT_TRUE(m_log.has(VORN_LOG_INFO, "Flag force_input is set to true, will use the inputted counter value "
                                         "and overwrite the value in current counter file if it exists"));
}

TEST_F(OtpFiles, shouldPutStateFilesInCurrentDirectoryForEmptyPath)
{
    const auto previous = std::filesystem::current_path();
    // With an empty path the file names stay bare and relative, so they resolve against the
    // working directory at the moment of the call; it is set back before the checks.
    std::filesystem::current_path(m_dir.path());
    m_otp.set_connection_info(credentials(""), false);
    std::filesystem::current_path(previous);
    EXPECT_EQ("kid.data", m_otp.get_counter_file());
    EXPECT_EQ("kid-Session.data", m_otp.get_session_file());
    EXPECT_EQ(k_key + "\n5", m_dir.read("kid.data"));
}

TEST_F(OtpFiles, shouldReadInputCounterStrictly)
{
    struct Case {
        std::string text;
        int64_t counter;
        bool valid;
    };
    // Unlike the counter file reader, the input is parsed strictly: no blanks, one optional sign
    // followed by at least one digit, nothing after the digits, and no overflow; an invalid text
    // logs an error and the counter becomes 0, which is also what gets written to the file.
    const std::vector<Case> cases = {
        {"7", 7, true},   {"+7", 7, true},  {"-3", -3, true},  {"0009", 9, true},
        {"", 0, false},   {"abc", 0, false}, {"12x", 0, false}, {" 12", 0, false},
        {"+", 0, false},  {"-", 0, false},  {"+-1", 0, false}, {"99999999999999999999", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("counter text '" + c.text + "'");
        m_log.clear();
        m_otp.set_connection_info(credentials(m_dir.path(), c.text), true);
        EXPECT_EQ(c.counter, m_otp.get_counter());
        EXPECT_EQ(k_key + "\n" + std::to_string(c.counter), m_dir.read("kid.data"));
        EXPECT_EQ(!c.valid, m_log.has(VORN_LOG_ERROR, c.text + " is not a valid counter value")) << m_log.dump();
    }
}

TEST_F(OtpFiles, shouldSplitUserIdAtFirstHyphen)
{
    struct Case {
        std::string user_id;
        std::string serial;
        std::string user;
        std::string expected_serial;
    };
    // The user id is cut at its first hyphen into user and serial, either side possibly empty; the
    // serial field counts only when the id has no hyphen.
    const std::vector<Case> cases = {
        {"alice-123", "ignored", "alice", "123"},
        {"alice", "SN9", "alice", "SN9"},
        {"a-b-c", "ignored", "a", "b-c"},
        {"-x", "ignored", "", "x"},
        {"bob-", "ignored", "bob", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_id);
        auto info = credentials(m_dir.path());
        info.user_id = c.user_id;
        info.serial = c.serial;
        m_otp.set_connection_info(info, false);
        EXPECT_EQ(c.user, m_otp.get_user());
        EXPECT_EQ(c.expected_serial, m_otp.get_serial());
    }
}

TEST(OtpPassword, shouldMatchIndependentHmacSha512)
{
    // The expected passwords come from a separate Python process, which prints READY before it
    // answers requests.
    PythonPeer reference(TICKWIRE_SOURCE_DIR "/otp-authenticator/test/otp_reference.py");
    ASSERT_EQ("READY", reference.read_line());
    TempDir dir;
    LogCapture log;

    const std::vector<std::string> keys = {
        k_key,
        "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef"
        "fedcba9876543210fedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0", // lower case
        k_key + "ABCDEF0123",                                                // longer than 64 bytes
        "abcd",                                                              // short: zero-padded
        "abc",                                                               // odd last digit dropped
        "00 11-22:33zz44\t55",                                               // non-digits skipped
        "",
    };
    const std::vector<int64_t> counters = {0, 1, 2, -1, 123456789012, INT64_MAX, INT64_MIN};
    for (const std::string& key : keys) {
        auto info = credentials(dir.path());
        info.key = key;
        OtpAuthenticator otp;
        // All keys share one directory, so force_input is needed to make each new key replace the
        // counter file the previous key left behind.
        otp.set_connection_info(info, true);
        for (const int64_t counter : counters) {
            SCOPED_TRACE("key '" + key + "' counter " + std::to_string(counter));
            int64_t next = 0;
            const std::string password = otp.generate_otp(counter, next);
            // ask sends one "key counter" line and returns the reference's reply, compared byte
            // for byte with the 128 upper-case hex digits of the password.
            EXPECT_EQ(reference.ask(key + " " + std::to_string(counter)), password);
            EXPECT_EQ(128u, password.size());
            EXPECT_EQ(std::string::npos, password.find_first_not_of("0123456789ABCDEF"));
            // The next counter is one more than the used one, wrapping from INT64_MAX to
            // INT64_MIN; the ternary keeps the expected value itself free of signed overflow.
            EXPECT_EQ(counter == INT64_MAX ? INT64_MIN : counter + 1, next);
        }
    }
}

TEST(OtpText, shouldEscapeJsonStringValues)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"tab\tnew\nret\r", "tab\\tnew\\nret\\r"},
        {std::string("nul\0bell\a", 9), "nul\\u0000bell\\u0007"},
        {"\b\f\x1f", "\\b\\f\\u001f"},
        {"caf\xc3\xa9 /", "caf\xc3\xa9 /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, vorn::otp_internal::json_escape(c.in));
    }
}

TEST(OtpText, shouldFindCookieValues)
{
    struct Case {
        std::string cookie;
        std::string key;
        std::string value;
    };
    // Only the first occurrence of the key is looked at and its delimiter must follow it directly,
    // so "QvdSessionId; Path=/" yields nothing rather than "/"; the spaces around " spaced " show
    // there is no trimming.
    const std::vector<Case> cases = {
        {"QvdSessionId=abc; Path=/", "QvdSessionId", "abc"},
        {"a=1; QvdSessionId=xyz", "QvdSessionId", "xyz"},
        {"QvdSessionId= spaced ;x", "QvdSessionId", " spaced "},
        {"QvdSessionId=", "QvdSessionId", ""},
        {"QvdSessionId", "QvdSessionId", ""},
        // The next attribute's value is not this key's.
        {"QvdSessionId; Path=/", "QvdSessionId", ""},
        {"Path=/", "QvdSessionId", ""},
        {"id=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Secure", "Expires", "Wed, 09-Jun-2021 10:18:14 GMT"},
        {"id=1; expires=Wed, 09-Jun-2021 10:18:14 GMT", "Expires", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        // "stale" shows the output is replaced by the empty string when the key or its delimiter
        // is missing.
        std::string value = "stale";
        vorn::otp_internal::find_session_value(value, c.cookie, c.key, "=", ";");
        EXPECT_EQ(c.value, value);
    }
}

TEST(OtpText, shouldParseCookieTimesReadingUpToFirstMismatch)
{
    const time_t full = 1623233894; // Wed, 09-Jun-2021 10:18:14 GMT
    // Midnight of the same day: 1623233894 − (10·3600 + 18·60 + 14) = 1623233894 − 37094 =
    // 1623196800.
    const time_t midnight = 1623196800;
    struct Case {
        std::string text;
        time_t expected; // -1: before 1970, nothing usable
    };
    // Names match in any case and one-digit days are accepted; once a field fails to match, the
    // remaining time fields stay zero, as in the "garbage" case, while a text with no year or with
    // day 32 gives a negative result; 4102444800 is past the range of a signed 32-bit time_t.
    const std::vector<Case> cases = {
        {"Wed, 09-Jun-2021 10:18:14 GMT", full},
        {"Wed, 09-Jun-2021 10:18:14 GMT; and more", full},
        {"wed, 09-jun-2021 10:18:14 gmt", full},
        {"Wed, 9-Jun-2021 10:18:14 GMT", full},
        {"Wed, 09-Jun-2021 garbage", midnight},
        {"Wed, 09-Jun-2021 10:18", midnight + 10 * 3600 + 18 * 60},
        {"Thu, 01-Jan-1970 00:00:00 GMT", 0},
        {"Fri, 01-Jan-2100 00:00:00 GMT", 4102444800},
        {"", -1},
        {"Wed", -1},
        {"Wed, 09-Jun", -1},
        {"2021-06-09T10:18:14Z", -1},
        {"Wed, 32-Jun-2021 10:18:14 GMT", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const time_t got = vorn::otp_internal::parse_cookie_time(c.text);
        // For texts with nothing usable only the sign of the result is checked, not its value.
        if (c.expected < 0) {
            EXPECT_LT(got, 0);
        } else {
            EXPECT_EQ(c.expected, got);
        }
    }
    EXPECT_EQ("Wed, 09-Jun-2021 10:18:14 GMT", vorn::otp_internal::format_cookie_time(full));
    EXPECT_EQ("Thu, 01-Jan-1970 00:00:00 GMT", vorn::otp_internal::format_cookie_time(0));
}

TEST(OtpRenewal, shouldRefuseEmptyCallbackWithoutRequest)
{
    LogCapture log;
    OtpAuthenticator otp;
    std::string err;
    // A null callback is refused by authenticate before anything else happens, without an ERROR
    // line.
    EXPECT_FALSE(otp.authenticate(err, nullptr));
    EXPECT_EQ("Callback must not be null", err);
    EXPECT_TRUE(log.find(VORN_LOG_ERROR, "").empty()) << log.dump();
}

TEST(OtpRenewal, shouldReportRenewalWithoutTimerAsFailure)
{
    LogCapture log;
    OtpAuthenticator otp;
    std::vector<std::string> failures;
    std::string err;
    // Stores the callback; the login itself fails for want of a counter file.
    EXPECT_FALSE(otp.authenticate(err, [&](const std::string& reason) { failures.push_back(reason); }));
    EXPECT_EQ("Failed to read counter file", err);
    EXPECT_EQ(5u, log.find(VORN_LOG_ERROR, "Attempt #").size());

    // Renewing with timer id 0 while no timer exists reports the reason through the stored
    // callback as well as in the log, and the timer id stays NO_TIMER.
    otp.renew_otp_session(0);
    EXPECT_EQ((std::vector<std::string>{"Session contains invalid timer id"}), failures);
    EXPECT_TRUE(log.has(VORN_LOG_ERROR, "Session contains invalid timer id"));
    EXPECT_EQ(OtpAuthenticator::NO_TIMER, otp.get_timer_id());
}

namespace {

// A resolver that does not answer until the test lets it (or, as a safety net, for 10 s).
std::mutex g_lookup_mutex;
std::condition_variable g_lookup_release;
// Guarded by g_lookup_mutex; once it is set, silent_lookup returns at once instead of waiting.
bool g_lookup_released = false;

// Whatever it is asked, it answers EAI_AGAIN with an empty result, only once released or after its
// wait runs out.
int silent_lookup(const char*, const char*, const addrinfo*, addrinfo** result)
{
    std::unique_lock<std::mutex> lock(g_lookup_mutex);
    // Far longer than any request may wait for it: a request that waited for the resolver
    // rather than its own time-out shows by an order of magnitude, however busy the machine.
    g_lookup_release.wait_for(lock, std::chrono::seconds(120), [] { return g_lookup_released; });
    *result = nullptr;
    return EAI_AGAIN;
}

} // namespace

TEST(OtpHostLookup, shouldGiveUpOnAResolverThatNeverAnswersAfterTheRequestTimeout)
{
    using namespace std::chrono_literals;
    const auto previous = vorn::otp_internal::set_address_lookup(&silent_lookup);
    // The destructor runs on every way out of the test, ASSERT failures included: it first
    // releases any lookup still blocked and only then puts the previous lookup back.
    struct Restore {
        vorn::otp_internal::AddressLookup previous;
        ~Restore()
        {
            {
                // Setting the flag under the lock means a waiter cannot miss the notification
                // between checking the predicate and starting to wait.
                std::lock_guard<std::mutex> lock(g_lookup_mutex);
                g_lookup_released = true;
            }
            g_lookup_release.notify_all();
            vorn::otp_internal::set_address_lookup(previous);
        }
    } restore{previous};

    TempDir dir;
    LogCapture log;
    OtpAuthenticator otp;
    // force_input writes the counter 5 to the file, which is checked after both requests have
    // failed.
    otp.set_connection_info(credentials(dir.path()), true);
    otp.set_otp_endpoints("login.feed.example", "otp", "X-Qvd-Auth-Token");
    otp.set_brel_endpoints("token.feed.example", "token");
    otp.set_request_timeout(300ms);

    struct Case {
        const char* name;
        std::function<bool(std::string&)> request;
        std::string err;
    };
    const Case cases[] = {
        {"login", [&](std::string& err) { return otp.make_otp_request(err) == 0; },
         "Error resolving host: login.feed.example"},
        {"token", [&](std::string& err) { std::string token; return otp.get_datafeed_token(token, err); },
         "Error resolving host: token.feed.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::string err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.request(err));
        const auto waited = std::chrono::steady_clock::now() - start;
        // At least the 300 ms time-out and well under the lookup's 120-second wait: the request
        // gave up on its own time-out rather than when the resolver finally returned.
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 60s);
        EXPECT_EQ(c.err, err);
        const auto lines = log.find(VORN_LOG_ERROR, c.err + ", err:");
        // Exactly one ERROR line begins with the returned message followed by ", err:", and that
        // line mentions the time-out.
        ASSERT_EQ(1u, lines.size()) << log.dump();
        EXPECT_NE(std::string::npos, lines[0].find("timeout")) << lines[0];
    }
    // Nothing was sent, so no password was used up.
    EXPECT_EQ(k_key + "\n5", dir.read("kid.data"));
}
