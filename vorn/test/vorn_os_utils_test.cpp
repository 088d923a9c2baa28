/*
 * Checks vorn's text helpers through their stream output: container escaping and printing, time
 * stamps, argument dumps, the two hex dump routines with their highlighting and error reports, the
 * log context hook, and wide text written to narrow streams. Each test builds its input, writes it
 * into a string stream and compares the exact text, so every space and separator in an expectation
 * is part of the format being pinned down. The dump and file_dump helpers adapt hex_dump and
 * hexdump_file so that both return strings.
 */
#include "vorn_os_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These markers are what the highlight tests expect around matched bytes, in the hex column and in
// the text column alike.
const std::string kStart = "\x1b[1;31m";
const std::string kEnd = "\x1b[0m";

// Renders hex_dump through a narrow stream. The default max_size is the largest 32-bit unsigned
// value, so the whole input is dumped unless a test passes a smaller limit.
std::string dump(const std::string& bytes, size_t begin_addr, size_t max_size = 4294967295u,
                 const char* pattern = nullptr)
{
    std::ostringstream os;
    os << vorn::hex_dump(bytes.data(), bytes.size(), begin_addr, max_size, pattern);
    return os.str();
}

// hexdump_file writes to a FILE*, so open_memstream collects its output in a malloc'd buffer. buf
// and len are only final after fclose, which is why the string is built after it and the buffer is
// released with free.
std::string file_dump(const std::string& bytes, int start)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    vorn::hexdump_file(bytes.data(), static_cast<int>(bytes.size()), start, f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(Escape, bracketsBarsAndBackslashesAreEscaped)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Each case also runs through a wide stream and expects the same characters widened one by
    // one. That works because every input here is ASCII.
    const Case cases[] = {
        {"a|b(c)", "a\\|b\\(c\\)"},
        {"", ""},
        {"[x]{y}\\", "\\[x\\]\\{y\\}\\\\"},
        {"plain text", "plain text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::ostringstream os;
        vorn::escape_container_string(os, c.in);
        EXPECT_EQ(os.str(), c.out);
        std::wostringstream wos;
        vorn::escape_container_string(wos, c.in);
        EXPECT_EQ(wos.str(), std::wstring(c.out.begin(), c.out.end()));
    }
}

TEST(PrintContainer, elementsInBracesSeparatedByCommas)
{
    std::ostringstream os;
    // Each element is escaped and wrapped in braces, and the list is framed by "[ " and " ]". An
    // empty container therefore leaves two spaces between the brackets.
    vorn::print_container(os, std::vector<std::string>{"a", "b(c)"});
    EXPECT_EQ(os.str(), "[ {a}, {b\\(c\\)} ]");

    os.str("");
    vorn::print_container(os, std::vector<std::string>{});
    EXPECT_EQ(os.str(), "[  ]");

    os.str("");
    // A set prints in its sorted order, so "a" comes before "z|", whose bar is escaped.
    vorn::print_container(os, std::set<std::string>{"z|", "a"});
    EXPECT_EQ(os.str(), "[ {a}, {z\\|} ]");

    os.str("");
    // Elements that are not strings are streamed into braces in the same way.
    vorn::print_container(os, std::vector<int>{1, 22});
    EXPECT_EQ(os.str(), "[ {1}, {22} ]");

    os.str("");
    vorn::print_container(os, std::vector<std::string>{"1", "EQ", "US"});
    EXPECT_EQ(os.str(), "[ {1}, {EQ}, {US} ]");
}

TEST(PrintTime, fractionOnlyForNonNegativeMilliseconds)
{
    // The expected text comes from localtime_r on the same time, so the test holds in any time
    // zone. The year is two digits, from tm_year % 100.
    const time_t t = 1700000000;
    tm b{};
    localtime_r(&t, &b);
    char want[64];
    std::snprintf(want, sizeof want, "%02d/%02d/%02d %02d:%02d:%02d", b.tm_mon + 1, b.tm_mday,
                  b.tm_year % 100, b.tm_hour, b.tm_min, b.tm_sec);

    std::ostringstream os;
    os << vorn::print_time(t, -1);
    EXPECT_EQ(os.str(), want);
    os.str("");
    os << vorn::print_time(t);
    EXPECT_EQ(os.str(), want);
    os.str("");
    // A non-negative millisecond count is appended as a three-digit fraction, so 5 becomes ".005".
    // Both -1 and the default leave the fraction out.
    os << vorn::print_time(t, 5);
    EXPECT_EQ(os.str(), std::string(want) + ".005");
    std::wostringstream wos;
    wos << vorn::print_time(t, 5);
    const std::string narrow = std::string(want) + ".005";
    EXPECT_EQ(wos.str(), std::wstring(narrow.begin(), narrow.end()));
}

TEST(ArgsDump, argumentsInBraces)
{
    char prog[] = "prog";
    char flag[] = "-v";
    char* argv[] = {prog, flag, nullptr};
    std::ostringstream os;
    // The dump starts with a space and argc, then lists each of the first argc entries in braces.
    // With argc 0 only the empty braces remain.
    os << vorn::args_dump(2, argv);
    EXPECT_EQ(os.str(), " argc:2 { {prog}, {-v} }");
    os.str("");
    os << vorn::args_dump(0, argv);
    EXPECT_EQ(os.str(), " argc:0 {  }");
}

TEST(HexDumpFile, sixteenBytesALineWithPaddedLastLine)
{
    const std::string sixteen = "0123456789ABCDEF";
    // A full line holds four hex digits of address, four spaces, 16 hex bytes with an extra space
    // after the eighth, then the printable text between bars.
    EXPECT_EQ(file_dump(sixteen, 0),
              "0000    30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46   |0123456789ABCDEF|\n");

    const std::string seventeen = sixteen + "\x01";
    // The first line takes 78 characters: 8 + 48 + 1 + 2 + 18 + newline. substr(78) therefore
    // leaves the second line, whose address 0x30 is the start 0x20 plus 16. The byte 0x01 is shown
    // as a dot.
    const std::string second = file_dump(seventeen, 0x20).substr(78);
    // The 15 absent bytes take three spaces each, 45 in all, plus one for the gap after the eighth
    // byte.
    EXPECT_EQ(second,
              "0030    01 " + std::string(1 + 45, ' ') + "  |." + std::string(15, ' ') + "|\n");

    // Empty input writes nothing at all.
    EXPECT_EQ(file_dump("", 0), "");
}

TEST(HexDump, layoutOfFullAndShortLines)
{
    const std::string bytes = std::string("0123456789ABCDEF") + "xy\n";
    // The 19 bytes give one full line at 0x100 and a second line at 0x110 with three bytes. The 13
    // missing bytes are padded like absent ones, and the newline byte shows as a dot.
    EXPECT_EQ(dump(bytes, 0x100),
              "0100    30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46   |0123456789ABCDEF|\n"
              "0110    78 79 0a  " + std::string(13 * 3, ' ') + "  |xy." + std::string(13, ' ') +
                  "|\n");
}

TEST(HexDump, zeroBeginAddressStartsOnItsOwnLine)
{
    // With a begin address of 0 the dump writes a newline first. Empty input therefore yields just
    // that newline, and any data starts on the next line.
    EXPECT_EQ(dump("", 0), "\n");
    EXPECT_EQ(dump("A", 0),
              "\n0000    41  " + std::string(45, ' ') + "  |A" + std::string(15, ' ') + "|\n");
}

TEST(HexDump, maxSizeLimitsTheDump)
{
    // max_size 2 cuts the eight bytes down to "AB". The rest of the line is padded as if the other
    // 14 bytes were absent.
    EXPECT_EQ(dump("ABCDEFGH", 0x10, 2), "0010    41 42  " + std::string(42, ' ') + "  |AB" +
                                             std::string(14, ' ') + "|\n");
}

TEST(HexDump, streamFormatIsRestored)
{
    std::ostringstream os;
    os << std::dec;
    // hex_dump switches the stream to hex for the bytes. The 255 written afterwards must still
    // come out in decimal, directly after the dump's final newline.
    os << vorn::hex_dump("A", 1, 0x10, 100, nullptr) << 255;
    EXPECT_NE(os.str().find("|\n255"), std::string::npos);
}

TEST(HexDump, highlightWrapsMatchesInBothColumns)
{
    static const char* const pattern = "ab";
    const std::string got = dump("xxabyy", 0x10, 100, pattern);
    // Matches are wrapped in the highlight markers in both columns. In the hex column the markers
    // also enclose the trailing space of each matched byte.
    EXPECT_EQ(got, "0010    78 78 " + kStart + "61 62 " + kEnd + "79 79  " +
                       std::string(30, ' ') + "  |xx" + kStart + "ab" + kEnd + "yy" +
                       std::string(10, ' ') + "|\n");
}

TEST(HexDump, highlightCrossingLineEndIsClosedAndReopened)
{
    static const char* const pattern = "ab";
    const std::string bytes = std::string(15, '.') + "ab" + "z";
    // The match "ab" spans bytes 15 and 16, across the line boundary. Each line must close its
    // highlight before the bar, and the next line reopens it.
    const std::string got = dump(bytes, 0x10, 100, pattern);
    const std::string line1 = "0010    2e 2e 2e 2e 2e 2e 2e 2e  2e 2e 2e 2e 2e 2e 2e " + kStart +
                              "61 " + kEnd + "  |" + std::string(15, '.') + kStart + "a" + kEnd +
                              "|\n";
    const std::string line2 = "0020    " + kStart + "62 " + kEnd + "7a  " +
                              std::string(14 * 3, ' ') + "  |" + kStart + "b" + kEnd + "z" +
                              std::string(14, ' ') + "|\n";
    EXPECT_EQ(got, line1 + line2);
}

TEST(HexDump, patternMatchingEmptyTextIsReportedAndNotHighlighted)
{
    static const char* const pattern = "x*";
    // A pattern that can match zero characters is reported on standard error and produces no
    // highlight at all.
    testing::internal::CaptureStderr();
    const std::string got = dump("abc", 0x10, 100, pattern);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.find(kStart), std::string::npos);
    EXPECT_NE(err.find("Error: match of 0 length. Please check the regex: x*"), std::string::npos);
}

