/*
 * Wraps POSIX threads, sleeps, mutexes and condition variables behind the library's sys_ calls and
 * the Lock and ConditionLock classes. A new thread starts in a private proxy that unpacks a heap
 * record holding the real function and its argument. Exit codes travel as unsigned ints, widened
 * through uintptr_t into the pthread void* result and narrowed back on join. Most calls return the
 * pthread error number; the sleeps return errno, or -1 when errno is zero.
 */
#include "vorn_threading.h"

#include "vorn_threading_internal.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

namespace vorn {

// Recursive, so a thread that already holds it may lock it again; the initializer is a glibc
// extension.
sys_mutex_t vorn_global_lock_r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
sys_mutex_t vorn_global_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

struct thread_param {
    sys_threadfxn real_start_address;
    void* real_param;
};

int errno_or_minus_one()
{
    // Without this, a failing call that left errno at 0 would read as success.
    return errno != 0 ? errno : -1;
}

void* thread_start_proxy(void* arg)
{
    // The record belongs to this thread from the moment pthread_create succeeded.
    auto* p = static_cast<thread_param*>(arg);
    sys_threadfxn fn = p->real_start_address;
    void* param = p->real_param;
    // Freed before fn runs, because fn may end the thread through sys_thread_exit and never come
    // back here.
    delete p;
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(fn(param)));
}

} // namespace

namespace Detail {

timespec deadline_after(const timespec& now, unsigned int timeout_ms)
{
    timespec t = now;
    // Example: now {10 s, 900000000 ns} and 1500 ms give 11 s and 1400000000 ns, carried to 12 s
    // and 400000000 ns. One carry is enough only when now.tv_nsec is already below one second.
    t.tv_sec += timeout_ms / 1000;
    t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (t.tv_nsec > 999999999L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace Detail

int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param)
{
    // nothrow, so an allocation failure comes back as ENOMEM in pthread's error style.
    auto* p = new (std::nothrow) thread_param{start_addr, param};
    if (p == nullptr)
        return ENOMEM;
    int rc = pthread_create(thread_id, nullptr, thread_start_proxy, p);
    // On failure the proxy never runs, so the record is still this function's to free; on success
    // the new thread owns it.
    if (rc != 0)
        delete p;
    return rc;
}

int sys_thread_setname(sys_thread_t thread_id, const char* thread_name)
{
    return pthread_setname_np(thread_id, thread_name);
}

int sys_thread_setname(const char* thread_name)
{
    return pthread_setname_np(pthread_self(), thread_name);
}

void sys_thread_exit(unsigned int exit_code)
{
    pthread_exit(reinterpret_cast<void*>(static_cast<std::uintptr_t>(exit_code)));
}

int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code)
{
    void* value = nullptr;
    int rc = pthread_join(thread_id, &value);
    // The exit code is written only after a successful join.
    if (rc == 0 && exit_code != nullptr)
        *exit_code = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(value));
    return rc;
}

int sys_thread_detach(sys_thread_t thread_id)
{
    return pthread_detach(thread_id);
}

int sys_thread_sleep(unsigned int milliseconds)
{
    timespec req{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
    // A single attempt: a signal ends it early and the caller gets EINTR.
    if (nanosleep(&req, nullptr) != 0)
        return errno_or_minus_one();
    return 0;
}

int sys_thread_sleep_complete(unsigned int milliseconds)
{
    timespec req{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec rem{};
    // Each EINTR resumes with the time still left in rem.
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR)
            return errno_or_minus_one();
        req = rem;
    }
    return 0;
}

int sys_mutex_init(sys_mutex_t* mutex, int recursive)
{
    if (recursive == 0)
        return pthread_mutex_init(mutex, nullptr);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    // The attribute is destroyed on every path past its init. An init or settype error outranks a
    // destroy error.
    int rc_destroy = pthread_mutexattr_destroy(&attr);
    return rc != 0 ? rc : rc_destroy;
}

int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms)
{
    timespec now{};
    // CLOCK_REALTIME, because a condition variable with default attributes measures its absolute
    // deadline on that clock.
    clock_gettime(CLOCK_REALTIME, &now);
    timespec deadline = Detail::deadline_after(now, timeout_ms);
    return pthread_cond_timedwait(cv, mx, &deadline);
}

Lock::Lock(bool recursive) : m_lock_p(&m_lock)
{
    sys_mutex_init(&m_lock, recursive ? 1 : 0);
}

Lock::~Lock()
{
    // Only a mutex this object initialized is destroyed; one reached through another pointer is
    // left to its owner.
    if (m_lock_p == &m_lock)
        pthread_mutex_destroy(&m_lock);
}

ConditionLock::ConditionLock() : Lock(false)
{
    pthread_cond_init(&m_cv, nullptr);
}

ConditionLock::ConditionLock(sys_mutex_t* mutex) : Lock(mutex)
{
    pthread_cond_init(&m_cv, nullptr);
}

// Waits on the given lock's mutex, so that lock must outlive this one.
ConditionLock::ConditionLock(const Lock& lock) : Lock(lock.m_lock_p)
{
    pthread_cond_init(&m_cv, nullptr);
}

ConditionLock::~ConditionLock()
{
    pthread_cond_destroy(&m_cv);
}

} // namespace vorn
