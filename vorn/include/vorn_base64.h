// Base64 (RFC 4648 alphabet) and URL text helpers: escaping, splitting URLs and URIs into
// their parts, walking path segments and query variables, and appending to delimited lists.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// ---- base64 ----

// Bytes that base64_encode writes for src_len input bytes. With insertNewLines every full line
// of 76 characters that more output follows is ended by CR LF.
size_t base64_encode_size(size_t src_len, bool insertNewLines);
// Writes the encoding (no NUL) to dest, which has room for base64_encode_size bytes; returns
// its length.
size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);
// Decodes into dest (room for 3 bytes per 4 input characters); bytes outside the alphabet are
// skipped wherever they stand. Returns the number of bytes decoded, or 0 for malformed input
// (with a WARN line); bytes decoded before the fault stay in dest.
size_t base64_decode(void* dest, const void* src, size_t size);
// The decoder's reader: the alphabet value (0-63) of the next significant byte at
// src[idx_src], 100 for '=', or 101 when the input ends on skipped bytes. idx_src < size.
unsigned char revchar(const unsigned char* src, size_t& idx_src, size_t& size);

// ---- URL text ----

// Decode '+' and %XX escapes in place and return the new length. A '%' that is not followed by
// two hexadecimal digits is kept as it stands.
size_t unescape_url(std::string& str);
// The same, then every byte is passed through tolower (to_lower) or toupper.
size_t unescape_url(std::string& str, bool to_lower);
// The same on a NUL-terminated text; the result stays terminated.
size_t unescape_url(char* str);

// Whether any byte is outside A-Z a-z 0-9 - . _ ~ ! ( ) *.
bool url_needs_escape(const std::string& url);
// Percent-encodes every other byte in place (upper-case digits); returns url.
std::string& escape_url(std::string& url);

// ---- URL structure: every output may be null, that part is then not produced ----

// scheme:[//[user[:password]@]host[:port]]rest; path receives the whole rest (query and
// fragment included, not unescaped).
void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path);
// A scheme is recognised only as "name:/"; path and query are not unescaped, the fragment is.
void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query,
               std::string* fragment);

// The next segment of a path, unescaped into *dest; returns the position after its '/' (or of
// the NUL), or null at the end. For "/a/b": "", "a", "b", then null.
const char* parse_path_variable(const char* ptr, std::string* dest);
// The next name=value variable of a query string between start and end; the outputs point into
// the input. Returns the position after its '&' (or end), or null once start reaches end.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end);

// ---- delimited lists ----

struct AppendToListConfig {
    char delimiter = ',';
    // Whether an element equal to the list's last element may be appended.
    bool allow_repeat = false;

    AppendToListConfig& Delimiter(char d)
    {
        delimiter = d;
        return *this;
    }
    AppendToListConfig& AllowRepeat(bool allow)
    {
        allow_repeat = allow;
        return *this;
    }
};

// Appends the delimiter and element to *list (or makes *list the element when it is empty).
// Returns the new length, or 0 when nothing changed: an empty element, or a repeat of the last
// element while repeats are refused.
size_t append_to_list(std::string* list, const std::string& element,
                      const AppendToListConfig& config);

} // namespace vorn