TEST(HexDump, invalidPatternIsReportedEachTime)
{
    // The expected message shows that this pattern fails to compile. The loop runs twice to show
    // the error is written on every call, not just the first.
    static const char* const pattern = "a\\{1";
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        const std::string got = dump("aaa", 0x10, 100, pattern);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error: Couldn't compile regex: a\\{1. Status: "), std::string::npos);
        EXPECT_EQ(got.find(kStart), std::string::npos);
    }
}

TEST(HexDump, wideStreamGetsTheSameText)
{
    std::wostringstream wos;
    // The wide-stream overload gives the same characters as the narrow dump, widened one by one.
    wos << vorn::hex_dump("AB", 2, 0x10, 100, nullptr);
    const std::string narrow = dump("AB", 0x10);
    EXPECT_EQ(wos.str(), std::wstring(narrow.begin(), narrow.end()));
}

// Context callback for the log context test: it puts a tag in front of whatever follows and
// returns the same stream.
std::ostream& tag_context(std::ostream& os)
{
    return os << "[ctx] ";
}

TEST(LogContext, hookReturnsTheStreamOrTheCallbacksChoice)
{
    using namespace vorn::Detail::VornOStream;
    std::ostringstream os;
    // Without a callback the hook returns the stream it was given.
    EXPECT_EQ(&_vorn_log_context(os), &os);
    set_log_context_cb(tag_context);
    _vorn_log_context(os) << "text";
    // The callback is reset before the check, so later tests see the hook without it even if the
    // expectation fails.
    set_log_context_cb(nullptr);
    EXPECT_EQ(os.str(), "[ctx] text");
}

TEST(WideText, convertedToNarrowStream)
{
    using namespace vorn::Detail::VornOStream;
    std::ostringstream os;
    // Wide strings, wide characters and wide C strings are all narrowed on output, and a null wide
    // pointer writes nothing.
    os << std::wstring(L"abc") << L'-' << static_cast<const wchar_t*>(L"def");
    const wchar_t* null_text = nullptr;
    os << null_text;
    EXPECT_EQ(os.str(), "abc-def");

    // In the C locale characters without a narrow form are skipped.
    os.str("");
    os << std::wstring(L"a\u00e9b");
    EXPECT_EQ(os.str(), "ab");
}

} // namespace
