/*
 * Tests the base64 encoder and decoder, then URL escaping and unescaping, URL splitting, walking
 * path and query variables, and appending to delimited lists. Base64Test sends log records to the
 * Recorder, so decode can return the decoded bytes together with any WARN text, which is how
 * malformed input is reported. Most tests run tables of input and expected output under
 * SCOPED_TRACE, and round trips check that decoding undoes encoding and unescaping undoes
 * escaping.
 */
#include "vorn_base64.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn_test::Recorder;

// Routes log records to the recorder so the decoder's WARN lines can be checked.
class Base64Test : public vorn_test::LoggerTest {
protected:
    // Log records go to the Recorder, where decode reads the WARN lines the decoder writes.
    void SetUp() override { vorn::Logger::set_log_sink(&Recorder::sink); }

    static std::string encode(const std::string& in, bool lines)
    {
        // Sized by base64_encode_size and filled with '?', so a returned count that disagrees with
        // the size fails the check below.
        std::string out(vorn::base64_encode_size(in.size(), lines), '?');
        const size_t n = vorn::base64_encode(out.data(), in.data(), in.size(), lines);
        EXPECT_EQ(n, out.size());
        return out;
    }

    // The decoded bytes, and the one WARN text written (empty when none).
    static std::pair<std::string, std::string> decode(const std::string& in)
    {
        // Drops records left by earlier calls so only this decode's warnings are collected.
        Recorder::take();
        // Decoded output is never longer than its input, so in.size() bytes suffice; out is then
        // cut to the returned count.
        std::string out(in.size(), '\0');
        const size_t n = vorn::base64_decode(out.data(), in.data(), in.size());
        out.resize(n);
        std::string warn;
        for (const auto& r : Recorder::take()) {
            EXPECT_EQ(r.level, vorn::VORN_LOG_WARN);
            warn += r.msg;
        }
        return {out, warn};
    }
};

TEST_F(Base64Test, shouldEncodeGroupsAndPadding)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"abcd", "YWJjZA=="}};
    // Wrapping changes nothing here: no input reaches 57 bytes, which fill one 76-character line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in, false), c.out);
        EXPECT_EQ(encode(c.in, true), c.out);
    }
}

TEST_F(Base64Test, shouldBreakLinesOnlyWhenMoreOutputFollows)
{
    // 57 bytes are 19 groups, exactly 76 characters; 58 bytes need 20 groups, 80 characters, and
    // with line breaks CR LF is added before the second line, giving 82.
    EXPECT_EQ(vorn::base64_encode_size(57, true), 76u);
    EXPECT_EQ(vorn::base64_encode_size(58, true), 82u);
    EXPECT_EQ(vorn::base64_encode_size(0, true), 0u);
    EXPECT_EQ(vorn::base64_encode_size(58, false), 80u);

    const std::string one_line = encode(std::string(57, 'x'), true);
    EXPECT_EQ(one_line.find('\r'), std::string::npos);

    const std::string data(200, '\x5a');
    const std::string wrapped = encode(data, true);
    // 268 characters: three full lines, each ended by CR LF, then 40 characters.
    ASSERT_EQ(wrapped.size(), 274u);
    // Breaks come after 76, 152 and 228 characters, i.e. at positions 76, 154 and 232 once the
    // earlier CR LFs are counted.
    for (size_t pos : {76u, 154u, 232u}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(wrapped.substr(pos, 2), "\r\n");
    }
    // No CR LF follows the last, shorter line.
    EXPECT_NE(wrapped.back(), '\n');
    EXPECT_EQ(decode(wrapped).first, data);
}

TEST_F(Base64Test, shouldDecodeValidTextAndReportMalformedText)
{
    const struct {
        std::string in;
        std::string out;
        std::string warn;
    } cases[] = {
        {"YWJj", "abc", ""},
        {"YWI=", "ab", ""},
        {"YQ==", "a", ""},
        {"YW Jj\n", "abc", ""},
        {"Y\tW J\r\nj", "abc", ""},
        {"YWJ", "", "failing early on length"},
        {"=AAA", "", "failing early on '='"},
        {"Y=AA", "", "failing early on '='"},
        {"YQ=x", "a", "there should be two '=' at end, not one"},
        {"YQ=", "", "failing early on length"},
        {"YWJjY", "", "failing early on length"},
        {"", "", ""},
        // Whatever follows the padding is not read.
        {"YQ==YWJj", "a", ""},
    };
    // Whitespace between characters is skipped. A length that is not a multiple of four, or '=' in
    // the first two places of a group, yields no bytes at all, even for YWJjY whose first group is
    // whole, while '=x' at the end keeps the bytes decoded before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto [out, warn] = decode(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(warn, c.warn);
    }
}

TEST_F(Base64Test, shouldAcceptTrailingLineBreakAfterWholeGroups)
{
    // A line break or spaces after whole groups, padded ones included, decode without a warning.
    for (const std::string in : {"YWJj\n", "YWJj\r\n", "YWJjYWJj \r\n", "YWI=\n", "YQ==\r\n"}) {
        SCOPED_TRACE(in);
        const auto [out, warn] = decode(in);
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(warn, "");
    }
    // Blank input still decodes to nothing.
    EXPECT_EQ(decode(" \n").first, "");
}

