/*
 * Checks the vorn string helpers against tables of inputs and expected outputs. It covers hex
 * decoding and encoding, bit and case-insensitive comparisons, integer-to-text conversion, the
 * fast text-to-number parsers, subject pattern matching, basenames, joining and secret masking.
 * Each table-driven test loops over a Case array and wraps every check in SCOPED_TRACE, so a
 * failure names the input that caused it.
 */
#include "vorn_string_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Hex, decodesPairsAndRefusesBadInput)
{
    // The buffer is pre-filled with 0x11 so the later checks can tell which bytes a call wrote;
    // the memset below puts that marker back between cases.
    unsigned char out[4] = {0x11, 0x11, 0x11, 0x11};
    EXPECT_TRUE(vorn::hex_to_binary(out, "0aFF", 4));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    std::memset(out, 0x11, sizeof out);
    EXPECT_FALSE(vorn::hex_to_binary(out, "0g12", 4));
    EXPECT_FALSE(vorn::hex_to_binary(out, "abc", 3));
    EXPECT_EQ(out[0], 0x11) << "odd length writes nothing";

    // The first pair of "12zz" is decoded into out[0] before the bad pair is met, so a false
    // result does not mean the buffer was left untouched; only the odd-length case above leaves it
    // unchanged.
    EXPECT_FALSE(vorn::hex_to_binary(out, "12zz", 4));
    EXPECT_EQ(out[0], 0x12) << "pairs before the bad one are written";

    EXPECT_TRUE(vorn::hex_to_binary(out, "", 0));
    // The size is half the text length for even lengths and -1 for odd ones: 4 characters give 2
    // bytes, while 3 give -1.
    EXPECT_EQ(vorn::hex_to_binary_buffer_size(4), 2);
    EXPECT_EQ(vorn::hex_to_binary_buffer_size(3), -1);
    // hextoint combines two digits, high one first, in either case: 'f','F' gives 15*16+15 = 255.
    // A non-hex digit in either place gives -1.
    EXPECT_EQ(vorn::hextoint('f', 'F'), 255);
    EXPECT_EQ(vorn::hextoint('x', '0'), -1);
}

TEST(Hex, lowerCaseTextOfBytes)
{
    const unsigned char bytes[] = {0x00, 0xAB};
    // Each byte becomes exactly two lower-case digits, so 0x00 still yields "00".
    EXPECT_EQ(vorn::to_hex_lower(bytes, 2), "00ab");
    EXPECT_EQ(vorn::to_hex_lower(bytes, 0), "");
}

TEST(Bits, ffsIsOneBasedLowestBit)
{
    // ffs returns the one-based position of the lowest set bit, or 0 when no bit is set. For
    // example, 8 is binary 1000 and gives 4, and INT_MIN has only bit 31 set and gives 32.
    EXPECT_EQ(vorn::ffs(0), 0);
    EXPECT_EQ(vorn::ffs(1), 1);
    EXPECT_EQ(vorn::ffs(8), 4);
    EXPECT_EQ(vorn::ffs(INT_MIN), 32);
    EXPECT_EQ(vorn::strcasecmp("Logger.Debug", "LOGGER.DEBUG"), 0);
    EXPECT_EQ(vorn::strncasecmp("abcX", "ABCy", 3), 0);
}

