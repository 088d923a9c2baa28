/*
 * Encodes and decodes base64 with optional CR LF breaks, percent-escapes and unescapes URL text,
 * splits URLs into scheme, authority, path, query and fragment, steps through path segments and
 * query pairs, and appends to delimited lists. Constexpr tables map bytes to base64 values and
 * mark the characters that escape_url leaves alone; hex digit values come from a table shared with
 * the string helpers. Every URL part that gets decoded goes through assign_unescaped, which copies
 * the part and unescapes it in place through unescape_url and unescape_from. In the split and
 * parse functions any output pointer may be null, and that part is then skipped.
 */
#include "vorn_base64.h"

#include "vorn_log.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace vorn {

// Digit values of the 256 bytes, -1 for non-hexadecimal ones (defined with the string helpers).
extern const int g_private_hex_translate_buffer[256];

namespace {

// Index i holds the character for the 6-bit value i.
constexpr const char b64charset[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Markers of the reverse table, above every alphabet value (0-63).
constexpr unsigned char kB64Pad = 100;  // '='
constexpr unsigned char kB64End = 101;  // the input ended while skipping
constexpr unsigned char kB64Skip = 102; // not in the alphabet: ignored

// Reverse table built at compile time. Every byte starts as kB64Skip, each alphabet character gets
// its value 0-63 and '=' gets kB64Pad. For example, 'A' maps to 0 and '/' to 63.
struct RevCharset {
    unsigned char v[256];
    constexpr RevCharset() : v{}
    {
        for (int i = 0; i < 256; ++i)
            v[i] = kB64Skip;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(b64charset[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = kB64Pad;
    }
};
constexpr RevCharset b64revcharset;

// Bytes that escape_url copies as they are: letters, digits and -._~!()*. Every other byte,
// including space and '/', becomes %XX.
struct Unreserved {
    bool v[256];
    constexpr Unreserved() : v{}
    {
        for (int c = 'A'; c <= 'Z'; ++c)
            v[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            v[c] = true;
        for (int c = '0'; c <= '9'; ++c)
            v[c] = true;
        for (char c : {'-', '.', '_', '~', '!', '(', ')', '*'})
            v[static_cast<unsigned char>(c)] = true;
    }
};
constexpr Unreserved unreserved_chars;

constexpr const char hex_digits[] = "0123456789ABCDEF";

// Base64 lines are 76 characters (MIME), ended by CR LF.
constexpr size_t kB64LineLength = 76;

// Gives 0-15 for a hex digit and -1 otherwise. The cast to unsigned char makes bytes above 127
// index the table instead of going negative.
int hex_value(char c)
{
    return g_private_hex_translate_buffer[static_cast<unsigned char>(c)];
}

// Decodes from the first '%' (at pct) to the end in place; bytes before pct have had their '+'
// turned into blanks already. Returns the length written.
size_t unescape_from(char* s, size_t pct, size_t len)
{
    // w never passes r, so writing into s in place only overwrites bytes that have already been
    // read.
    size_t w = pct;
    size_t r = pct;
    while (r < len) {
        const char c = s[r];
        if (c == '+') {
            s[w++] = ' ';
            ++r;
        } else if (c == '%' && r + 2 < len && hex_value(s[r + 1]) >= 0 &&
                   hex_value(s[r + 2]) >= 0) {
            // Two hex digits give one byte. For example, "%41" gives 4*16+1 = 65, which is 'A'.
            s[w++] = static_cast<char>(hex_value(s[r + 1]) * 16 + hex_value(s[r + 2]));
            r += 3;
        } else {
            // Also a '%' without two hex digits after it: an escape we cannot read is kept as
            // text rather than turned into an unrelated byte.
            s[w++] = c;
            ++r;
        }
    }
    return w;
}

// Copies [b, e) into dest and decodes it. A null dest skips the part.
void assign_unescaped(std::string* dest, const char* b, const char* e)
{
    if (dest == nullptr)
        return;
    dest->assign(b, e);
    unescape_url(*dest);
}

void clear_part(std::string* dest)
{
    if (dest != nullptr)
        dest->clear();
}

// No authority: host, user and password all come out empty.
void clear_authority(std::string* host_port, std::string* user, std::string* pwd)
{
    clear_part(host_port);
    clear_part(user);
    clear_part(pwd);
}

// Only the first '@' splits user info from host. The ':' is searched only before that '@', so a
// port's colon is never taken for the password separator. For example, "bob:pw@h:80" gives
// host_port "h:80", user "bob" and pwd "pw". Plain "h:80" gives host "h:80" with empty user and
// password.
void split_hostname(const char* host_s, const char* host_e, std::string* host_port,
                    std::string* user, std::string* pwd)
{
    const char* at = static_cast<const char*>(
        std::memchr(host_s, '@', static_cast<size_t>(host_e - host_s)));
    if (at == nullptr) {
        assign_unescaped(host_port, host_s, host_e);
        clear_part(user);
        clear_part(pwd);
        return;
    }
    assign_unescaped(host_port, at + 1, host_e);
    const char* colon =
        static_cast<const char*>(std::memchr(host_s, ':', static_cast<size_t>(at - host_s)));
    if (colon != nullptr) {
        assign_unescaped(user, host_s, colon);
        assign_unescaped(pwd, colon + 1, at);
    } else {
        assign_unescaped(user, host_s, at);
        clear_part(pwd);
    }
}

// The authority after "//" ends at the path, the query or the fragment.
const char* authority_end(const char* p)
{
    // The end of the text also ends the authority.
    while (*p != '\0' && *p != '/' && *p != '?' && *p != '#')
        ++p;
    return p;
}

// Splits the authority that begins at hs into its parts and returns where it ends.
const char* read_authority(const char* hs, std::string* host_port, std::string* user,
                           std::string* pwd)
{
    const char* he = authority_end(hs);
    split_hostname(hs, he, host_port, user, pwd);
    return he;
}

void set_ptr(const char** out, const char* value)
{
    if (out != nullptr)
        *out = value;
}

} // namespace

// ---- base64 ----

size_t base64_encode_size(size_t src_len, bool insertNewLines)
{
    // Four characters for each started group of 3 bytes. For example, 5 bytes give (7/3)*4 = 8.
    size_t size = (src_len + 2) / 3 * 4;
    // Two more bytes for each CR LF between lines, with none after the last line. For example, 100
    // bytes give 136 characters plus 2*(135/76) = 2, so 138. 57 bytes give exactly 76 characters
    // and no break.
    if (insertNewLines && size > 0)
        size += 2 * ((size - 1) / kB64LineLength);
    return size;
}

// dest must hold base64_encode_size(size, insertNewLines) bytes. No NUL is written, and the return
// value is the count of bytes written.
size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines)
{
    auto* out = static_cast<unsigned char*>(dest);
    const auto* in = static_cast<const unsigned char*>(src);
    size_t o = 0;
    size_t line = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // The three bytes are packed into 24 bits and read out as four 6-bit fields from the top.
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = b64charset[(v >> 18) & 63];
        out[o++] = b64charset[(v >> 12) & 63];
        out[o++] = b64charset[(v >> 6) & 63];
        out[o++] = b64charset[v & 63];
        line += 4;
        // The i + 3 < size test keeps a break from ending the output, which matches the (size - 1)
        // in base64_encode_size.
        if (insertNewLines && line == kB64LineLength && i + 3 < size) {
            out[o++] = '\r';
            out[o++] = '\n';
            line = 0;
        }
    }
    const size_t rest = size - i;
    // One leftover byte gives two characters and "==". Two leftover bytes give three characters
    // and "=". For example, 'M' (0x4D) splits into 19 and 16, which is "TQ==".
    if (rest == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        out[o++] = b64charset[(v >> 18) & 63];
        out[o++] = b64charset[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[o++] = b64charset[(v >> 18) & 63];
        out[o++] = b64charset[(v >> 12) & 63];
        out[o++] = b64charset[(v >> 6) & 63];
        out[o++] = '=';
    }
    return o;
}

// Returns the next alphabet value or marker, stepping over bytes that are not in the alphabet.
// When only such bytes remain, it returns kB64End. idx_src must be below size on entry, because a
// byte is read before the bound is checked.
unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size)
{
    unsigned char c = b64revcharset.v[src[idx_src++]];
    while (c == kB64Skip) {
        if (idx_src >= size)
            return kB64End;
        c = b64revcharset.v[src[idx_src++]];
    }
    return c;
}

// Returns the count of bytes decoded, or 0 for malformed input: a '=' in the first two places of a
// group, or a group cut short. Bytes already written stay in dest even when 0 is returned. dest
// needs three bytes for every four input bytes, rounded up.
size_t base64_decode(void* dest, const void* src, size_t size)
{
    auto* out = static_cast<unsigned char*>(dest);
    const auto* in = static_cast<const unsigned char*>(src);
    size_t o = 0;
    size_t idx = 0;
    if (size == 0)
        return 0;
    // Each pass decodes one group of four characters. The idx >= size checks after the first three
    // characters refuse input that ends inside a group, and they keep revchar's precondition.
    for (;;) {
        const unsigned char c1 = revchar(in, idx, size);
        if (c1 == kB64Pad) {
            VORN_WARN("failing early on '='");
            return 0;
        }
        // Only skipped bytes after whole groups: the usual line break or blank at the end of
        // an encoded text, not a truncation.
        if (c1 == kB64End && o > 0)
            return o;
        // Either no group was decoded before only skipped bytes remained, or the input ended after
        // one character.
        if (c1 == kB64End || idx >= size) {
            VORN_WARN("failing early on length");
            return 0;
        }

        const unsigned char c2 = revchar(in, idx, size);
        if (c2 == kB64Pad) {
            VORN_WARN("failing early on '='");
            return 0;
        }
        if (c2 == kB64End || idx >= size) {
            VORN_WARN("failing early on length");
            return 0;
        }
        // Built from the 6 bits of c1 and the top 2 bits of c2. For "TQ==" this is (19<<2)|(16>>4)
        // = 77 = 0x4D.
        out[o] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));

        const unsigned char c3 = revchar(in, idx, size);
        // A '=' in the third place gives one byte from this group. A missing fourth character is
        // refused, while a fourth character other than '=' is only warned about.
        if (c3 == kB64Pad) {
            if (idx >= size) {
                VORN_WARN("failing early on length");
                return 0;
            }
            const unsigned char c4 = revchar(in, idx, size);
            if (c4 != kB64Pad)
                VORN_WARN("there should be two '=' at end, not one");
            // Counts the byte already stored at out[o].
            return o + 1;
        }
        if (c3 == kB64End || idx >= size) {
            VORN_WARN("failing early on length");
            return 0;
        }
        out[o + 1] = static_cast<unsigned char>((c2 << 4) | (c3 >> 2));

        const unsigned char c4 = revchar(in, idx, size);
        // A single trailing '=' gives two bytes from this group.
        if (c4 == kB64Pad)
            return o + 2;
        if (c4 == kB64End) {
            VORN_WARN("failing early on length");
            return 0;
        }
        out[o + 2] = static_cast<unsigned char>((c3 << 6) | c4);
        o += 3;
        // After a whole group the input may end. Trailing skipped bytes end the loop on the next
        // pass, through the kB64End branch.
        if (idx >= size)
            return o;
    }
}