TEST_F(Base64Test, shouldDecodeNothingWhileWarnIsBelowThreshold)
{
    // With WARN below the threshold no warning is written, yet YWJ still decodes to nothing: the
    // refusal does not depend on logging.
    vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    const auto [out, warn] = decode("YWJ");
    EXPECT_EQ(out, "");
    EXPECT_EQ(warn, "");
}

TEST_F(Base64Test, shouldRoundTripEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (bool lines : {false, true}) {
        SCOPED_TRACE(lines);
        // The lengths cover all three remainders mod 3 and the edges of one and two 76-character
        // lines, 57 and 114 bytes.
        for (size_t len : {1u, 2u, 3u, 56u, 57u, 58u, 114u, 256u}) {
            SCOPED_TRACE(len);
            const std::string in = all.substr(0, len);
            EXPECT_EQ(decode(encode(in, lines)).first, in);
        }
    }
}

TEST_F(Base64Test, revcharSkipsForeignBytesAndMarksTheEnd)
{
    const unsigned char text[] = {' ', '\n', 'B', '=', '*'};
    size_t size = sizeof text;
    size_t idx = 0;
    // Space and newline are skipped, so the first call returns 1 for 'B' and leaves idx past it.
    EXPECT_EQ(vorn::revchar(text, idx, size), 1);
    EXPECT_EQ(idx, 3u);
    // From the '=' on, the two calls return 100 and then 101.
    EXPECT_EQ(vorn::revchar(text, idx, size), 100);
    EXPECT_EQ(vorn::revchar(text, idx, size), 101);
}

// ---- URL text ----

TEST(UrlText, unescapeDecodesEscapesAndPlusSigns)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%41%2", std::string("a bA%2")},
        {"no+escape+here", "no escape here"},
        {"%7e%7E", "~~"},
        {"x%2", "x%2"},
        {"%", "%"},
        {"", ""},
        {"%00z", std::string("\0z", 2)},
        // An escape without two hex digits is kept as text.
        {"%zz+%4g%41", "%zz %4gA"},
        {"100%+", "100% "},
        {"%%41", "%A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // unescape_url returns the new length; '%' without two hex digits after it stays as text,
        // and hex digits are read in either case.
        EXPECT_EQ(vorn::unescape_url(s), c.out.size());
        EXPECT_EQ(s, c.out);

        // The char* form stops at the first NUL, so cases whose output holds one are left out.
        if (c.out.find('\0') == std::string::npos) {
            std::vector<char> buf(c.in.begin(), c.in.end());
            buf.push_back('\0');
            EXPECT_EQ(vorn::unescape_url(buf.data()), c.out.size());
            EXPECT_EQ(std::string(buf.data()), c.out);
        }
    }
}

TEST(UrlText, unescapeChangesCaseOfTheWholeResult)
{
    std::string lower = "a+B%41%2";
    // true lowercases and false uppercases the whole result, characters decoded from escapes
    // included, such as %41 becoming 'a'.
    vorn::unescape_url(lower, true);
    EXPECT_EQ(lower, "a ba%2");
    std::string upper = "a+B%61";
    vorn::unescape_url(upper, false);
    EXPECT_EQ(upper, "A BA");
}

TEST(UrlText, escapeKeepsUnreservedBytesOnly)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"abc-_.~", "abc-_.~"},
        {"!()*", "!()*"},
        {"\xff\x01+%", "%FF%01%2B%25"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // url_needs_escape is true exactly when escaping changes the text; '+' and '%' are escaped
        // too, in uppercase hex, so unescaping restores the input.
        EXPECT_EQ(vorn::url_needs_escape(s), c.in != c.out);
        // escape_url works in place and returns the string it was given.
        EXPECT_EQ(&vorn::escape_url(s), &s);
        EXPECT_EQ(s, c.out);
        std::string back = s;
        vorn::unescape_url(back);
        EXPECT_EQ(back, c.in);
    }
}

// ---- URL structure ----

struct UrlParts {
    std::string protocol, host_port, user, passwd, path, query, fragment;
};

UrlParts url_parts(const char* url)
{
    UrlParts p;
    vorn::split_url(url, &p.protocol, &p.host_port, &p.user, &p.passwd, &p.path, &p.query,
                    &p.fragment);
    return p;
}

UrlParts uri_parts(const char* url)
{
    UrlParts p;
    vorn::split_uri(url, &p.protocol, &p.host_port, &p.user, &p.passwd, &p.path);
    return p;
}

void expect_parts(const UrlParts& got, const UrlParts& want)
{
    EXPECT_EQ(got.protocol, want.protocol);
    EXPECT_EQ(got.host_port, want.host_port);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.passwd, want.passwd);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.fragment, want.fragment);
}