TEST(Itoa, writesDigitsAndReturnsTheirCount)
{
    struct Case {
        uint64_t value;
        const char* text;
    };
    const Case cases[] = {{0, "0"}, {7, "7"}, {42, "42"}, {999, "999"}, {1000, "1000"},
                          {1234567, "1234567"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 21 bytes fit the 20 digits of UINT64_MAX plus the terminator, and buf32 below fits the
        // 10 digits of UINT32_MAX plus one; the returned count excludes the terminator.
        char buf[21];
        EXPECT_EQ(vorn::itoa(buf, c.value), std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
        if (c.value <= UINT32_MAX) {
            char buf32[11];
            EXPECT_EQ(vorn::itoa(buf32, static_cast<uint32_t>(c.value)), std::strlen(c.text));
            EXPECT_STREQ(buf32, c.text);
        }
    }
    // 17 bytes hold the 16 hex digits of UINT64_MAX and the terminator; zero still writes one
    // digit.
    char buf[17];
    EXPECT_EQ(vorn::itoa_base16(buf, 255), 2u);
    EXPECT_STREQ(buf, "FF");
    EXPECT_EQ(vorn::itoa_base16_lower(buf, 48879), 4u);
    EXPECT_STREQ(buf, "beef");
    EXPECT_EQ(vorn::itoa_base16(buf, 0), 1u);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(vorn::itoa_base16(buf, UINT64_MAX), 16u);
    EXPECT_STREQ(buf, "FFFFFFFFFFFFFFFF");
}

TEST(FastAtoi, unsignedThirtyTwoBit)
{
    struct Case {
        std::string text;
        uint32_t want;
    };
    // The "12 " case is a worked example of that fast path: 1*100 + 2*10 + (-16) = 104. Leading
    // blanks and zeros are skipped, and an empty text yields 0.
    const Case cases[] = {
        {" 00123", 123},
        {"0000", 0},
        {"", 0},
        {"4294967295", 4294967295u},
        {"123456789", 123456789u},
        {"12 ", 104}, // the blank counts as a digit of value -16 on the fast path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        EXPECT_EQ(vorn::fast_atoui32(c.text.data(), c.text.size()), c.want);
    }
}

TEST(FastAtoi, signedForms)
{
    struct Case {
        std::string text;
        int64_t want;
    };
    const Case cases[] = {
        {"-42", -42},
        {" +7", 7},
        {"-0042", -42},
        {"1234567890123", 1234567890123},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"   ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        EXPECT_EQ(vorn::fast_atoi64(c.text.data(), c.text.size()), c.want);
    }
    EXPECT_EQ(vorn::fast_atoi32("-17", 3), -17);
    EXPECT_EQ(vorn::fast_atoi32(" +17", 4), 17);
    EXPECT_EQ(vorn::fast_atoui64("18446744073709551615", 20), UINT64_MAX);
}

// A long text must be cut to what the conversion buffer holds, not to its length modulo the
// buffer size (which kept only a byte or two of the number).
TEST(FastAtoi, longTextsKeepTheirLeadingDigits)
{
    const std::string u32 = "123" + std::string(30, ' ');            // 33 bytes
    EXPECT_EQ(vorn::fast_atoui32(u32.data(), u32.size()), 123u);

    const std::string u64 = "12345678901234" + std::string(51, ' ');  // 65 bytes
    EXPECT_EQ(vorn::fast_atoui64(u64.data(), u64.size()), 12345678901234ull);

    const std::string i64 = "-12345678901234" + std::string(50, ' '); // 65 bytes
    EXPECT_EQ(vorn::fast_atoi64(i64.data(), i64.size()), -12345678901234ll);

    const std::string f = "3.14159265358" + std::string(243, ' ');    // 256 bytes
    EXPECT_DOUBLE_EQ(vorn::fast_atof(f.data(), f.size()), 3.14159265358);
}

TEST(FastAtof, decimalForms)
{
    struct Case {
        std::string text;
        double want;
    };
    // Forms with no digits on one side of the point, such as ".5" and "5.", are accepted. The
    // whole-part cases beyond 2^32 check that no 32-bit truncation happens: 4294967296.5 is 2^32 +
    // 0.5.
    const Case cases[] = {
        {"3.25", 3.25},
        {"-0.5", -0.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"+2.125", 2.125},
        {"", 0.0},
        {"1.0000000001", 1.0000000001}, // ten fraction digits: the C library path
        {"-17", -17.0},
        // The whole part is read in 64 bits, with or without a decimal point.
        {"3000000000", 3e9},
        {"-3000000000", -3e9},
        {"4294967296.5", 4294967296.5},
        {"-1234567890123.25", -1234567890123.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        EXPECT_DOUBLE_EQ(vorn::fast_atof(c.text.data(), c.text.size()), c.want);
    }
}

TEST(Subjects, patternTable)
{
    struct Case {
        const char* subject;
        const char* pattern;
        bool match;
    };
    // As the table shows, '*' matches exactly one token, '>' matches one or more trailing tokens
    // (so "A.>" fails on "A"), and '+' matches zero or more (so "A.+" matches "A"). Tokens are
    // compared whole, so "AB.C" does not match "A.C", and an empty pattern matches only the empty
    // subject.
    const Case cases[] = {
        {"A.B.C", "A.B.C", true},   {"A.B.C", "A.*.C", true},    {"A.B.C", "A.>", true},
        {"A.B.C", "A.+", true},     {"A.B.C", "A.B.C.+", true},  {"A.B.C", ">", true},
        {"A.B.C", "A.B", false},    {"A.B.C", "A.*", false},     {"A.B.C", "A.B.C.D", false},
        {"A.B.C", "A.B.C.>", false}, {"A", "*", true},           {"A", ">", true},
        {"A", "+", true},           {"A", "A.+", true},          {"A", "A.>", false},
        {"", "", true},             {"X", "", false},            {"", ">", true},
        {"", "A", false},           {"AB.C", "A.C", false},      {"A.BC", "A.B", false},
        {"LOGGER.DEBUG", "LOGGER.*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " ~ " + c.pattern);
        EXPECT_EQ(vorn::subjcmp(c.subject, c.pattern), c.match);
    }
}

TEST(Subjects, alternativesAreSeparatedByBars)
{
    EXPECT_TRUE(vorn::multisubjcmp("X.Y", "A.B|X.*"));
    EXPECT_FALSE(vorn::multisubjcmp("X.Y", "A.B|C.*"));
    // A trailing bar adds an empty alternative, which matches only the empty subject.
    EXPECT_TRUE(vorn::multisubjcmp("", "A.B|"));
    EXPECT_FALSE(vorn::multisubjcmp("Q", "A.B|"));
    EXPECT_TRUE(vorn::multisubjcmp("A.B", "A.B"));
}

TEST(Paths, basenameSkipsDirectoriesAndLeadingDots)
{
    struct Case {
        const char* path;
        const char* base;
    };
    // The basename starts after the last '/' or '\\', with leading dots dropped. So ".hidden"
    // gives "hidden", and a path ending in a separator gives the empty string.
    const Case cases[] = {
        {"../src/Foo.src", "Foo.src"}, {".hidden", "hidden"}, {"C:\\dir\\f.txt", "f.txt"},
        {"dir/", ""},                  {"/a/b/c.src", "c.src"}, {"plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(vorn::get_basename(c.path), c.base);
    }
}

TEST(Join, appendsTokensWithDelimiter)
{
    std::string dest = "x";
    // join appends to what dest already holds, with no delimiter before the first token, so "x"
    // becomes "xa,b,c".
    vorn::join(&dest, {"a", "b", "c"}, ',');
    EXPECT_EQ(dest, "xa,b,c");
    EXPECT_EQ(vorn::join({}, ','), "");
    EXPECT_EQ(vorn::join({"one"}, ','), "one");
}

TEST(MaskSecret, showsAtMostTheFirstFourCharactersAndTheLength)
{
    struct Case {
        std::string secret;
        std::string masked;
    };
    // Secrets of 16 or more characters show their first four, and those of 15 or fewer show none.
    // Every case reports the length, including 0 for the empty secret.
    const Case cases[] = {
        {std::string(128, 'F'), "FFFF...(128 chars)"},
        {"QvdSessionId=0123456789", "QvdS...(23 chars)"},
        {"0123456789abcdef", "0123...(16 chars)"},
        {"0123456789abcde", "...(15 chars)"},
        {"sess-1", "...(6 chars)"},
        {"", "...(0 chars)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(vorn::mask_secret(c.secret), c.masked);
    }
}

} // namespace
