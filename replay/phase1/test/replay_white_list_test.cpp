// The white list: which codes a file yields, the failures that return false, and the files
// that end the process.

#include "replay_test_support.h"
#include "white_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

using replay::WhiteList;
using replay_test::LogRecorder;
using replay_test::TempDir;
using replay_test::WorkingDirectory;

// One Entry element; the name, "F" by default, is the field that the error lines cite.
std::string entry(const std::string& code, const std::string& name = "F")
{
    return "<Entry><Name>" + name + "</Name><Code>" + code + "</Code></Entry>";
}

// Wraps the entries in a Fields root and its FieldDefinition, after an XML declaration.
std::string document(const std::string& entries)
{
    return "<?xml version=\"1.0\"?>\n<Fields>\n<FieldDefinition>\n" + entries +
           "\n</FieldDefinition>\n</Fields>\n";
}

class InPrivateDirectory : public ::testing::Test {
protected:
    TempDir m_dir;
    // Declared after m_dir, so it is built once the directory exists and is destroyed first, which
    // restores the old working directory before the directory is removed.
    WorkingDirectory m_cwd{m_dir.path()};
};

class ReplayWhiteListTest : public InPrivateDirectory {
protected:
    LogRecorder m_log;
};

TEST_F(ReplayWhiteListTest, shouldReadTheCodesOfTheFirstFieldDefinition)
{
    struct Case {
        const char* name;
        std::string content;
        std::unordered_set<int> codes;
        std::vector<std::string> errors; // texts of the expected ERROR lines
    };
    // A refused code logs one ERROR line and is skipped, yet the load still returns true; the INFO
    // count is the size of the set, so "duplicates collapse" reads three entries and logs "Loaded
    // 2 fields". In "character reference" the parser resolves the reference before the code is
    // read, giving 42.
    const std::vector<Case> cases = {
        {"plain codes", document(entry("1") + entry("22") + entry("333")), {1, 22, 333}, {}},
        {"empty list", document(""), {}, {}},
        {"duplicates collapse", document(entry("5") + entry("5") + entry("6")), {5, 6}, {}},
        {"signs", document(entry("-0") + entry("+7")), {0, 7}, {}},
        {"field id limits", document(entry("0") + entry("65535")), {0, 65535}, {}},
        {"negative code", document(entry("-1", "NEG")), {},
         {"Error reading code from white list field NEG: code -1 is not a field id (0 to 65535)"}},
        {"code beyond 16 bits", document(entry("65537", "WIDE") + entry("1")), {1},
         {"Error reading code from white list field WIDE: code 65537 is not a field id"}},
        {"int limits", document(entry("2147483647", "MAX") + entry("-2147483648", "MIN")), {},
         {"field MAX: code 2147483647 is not", "field MIN: code -2147483648 is not"}},
        {"character reference", document(entry("&#52;2")), {42}, {}},
        {"leading blank", document(entry(" 3", "SPACED") + entry("4")), {4},
         {"Error reading code from white list field SPACED: "}},
        {"trailing letter", document(entry("12a", "LETTER")), {},
         {"Error reading code from white list field LETTER: "}},
        {"beyond int", document(entry("2147483648", "BIG")), {},
         {"Error reading code from white list field BIG: "}},
        {"empty code", document(entry("", "EMPTY")), {},
         {"Error reading code from white list field EMPTY: "}},
        {"no code, no name", document("<Entry/>"), {}, {"Error reading code from white list field : "}},
        {"other children ignored",
         document("<Comment>x</Comment>" + entry("8") + "<Group>" + entry("9") + "</Group>"),
         {8}, {}},
        {"only the first FieldDefinition",
         "<Fields><Other>" + entry("1") + "</Other><FieldDefinition>" + entry("2") +
             "</FieldDefinition><FieldDefinition>" + entry("3") + "</FieldDefinition></Fields>",
         {2}, {}},
        {"first Code of an entry", document("<Entry><Code>10</Code><Code>11</Code></Entry>"),
         {10}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // A new file name per case, so no case reads a file written by an earlier one.
        const std::string file = "wl" + std::to_string(n++) + ".xml";
        m_dir.write(file, c.content);
        WhiteList list;
        ASSERT_TRUE(list.load_file(file.c_str()));
        EXPECT_EQ(list.get_white_list_set(), c.codes);
        EXPECT_STREQ(list.get_white_list_file(), file.c_str());
        EXPECT_TRUE(m_log.has(vorn::VORN_LOG_INFO, "Loaded " + std::to_string(c.codes.size()) +
                                                       " fields from whitelist file " + file));
        // Exact count, so a case that expects no errors fails on any ERROR line.
        EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), c.errors.size());
        for (const std::string& e : c.errors) {
            EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, e)) << e;
        }
    }
}

