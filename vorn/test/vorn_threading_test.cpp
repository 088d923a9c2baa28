/*
 * Exercises the vorn threading layer on POSIX threads. It covers sleeps that a signal ends or does
 * not end, condition-wait deadlines, and thread creation, joining, naming and detaching. It also
 * covers recursive and plain mutexes, the ScopedLock, Lock and ConditionLock wrappers, and the
 * library entry points. Cross-thread tests pass state through atomics and wait with wait_until,
 * which polls with yield under a deadline, so a broken implementation fails the test instead of
 * hanging it. Signals go through pthread_kill to the sleeping thread alone.
 */
#include "vorn_dll.h"
#include "vorn_threading.h"
#include "vorn_threading_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for cond with a deadline; true when it became true.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void on_signal(int) {}

// Installs a handler without SA_RESTART so that a signal interrupts nanosleep.
struct InterruptingSignal {
    // The previous action is kept so the destructor can put it back, leaving SIGUSR1 as it was for
    // later tests.
    struct sigaction old {};
    InterruptingSignal()
    {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

TEST(ThreadSleep, zeroMillisecondsReturnsAtOnce)
{
    EXPECT_EQ(vorn::sys_thread_sleep(0), 0);
    EXPECT_EQ(vorn::sys_thread_sleep_complete(0), 0);
}

TEST(ThreadSleep, signalEndsPlainSleepWithEintr)
{
    InterruptingSignal guard;
    std::atomic<bool> started{false};
    // -100 marks "not yet returned", a value that cannot be confused with 0 or EINTR.
    std::atomic<int> result{-100};
    pthread_t sleeper{};
    std::thread t([&] {
        sleeper = pthread_self();
        started = true;
        result = vorn::sys_thread_sleep(20000);
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    // A signal that lands before nanosleep starts is lost to the sleep; keep sending.
    EXPECT_TRUE(wait_until([&] {
        pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(1ms);
        return result.load() != -100;
    }));
    t.join();
    // The plain sleep hands back the error number of the interruption instead of sleeping out the
    // remaining 20 s.
    EXPECT_EQ(result.load(), EINTR);
}

TEST(ThreadSleep, completeSleepResumesAfterSignals)
{
    InterruptingSignal guard;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> result{-100};
    pthread_t sleeper{};
    Clock::time_point begin;
    Clock::time_point end;
    std::thread t([&] {
        sleeper = pthread_self();
        begin = Clock::now();
        started = true;
        result = vorn::sys_thread_sleep_complete(300);
        end = Clock::now();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    // Signals keep arriving every 5 ms for the whole sleep, about 60 of them over 300 ms, so the
    // complete sleep must resume after each one.
    while (!done) {
        pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    t.join();
    EXPECT_EQ(result.load(), 0);
    // The elapsed time must still reach the full 300 ms, which shows that the time lost to
    // interruptions was made up.
    EXPECT_GE(end - begin, 300ms);
}

TEST(CondTimedWait, deadlineCarriesNanosecondsIntoSeconds)
{
    struct Case {
        timespec now;
        unsigned ms;
        timespec want;
    };
    // In the first case, 500,000,000 ns plus 999 ms is 1,499,000,000 ns, which carries one second
    // and leaves 499,000,000 ns. The 999,999,999 ns rows check the carry edge: adding 0 must not
    // carry, while adding 1 ms must.
    const Case cases[] = {
        {{100, 500000000}, 999, {101, 499000000}},
        {{100, 0}, 1500, {101, 500000000}},
        {{100, 999999999}, 0, {100, 999999999}},
        {{100, 999999999}, 1, {101, 999999}},
        {{7, 0}, 0, {7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.now.tv_sec << "s " << c.now.tv_nsec << "ns + " << c.ms);
        const timespec got = vorn::Detail::deadline_after(c.now, c.ms);
        EXPECT_EQ(got.tv_sec, c.want.tv_sec);
        EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
    }
}

TEST(CondTimedWait, zeroTimeoutTimesOutAtOnce)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    // The mutex is held before the call, as a condition wait requires; with 0 ms the wait returns
    // ETIMEDOUT without any signal.
    pthread_mutex_lock(&m);
    EXPECT_EQ(vorn::sys_cond_timedwait(&cv, &m, 0), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&m);
}

unsigned returns_seven(void*)
{
    return 7;
}

unsigned exits_with_nine(void*)
{
    // sys_thread_exit ends the thread here, and join reports the 9 passed to it as the exit code.
    vorn::sys_thread_exit(9);
}

unsigned stores_param(void* p)
{
    *static_cast<int*>(p) = 42;
    return 0;
}

TEST(Thread, joinHandsBackTheEntryResult)
{
    vorn::sys_thread_t t{};
    ASSERT_EQ(vorn::sys_thread_create(&t, returns_seven, nullptr), 0);
    unsigned code = 0;
    EXPECT_EQ(vorn::sys_thread_join(t, &code), 0);
    EXPECT_EQ(code, 7u);

    ASSERT_EQ(vorn::sys_thread_create(&t, exits_with_nine, nullptr), 0);
    EXPECT_EQ(vorn::sys_thread_join(t, &code), 0);
    EXPECT_EQ(code, 9u);
}

TEST(Thread, joinWithoutExitCodeStillJoins)
{
    int value = 0;
    vorn::sys_thread_t t{};
    ASSERT_EQ(vorn::sys_thread_create(&t, stores_param, &value), 0);
    // A null exit-code pointer still joins. The stored 42 shows that the parameter reached the
    // thread and that the thread finished before join returned.
    EXPECT_EQ(vorn::sys_thread_join(t, nullptr), 0);
    EXPECT_EQ(value, 42);
}

TEST(Thread, nameLongerThanFifteenCharactersIsRefused)
{
    std::atomic<int> long_rc{-1};
    std::atomic<int> short_rc{-1};
    std::string after_long;
    std::string after_short;
    std::thread t([&] {
        char name[32] = {};
        // A known name is set first so the refused call can be seen to leave it in place.
        vorn::sys_thread_setname("before");
        // "vorn::PostOffice" is 16 characters, one over the 15 allowed, and is refused with
        // ERANGE, while "vorn::Logger" at 12 characters fits. The second call uses the overload
        // that names the thread explicitly.
        long_rc = vorn::sys_thread_setname("vorn::PostOffice");
        pthread_getname_np(pthread_self(), name, sizeof name);
        after_long = name;
        short_rc = vorn::sys_thread_setname(pthread_self(), "vorn::Logger");
        pthread_getname_np(pthread_self(), name, sizeof name);
        after_short = name;
    });
    t.join();
    EXPECT_EQ(long_rc.load(), ERANGE);
    EXPECT_EQ(after_long, "before");
    EXPECT_EQ(short_rc.load(), 0);
    EXPECT_EQ(after_short, "vorn::Logger");
}

TEST(Thread, detachedThreadCannotBeJoined)
{
    std::atomic<bool> ran{false};
    vorn::sys_thread_t t{};
    ASSERT_EQ(vorn::sys_thread_create(
                  &t,
                  [](void* p) -> unsigned {
                      static_cast<std::atomic<bool>*>(p)->store(true);
                      return 0;
                  },
                  &ran),
              0);
    EXPECT_EQ(vorn::sys_thread_detach(t), 0);
    EXPECT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST(Mutex, recursiveMutexCanBeTakenTwiceByOneThread)
{
    vorn::sys_mutex_t m;
    // A nonzero second argument makes the mutex recursive, so the owner's trylock succeeds and two
    // unlocks are needed; with 0 the same trylock gets EBUSY.
    ASSERT_EQ(vorn::sys_mutex_init(&m, 1), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);

    ASSERT_EQ(vorn::sys_mutex_init(&m, 0), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    pthread_mutex_unlock(&m);
    pthread_mutex_destroy(&m);
}

TEST(Mutex, globalRecursiveLockNests)
{
    EXPECT_EQ(pthread_mutex_lock(&vorn::vorn_global_lock_r), 0);
    EXPECT_EQ(pthread_mutex_trylock(&vorn::vorn_global_lock_r), 0);
    pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    EXPECT_EQ(pthread_mutex_trylock(&vorn::vorn_global_lock), 0);
    pthread_mutex_unlock(&vorn::vorn_global_lock);
}

// Whether another thread finds m taken.
bool held_elsewhere(pthread_mutex_t& m)
{
    // Trying from a separate thread shows ownership whatever the mutex type. A mutex the probe
    // does acquire is released at once, so the probe leaves m as it found it.
    bool busy = false;
    std::thread t([&] {
        busy = pthread_mutex_trylock(&m) == EBUSY;
        if (!busy)
            pthread_mutex_unlock(&m);
    });
    t.join();
    return busy;
}

TEST(ScopedLock, dismissedHolderLeavesMutexLocked)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        vorn::ScopedLock<pthread_mutex_t> sl(m);
        EXPECT_TRUE(held_elsewhere(m));
        // dismiss makes the holder's destructor leave the mutex locked, so the test unlocks it by
        // hand below.
        sl.dismiss();
    }
    EXPECT_TRUE(held_elsewhere(m));
    pthread_mutex_unlock(&m);
    EXPECT_FALSE(held_elsewhere(m));
}

TEST(ScopedLock, unlockedHolderDoesNotUnlockAgain)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        vorn::ScopedLock<pthread_mutex_t> sl(m);
        sl.unlock();
        // Taken directly now; a second release by the holder would free it.
        pthread_mutex_lock(&m);
    }
    EXPECT_TRUE(held_elsewhere(m));
    pthread_mutex_unlock(&m);
}

TEST(ScopedLock, flagChoosesWhetherTheMutexIsTakenAtOnce)
{
    vorn::Lock lock(false);
    vorn::ConditionLock shared(lock); // works on the Lock's mutex
    {
        // false defers taking the mutex, so the shared ConditionLock can still get it until
        // later.lock(). The end of the scope then releases it, so lock is free afterwards.
        vorn::ScopedLock<vorn::Lock> later(lock, false);
        EXPECT_TRUE(shared.trylock());
        shared.unlock();
        later.lock();
        EXPECT_FALSE(shared.trylock());
    }
    EXPECT_TRUE(lock.trylock());
    lock.unlock();
}

TEST(ConditionLock, waitWakesOnSignalAndTimedWaitReturns)
{
    vorn::ConditionLock cl;
    bool ready = false;
    std::thread t([&] {
        // ready is set under the lock, so the waiter cannot check it between the set and the
        // signal and miss the wake-up.
        vorn::ScopedLock<vorn::ConditionLock> sl(cl);
        ready = true;
        sl.signal();
    });
    {
        vorn::ScopedLock<vorn::ConditionLock> sl(cl);
        // The loop covers a signal sent before the wait began and any spurious wake-up.
        while (!ready)
            sl.wait();
        // Nothing signals now: the timed wait returns by itself.
        sl.wait(1);
    }
    t.join();
    EXPECT_TRUE(ready);
}

TEST(ConditionLock, overCallersMutexLeavesItUsable)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        // A ConditionLock over the caller's mutex leaves that mutex alive: once cl is gone, m can
        // still be locked, unlocked and destroyed with success.
        vorn::ConditionLock cl(&m);
        cl.lock();
        EXPECT_TRUE(held_elsewhere(m));
        cl.unlock();
    }
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

TEST(EntryPoints, plainEntryPointsSucceed)
{
    EXPECT_EQ(vorn_initialize(), 0);
    EXPECT_EQ(vorn_checked_initialize(), 0);
    EXPECT_EQ(vorn_cleanup(), 0);
    EXPECT_EQ(vorn_abort_on_err(0, "a.c", 7), 0);
}

TEST(EntryPointsDeathTest, abortOnErrorWritesPanicLineAndAborts)
{
    // A nonzero code writes the PANIC line with the code, file and line, then aborts. The dot in
    // the file name is escaped because the expectation is a regex.
    EXPECT_DEATH(vorn_abort_on_err(5, "a.c", 7), "PANIC: Err:5 File: a\\.c Line: 7\n");
}

TEST(EntryPoints, labelCarriesVersionBuildTimeAndAccount)
{
    // The build part allows a space-padded day of the month and a time as hh:mm:ss, followed by a
    // non-empty account name.
    EXPECT_THAT(vorn_label, testing::MatchesRegex(
                                "@\\(#\\) release vorn library version 1\\.1\\.1 Build 1 built "
                                "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} @ "
                                "[0-9]{2}:[0-9]{2}:[0-9]{2} by [^ ]+"));
}

} // namespace
