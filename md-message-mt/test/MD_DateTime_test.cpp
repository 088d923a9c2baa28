/*
 * Tests MD_DateTime, which packs a date, a time and a signed offset into eight bytes, and
 * MD_EpochNS, a nanosecond count with unit conversions. Each MD_DateTime case goes through
 * construction, the accessors, the printed form and the serialized form. The cases cover masking
 * of out-of-range day, month and time values, the full offset range, and the year check that
 * writes to stderr and then throws. The MD_EpochNS cases cover truncating unit conversions and
 * ordering by the raw count.
 */
#include "MD_DateTime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace MD;

namespace {

// Prints through the stream operator, so the tests can compare the "date time (offset)" form as
// plain text.
std::string text(const MD_DateTime& dt) {
    std::ostringstream os;
    os << dt;
    return os.str();
}

// The array starts zeroed and serialize gets exactly eight bytes, so any byte it leaves unwritten
// would show up as 0 in the comparison.
std::array<unsigned char, 8> wire(const MD_DateTime& dt) {
    std::array<unsigned char, 8> out{};
    MD_DateTime::serialize(reinterpret_cast<char*>(out.data()), dt);
    return out;
}

}  // namespace

TEST(DateTime, PacksDateTimeAndOffsetIntoFixedWireBytes) {
    const MD_DateTime dt(20200115, 93000000, -300);
    EXPECT_EQ(dt.date(), 20200115);
    EXPECT_EQ(dt.time(), 93000000);
    EXPECT_EQ(dt.exch_gmt_offset(), -300);
    EXPECT_EQ(text(dt), "20200115 93000000 (-300)");

    // Packed 0xffda8f02f58b1140, least significant byte first on every host.
    const std::array<unsigned char, 8> expected = {0x40, 0x11, 0x8b, 0xf5, 0x02, 0x8f, 0xda, 0xff};
    EXPECT_EQ(wire(dt), expected);

    // Decodes the literal expected bytes rather than wire(dt), so a fault shared by serialize and
    // deserialize cannot cancel out.
    MD_DateTime back;
    MD_DateTime::deserialize(back, reinterpret_cast<const char*>(expected.data()));
    EXPECT_EQ(back.date(), 20200115);
    EXPECT_EQ(back.time(), 93000000);
    EXPECT_EQ(back.exch_gmt_offset(), -300);
}

// A default value prints as year 1900 with month and day 0, time 0 and offset 0, and it serializes
// to eight zero bytes.
TEST(DateTime, DefaultIsTheZeroValue) {
    const MD_DateTime dt;
    EXPECT_EQ(text(dt), "19000000 0 (0)");
    EXPECT_EQ(wire(dt), (std::array<unsigned char, 8>{}));
}

TEST(DateTime, WritesNumbersWithoutLeadingZeros) {
    EXPECT_EQ(text(MD_DateTime(19991231, 5, 60)), "19991231 5 (60)");
}

TEST(DateTime, CutsDayMonthAndTimeToTheirBits) {
    // Day 45 keeps its low 5 bits (13); month 17 its low 4 bits (1).
    EXPECT_EQ(MD_DateTime(20200145, 0, 0).date(), 20200113);
    EXPECT_EQ(MD_DateTime(20201701, 0, 0).date(), 20200101);
    // The time keeps only its low 28 bits: 0x1FFFFFFF & 0x0FFFFFFF is 0x0FFFFFFF.
    EXPECT_EQ(MD_DateTime(20200101, 0x1FFFFFFF, 0).time(), 0x0FFFFFFF);
    // A cut field never spills into its neighbours.
    const MD_DateTime dt(20200145, 0x1FFFFFFF, 7);
    EXPECT_EQ(dt.exch_gmt_offset(), 7);
}

TEST(DateTime, KeepsTheWholeOffsetRange) {
    // Both int16_t extremes, 0 and ±1 are each paired with the largest accepted date and a large
    // time, so a sign bit spreading into the neighbouring fields would show.
    for (int16_t off : {int16_t(-32768), int16_t(-1), int16_t(0), int16_t(1), int16_t(32767)}) {
        SCOPED_TRACE(off);
        const MD_DateTime dt(21551231, 235959999, off);
        EXPECT_EQ(dt.exch_gmt_offset(), off);
        EXPECT_EQ(dt.date(), 21551231);
        EXPECT_EQ(dt.time(), 235959999);
    }
}

TEST(DateTime, YearOutsidePackableRangeReportsAndThrows) {
    struct Case {
        int date;
        bool valid;
    };
    // The two sides of each year bound, 1899/1900 and 2155/2156, plus 0 and a negative date, which
    // also fall outside the year range.
    const Case cases[] = {{18991231, false}, {21560101, false}, {19000101, true},
                          {21551231, true},  {0, false},        {-20200101, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // Stderr is captured per case: an accepted year must print nothing, and a refused one
        // prints exactly one line before std::out_of_range is thrown.
        testing::internal::CaptureStderr();
        if (c.valid) {
            EXPECT_NO_THROW(MD_DateTime(c.date, 0, 0));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        } else {
            EXPECT_THROW(MD_DateTime(c.date, 0, 0), std::out_of_range);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "Invalid year. Must be between 1900 and 2155\n");
        }
    }
}

TEST(EpochNS, ConvertsBetweenUnits) {
    MD_EpochNS e;
    EXPECT_EQ(e.get(), 0u);
    // 1500 ms is stored as 1,500,000,000 ns; get_s() divides down to 1.
    e.set_ms(1500);
    EXPECT_EQ(e.get_s(), 1u);
    EXPECT_EQ(e.get_ms(), 1500u);
    EXPECT_EQ(e.get_us(), 1500000u);
    EXPECT_EQ(e.get(), 1500000000u);

    e.set_s(1700000000);
    EXPECT_EQ(e.get(), 1700000000000000000u);
    // 1,999,999 µs is 1,999,999,000 ns, and the whole-second result truncates to 1.
    e.set_us(1999999);
    EXPECT_EQ(e.get_s(), 1u);  // rounds down
    // The largest uint64_t count divided by 10^9 gives 18446744073 with no overflow.
    e.set(18446744073709551615u);
    EXPECT_EQ(e.get_s(), 18446744073u);
}

TEST(EpochNS, ComparesByCount) {
    // Values built from the same count compare equal under every operator, and different counts
    // order by the count.
    const MD_EpochNS a{1}, b{2}, a2{1};
    EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a != b);
    EXPECT_TRUE(a == a2 && a <= a2 && a >= a2);
    EXPECT_FALSE(a < a2 || a > a2 || a == b);
}
