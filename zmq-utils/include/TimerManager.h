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
    // From another thread: returns after the handler that is running, if any; pending waits are
    // destroyed without being called. From a handler on the timer thread (a handler held the
    // last owner): returns at once; the thread finishes that handler, calls no other and then
    // ends and frees the service itself. Every timer must have been destroyed before, or, in
    // the second case, before the handler returns.
    ~TimerManager();

    // The thread and the timers refer to this object's service.
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // A new, unarmed timer on this manager's service; may be called from any thread. Its
    // handlers get success on expiry and boost::asio::error::operation_aborted when the wait is
    // cancelled or re-armed. A handler that throws is logged at ERROR; the thread goes on.
    std::shared_ptr<boost::asio::steady_timer> create_timer();

private:
    // Owned jointly by the manager and its thread, so that a manager destroyed on its own
    // thread can leave the service to the thread that is still inside it.
    struct Service {
        boost::asio::io_context io_context;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
            work;
    };

    static void run(const std::shared_ptr<Service>& service);

    std::shared_ptr<Service> m_service;
    std::thread m_thread;
};

} // namespace qmx
