#include "MD_file_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MD_TestFiles.h"

using MD::file_search;
using MD::FileSearchParameter;
using MDTest::CwdGuard;
using MDTest::EnvGuard;
using MDTest::TempDir;

namespace {
const char* const k_var = "TICKWIRE_TEST_SEARCH_PATH";
}

// Directories a, b and c under one scratch directory; "x.conf" lives in b and c only.
class FileSearch : public ::testing::Test {
protected:
    void SetUp() override {
        a = tmp.mkdir("a");
        b = tmp.mkdir("b");
        c = tmp.mkdir("c");
        tmp.write("b/x.conf", "1");
        tmp.write("c/x.conf", "1");
    }
    TempDir tmp;
    std::string a, b, c;
};

TEST_F(FileSearch, shouldReturnFirstDirectoryOfTheVariableThatHoldsTheTarget) {
    struct Case {
        std::string list;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {a + ":" + b + ":" + c, b + "/x.conf"},
        {c + ":" + b, c + "/x.conf"},
        {a, ""},
        {a + ":" + a, ""},
        // Trailing and doubled colons give empty segments, i.e. "/x.conf", which is absent.
        {a + "::" + b + ":", b + "/x.conf"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.list);
        EnvGuard env(k_var, tc.list);
        // The default list also holds the target: it must not be consulted while the
        // variable is set.
        FileSearchParameter rule = FileSearchParameter(k_var).default_path(c);
        EXPECT_EQ(file_search("x.conf", rule, nullptr, "Korvane"), tc.expected);
    }
}

TEST_F(FileSearch, shouldUseDefaultListOnlyWhenVariableIsUnset) {
    EnvGuard env(k_var, std::nullopt);
    FileSearchParameter rule = FileSearchParameter(std::string(k_var)).default_path(a + ":" + c);
    EXPECT_EQ(rule.m_env_variable, k_var);
    EXPECT_EQ(rule.m_default_path, a + ":" + c);
    EXPECT_EQ(file_search("x.conf", rule, nullptr, "Korvane"), c + "/x.conf");

    // A rule without a default list and without the variable finds nothing.
    EXPECT_EQ(file_search("x.conf", FileSearchParameter(k_var), nullptr, "Korvane"), "");
}

TEST_F(FileSearch, shouldTreatAnEmptyVariableAsTheRootDirectory) {
    CwdGuard cwd(b);  // x.conf in the working directory must not be found
    EnvGuard env(k_var, std::string());
    FileSearchParameter rule = FileSearchParameter(k_var).default_path(b);
    EXPECT_EQ(file_search("x.conf", rule), "");
    // The only candidate is "/" + target, so a target spelled relative to the root is found.
    std::string rel = (b + "/x.conf").substr(1);
    EXPECT_EQ(file_search(rel.c_str(), rule), "/" + rel);
}

TEST_F(FileSearch, shouldReturnAnyExistingKindOfEntryAndReadTheVariableAtEveryCall) {
    FileSearchParameter rule(k_var);
    {
        EnvGuard env(k_var, a + ":" + b);
        tmp.mkdir("a/x.conf");  // a directory of that name counts as found
        EXPECT_EQ(file_search("x.conf", rule), a + "/x.conf");
    }
    {
        EnvGuard env(k_var, c);
        EXPECT_EQ(file_search("x.conf", rule), c + "/x.conf");
    }
}

TEST_F(FileSearch, shouldAnswerEmptyForMissingTargetOrVariableName) {
    EnvGuard env(k_var, b);
    EXPECT_EQ(file_search(nullptr, FileSearchParameter(k_var)), "");
    EXPECT_EQ(file_search("x.conf", FileSearchParameter(static_cast<const char*>(nullptr))), "");
    EXPECT_EQ(file_search("missing.conf", FileSearchParameter(k_var)), "");
}

