/*
 * Records, for each pipeline stage, the largest delay in milliseconds since a message was sent and
 * since it was received, and logs these maxima once per bucket interval. All mutable state lives
 * in a shared State. The tracker owns it, and timer callbacks hold it only weakly, so a completion
 * that fires after destruction finds nothing and returns. Each arm bumps an arming counter. A
 * completion reports, zeroes and re-arms only if tracking is enabled and its number is still
 * current, so enable, reset, disable and destruction each invalidate earlier waits. Samples are
 * recorded lock-free as atomic maxima, and the mutex guards the interval, the arming counter and
 * the timer.
 */
#include "private/LatencyTracker.h"

#include "vorn_log.h"

#include <boost/asio/error.hpp>

#include <sstream>
#include <utility>

namespace Korvane::Datafeed {

// Used by to_string and report; a stage missing from this map is printed as its number.
const std::map<LatencyTracker::Source, std::string> LatencyTracker::SOURCE_NAMES = {
    {SUBSCRIBER, "Subscriber"},
    {WORKER, "Worker"},
    {CALLBACK_QUEUE, "Callback Queue"},
    {DISPATCH, "Dispatch"},
    {CALLBACK_TIME, "Callback Time"},
};

namespace {

// Compared directly with the times callers pass in, so those must also be wall-clock nanoseconds
// since the epoch.
uint64_t wall_clock_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

// Does not arm the timer: nothing is reported until enable is called, and an interval below one
// second is raised by checked_interval.
LatencyTracker::LatencyTracker(std::chrono::seconds bucket_interval, std::shared_ptr<qmx::TimerManager> timers,
                               std::shared_ptr<const DropCounter> drops)
    : m_timers(std::move(timers)), m_state(std::make_shared<State>())
{
    m_state->drops = std::move(drops);
    m_state->timer = m_timers->create_timer();
    m_state->interval = checked_interval(bucket_interval);
}

// Under the lock, clearing the flag and bumping arming make any completion that is already queued
// return without reporting or re-arming.
LatencyTracker::~LatencyTracker()
{
    std::lock_guard lock(m_state->mutex);
    m_state->enabled = false;
    ++m_state->arming;
    m_state->timer->cancel();
    // m_state goes before m_timers: the timer must not outlive its service.
}

// Starts a fresh bucket, and its arming number supersedes any earlier wait, so calling enable
// twice leaves only the last wait able to report.
void LatencyTracker::enable(std::chrono::seconds bucket_interval)
{
    const std::chrono::seconds interval = checked_interval(bucket_interval);
    std::lock_guard lock(m_state->mutex);
    m_state->interval = interval;
    m_state->enabled = true;
    zero(*m_state);
    arm(m_state);
}

void LatencyTracker::disable()
{
    std::lock_guard lock(m_state->mutex);
    // The handler checks the flag under this lock, so a completion that could no longer be
    // cancelled writes nothing and does not start another interval.
    m_state->enabled = false;
    ++m_state->arming;
    m_state->timer->cancel();
}

bool LatencyTracker::is_enabled() const
{
    return m_state->enabled.load();
}

// Hot path, taking no lock. A call that races with disable may still store one sample, and the
// next enable zeroes it. A zero time means unknown and skips that slot.
void LatencyTracker::process_latency(Source stage, uint64_t send_time, uint64_t receive_time)
{
    if (!m_state->enabled.load(std::memory_order_relaxed))
        return;
    if (stage < 0 || stage >= SOURCE_COUNT)
        return;
    const uint64_t now = wall_clock_ns();
    if (send_time != 0)
        update_latency(now, send_time, m_state->since_send[stage]);
    if (receive_time != 0)
        update_latency(now, receive_time, m_state->since_receive[stage]);
}

// Keeps a running maximum. compare_exchange_weak reloads current on failure, so the loop ends once
// the slot holds at least delay_ms. A time at or after now yields no sample. Example: now
// 5000000000 and time 4997500000 give 2500000 ns, which truncates to 2 ms.
void LatencyTracker::update_latency(uint64_t now, uint64_t time, std::atomic<uint64_t>& slot)
{
    if (time >= now)
        return;
    const uint64_t delay_ms = (now - time) / 1000000;
    uint64_t current = slot.load();
    while (current < delay_ms && !slot.compare_exchange_weak(current, delay_ms)) {
    }
}

void LatencyTracker::reset()
{
    std::lock_guard lock(m_state->mutex);
    // Does nothing while disabled, so reset cannot restart periodic reporting.
    if (!m_state->enabled)
        return;
    zero(*m_state);
    arm(m_state);
}

void LatencyTracker::print() const
{
    VORN_INFO(report(*m_state));
}

std::string LatencyTracker::report() const
{
    return report(*m_state);
}

// The running wait keeps its expiry; the new interval applies from the next arm.
void LatencyTracker::set_bucket_interval(std::chrono::seconds bucket_interval)
{
    const std::chrono::seconds interval = checked_interval(bucket_interval);
    std::lock_guard lock(m_state->mutex);
    m_state->interval = interval;
}

std::chrono::seconds LatencyTracker::get_bucket_interval() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->interval;
}

std::string LatencyTracker::to_string(Source stage)
{
    const auto it = SOURCE_NAMES.find(stage);
    return it == SOURCE_NAMES.end() ? std::to_string(static_cast<int>(stage)) : it->second;
}

// Stages appear in enum order, and CALLBACK_TIME shows only its since-send value. Each slot is
// loaded separately, so one report can mix values from before and after a concurrent sample.
std::string LatencyTracker::report(const State& state)
{
    std::ostringstream os;
    os << "Latencies (ms):";
    for (int stage = 0; stage < SOURCE_COUNT; ++stage) {
        os << ' ' << to_string(static_cast<Source>(stage)) << " [" << state.since_send[stage].load();
        if (stage != CALLBACK_TIME)
            os << " (" << state.since_receive[stage].load() << ')';
        os << ']';
    }
    if (state.drops)
        os << " Dropped [" << state.drops->total() << ']';
    return os.str();
}

void LatencyTracker::zero(State& state)
{
    for (int stage = 0; stage < SOURCE_COUNT; ++stage) {
        state.since_send[stage].store(0);
        state.since_receive[stage].store(0);
    }
}

// Called with the mutex held by every caller, since it touches arming and the timer.
void LatencyTracker::arm(const std::shared_ptr<State>& state)
{
    const uint64_t arming = ++state->arming;
    // The steady clock counts nanoseconds in 64 bits: an interval beyond that never expires.
    using Clock = boost::asio::steady_timer::clock_type;
    // A 64-bit nanosecond clock spans about 292 years, so anything past half of that is treated as
    // never expiring rather than overflowing the deadline.
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) / 2;
    if (state->interval >= longest)
        state->timer->expires_at(Clock::time_point::max());
    else
        state->timer->expires_after(state->interval);
    state->timer->async_wait([weak = std::weak_ptr<State>(state), arming](const boost::system::error_code& ec) {
        on_timer_expire(weak, arming, ec);
    });
}

// Returns early on cancellation, on a destroyed tracker, or on a wait that a later arm or disable
// superseded.
void LatencyTracker::on_timer_expire(const std::weak_ptr<State>& weak, uint64_t arming,
                                     const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    const std::shared_ptr<State> state = weak.lock();
    if (!state)
        return;
    std::string line;
    {
        std::lock_guard lock(state->mutex);
        if (!state->enabled || arming != state->arming)
            return;
        line = report(*state);
        zero(*state);
        arm(state);
    }
    // Logged after the lock is released, so the logger does not hold up enable, disable or reset.
    VORN_INFO(line);
}

// Zero or negative intervals become one second, with a warning.
std::chrono::seconds LatencyTracker::checked_interval(std::chrono::seconds interval)
{
    if (interval >= std::chrono::seconds(1))
        return interval;
    VORN_WARN("Latency bucket interval of " << interval.count() << " s raised to 1 s");
    return std::chrono::seconds(1);
}

} // namespace Korvane::Datafeed
