// Helpers for tests of timer handlers that run on a qmx::TimerManager's thread.
#pragma once

#include "TimerManager.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tickwire_test {

// Holds the timer thread inside a handler of its own from `at` until released. Timers that
// expire meanwhile have their completions queued behind it together once it returns, and from
// then on they can no longer be cancelled: what a handler finds when its owner went away or
// changed its mind after the completion was queued.
class TimerThreadBlocker {
public:
    TimerThreadBlocker(qmx::TimerManager& timers, std::chrono::steady_clock::time_point at)
        : m_state(std::make_shared<State>()), m_timer(timers.create_timer())
    {
        m_timer->expires_at(at);
        m_timer->async_wait([state = m_state](const boost::system::error_code&) {
            std::unique_lock lock(state->mutex);
            state->entered = true;
            state->cv.notify_all();
            state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
        });
    }
    ~TimerThreadBlocker() { release(); }
    TimerThreadBlocker(const TimerThreadBlocker&) = delete;
    TimerThreadBlocker& operator=(const TimerThreadBlocker&) = delete;

    // True once the handler holds the thread.
    bool wait_entered()
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_state->entered; });
    }
    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->cv.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
    std::shared_ptr<boost::asio::steady_timer> m_timer;
};

// Returns once every timer completion queued on the thread before this call has run: a timer
// due now completes after them. False when that took more than the deadline.
inline bool drain_timer_thread(qmx::TimerManager& timers)
{
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    auto timer = timers.create_timer();
    timer->expires_after(std::chrono::milliseconds(0));
    timer->async_wait([state, done](const boost::system::error_code&) {
        std::lock_guard lock(state->first);
        *done = true;
        state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    return state->second.wait_for(lock, std::chrono::seconds(20), [&] { return *done; });
}

} // namespace tickwire_test
