#pragma once

// The hand-over queue between the consumer's threads: a FIFO of records that owns a
// notification descriptor. The descriptor becomes readable (one byte) when the queue holds the
// message limit of records, or when the oldest record has waited the time limit, so a reader
// can sleep in poll() over many queues and take a whole batch with one swap.
//
// A queue may be bounded, so that a reader that stops taking (an application that no longer
// dispatches) costs a fixed amount of memory instead of all of it: a push beyond the bound drops
// the incoming records and counts them. Each burst of drops is reported by one WARN, written
// when the reader next takes the queue's records, or from the pushing side every ten seconds
// or so while the reader takes nothing.

#include "private/DropCounter.h"

#include "private/RecordFifo.h"

#include "TimerManager.h"
#include "vorn_log.h"
#include "vorn_networking.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Korvane::Datafeed {

// Shared by every notify queue of the process: an application tunes batching once for all its
// consumers. A new message limit applies at the next push, a new time limit at the next arming.
struct NotifyQueueLimits {
    // Records queued at which a push signals at once; 0 and 1 signal on every first push.
    static inline std::atomic<size_t> s_message_limit{100};
    // Milliseconds from the push into an empty queue until the timer signals; 0 or less signals
    // as soon as the timer thread gets to it.
    static inline std::atomic<int> s_time_limit_ms{10};
    // Milliseconds between the WARNs of a burst of drops that no swap ends; tests shorten it.
    static inline std::atomic<int> s_drop_report_interval_ms{10000};
};

template <class T>
class NotifyQueue : public NotifyQueueLimits {
    using TimerClock = boost::asio::steady_timer::clock_type;

public:
    NotifyQueue() : m_core(std::make_shared<Core>()) {}

    // Closes both descriptors and destroys the records still queued. A timer completion that is
    // already on its way finds the queue's state gone and does nothing.
    ~NotifyQueue()
    {
        RecordFifo<T> leftovers;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_core->initialised) {
                vorn::sys_close_socket(m_core->write_fd);
                vorn::sys_close_socket(m_core->read_fd);
                m_core->write_fd = -1;
                m_core->read_fd = -1;
            }
            if (m_core->timer)
                m_core->timer->cancel();
            m_core->closed = true;
            leftovers.swap(m_core->fifo);
        }
        // Records go back to their pools outside the lock; the state, and with it the timer,
        // goes before the timer service (m_core is declared after m_timers).
    }

    // The descriptors are owned; a copy would close them twice.
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    // Opens the notification pipe (both ends non-blocking) and makes the timer on the given
    // service; once, before the first push. False after an ERROR line when the pipe cannot be
    // opened. A second call on an initialised queue changes nothing.
    bool init(std::shared_ptr<qmx::TimerManager> timers)
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->initialised)
            return true;
        if (!m_timers && timers) {
            m_timers = std::move(timers);
            m_core->timer = m_timers->create_timer();
        }
        int write_fd = -1;
        int read_fd = -1;
        const int rc = vorn::sys_tcp_pipe_open(&write_fd, &read_fd, false);
        if (rc != 0) {
            VORN_ERROR("Unable to open tcp pipe: error " << rc);
            return false;
        }
        m_core->write_fd = write_fd;
        m_core->read_fd = read_fd;
        m_core->initialised = true;
        return true;
    }

    // Bounds the queue at capacity records; 0 leaves it unbounded, as every queue is until this
    // is called. A push beyond the bound drops the incoming records: they are counted by the
    // queue and in drops (may be null), and name tells in the WARN which queue dropped them.
    // Before the first push.
    void set_capacity(size_t capacity, std::string name, std::shared_ptr<DropCounter> drops)
    {
        std::lock_guard lock(m_core->mutex);
        m_core->capacity = capacity == 0 ? UNBOUNDED : capacity;
        m_core->name = std::move(name);
        m_core->drops = std::move(drops);
    }

    // The bound; 0 when unbounded.
    size_t capacity() const
    {
        std::lock_guard lock(m_core->mutex);
        return m_core->capacity == UNBOUNDED ? 0 : m_core->capacity;
    }

    // Records this queue dropped at its bound, since it was made.
    uint64_t dropped() const
    {
        std::lock_guard lock(m_core->mutex);
        return m_core->dropped;
    }

    // The notification descriptor (the read end); -1 before init.
    int get_fd() const
    {
        std::lock_guard lock(m_core->mutex);
        return m_core->read_fd;
    }

    // Records queued now.
    size_t size() const
    {
        std::lock_guard lock(m_core->mutex);
        return m_core->fifo.size();
    }

    // Appends the record; signals when the message limit is reached. At the bound the record is
    // dropped instead, and the reader signalled. False only when a due signal could not be
    // written (the timer then tries again).
    bool push(T&& item)
    {
        std::unique_lock lock(m_core->mutex);
        if (m_core->fifo.size() >= m_core->capacity) [[unlikely]]
            return drop(lock, std::move(item));
        const bool was_empty = m_core->fifo.empty();
        m_core->fifo.push(std::move(item));
        return signal_or_arm(m_core, was_empty);
    }

    // As many pushes, in order, under one taking of the lock: the records up to the bound are
    // queued, the rest dropped. items is left empty and keeps its capacity, so a router can
    // stage its batches without allocating.
    bool push_all(std::vector<T>& items)
    {
        if (items.empty())
            return true;
        DropReport report;
        bool signalled = true;
        {
            std::lock_guard lock(m_core->mutex);
            const size_t size = m_core->fifo.size();
            const size_t room = size < m_core->capacity ? m_core->capacity - size : 0;
            const size_t taken = std::min(room, items.size());
            if (taken != 0) {
                const bool was_empty = m_core->fifo.empty();
                for (size_t i = 0; i < taken; ++i)
                    m_core->fifo.push(std::move(items[i]));
                signalled = signal_or_arm(m_core, was_empty);
            }
            if (taken != items.size())
                signalled = count_drops(m_core, items.size() - taken, report) && signalled;
        }
        // The dropped records go back to their pools without the lock.
        items.clear();
        report.write();
        return signalled;
    }

    // Takes every queued record into out, oldest first (out should be empty: what it held is
    // destroyed), and drains the descriptor. False when nothing was drained; the records are
    // taken all the same. An empty descriptor is no fault: readers that share a queue (threads
    // dispatching together, a poll over a list that changed) find it so whenever another took
    // the signal first. Only another failure of the read is logged, at ERROR.
    bool swap(RecordFifo<T>& out)
    {
        DropReport report;
        int rc = 0;
        int read_fd = -1;
        {
            std::lock_guard lock(m_core->mutex);
            m_core->fifo.swap(out);
            m_core->fifo.clear();
            // At most one byte is ever outstanding; the room is for a reader that lost count.
            char buffer[256] = {};
            int got = 0;
            read_fd = m_core->read_fd;
            rc = vorn::sys_read(read_fd, buffer, sizeof buffer, &got);
            if (rc == 0)
                m_core->notified = false;
            // The reader is back: the burst of drops, if any, ends here.
            if (m_core->bursting) {
                take_report(*m_core, report, false);
                m_core->bursting = false;
            }
        }
        // The lines may reach the application's logging callback: never under the lock.
        if (rc != 0 && rc != vorn::SYS_ERROR_EWOULDBLOCK)
            VORN_ERROR("Unable to drain " << read_fd << ": error " << rc);
        report.write();
        return rc == 0;
    }

