/*
 * A ring of message records with fixed capacity that overwrites the oldest entry when full,
 * counting each overwrite as a drop. It also keeps a map from key to last image timestamp. Slots
 * are created lazily up to capacity, and records move in and out by swapping, so enqueue hands the
 * caller whatever the slot held before.
 */
#include "private/MessageQueue.h"

#include <utility>

namespace Korvane::Datafeed {

// A capacity of zero becomes one, so the modulo arithmetic never divides by zero.
MessageQueue::MessageQueue(unsigned capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

// When full, the write lands on the read slot. The swap gives the overwritten record back to the
// caller, and read advances past it. Example: with capacity 2, a third enqueue overwrites slot 0,
// read moves to 1, dropped becomes 1, and count stays 2.
void MessageQueue::enqueue(std::unique_ptr<Message>& record, std::optional<int64_t> genesis)
{
    const bool full = m_count > 0 && m_write == m_read;
    // m_write first reaches each index in order, so the vector grows one slot at a time until it
    // reaches capacity.
    if (m_slots.size() < m_write + 1)
        m_slots.emplace_back();
    Slot& slot = m_slots[m_write];
    std::swap(record, slot.record);
    slot.genesis = genesis;
    m_write = (m_write + 1) % m_capacity;
    if (full) {
        m_read = (m_read + 1) % m_capacity;
        ++m_dropped;
    } else {
        ++m_count;
    }
}

bool MessageQueue::dequeue(std::unique_ptr<Message>& record)
{
    std::optional<int64_t> genesis;
    return dequeue(record, genesis);
}

bool MessageQueue::dequeue(std::unique_ptr<Message>& record, std::optional<int64_t>& genesis)
{
    if (m_count == 0)
        return false;
    Slot& slot = m_slots[m_read];
    // Resetting first leaves an empty pointer in the slot after the swap.
    record.reset();
    std::swap(record, slot.record);
    genesis = slot.genesis;
    --m_count;
    m_read = (m_read + 1) % m_capacity;
    return true;
}

void MessageQueue::set_last_timestamp(const std::string& key, int64_t time)
{
    m_last_image_times[key] = time;
}

// Returns -1 for a key that was never set.
int64_t MessageQueue::get_last_timestamp(const std::string& key) const
{
    const auto found = m_last_image_times.find(key);
    return found == m_last_image_times.end() ? -1 : found->second;
}

} // namespace Korvane::Datafeed
