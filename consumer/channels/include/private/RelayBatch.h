#pragma once

// The messages a Subscriber hands to one Worker in one in-process send. Sending each message as
// a multipart of its own costs a ZeroMQ send per frame and a receive per frame on the Worker, which
// made the relay hop the slowest step of the data path; a batch travels as one frame that points
// at this object, so its frames are handed over without being touched.
//
// The frame is made with ZeroMQ's zero-copy constructor and this object as its buffer: wherever
// the frame is closed (by the Worker after use, or by ZeroMQ when a full queue or a closing socket
// drops it), the batch goes back to its pool with its frames released. A frame is recognised only
// as the very bytes of a live batch, so a copy of one (or anything else of its size) is not taken
// for a batch.

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Korvane::Datafeed {

class RelayBatchPool;

class RelayBatch {
public:
    // Enough to spread a ZeroMQ send over many messages, few enough that the first of a batch
    // does not wait long for the last.
    static constexpr size_t MAX_MESSAGES = 64;

    // Its frame points at it.
    RelayBatch(const RelayBatch&) = delete;
    RelayBatch& operator=(const RelayBatch&) = delete;

    // What a message is to the bounds of the relay: data, which the high-water mark bounds; a
    // snapshot marker that no pending snapshot waits for, which the relay bounds with or without
    // a mark; one that a pending snapshot waits for, which no bound drops, nor the batch that
    // holds it. A WITHDRAWAL is no server message but the Subscriber's own word that a pending
    // snapshot ends, [one-time topic], and must reach the Worker after everything relayed before
    // it: it travels in a batch of withdrawals only, which no bound drops either.
    enum Kind { DATA, UNAWAITED_MARKER, AWAITED_MARKER, WITHDRAWAL };

    // The frames of the message are moved in (the multipart is left empty).
    void add(zmq::multipart_t& message, uint64_t receive_time, Kind kind = DATA);
    size_t size() const { return m_times.size(); }
    bool full() const { return size() >= MAX_MESSAGES; }
    uint64_t unawaited_markers() const { return m_unawaited_markers; }
    // Holds a marker that a pending snapshot waits for.
    bool awaited() const { return m_awaited; }
    // Holds withdrawals, and nothing else.
    bool withdrawal() const { return m_withdrawal; }

    // Message i: its frames as the publisher sent them, and when the Subscriber received it.
    zmq::message_t* frames(size_t i) { return m_frames.data() + (i == 0 ? 0 : m_ends[i - 1]); }
    size_t frame_count(size_t i) const { return m_ends[i] - (i == 0 ? 0 : m_ends[i - 1]); }
    uint64_t receive_time(size_t i) const { return m_times[i]; }

    // The frame that carries the batch; the batch belongs to it from now on.
    static zmq::message_t into_frame(RelayBatch* batch);
    // The batch a received frame carries, or null for any other frame. The batch stays the
    // frame's: it is valid while the frame is open.
    static RelayBatch* from_frame(const zmq::message_t& frame);

    // Counts the messages of the batches whose frames are closed on this thread while it lives.
    // ZeroMQ closes a frame it drops (a full queue, no subscriber) inside the send that gave it
    // the frame, on the sending thread; a frame that got through is closed by its receiver, on
    // another. Around a send, it thus counts what the send dropped.
    class DropWatch {
    public:
        DropWatch();
        ~DropWatch();
        DropWatch(const DropWatch&) = delete;
        DropWatch& operator=(const DropWatch&) = delete;
        size_t dropped() const { return m_dropped; }

    private:
        friend class RelayBatch;
        size_t m_dropped = 0;
        DropWatch* m_outer;
    };

private:
    friend class RelayBatchPool;

    struct Tag {
        uint64_t magic;
        const void* self;
        RelayBatch* batch;
    };
    static constexpr uint64_t MAGIC = 0x52656c6179426174ULL;

    RelayBatch();
    static void release(void* data, void* hint);
    void clear();

    Tag m_tag;
    // Stored before the frame is sent and loaded where it is read: ZeroMQ's queue orders the two
    // already, but outside what a thread checker can see.
    std::atomic<bool> m_published{false};
    std::vector<zmq::message_t> m_frames;
    std::vector<uint32_t> m_ends;
    std::vector<uint64_t> m_times;
    uint64_t m_unawaited_markers = 0;
    bool m_awaited = false;
    bool m_withdrawal = false;
    // The pool's counts of the messages, and of the unawaited markers among them, out on the
    // batch's way, which it leaves when it comes back; null when it was not handed out.
    std::atomic<uint64_t>* m_lane = nullptr;
    uint64_t m_lane_share = 0;
    std::atomic<uint64_t>* m_marker_lane = nullptr;
    uint64_t m_marker_share = 0;
    // Held while the batch is out, so a batch that comes back after its Subscriber has gone still
    // finds its pool.
    std::shared_ptr<RelayBatchPool> m_pool;
};

// The batches of one Subscriber, kept with their storage so that relaying allocates nothing once
// the stream is steady. Batches come back on any thread.
//
// It also counts, per lane (a Subscriber's lane is one of its Workers), the messages handed out
// and not yet back: sent, and not yet done with by the receiver. That is what the relay to the
// lane holds, which its sender bounds; and likewise the snapshot markers among them that no
// pending snapshot waits for, which it bounds with or without a mark.
class RelayBatchPool : public std::enable_shared_from_this<RelayBatchPool> {
public:
    // Batches kept for reuse; more coming back are freed.
    static constexpr size_t MAX_IDLE = 64;

    explicit RelayBatchPool(size_t lanes = 1);
    ~RelayBatchPool();

    // An empty batch tied to this pool.
    RelayBatch* take();
    // Counts the batch's messages as out on lane (below the lanes given at construction) until
    // the batch comes back; before its frame is made.
    void hand_out(RelayBatch* batch, size_t lane);
    // The messages out on lane now.
    uint64_t out(size_t lane) const { return m_out[lane].load(std::memory_order_acquire); }
    // The unawaited snapshot markers among them.
    uint64_t markers_out(size_t lane) const { return m_markers_out[lane].load(std::memory_order_acquire); }

private:
    friend class RelayBatch;
    void give_back(RelayBatch* batch);

    std::mutex m_mutex;
    std::vector<RelayBatch*> m_idle;
    std::unique_ptr<std::atomic<uint64_t>[]> m_out;
    std::unique_ptr<std::atomic<uint64_t>[]> m_markers_out;
};

} // namespace Korvane::Datafeed
