#pragma once

// Where decoded market data leaves the library's threads for the application's. A poll thread
// takes the producers' batches (workers: live data, the recovery channel, the out-of-band
// snapshot channel), and routes each record by the longest registered topic prefix of its data
// source into the notify queue of one data callback. The application waits on those queues'
// descriptors (through dispatch, or its own poll and dispatch_fd) and the callbacks run on its
// thread, never on one of the library's.
//
// Every callback queue of live data may be bounded (the consumer's high-water mark), so an
// application that stops dispatching holds at most that many records per callback; what comes
// beyond it is dropped and counted, see NotifyQueue. The callbacks of recoveries and
// out-of-band snapshots are never bounded: those bursts end by themselves, and their completion
// events count every record.
//
// Lock order: the collector's lock, then a callback queue's lock or the dispatcher's lock. No
// lock is held while a data callback runs.

#include "private/DataSource.h"
#include "private/Dispatcher.h"
#include "private/DropCounter.h"
#include "private/LatencyTracker.h"
#include "private/Message.h"
#include "private/NotifyQueue.h"
#include "private/PrefixIndex.h"
#include "private/SourcedDataQueue.h"
#include "tickwire/Error.h"

#include "MD_Message.h"
#include "TimerManager.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace Korvane::Datafeed {

// The application's data callback. message belongs to the record being delivered and is valid
// only during the call; closure is the pointer given at registration.
using DataCallback = void (*)(const std::string& topic, MD::MD_Message& message, void* closure);

class Collector {
public:
    // One registered data callback. Shared by the collector's maps, the routing thread's table
    // and a dispatch_fd in progress; its descriptors close when the last of them lets go.
    struct QueueInfo {
        QueueInfo(const std::string& prefix, DataCallback callback, void* closure, DataSource source);

        const std::string prefix;
        NotifyQueue<std::unique_ptr<Message>> queue;
        const DataCallback callback;
        void* const closure;
        const DataSource source;
        // The queue's descriptor, fixed once the queue is open.
        int fd = -1;
        // The routing thread's alone: what one batch routed here, pushed in one step.
        std::vector<std::unique_ptr<Message>> staged;
        // Its place in the routing table while registered; under the collector's lock.
        uint32_t route = PrefixIndex::NONE;
    };

    // Starts no thread. queue_capacity bounds the notify queue of every callback registered for
    // live data (0: unbounded); the records dropped at a bound are added to drops (may be null).
    Collector(const std::vector<SourcedDataQueue>& sources, std::shared_ptr<LatencyTracker> latency,
              std::shared_ptr<qmx::TimerManager> timers, size_t queue_capacity = 0,
              std::shared_ptr<DropCounter> drops = nullptr);
    // Stops and joins the poll thread (at once: it is woken, not waited out); records not yet
    // delivered are destroyed. No dispatch may be running.
    ~Collector();

    // The poll thread refers to this object.
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Starts the poll thread; later calls do nothing.
    void start();

    // A callback for the topics of source that start with prefix ("" for every topic), with a
    // notify queue of its own whose descriptor goes to fd (written on success only).
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure, DataSource source,
                            int& fd);
    Error unregister_callback(const std::string& prefix, DataSource source);
    Error unregister_callback(int fd);
    // The descriptor of the callback registered for exactly that prefix and source.
    Error get_notify_socket(const std::string& prefix, DataSource source, int& fd);

    // Waits up to timeout_ms (negative: without limit) for any callback's descriptor and
    // delivers every ready batch on the calling thread. A callback runs on one thread at a
    // time, however many dispatch or call dispatch_fd: one that runs already is left to that
    // run, and what came for it meanwhile goes to the next delivery after it returns, so its
    // records arrive in the order they were routed.
    Error dispatch(long timeout_ms);
    // Delivers every record queued for the callback of fd, oldest first, on the calling thread;
    // nothing, at once, while that callback runs on another thread or further out on this one.
    Error dispatch_fd(int fd);
    // Calls no data callback any more, neither in the delivery under way nor in a later one;
    // the records they would have had are destroyed. For a consumer destroyed from one of its
    // data callbacks.
    void stop_delivery() { m_delivering.store(false); }

    static bool valid_source(DataSource source);

    // The entry that a record of topic from source is routed to: the longest registered prefix.
    std::shared_ptr<QueueInfo> get_queue_info_for_topic(const std::string& topic, DataSource source) const;
    std::shared_ptr<QueueInfo> get_queue_info_for_prefix(const std::string& prefix, DataSource source) const;
    std::shared_ptr<QueueInfo> get_queue_info_for_fd(int fd) const;
    // Removes exactly this entry from wherever it is still registered.
    Error remove_queue(const std::shared_ptr<QueueInfo>& entry);

private:
    // What the routing thread reads, under m_mutex once per batch rather than once per record.
    // A registration or a removal changes its one entry in place: an application may hold
    // thousands of callbacks, and changing one must not cost what all of them cost.
    struct Routes {
        std::array<PrefixIndex, DATA_SOURCE_COUNT> index;
        std::vector<std::shared_ptr<QueueInfo>> entries; // by the values in index
        std::vector<uint32_t> free;                      // places in entries that a removal emptied
    };

    // Under m_mutex.
    Error remove_queue_locked(const std::shared_ptr<QueueInfo>& entry);
    void add_route(const std::shared_ptr<QueueInfo>& entry);
    void remove_route(QueueInfo& entry);

    void poll_thread_main();
    // Routes one batch of a source; the records are taken from batch.
    void route(RecordBatch& batch, DataSource source, std::vector<std::shared_ptr<QueueInfo>>& touched);
    void wait_after_poll_error();
    // What dispatch_fd does for the entry a handler was made for, under the dispatcher's claim
    // on it; nothing once the entry is unregistered.
    void deliver(const std::weak_ptr<QueueInfo>& registered);

    mutable std::mutex m_mutex;
    std::vector<SourcedDataQueue> m_sources;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_delivering{true};
    std::thread m_thread;
    std::map<int, std::shared_ptr<QueueInfo>> m_by_fd;
    std::array<std::map<std::string, std::shared_ptr<QueueInfo>>, DATA_SOURCE_COUNT> m_by_prefix;
    Routes m_routes;
    Dispatcher m_dispatcher;
    std::shared_ptr<LatencyTracker> m_latency;
    std::shared_ptr<qmx::TimerManager> m_timers;
    const size_t m_queue_capacity;
    const std::shared_ptr<DropCounter> m_drops;

    // Wakes the poll thread when the collector goes, so it need not wait out its poll.
    int m_stop_read = -1;
    int m_stop_write = -1;
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_cv;
};

} // namespace Korvane::Datafeed
