#pragma once

// The hand-over queue between the consumer's threads: a FIFO of records that owns a
// notification descriptor. The descriptor becomes readable (one byte) when the queue holds the
// message limit of records, or when the oldest record has waited the time limit, so a reader
// can sleep in poll() over many queues and take a whole batch with one swap.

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
#include <memory>
#include <mutex>
#include <queue>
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
};

template <class T>
class NotifyQueue : public NotifyQueueLimits {
public:
    NotifyQueue() : m_core(std::make_shared<Core>()) {}

    // Closes both descriptors and destroys the records still queued. A timer completion that is
    // already on its way finds the queue's state gone and does nothing.
    ~NotifyQueue()
    {
        std::queue<T> leftovers;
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

    // Appends the record; signals when the message limit is reached. False only when a due
    // signal could not be written (the timer then tries again).
    bool push(T&& item)
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->fifo.empty())
            arm_timer(m_core, s_time_limit_ms.load());
        m_core->fifo.push(std::move(item));
        return signal_if_full(m_core);
    }

    // As many pushes, in order, under one taking of the lock. items is left empty and keeps its
    // capacity, so a router can stage its batches without allocating.
    bool push_all(std::vector<T>& items)
    {
        if (items.empty())
            return true;
        std::lock_guard lock(m_core->mutex);
        if (m_core->fifo.empty())
            arm_timer(m_core, s_time_limit_ms.load());
        for (T& item : items)
            m_core->fifo.push(std::move(item));
        items.clear();
        return signal_if_full(m_core);
    }

    // Takes every queued record into out, oldest first (out should be empty: what it held is
    // destroyed), and drains the descriptor. False after an ERROR line when nothing could be
    // drained, as when no signal was pending; the records are taken all the same.
    bool swap(std::queue<T>& out)
    {
        std::lock_guard lock(m_core->mutex);
        m_core->fifo.swap(out);
        while (!m_core->fifo.empty())
            m_core->fifo.pop();
        // At most one byte is ever outstanding; the room is for a reader that lost count.
        char buffer[256] = {};
        int got = 0;
        const int rc = vorn::sys_read(m_core->read_fd, buffer, sizeof buffer, &got);
        if (rc != 0) {
            VORN_ERROR("Unable to drain " << m_core->read_fd << ": error " << rc);
            return false;
        }
        m_core->notified = false;
        return true;
    }

private:
    // What the timer's handler may touch. The handler holds it weakly, so a completion that was
    // already queued when the queue went finds nothing and returns.
    struct Core {
        std::mutex mutex;
        std::queue<T> fifo;
        int write_fd = -1;
        int read_fd = -1;
        bool initialised = false;
        // A byte is outstanding: no second one until a swap drains it.
        bool notified = false;
        bool closed = false;
        bool timer_pending = false;
        // Numbers each arming, so a completion that lost the race with a re-arm is recognised.
        uint64_t arming = 0;
        // The last write error, logged once per run of failures rather than on every retry.
        int failed_rc = 0;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    static bool signal_if_full(const std::shared_ptr<Core>& core)
    {
        if (core->notified)
            return true;
        if (core->fifo.size() >= s_message_limit.load())
            return notify(core);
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

    // Cancels a pending wait and starts one of delay_ms; under the lock. The timer's object is
    // only ever touched under the lock, on whichever thread holds it.
    static void arm_timer(const std::shared_ptr<Core>& core, int delay_ms)
    {
        if (!core->timer)
            return;
        const uint64_t arming = ++core->arming;
        core->timer->expires_after(std::chrono::milliseconds(delay_ms));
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
        if (!core->notified && !core->fifo.empty())
            notify(core);
    }

    std::shared_ptr<qmx::TimerManager> m_timers;
    std::shared_ptr<Core> m_core;
};

} // namespace Korvane::Datafeed
