#include "vorn_TimerManager.h"

#include "vorn_log.h"

#include <sys/time.h>

#include <iterator>
#include <ostream>

namespace vorn {

namespace {

constexpr uint32_t kUnassignedId = 0xFFFFFFFFu;

void read_clock(long& sec, int32_t& msec)
{
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        // An unreadable clock counts as the all-ones reading; the next good one gives a
        // negative or a large step, which dispatch handles like any other.
        sec = -1;
        msec = static_cast<int32_t>(0xFFFFFFFFu / 1000);
        return;
    }
    sec = tv.tv_sec;
    msec = static_cast<int32_t>(tv.tv_usec / 1000);
}

} // namespace

TimerManager::TimerManager()
{
    read_clock(m_last_sec, m_last_msec);
}

TimerManager::~TimerManager()
{
    for (DispatchFrame* frame = m_dispatching; frame != nullptr; frame = frame->outer)
        frame->queue_alive = false;
}

int TimerManager::add_timer(unsigned int interval, TimerCallback callback, void* closure,
                            unsigned int* id)
{
    if (interval == 0 || callback == nullptr)
        return 22;

    uint32_t remaining = interval;
    auto pos = m_timers.begin();
    for (; pos != m_timers.end(); ++pos) {
        if (pos->delta >= remaining) {
            pos->delta -= remaining;
            break;
        }
        remaining -= pos->delta;
    }
    // Before an entry that expires at the same moment: the newer timer runs first.
    const auto entry =
        m_timers.insert(pos, TimerEntry{kUnassignedId, interval, remaining, callback, closure});

    uint32_t new_id;
    if (m_free_ids.empty()) {
        m_timer_ids.push_back(entry);
        new_id = static_cast<uint32_t>(m_timer_ids.size() - 1);
    } else {
        new_id = static_cast<uint32_t>(m_free_ids.back());
        m_free_ids.pop_back();
        m_timer_ids[new_id] = entry;
    }
    entry->id = new_id;
    if (id != nullptr)
        *id = new_id;
    return 0;
}

int TimerManager::remove_timer(unsigned int id)
{
    if (id >= m_timer_ids.size() || m_timer_ids[id] == m_timers.end())
        return 22;
    const auto entry = m_timer_ids[id];
    const uint32_t delta = entry->delta;
    const auto next = m_timers.erase(entry);
    // The successor keeps its expiry: it now counts from the removed entry's predecessor.
    if (next != m_timers.end())
        next->delta += delta;
    m_timer_ids[id] = m_timers.end();
    m_free_ids.push_back(static_cast<int>(id));
    return 0;
}

void TimerManager::dispatch()
{
    long sec = 0;
    int32_t msec = 0;
    read_clock(sec, msec);
    const int elapsed = static_cast<int>((sec - m_last_sec) * 1000 + (msec - m_last_msec));
    m_last_sec = sec;
    m_last_msec = msec;
    dispatch(elapsed);
}

void TimerManager::dispatch(int elapsed_ms)
{
    if (elapsed_ms < 0) {
        VORN_WARN("TimerManager: Time went back by " << -static_cast<long long>(elapsed_ms)
                                                     << " ms");
        elapsed_ms = 0;
    }
    if (m_timers.empty())
        return;

    uint32_t elapsed = static_cast<uint32_t>(elapsed_ms);
    for (auto& e : m_timers) {
        if (e.delta > elapsed) {
            e.delta -= elapsed;
            break;
        }
        elapsed -= e.delta;
        e.delta = 0;
    }

    // Each due entry is moved before its callback runs, so the callback may add timers and
    // remove any timer; an entry added meanwhile has a delta of at least 1 and waits.
    DispatchFrame frame{true, m_dispatching};
    m_dispatching = &frame;
    while (!m_timers.empty() && m_timers.front().delta == 0) {
        const auto first = m_timers.begin();
        const TimerEntry due = *first;
        reinstall_timer(first);
        due.callback(due.id, due.closure, m_last_sec, m_last_msec);
        if (!frame.queue_alive)
            return;
    }
    m_dispatching = frame.outer;
}

void TimerManager::reinstall_timer(Timers::iterator entry)
{
    uint32_t remaining = entry->interval;
    const auto next = std::next(entry);
    if (next == m_timers.end()) {
        entry->delta = remaining;
        return;
    }
    if (remaining <= next->delta) {
        next->delta -= remaining;
        entry->delta = remaining;
        return;
    }
    auto pos = next;
    for (; pos != m_timers.end(); ++pos) {
        if (pos->delta >= remaining) {
            pos->delta -= remaining;
            break;
        }
        remaining -= pos->delta;
    }
    entry->delta = remaining;
    // splice keeps the entry's node, so the id table's position stays valid.
    m_timers.splice(pos, m_timers, entry);
}

std::ostream& TimerManager::print_state(std::ostream& os) const
{
    for (const auto& e : m_timers)
        os << e.id << "/" << e.delta << "/" << e.interval << "|";
    return os;
}

} // namespace vorn
