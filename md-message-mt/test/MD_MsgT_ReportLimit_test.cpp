// The bad-field report limit is process-wide, so it is tested in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "MD_MessageTestMap.h"
#include "MD_MsgT.h"

using namespace MD;
using namespace MDTest;
using ::testing::HasSubstr;

TEST(MsgTReportLimit, shouldReport101BadFieldsAndThenCutSilently) {
    loadTestFieldMap();
    // A CHAR field, then one whose id the field map lacks.
    const Bytes wire = hex("51 56 44 31 | 00 0A 00 01 00 00 00 01 41 | 00 63 00 02 00 00 00 04 00 00 00 01");
    for (int n = 1; n <= 102; ++n) {
        SCOPED_TRACE(n);
        MsgT m(true);
        std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(wire.data(), uint32_t(wire.size()))); });
        EXPECT_EQ(m.getSize(), 13u);  // cut every time
        if (n <= 101) {
            EXPECT_THAT(err, HasSubstr("Error: Bad Field on wire!  Skipping!\n  Field id:   99\n"));
        } else {
            EXPECT_EQ(err, "");
        }
        // The remainder follows the reports that leave the counter at 100 or less.
        EXPECT_EQ(err.find("Remainder of message after stripping fields:") != std::string::npos,
                  n <= 100);
    }
}
