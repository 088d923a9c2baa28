#include "OtpAuthenticator.h"

#include "OtpAuthenticator_internal.h"

#include "vorn_log.h"
#include "vorn_string_utils.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace vorn {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

// Sent as is by every client of these services, whatever HTTP library is linked.
constexpr const char* k_user_agent = "Boost.Beast/306";
constexpr const char* k_token_header = "X-Qvd-Auth-Token";
constexpr const char* k_session_header = "X-Qvd-QvdSessionId";
constexpr const char* k_request_key_header = "X-Vistamere-Request-Key";
constexpr const char* k_cookie_time_format = "%a, %d-%b-%Y %H:%M:%S GMT";
constexpr size_t k_mac_key_size = 64;
constexpr int k_login_attempts = 5;
// The timer queue counts milliseconds in 32 bits; a later expiry renews early instead of
// wrapping to a delay that fires almost at once.
constexpr int64_t k_max_timer_ms = std::numeric_limits<int32_t>::max();
// A counter file holds a 128-digit key and a number; anything this large is not one.
constexpr std::streamsize k_max_counter_file_size = 1 << 20;

constexpr const char* k_login_deadline_passed = "Deadline passed before the login completed";
constexpr const char* k_token_deadline_passed = "Deadline passed before the data-feed token was fetched";

const char* const k_day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t plus_one(int64_t counter)
{
    // The counter is a 64-bit two's-complement number on the wire; stepping past the top wraps.
    return static_cast<int64_t>(static_cast<uint64_t>(counter) + 1u);
}

std::string state_file_prefix(const std::string& dir, const std::string& key_id)
{
    return dir.empty() ? key_id : dir + "/" + key_id;
}

// A host or path goes into the request line and the Host field verbatim; white space or a
// control character would split or end them.
bool is_request_safe(const std::string& text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

std::string error_text(const beast::error_code& ec)
{
    std::ostringstream os;
    os << ec.value() << " (" << ec.message() << ")";
    return os.str();
}

using SteadyClock = std::chrono::steady_clock;

bool has_passed(SteadyClock::time_point deadline)
{
    return deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline;
}

// The bound of each network step of one request: the request time-out, cut to the time left
// until the deadline. A step that starts with no time left fails at once with a time-out.
class StepBound {
public:
    StepBound(std::chrono::milliseconds timeout, SteadyClock::time_point deadline)
        : m_timeout(timeout), m_deadline(deadline)
    {
    }

    std::chrono::milliseconds next() const
    {
        if (m_deadline == SteadyClock::time_point::max()) return m_timeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - SteadyClock::now());
        return std::max(std::chrono::milliseconds(0), std::min(left, m_timeout));
    }

    bool has_passed() const { return vorn::has_passed(m_deadline); }

private:
    std::chrono::milliseconds m_timeout;
    SteadyClock::time_point m_deadline;
};

// A client context that trusts the system's default certificates (SSL_CERT_FILE and
// SSL_CERT_DIR apply) and negotiates the protocol version.
bool make_tls_context(ssl::context& ctx, std::string& err)
{
    beast::error_code ec;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
    if (!ec) ctx.set_default_verify_paths(ec);
    if (!ec) ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
        err = "Error loading default certificates";
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }
    return true;
}

// Runs one asynchronous step on the request's private context until it completes. The
// stream's expiry, set by the caller, ends a step that takes too long with a time-out error.
template <class Start>
beast::error_code run_step(asio::io_context& ioc, Start&& start)
{
    beast::error_code result = asio::error::operation_aborted;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
}

std::atomic<otp_internal::AddressLookup> g_address_lookup{&::getaddrinfo};

// What one look-up thread hands back. Shared with the thread, so that a caller that stopped
// waiting leaves it to the thread to free.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    int result = 0;
    int error_number = 0;
    addrinfo* addresses = nullptr;

    ~PendingLookup()
    {
        if (addresses != nullptr) ::freeaddrinfo(addresses);
    }
};

// The look-up's failures as the socket library names them.
beast::error_code lookup_error(int result, int error_number)
{
    switch (result) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_SYSTEM: return beast::error_code(error_number, boost::system::system_category());
    default: return asio::error::host_not_found;
    }
}

