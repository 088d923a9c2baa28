// The consumer's timer thread: one Boost.Asio service on a thread of its own, and a factory of
// steady timers bound to it, so that every timer handler of one consumer runs on that thread,
// one at a time, in the order the timers expire.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <thread>

namespace qmx {

class TimerManager {
public:
    // Starts the timer thread. It keeps running while no timer is pending.
    TimerManager();
    // Returns after the handler that is running, if any; pending waits are destroyed without
    // being called. Every timer must have been destroyed before.
    ~TimerManager();

    // The thread and the timers refer to this object's service.
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // A new, unarmed timer on this manager's service; may be called from any thread. Its
    // handlers get success on expiry and boost::asio::error::operation_aborted when the wait is
    // cancelled or re-armed. A handler that throws is logged at ERROR; the thread goes on.
    std::shared_ptr<boost::asio::steady_timer> create_timer();

private:
    void run();

    boost::asio::io_context m_io_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;
};

} // namespace qmx
