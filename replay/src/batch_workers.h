// A few helper threads that share out the steps of one batch with the thread that asks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace replay {

class BatchWorkers {
public:
    // helpers threads besides the caller; none runs every step on the caller alone.
    explicit BatchWorkers(unsigned helpers);
    // Joins the helpers; a run never outlives its call, so none is in progress here.
    ~BatchWorkers();

    // The helpers refer to this object.
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

    // Calls step(i) once for every i below count, on the caller and the helpers at once, and
    // returns when every call has returned; the steps must not depend on one another. What a
    // step wrote is visible to the caller afterwards. The first exception a step throws is
    // thrown here once every step has ended. One run at a time.
    void run(size_t count, const std::function<void(size_t)>& step);

    unsigned helpers() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void helper_loop();
    // Takes steps in chunks until none is left, keeping the first exception of a step.
    void take_steps();

    std::mutex m_lock;
    std::condition_variable m_work_ready;
    std::condition_variable m_work_done;
    // Guarded by m_lock.
    const std::function<void(size_t)>* m_step = nullptr;
    size_t m_count = 0;
    size_t m_next = 0;
    size_t m_generation = 0;
    unsigned m_busy = 0;
    bool m_stopping = false;
    std::exception_ptr m_failure;

    std::vector<std::thread> m_threads;
};

} // namespace replay
