/*
 * Exercises TimerManager as a delta list: state() renders it through print_state as
 * id/delta/interval entries, where each delta counts from the expiry of the entry before it. The
 * tests compare that text after add_timer, remove_timer and dispatch. Callbacks take a Log or
 * another struct as closure and record ids in order, so firing order and rescheduling can be
 * checked. Further cases cover id reuse, refused input, time going back, callbacks that change or
 * destroy the queue, and dispatch() with no argument reading the clock.
 */
#include "vorn_TimerManager.h"

#include "vorn_Logger.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::TimerManager;
using vorn_test::Recorder;

// What the callbacks saw, in order; the closure of every timer points here.
struct Log {
    std::vector<unsigned int> fired;
    TimerManager* tm = nullptr;
    // 0xFFFFFFFF marks that add_another has not added its timer yet; add_timer overwrites it with
    // the new id, so the add happens at most once.
    unsigned int added = 0xFFFFFFFFu;
};

void record(unsigned int id, void* closure, long, int)
{
    static_cast<Log*>(closure)->fired.push_back(id);
}

void remove_self(unsigned int id, void* closure, long, int)
{
    auto* log = static_cast<Log*>(closure);
    log->fired.push_back(id);
    // Removing the timer that is running must succeed and turns it into a single shot; the test
    // later sees its id refused.
    EXPECT_EQ(log->tm->remove_timer(id), 0);
}

void add_another(unsigned int id, void* closure, long, int)
{
    auto* log = static_cast<Log*>(closure);
    log->fired.push_back(id);
    // Later runs of this rescheduled timer find added set and add nothing.
    if (log->added == 0xFFFFFFFFu) {
        EXPECT_EQ(log->tm->add_timer(1, &record, closure, &log->added), 0);
    }
}

std::string state(const TimerManager& tm)
{
    std::ostringstream os;
    tm.print_state(os);
    return os.str();
}

class TimerQueue : public ::testing::Test {
protected:
    // Timers of 100, 50 and 150 ms: ids 0, 1, 2.
    void add_three()
    {
        unsigned int id = 99;
        ASSERT_EQ(m_tm.add_timer(100, &record, &m_log, &id), 0);
        EXPECT_EQ(id, 0u);
        ASSERT_EQ(m_tm.add_timer(50, &record, &m_log, &id), 0);
        EXPECT_EQ(id, 1u);
        ASSERT_EQ(m_tm.add_timer(150, &record, &m_log, &id), 0);
        EXPECT_EQ(id, 2u);
    }
    TimerManager m_tm;
    Log m_log;
};

TEST_F(TimerQueue, deltaListOrdersByExpiry)
{
    add_three();
    // Expiries 50, 100 and 150 give deltas of 50, 50 and 50 in expiry order.
    EXPECT_EQ(state(m_tm), "1/50/50|0/50/100|2/50/150|");
}

TEST_F(TimerQueue, sameIntervalPutsTheNewerTimerFirst)
{
    unsigned int a = 0;
    unsigned int b = 0;
    ASSERT_EQ(m_tm.add_timer(70, &record, &m_log, &a), 0);
    ASSERT_EQ(m_tm.add_timer(70, &record, &m_log, &b), 0);
    // With equal expiries the newer timer, id 1, goes first and the older one follows with delta
    // 0.
    EXPECT_EQ(state(m_tm), "1/70/70|0/0/70|");
}

TEST_F(TimerQueue, dispatchRunsDueTimersInOrderAndReschedulesThem)
{
    add_three();
    m_tm.dispatch(100);
    EXPECT_EQ(m_log.fired, (std::vector<unsigned int>{1, 0}));
    // At t=100 timers 1 and 0 ran; 1 now expires at 150, ahead of 2 at 150 as the newer entry, and
    // 0 at 200.
    EXPECT_EQ(state(m_tm), "1/50/50|2/0/150|0/50/100|");

    m_log.fired.clear();
    m_tm.dispatch(49);
    EXPECT_TRUE(m_log.fired.empty());
    // 49 plus 1 reaches t=150, where 1 and 2 are both due.
    m_tm.dispatch(1);
    EXPECT_EQ(m_log.fired, (std::vector<unsigned int>{1, 2}));
    m_tm.dispatch(0);
    EXPECT_EQ(m_log.fired.size(), 2u) << "nothing is due twice in one moment";
}

