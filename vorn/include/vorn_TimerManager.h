// A single-threaded queue of periodic millisecond timers, driven by its owner: each dispatch
// works out the time passed since the previous one and runs the callbacks of the timers that
// came due, on the owner's thread. No lock is taken; one thread at a time may use a queue.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <vector>

namespace vorn {

struct TimerEntry {
    // seconds and milliseconds: the clock reading of the dispatch that runs the callback.
    using Callback = void (*)(unsigned int id, void* closure, long seconds, int milliseconds);

    uint32_t id;       // 0xFFFFFFFF until add_timer assigns one
    uint32_t interval; // period in ms
    uint32_t delta;    // ms after the previous entry's expiry (the last dispatch for the first)
    Callback callback;
    void* closure;     // the caller's; handed back unchanged
};

class TimerManager {
public:
    using TimerCallback = TimerEntry::Callback;

    TimerManager();
    // Frees every entry without calling its callback. A callback may destroy the queue that is
    // dispatching it (its closure held the last owner); that dispatch then returns as soon as
    // the callback does, without touching the queue again.
    ~TimerManager();

    // The id table holds positions in this queue's own list; a copy or a move would leave it
    // pointing into another list.
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    TimerManager(TimerManager&&) = delete;
    TimerManager& operator=(TimerManager&&) = delete;

    // Queues a timer due interval ms after the last dispatch and every interval ms after that,
    // until removed. Ids are small integers; removed ids are reused, the latest removed first.
    // 22 for an interval of 0 (it would be due again at once, for ever) or a null callback.
    int add_timer(unsigned int interval, TimerCallback callback, void* closure, unsigned int* id);
    // 22 for an id that is not in use.
    int remove_timer(unsigned int id);

    // Reads the clock and advances the queue by the time passed since the last reading.
    void dispatch();
    // Advances the queue by elapsed_ms (a negative value counts as 0) and runs every callback
    // that came due. A callback may add and remove timers, its own included.
    void dispatch(int elapsed_ms);

    // "id/delta/interval|" for each entry in expiry order.
    std::ostream& print_state(std::ostream& os) const;

private:
    using Timers = std::list<TimerEntry>;

    // One per dispatch under way on the owner's stack, innermost first (a callback may
    // dispatch again); the destructor marks them all, so none reads the freed queue.
    struct DispatchFrame {
        bool queue_alive;
        DispatchFrame* outer;
    };

    void reinstall_timer(Timers::iterator entry);

    Timers m_timers;                      // the delta list, ordered by expiry
    std::vector<Timers::iterator> m_timer_ids; // by id; m_timers.end() for a free id
    std::vector<int> m_free_ids;          // reused last in, first out
    long m_last_sec;
    int32_t m_last_msec;
    DispatchFrame* m_dispatching = nullptr;
};

} // namespace vorn