// ---- URL text ----

size_t unescape_url(std::string& str)
{
    // '+' becomes a blank before the first '%' here; unescape_from handles the rest of the string.
    // A string without '%' is therefore never passed to it. For example, "a+b%20c" becomes "a b
    // c".
    const size_t pct = str.find('%');
    const size_t plain = pct == std::string::npos ? str.size() : pct;
    for (size_t i = 0; i < plain; ++i)
        if (str[i] == '+')
            str[i] = ' ';
    if (pct == std::string::npos)
        return str.size();
    // Decoded text is never longer than its source, so this resize only shrinks the string.
    str.resize(unescape_from(str.data(), pct, str.size()));
    return str.size();
}

// Case conversion runs after decoding, so letters written as escapes, such as "%61", are converted
// too.
size_t unescape_url(std::string& str, bool to_lower)
{
    unescape_url(str);
    for (char& c : str) {
        const int u = static_cast<unsigned char>(c);
        c = static_cast<char>(to_lower ? std::tolower(u) : std::toupper(u));
    }
    return str.size();
}

// Works in place on a NUL-terminated buffer and moves the terminator to the new end.
size_t unescape_url(char* str)
{
    const size_t len = std::strlen(str);
    const char* pct = std::strchr(str, '%');
    const size_t plain = pct == nullptr ? len : static_cast<size_t>(pct - str);
    for (size_t i = 0; i < plain; ++i)
        if (str[i] == '+')
            str[i] = ' ';
    if (pct == nullptr)
        return len;
    const size_t n = unescape_from(str, plain, len);
    str[n] = '\0';
    return n;
}

