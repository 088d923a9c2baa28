#pragma once

// Latencies in nanoseconds, counted in log-linear buckets: 32 per power of two, so a quantile is
// read to within about 3 % whatever the spread, from a fixed array (recording never allocates).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace bench_support {

class LatencyHistogram {
public:
    void record(int64_t ns)
    {
        ++m_counts[bucket(ns < 0 ? 0 : static_cast<uint64_t>(ns))];
        ++m_total;
    }

    uint64_t count() const { return m_total; }

    // The upper bound of the bucket that holds the q-quantile (0 < q <= 1); 0 when empty.
    double quantile(double q) const
    {
        if (m_total == 0)
            return 0;
        auto rank = static_cast<uint64_t>(q * static_cast<double>(m_total));
        if (rank == 0)
            rank = 1;
        uint64_t seen = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) {
            seen += m_counts[b];
            if (seen >= rank)
                return static_cast<double>(upper(b));
        }
        return static_cast<double>(upper(BUCKETS - 1));
    }

private:
    static constexpr unsigned SUB_BITS = 5;
    static constexpr uint64_t SUB = uint64_t{1} << SUB_BITS;
    static constexpr std::size_t BUCKETS = (64 - SUB_BITS + 1) * SUB;

    // Values below SUB have a bucket each; above, the exponent picks a row of SUB buckets and the
    // next SUB_BITS bits below the leading one pick the bucket in it.
    static std::size_t bucket(uint64_t v)
    {
        if (v < SUB)
            return static_cast<std::size_t>(v);
        const unsigned shift = static_cast<unsigned>(std::bit_width(v)) - 1 - SUB_BITS;
        return static_cast<std::size_t>((shift + 1) * SUB + ((v >> shift) - SUB));
    }

    static uint64_t upper(std::size_t b)
    {
        if (b < SUB)
            return b;
        const uint64_t shift = b / SUB - 1;
        const uint64_t sub = b % SUB + SUB;
        return ((sub + 1) << shift) - 1;
    }

    std::array<uint64_t, BUCKETS> m_counts{};
    uint64_t m_total = 0;
};

} // namespace bench_support
