#pragma once
// Time values carried in market-data messages: an exchange date-time packed into 64 bits and a
// nanosecond count since the Unix epoch. Both travel as 8 bytes, least significant byte first.

#include <cstdint>
#include <iosfwd>

namespace MD {

// Packed layout, from the least significant bit:
//   0-27  time of day as given (HHMMSSmmm, e.g. 93000000 for 09:30:00.000)
//   28-32 day of month, 33-36 month, 37-44 year - 1900
//   45-63 exchange offset from GMT, a signed 16-bit number sign-extended
class MD_DateTime {
public:
    MD_DateTime() = default;
    // `date` is yyyymmdd. Day, month and time are cut to their bit widths; a year outside
    // 1900..2155 cannot be packed: the reason goes to standard error and std::out_of_range is
    // thrown.
    MD_DateTime(int date, int time, int16_t exch_gmt_offset);

    int date() const;
    int time() const;
    int16_t exch_gmt_offset() const;

    // Wire form: the packed value as 8 bytes, least significant first, on every host.
    static void serialize(char* dst, const MD_DateTime& src);
    static void deserialize(MD_DateTime& dst, const char* src);

private:
    uint64_t m_packed = 0;
};

// "yyyymmdd time (offset)", e.g. "20200115 93000000 (-300)".
std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt);

struct MD_EpochNS {
    uint64_t epoch_ns = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC

    void set(uint64_t ns) { epoch_ns = ns; }
    void set_us(uint64_t us) { epoch_ns = us * 1000u; }
    void set_ms(uint64_t ms) { epoch_ns = ms * 1000000u; }
    void set_s(uint64_t s) { epoch_ns = s * 1000000000u; }

    uint64_t get() const { return epoch_ns; }
    uint64_t get_us() const { return epoch_ns / 1000u; }
    uint64_t get_ms() const { return epoch_ns / 1000000u; }
    uint64_t get_s() const { return epoch_ns / 1000000000u; }

    bool operator<(const MD_EpochNS& o) const { return epoch_ns < o.epoch_ns; }
    bool operator<=(const MD_EpochNS& o) const { return epoch_ns <= o.epoch_ns; }
    bool operator>(const MD_EpochNS& o) const { return epoch_ns > o.epoch_ns; }
    bool operator>=(const MD_EpochNS& o) const { return epoch_ns >= o.epoch_ns; }
    bool operator==(const MD_EpochNS& o) const { return epoch_ns == o.epoch_ns; }
    bool operator!=(const MD_EpochNS& o) const { return epoch_ns != o.epoch_ns; }
};

}  // namespace MD
