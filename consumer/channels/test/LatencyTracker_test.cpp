// Latency tracking: the largest delay per stage, the report line with the consumer's dropped
// records, and what the timer's handler does once tracking was disabled or the tracker went away.

#include "private/LatencyTracker.h"

#include "TimerThreadHelpers.h"
#include "private/ChannelFrames.h"
#include "tickwire_test_log.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using Korvane::Datafeed::DropCounter;
using Korvane::Datafeed::LatencyTracker;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using Korvane::Datafeed::ChannelFrames::now_ns;

// Nanoseconds per millisecond: the times given to the tracker are in nanoseconds, and the report
// shows whole milliseconds.
constexpr uint64_t MS = 1000000;
// The report with every slot at zero. Each stage but Callback Time shows two numbers: the first
// comes from the first time passed to process_latency, the one in brackets from the second.
const std::string ZERO_LINE =
    "Latencies (ms): Subscriber [0 (0)] Worker [0 (0)] Callback Queue [0 (0)] Dispatch [0 (0)] Callback Time [0]";

// The line with every number replaced by "#", and the numbers in order.
std::pair<std::string, std::vector<uint64_t>> split_numbers(const std::string& line)
{
    // The text with each run of digits replaced by one "#", and each run's value in order; "Worker
    // [12 (3)]" gives "Worker [# (#)]" and {12, 3}.
    std::string shape;
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < line.size();) {
        if (line[i] < '0' || line[i] > '9') {
            shape += line[i++];
            continue;
        }
        size_t end = i;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        numbers.push_back(std::stoull(line.substr(i, end - i)));
        shape += '#';
        i = end;
    }
    return {shape, numbers};
}

// Nine numbers in all: n[0..1] Subscriber, n[2..3] Worker, n[4..5] Callback Queue, n[6..7]
// Dispatch, n[8] Callback Time.
const std::string SHAPE =
    "Latencies (ms): Subscriber [# (#)] Worker [# (#)] Callback Queue [# (#)] Dispatch [# (#)] Callback Time [#]";

// Each test gets its own timer manager, so the blockers hold only the thread that runs this
// tracker's reports.
class LatencyTrackerTest : public ::testing::Test {
protected:
    // Only the report lines, in the order they were logged, which is the order the timer wrote
    // them.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        for (const std::string& text : m_log.texts(vorn::VORN_LOG_INFO))
            if (text.find("Latencies (ms):") != std::string::npos)
                out.push_back(text);
        return out;
    }

    tickwire_test::LogRecorder m_log;
    std::shared_ptr<qmx::TimerManager> m_timers = std::make_shared<qmx::TimerManager>();
};

} // namespace

