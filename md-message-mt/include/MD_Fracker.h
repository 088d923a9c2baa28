#pragma once
// Prices as whole part, numerator and power-of-ten denominator, keeping at most 15 significant
// decimal digits so that the noise digits of binary floating point never reach a printed price.

#include <cstdint>
#include <string>

namespace base10_optimised {

inline constexpr int64_t LOG10_01 = 10LL;
inline constexpr int64_t LOG10_02 = 100LL;
inline constexpr int64_t LOG10_03 = 1000LL;
inline constexpr int64_t LOG10_04 = 10000LL;
inline constexpr int64_t LOG10_05 = 100000LL;
inline constexpr int64_t LOG10_06 = 1000000LL;
inline constexpr int64_t LOG10_07 = 10000000LL;
inline constexpr int64_t LOG10_08 = 100000000LL;
inline constexpr int64_t LOG10_09 = 1000000000LL;
inline constexpr int64_t LOG10_10 = 10000000000LL;
inline constexpr int64_t LOG10_11 = 100000000000LL;
inline constexpr int64_t LOG10_12 = 1000000000000LL;
inline constexpr int64_t LOG10_13 = 10000000000000LL;
inline constexpr int64_t LOG10_14 = 100000000000000LL;
inline constexpr int64_t LOG10_15 = 1000000000000000LL;
inline constexpr int64_t LOG10_16 = 10000000000000000LL;
inline constexpr int64_t LOG10_17 = 100000000000000000LL;
inline constexpr int64_t LOG10_18 = 1000000000000000000LL;

inline constexpr int pow10[10] = {1,      10,      100,      1000,      10000,
                                  100000, 1000000, 10000000, 100000000, 1000000000};
inline constexpr int64_t pow10_64[19] = {
    1LL,        LOG10_01, LOG10_02, LOG10_03, LOG10_04, LOG10_05, LOG10_06,
    LOG10_07,   LOG10_08, LOG10_09, LOG10_10, LOG10_11, LOG10_12, LOG10_13,
    LOG10_14,   LOG10_15, LOG10_16, LOG10_17, LOG10_18};
inline constexpr int INT_MAX_LOG10_FLOOR = 9;

// Largest k in 1..18 with v >= 10^k; 0 when v < 10 (negative values and NaN included).
int log10_floor(const double v);
// 10^k for that k; 0 (not 1) when v < 10.
int64_t log10_floor_pow10(const double v);

}  // namespace base10_optimised

namespace MD {

inline constexpr int64_t base_double = 1000000000000000LL;  // scale of the fractional part
inline constexpr int base_double_places = 15;

// Splits `input` into whole + num / denom and returns the number of decimal places (denom is
// 10^places). Inputs outside the int64 range, infinities and NaN give whole INT64_MIN, num 0,
// denom 10.
int frac_double(double input, int64_t& whole, int64_t& num, int64_t& denom);
// The same, cut to at most 9 places; returns -1 and leaves the outputs alone when the whole
// part does not fit 32 bits.
int frac_double(double input, int32_t& whole, int32_t& num, int32_t& denom);

// The price text: 101.25, 7.0, -0.5, 0.33333333333333. NaN and infinities give "nan", "inf"
// and "-inf"; values beyond the int64 range are written with 17 significant digits.
std::string frac_double_to_string(const double input);

}  // namespace MD
