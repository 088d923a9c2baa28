#include "MD_Fracker.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace base10_optimised {

namespace {

// Powers of ten up to 10^22 are exact in a double, so these comparisons are exact too.
constexpr double kPow10d[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

}  // namespace

int log10_floor(const double v) {
    // Hot in price printing: a fixed chain of compares, no call to log10.
    for (int k = 18; k >= 1; --k)
        if (v >= kPow10d[k]) return k;
    return 0;
}

int64_t log10_floor_pow10(const double v) {
    const int k = log10_floor(v);
    return k == 0 ? 0 : pow10_64[k];
}

}  // namespace base10_optimised

namespace MD {

namespace {

// -2^63 is exact in a double; 2^63 is the first value past the int64 range.
constexpr double kInt64Lo = -9223372036854775808.0;
constexpr double kInt64Hi = 9223372036854775808.0;

bool fits_int64(double v) { return v >= kInt64Lo && v < kInt64Hi; }

}  // namespace

int frac_double(double input, int64_t& whole, int64_t& num, int64_t& denom) {
    using namespace base10_optimised;

    const int64_t w = fits_int64(input) ? static_cast<int64_t>(input)
                                        : std::numeric_limits<int64_t>::min();
    whole = w;

    // Whole and fraction together keep at most 15 significant digits; a whole part of 15
    // digits or more leaves no room for a fraction. This also covers the INT64_MIN stand-in,
    // whose remainder must not be scaled and truncated.
    const int64_t significant = log10_floor_pow10(std::fabs(static_cast<double>(w)));
    if (significant > base_double - 1) {
        num = 0;
        denom = 10;
        return 1;
    }

    // |input - w| < 1 here, so the scaled remainder lies well inside the int64 range.
    const double rem = (input - static_cast<double>(w)) * static_cast<double>(base_double);
    const int64_t rem_as_int = static_cast<int64_t>(rem);
    if (rem_as_int == 0) {
        num = 0;
        denom = 10;
        return 1;
    }

    // Round away the digits that do not fit beside the whole part; a whole part below 10
    // counts as one digit.
    const int64_t d = significant == 0 ? 10 : 10 * significant;
    const int64_t q = rem_as_int / d;
    const int64_t r = rem_as_int % d;
    const int64_t add =
        std::floor((static_cast<double>(r) + static_cast<double>(d) / 2) / static_cast<double>(d)) !=
                0
            ? d
            : 0;
    int64_t change = q * d;
    change = rem_as_int < 0 ? change - add : change + add;

    if (change == 0) {
        num = 0;
        denom = base_double;
        return base_double_places;
    }

    int zeros = 0;
    while (change % 1000 == 0) {
        change /= 1000;
        zeros += 3;
    }
    while (change % 100 == 0) {
        change /= 100;
        zeros += 2;
    }
    while (change % 10 == 0) {
        change /= 10;
        zeros += 1;
    }

    const int dplaces = base_double_places - zeros;
    if (dplaces > 0) {
        num = change;
        denom = pow10_64[dplaces];
        return dplaces;
    }
    // The fraction rounded up to a whole unit (change is now +1 or -1): carry it.
    whole = w + change;
    num = 0;
    denom = 10;
    return 1;
}

int frac_double(double input, int32_t& whole, int32_t& num, int32_t& denom) {
    int64_t w = 0, n = 0, d = 0;
    const int ret = frac_double(input, w, n, d);
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max())
        return -1;
    whole = static_cast<int32_t>(w);
    if (ret > base10_optimised::INT_MAX_LOG10_FLOOR) {
        // 10^15 does not fit 32 bits: keep the first 9 places.
        const int g = base10_optimised::pow10[ret - base10_optimised::INT_MAX_LOG10_FLOOR];
        num = static_cast<int32_t>(n / g);
        denom = static_cast<int32_t>(d / g);
        return base10_optimised::INT_MAX_LOG10_FLOOR;
    }
    num = static_cast<int32_t>(n);
    denom = static_cast<int32_t>(d);
    return ret;
}

std::string frac_double_to_string(const double input) {
    if (std::isnan(input)) return "nan";
    if (std::isinf(input)) return input < 0 ? "-inf" : "inf";

    char buf[64];
    if (!fits_int64(input)) {
        // No integer split exists; 17 significant digits read back as the same double.
        std::snprintf(buf, sizeof buf, "%.17g", input);
        return buf;
    }

    int64_t whole = 0, num = 0, denom = 0;
    const int places = frac_double(input, whole, num, denom);
    // The sign may sit on the numerator alone (-0.5 has whole 0); INT64_MIN (exactly -2^63)
    // has no positive magnitude and prints through the plain form with its own sign.
    if ((whole < 0 && whole != std::numeric_limits<int64_t>::min()) || (whole >= 0 && num < 0)) {
        std::snprintf(buf, sizeof buf, "-%" PRId64 ".%0*" PRId64, whole < 0 ? -whole : whole,
                      places, num < 0 ? -num : num);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRId64 ".%0*" PRId64, whole, places, num);
    }
    return buf;
}

}  // namespace MD
