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

template <>
class ScopedLock<Lock> {
public:
    explicit ScopedLock(const Lock& m) : m_lock(m), m_locked(false) { lock(); }
    // take_now false leaves the mutex free until lock() is called.
    ScopedLock(const Lock& m, bool take_now) : m_lock(m), m_locked(false)
    {
        if (take_now)
            lock();
    }
    ~ScopedLock()
    {
        if (m_locked)
            m_lock.unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock()
    {
        m_lock.lock();
        m_locked = true;
    }
    void unlock()
    {
        m_lock.unlock();
        m_locked = false;
    }
    // The mutex stays held; this holder no longer releases it.
    void dismiss() { m_locked = false; }

private:
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    const Lock& m_lock;
    bool m_locked;
};

template <>
class ScopedLock<pthread_mutex_t> {
public:
    explicit ScopedLock(sys_mutex_t& m) : lck(m), m_locked(false) { lock(); }
    // take_now false leaves the mutex free until lock() is called.
    ScopedLock(sys_mutex_t& m, bool take_now) : lck(m), m_locked(false)
    {
        if (take_now)
            lock();
    }
    ~ScopedLock()
    {
        if (m_locked)
            pthread_mutex_unlock(&lck);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock()
    {
        pthread_mutex_lock(&lck);
        m_locked = true;
    }
    void unlock()
    {
        pthread_mutex_unlock(&lck);
        m_locked = false;
    }
    // The mutex stays held; this holder no longer releases it.
    void dismiss() { m_locked = false; }

    void wait(sys_cond_t* cv) { pthread_cond_wait(cv, &lck); }
    void wait(sys_cond_t* cv, unsigned int ms) { sys_cond_timedwait(cv, &lck, ms); }

private:
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    sys_mutex_t& lck;
    bool m_locked;
};

template <>
class ScopedLock<ConditionLock> {
public:
    explicit ScopedLock(ConditionLock& m) : m_lock(m), m_locked(false) { lock(); }
    // take_now false leaves the mutex free until lock() is called.
    ScopedLock(ConditionLock& m, bool take_now) : m_lock(m), m_locked(false)
    {
        if (take_now)
            lock();
    }
    ~ScopedLock()
    {
        if (m_locked)
            m_lock.unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void lock()
    {
        m_lock.lock();
        m_locked = true;
    }
    void unlock()
    {
        m_lock.unlock();
        m_locked = false;
    }
    // The mutex stays held; this holder no longer releases it.
    void dismiss() { m_locked = false; }

    void wait() { m_lock.wait(); }
    void wait(unsigned int ms) { m_lock.timedwait(ms); }
    void signal() { m_lock.signal(); }
    void broadcast() { m_lock.broadcast(); }

private:
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

    ConditionLock& m_lock;
    bool m_locked;
};

} // namespace vorn