TEST_F(TimerQueue, removingKeepsTheLaterExpiriesAndFreesIdsLastInFirstOut)
{
    add_three();
    ASSERT_EQ(m_tm.remove_timer(0), 0);
    // The removed delta of 50 is folded into the next entry: 50+50=100.
    EXPECT_EQ(state(m_tm), "1/50/50|2/100/150|") << "id 2 still expires at 150";
    ASSERT_EQ(m_tm.remove_timer(1), 0);
    EXPECT_EQ(state(m_tm), "2/150/150|");

    unsigned int id = 99;
    // Freed ids come back last freed first, 1 then 0; only then is a new id, 3, handed out.
    ASSERT_EQ(m_tm.add_timer(10, &record, &m_log, &id), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(m_tm.add_timer(10, &record, &m_log, &id), 0);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(m_tm.add_timer(10, &record, &m_log, &id), 0);
    EXPECT_EQ(id, 3u);
}

TEST_F(TimerQueue, refusesUnknownIdsAndAZeroInterval)
{
    add_three();
    EXPECT_EQ(m_tm.remove_timer(3), 22) << "equal to the table size";
    ASSERT_EQ(m_tm.remove_timer(1), 0);
    EXPECT_EQ(m_tm.remove_timer(1), 22) << "removed before";
    EXPECT_EQ(state(m_tm), "0/100/100|2/50/150|");

    // A timer due again at once after each reschedule would keep dispatch from ever returning.
    unsigned int id = 99;
    EXPECT_EQ(m_tm.add_timer(0, &record, &m_log, &id), 22);
    EXPECT_EQ(id, 99u);
    // A null callback is refused the same way, and neither refusal changes the list.
    EXPECT_EQ(m_tm.add_timer(10, nullptr, &m_log, &id), 22);
    EXPECT_EQ(state(m_tm), "0/100/100|2/50/150|");
    // 1000 ms spans many intervals, yet each of the two timers runs only once.
    m_tm.dispatch(1000);
    EXPECT_EQ(m_log.fired.size(), 2u) << "one pass per due timer; each is due once per dispatch";
}

TEST_F(TimerQueue, negativeElapsedIsLoggedAndRunsOnlyWhatIsAlreadyDue)
{
    vorn::Logger::set_log_sink(&Recorder::sink);
    Recorder::take();
    unsigned int id = 0;
    ASSERT_EQ(m_tm.add_timer(30, &record, &m_log, &id), 0);
    ASSERT_EQ(m_tm.add_timer(30, &record, &m_log, &id), 0);
    // Time going back is logged as a WARN and moves no expiry, so neither 30 ms timer comes due.
    m_tm.dispatch(-5);
    const auto seen = Recorder::take();
    vorn::Logger::set_log_sink(vorn::log_write_default);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, vorn::VORN_LOG_WARN);
    EXPECT_EQ(seen[0].msg, "TimerManager: Time went back by 5 ms");
    EXPECT_TRUE(m_log.fired.empty());
    EXPECT_EQ(state(m_tm), "1/30/30|0/0/30|");
}

