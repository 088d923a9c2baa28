// Per publisher port: which topics are pending (granted, subscription not complete) and which
// are streaming, and the port's load, the number of recorded messages of those topics. New
// topics go to the least-loaded port.
//
// Used by the control thread alone (the driver registers the ports before Phase 2 threads
// start), so it has no lock.
#pragma once

#include "cache.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace replay {

struct MarketDataChannelItem {
    std::unordered_set<std::string> m_pending_topics;
    std::unordered_set<std::string> m_streaming_topics;
    uint64_t m_pending_count = 0;
    uint64_t m_streaming_count = 0;

    // Finished topics stay streaming, and in the load, for the rest of the run.
    uint64_t load() const { return m_pending_count + m_streaming_count; }
};

class MarketDataChannelList {
public:
    using ChannelList = std::unordered_map<uint16_t, MarketDataChannelItem>;
    using Ports = std::vector<uint16_t>;

    // The cache gives each topic's message count; it must outlive the list.
    explicit MarketDataChannelList(const Cache& cache);

    // Registers a publisher port; false with an ERROR line when it is registered already.
    bool add(const uint16_t& port);
    // The least-loaded port. Ports are kept sorted by load (a stable sort), so among equal
    // loads the one that stood first wins. False when no port is registered.
    bool calculate_next_port(uint16_t& port);
    // size := the topic's message count; false with a WARN line when the cache lacks it. port
    // only names the publisher in that line.
    bool check_topic_cache(const uint16_t& port, const std::string& topic, unsigned int& size);

    // Moves of one topic on one port, each false (with a WARN line, except for a port that is
    // not registered) when the topic is not where the move starts, or not cached. A failure
    // changes nothing.
    bool add_pending_topic(const uint16_t& port, const std::string& topic);
    bool complete_pending_topic(const uint16_t& port, const std::string& topic);
    bool remove_pending_topic(const uint16_t& port, const std::string& topic);
    bool remove_streaming_topic(const uint16_t& port, const std::string& topic);

    // The bookkeeping of a registered port, or null.
    const MarketDataChannelItem* item(const uint16_t& port) const;
    // The registered ports in their current order.
    const Ports& ports() const { return m_ports; }

    struct TopicSet;

private:
    bool remove_topic(const uint16_t& port, const std::string& topic, const TopicSet& set);

    ChannelList m_items;
    Ports m_ports;
    const Cache& m_cache;
};

} // namespace replay
