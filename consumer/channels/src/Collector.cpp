#include "private/Collector.h"

#include "vorn_log.h"
#include "vorn_networking.h"
#include "vorn_threading.h"

#include <poll.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

namespace Korvane::Datafeed {

namespace {

// Also the longest the poll thread sleeps after a failed poll.
constexpr int POLL_TIMEOUT_MS = 1000;

uint64_t wall_clock_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string source_text(DataSource source)
{
    return std::to_string(static_cast<int>(source));
}

// Emptied batches a dispatching thread keeps for its next dispatch_fd; a stack, since a callback
// may dispatch again inside one.
constexpr size_t SPARE_BATCHES = 4;
thread_local std::vector<RecordBatch> t_spare_batches;

RecordBatch take_spare_batch()
{
    RecordBatch batch;
    if (!t_spare_batches.empty()) {
        batch.swap(t_spare_batches.back());
        t_spare_batches.pop_back();
    }
    return batch;
}

void keep_spare_batch(RecordBatch&& batch)
{
    if (t_spare_batches.size() < SPARE_BATCHES)
        t_spare_batches.push_back(std::move(batch));
}

} // namespace

Collector::QueueInfo::QueueInfo(const std::string& prefix_, DataCallback callback_, void* closure_,
                                DataSource source_)
    : prefix(prefix_), callback(callback_), closure(closure_), source(source_)
{
}

Collector::Collector(const std::vector<SourcedDataQueue>& sources, std::shared_ptr<LatencyTracker> latency,
                     std::shared_ptr<qmx::TimerManager> timers, size_t queue_capacity,
                     std::shared_ptr<DropCounter> drops)
    : m_sources(sources), m_latency(std::move(latency)),
      m_timers(std::move(timers)), m_queue_capacity(queue_capacity), m_drops(std::move(drops))
{
    const int rc = vorn::sys_pipe_open(&m_stop_read, &m_stop_write, true, false);
    if (rc != 0) {
        // The poll thread then notices the end within one poll time-out.
        VORN_ERROR("Unable to open the collector's stop pipe: error " << rc);
        m_stop_read = -1;
        m_stop_write = -1;
    }
}

Collector::~Collector()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~Collector");
    {
        std::lock_guard lock(m_stop_mutex);
        m_running = false;
    }
    m_stop_cv.notify_all();
    static const char byte = 0;
    int written = 0;
    vorn::sys_write(m_stop_write, &byte, 1, &written);
    if (m_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Waiting for poll thread to end");
        m_thread.join();
    }
    vorn::sys_close_socket(m_stop_read);
    vorn::sys_close_socket(m_stop_write);
}

void Collector::start()
{
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { poll_thread_main(); });
}

bool Collector::valid_source(DataSource source)
{
    return source >= 0 && source < DATA_SOURCE_COUNT;
}

Error Collector::register_callback(const std::string& prefix, DataCallback callback, void* closure, DataSource source,
                                   int& fd)
{
    if (callback == nullptr)
        return Error(Error::INVALID_ARGUMENT, "Callback must not be null");
    if (!valid_source(source))
        return Error(Error::INVALID_ARGUMENT, "Source [" + source_text(source) + "] is invalid");

    // Opening the pipe takes several system calls; it is done before the lock so that routing
    // never waits for it. A refused entry closes its descriptors after the lock is released.
    auto entry = std::make_shared<QueueInfo>(prefix, callback, closure, source);
    // A recovery or an out-of-band snapshot is a burst the application asked for, which ends by
    // itself and whose completion counts every record: only live data is bounded.
    if (source == DATA_SOURCE_LIVE)
        entry->queue.set_capacity(m_queue_capacity,
                                  "the callback of prefix [" + prefix + "] and source [" + source_text(source) + "]",
                                  m_drops);
    if (!entry->queue.init(m_timers))
        return Error(Error::DESCRIPTOR_ERROR, "Unable to open file descriptor for callback");
    entry->fd = entry->queue.get_fd();

    std::lock_guard lock(m_mutex);
    auto& by_prefix = m_by_prefix[source];
    if (by_prefix.count(prefix) != 0)
        return Error(Error::INVALID_ARGUMENT,
                     "Callback for [" + prefix + "] already registered for source [" + source_text(source) + "]");
    const int entry_fd = entry->fd;
    // A descriptor the dispatcher cannot wait on (it too ran out of descriptors) would make a
    // callback that dispatch never runs: refused as a descriptor that could not be opened. The
    // handler delivers this entry only: its claim in the dispatcher is this registration's, not
    // that of a later one that reuses the descriptor's number.
    const std::weak_ptr<QueueInfo> registered = entry;
    if (!m_dispatcher.add_fd(entry_fd, [this, registered](int) { deliver(registered); }))
        return Error(Error::DESCRIPTOR_ERROR, "Unable to open file descriptor for callback");
    by_prefix.emplace(prefix, entry);
    m_by_fd[entry_fd] = entry;
    add_route(entry);
    fd = entry_fd;
    return Error::NoError;
}

