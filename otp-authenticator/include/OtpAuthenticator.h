// Login client of the one-time-password service. It logs the user in over HTTPS with an
// HMAC-SHA-512 password of a counter, keeps the resulting login session (cookie, auth token,
// session id, expiry) and fetches the data-feed token of that session from the session-token
// service.
//
// State that must survive the process lives in two small files per key id in the state
// directory: "<key id>.data" (the key text, a line feed, the next counter) and
// "<key id>-Session.data" (token, session id and expiry, one a line). Both are replaced whole
// through a temporary file and a rename, readable by the owner only.
//
// One thread uses an authenticator at a time; only the endpoint setters and the token getter
// lock, so that another thread may read the token. Network steps are blocking, each bounded by
// the request time-out and, while one is set, by the owner's deadline.
#pragma once

#include "vorn_TimerManager.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vorn {

class OtpAuthenticator {
public:
    struct ConnectionInfo {
        std::string user_id;    // "user-serial" carries both; without "-" the serial below counts
        std::string serial;
        std::string key_id;     // names the state files; sent as "keyId"
        std::string key;        // hexadecimal text, 128 digits
        std::string counter;    // decimal text of the starting counter
        std::string path;       // directory of the state files; empty: the current directory
        std::string spare_path; // not read
        bool use_key_id = true; // false: the login names the application and device instead
    };

    using FailureCallback = std::function<void(const std::string&)>;

    // Results of one login attempt.
    static constexpr int OTP_OK = 0;
    // No verdict: nothing was sent (state files, certificates, network), nothing came back, or
    // the service failed internally. A password that was sent is used up all the same: its
    // counter was stored as consumed before the request left, and the next attempt uses the
    // next one.
    static constexpr int OTP_NOT_ANSWERED = -61;
    // The service answered and refused, or its answer was unusable; the counter was consumed.
    static constexpr int OTP_REFUSED = -64;

    // Results of setup_otp_session_renew.
    static constexpr int RENEW_AT_EXPIRY = 0;
    static constexpr int RENEW_DEFAULT_EXPIRY = 1;
    static constexpr int RENEW_ALREADY_EXPIRED = 2;

    static constexpr unsigned NO_TIMER = 0xFFFFFFFFu;
    // Session lifetime assumed when the login cookie names no usable expiry.
    static constexpr long DEFAULT_SESSION_SECONDS = 43199;
    static constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{10000};

    OtpAuthenticator();
    ~OtpAuthenticator();

    // The renewal timer carries this object's address.
    OtpAuthenticator(const OtpAuthenticator&) = delete;
    OtpAuthenticator& operator=(const OtpAuthenticator&) = delete;

    // Paths, key and counter, user and serial. The key and counter come from the input when
    // force_input is set or no readable counter file exists (the file is then written from
    // them), else from the file.
    void set_connection_info(const ConnectionInfo& credentials, bool force_input);
    void set_otp_endpoints(const std::string& host, const std::string& path, const std::string& header_name);
    void set_brel_endpoints(const std::string& host, const std::string& path);

    // Bound for each network step: host-name look-up, connect, handshake, write, read and TLS
    // shutdown. A step that runs out fails like a broken connection.
    void set_request_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // One bound for everything the owner asks until it is cleared: each network step gets the
    // request time-out or the time left, whichever is shorter, and once the deadline has passed
    // no login attempt and no token request starts (no counter is used up). The renewal timer's
    // login ignores it: a renewal comes long after the owner's wait has ended.
    // time_point::max() means none, the default.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    void clear_deadline() { m_deadline = std::chrono::steady_clock::time_point::max(); }