TEST(ConfigPath, shouldDefineTheVariableAndTheDefaultList) {
    FileSearchParameter rule(MD::CONFIG_PATH);
    EXPECT_EQ(rule.m_env_variable, "CONFIG_PATH");
    EXPECT_EQ(rule.m_default_path,
              "./etc:.:/home/qvd/config/QVDconfig:./config_latest:./Config:./cfg");
}

TEST(ConfigPath, shouldSearchEtcBeforeTheWorkingDirectoryWhenUnset) {
    TempDir tmp;
    tmp.write("field_map.txt", "A 1 INT\n");
    tmp.write("etc/field_map.txt", "A 1 INT\n");
    tmp.write("cfg/message/preferred.conf", "6\n");
    tmp.write("Config/only_here.conf", "");
    CwdGuard cwd(tmp.path());
    EnvGuard env("CONFIG_PATH", std::nullopt);

    EXPECT_EQ(file_search("field_map.txt", MD::CONFIG_PATH, nullptr, "Korvane"),
              "./etc/field_map.txt");
    EXPECT_EQ(file_search("message/preferred.conf", MD::CONFIG_PATH, nullptr, "Korvane"),
              "./cfg/message/preferred.conf");
    EXPECT_EQ(file_search("only_here.conf", MD::CONFIG_PATH, nullptr, "Korvane"),
              "./Config/only_here.conf");
}

TEST(ConfigPath, shouldIgnoreDefaultListWhenVariableIsSet) {
    TempDir tmp;
    tmp.write("etc/field_map.txt", "A 1 INT\n");
    std::string other = tmp.mkdir("other");
    CwdGuard cwd(tmp.path());
    {
        EnvGuard env("CONFIG_PATH", other);
        EXPECT_EQ(file_search("field_map.txt", MD::CONFIG_PATH), "");
        tmp.write("other/field_map.txt", "A 1 INT\n");
        EXPECT_EQ(file_search("field_map.txt", MD::CONFIG_PATH), other + "/field_map.txt");
    }
    EnvGuard env("CONFIG_PATH", std::string());
    EXPECT_EQ(file_search("field_map.txt", MD::CONFIG_PATH), "");
}

// The nesting check stands before a recursive XML parser, so it must never count less than
// the parser nests: text that only looks like end tags (in comments, CDATA, quoted values, the
// declaration's values) does not close anything.
TEST(XmlDepth, shouldCountNestingAsTheParserReadsTheMarkup) {
    struct Case {
        const char* label;
        std::string text;
        std::size_t max_depth;
        bool within;
    };
    std::string nested;
    for (int i = 0; i < 50000; ++i) nested += "<n>";
    const std::vector<Case> cases = {
        {"the bound itself", "<a><b><c/></b></a>", 2, true},
        {"one past the bound", "<a><b><c></c></b></a>", 2, false},
        {"a child with content is one level deeper", "<r><e/><e></e></r>", 1, false},
        {"empty children are not", "<r><e/><e/><e x='1'/></r>", 1, true},
        {"end tags in a comment", "<a><!--</a></a>--><b><c>", 2, false},
        {"end tags in CDATA", "<a><![CDATA[</a></a>]]><b><c>", 2, false},
        {"a quoted value holding />", "<a x=\"/>\"><b>", 1, false},
        {"a quoted value holding >", "<a x='>'><b>", 1, false},
        {"an end tag in the declaration's quoted value",
         "<r><?xml version=\"></r>\"?><a>", 1, false},
        {"declaration, DOCTYPE and processing instruction count nothing",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r><?pi x?><r/>", 1, true},
        {"a field definition file", "<?xml version=\"1.0\"?>\n<Fields><FieldDefinition>"
                                    "<Entry><Name>A</Name><Code>1</Code><Type>INT</Type></Entry>"
                                    "</FieldDefinition></Fields>\n", 4, true},
        {"fifty thousand levels", nested, MD::MAX_XML_DEPTH, false},
        {"an unfinished start tag stops the count", "<a><b", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(MD::xml_depth_within(c.text, c.max_depth), c.within);
    }
}