Error Collector::unregister_callback(const std::string& prefix, DataSource source)
{
    // Found and removed under one holding of the lock, so a registration in between cannot be
    // the one removed. The entry itself goes after the lock is released.
    std::shared_ptr<QueueInfo> entry;
    std::lock_guard lock(m_mutex);
    if (valid_source(source)) {
        const auto it = m_by_prefix[source].find(prefix);
        if (it != m_by_prefix[source].end())
            entry = it->second;
    }
    if (!entry)
        return Error(Error::ITEM_NOT_FOUND, "Topic prefix [" + prefix + "]  for source [" + source_text(source) +
                                                "] is not associated with a callback");
    return remove_queue_locked(entry);
}

Error Collector::unregister_callback(int fd)
{
    std::shared_ptr<QueueInfo> entry;
    std::lock_guard lock(m_mutex);
    const auto it = m_by_fd.find(fd);
    if (it != m_by_fd.end())
        entry = it->second;
    if (!entry)
        return Error(Error::ITEM_NOT_FOUND,
                     "File descriptor [" + std::to_string(fd) + "] is not associated with a callback");
    return remove_queue_locked(entry);
}

Error Collector::remove_queue(const std::shared_ptr<QueueInfo>& entry)
{
    std::lock_guard lock(m_mutex);
    return remove_queue_locked(entry);
}

Error Collector::remove_queue_locked(const std::shared_ptr<QueueInfo>& entry)
{
    // The entry is held by the caller, so its descriptor is still open and no other entry can
    // have the same number.
    const int fd = entry->fd;
    bool found = false;
    if (valid_source(entry->source)) {
        auto& by_prefix = m_by_prefix[entry->source];
        const auto it = by_prefix.find(entry->prefix);
        if (it != by_prefix.end() && it->second == entry) {
            by_prefix.erase(it);
            remove_route(*entry);
            found = true;
        }
    }
    const auto it = m_by_fd.find(fd);
    if (it != m_by_fd.end() && it->second == entry) {
        m_by_fd.erase(it);
        found = true;
    }
    const bool dispatched = m_dispatcher.remove_fd(fd);
    if (found)
        return Error::NoError;
    if (dispatched)
        return Error::NoError;
    return Error(Error::ITEM_NOT_FOUND, "Queue with file descriptor [" + std::to_string(fd) + "] and prefix [" +
                                            entry->prefix + "] for source [" + source_text(entry->source) +
                                            "] not found");
}

Error Collector::get_notify_socket(const std::string& prefix, DataSource source, int& fd)
{
    if (!valid_source(source))
        return Error(Error::INVALID_ARGUMENT, "Source [" + source_text(source) + "] is invalid");
    std::lock_guard lock(m_mutex);
    const auto& by_prefix = m_by_prefix[source];
    const auto it = by_prefix.find(prefix);
    if (it == by_prefix.end()) {
        std::ostringstream text;
        text << "Callback for [" << prefix << "] for source [" << source_text(source) << "] not registered, "
             << "topics known: ";
        for (const auto& known : by_prefix)
            text << known.first << ' ';
        return Error(Error::ITEM_NOT_FOUND, text.str());
    }
    fd = it->second->fd;
    return Error::NoError;
}

