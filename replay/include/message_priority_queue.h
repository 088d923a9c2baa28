// The reorder buffer of the File Market Data thread: one batch of converted lines, put back in
// line order and appended to the cache.
#pragma once

#include "cache.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <zmq_addon.hpp>

namespace replay {

class MessagePriorityQueue {
public:
    // Empty, expecting a first batch of size messages. Caching a batch is a copy of its bytes,
    // done by the caller of send() alone, in index order.
    MessagePriorityQueue(unsigned size, Cache& processed_cache);
    ~MessagePriorityQueue();

    // The queue holds ZeroMQ messages and refers to the cache.
    MessagePriorityQueue(const MessagePriorityQueue&) = delete;
    MessagePriorityQueue& operator=(const MessagePriorityQueue&) = delete;

    // Takes msg over (it is left empty): a QueueInfo when is_info, else a MessageFiltered.
    // Batch information sets the target size. A filtered message must carry an index below
    // the target size that the queue does not hold yet; a repeated index is refused with an
    // ERROR line, a message of another shape or a larger index silently. False when refused.
    bool add(zmq::multipart_t& msg, bool is_info);
    // The batch information has come and every message of the batch with it.
    bool is_full() const;
    // Appends the batch, in index order, to the cache under its upper-cased topics, and sends
    // the success outcome on to_info when it was the last batch. When an index is missing,
    // nothing is appended: ERROR line, the failure outcome on to_info, false, and the queue
    // stays as it was. Outcomes are never waited for: a peer that is gone does not hold the
    // thread.
    bool send(zmq::socket_t& to_info);

    // The target size from a QueueInfo (false unless it is one), or given.
    bool set_size(const zmq::multipart_t& info);
    void set_size(unsigned size);
    // Drops the batch and its information and sets the target size.
    void reset(unsigned size);

    unsigned target_size() const { return m_target_size; }
    size_t size() const { return m_data.size(); }

private:
    std::unordered_map<uint32_t, zmq::multipart_t> m_data;
    // The size of the current batch; it keeps the latest information's value from batch to
    // batch, so that lines of a batch whose information is still on its way are taken.
    std::atomic<uint32_t> m_target_size;
    zmq::multipart_t m_info;
    Cache& m_processed_cache;
};

// The texts of a Phase 1 outcome on the terminate endpoint.
namespace phase1_outcome {
constexpr uint8_t SUCCESS = 1;
constexpr uint8_t FAILURE = 0;
inline constexpr const char* MISSING_MESSAGES =
    "Messages were processed incorrectly and thus missing";
} // namespace phase1_outcome

} // namespace replay
