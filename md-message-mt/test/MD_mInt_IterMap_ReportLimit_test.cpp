// The bad-field report limits are process-wide, so they are tested in a process of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "MD_IterMap.h"
#include "MD_MessageTestMap.h"
#include "MD_mInt.h"

using namespace MD;
using namespace MDTest;
using ::testing::HasSubstr;

namespace {

// Decodes `wire` (a CHAR field, then one whose id the field map lacks) and returns what was
// written to standard error.
template <class Encoding>
std::string decode(const Bytes& wire) {
    return stderrOf([&] {
        Encoding m(wire.data(), uint32_t(wire.size()));
        EXPECT_EQ(idsOf(m), std::vector<uint16_t>{F_CHAR});  // cut every time
    });
}

template <class Encoding>
void expect101ReportsThenSilence(const Bytes& wire) {
    for (int n = 1; n <= 102; ++n) {
        SCOPED_TRACE(n);
        const std::string err = decode<Encoding>(wire);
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

}  // namespace

TEST(MIntIterMapReportLimit, shouldCountTheReportsOfEachEncodingApart) {
    loadTestFieldMap();
    const Bytes mint = hex("06 | 0A 00 01 41 | 63 00 01 07");
    const Bytes itermap = hex("01 | 0A 00 41 | 63 00");
    {
        SCOPED_TRACE("mInt");
        expect101ReportsThenSilence<mInt>(mint);
    }
    {
        // mInt's reports are spent; IterMap still has all of its own.
        SCOPED_TRACE("IterMap");
        expect101ReportsThenSilence<IterMap>(itermap);
    }
    EXPECT_EQ(decode<mInt>(mint), "");
}