private:
    static constexpr size_t UNBOUNDED = std::numeric_limits<size_t>::max();

    // One WARN about dropped records, filled under the lock and written after it.
    struct DropReport {
        uint64_t count = 0;
        std::string name;
        size_t capacity = 0;
        uint64_t total = 0;
        bool ongoing = false;

        void write() const
        {
            if (count == 0)
                return;
            VORN_WARN("Dropped " << count << " records for " << name << " at its queue's bound of " << capacity
                                 << (ongoing ? " (still dropping: the records are not being taken)" : "") << "; "
                                 << total << " dropped there in all");
        }
    };

    // What the timer's handler may touch. The handler holds it weakly, so a completion that was
    // already queued when the queue went finds nothing and returns.
    struct Core {
        std::mutex mutex;
        RecordFifo<T> fifo;
        int write_fd = -1;
        int read_fd = -1;
        bool initialised = false;
        // A byte is outstanding: no second one until a swap drains it.
        bool notified = false;
        bool closed = false;
        bool timer_pending = false;
        // Numbers each wait started, so a completion that lost the race with a new one is
        // recognised.
        uint64_t arming = 0;
        // When the oldest queued record has waited the time limit.
        TimerClock::time_point due{};
        // The last write error, logged once per run of failures rather than on every retry.
        int failed_rc = 0;
        std::shared_ptr<boost::asio::steady_timer> timer;
        // The bound, UNBOUNDED when none: the push path's one compare.
        size_t capacity = UNBOUNDED;
        std::string name;
        std::shared_ptr<DropCounter> drops;
        // Dropped since the queue was made, and since the last WARN.
        uint64_t dropped = 0;
        uint64_t unreported = 0;
        // Records have been dropped since the last swap.
        bool bursting = false;
        std::chrono::steady_clock::time_point last_report;
    };

    // push's way out at the bound, kept apart so that the way in stays small; lock is held on
    // entry and released before the record goes back to its pools and the WARN is written.
    [[gnu::noinline]] bool drop(std::unique_lock<std::mutex>& lock, T&& item)
    {
        DropReport report;
        const bool signalled = count_drops(m_core, 1, report);
        lock.unlock();
        {
            const T dropped = std::move(item);
        }
        report.write();
        return signalled;
    }

    // Counts records dropped at the bound and, while no swap ends the burst, fills report once
    // per report interval; under the lock. A full queue is worth taking at once even below
    // the message limit, so the reader is signalled. False as notify gives it.
    static bool count_drops(const std::shared_ptr<Core>& core, size_t count, DropReport& report)
    {
        core->dropped += count;
        core->unreported += count;
        if (core->drops)
            core->drops->add(count);
        // Only drops read the clock, never a record that is queued.
        const auto now = std::chrono::steady_clock::now();
        if (!core->bursting) {
            core->bursting = true;
            core->last_report = now;
        }
        if (now - core->last_report >= std::chrono::milliseconds(s_drop_report_interval_ms.load())) {
            take_report(*core, report, true);
            core->last_report = now;
        }
        return core->notified ? true : notify(core);
    }

    // Under the lock.
    static void take_report(Core& core, DropReport& report, bool ongoing)
    {
        if (core.unreported == 0)
            return;
        report.count = core.unreported;
        report.name = core.name;
        report.capacity = core.capacity;
        report.total = core.dropped;
        report.ongoing = ongoing;
        core.unreported = 0;
    }

    // After records went in: signals when the message limit is reached, and otherwise arms the
    // timer if they were the first. A signal written at once needs no timer behind it, so a
    // stream under the limit of one record never wakes the timer thread.
    static bool signal_or_arm(const std::shared_ptr<Core>& core, bool was_empty)
    {
        if (!core->notified && core->fifo.size() >= s_message_limit.load())
            return notify(core);
        if (was_empty)
            arm_timer(core, s_time_limit_ms.load());
        return true;
    }

    // Writes the one byte; under the lock.
    static bool notify(const std::shared_ptr<Core>& core)
    {
        static const char byte = 0;
        int written = 0;
        // Not sys_write: a broken pipe must give an error, not SIGPIPE.
        const int rc = vorn::sys_write_socket(core->write_fd, &byte, 1, &written);
        if (rc == 0) {
            core->notified = true;
            core->failed_rc = 0;
            return true;
        }
        if (rc != vorn::SYS_ERROR_EWOULDBLOCK && rc != core->failed_rc)
            VORN_ERROR("Unable to notify " << core->read_fd << ": error " << rc);
        core->failed_rc = rc;
        // Fewer than the message limit of records would otherwise wait for traffic that may
        // never come. Not below 1 ms, so a lasting failure does not spin the timer thread.
        if (!core->timer_pending)
            arm_timer(core, std::max(s_time_limit_ms.load(), 1));
        return false;
    }

    // Sets the deadline to delay_ms from now; under the lock. A wait that ends no later than the
    // new deadline is left to run, and its completion waits again for what remains: starting a
    // wait per batch would cost the timer thread a wake-up and an allocation each time. The
    // timer's object is only ever touched under the lock, on whichever thread holds it.
    static void arm_timer(const std::shared_ptr<Core>& core, int delay_ms)
    {
        if (!core->timer)
            return;
        const TimerClock::time_point due = TimerClock::now() + std::chrono::milliseconds(delay_ms);
        core->due = due;
        if (core->timer_pending && core->timer->expiry() <= due)
            return;
        start_wait(core, due);
    }

    // Replaces a pending wait, if any, with one until due; under the lock.
    static void start_wait(const std::shared_ptr<Core>& core, TimerClock::time_point due)
    {
        const uint64_t arming = ++core->arming;
        core->timer->expires_at(due);
        core->timer->async_wait([weak = std::weak_ptr<Core>(core), arming](const boost::system::error_code& ec) {
            on_timer_expire(weak, arming, ec);
        });
        core->timer_pending = true;
    }

    static void on_timer_expire(const std::weak_ptr<Core>& weak, uint64_t arming, const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        const std::shared_ptr<Core> core = weak.lock();
        if (!core)
            return;
        std::lock_guard lock(core->mutex);
        if (core->closed || arming != core->arming)
            return;
        core->timer_pending = false;
        if (ec) {
            VORN_ERROR("Timer error: " << ec.message());
            return;
        }
        // The deadline moved while this wait ran: the records queued now came later.
        if (TimerClock::now() < core->due) {
            start_wait(core, core->due);
            return;
        }
        if (!core->notified && !core->fifo.empty())
            notify(core);
    }

    std::shared_ptr<qmx::TimerManager> m_timers;
    std::shared_ptr<Core> m_core;
};

} // namespace Korvane::Datafeed