Error Collector::dispatch(long timeout_ms)
{
    return m_dispatcher.dispatch(timeout_ms);
}

Error Collector::dispatch_fd(int fd)
{
    // Through the dispatcher's claim, as dispatch delivers: a callback that runs already keeps
    // its records in order only if it alone takes them, so they wait for a later call.
    if (m_dispatcher.run(fd) == Dispatcher::Run::NOT_REGISTERED)
        return Error(Error::INVALID_ARGUMENT, "File descriptor [" + std::to_string(fd) + "] is invalid for dispatch");
    return Error::NoError;
}

void Collector::deliver(const std::weak_ptr<QueueInfo>& registered)
{
    // Held for the whole call: an unregistration meanwhile cannot destroy the entry underneath.
    // One that was unregistered gets nothing more, though another delivery may still hold it.
    const std::shared_ptr<QueueInfo> entry = registered.lock();
    if (!entry || get_queue_info_for_fd(entry->fd) != entry)
        return;

    // The callback queue gets this batch's storage in exchange: a spare that has held batches
    // before, so that the queue's next pushes find room rather than growing a fresh vector.
    RecordBatch batch = take_spare_batch();
    entry->queue.swap(batch);
    const uint64_t started = wall_clock_ns();
    while (!batch.empty() && m_delivering.load()) {
        const std::unique_ptr<Message> record = std::move(batch.front());
        batch.pop();
        if (!record || !record->message) {
            VORN_ERROR("Dropped a record without a market-data message for topic "
                       << (record ? record->topic : std::string()));
            continue;
        }
        if (m_latency)
            m_latency->process_latency(LatencyTracker::DISPATCH, static_cast<uint64_t>(record->server_time),
                                       static_cast<uint64_t>(record->receive_time));
        // One callback's fault must not cost the rest of the batch, nor unwind into the
        // application's dispatch loop.
        try {
            entry->callback(record->topic, *record->message, entry->closure);
        } catch (const std::exception& e) {
            VORN_ERROR("Data callback for [" << entry->prefix << "] threw on topic " << record->topic << ": "
                                             << e.what());
        } catch (...) {
            VORN_ERROR("Data callback for [" << entry->prefix << "] threw on topic " << record->topic
                                             << ": unknown exception");
        }
    }
    // What a stopped delivery left goes back to its pools here.
    batch.clear();
    keep_spare_batch(std::move(batch));
    if (m_latency)
        m_latency->process_latency(LatencyTracker::CALLBACK_TIME, started, started);
}

std::shared_ptr<Collector::QueueInfo> Collector::get_queue_info_for_topic(const std::string& topic,
                                                                         DataSource source) const
{
    if (!valid_source(source))
        return nullptr;
    std::lock_guard lock(m_mutex);
    const uint32_t found = m_routes.index[source].longest_prefix_of(topic);
    return found == PrefixIndex::NONE ? nullptr : m_routes.entries[found];
}

std::shared_ptr<Collector::QueueInfo> Collector::get_queue_info_for_prefix(const std::string& prefix,
                                                                          DataSource source) const
{
    if (!valid_source(source))
        return nullptr;
    std::lock_guard lock(m_mutex);
    const auto it = m_by_prefix[source].find(prefix);
    return it == m_by_prefix[source].end() ? nullptr : it->second;
}

std::shared_ptr<Collector::QueueInfo> Collector::get_queue_info_for_fd(int fd) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_by_fd.find(fd);
    return it == m_by_fd.end() ? nullptr : it->second;
}