// Returns true at the first byte outside the unreserved set. An empty string gives false.
bool url_needs_escape(const std::string& url)
{
    for (char c : url)
        if (!unreserved_chars.v[static_cast<unsigned char>(c)])
            return true;
    return false;
}

// Rewrites url in place and returns it. For example, "a b/" becomes "a%20b%2F". A string that
// needs no escape is not copied.
std::string& escape_url(std::string& url)
{
    if (!url_needs_escape(url))
        return url;
    std::string out;
    // Each escape adds two bytes, so 80 spare bytes hold 40 escapes before the string must grow.
    out.reserve(url.size() + 80);
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (unreserved_chars.v[b]) {
            out += c;
        } else {
            out += '%';
            out += hex_digits[b >> 4];
            out += hex_digits[b & 15];
        }
    }
    url.swap(out);
    return url;
}

// ---- URL structure ----

void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path)
{
    // The scheme ends at the first ':' seen before any '/'. For example, "dir/a:b" has no scheme.
    const char* p = url;
    while (*p != '\0' && *p != ':' && *p != '/')
        ++p;
    const char* rest = url;
    if (*p == ':') {
        assign_unescaped(protocol, url, p);
        rest = p + 1;
    } else {
        clear_part(protocol);
    }
    if (rest[0] == '/' && rest[1] == '/')
        rest = read_authority(rest + 2, host_port, user, passwd);
    else
        clear_authority(host_port, user, passwd);
    if (path != nullptr)
        path->assign(rest);
}

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment)
{
    const char* p = url;
    while (*p != '\0' && *p != ':' && *p != '/')
        ++p;
    const char* ps = url;
    // Unlike split_uri, a scheme is taken only when ':' is followed by '/'. "mailto:x" gives no
    // protocol and the path "mailto:x", while "file:/x" gives protocol "file" and path "/x".
    if (*p == ':' && p[1] == '/') {
        assign_unescaped(protocol, url, p);
        if (p[2] == '/') {
            ps = read_authority(p + 3, host_port, user, passwd);
        } else {
            clear_authority(host_port, user, passwd);
            ps = p + 1;
        }
    } else {
        clear_part(protocol);
        clear_authority(host_port, user, passwd);
    }
    // Path and query are stored raw; only the fragment is unescaped.
    const char* pe = ps;
    while (*pe != '\0' && *pe != '?' && *pe != '#')
        ++pe;
    if (path != nullptr)
        path->assign(ps, pe);
    if (*pe == '?') {
        const char* qs = pe + 1;
        const char* qe = qs;
        while (*qe != '\0' && *qe != '#')
            ++qe;
        if (query != nullptr)
            query->assign(qs, qe);
        pe = qe;
    } else {
        clear_part(query);
    }
    if (*pe == '#')
        assign_unescaped(fragment, pe + 1, pe + std::strlen(pe));
    else
        clear_part(fragment);
}

