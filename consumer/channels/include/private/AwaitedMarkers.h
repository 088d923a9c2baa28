#pragma once

// The one-time topics whose snapshot markers a snapshot pending on some Worker waits for, shared
// by an engine's Workers (which keep it) and Subscribers (which read it). A Subscriber relays such
// a marker past every bound it keeps: dropped, it would hold the topic's updates until the
// snapshot's time-out. A marker of any other one-time topic is only worth a line, and a server
// can repeat those as fast as the network carries them, so their relay is bounded.
//
// Each Worker adds the one-time topics of its own pending snapshots and removes them as they
// end; a topic is awaited while any Worker awaits it. Any thread; a lock guards the map, which
// changes only with a snapshot's start and end.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace Korvane::Datafeed {

class AwaitedMarkers {
public:
    void add(const std::string& one_time_topic)
    {
        std::lock_guard lock(m_mutex);
        ++m_waiting[one_time_topic];
    }

    void remove(const std::string& one_time_topic)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_waiting.find(one_time_topic);
        if (found != m_waiting.end() && --found->second == 0)
            m_waiting.erase(found);
    }

    bool awaited(std::string_view one_time_topic) const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting.find(one_time_topic) != m_waiting.end();
    }

private:
    mutable std::mutex m_mutex;
    // One-time topic -> the Workers that await it.
    std::map<std::string, size_t, std::less<>> m_waiting;
};

} // namespace Korvane::Datafeed