void Collector::add_route(const std::shared_ptr<QueueInfo>& entry)
{
    uint32_t place = 0;
    if (m_routes.free.empty()) {
        place = static_cast<uint32_t>(m_routes.entries.size());
        m_routes.entries.push_back(entry);
    } else {
        place = m_routes.free.back();
        m_routes.free.pop_back();
        m_routes.entries[place] = entry;
    }
    m_routes.index[entry->source].add(entry->prefix, place);
    entry->route = place;
}

void Collector::remove_route(QueueInfo& entry)
{
    if (entry.route == PrefixIndex::NONE)
        return;
    m_routes.index[entry.source].remove(entry.prefix);
    m_routes.entries[entry.route].reset();
    m_routes.free.push_back(entry.route);
    entry.route = PrefixIndex::NONE;
}

void Collector::poll_thread_main()
{
    vorn::sys_thread_setname("collector");
    std::vector<vorn::sys_poll_sock_t> fds;
    for (const SourcedDataQueue& source : m_sources)
        fds.push_back(vorn::sys_poll_sock_t{source.get_fd(), POLLIN, 0});
    fds.push_back(vorn::sys_poll_sock_t{m_stop_read, POLLIN, 0});

    // Kept from batch to batch, so routing allocates nothing once they have grown.
    RecordBatch batch;
    std::vector<std::shared_ptr<QueueInfo>> touched;
    while (m_running) {
        int ready = 0;
        const int rc = vorn::sys_poll(fds.data(), static_cast<int>(fds.size()), &ready, POLL_TIMEOUT_MS);
        if (rc == vorn::SYS_ERROR_EINTR)
            continue;
        if (rc != 0) {
            wait_after_poll_error();
            continue;
        }
        for (size_t i = 0; i < m_sources.size() && m_running; ++i) {
            if (fds[i].events_ready == 0)
                continue;
            fds[i].events_ready = 0;
            SourcedDataQueue& source = m_sources[i];
            source.swap(batch);
            route(batch, source.get_source(), touched);
        }
        fds.back().events_ready = 0;
    }
    batch.clear();
}

void Collector::route(RecordBatch& batch, DataSource source, std::vector<std::shared_ptr<QueueInfo>>& touched)
{
    {
        // Held for the lookups of the whole batch, so that the table is read in place, without a
        // copy and without a lock per record; no callback runs here. A removal waits for the
        // batch's lookups and is not found by a later one.
        std::lock_guard lock(m_mutex);
        const PrefixIndex* index = valid_source(source) ? &m_routes.index[source] : nullptr;
        while (!batch.empty() && m_running) {
            std::unique_ptr<Message> record = std::move(batch.front());
            batch.pop();
            const uint32_t found =
                index != nullptr && record ? index->longest_prefix_of(record->topic) : PrefixIndex::NONE;
            // A record that no callback asked for goes back to its pools here.
            if (found == PrefixIndex::NONE)
                continue;
            const std::shared_ptr<QueueInfo>& entry = m_routes.entries[found];
            if (entry->staged.empty())
                touched.push_back(entry);
            entry->staged.push_back(std::move(record));
        }
    }
    // One taking of each queue's lock per batch, not per record, and never inside the
    // collector's. An entry removed meanwhile takes what it is given with it when touched lets
    // go: with no entry left to find, dispatch_fd delivers none of it.
    for (const std::shared_ptr<QueueInfo>& entry : touched) {
        if (m_latency)
            for (const std::unique_ptr<Message>& record : entry->staged)
                m_latency->process_latency(LatencyTracker::CALLBACK_QUEUE, static_cast<uint64_t>(record->server_time),
                                           static_cast<uint64_t>(record->receive_time));
        entry->queue.push_all(entry->staged);
    }
    touched.clear();
    batch.clear();
}

void Collector::wait_after_poll_error()
{
    std::unique_lock lock(m_stop_mutex);
    m_stop_cv.wait_for(lock, std::chrono::milliseconds(POLL_TIMEOUT_MS), [this] { return !m_running; });
}

} // namespace Korvane::Datafeed