// The bare name is found under data/ and, once etc/white.xml exists too, under etc/: etc is
// preferred when both hold the file, and the second load replaces the codes with {2}.
TEST_F(ReplayWhiteListTest, shouldFindTheFileAsAConfigurationFile)
{
    m_dir.write("data/white.xml", document(entry("1")));
    WhiteList list;
    ASSERT_TRUE(list.load_file("white.xml"));
    EXPECT_STREQ(list.get_white_list_file(), "./data/white.xml");

    m_dir.write("etc/white.xml", document(entry("2")));
    ASSERT_TRUE(list.load_file("white.xml"));
    EXPECT_STREQ(list.get_white_list_file(), "./etc/white.xml");
    EXPECT_EQ(list.get_white_list_set(), std::unordered_set<int>{2});
}

TEST_F(ReplayWhiteListTest, shouldKeepTheLoadedListWhenALaterLoadFails)
{
    m_dir.write("good.xml", document(entry("1") + entry("2")));
    // Has Entry elements but no FieldDefinition around them; noelement.xml has no element at all.
    m_dir.write("nodef.xml", "<Fields><Entry><Code>3</Code></Entry></Fields>");
    m_dir.write("noelement.xml", "<?xml version=\"1.0\"?>\n<!-- nothing here -->\n");
    WhiteList list;
    ASSERT_TRUE(list.load_file("good.xml"));

    struct Case {
        const char* path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing.xml", "Whitelist file missing.xml can not be empty/invalid"},
        {"", "Whitelist file  can not be empty/invalid"},
        {"nodef.xml", "White list file missing FieldDefinition tag"},
        {"noelement.xml", "White list file missing FieldDefinition tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        m_log.clear();
        // Each failure returns false and leaves the name and the codes of the last good load
        // unchanged; a missing file and an empty path give the same message.
        EXPECT_FALSE(list.load_file(c.path));
        EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, c.error));
        EXPECT_STREQ(list.get_white_list_file(), "good.xml");
        EXPECT_EQ(list.get_white_list_set(), (std::unordered_set<int>{1, 2}));
    }
}

TEST_F(ReplayWhiteListTest, shouldStartEmpty)
{
    // The shared replay::m_white_list has no file name and no codes before any load.
    EXPECT_STREQ(replay::m_white_list.get_white_list_file(), "");
    EXPECT_TRUE(replay::m_white_list.get_white_list_set().empty());
}

// The PANIC line must reach standard error, so the logger keeps its own sink here.
using ReplayWhiteListDeathTest = InPrivateDirectory;

TEST_F(ReplayWhiteListDeathTest, shouldEndTheProcessForAFileThatIsNotXml)
{
    // The threadsafe style re-runs the test binary for the child instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.write("text.xml", "FieldDefinition is not XML here\n");
    m_dir.write("broken.xml", "<Fields><FieldDefinition><Entry></Fields>");
    m_dir.write("empty.xml", "");
    // A directory under a .xml name, which cannot be read as a file.
    std::filesystem::create_directories("folder.xml");
    // Nested past any parser's stack: refused before it is parsed.
    std::string deep = "<W><FieldDefinition>";
    // Opening tags only, 50000 deep, never closed.
    for (int i = 0; i < 50000; ++i)
        deep += "<n>";
    m_dir.write("deep.xml", deep);
    // Plain text, unclosed tags, an empty file, a directory and deep nesting each end the child
    // with code 1 and a standard-error line naming the path.
    for (const char* path : {"text.xml", "broken.xml", "empty.xml", "folder.xml", "deep.xml"}) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(
            {
                WhiteList list;
                list.load_file(path);
            },
            ::testing::ExitedWithCode(1),
            std::string("Failed to load whitelist file: ") + path);
    }
}

TEST_F(ReplayWhiteListDeathTest, shouldEndTheProcessEvenWhenThePanicLineIsSuppressed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.write("empty.xml", "");
    // With logging off the PANIC line is not written, so the empty pattern accepts any output and
    // only the exit code 1 is checked.
    EXPECT_EXIT(
        {
            vorn::Logger::log_level(vorn::VORN_LOG_NONE);
            WhiteList list;
            list.load_file("empty.xml");
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
