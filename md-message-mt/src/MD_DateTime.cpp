/*
 * Packs a date, a time of day and an exchange GMT offset into one 64-bit word, and unpacks them.
 * Bits 0 to 27 hold the time, 28 to 32 the day, 33 to 36 the month, 37 to 44 the years since 1900,
 * and 45 up the offset. The 8-byte wire form is that word least significant byte first.
 */
#include "MD_DateTime.h"

#include <iostream>
#include <ostream>
#include <stdexcept>

namespace MD {

namespace {

constexpr int kMinYear = 1900;
constexpr int kMaxYear = 2155;  // 8 bits of year above 1900
constexpr uint64_t kTimeMask = 0x0FFFFFFFu;
constexpr int kDayShift = 28;
constexpr int kMonthShift = 33;
constexpr int kYearShift = 37;
constexpr int kOffsetShift = 45;

}  // namespace

MD_DateTime::MD_DateTime(int date, int time, int16_t exch_gmt_offset) {
    const int day = date % 100;
    const int month = (date / 100) % 100;
    const int year = date / 10000;
    // Only the year is range-checked; day, month and time are simply masked to their field widths.
    if (year < kMinYear || year > kMaxYear) {
        // Packing would silently wrap the year; a caller holding a bad record must hear about
        // it, but one bad date must not take the whole process down.
        std::cerr << "Invalid year. Must be between " << kMinYear << " and " << kMaxYear
                  << std::endl;
        throw std::out_of_range("Invalid year. Must be between 1900 and 2155");
    }
    // The time passes through uint32 before its 28-bit mask, and the offset is sign-extended, so a
    // negative offset fills every bit from 45 up. Year 2155 packs as 255.
    m_packed = (static_cast<uint64_t>(static_cast<uint32_t>(time)) & kTimeMask) |
               ((static_cast<uint64_t>(day) & 0x1Fu) << kDayShift) |
               ((static_cast<uint64_t>(month) & 0x0Fu) << kMonthShift) |
               ((static_cast<uint64_t>(year - kMinYear) & 0xFFu) << kYearShift) |
               (static_cast<uint64_t>(static_cast<int64_t>(exch_gmt_offset)) << kOffsetShift);
}

int MD_DateTime::date() const {
    const int year = static_cast<int>((m_packed >> kYearShift) & 0xFFu) + kMinYear;
    const int month = static_cast<int>((m_packed >> kMonthShift) & 0x0Fu);
    const int day = static_cast<int>((m_packed >> kDayShift) & 0x1Fu);
    return year * 10000 + month * 100 + day;
}

int MD_DateTime::time() const { return static_cast<int>(m_packed & kTimeMask); }

int16_t MD_DateTime::exch_gmt_offset() const {
    // Taking the low 16 bits as int16 restores a negative offset, for example -300, from those
    // sign-extended bits.
    return static_cast<int16_t>(static_cast<uint16_t>(m_packed >> kOffsetShift));
}

void MD_DateTime::serialize(char* dst, const MD_DateTime& src) {
    // Byte order is fixed here rather than taken from the host, so deserialize rebuilds the same
    // word on any machine.
    for (int i = 0; i < 8; ++i) dst[i] = static_cast<char>((src.m_packed >> (8 * i)) & 0xFFu);
}

void MD_DateTime::deserialize(MD_DateTime& dst, const char* src) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(src[i])) << (8 * i);
    dst.m_packed = v;
}

std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt) {
    return os << dt.date() << ' ' << dt.time() << " (" << dt.exch_gmt_offset() << ')';
}

}  // namespace MD
