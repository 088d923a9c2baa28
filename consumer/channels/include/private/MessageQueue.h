#pragma once

#include "private/Message.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Datafeed {

// The hold-back queue of one pending snapshot: the live updates of its topic, oldest first, in a
// ring of at most `capacity` records, and the generation time of the last image of each
// instrument. Full, it keeps the newest records and counts the ones it gave up. Only its
// worker's thread uses it; nothing here locks.
class MessageQueue {
public:
    // A capacity of 0 holds one record.
    explicit MessageQueue(unsigned capacity);

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Takes the record; record then holds what the queue gave up to make room (the oldest when
    // the queue was full), else nothing. genesis is the update's generation time as the server
    // wrote it, kept beside the record for the completion filter.
    void enqueue(std::unique_ptr<Message>& record, std::optional<int64_t> genesis = std::nullopt);
    // The oldest record into record (what record held is destroyed); false when empty.
    bool dequeue(std::unique_ptr<Message>& record);
    bool dequeue(std::unique_ptr<Message>& record, std::optional<int64_t>& genesis);

    void received_snapshot() { ++m_images_received; }
    int snapshots_received() const { return m_images_received; }
    // Per instrument key (VENDOR_SYMBOL "-" ISO_CODE); -1 for a key without an image.
    void set_last_timestamp(const std::string& key, int64_t time);
    int64_t get_last_timestamp(const std::string& key) const;

    size_t size() const { return m_count; }
    // Records given up because the queue was full.
    uint64_t dropped() const { return m_dropped; }

private:
    struct Slot {
        std::unique_ptr<Message> record;
        std::optional<int64_t> genesis;
    };
    // Grown one slot at a time as the write index first reaches it: most snapshots hold far
    // fewer updates than the capacity allows.
    std::vector<Slot> m_slots;
    uint32_t m_capacity;
    size_t m_count = 0;
    size_t m_read = 0;
    size_t m_write = 0;
    uint64_t m_dropped = 0;
    std::map<std::string, int64_t, std::less<>> m_last_image_times;
    int m_images_received = 0;
};

} // namespace Korvane::Datafeed
