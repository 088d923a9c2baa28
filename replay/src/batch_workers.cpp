#include "batch_workers.h"

#include <algorithm>

#include <pthread.h>

namespace replay {
namespace {

// Steps taken per visit to the lock: few enough that a thread that is late to start still
// finds work, many enough that the lock is not taken per step.
constexpr size_t CHUNK = 16;

} // namespace

BatchWorkers::BatchWorkers(unsigned helpers)
{
    m_threads.reserve(helpers);
    try {
        for (unsigned i = 0; i < helpers; ++i)
            m_threads.emplace_back([this] { helper_loop(); });
    } catch (...) {
        // The helpers already running must be joined before the object goes.
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_work_ready.notify_all();
        for (std::thread& t : m_threads)
            t.join();
        throw;
    }
}

BatchWorkers::~BatchWorkers()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_work_ready.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void BatchWorkers::run(size_t count, const std::function<void(size_t)>& step)
{
    if (m_threads.empty()) {
        for (size_t i = 0; i < count; ++i)
            step(i);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_step = &step;
        m_count = count;
        m_next = 0;
        m_failure = nullptr;
        ++m_generation;
    }
    m_work_ready.notify_all();
    take_steps();

    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Every chunk has been handed out and no helper is still inside one.
        m_work_done.wait(lock, [this] { return m_busy == 0 && m_next >= m_count; });
        m_step = nullptr;
        failure = std::exchange(m_failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void BatchWorkers::helper_loop()
{
    (void)pthread_setname_np(pthread_self(), "Batch helper");
    size_t seen = 0;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_work_ready.wait(lock, [&] { return m_stopping || m_generation != seen; });
        if (m_stopping)
            return;
        seen = m_generation;
        ++m_busy;
        lock.unlock();
        take_steps();
        lock.lock();
        if (--m_busy == 0)
            m_work_done.notify_all();
    }
}

void BatchWorkers::take_steps()
{
    for (;;) {
        const std::function<void(size_t)>* step = nullptr;
        size_t begin = 0;
        size_t end = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A helper that wakes after its run has ended finds nothing left to take.
            if (m_step == nullptr || m_next >= m_count)
                return;
            step = m_step;
            begin = m_next;
            end = std::min(m_count, m_next + CHUNK);
            m_next = end;
        }
        for (size_t i = begin; i < end; ++i) {
            try {
                (*step)(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
        }
    }
}

} // namespace replay
