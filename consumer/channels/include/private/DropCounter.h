#pragma once

// The records one consumer dropped because the application fell behind: every bounded notify
// queue of the consumer adds to the same counter, and the latency report shows its total.

#include <atomic>
#include <cstdint>

namespace Korvane::Datafeed {

class DropCounter {
public:
    // Only from the drop path, never per record delivered.
    void add(uint64_t count) { m_total.fetch_add(count, std::memory_order_relaxed); }
    // Since the consumer was made.
    uint64_t total() const { return m_total.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_total{0};
};

} // namespace Korvane::Datafeed
