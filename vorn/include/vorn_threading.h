// Thread layer of the runtime library: POSIX thread wrappers with errno-style results,
// sleeps, mutex and condition helpers, the process-wide mutexes and the lock classes.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace vorn {

using sys_thread_t = pthread_t;
using sys_mutex_t = pthread_mutex_t;
using sys_cond_t = pthread_cond_t;

// Entry of every thread started through sys_thread_create; the result becomes the exit value.
using sys_threadfxn = unsigned int (*)(void*);

// Every int result below is 0 for success or an error number. Where the platform call returns
// the error number itself it is passed through; otherwise it is errno, or -1 when errno is 0.

// Starts a joinable thread running start_addr(param). ENOMEM when the hand-over record
// cannot be allocated.
int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);

// ERANGE (34) for a name longer than 15 characters; the name is then not applied.
int sys_thread_setname(sys_thread_t thread_id, const char* thread_name);
int sys_thread_setname(const char* thread_name);

[[noreturn]] void sys_thread_exit(unsigned int exit_code);

// On success and when exit_code is not null, stores the low 32 bits of the exit value.
int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);
int sys_thread_detach(sys_thread_t thread_id);

// One nanosleep: a signal ends it early with EINTR (4).
int sys_thread_sleep(unsigned int milliseconds);
// Sleeps the whole time, resuming after signals.
int sys_thread_sleep_complete(unsigned int milliseconds);

// recursive != 0 makes a PTHREAD_MUTEX_RECURSIVE mutex.
int sys_mutex_init(sys_mutex_t* mutex, int recursive);

// The caller holds mx. ETIMEDOUT (110) when timeout_ms passed on the real-time clock.
int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms);

// Process-wide mutexes, statically initialised and never destroyed. The recursive one guards
// the post office, whose callbacks may call the post office again.
extern sys_mutex_t vorn_global_lock_r;
extern sys_mutex_t vorn_global_lock;

class ConditionLock;

// A mutex, either owned (and destroyed with the Lock) or supplied by the caller (left alone).
class Lock {
public:
    explicit Lock(bool recursive);
    explicit Lock(sys_mutex_t* mutex) : m_lock_p(mutex) {}
    ~Lock();

    // Two Locks over one owned mutex would destroy it twice.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() const { pthread_mutex_lock(m_lock_p); }
    void unlock() const { pthread_mutex_unlock(m_lock_p); }
    bool trylock() const { return pthread_mutex_trylock(m_lock_p) == 0; }

protected:
    friend class ConditionLock;
    sys_mutex_t m_lock{};
    sys_mutex_t* m_lock_p;
};

// A Lock with a condition variable (default attributes: real-time clock). The caller holds the
// mutex around wait, timedwait, signal and broadcast.
class ConditionLock : public Lock {
public:
    ConditionLock();
    explicit ConditionLock(sys_mutex_t* mutex);
    explicit ConditionLock(const Lock& lock);
    ~ConditionLock();

    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

    void wait() { pthread_cond_wait(&m_cv, m_lock_p); }
    // No result: the caller re-examines its own state after waking.
    void timedwait(unsigned int ms) { sys_cond_timedwait(&m_cv, m_lock_p, ms); }
    void signal() { pthread_cond_signal(&m_cv); }
    void broadcast() { pthread_cond_broadcast(&m_cv); }

private:
    sys_cond_t m_cv;
};

// Holds a mutex for a scope. Only lives on the stack or inside another object: a heap-held
// guard would outlive the scope it is meant to bound.
template <class T>
class ScopedLock;

namespace Detail {

inline void take(const Lock& m)
{
    m.lock();
}
inline void release(const Lock& m)
{
    m.unlock();
}
inline void take(sys_mutex_t& m)
{
    pthread_mutex_lock(&m);
}
inline void release(sys_mutex_t& m)
{
    pthread_mutex_unlock(&m);
}

// What every ScopedLock does with its mutex M; the specialisations add their waits.
template <class M>
class ScopedHolder {
public:
    explicit ScopedHolder(M& m) : m_mutex(m) { lock(); }
    // take_now false leaves the mutex free until lock() is called.
    ScopedHolder(M& m, bool take_now) : m_mutex(m)
    {
        if (take_now)
            lock();
    }
    ~ScopedHolder()
    {
        if (m_locked)
            release(m_mutex);
    }
    ScopedHolder(const ScopedHolder&) = delete;
    ScopedHolder& operator=(const ScopedHolder&) = delete;

    void lock()
    {
        take(m_mutex);
        m_locked = true;
    }
    void unlock()
    {
        release(m_mutex);
        m_locked = false;
    }
    // The mutex stays held; this holder no longer releases it.
    void dismiss() { m_locked = false; }

protected:
    M& m_mutex;

private:
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    bool m_locked = false;
};

} // namespace Detail

template <>
class ScopedLock<Lock> : public Detail::ScopedHolder<const Lock> {
public:
    using ScopedHolder::ScopedHolder;
};

template <>
class ScopedLock<pthread_mutex_t> : public Detail::ScopedHolder<sys_mutex_t> {
public:
    using ScopedHolder::ScopedHolder;

    void wait(sys_cond_t* cv) { pthread_cond_wait(cv, &m_mutex); }
    void wait(sys_cond_t* cv, unsigned int ms) { sys_cond_timedwait(cv, &m_mutex, ms); }
};

template <>
class ScopedLock<ConditionLock> : public Detail::ScopedHolder<ConditionLock> {
public:
    using ScopedHolder::ScopedHolder;

    void wait() { m_mutex.wait(); }
    void wait(unsigned int ms) { m_mutex.timedwait(ms); }
    void signal() { m_mutex.signal(); }
    void broadcast() { m_mutex.broadcast(); }
};

} // namespace vorn
