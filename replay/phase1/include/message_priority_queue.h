// The reorder buffer of the File Market Data thread: one batch of converted lines, put back in
// line order and appended to the cache.
#pragma once

#include "cache.h"
#include "replay_messages.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zmq_addon.hpp>

namespace replay {

class MessagePriorityQueue {
public:
    // Batches held at once, the current one first: the File thread sends as many ahead of
    // their releases, so that the Filters still have work while a release makes its way back
    // to it, and a Filter that the system holds back for a while does not stall the others
    // at once. As many as make about LINES_IN_FLIGHT lines, within MIN_BATCHES and
    // MAX_BATCHES, so that large batches do not multiply the memory in flight.
    static constexpr unsigned LINES_IN_FLIGHT = 16384;
    static constexpr unsigned MIN_BATCHES = 2;
    static constexpr unsigned MAX_BATCHES = 32;
    static unsigned batches_for(unsigned size);

    // Empty, expecting a first batch of size messages, and holding batches_for(size) batches.
    // Caching a batch is a copy of its bytes, done by the caller of send() alone, in index
    // order.
    MessagePriorityQueue(unsigned size, Cache& processed_cache);
    ~MessagePriorityQueue();

    // The queue holds ZeroMQ messages and refers to the cache.
    MessagePriorityQueue(const MessagePriorityQueue&) = delete;
    MessagePriorityQueue& operator=(const MessagePriorityQueue&) = delete;

    // Takes msg over (it is left empty): a QueueInfo when is_info, else a MessageFiltered of one
    // or more lines, in either form. The queue holds the current batch and the batches() - 1 after
    // it, so that the File thread and the Filters need not wait for every batch's release:
    // information belongs to the first of them still without it, and sets the target size when it
    // is the current batch's. A line goes to the batch its number names, to the current one when
    // it names none. Every line of a filtered message must carry an index below its batch's target
    // size (the latest information's while the batch's own has not come) that the batch does not
    // hold yet; a repeated index refuses the message with an ERROR line, a message of another
    // shape, a larger index or another batch silently. False when refused; nothing of a refused
    // message is kept.
    bool add(zmq::multipart_t& msg, bool is_info);
    // The current batch's information has come and every message of the batch with it.
    bool is_full() const;
    // Appends the current batch, in index order, to the cache under its upper-cased topics,
    // sends the success outcome on to_info when it was the last batch, and makes the next
    // batch the current one. When an index is missing, nothing is appended: ERROR line, the
    // failure outcome on to_info, false, and the queue stays as it was. Outcomes are never
    // waited for: a peer that is gone does not hold the thread.
    bool send(zmq::socket_t& to_info);

    // The target size from a QueueInfo (false unless it is one), or given.
    bool set_size(const zmq::multipart_t& info);
    void set_size(unsigned size);
    // Drops both batches and their information and sets the target size.
    void reset(unsigned size);

    unsigned target_size() const { return m_target_size; }
    unsigned batches() const { return static_cast<unsigned>(m_batches.size()); }
    // Lines held, of every batch.
    size_t size() const;

private:
    // Where a line of a batch is: its message in data and its line there.
    struct Slot {
        uint32_t message = NONE;
        uint32_t line = 0;
    };
    static constexpr uint32_t NONE = UINT32_MAX;

    // A filtered message as it came; for a packed run also the run as read and checked when
    // it came (it points into msg's frames, which stay where they are when msg moves), and
    // the storage of its messages, null for a BYTES frame made otherwise (its messages are
    // then copied).
    struct Held {
        zmq::multipart_t msg;
        bool packed = false;
        MessageFiltered::Run run;
        std::shared_ptr<const char> bytes;
    };

    // The filtered messages of a batch as they came, and a slot for every line index below
    // the largest target size so far: putting a batch back in order is a walk over the slots,
    // with nothing to look up or allocate per line.
    struct Batch {
        std::vector<Held> data;
        std::vector<Slot> slots;
        size_t held = 0;
        zmq::multipart_t info;

        // Drops the lines and the information.
        void clear();
    };

    // add() for the two forms, once msg's batch is known to be batch.
    bool add_lines(zmq::multipart_t& msg, Batch& batch, uint32_t number, uint32_t target);
    bool add_run(zmq::multipart_t& msg, const MessageFiltered::Run& run, Batch& batch,
                 uint32_t target);
    // The target size of the batch a message belongs to.
    uint32_t target_of(Batch& batch);
    // Appends the first lines of a packed run, which start at index of the current batch, to
    // the cache.
    void cache_run(const Held& held, uint32_t index, uint32_t lines);
    // The cache entry of a topic as the Filters sent it. hint names the known topic to try
    // first, and is set to the one found.
    Cache::mapped_type* entry_of(const char* text, size_t size, uint32_t& hint);

    // The batch numbered m_number + ahead.
    Batch& ahead(uint32_t ahead) { return m_batches[(m_current + ahead) % m_batches.size()]; }
    Batch& current() { return m_batches[m_current]; }
    const Batch& current() const { return m_batches[m_current]; }

    std::vector<Batch> m_batches;
    unsigned m_current = 0;
    uint32_t m_number = 0; // the current batch's, as the File thread counts them
    // The size of the current batch; it keeps the latest information's value from batch to
    // batch, so that lines of a batch whose information is still on its way are taken.
    std::atomic<uint32_t> m_target_size;
    Cache& m_processed_cache;
    // The cache entries of a packed run's topics, and where each topic's text starts, while
    // send() walks the run; kept for their room.
    std::vector<Cache::mapped_type*> m_run_entries;
    std::vector<size_t> m_run_topic_at;
    // The topics send() has looked up for the batch in hand, as the Filters sent them, and
    // their entries: a recording has few topics and every run repeats them, so a topic is
    // found by a compare of its text rather than by upper-casing and hashing it each time.
    // The topic that a place of the last run held is tried first. Made afresh for each batch, so
    // that nothing outlives a change of the cache between batches.
    struct Known {
        size_t at = 0; // in m_known_texts
        size_t size = 0;
        Cache::mapped_type* entry = nullptr;
    };
    static constexpr size_t MAX_KNOWN = 64;
    std::vector<Known> m_known;
    std::string m_known_texts;
    std::vector<uint32_t> m_known_of_place;
};

// The texts of a Phase 1 outcome on the terminate endpoint.
namespace phase1_outcome {
constexpr uint8_t SUCCESS = 1;
constexpr uint8_t FAILURE = 0;
inline constexpr const char* MISSING_MESSAGES =
    "Messages were processed incorrectly and thus missing";
} // namespace phase1_outcome

} // namespace replay