// The host's TCP addresses for "https", of the address families configured here. getaddrinfo
// has no time-out of its own and a resolver that never answers would hold the caller for as
// long as it likes; so it runs on a thread of its own, which the caller waits for until the
// deadline and then leaves behind. A late answer is freed by that thread.
beast::error_code resolve_host(const std::string& host, std::chrono::milliseconds timeout,
                               std::vector<asio::ip::tcp::endpoint>& endpoints)
{
    auto pending = std::make_shared<PendingLookup>();
    const otp_internal::AddressLookup lookup = g_address_lookup.load();
    std::thread([pending, host, lookup] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* addresses = nullptr;
        const int result = lookup(host.c_str(), "https", &hints, &addresses);
        const int error_number = errno;
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->result = result;
        pending->error_number = error_number;
        pending->addresses = addresses;
        pending->done = true;
        pending->answered.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->answered.wait_for(lock, timeout, [&] { return pending->done; })) return beast::error::timeout;
    if (pending->result != 0) return lookup_error(pending->result, pending->error_number);
    for (const addrinfo* a = pending->addresses; a != nullptr; a = a->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        if (a->ai_addr == nullptr || a->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    return endpoints.empty() ? beast::error_code(asio::error::host_not_found) : beast::error_code();
}

// Resolves, connects and handshakes. The peer must present a certificate that chains to the
// trusted certificates and names `host`.
bool setup_ssl_stream(SslStream& stream, asio::io_context& ioc, const std::string& host, std::string& err,
                      const StepBound& bound)
{
    std::vector<asio::ip::tcp::endpoint> endpoints;
    beast::error_code ec = resolve_host(host, bound.next(), endpoints);
    if (ec) {
        err = "Error resolving host: " + host;
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }

    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(bound.next());
    ec = run_step(ioc, [&](auto handler) { tcp.async_connect(endpoints, std::move(handler)); });
    if (ec) {
        err = "Error connecting to host: " + host;
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }

    // Server name indication carries host names only, never address literals.
    beast::error_code not_address;
    asio::ip::make_address(host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        ec.assign(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    if (!ec) stream.set_verify_callback(ssl::host_name_verification(host), ec);
    if (!ec) {
        tcp.expires_after(bound.next());
        ec = run_step(ioc, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); });
    }
    if (ec) {
        err = "Error during ssl handshake with host: " + host;
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }
    return true;
}

// Sends the request and reads the whole answer, then closes the TLS session. `service` names
// the peer in error texts ("otp", "brel").
template <class Request>
bool exchange(SslStream& stream, asio::io_context& ioc, Request& request, http::response<http::string_body>& response,
              const std::string& host, const char* service, std::string& err, const StepBound& bound)
{
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_after(bound.next());
    beast::error_code ec =
        run_step(ioc, [&](auto handler) { http::async_write(stream, request, std::move(handler)); });
    if (ec) {
        err = std::string("Error sending request to ") + service + " host: " + host;
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }

    beast::flat_buffer buffer;
    tcp.expires_after(bound.next());
    ec = run_step(ioc, [&](auto handler) { http::async_read(stream, buffer, response, std::move(handler)); });
    if (ec) {
        err = std::string("Error receiving response from ") + service + " host: " + host;
        VORN_ERROR(err << ", err:" << error_text(ec));
        return false;
    }

    // The answer is complete and was acted on by the service (a login consumed its password),
    // so how the TLS session ends cannot change the outcome. Many servers close without a
    // close notification, which shows here as a truncated stream.
    tcp.expires_after(bound.next());
    ec = run_step(ioc, [&](auto handler) { stream.async_shutdown(std::move(handler)); });
    if (ec && ec != ssl::error::stream_truncated && ec != asio::error::eof) {
        VORN_WARN("TLS shutdown with " << service << " host " << host
                                       << " failed after the answer was read, err:" << error_text(ec));
    }
    return true;
}

} // namespace

namespace otp_internal {

bool parse_counter_text(const std::string& text, int64_t& value)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return false;
    }
    if (first == last) return false;
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
}

// Quotes, backslashes and control characters escaped as the JSON grammar requires; other bytes
// (UTF-8 included) pass unchanged.
std::string json_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

