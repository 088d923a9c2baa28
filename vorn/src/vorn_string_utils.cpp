/*
 * Converts numbers and bytes to decimal or hex text and back, matches dot-separated subjects
 * against patterns with wildcard tokens, and provides small string helpers. The parsers take an
 * explicit length and do not rely on a terminator. Short digit runs are summed directly; longer
 * ones go to the C library through a bounded, terminated copy. Hex decoding reads one 256-entry
 * lookup table in which a negative entry rejects the byte, and hex encoding of buffers reads a
 * table built at compile time. The only shared state is these constant tables.
 */
#include "vorn_string_utils.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

constexpr const char hex_digits[] = "0123456789ABCDEF";
constexpr const char hex_digits_lower[] = "0123456789abcdef";

// Entry n is 10^n and divides an n-digit fraction; callers keep n at most 9, inside the array.
constexpr double _denom[10] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// Built at compile time: byte b's two lowercase digits sit at text[2*b], so 0xAB (171) reads "ab"
// from text[342] and text[343].
struct HexLowerTable {
    char text[513];
    constexpr HexLowerTable() : text{}
    {
        for (int b = 0; b < 256; ++b) {
            text[2 * b] = hex_digits_lower[b >> 4];
            text[2 * b + 1] = hex_digits_lower[b & 15];
        }
        text[512] = '\0';
    }
};
constexpr HexLowerTable g_private_hex_lower_table;

// The fast paths handle this many significant digits without the C library.
constexpr size_t kFast32Digits = 9;
// Thirteen digits (at most 9,999,999,999,999) are far from uint64_t overflow and below 2^53, so
// they are also exact as a double.
constexpr size_t kFast64Digits = 13;

bool is_space(char ch)
{
    // Goes through unsigned char because std::isspace is undefined for negative values other than
    // EOF.
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

// Copies at most sizeof buffer - 1 bytes and terminates them, so a long text is cut to what
// fits instead of wrapping round to a few leading bytes.
template <size_t N>
void bounded_copy(char (&buf)[N], const char* c, size_t n)
{
    size_t len = std::min(n, N - 1);
    std::memcpy(buf, c, len);
    buf[len] = '\0';
}

template <class T>
T digits_value(const char* c, size_t n)
{
    // No digit check: callers pass digit strings, and this path must stay branch-free.
    T v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v * 10 + static_cast<T>(static_cast<T>(c[i]) - static_cast<T>('0'));
    return v;
}

template <class T>
size_t itoa_decimal(char* dest, T num)
{
    // Numbers below 1000 are written directly. Larger ones are built lowest digit first and then
    // reversed. dest needs room for up to 20 digits plus the terminator.
    if (num < 10) {
        dest[0] = static_cast<char>('0' + num);
        dest[1] = '\0';
        return 1;
    }
    if (num < 100) {
        dest[0] = static_cast<char>('0' + num / 10);
        dest[1] = static_cast<char>('0' + num % 10);
        dest[2] = '\0';
        return 2;
    }
    if (num < 1000) {
        dest[0] = static_cast<char>('0' + num / 100);
        dest[1] = static_cast<char>('0' + (num / 10) % 10);
        dest[2] = static_cast<char>('0' + num % 10);
        dest[3] = '\0';
        return 3;
    }
    size_t n = 0;
    while (num != 0) {
        dest[n++] = static_cast<char>('0' + num % 10);
        num /= 10;
    }
    std::reverse(dest, dest + n);
    dest[n] = '\0';
    return n;
}

// The do-while writes "0" for zero. A uint64_t needs at most 16 digits, so dest needs 17 bytes.
size_t itoa_hex(char* dest, uint64_t num, const char* digits)
{
    char tmp[32];
    size_t n = 0;
    do {
        tmp[n++] = digits[num & 15];
        num >>= 4;
    } while (num != 0);
    for (size_t i = 0; i < n; ++i)
        dest[i] = tmp[n - 1 - i];
    dest[n] = '\0';
    return n;
}

} // namespace

extern const int g_private_hex_translate_buffer[256];
// A negative entry means the byte is not a hex digit; every reader checks for that before using
// the value.
const int g_private_hex_translate_buffer[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x00
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x10
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x20
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, -1, -1, // 0x30
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x40
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x50
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x60
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x70
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x80
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x90
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xa0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xb0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xc0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xd0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xe0
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0xf0
};

// An odd length gives -1. Otherwise the result is the decoded size, so 10 characters need 5 bytes.
int hex_to_binary_buffer_size(size_t input_length)
{
    int len = static_cast<int>(static_cast<uint32_t>(input_length));
    if ((len & 1) != 0)
        return -1;
    return len / 2;
}

