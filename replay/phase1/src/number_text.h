// Numbers from the texts of recorded lines. Each function takes exactly the texts that
// boost::lexical_cast takes for its target type, and gives the same value, but converts
// without building a stream or throwing: a recorded file holds millions of numbers.
#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace replay::number_text {

// The reason boost::bad_lexical_cast gives, which the log lines of a failed conversion show.
inline constexpr const char* BAD_CAST =
    "bad lexical cast: source type value could not be interpreted as target";

namespace detail {

// Takes one leading sign off [first, last); a second sign is left for the caller to refuse.
inline bool take_sign(const char*& first, const char* last)
{
    if (first != last && (*first == '+' || *first == '-')) {
        const bool negative = *first == '-';
        ++first;
        return negative;
    }
    return false;
}

inline bool starts_with_digit(const char* first, const char* last)
{
    return first != last && *first >= '0' && *first <= '9';
}

inline bool equal_nocase(const char* first, const char* last, const char* word)
{
    for (; first != last && *word != '\0'; ++first, ++word)
        if (std::tolower(static_cast<unsigned char>(*first)) != *word)
            return false;
    return first == last && *word == '\0';
}

// "inf", "infinity", "nan" and "nan(...)" in any letter case, after the sign.
template <class F>
bool inf_nan(const char* first, const char* last, bool negative, F& out)
{
    if (equal_nocase(first, last, "inf") || equal_nocase(first, last, "infinity")) {
        out = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
        return true;
    }
    const bool nan = last - first >= 3 && equal_nocase(first, first + 3, "nan") &&
                     (last - first == 3 || (last - first >= 5 && first[3] == '(' &&
                                            last[-1] == ')'));
    if (nan) {
        out = std::copysign(std::numeric_limits<F>::quiet_NaN(), negative ? F(-1) : F(1));
        return true;
    }
    return false;
}

// The value of [first, last) when it holds only decimal digits, at most MAX_DIGITS of them, so
// that no overflow check is needed: recorded numbers are short, and the library's checked
// conversion costs several times this loop. False for anything else, which the caller then
// reads the checked way.
template <size_t MAX_DIGITS>
inline bool few_digits(const char* first, const char* last, uint64_t& out)
{
    if (first == last || static_cast<size_t>(last - first) > MAX_DIGITS)
        return false;
    uint64_t value = 0;
    for (; first != last; ++first) {
        const unsigned digit = static_cast<unsigned char>(*first) - unsigned{'0'};
        if (digit > 9)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Powers of ten that a double holds exactly.
inline constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A double of the form digits[.digits] (no exponent) whose digits, the point left out, make an
// integer that a double holds exactly: that integer over an exact power of ten, one division,
// is the correctly rounded value, as the library's conversion gives it. False for anything
// else, which the caller reads the library's way.
inline bool short_decimal(const char* first, const char* last, double& out)
{
    uint64_t mantissa = 0;
    size_t digits = 0;
    size_t fraction = 0;
    bool point = false;
    for (const char* p = first; p != last; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit <= 9) {
            if (++digits > 19)
                return false;
            mantissa = mantissa * 10 + digit;
            fraction += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0 || mantissa > (uint64_t{1} << 53) ||
        fraction >= sizeof EXACT_POWERS / sizeof EXACT_POWERS[0])
        return false;
    out = static_cast<double>(mantissa) / EXACT_POWERS[fraction];
    return true;
}

} // namespace detail

// An optional sign, then decimal digits only, within int.
inline bool to_int(const char* text, size_t length, int& out)
{
    const char* first = text;
    const char* last = text + length;
    const bool negative = detail::take_sign(first, last);
    uint64_t few = 0;
    if (detail::few_digits<9>(first, last, few)) {
        out = negative ? -static_cast<int>(few) : static_cast<int>(few);
        return true;
    }
    if (!detail::starts_with_digit(first, last))
        return false;
    // Parsed as unsigned so that the lowest int (whose magnitude int cannot hold) converts.
    uint32_t magnitude = 0;
    const auto [end, ec] = std::from_chars(first, last, magnitude);
    if (ec != std::errc() || end != last)
        return false;
    const uint32_t limit =
        negative ? uint32_t{1} << 31 : static_cast<uint32_t>(std::numeric_limits<int>::max());
    if (magnitude > limit)
        return false;
    out = negative ? static_cast<int>(0u - magnitude) : static_cast<int>(magnitude);
    return true;
}

// An optional sign, then decimal digits up to 18446744073709551615; a minus sign negates the
// value modulo 2^64 (as an unsigned lexical_cast does), and the 64 bits are kept as signed.
inline bool to_int64_wrapping(const char* text, size_t length, int64_t& out)
{
    const char* first = text;
    const char* last = text + length;
    const bool negative = detail::take_sign(first, last);
    uint64_t magnitude = 0;
    if (detail::few_digits<19>(first, last, magnitude)) {
        out = static_cast<int64_t>(negative ? 0u - magnitude : magnitude);
        return true;
    }
    if (!detail::starts_with_digit(first, last))
        return false;
    const auto [end, ec] = std::from_chars(first, last, magnitude);
    if (ec != std::errc() || end != last)
        return false;
    out = static_cast<int64_t>(negative ? 0u - magnitude : magnitude);
    return true;
}

// The whole text is one number in decimal or exponent notation with an optional sign, or an
// optional sign and inf, infinity, nan or nan(...) in any letter case. Values beyond the
// type's range are refused.
template <class F>
bool to_floating(const char* text, size_t length, F& out)
{
    const char* first = text;
    const char* last = text + length;
    const bool negative = detail::take_sign(first, last);
    if (first == last)
        return false;
    if constexpr (std::is_same_v<F, double>) {
        double value = 0;
        if (detail::short_decimal(first, last, value)) {
            out = negative ? -value : value;
            return true;
        }
    }
    // Only a text that starts with an i or an n can be an infinity or a NaN.
    const char lower = static_cast<char>(*first | 0x20);
    if ((lower == 'i' || lower == 'n') && detail::inf_nan(first, last, negative, out))
        return true;
    // from_chars would take its own minus sign after ours, and reads no plus sign at all.
    if (*first != '.' && !detail::starts_with_digit(first, last))
        return false;
    F value{};
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last)
        return false;
    if (ec == std::errc::result_out_of_range) {
        // Too small a magnitude is taken as the C library rounds it (towards zero), too large
        // refused.
        const std::string copy(first, last);
        if constexpr (std::is_same_v<F, float>)
            value = std::strtof(copy.c_str(), nullptr);
        else
            value = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(value))
            return false;
    } else if (ec != std::errc()) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

} // namespace replay::number_text