void find_session_value(std::string& out, const std::string& cookie, const std::string& key,
                        const std::string& start_delimiters, const std::string& end_delimiters)
{
    out.clear();
    const auto at = cookie.find(key);
    if (at == std::string::npos) return;
    const auto start = at + key.size();
    // A key followed by anything but its delimiter has no value of its own; taking the next
    // attribute's value instead would make up a session id or expiry.
    if (start >= cookie.size() || start_delimiters.find(cookie[start]) == std::string::npos) return;
    const auto end = cookie.find_first_of(end_delimiters, start + 1);
    out = cookie.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

namespace {

class CookieTimeParser {
public:
    explicit CookieTimeParser(const std::string& text) : m_text(text) {}

    time_t parse()
    {
        std::tm tm{};
        for (const char* f = k_cookie_time_format; *f != '\0'; ++f) {
            if (*f == '%') {
                ++f;
                if (!field(*f, tm)) break;
            } else if (std::isspace(static_cast<unsigned char>(*f))) {
                skip_space();
            } else {
                if (m_pos >= m_text.size() || m_text[m_pos] != *f) break;
                ++m_pos;
            }
        }
        return timegm(&tm);
    }

private:
    void skip_space()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
    }

    bool number(int max_digits, int low, int high, int& out)
    {
        skip_space();
        int value = 0;
        int digits = 0;
        while (digits < max_digits && m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            value = value * 10 + (m_text[m_pos] - '0');
            ++m_pos;
            ++digits;
        }
        if (digits == 0 || value < low || value > high) return false;
        out = value;
        return true;
    }

    template <size_t N>
    bool name(const char* const (&names)[N], int& out)
    {
        if (m_pos + 3 > m_text.size()) return false;
        for (size_t i = 0; i < N; ++i) {
            if (strncasecmp(m_text.c_str() + m_pos, names[i], 3) == 0) {
                m_pos += 3;
                out = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    bool field(char conversion, std::tm& tm)
    {
        int value = 0;
        switch (conversion) {
        case 'a': return name(k_day_names, tm.tm_wday);
        case 'b':
            if (!name(k_month_names, value)) return false;
            tm.tm_mon = value;
            return true;
        case 'd':
            if (!number(2, 1, 31, value)) return false;
            tm.tm_mday = value;
            return true;
        case 'Y':
            if (!number(4, 0, 9999, value)) return false;
            tm.tm_year = value - 1900;
            return true;
        case 'H':
            if (!number(2, 0, 23, value)) return false;
            tm.tm_hour = value;
            return true;
        case 'M':
            if (!number(2, 0, 59, value)) return false;
            tm.tm_min = value;
            return true;
        case 'S':
            if (!number(2, 0, 61, value)) return false;
            tm.tm_sec = value;
            return true;
        default: return false;
        }
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

} // namespace

time_t parse_cookie_time(const std::string& text)
{
    return CookieTimeParser(text).parse();
}

std::string format_cookie_time(time_t when)
{
    std::tm tm{};
    gmtime_r(&when, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", k_day_names[tm.tm_wday % 7],
                  tm.tm_mday, k_month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// Replaces `path` whole: the bytes go to a fresh owner-only file beside it, which is flushed to
// disk and renamed over the old one, so a crash or a full disk leaves either the old or the new
// file, never a cut one. The key in the counter file is a secret; 0600 keeps it the owner's.
bool replace_file(const std::string& path, const std::string& content)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself becomes durable with its directory.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

AddressLookup set_address_lookup(AddressLookup lookup)
{
    return g_address_lookup.exchange(lookup != nullptr ? lookup : &::getaddrinfo);
}

} // namespace otp_internal

using namespace otp_internal;

OtpAuthenticator::OtpAuthenticator() = default;

OtpAuthenticator::~OtpAuthenticator() = default;

void OtpAuthenticator::set_connection_info(const ConnectionInfo& credentials, bool force_input)
{
    m_key_id = credentials.key_id;
    m_use_key_id = credentials.use_key_id;
    const std::string prefix = state_file_prefix(credentials.path, credentials.key_id);
    m_counter_file = prefix + ".data";
    m_session_file = prefix + "-Session.data";

    if (force_input || !read_counter_file(m_key, m_counter)) {
        if (!parse_counter_text(credentials.counter, m_counter)) {
            VORN_ERROR(credentials.counter << " is not a valid counter value");
            m_counter = 0;
        }
        m_key = credentials.key;
        if (force_input) {
            VORN_INFO("Flag force_input is set to true, will use the inputted counter value and overwrite the "
                      "value in current counter file if it exists");
        } else {
            VORN_INFO("No existing counter file found");
        }
        if (write_counter_file(m_key, m_counter)) {
            VORN_INFO("Created a new counter file " << m_counter_file);
        } else {
            VORN_ERROR("Unable to write to counter file " << m_counter_file);
        }
    } else {
        VORN_INFO("Found an existing counter file, use the values in the file instead. If this is not desired, "
                  "pls set the flag force_input as true");
    }

    const auto dash = credentials.user_id.find('-');
    if (dash == std::string::npos) {
        m_user = credentials.user_id;
        m_serial = credentials.serial;
    } else {
        m_user = credentials.user_id.substr(0, dash);
        m_serial = credentials.user_id.substr(dash + 1);
    }
}

void OtpAuthenticator::set_otp_endpoints(const std::string& host, const std::string& path,
                                         const std::string& header_name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_otp_host = host;
    m_otp_path = path;
    m_token_header = header_name;
}

void OtpAuthenticator::set_brel_endpoints(const std::string& host, const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_brel_host = host;
    m_brel_path = path;
}

bool OtpAuthenticator::authenticate(std::string& err, FailureCallback on_failure)
{
    if (!on_failure) {
        err = "Callback must not be null";
        return false;
    }
    m_on_failure = std::move(on_failure);
    return authenticate_otp(err) == OTP_OK;
}

int OtpAuthenticator::authenticate_otp(std::string& err)
{
    return login(err, m_deadline);
}

int OtpAuthenticator::login(std::string& err, Deadline deadline)
{
    int result = OTP_NOT_ANSWERED;
    for (int attempt = 1; attempt <= k_login_attempts; ++attempt) {
        if (has_passed(deadline)) {
            err = k_login_deadline_passed;
            VORN_ERROR("OTP authentication stopped after " << attempt - 1 << " attempt(s): " << err);
            return OTP_NOT_ANSWERED;
        }
        result = login_attempt(err, deadline);
        if (result == OTP_OK) return OTP_OK;
        VORN_ERROR("Attempt #" << attempt << " to perform OTP authentication failed, err: " << err);
    }
    VORN_ERROR("OTP authentication failed " << k_login_attempts
                                            << " times, please check your credential or re-sync the OTP key and counter");
    return result;
}

std::string OtpAuthenticator::generate_otp(int64_t counter, int64_t& next)
{
    // Hex digits of either case count, anything else is skipped, and an odd last digit is
    // dropped. A shorter key is padded with zero bytes, which HMAC would do by itself.
    std::string decoded;
    CryptoPP::StringSource decode(m_key, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(decoded)));
    CryptoPP::byte mac_key[k_mac_key_size] = {};
    std::memcpy(mac_key, decoded.data(), std::min(decoded.size(), k_mac_key_size));

    CryptoPP::byte message[8];
    const auto bits = static_cast<uint64_t>(counter);
    for (int i = 0; i < 8; ++i) message[i] = static_cast<CryptoPP::byte>(bits >> (56 - 8 * i));

    CryptoPP::HMAC<CryptoPP::SHA512> hmac(mac_key, sizeof mac_key);
    CryptoPP::byte digest[CryptoPP::SHA512::DIGESTSIZE];
    hmac.CalculateDigest(digest, message, sizeof message);

    std::string otp;
    CryptoPP::ArraySource encode(digest, sizeof digest, true,
                                 new CryptoPP::HexEncoder(new CryptoPP::StringSink(otp), true));
    next = plus_one(counter);
    // Debug lines end up in files and support tickets; the password would log the user in.
    VORN_CATDEBUG(DEB_APP, "OTP for counter " << counter << ": " << mask_secret(otp));
    return otp;
}

int OtpAuthenticator::make_otp_request(std::string& err)
{
    return login_attempt(err, m_deadline);
}

int OtpAuthenticator::login_attempt(std::string& err, Deadline deadline)
{
    const StepBound bound(m_timeout, deadline);
    if (bound.has_passed()) {
        err = k_login_deadline_passed;
        VORN_ERROR(err);
        return OTP_NOT_ANSWERED;
    }
    int64_t counter = 0;
    if (!read_counter_file(m_key, counter)) {
        err = "Failed to read counter file";
        return OTP_NOT_ANSWERED;
    }
    std::string host;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_otp_host;
        path = m_otp_path;
    }

    try {
        if (!is_request_safe(host) || !is_request_safe(path)) {
            err = "Invalid otp endpoint: host \"" + host + "\", path \"" + path + "\"";
            VORN_ERROR(err);
            return OTP_NOT_ANSWERED;
        }
        ssl::context ctx(ssl::context::tls_client);
        if (!make_tls_context(ctx, err)) return OTP_NOT_ANSWERED;
        asio::io_context ioc;
        SslStream stream(ioc, ctx);
        if (!setup_ssl_stream(stream, ioc, host, err, bound)) return OTP_NOT_ANSWERED;
        // A password that has not left yet is not spent: the counter stays for the next login.
        if (bound.has_passed()) {
            err = k_login_deadline_passed;
            VORN_ERROR(err);
            return OTP_NOT_ANSWERED;
        }

        int64_t next = 0;
        const std::string otp = generate_otp(counter, next);
        // A password is used up once it may have reached the service, whatever comes back (an
        // internal error included) or if nothing does: it is never offered again. So the next
        // counter is stored before the request leaves, and a counter that cannot be stored
        // stops the attempt, or a restart would read this password's counter back.
        if (!write_counter_file(m_key, next)) {
            err = "Failed to write counter file";
            return OTP_NOT_ANSWERED;
        }
        m_counter = next;
        const auto body = [&](const std::string& password) {
            std::string text = "{\"username\":\"" + json_escape(m_user) + "\",\"serial\":\"" + json_escape(m_serial) +
                               "\",\"otp\":\"" + password + "\"";
            if (m_use_key_id) {
                text += ",\"keyId\":\"" + json_escape(m_key_id) + "\"}";
            } else {
                text += ",\"appId\":\"STAT\",\"deviceId\":\"00000000-0000-0000-0000-000000000000\"}";
            }
            return text;
        };

        http::request<http::string_body> request{http::verb::post, "/" + path, 11};
        request.set(http::field::host, host);
        request.set(http::field::content_type, "application/json");
        request.set(http::field::user_agent, k_user_agent);
        request.body() = body(otp);
        request.prepare_payload();

        http::response<http::string_body> response;
        if (!exchange(stream, ioc, request, response, host, "otp", err, bound)) return OTP_NOT_ANSWERED;

        const unsigned status = response.result_int();
        const std::string reason(response.reason());
        if (status == 500) {
            err = "OTP auth server internal error";
            std::ostringstream sent;
            sent << request.base() << body(mask_secret(otp));
            VORN_ERROR(err << ", request: " << sent.str());
            return OTP_NOT_ANSWERED;
        }

        if (status == 401) {
            const auto key = response.find(k_request_key_header);
            const std::string request_key = key == response.end() ? std::string() : std::string(key->value());
            VORN_ERROR("OTP Authentication failed, brel request key: " << request_key << ", status:" << reason);
            err = "OTP authentication failed";
            return OTP_REFUSED;
        }
        if (status != 200) {
            err = "Unknown status: " + reason + " - " + std::to_string(status);
            VORN_ERROR(err);
            return OTP_REFUSED;
        }

        const auto token = response.find(k_token_header);
        if (token == response.end()) {
            VORN_ERROR("OTP Authentication failed, No auth token found, status:" << reason);
            err = "OTP Authentication failed";
            return OTP_REFUSED;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_otp_auth_token = std::string(token->value());
        }
        const auto cookie = response.find(http::field::set_cookie);
        if (cookie == response.end()) {
            VORN_ERROR("OTP Authentication failed, No cookie found, status:" << reason);
            err = "OTP Authentication failed";
            return OTP_REFUSED;
        }
        m_cookie = std::string(cookie->value());
        VORN_INFO("OTP Authentication successful");
        VORN_CATDEBUG(DEB_APP, "OTP Cookie: " << mask_secret(m_cookie));

        find_session_value(m_expire_time, m_cookie, "Expires", "=", ";");
        if (!m_expire_time.empty()) {
            VORN_INFO("Current OTP session expires at " << m_expire_time);
        } else {
            VORN_ERROR("No expire time found in the OTP cookie, use default value: " << DEFAULT_SESSION_SECONDS
                                                                                    << " seconds");
        }
        if (setup_otp_session_renew() == RENEW_ALREADY_EXPIRED) {
            VORN_ERROR("OTP auth service returned cookie that was already expired");
            err = "OTP Authentication failed";
            return OTP_REFUSED;
        }
        find_session_value(m_session_id, m_cookie, "QvdSessionId", "=", ";");
        if (m_session_id.empty()) {
            VORN_ERROR("No QvdSessionId found in the OTP cookie");
            // No session came of this login, so there is nothing to renew.
            cancel_otp_timer();
            err = "OTP Authentication failed";
            return OTP_REFUSED;
        }
        write_session_file(m_otp_auth_token, m_session_id, m_expire_time);
        return OTP_OK;
    } catch (const std::exception& e) {
        err = std::string("Exception thrown: ") + e.what();
        VORN_ERROR(err);
        return OTP_REFUSED;
    }
}

bool OtpAuthenticator::get_datafeed_token(std::string& token, std::string& err)
{
    std::string host;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_brel_host;
        path = m_brel_path;
    }
    const StepBound bound(m_timeout, m_deadline);
    if (bound.has_passed()) {
        err = k_token_deadline_passed;
        VORN_ERROR(err);
        return false;
    }
    try {
        if (!is_request_safe(host) || !is_request_safe(path)) {
            err = "Invalid brel endpoint: host \"" + host + "\", path \"" + path + "\"";
            VORN_ERROR(err);
            return false;
        }
        ssl::context ctx(ssl::context::tls_client);
        if (!make_tls_context(ctx, err)) return false;
        asio::io_context ioc;
        SslStream stream(ioc, ctx);
        if (!setup_ssl_stream(stream, ioc, host, err, bound)) return false;

        http::request<http::empty_body> request{http::verb::get, "/" + path, 11};
        request.set(http::field::host, host);
        request.set(k_session_header, m_session_id);
        request.set(k_token_header, get_otp_auth_token());
        request.set(http::field::user_agent, k_user_agent);

        http::response<http::string_body> response;
        if (!exchange(stream, ioc, request, response, host, "brel", err, bound)) return false;

        switch (response.result_int()) {
        case 200: token = response.body(); return true;
        case 401: err = "Error authenticating: " + response.body(); break;
        default: err = "Could not communicate with brel: " + response.body(); break;
        }
    } catch (const std::exception& e) {
        err = std::string("Exception thrown: ") + e.what();
    }
    VORN_ERROR(err);
    return false;
}

std::string OtpAuthenticator::get_otp_auth_token() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_otp_auth_token;
}

void OtpAuthenticator::clear_otp_session()
{
    m_cookie.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_otp_auth_token.clear();
    }
    m_session_id.clear();
    m_expire_time.clear();
    cancel_otp_timer();
}

void OtpAuthenticator::cancel_otp_timer()
{
    if (m_timer_id != NO_TIMER) {
        const int rc = m_timer_manager.remove_timer(m_timer_id);
        if (rc != 0) VORN_ERROR("Remove OTP timer failed, err:" << rc);
    }
    m_timer_id = NO_TIMER;
}

int OtpAuthenticator::setup_otp_session_renew()
{
    // The new session replaces the old one; its timer would renew a session that is gone.
    cancel_otp_timer();

    time_t expiry = parse_cookie_time(m_expire_time);
    const time_t now = std::time(nullptr);
    int result = RENEW_AT_EXPIRY;
    int64_t delay_ms = 0;
    if (expiry < 0) {
        expiry = now + DEFAULT_SESSION_SECONDS;
        m_expire_time = format_cookie_time(expiry);
        delay_ms = DEFAULT_SESSION_SECONDS * 1000;
        result = RENEW_DEFAULT_EXPIRY;
    } else if (expiry > now) {
        const int64_t seconds = static_cast<int64_t>(expiry) - now;
        delay_ms = seconds > k_max_timer_ms / 1000 ? k_max_timer_ms : seconds * 1000;
    } else {
        return RENEW_ALREADY_EXPIRED;
    }

    unsigned id = NO_TIMER;
    const int rc = m_timer_manager.add_timer(static_cast<unsigned>(delay_ms), &OtpAuthenticator::on_otp_session_expire,
                                             this, &id);
    if (rc != 0) {
        VORN_ERROR("Unable to set OTP session renewal timer, err:" << rc);
    } else {
        m_timer_id = id;
    }
    return result;
}

void OtpAuthenticator::renew_otp_session(unsigned id)
{
    if (m_timer_id == NO_TIMER) {
        const std::string reason = "Session contains invalid timer id";
        VORN_ERROR(reason);
        clear_otp_session();
        if (m_on_failure) m_on_failure(reason);
        return;
    }
    if (id != m_timer_id) {
        VORN_ERROR("Wrong timer call, passed timer id (" << id << ") does not match session's timer id ("
                                                         << m_timer_id << ")");
        return;
    }
    VORN_INFO("Current OTP session expires! Trying to renew.");
    // The timer that fired has done its work; whether the queue already dropped it or would
    // run it again, it goes quietly.
    m_timer_manager.remove_timer(m_timer_id);
    m_timer_id = NO_TIMER;
    clear_otp_session();
    std::string err;
    // The owner's deadline bounded its own wait, which ended long before the session expired.
    if (login(err, Deadline::max()) != OTP_OK) {
        VORN_ERROR("Renewing OTP session failed, disconnect the connection to server");
        if (m_on_failure) m_on_failure(err);
    } else {
        VORN_INFO("OTP session is renewed, it will expire at " << m_expire_time);
    }
}

void OtpAuthenticator::on_otp_session_expire(unsigned id, void* closure, long, int)
{
    static_cast<OtpAuthenticator*>(closure)->renew_otp_session(id);
}

bool OtpAuthenticator::read_counter_file(std::string& key, std::string& counter)
{
    key.clear();
    counter.clear();
    std::ifstream in(m_counter_file, std::ios::binary);
    std::string content;
    if (in) {
        // One byte more than any sane file, to tell a huge file from one that just fits.
        content.resize(static_cast<size_t>(k_max_counter_file_size) + 1);
        in.read(content.data(), k_max_counter_file_size + 1);
        content.resize(static_cast<size_t>(in.gcount()));
    }
    if (!in.is_open() || in.bad()) {
        VORN_ERROR("Unable to read OTP counter file " << m_counter_file);
        return false;
    }
    const auto newline = content.find('\n');
    if (content.size() > static_cast<size_t>(k_max_counter_file_size) || newline == std::string::npos ||
        newline + 1 == content.size()) {
        VORN_ERROR("Malformed OTP counter file " << m_counter_file);
        return false;
    }
    std::string first = content.substr(0, newline);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.empty()) return false;
    key = std::move(first);
    counter = content.substr(newline + 1);
    return true;
}

