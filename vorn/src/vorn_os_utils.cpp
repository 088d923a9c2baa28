/*
 * Formats values for log streams: wide text narrowed through the global locale, escaped container
 * strings, local timestamps, argument lists and hex dumps. Each has a narrow and a wide stream
 * overload that share one template or helper. A hex dump can mark the bytes that match a POSIX
 * regular expression. The matches are found first as merged byte ranges, then the dump walks the
 * bytes and opens and closes the highlight tags around those ranges in both the hex part and the
 * character column. Compiled patterns are cached for the life of the process under a mutex, and
 * hexdump_file writes the same layout, without highlighting, to a C stream.
 */
#include "vorn_os_utils.h"

#include <regex.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>
#include <vector>

namespace vorn {

namespace Detail::VornOStream {

namespace {
// Null means _vorn_log_context hands the stream back untouched.
log_context_cb g_context_cb = nullptr;

// Narrows [begin, end) with the codecvt facet of a default-constructed (global) locale, up to 256
// output bytes per round; a null, empty or reversed range writes nothing.
void writeString(std::ostream& os, const wchar_t* begin, const wchar_t* end)
{
    if (begin == nullptr || end == nullptr || begin >= end)
        return;
    const std::locale loc;
    const auto& cvt = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(loc);
    std::mbstate_t state{};
    char buf[256];
    while (begin < end) {
        const wchar_t* from_next = begin;
        char* to_next = buf;
        // out converts until the input or the 256-byte buffer runs out or a character fails.
        // from_next and to_next mark how far it got, and whatever was converted is written before
        // the result is checked.
        const auto r = cvt.out(state, begin, end, from_next, buf, buf + sizeof buf, to_next);
        os.write(buf, to_next - buf);
        if (r == std::codecvt_base::error) {
            // Drop the one character that has no narrow form and carry on after it.
            begin = from_next + 1;
            // The round after a failed character starts again from the initial shift state.
            state = std::mbstate_t{};
            continue;
        }
        if (from_next == begin && to_next == buf)
            break; // no progress possible (should not happen for wchar_t to char)
        begin = from_next;
    }
}
} // namespace

void set_log_context_cb(log_context_cb cb)
{
    g_context_cb = cb;
}

std::ostream& _vorn_log_context(std::ostream& os)
{
    return g_context_cb != nullptr ? g_context_cb(os) : os;
}

std::ostream& operator<<(std::ostream& os, const std::wstring& x)
{
    writeString(os, x.data(), x.data() + x.size());
    return os;
}

// A null pointer writes nothing; otherwise the length is found from the terminating null.
std::ostream& operator<<(std::ostream& os, const wchar_t* x)
{
    if (x != nullptr)
        writeString(os, x, x + std::char_traits<wchar_t>::length(x));
    return os;
}

// One character is a range of one, so a character with no narrow form writes nothing at all.
std::ostream& operator<<(std::ostream& os, wchar_t ch)
{
    writeString(os, &ch, &ch + 1);
    return os;
}

} // namespace Detail::VornOStream

namespace {

// The bytes escape_container_string prefixes with a backslash.
bool needs_escape(char ch)
{
    switch (ch) {
    case '(':
    case ')':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

// Compiled patterns by the address of their text. Entries live for the whole process, so the
// map is never destroyed (a dump during exit still finds it); the lock lets dumps with
// highlighting run on several threads.
std::mutex re_mutex;
std::map<const char*, regex_t>& re_map = *new std::map<const char*, regex_t>;

// The cache is keyed by the pointer, not the text, so the same pattern held at another address
// compiles and caches again. The cached regex_t is copied out by value. Flags 0 select POSIX basic
// syntax. A pattern that fails to compile is reported to std::cerr and not cached, so it fails
// again on each call. Called only with re_mutex held.
bool compile_regex(const char* regex_str, regex_t& re)
{
    const auto it = re_map.find(regex_str);
    if (it != re_map.end()) {
        re = it->second;
        return true;
    }
    int status = regcomp(&re, regex_str, 0);
    if (status != 0) {
        char err[2000];
        regerror(status, &re, err, sizeof err);
        std::cerr << "Error: Couldn't compile regex: " << regex_str << ". Status: " << err << "\n";
        return false;
    }
    re_map.emplace(regex_str, re);
    return true;
}

// Merged [start, end) ranges of the matches, as a flat list start0, end0, start1, end1, ...
bool get_match_positions(const char* buffer, size_t buffer_size, const char* regex_str,
                         std::vector<size_t>& match_positions)
{
    std::lock_guard<std::mutex> guard(re_mutex);
    regex_t re;
    if (!compile_regex(regex_str, re))
        return false;
    // regexec reads up to a NUL; the copy bounds it to the dumped bytes.
    const std::string text(buffer, buffer_size);
    // offset is where the next search starts. After the first match, REG_NOTBOL stops ^ from
    // matching there, since that point is not the start of the dump.
    size_t offset = 0;
    int eflags = 0;
    while (offset < buffer_size) {
        regmatch_t m;
        // regexec stops at the first NUL byte in the copy, so bytes after a NUL in the dump are
        // never matched.
        if (regexec(&re, text.c_str() + offset, 1, &m, eflags) != 0)
            break;
        eflags = REG_NOTBOL;
        // An empty match at the start of the remaining text would leave offset unchanged forever.
        // The search stops with false, but ranges found before it stay in match_positions.
        if (m.rm_eo == 0) {
            std::cerr << "Error: match of 0 length. Please check the regex: " << regex_str << "\n";
            return false;
        }
        const size_t start = offset + static_cast<size_t>(m.rm_so);
        const size_t end = offset + static_cast<size_t>(m.rm_eo);
        // A match that begins after the last range opens a new one, and one that begins at or
        // before its end extends it. Example: [2,5) then [5,8) give one range [2,8), because 5 < 5
        // fails.
        if (match_positions.empty() || match_positions.back() < start) {
            match_positions.push_back(start);
            match_positions.push_back(end);
        } else if (match_positions.back() < end) {
            match_positions.back() = end;
        }
        offset = end;
    }
    return true;
}

// The tag texts that open and close a highlighted stretch, in the stream's own character type.
template <class CharT>
struct HighlightTags;
template <>
struct HighlightTags<char> {
    static constexpr const char* start = "\x1b[1;31m";
    static constexpr const char* end = "\x1b[0m";
};
template <>
struct HighlightTags<wchar_t> {
    static constexpr const wchar_t* start = L"\x1b[1;31m";
    static constexpr const wchar_t* end = L"\x1b[0m";
};

// Each line shows the address, 16 bytes in hex with an extra gap after the eighth, then the
// printable bytes between bars with '.' for the rest. At most max_size bytes are shown. The
// stream's flags, fill and width are saved and restored, so the caller's formatting is kept.
template <class CharT>
std::basic_ostream<CharT>& write_hex_dump(std::basic_ostream<CharT>& os, const hex_dump& d)
{
    using Tags = HighlightTags<CharT>;
    const auto* bytes = static_cast<const unsigned char*>(d.buff);
    const size_t n = std::min(d.size, d.max_size);

    std::vector<size_t> ranges;
    // A null or empty pattern means no highlighting. The search's result is not checked, so ranges
    // found before a failure are still used.
    if (d.highlight_str != nullptr && d.highlight_str[0] != '\0')
        get_match_positions(reinterpret_cast<const char*>(bytes), n, d.highlight_str, ranges);
    size_t r = 0; // ranges[r], ranges[r + 1]: the current range
    bool highlighting = false;

    const std::ios_base::fmtflags flags = os.flags();
    const CharT fill = os.fill();
    const std::streamsize width = os.width();
    os.unsetf(std::ios_base::basefield | std::ios_base::showbase);
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os.fill(os.widen('0'));

    // A dump that starts at address 0 begins on a fresh line.
    if (d.begin_addr == 0)
        os << "\n";

    std::basic_string<CharT> column;
    for (size_t j = 0; j < n; ++j) {
        const size_t c = j % 16;
        // setw(4) is only a minimum: an address above 0xffff prints wider.
        if (c == 0)
            os << std::setw(4) << static_cast<uint32_t>(d.begin_addr + j) << "    ";
        // ranges[r] and ranges[r + 1] are the first range not yet finished; r moves on by two when
        // j reaches its end.
        if (r < ranges.size()) {
            const size_t start = ranges[r];
            const size_t end = ranges[r + 1];
            // End is tested before start, and merged ranges never touch, so no byte both ends one
            // range and starts the next. At column 0 no end tag is needed, because the line end
            // already closed it and moved the start to j. A range that ends exactly at a line
            // boundary is therefore consumed without reopening.
            if (j == end) {
                if (c != 0) {
                    os << Tags::end;
                    column += Tags::end;
                }
                highlighting = false;
                r += 2;
            } else if (j == start) {
                os << Tags::start;
                column += Tags::start;
                highlighting = true;
            }
        }
        os << std::setw(2) << static_cast<int>(bytes[j]) << ' ';
        if (c == 7)
            os << ' ';
        // The byte goes to std::isprint as an unsigned value, so bytes above 0x7f are not passed
        // as negatives. Bytes that are not printable show as '.'.
        column += os.widen(std::isprint(bytes[j]) ? static_cast<char>(bytes[j]) : '.');
        if (c == 15) {
            if (highlighting) {
                // Close at the line end and reopen after the next line's address.
                os << Tags::end;
                column += Tags::end;
                // Moving the range start to the next byte lets the j == start test reopen the tag
                // on the next line, after its address is written. Example: range [14,20) is tagged
                // on bytes 14 and 15, closed, then reopened at byte 16.
                ranges[r] = j + 1;
                highlighting = false;
            }
            os << "  |" << column << "|\n";
            column.clear();
        }
    }
    // A short last line is padded with three spaces per missing byte, plus the mid-line gap when
    // it stopped at or before the eighth byte, so its bars line up. Example: 20 bytes leave 4 on
    // the second line and 12 padded places.
    const size_t last = n % 16;
    if (last != 0) {
        if (highlighting) {
            os << Tags::end;
            column += Tags::end;
        }
        if (last <= 7)
            os << ' ';
        for (size_t k = last; k < 16; ++k) {
            os << "   ";
            column += os.widen(' ');
        }
        os << "  |" << column << "|\n";
    }

    os.flags(flags);
    os.fill(fill);
    os.width(width);
    os.flush();
    return os;
}

// Writes month/day/two-digit year and the time of day in local time. Three-digit milliseconds are
// added only when m is not negative, so m = 7 shows .007. Returns snprintf's count.
int format_time(char (&buf)[75], const print_time& val)
{
    tm tmv{};
    localtime_r(&val.t, &tmv);
    if (val.m >= 0)
        return std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d", tmv.tm_mon + 1,
                             tmv.tm_mday, tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                             val.m);
    return std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1,
                         tmv.tm_mday, tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// For two arguments a and b this writes " argc:2 { {a}, {b} }"; an argc of 0 or less gives "
// argc:0 {  }".
template <class CharT>
std::basic_ostream<CharT>& write_args(std::basic_ostream<CharT>& os, const args_dump& val)
{
    os << " argc:" << val.argc << " { ";
    for (int i = 0; i < val.argc; ++i)
        os << (i == 0 ? "{" : ", {") << val.argv[i] << "}";
    return os << " }";
}

} // namespace

// Puts a backslash before each byte that needs_escape picks: a(b) becomes a\(b\).
std::ostream& escape_container_string(std::ostream& os, const std::string& val)
{
    for (char ch : val) {
        if (needs_escape(ch))
            os.put('\\');
        os.put(ch);
    }
    return os;
}

std::wostream& escape_container_string(std::wostream& os, const std::string& val)
{
    // Each byte, the backslash included, is widened through the stream's own locale.
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(os.getloc());
    for (char ch : val) {
        if (needs_escape(ch))
            os.put(ct.widen('\\'));
        os.put(ct.widen(ch));
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const print_time& val)
{
    char buf[75];
    format_time(buf, val);
    return os << buf;
}

// The timestamp is built narrow and inserted as a char string, which the wide stream widens
// character by character.
std::wostream& operator<<(std::wostream& os, const print_time& val)
{
    char buf[75];
    format_time(buf, val);
    return os << buf;
}

std::ostream& operator<<(std::ostream& os, const args_dump& val)
{
    return write_args(os, val);
}

std::wostream& operator<<(std::wostream& os, const args_dump& val)
{
    return write_args(os, val);
}

std::ostream& operator<<(std::ostream& os, const hex_dump& val)
{
    return write_hex_dump(os, val);
}

std::wostream& operator<<(std::wostream& os, const hex_dump& val)
{
    return write_hex_dump(os, val);
}

// Uses the same line layout as the stream dump, with start added to each address and no
// highlighting; the character column is always padded to 16 places. A size of zero or less writes
// nothing but still flushes.
void hexdump_file(const void* buff, int size, int start, FILE* fp)
{
    const auto* bytes = static_cast<const unsigned char*>(buff);
    for (int line = 0; line < size; line += 16) {
        const int count = std::min(16, size - line);
        std::fprintf(fp, "%.4x    ", static_cast<unsigned>(start + line));
        for (int k = 0; k < count; ++k) {
            std::fprintf(fp, "%.2x ", bytes[line + k]);
            if (k == 7)
                std::fputc(' ', fp);
        }
        if (count < 16) {
            if (count <= 7)
                std::fputc(' ', fp);
            for (int k = count; k < 16; ++k)
                std::fputs("   ", fp);
        }
        std::fputs("  |", fp);
        for (int k = 0; k < 16; ++k) {
            if (k < count)
                std::fputc(std::isprint(bytes[line + k]) ? bytes[line + k] : '.', fp);
            else
                std::fputc(' ', fp);
        }
        std::fputs("|\n", fp);
    }
    std::fflush(fp);
}

} // namespace vorn
