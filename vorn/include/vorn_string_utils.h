// Text helpers of the runtime library: hexadecimal, case-insensitive comparison, fast number
// conversion on counted (not NUL-terminated) text, dotted-subject matching, paths and joining.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// -1 for an odd length, else input_length / 2.
int hex_to_binary_buffer_size(size_t input_length);
// Decodes digit pairs into dest_buf. False for an odd length (nothing written) or at the first
// pair holding a non-hex digit (the pairs before it are written).
bool hex_to_binary(void* dest_buf, const char* input, size_t input_size);
std::string to_hex_lower(const void* buff, size_t size);
// Value of the two hex digits h1 h2, or -1 when either is not a hex digit.
int hextoint(char h1, char h2);

int strncasecmp(const char* s1, const char* s2, size_t n);
int strcasecmp(const char* s1, const char* s2);

// 1-based position of the lowest set bit; 0 for 0.
int ffs(int i);

// Digits plus a NUL into dest (room: 21 bytes for 64-bit decimal, 11 for 32-bit, 17 for hex);
// the result is the number of digits.
size_t itoa(char* dest, uint64_t num);
size_t itoa(char* dest, uint32_t num);
size_t itoa_base16(char* dest, uint64_t num);
size_t itoa_base16_lower(char* dest, uint64_t num);

// Number parsers on counted text. Short texts are computed directly without checking that the
// bytes are digits; longer ones go through the C library after a bounded copy.
uint32_t fast_atoui32(const char* c, size_t size);
uint64_t fast_atoui64(const char* c, size_t size);
int64_t fast_atoi64(const char* c, size_t size);
double fast_atof(const char* ptr, size_t size);

inline int32_t fast_atoi32(const char* c, size_t size)
{
    while (size > 0 && (*c == ' ' || (*c >= '\t' && *c <= '\r'))) {
        ++c;
        --size;
    }
    if (size == 0)
        return 0;
    if (*c == '-')
        return static_cast<int32_t>(0u - fast_atoui32(c + 1, size - 1));
    if (*c == '+')
        return static_cast<int32_t>(fast_atoui32(c + 1, size - 1));
    return static_cast<int32_t>(fast_atoui32(c, size));
}

// strtoul/strtoull/strtoll with the result cut to the named width.
uint32_t strtoui32(const char* nptr, char** endptr, int base);
uint64_t strtoui64(const char* nptr, char** endptr, int base);
int64_t strtoi64(const char* nptr, char** endptr, int base);

// Dotted subjects. A pattern token starting with '*' matches one token, '>' the rest of the
// subject (one or more tokens), '+' the rest (zero or more tokens).
bool subjcmp(const char* actual_subj, const char* register_subj);
// Whether the subject matches any of the '|'-separated patterns.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

// Points into path after its leading dots and its last '/', ':' or backslash.
const char* get_basename(const char* path);

// Appends the tokens separated by delim; *dest is not cleared first.
void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
std::string join(const std::vector<std::string>& tokens, char delim);

// A secret (password, key, cookie, token, session id) in the form it may take in a log line or
// an error text: its first 4 characters and its length, as "ABCD...(128 chars)". A secret of
// fewer than 16 characters shows its length only, "...(6 chars)": 4 characters would give away
// too much of it.
std::string mask_secret(const std::string& secret);

} // namespace vorn