bool OtpAuthenticator::read_counter_file(std::string& key, int64_t& counter)
{
    std::string text;
    const bool ok = read_counter_file(key, text);
    // strtoll: leading white space skipped, reading stops at the first character that cannot
    // continue the number, an overflow gives the nearest limit.
    counter = std::strtoll(text.c_str(), nullptr, 10);
    return ok;
}

bool OtpAuthenticator::write_counter_file(const std::string& key, const std::string& counter)
{
    if (!replace_file(m_counter_file, key + "\n" + counter)) {
        VORN_ERROR("Unable to write OTP counter file " << m_counter_file);
        return false;
    }
    return true;
}

bool OtpAuthenticator::write_counter_file(const std::string& key, int64_t counter)
{
    return write_counter_file(key, std::to_string(counter));
}

bool OtpAuthenticator::write_session_file(const std::string& token, const std::string& session_id,
                                          const std::string& expiry)
{
    if (!replace_file(m_session_file, token + "\n" + session_id + "\n" + expiry)) {
        VORN_ERROR("Unable to write to " << m_session_file);
        return false;
    }
    return true;
}

bool OtpAuthenticator::read_session_file(std::string& token, std::string& session_id, std::string& expiry)
{
    token.clear();
    session_id.clear();
    expiry.clear();
    std::ifstream in(m_session_file);
    if (!in) {
        VORN_ERROR("Unable to read " << m_session_file);
        return false;
    }
    std::getline(in, token);
    std::getline(in, session_id);
    std::getline(in, expiry);
    if (token.empty() || session_id.empty() || expiry.empty()) {
        VORN_ERROR("Value in " << m_key_id << "-Session.data is empty");
        return false;
    }
    return true;
}

} // namespace vorn