TEST_F(TimerQueue, callbackMayRemoveItselfOrAddATimer)
{
    m_log.tm = &m_tm;
    unsigned int once = 0;
    unsigned int adder = 0;
    ASSERT_EQ(m_tm.add_timer(10, &remove_self, &m_log, &once), 0);
    ASSERT_EQ(m_tm.add_timer(10, &add_another, &m_log, &adder), 0);
    // adder, the newer, runs first and adds a 1 ms timer; once then removes itself.
    m_tm.dispatch(10);
    EXPECT_EQ(m_log.fired, (std::vector<unsigned int>{adder, once}));
    ASSERT_NE(m_log.added, 0xFFFFFFFFu);
    EXPECT_EQ(m_tm.remove_timer(once), 22) << "the single shot is gone";
    // The timer added inside the dispatch waits for the next one.
    EXPECT_EQ(state(m_tm), std::to_string(m_log.added) + "/1/1|" + std::to_string(adder) + "/9/10|");
    // The new timer expires at 11 and adder, rescheduled, at 20, hence the deltas 1 and 9; one
    // more ms makes the new timer due.
    m_tm.dispatch(1);
    EXPECT_EQ(m_log.fired.back(), m_log.added);
}

// The owner of a queue may be released from one of its callbacks; the dispatch under way, and
// one it is nested in, then stop without reading the freed queue or running the other due timer.
TEST(TimerQueueOwner, callbackMayDestroyTheQueueThatDispatchesIt)
{
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "from a nested dispatch" : "from the dispatch");
        struct Owner {
            std::unique_ptr<TimerManager> tm = std::make_unique<TimerManager>();
            bool nested = false;
            std::vector<unsigned int> fired;
        } owner;
        owner.nested = nested;
        auto release = [](unsigned int id, void* closure, long, int) {
            auto* o = static_cast<Owner*>(closure);
            o->fired.push_back(id);
            // In the nested round release first calls dispatch itself and leaves the reset to its
            // second run.
            if (o->nested) {
                o->nested = false;
                o->tm->dispatch(1);   // other, then this timer again
                return;
            }
            o->tm.reset();
        };
        auto other = [](unsigned int id, void* closure, long, int) {
            static_cast<Owner*>(closure)->fired.push_back(id);
        };
        unsigned int other_id = 0;
        unsigned int release_id = 0;
        ASSERT_EQ(owner.tm->add_timer(1, other, &owner, &other_id), 0);
        ASSERT_EQ(owner.tm->add_timer(1, release, &owner, &release_id), 0);
        // release is listed first (the newer of two equal expiries) and runs before other.
        owner.tm->dispatch(1);
        // Both rounds end with the queue freed by the callback and the outer dispatch returned.
        EXPECT_EQ(owner.tm, nullptr);
        // Nested: release runs at t=1; the inner dispatch at t=2 runs other, still due from t=1,
        // then release, rescheduled to t=2, which frees the queue.
        const std::vector<unsigned int> expected =
            nested ? std::vector<unsigned int>{release_id, other_id, release_id}
                   : std::vector<unsigned int>{release_id};
        EXPECT_EQ(owner.fired, expected);
    }
}

TEST_F(TimerQueue, clockDispatchHandsTheReadingToCallbacks)
{
    struct Seen {
        // -2 marks that the callback has not run yet.
        long sec = -2;
    } seen;
    auto cb = [](unsigned int, void* closure, long sec, int ms) {
        static_cast<Seen*>(closure)->sec = sec;
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, 1000);
    };
    unsigned int id = 0;
    ASSERT_EQ(m_tm.add_timer(1, cb, &seen, &id), 0);
    // The clock dispatch reads; time(nullptr) reads a coarser one that lags it by up to a few
    // milliseconds, so comparing the two would rest on which way the lag goes.
    timeval now{};
    ASSERT_EQ(gettimeofday(&now, nullptr), 0);
    const long before = static_cast<long>(now.tv_sec);
    // dispatch() with no argument takes the elapsed time from the clock, so it is repeated until
    // the 1 ms timer comes due.
    ASSERT_TRUE(vorn_test::wait_until([&] {
        m_tm.dispatch();
        return seen.sec != -2;
    }));
    EXPECT_GE(seen.sec, before);
}

} // namespace
