// Text and file helpers of the login client, visible to its tests.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace vorn::otp_internal {

// An optional sign and decimal digits, nothing else, within 64 bits.
bool parse_counter_text(const std::string& text, int64_t& value);

// Text of a JSON string value (without the quotes).
std::string json_escape(const std::string& text);

// The value of `key` in a cookie: the text after the start delimiter that directly follows the
// first occurrence of the key (case-sensitive), up to the next end delimiter or the end; no
// trimming. Empty when the key or its delimiter is missing.
void find_session_value(std::string& out, const std::string& cookie, const std::string& key,
                        const std::string& start_delimiters, const std::string& end_delimiters);

// "%a, %d-%b-%Y %H:%M:%S GMT" with English names, whatever the process locale. Fields read
// before the first mismatch count, the rest stay zero; seconds since the epoch, negative when
// nothing usable (no year) was read.
time_t parse_cookie_time(const std::string& text);
std::string format_cookie_time(time_t when);

// Replaces the file whole through a temporary file beside it; owner-only permissions.
bool replace_file(const std::string& path, const std::string& content);

// How the client looks host names up: getaddrinfo's signature, its results freed with
// freeaddrinfo. Whatever it is, the client waits for it no longer than the request time-out.
using AddressLookup = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
// Puts another look-up in place of getaddrinfo (nullptr restores it) and returns the previous
// one; for tests of a resolver that never answers.
AddressLookup set_address_lookup(AddressLookup lookup);

} // namespace vorn::otp_internal