TEST(UrlStructure, splitUrlFindsEveryPart)
{
    const struct {
        const char* url;
        UrlParts want;
    } cases[] = {
        {"scheme://host:80/p/q?x=1#frag%21", {"scheme", "host:80", "", "", "/p/q", "x=1", "frag!"}},
        {"scheme://us%20r:pw@host:80/p", {"scheme", "host:80", "us r", "pw", "/p", "", ""}},
        {"scheme://us:er@host:80", {"scheme", "host:80", "us", "er", "", "", ""}},
        {"scheme://user@host:80/", {"scheme", "host:80", "user", "", "/", "", ""}},
        {"host:80/x", {"", "", "", "", "host:80/x", "", ""}},
        {"//h/x", {"", "", "", "", "//h/x", "", ""}},
        {"file:/tmp/a%20b", {"file", "", "", "", "/tmp/a%20b", "", ""}},
        {"http://h?q=%41", {"http", "h", "", "", "", "q=%41", ""}},
        {"/p#f?g", {"", "", "", "", "/p", "", "f?g"}},
        {"", {}},
    };
    // 'host:80/x' and '//h/x' stay whole as path, while 'file:/...' gives a protocol with no host.
    // User, password and fragment are unescaped, but path and query are not, and a '?' after '#'
    // belongs to the fragment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        expect_parts(url_parts(c.url), c.want);
    }
}

TEST(UrlStructure, splitUriKeepsTheWholeRestAsPath)
{
    const struct {
        const char* url;
        UrlParts want;
    } cases[] = {
        {"host:80/x", {"host", "", "", "", "80/x", "", ""}},
        {"//h/x", {"", "h", "", "", "/x", "", ""}},
        {"s://u:p@h:1/a?b#c", {"s", "h:1", "u", "p", "/a?b#c", "", ""}},
        {"mailto:someone", {"mailto", "", "", "", "someone", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Unlike split_url, 'host:80/x' gives protocol host, '//h/x' gives host h, and query and
        // fragment stay in path.
        expect_parts(uri_parts(c.url), c.want);
    }
}

TEST(UrlStructure, nullOutputsAreSkipped)
{
    std::string path;
    // Null outputs are not written; the path still comes out on its own.
    vorn::split_url("s://u:p@h/x?q#f", nullptr, nullptr, nullptr, nullptr, &path, nullptr,
                    nullptr);
    EXPECT_EQ(path, "/x");
    std::string host;
    vorn::split_uri("s://u:p@h/x", nullptr, &host, nullptr, nullptr, nullptr);
    EXPECT_EQ(host, "h");
}

TEST(UrlStructure, pathVariablesWalkTheSegments)
{
    std::vector<std::string> segs;
    std::string seg = "unchanged";
    const char* p = "/a/b%20c";
    // Each call yields one unescaped segment, starting with the empty one before the leading '/';
    // nullptr ends the walk and leaves seg at its last value.
    while ((p = vorn::parse_path_variable(p, &seg)) != nullptr)
        segs.push_back(seg);
    EXPECT_EQ(segs, (std::vector<std::string>{"", "a", "b c"}));
    EXPECT_EQ(seg, "b c");
}

TEST(UrlStructure, queryVariablesPointIntoTheInput)
{
    const std::string q = "a=1&b&&c=2=3";
    const char* end = q.data() + q.size();
    std::vector<std::pair<std::string, std::string>> vars;
    const char* p = q.data();
    for (int guard = 0; guard < 10; ++guard) {
        const char *nb, *ne, *vb, *ve;
        // Pairs split at '&' and at the first '=' only: a name without '=' gets an empty value, an
        // empty pair still counts, and the end returns nullptr with nb at end. guard stops a walk
        // that never ends.
        p = vorn::parse_query_variable(p, end, &nb, &ne, &vb, &ve);
        if (p == nullptr) {
            EXPECT_EQ(nb, end);
            break;
        }
        vars.emplace_back(std::string(nb, ne), std::string(vb, ve));
    }
    EXPECT_EQ(vars, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "1"}, {"b", ""}, {"", ""}, {"c", "2=3"}}));
}

TEST(DelimitedList, appendRefusesOnlyARepeatOfTheLastElement)
{
    const auto no_repeat = vorn::AppendToListConfig().Delimiter(',').AllowRepeat(false);
    const struct {
        std::string list;
        std::string element;
        std::string after;
        size_t result;
    } cases[] = {
        {"a,b", "b", "a,b", 0},
        {"a,b", "a", "a,b,a", 5},
        {"b", "b", "b", 0},
        {"", "x", "x", 1},
        {"a", "", "a", 0},
        {"ab", "b", "ab,b", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list + " + " + c.element);
        std::string list = c.list;
        // The result is the new length, or 0 when nothing is appended. Only an element equal to
        // the last one is refused, so 'a' joins 'a,b' and 'b' joins 'ab'; an empty element is not
        // appended, and an empty list takes no delimiter.
        EXPECT_EQ(vorn::append_to_list(&list, c.element, no_repeat), c.result);
        EXPECT_EQ(list, c.after);
    }

    std::string list = "a;b";
    const auto repeat = vorn::AppendToListConfig().Delimiter(';').AllowRepeat(true);
    // With AllowRepeat(true) the repeat is appended, giving length 5.
    EXPECT_EQ(vorn::append_to_list(&list, "b", repeat), 5u);
    EXPECT_EQ(list, "a;b;b");
}

} // namespace
