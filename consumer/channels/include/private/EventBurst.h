#pragma once

// The log lines of an event that a peer can repeat as fast as the network carries it (a
// snapshot marker that no snapshot waits for, say). Like the notify queues' drop WARNs, a burst
// is reported by its count rather than line by line: the first event of a burst is written in
// full, at once; the ones after it are counted, and the count is written when the burst ends
// (at the next event after a quiet second) or, while it goes on, once per report interval.
//
// Used by one thread only.

#include "private/NotifyQueue.h"

#include <chrono>
#include <cstdint>

namespace Korvane::Datafeed {

class EventBurst {
public:
    using Clock = std::chrono::steady_clock;
    // A burst ends after this long without its event.
    static constexpr std::chrono::seconds QUIET{1};

    // What to write for an event, in this order: the count of a burst (the one it ends, or
    // the one it belongs to when the report interval has passed), then its own line.
    struct Note {
        uint64_t counted = 0;
        // The count is of a burst that goes on.
        bool ongoing = false;
        bool opens = false;
    };

    Note note(Clock::time_point now = Clock::now())
    {
        Note note;
        if (m_bursting && now - m_last_event >= QUIET) {
            note.counted = m_unreported;
            m_unreported = 0;
            m_bursting = false;
        }
        m_last_event = now;
        if (!m_bursting) {
            m_bursting = true;
            m_last_report = now;
            note.opens = true;
            return note;
        }
        ++m_unreported;
        const auto interval = std::chrono::milliseconds(NotifyQueueLimits::s_drop_report_interval_ms.load());
        if (now - m_last_report >= interval) {
            note.counted = m_unreported;
            note.ongoing = true;
            m_unreported = 0;
            m_last_report = now;
        }
        return note;
    }

private:
    bool m_bursting = false;
    uint64_t m_unreported = 0;
    Clock::time_point m_last_event{};
    Clock::time_point m_last_report{};
};

} // namespace Korvane::Datafeed