    // Logs in (up to five attempts). An empty callback is refused with "Callback must not be
    // null"; otherwise it is kept and called when renewing the session fails later.
    bool authenticate(std::string& err, FailureCallback on_failure);
    // Up to five attempts back to back: OTP_OK, or the last attempt's result. When the deadline
    // passes, no further attempt starts: OTP_NOT_ANSWERED with "Deadline passed before the login
    // completed".
    int authenticate_otp(std::string& err);
    // One attempt: OTP_OK, OTP_NOT_ANSWERED or OTP_REFUSED, with the reason in err. The
    // attempt fails ("Failed to write counter file") without sending anything when the counter
    // file cannot be rewritten to show its password as used, and (OTP_NOT_ANSWERED, "Deadline
    // passed before the login completed") when the deadline passed before its password left.
    int make_otp_request(std::string& err);
    // HMAC-SHA-512 of the counter (8 bytes, big-endian) under the key: 128 upper-case hex
    // digits. next becomes counter + 1.
    std::string generate_otp(int64_t counter, int64_t& next);

    // The data-feed token of the current session: true and the answer's body for status 200.
    // Nothing is asked once the deadline has passed ("Deadline passed before the data-feed
    // token was fetched").
    bool get_datafeed_token(std::string& token, std::string& err);

    std::string get_otp_auth_token() const;
    // Forgets the session (cookie, token, id, expiry) and its renewal timer; the credentials,
    // counter and endpoints stay.
    void clear_otp_session();
    void cancel_otp_timer();

    // Files the renewal timer for the session's expiry, replacing a pending one.
    int setup_otp_session_renew();
    // Renewal handler: logs in again; a failure is reported through the failure callback.
    void renew_otp_session(unsigned id);
    static void on_otp_session_expire(unsigned id, void* closure, long seconds, int milliseconds);
    // The queue that holds the renewal timer. Nothing drives it by itself: an owner that wants
    // the renewal dispatches it from the thread that uses this authenticator.
    TimerManager& timer_manager() { return m_timer_manager; }

    bool read_counter_file(std::string& key, std::string& counter);
    bool read_counter_file(std::string& key, int64_t& counter);
    bool write_counter_file(const std::string& key, const std::string& counter);
    bool write_counter_file(const std::string& key, int64_t counter);
    bool write_session_file(const std::string& token, const std::string& session_id, const std::string& expiry);
    bool read_session_file(std::string& token, std::string& session_id, std::string& expiry);

    // Current state, for the owner's diagnostics.
    int64_t get_counter() const { return m_counter; }
    const std::string& get_cookie() const { return m_cookie; }
    const std::string& get_session_id() const { return m_session_id; }
    const std::string& get_expire_time() const { return m_expire_time; }
    unsigned get_timer_id() const { return m_timer_id; }
    const std::string& get_counter_file() const { return m_counter_file; }
    const std::string& get_session_file() const { return m_session_file; }
    const std::string& get_user() const { return m_user; }
    const std::string& get_serial() const { return m_serial; }
    const std::string& get_key() const { return m_key; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // The attempts of authenticate_otp and the attempt of make_otp_request, bounded by the
    // given deadline rather than the owner's, which renewal does not heed.
    int login(std::string& err, Deadline deadline);
    int login_attempt(std::string& err, Deadline deadline);

    mutable std::mutex m_mutex;
    std::string m_user;
    std::string m_serial;
    std::string m_key;
    std::string m_key_id;
    std::string m_counter_file;
    std::string m_session_file;
    std::string m_session_id;
    std::string m_cookie;
    std::string m_otp_auth_token;
    std::string m_expire_time;
    unsigned m_timer_id = NO_TIMER;
    int64_t m_counter = 0;
    bool m_use_key_id = true;
    TimerManager m_timer_manager;
    FailureCallback m_on_failure;
    std::string m_otp_host;
    std::string m_otp_path;
    std::string m_token_header;
    std::string m_brel_host;
    std::string m_brel_path;
    std::chrono::milliseconds m_timeout = DEFAULT_REQUEST_TIMEOUT;
    Deadline m_deadline = Deadline::max();
};

} // namespace vorn
