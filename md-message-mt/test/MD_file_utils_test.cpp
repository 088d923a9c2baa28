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