TEST_F(LatencyTrackerTest, shouldNameTheStagesInTheOrderOfThePath)
{
    const std::vector<std::pair<LatencyTracker::Source, std::string>> cases = {
        {LatencyTracker::SUBSCRIBER, "Subscriber"},   {LatencyTracker::WORKER, "Worker"},
        {LatencyTracker::CALLBACK_QUEUE, "Callback Queue"}, {LatencyTracker::DISPATCH, "Dispatch"},
        {LatencyTracker::CALLBACK_TIME, "Callback Time"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        // The enum values are the positions 0 to 4 along the path, the same order the report uses.
        EXPECT_EQ(static_cast<int>(i), static_cast<int>(cases[i].first));
        EXPECT_EQ(cases[i].second, LatencyTracker::to_string(cases[i].first));
    }
}

TEST_F(LatencyTrackerTest, shouldRaiseASlotOnlyToALargerDelayInWholeMilliseconds)
{
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t now;
        uint64_t time;
        uint64_t expected;
    };
    // Traced: 10 ms minus 3 ms is 7 and beats 0; 10 ms minus (3 ms plus 1 ns) is 6.999999 ms, cut
    // to 6; 7 does not beat 9; a time at or after now gives 0, not a wrapped-around unsigned
    // difference.
    const Case cases[] = {
        {"raised", 0, 10 * MS, 3 * MS, 7},
        {"rounded down", 0, 10 * MS, 3 * MS + 1, 6},
        {"smaller delay kept out", 9, 10 * MS, 3 * MS, 9},
        {"time equal to now", 0, 10 * MS, 10 * MS, 0},
        {"time after now (clock skew)", 0, 10 * MS, 11 * MS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<uint64_t> slot{c.start};
        LatencyTracker::update_latency(c.now, c.time, slot);
        EXPECT_EQ(c.expected, slot.load());
    }
}

TEST_F(LatencyTrackerTest, shouldIgnoreObservationsWhileNeverEnabled)
{
    LatencyTracker tracker(1s, m_timers);
    // Not enabled, so the 500 ms delays are dropped rather than kept for later.
    tracker.process_latency(LatencyTracker::WORKER, now_ns() - 500 * MS, now_ns() - 500 * MS);
    EXPECT_EQ(ZERO_LINE, tracker.report());
    EXPECT_FALSE(tracker.is_enabled());
}

TEST_F(LatencyTrackerTest, shouldNotCountATimeOfZeroAsADelaySinceTheEpoch)
{
    LatencyTracker tracker(1s, m_timers);
    tracker.enable(1000s);
    const uint64_t now = now_ns();
    // A first time of zero for Subscriber and a second of zero for Dispatch leave those slots at
    // 0, where they would otherwise read about the whole time since the epoch.
    tracker.process_latency(LatencyTracker::SUBSCRIBER, 0, now - 2000 * MS);
    tracker.process_latency(LatencyTracker::DISPATCH, now - 3000 * MS, 0);
    // The tracker read its clock between now and then: the delays are the 2 s and 3 s, and at
    // most the time the calls took on top, however slowly they ran.
    const uint64_t took = (now_ns() - now) / MS;
    const auto [shape, n] = split_numbers(tracker.report());
    ASSERT_EQ(SHAPE, shape);
    ASSERT_EQ(9u, n.size());
    EXPECT_EQ(0u, n[0]);
    EXPECT_GE(n[1], 2000u);
    EXPECT_LE(n[1], 2000u + took);
    EXPECT_GE(n[6], 3000u);
    EXPECT_LE(n[6], 3000u + took);
    EXPECT_EQ(0u, n[7]);
    for (const size_t zero : {2, 3, 4, 5, 8})
        EXPECT_EQ(0u, n[zero]) << zero;
}

TEST_F(LatencyTrackerTest, shouldLeaveTheDelaySinceSendUnchangedForASendTimeInTheFuture)
{
    LatencyTracker tracker(1s, m_timers);
    tracker.enable(1000s);
    // A send time a minute ahead gives no negative or wrapped delay: the slot stays 0.
    tracker.process_latency(LatencyTracker::WORKER, now_ns() + 60000 * MS, 0);
    EXPECT_EQ(ZERO_LINE, tracker.report());
}

TEST_F(LatencyTrackerTest, shouldReportEachIntervalsLargestDelaysOnceAndStartTheNextFromZero)
{
    LatencyTracker tracker(1s, m_timers);
    // The timer thread is held until the delays are in, so that they are in the first report
    // however slowly this thread gets there.
    tickwire_test::TimerThreadBlocker held(*m_timers, Clock::now());
    ASSERT_TRUE(held.wait_entered());
    tracker.enable(1s);
    const uint64_t now = now_ns();
    tracker.process_latency(LatencyTracker::WORKER, now - 2000 * MS, now - 1000 * MS);
    tracker.process_latency(LatencyTracker::CALLBACK_TIME, now - 40 * MS, now - 40 * MS);
    // At most the time the calls took on top of the delays they were given.
    const uint64_t took = (now_ns() - now) / MS;
    held.release();
    // Two reports: the first holds this interval's maxima, and the second covers an empty
    // interval, which shows the slots were zeroed after the first.
    ASSERT_TRUE(tickwire_test::wait_until([&] { return reports().size() >= 2; }, 10s));

    const std::vector<std::string> lines = reports();
    const auto [shape, n] = split_numbers(lines[0]);
    ASSERT_EQ(SHAPE, shape) << lines[0];
    ASSERT_EQ(9u, n.size());
    EXPECT_GE(n[2], 2000u);
    EXPECT_LE(n[2], 2000u + took);
    EXPECT_GE(n[3], 1000u);
    EXPECT_LE(n[3], 1000u + took);
    EXPECT_GE(n[8], 40u);
    for (const size_t zero : {0, 1, 4, 5, 6, 7})
        EXPECT_EQ(0u, n[zero]) << zero;
    EXPECT_EQ(ZERO_LINE, lines[1]);
    tracker.disable();
}

TEST_F(LatencyTrackerTest, shouldRaiseAnIntervalBelowOneSecondToOneSecond)
{
    // A zero interval at construction is raised to 1 s just as enable and set_bucket_interval
    // raise it.
    LatencyTracker tracker(0s, m_timers);
    EXPECT_EQ(1s, tracker.get_bucket_interval());
    for (const std::chrono::seconds interval : {0s, -5s}) {
        SCOPED_TRACE(interval.count());
        m_log.clear();
        tracker.enable(interval);
        EXPECT_EQ(1s, tracker.get_bucket_interval());
        // Only enable warns; the check comes before set_bucket_interval, so it sees enable's
        // warning alone.
        EXPECT_TRUE(m_log.has(vorn::VORN_LOG_WARN, "raised to 1 s"));
        tracker.set_bucket_interval(interval);
        EXPECT_EQ(1s, tracker.get_bucket_interval());
    }
    tracker.disable();
    // Any interval of at least one second is kept as given.
    tracker.set_bucket_interval(7s);
    EXPECT_EQ(7s, tracker.get_bucket_interval());
}

TEST_F(LatencyTrackerTest, shouldWriteNoReportAfterDisableEvenWhenTheReportWasAlreadyDue)
{
    LatencyTracker tracker(1s, m_timers);
    // The first blocker holds the timer thread, so the report that enable schedules 1 s out cannot
    // run early.
    tickwire_test::TimerThreadBlocker first(*m_timers, Clock::now());
    ASSERT_TRUE(first.wait_entered());
    const auto enabled = Clock::now();
    tracker.enable(1s);
    // Due at 900 ms, the second blocker is ahead of the report at 1 s; after the sleep to 1100 ms
    // both are due, and the report waits behind the blocker while disable runs.
    tickwire_test::TimerThreadBlocker second(*m_timers, enabled + 900ms);
    std::this_thread::sleep_until(enabled + 1100ms);
    // Both are due: the second blocker and, queued behind it, the tracker's report.
    first.release();
    ASSERT_TRUE(second.wait_entered());
    tracker.disable();
    second.release();
    // Every queued completion has run by now, so an empty list means the report was skipped and
    // not just late.
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(tracker.is_enabled());
}

TEST_F(LatencyTrackerTest, shouldLetAReportDueWhenTheTrackerGoesTouchNothing)
{
    // Held in a unique_ptr so that reset can destroy the tracker while its report is already
    // queued, by the same sequence of blockers as the previous test.
    auto tracker = std::make_unique<LatencyTracker>(1s, m_timers);
    tickwire_test::TimerThreadBlocker first(*m_timers, Clock::now());
    ASSERT_TRUE(first.wait_entered());
    const auto enabled = Clock::now();
    tracker->enable(1s);
    tickwire_test::TimerThreadBlocker second(*m_timers, enabled + 900ms);
    std::this_thread::sleep_until(enabled + 1100ms);
    first.release();
    ASSERT_TRUE(second.wait_entered());
    tracker.reset();
    second.release();
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_TRUE(reports().empty());
}

TEST_F(LatencyTrackerTest, shouldCoverOnlyTheTimeSinceReEnablingInTheFirstReportAfterIt)
{
    LatencyTracker tracker(1s, m_timers);
    tracker.enable(1000s);
    // Enabled with a long interval, so no timer report clears this 5000 ms delay before disable.
    tracker.process_latency(LatencyTracker::DISPATCH, now_ns() - 5000 * MS, 0);
    tracker.disable();
    EXPECT_NE(ZERO_LINE, tracker.report()) << "disabling keeps the maxima";
    tracker.enable(1s);
    // Re-enabling zeroes the maxima that disable kept, so nothing from before carries into the
    // next report.
    EXPECT_EQ(ZERO_LINE, tracker.report());
    ASSERT_TRUE(tickwire_test::wait_until([&] { return !reports().empty(); }, 10s));
    tracker.disable();
    EXPECT_EQ(ZERO_LINE, reports()[0]);
}

TEST_F(LatencyTrackerTest, shouldEndTheLineWithTheRunningTotalOfDroppedRecordsWhenGivenTheirCounter)
{
    auto drops = std::make_shared<DropCounter>();
    LatencyTracker tracker(1s, m_timers, drops);
    EXPECT_EQ(ZERO_LINE + " Dropped [0]", tracker.report());
    // The counter is read when the report is made: 7 + 5 gives 12, even though the adds came
    // before enable.
    drops->add(7);
    drops->add(5);
    tracker.enable(1s);
    EXPECT_EQ(ZERO_LINE + " Dropped [12]", tracker.report());
    // Unlike the delays, the total is not zeroed at the end of an interval.
    ASSERT_TRUE(tickwire_test::wait_until([&] { return reports().size() >= 2; }, 10s));
    tracker.disable();
    for (const std::string& line : reports())
        EXPECT_EQ(ZERO_LINE + " Dropped [12]", line);
    // A tracker made without a counter leaves off the whole " Dropped [...]" suffix, rather than
    // showing it as 0.
    EXPECT_EQ(ZERO_LINE, LatencyTracker(1s, m_timers).report()) << "without a counter the line is as before";
}
