#pragma once

// The largest delay of each stage of a market-data message's path through the consumer, over
// one reporting interval, written as one INFO line at the end of each interval. Off until
// enabled. The data path reports without locks: one atomic load while off, one clock read and
// at most two compare-and-swap loops per observation while on. The line ends with the total of
// records the consumer dropped at its bounded queues, when the tracker is given their counter.

#include "private/DropCounter.h"

#include "TimerManager.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Korvane::Datafeed {

class LatencyTracker {
public:
    // The stages, in the order of the path and of the report line.
    enum Source : int {
        SUBSCRIBER = 0,     // the subscriber channel received the message
        WORKER = 1,         // a worker made its data record
        CALLBACK_QUEUE = 2, // the collector queued it for a callback
        DISPATCH = 3,       // just before its data callback
        CALLBACK_TIME = 4,  // a whole batch of callbacks, from the time taken before the first
    };
    static constexpr int SOURCE_COUNT = 5;
    static const std::map<Source, std::string> SOURCE_NAMES;

    // An interval below one second is raised to one second (with a WARN line): at 0 the timer
    // would expire at once after every report and write lines without pause.
    // With drops, the report line adds " Dropped [n]": its total so far, never zeroed.
    LatencyTracker(std::chrono::seconds bucket_interval, std::shared_ptr<qmx::TimerManager> timers,
                   std::shared_ptr<const DropCounter> drops = nullptr);
    // A report already due when the tracker goes is not written.
    ~LatencyTracker();

    // The timer's handler refers to the tracker's state, which a copy would not share.
    LatencyTracker(const LatencyTracker&) = delete;
    LatencyTracker& operator=(const LatencyTracker&) = delete;

    // Starts a new interval of that length from zero and reports at its end, and so on.
    void enable(std::chrono::seconds bucket_interval);
    // No report after this returns, also none that was already due; the maxima keep their values
    // until the next enable.
    void disable();
    bool is_enabled() const;

    // One observation of a stage: times are nanoseconds since the epoch (wall clock). A time of
    // 0 means the time is not known (a header without a send time) and is not counted; a time
    // not earlier than now (clock skew) changes nothing.
    void process_latency(Source stage, uint64_t send_time, uint64_t receive_time);
    // Raises slot to the whole milliseconds from time to now when that is larger.
    static void update_latency(uint64_t now, uint64_t time, std::atomic<uint64_t>& slot);

    // Zeroes every maximum and starts a new interval; only while enabled.
    void reset();
    // Writes the report line at INFO.
    void print() const;
    // The report line's text.
    std::string report() const;

    // Takes effect from the next interval; raised to one second as in the constructor.
    void set_bucket_interval(std::chrono::seconds bucket_interval);
    std::chrono::seconds get_bucket_interval() const;

    static std::string to_string(Source stage);

private:
    // What the timer's handler may touch; it holds it weakly, so a report that was due when the
    // tracker went finds nothing and returns.
    struct State {
        std::mutex mutex;
        std::shared_ptr<boost::asio::steady_timer> timer;
        std::chrono::seconds interval{1};
        std::array<std::atomic<uint64_t>, SOURCE_COUNT> since_send{};
        std::array<std::atomic<uint64_t>, SOURCE_COUNT> since_receive{};
        std::atomic<bool> enabled{false};
        std::shared_ptr<const DropCounter> drops;
        // Numbers each arming, so a completion that lost the race with a re-arm is recognised.
        uint64_t arming = 0;
    };

    static std::string report(const State& state);
    static void zero(State& state);
    // Under the state's lock.
    static void arm(const std::shared_ptr<State>& state);
    static void on_timer_expire(const std::weak_ptr<State>& weak, uint64_t arming, const boost::system::error_code& ec);
    static std::chrono::seconds checked_interval(std::chrono::seconds interval);

    std::shared_ptr<qmx::TimerManager> m_timers;
    std::shared_ptr<State> m_state;
};

} // namespace Korvane::Datafeed
