/*
 * Collects up to MAX_MESSAGES multipart messages into one batch that crosses ZeroMQ as a single
 * frame holding only a tag that points back at the batch. The receiver recovers the batch with
 * from_frame, and when ZeroMQ frees the frame, release hands the batch back to its pool. The pool
 * lends batches out, tracks per lane the records and unawaited markers still outstanding, and
 * keeps up to MAX_IDLE idle batches. DropWatch lets a thread count the records of batches released
 * while it is in scope.
 */
#include "private/RelayBatch.h"

#include <cstring>
#include <utility>

namespace Korvane::Datafeed {

namespace {

// The innermost watch of this thread, if any.
thread_local RelayBatch::DropWatch* t_drop_watch = nullptr;

} // namespace

// The tag's self field points at the tag itself; from_frame relies on this to reject copies.
RelayBatch::RelayBatch() : m_tag{MAGIC, &m_tag, this}
{
    // Sized for about four frames per message; more frames only make the vector grow.
    m_frames.reserve(MAX_MESSAGES * 4);
    m_ends.reserve(MAX_MESSAGES);
    m_times.reserve(MAX_MESSAGES);
}

// Frames of all messages are flattened together, and m_ends records where each message ends.
// Example: messages of 3 and 2 frames give ends 3 and 5.
void RelayBatch::add(zmq::multipart_t& message, uint64_t receive_time, Kind kind)
{
    if (kind == UNAWAITED_MARKER)
        ++m_unawaited_markers;
    else if (kind == AWAITED_MARKER)
        m_awaited = true;
    else if (kind == WITHDRAWAL)
        m_withdrawal = true;
    // Moved by index and then cleared, never popped: a multipart that is only appended to and
    // cleared keeps its storage from one receive to the next.
    for (size_t i = 0; i < message.size(); ++i)
        m_frames.push_back(std::move(message[i]));
    message.clear();
    m_ends.push_back(static_cast<uint32_t>(m_frames.size()));
    m_times.push_back(receive_time);
}

void RelayBatch::clear()
{
    m_frames.clear();
    m_ends.clear();
    m_times.clear();
    m_unawaited_markers = 0;
    m_awaited = false;
    m_withdrawal = false;
    m_lane = nullptr;
    m_lane_share = 0;
    m_marker_lane = nullptr;
    m_marker_share = 0;
    m_published.store(false, std::memory_order_relaxed);
}

// The release store makes the batch's contents visible to whoever acquires in from_frame or
// release. The frame wraps the tag in place, with the batch as the hint passed to release.
zmq::message_t RelayBatch::into_frame(RelayBatch* batch)
{
    batch->m_published.store(true, std::memory_order_release);
    return zmq::message_t(&batch->m_tag, sizeof batch->m_tag, &RelayBatch::release, batch);
}

// Rejects a frame unless it is exactly a tag, lies at the address the tag names, and belongs to a
// published batch.
RelayBatch* RelayBatch::from_frame(const zmq::message_t& frame)
{
    if (frame.size() != sizeof(Tag))
        return nullptr;
    Tag tag;
    std::memcpy(&tag, frame.data(), sizeof tag);
    // Only the batch's own bytes point at themselves; a copy of them does not.
    if (tag.magic != MAGIC || tag.self != frame.data() || tag.batch == nullptr)
        return nullptr;
    if (!tag.batch->m_published.load(std::memory_order_acquire))
        return nullptr;
    return tag.batch;
}

// Watches nest: each saves the outer one and restores it on destruction, so only the innermost
// counts, and they must end in reverse order on the same thread.
RelayBatch::DropWatch::DropWatch() : m_outer(t_drop_watch)
{
    t_drop_watch = this;
}

RelayBatch::DropWatch::~DropWatch()
{
    t_drop_watch = m_outer;
}

// ZeroMQ's free callback. It subtracts exactly the shares hand_out added; the lane pointers stay
// null for a batch that was never handed out. The acquire load pairs with the release in
// into_frame.
void RelayBatch::release(void*, void* hint)
{
    auto* batch = static_cast<RelayBatch*>(hint);
    (void)batch->m_published.load(std::memory_order_acquire);
    if (t_drop_watch != nullptr)
        t_drop_watch->m_dropped += batch->size();
    if (batch->m_lane != nullptr)
        batch->m_lane->fetch_sub(batch->m_lane_share, std::memory_order_release);
    if (batch->m_marker_lane != nullptr)
        batch->m_marker_lane->fetch_sub(batch->m_marker_share, std::memory_order_release);
    // The last reference to the pool may be this one: it must outlive give_back.
    const std::shared_ptr<RelayBatchPool> pool = std::move(batch->m_pool);
    if (pool)
        pool->give_back(batch);
    else
        delete batch;
}

// Zero lanes is treated as one, so lane 0 always exists.
RelayBatchPool::RelayBatchPool(size_t lanes)
    : m_out(std::make_unique<std::atomic<uint64_t>[]>(lanes == 0 ? 1 : lanes)),
      m_markers_out(std::make_unique<std::atomic<uint64_t>[]>(lanes == 0 ? 1 : lanes))
{
}

RelayBatchPool::~RelayBatchPool()
{
    for (RelayBatch* batch : m_idle)
        delete batch;
}

// Each lent batch holds a shared_ptr to the pool, keeping the pool alive until every batch has
// come back.
RelayBatch* RelayBatchPool::take()
{
    RelayBatch* batch = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            batch = m_idle.back();
            m_idle.pop_back();
        }
    }
    if (batch == nullptr)
        batch = new RelayBatch();
    batch->m_pool = shared_from_this();
    return batch;
}

// lane must be below the lane count given to the constructor. The shares are stored so that
// release subtracts exactly what was added here.
void RelayBatchPool::hand_out(RelayBatch* batch, size_t lane)
{
    batch->m_lane = &m_out[lane];
    batch->m_lane_share = batch->size();
    batch->m_lane->fetch_add(batch->m_lane_share, std::memory_order_relaxed);
    batch->m_marker_lane = &m_markers_out[lane];
    batch->m_marker_share = batch->m_unawaited_markers;
    batch->m_marker_lane->fetch_add(batch->m_marker_share, std::memory_order_relaxed);
}

// Batches beyond MAX_IDLE are deleted instead of kept.
void RelayBatchPool::give_back(RelayBatch* batch)
{
    // The frames go back to ZeroMQ outside the lock.
    batch->clear();
    {
        std::lock_guard lock(m_mutex);
        if (m_idle.size() < MAX_IDLE) {
            m_idle.push_back(batch);
            return;
        }
    }
    delete batch;
}

} // namespace Korvane::Datafeed