// Decodes one '/'-separated segment into dest and returns the start of the next one, or nullptr
// once the text is used up. For example, "a%20b/c" gives "a b" and points at "c". "c" then gives
// "c" and points at the NUL, and the call after that returns nullptr. An empty segment, as in
// "a//b", gives an empty dest.
const char* parse_path_variable(const char* ptr, std::string* dest)
{
    if (*ptr == '\0')
        return nullptr;
    const char* e = ptr;
    while (*e != '\0' && *e != '/')
        ++e;
    assign_unescaped(dest, ptr, e);
    return *e == '/' ? e + 1 : e;
}

// Finds one name=value pair in [start, end) without decoding it. A pair without '=' gets an empty
// value at its end, and a pair that is empty (at '&') gets empty name and value at start. Returns
// the position after the '&', end after the last pair, or nullptr when start has reached end. For
// example, "x=1&y" gives x/1, then y with an empty value, then nullptr.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end)
{
    if (start >= end || *start == '&') {
        set_ptr(name_beg, start);
        set_ptr(name_end, start);
        set_ptr(val_beg, start);
        set_ptr(val_end, start);
        return start >= end ? nullptr : start + 1;
    }
    const char* ve = start;
    while (ve < end && *ve != '&')
        ++ve;
    const char* eq = start;
    while (eq < ve && *eq != '=')
        ++eq;
    set_ptr(name_beg, start);
    set_ptr(name_end, eq);
    if (eq < ve) {
        set_ptr(val_beg, eq + 1);
        set_ptr(val_end, ve);
    } else {
        set_ptr(val_beg, ve);
        set_ptr(val_end, ve);
    }
    return ve < end ? ve + 1 : end;
}

// ---- delimited lists ----

size_t append_to_list(std::string* list, const std::string& element,
                      const AppendToListConfig& config)
{
    // Returns 0 when nothing is appended, otherwise the new length. list must not be null.
    if (element.empty())
        return 0;
    if (list->empty()) {
        *list = element;
        return list->size();
    }
    // A repeat is caught only when it is the whole list or its last element. With list "a,b", the
    // element "b" is refused, but "a" is appended, giving "a,b,a".
    if (!config.allow_repeat) {
        if (*list == element)
            return 0;
        const size_t n = element.size();
        if (list->size() > n && (*list)[list->size() - n - 1] == config.delimiter &&
            list->compare(list->size() - n, n, element) == 0)
            return 0;
    }
    *list += config.delimiter;
    *list += element;
    return list->size();
}

} // namespace vorn