// dest_buf must hold input_size / 2 bytes. On a bad character, false is returned, but the bytes
// already decoded stay written.
bool hex_to_binary(void* dest_buf, const char* input, size_t input_size)
{
    if ((input_size & 1) != 0)
        return false;
    auto* out = static_cast<unsigned char*>(dest_buf);
    for (size_t i = 0; i < input_size; i += 2) {
        int hi = g_private_hex_translate_buffer[static_cast<unsigned char>(input[i])];
        int lo = g_private_hex_translate_buffer[static_cast<unsigned char>(input[i + 1])];
        if (hi < 0 || lo < 0)
            return false;
        *out++ = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

std::string to_hex_lower(const void* buff, size_t size)
{
    std::string out;
    out.reserve(2 * size);
    const auto* p = static_cast<const unsigned char*>(buff);
    for (size_t i = 0; i < size; ++i)
        out.append(&g_private_hex_lower_table.text[2 * p[i]], 2);
    return out;
}

// Decodes one byte from two hex characters, high digit first: for example, 16 * hi + lo. The
// result is -1 if either character is rejected.
int hextoint(char h1, char h2)
{
    int hi = g_private_hex_translate_buffer[static_cast<unsigned char>(h1)];
    int lo = g_private_hex_translate_buffer[static_cast<unsigned char>(h2)];
    if (hi < 0 || lo < 0)
        return -1;
    return hi * 16 + lo;
}

int strncasecmp(const char* s1, const char* s2, size_t n)
{
    return ::strncasecmp(s1, s2, n);
}

int strcasecmp(const char* s1, const char* s2)
{
    return ::strcasecmp(s1, s2);
}

// Returns the 1-based position of the lowest set bit, or 0 for zero: 8 gives 4.
int ffs(int i)
{
    return __builtin_ffs(i);
}

size_t itoa(char* dest, uint64_t num)
{
    return itoa_decimal(dest, num);
}

size_t itoa(char* dest, uint32_t num)
{
    return itoa_decimal(dest, num);
}

size_t itoa_base16(char* dest, uint64_t num)
{
    return itoa_hex(dest, num, hex_digits);
}

size_t itoa_base16_lower(char* dest, uint64_t num)
{
    return itoa_hex(dest, num, hex_digits_lower);
}

namespace {

// Leading blanks and zeros skipped, up to FastDigits digits are added up here; longer texts go
// through strtoull on a copy of at most BufSize - 1 bytes.
template <class T, size_t FastDigits, size_t BufSize>
T unsigned_value(const char* c, size_t size)
{
    // Leading zeros are skipped, so "000000000123" counts as three digits and takes the fast path.
    while (size > 0 && (*c == '0' || is_space(*c))) {
        ++c;
        --size;
    }
    if (size == 0)
        return 0;
    if (size <= FastDigits)
        return digits_value<T>(c, size);
    char buf[BufSize];
    bounded_copy(buf, c, size);
    // The result is cast to T, so a value too large for T keeps only its low bits.
    return static_cast<T>(std::strtoull(buf, nullptr, 10));
}

} // namespace

uint32_t fast_atoui32(const char* c, size_t size)
{
    return unsigned_value<uint32_t, kFast32Digits, 32>(c, size);
}

uint64_t fast_atoui64(const char* c, size_t size)
{
    return unsigned_value<uint64_t, kFast64Digits, 64>(c, size);
}

int64_t fast_atoi64(const char* c, size_t size)
{
    while (size > 0 && is_space(*c)) {
        ++c;
        --size;
    }
    if (size == 0)
        return 0;
    // The length compared here includes the sign. For "-42", fast_atoui64 of "42" gives 42, 0 - 42
    // wraps to 2^64 - 42 in unsigned arithmetic, and the cast yields -42.
    if (size <= kFast64Digits) {
        if (*c == '-')
            return static_cast<int64_t>(0ull - fast_atoui64(c + 1, size - 1));
        if (*c == '+')
            return static_cast<int64_t>(fast_atoui64(c + 1, size - 1));
        return static_cast<int64_t>(fast_atoui64(c, size));
    }
    char buf[64];
    bounded_copy(buf, c, size);
    return std::strtoll(buf, nullptr, 10);
}

double fast_atof(const char* ptr, size_t size)
{
    if (size == 0)
        return 0.0;
    // ".5": n is 1, and 5 / 10 gives 0.5. A fraction longer than 9 digits falls through to strtod.
    if (ptr[0] == '.') {
        size_t n = size - 1;
        if (n <= kFast32Digits)
            return fast_atoui32(ptr + 1, n) / _denom[n];
    } else {
        // The search starts after the first character, so a dot can only be found at p >= 1, and p
        // - 1 for a signed whole part never underflows.
        const void* dot = std::memchr(ptr + 1, '.', size - 1);
        // The whole part is read in 64 bits: prices and volumes above 2^31 are common.
        if (dot == nullptr)
            return static_cast<double>(fast_atoi64(ptr, size));
        size_t p = static_cast<size_t>(static_cast<const char*>(dot) - ptr);
        size_t n = size - p - 1;
        if (n <= kFast32Digits) {
            // "12.345": p is 2 and n is 3, frac is 345 / 1e3 = 0.345, and the whole part 12 gives
            // 12.345.
            double frac = fast_atoui32(ptr + p + 1, n) / _denom[n];
            if (ptr[0] == '-')
                return -static_cast<double>(fast_atoui64(ptr + 1, p - 1)) - frac;
            if (ptr[0] == '+')
                return static_cast<double>(fast_atoui64(ptr + 1, p - 1)) + frac;
            return static_cast<double>(fast_atoui64(ptr, p)) + frac;
        }
    }
    // Texts longer than 255 bytes are cut before strtod, so only their first 255 bytes are read.
    char buf[256];
    bounded_copy(buf, ptr, size);
    return std::strtod(buf, nullptr);
}

uint32_t strtoui32(const char* nptr, char** endptr, int base)
{
    return static_cast<uint32_t>(std::strtoul(nptr, endptr, base));
}

uint64_t strtoui64(const char* nptr, char** endptr, int base)
{
    return std::strtoull(nptr, endptr, base);
}

int64_t strtoi64(const char* nptr, char** endptr, int base)
{
    return std::strtoll(nptr, endptr, base);
}

// Subject and pattern are split on '.' and compared token by token. A pattern token starting with
// '*' matches any one token, and one starting with '+' or '>' matches all that remain. So
// "foo.bar" matches "foo.*", and "foo" matches "foo.+".
bool subjcmp(const char* a, const char* p)
{
    for (;;) {
        const char c = *p;
        if (c == '\0' && *a == '\0')
            return true;
        const char* a_dot = std::strchr(a, '.');
        const char* p_dot = std::strchr(p, '.');
        if (a_dot != nullptr) {
            // A '+' or '>' token here matches the subject's remaining tokens, even several.
            if (c == '+' || c == '>')
                return true;
            if (p_dot == nullptr)
                return false;
            const size_t a_len = static_cast<size_t>(a_dot - a);
            const size_t p_len = static_cast<size_t>(p_dot - p);
            // Tokens are compared by length and bytes, so "ab" does not match "abc" even though
            // one is a prefix of the other.
            if (c == '*' || (a_len == p_len && std::memcmp(a, p, a_len) == 0)) {
                a = a_dot + 1;
                p = p_dot + 1;
                continue;
            }
            return false;
        }
        // The subject is on its last token.
        if (p_dot != nullptr) {
            // Only a trailing "+" may match the nothing that follows the subject's last token.
            if (p_dot[1] != '+')
                return false;
            if (c == '*')
                return true;
            const size_t p_len = static_cast<size_t>(p_dot - p);
            return std::strlen(a) == p_len && std::memcmp(a, p, p_len) == 0;
        }
        if (c == '*' || c == '+' || c == '>')
            return true;
        return std::strcmp(p, a) == 0;
    }
}

// Alternatives are separated by '|'. Each one except the last is copied into a std::string so
// subjcmp gets a terminated token. The first alternative that matches wins.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects)
{
    const char* start = registered_subjects;
    for (;;) {
        const char* bar = std::strchr(start, '|');
        if (bar == nullptr)
            return subjcmp(actual_subj, start);
        std::string alternative(start, static_cast<size_t>(bar - start));
        if (subjcmp(actual_subj, alternative.c_str()))
            return true;
        start = bar + 1;
    }
}

// Leading dots are skipped first, then whatever follows the last '/', ':' or '\\' is returned:
// "./dir/file.c" gives "file.c", and ".hidden" gives "hidden".
const char* get_basename(const char* path)
{
    while (*path == '.')
        ++path;
    const char* base = path;
    for (const char* q = path; *q != '\0'; ++q) {
        if (*q == '/' || *q == ':' || *q == '\\')
            base = q + 1;
    }
    return base;
}

// Appends to dest without clearing it. An empty vector leaves dest unchanged, and a delimiter goes
// only between tokens.
void join(std::string* dest, const std::vector<std::string>& tokens, char delim)
{
    if (tokens.empty())
        return;
    dest->append(tokens[0]);
    for (size_t i = 1; i < tokens.size(); ++i) {
        dest->push_back(delim);
        dest->append(tokens[i]);
    }
}

std::string join(const std::vector<std::string>& tokens, char delim)
{
    std::string out;
    join(&out, tokens, delim);
    return out;
}

std::string mask_secret(const std::string& secret)
{
    constexpr size_t shown = 4;
    constexpr size_t shown_from = 16;
    // Only texts of 16 or more characters show their first 4 characters. A 20-character text gives
    // its first four characters then "...(20 chars)", and a 5-character text gives just "...(5
    // chars)".
    std::string out = secret.size() >= shown_from ? secret.substr(0, shown) : std::string();
    out += "...(" + std::to_string(secret.size()) + " chars)";
    return out;
}

} // namespace vorn
