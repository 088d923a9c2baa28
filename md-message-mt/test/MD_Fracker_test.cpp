/*
 * Checks the fraction splitter. frac_double breaks a double into a whole part, a signed numerator
 * and a power-of-ten denominator, and returns the number of decimal places. frac_double_to_string
 * writes that split as text. The base10_optimised helpers count whole decades. Each table row runs
 * under SCOPED_TRACE, so a failing row names its input or its expected text.
 */
#include "MD_Fracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace MD;

TEST(Fracker, WritesPricesWithAtMostFifteenSignificantDigits) {
    struct Case {
        double in;
        const char* text;
    };
    // -0.0 loses its sign, and 7.0 keeps one zero place. 0.9999999999999999 rounds at the last
    // kept place, so the carry makes the whole part 1 and leaves no fraction.
    const Case cases[] = {
        {101.25, "101.25"},
        {7.0, "7.0"},
        {-0.5, "-0.5"},
        {-2.75, "-2.75"},
        {0.05, "0.05"},
        {1.0 / 3, "0.33333333333333"},
        {2.0 / 3, "0.66666666666667"},
        {123.456, "123.456"},
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {0.9999999999999999, "1.0"},    // the rounded fraction carries into the whole part
        {-0.9999999999999999, "-1.0"},
        {5.000000000000003, "5.000000000000000"},
        {-6e-15, "-0.00000000000001"},
        {1e15, "1000000000000000.0"},
        {-123456.789, "-123456.789"},
        {1234.5678, "1234.5678"},
        {-9223372036854775808.0, "-9223372036854775808.0"},  // exactly INT64_MIN
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(frac_double_to_string(c.in), c.text);
    }
}

TEST(Fracker, WritesNonFiniteAndOversizedValuesAsThemselves) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        const char* text;
    };
    // Values with no int64 whole part leave the fixed-point form. NaN of either sign prints as
    // nan, while finite values print in exponent form. An example is 2^63, one past the largest
    // int64, which prints as 9.2233720368547758e+18.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
        {1e300, "1.0000000000000001e+300"},
        {9223372036854775808.0, "9.2233720368547758e+18"},  // 2^63, first value past int64
        {-1e19, "-1e+19"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(frac_double_to_string(c.in), c.text);
    }
}

TEST(Fracker, SplitsIntoWholeNumeratorAndPowerOfTen) {
    struct Case {
        double in;
        int64_t whole, num, denom;
        int places;
    };
    // The whole part and the numerator share the value's sign, as in -2.75 giving -2 and -75 over
    // 100. A value with no fraction still reports one place, with numerator 0 over 10.
    const Case cases[] = {
        {2.5, 2, 5, 10, 1},
        {-2.75, -2, -75, 100, 2},
        {7.0, 7, 0, 10, 1},
        {1.0 / 3, 0, 33333333333333, 100000000000000, 14},
        {5.000000000000003, 5, 0, 1000000000000000, 15},
        {0.9999999999999999, 1, 0, 10, 1},
        {1e15, 1000000000000000, 0, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        int64_t w = -1, n = -1, d = -1;
        EXPECT_EQ(frac_double(c.in, w, n, d), c.places);
        EXPECT_EQ(w, c.whole);
        EXPECT_EQ(n, c.num);
        EXPECT_EQ(d, c.denom);
    }
}

TEST(Fracker, StandsInWithInt64MinWhereNoWholePartExists) {
    for (double in : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        SCOPED_TRACE(in);
        // The outputs start at values no case expects, so each EXPECT proves that frac_double
        // wrote that output.
        int64_t w = 0, n = -1, d = -1;
        EXPECT_EQ(frac_double(in, w, n, d), 1);
        EXPECT_EQ(w, std::numeric_limits<int64_t>::min());
        EXPECT_EQ(n, 0);
        EXPECT_EQ(d, 10);
    }
}

TEST(Fracker, ThirtyTwoBitFormKeepsNinePlacesAndRefusesLargeWholes) {
    int32_t w = 0, n = 0, d = 0;
    EXPECT_EQ(frac_double(1.0 / 3, w, n, d), 9);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(n, 333333333);
    EXPECT_EQ(d, 1000000000);

    EXPECT_EQ(frac_double(-2.75, w, n, d), 2);
    EXPECT_EQ(w, -2);
    EXPECT_EQ(n, -75);
    EXPECT_EQ(d, 100);

    // 3e9 lies beyond int32 in either sign, and NaN has no whole part. Here the 32-bit form
    // returns -1 and leaves the outputs as they were, whereas the 64-bit form writes INT64_MIN.
    for (double big : {3e9, -3e9, std::nan("")}) {
        SCOPED_TRACE(big);
        w = 11, n = 12, d = 13;
        EXPECT_EQ(frac_double(big, w, n, d), -1);
        EXPECT_EQ(w, 11);  // outputs untouched
        EXPECT_EQ(n, 12);
        EXPECT_EQ(d, 13);
    }
}

TEST(Fracker, Log10FloorCountsWholeDecades) {
    using namespace base10_optimised;
    EXPECT_EQ(log10_floor(5.0), 0);
    EXPECT_EQ(log10_floor(10.0), 1);
    EXPECT_EQ(log10_floor(9.999), 0);
    EXPECT_EQ(log10_floor(1e18), 18);
    // Decades are capped at 18, so 1e20 counts as 18, while negative and NaN input give 0.
    EXPECT_EQ(log10_floor(1e20), 18);
    EXPECT_EQ(log10_floor(-50.0), 0);
    EXPECT_EQ(log10_floor(std::nan("")), 0);
    EXPECT_EQ(log10_floor_pow10(999.0), 100);
    EXPECT_EQ(log10_floor_pow10(9.0), 0);
    EXPECT_EQ(log10_floor_pow10(1e18), LOG10_18);
    EXPECT_EQ(pow10_64[18], LOG10_18);
    EXPECT_EQ(pow10[9], 1000000000);
    EXPECT_EQ(base_double, pow10_64[base_double_places]);
}
