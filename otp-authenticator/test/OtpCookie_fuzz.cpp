// Fuzz target: arbitrary bytes are the cookie that the login service sets, read as the login
// client reads it for the session's expiry and id. Beyond "no crash", the target aborts when
//   - a value the client takes from the cookie is not the text behind the first occurrence of
//     its key and the '=' right after it, up to the next ';' or the end;
//   - a session id and an expiry placed in a cookie of the service's shape, among arbitrary
//     other attributes, are not found exactly;
//   - an expiry does not survive format-then-parse: an expiry that reads as a time, written in
//     the cookie's form and read again, is the same second (and writes as the same text), as is
//     every second from the year 0 to the year 9999 and the default expiry the client makes up.
#include "OtpAuthenticator.h"
#include "OtpAuthenticator_internal.h"

#include "tickwire_test_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace vorn;
using namespace vorn::otp_internal;

namespace {

const bool quiet = tickwire_test::discard_log_lines();

const std::string EXPIRES = "Expires";
const std::string SESSION_ID = "QvdSessionId";
// 9999-12-31 23:59:59 GMT: the last second the cookie's four-digit year can name.
constexpr int64_t LAST_SECOND = 253402300799;
// 0000-01-01 00:00:00 GMT.
constexpr int64_t FIRST_SECOND = -62167219200;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The cookie rule, written out here from its description.
std::string value_of(const std::string& cookie, const std::string& key)
{
    const size_t at = cookie.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    if (start >= cookie.size() || cookie[start] != '=')
        return "";
    const size_t end = cookie.find(';', start + 1);
    return cookie.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::string found(const std::string& cookie, const std::string& key)
{
    std::string out = "left over";
    find_session_value(out, cookie, key, "=", ";");
    return out;
}

void check_round_trip(time_t when)
{
    const std::string text = format_cookie_time(when);
    check(parse_cookie_time(text) == when);
    check(format_cookie_time(parse_cookie_time(text)) == text);
}

// Text without ';' and without `key`, so that it cannot end a value early or hold the key's
// first occurrence.
std::string without(std::string text, const std::string& key)
{
    std::erase(text, ';');
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.erase(at, key.size());
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)quiet;
    const std::string cookie(reinterpret_cast<const char*>(data), size);

    const std::string expiry = found(cookie, EXPIRES);
    check(expiry == value_of(cookie, EXPIRES));
    check(found(cookie, SESSION_ID) == value_of(cookie, SESSION_ID));
    const time_t when = parse_cookie_time(expiry);
    if (when >= 0)
        check_round_trip(when);

    // The service's shape: the session id first, the expiry among the attributes. The input
    // gives the other attributes, the id and the expiry, separated by NUL bytes.
    const size_t first = cookie.find('\0');
    const size_t second = first == std::string::npos ? std::string::npos : cookie.find('\0', first + 1);
    const std::string others = without(cookie.substr(0, first), EXPIRES);
    const std::string id =
        first == std::string::npos ? "1a2b3c" : without(cookie.substr(first + 1, second - first - 1), EXPIRES);
    const std::string expires = second == std::string::npos ? "Wed, 21-Oct-2026 07:28:00 GMT"
                                                            : without(cookie.substr(second + 1), EXPIRES);
    const std::string shaped =
        SESSION_ID + "=" + id + "; Path=/; " + others + "; " + EXPIRES + "=" + expires + "; Secure";
    check(found(shaped, SESSION_ID) == id);
    check(found(shaped, EXPIRES) == expires);

    // Any second the cookie can name, from the input's first eight bytes.
    int64_t raw = 0;
    if (size > 0)
        std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    const uint64_t span = static_cast<uint64_t>(LAST_SECOND - FIRST_SECOND) + 1;
    const int64_t second_of_range = FIRST_SECOND + static_cast<int64_t>(static_cast<uint64_t>(raw) % span);
    check_round_trip(static_cast<time_t>(second_of_range));
    // The expiry the client writes when the cookie names none.
    check_round_trip(std::time(nullptr) + OtpAuthenticator::DEFAULT_SESSION_SECONDS);
    return 0;
}
