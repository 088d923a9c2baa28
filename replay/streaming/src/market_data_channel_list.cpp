/*
 * Keeps, for each publisher port, a set of pending topics and a set of streaming topics, each with
 * a running message count. It also picks the port with the lowest load() for the next topic. add
 * registers a port. add_pending_topic puts a topic into the pending set, complete_pending_topic
 * moves it from pending to streaming, and the remove methods take it out of either set. Each topic
 * call first looks the topic up in the shared cache and moves the counts by that entry's message
 * count.
 */
#include "market_data_channel_list.h"

#include "vorn_log.h"

namespace replay {

MarketDataChannelList::MarketDataChannelList(const Cache& cache) : m_cache(cache) {}

bool MarketDataChannelList::add(const uint16_t& port)
{
    // A duplicate port is refused, and m_items and m_ports change only together here, so they hold
    // the same ports.
    if (m_items.count(port) != 0) {
        VORN_ERROR("Channel with port " << port << ", already exists");
        return false;
    }
    m_items.emplace(port, MarketDataChannelItem());
    m_ports.push_back(port);
    return true;
}

bool MarketDataChannelList::calculate_next_port(uint16_t& port)
{
    if (m_ports.empty())
        return false;
    // Insertion sort with strict less-than: stable, and cheap for the at most four ports. The
    // order is kept for the next call, so ties keep going to the port that last stood first.
    for (size_t i = 1; i < m_ports.size(); ++i) {
        const uint16_t moving = m_ports[i];
        // Example: ports A, B, C with loads 5, 3, 3. At i=1, B moves before A, giving B, A, C. At
        // i=2, C passes A but not B, because 3 < 3 is false, giving B, C, A, so B is returned.
        const uint64_t load = m_items.at(moving).load();
        size_t j = i;
        while (j > 0 && load < m_items.at(m_ports[j - 1]).load()) {
            m_ports[j] = m_ports[j - 1];
            --j;
        }
        m_ports[j] = moving;
    }
    // After the sort the front port has the lowest load, and with ties the earliest kept position
    // wins.
    port = m_ports.front();
    return true;
}

bool MarketDataChannelList::check_topic_cache(const uint16_t& port, const std::string& topic,
                                              unsigned int& size)
{
    const auto it = m_cache.find(topic);
    if (it == m_cache.end()) {
        VORN_WARN("Topic [" << topic << "] not found in cache -- "
                            << "can't be added to pending topics of publisher " << port);
        return false;
    }
    // The topic's cached message count is the amount that the pending and streaming totals move
    // by.
    size = static_cast<unsigned int>(it->second.size());
    return true;
}

bool MarketDataChannelList::add_pending_topic(const uint16_t& port, const std::string& topic)
{
    const auto it = m_items.find(port);
    if (it == m_items.end())
        return false;
    unsigned int count = 0;
    // The cache is checked before the insert, so a topic missing from the cache never enters the
    // pending set.
    if (!check_topic_cache(port, topic, count)) {
        VORN_WARN("Topic [" << topic << "] not in cache. Cannot be added to publisher (" << port
                            << ")");
        return false;
    }
    MarketDataChannelItem& item = it->second;
    // A false second member means the topic was already pending, so the count is not added twice.
    if (!item.m_pending_topics.insert(topic).second) {
        VORN_WARN("Topic [" << topic << "] is already a pending topic for publisher (" << port
                            << ")");
        return false;
    }
    item.m_pending_count += count;
    return true;
}

bool MarketDataChannelList::complete_pending_topic(const uint16_t& port, const std::string& topic)
{
    const auto it = m_items.find(port);
    if (it == m_items.end())
        return false;
    unsigned int count = 0;
    if (!check_topic_cache(port, topic, count))
        return false;
    MarketDataChannelItem& item = it->second;
    // This test comes before the erase, so a refusal leaves the pending set and its count
    // untouched.
    if (item.m_streaming_topics.count(topic) != 0) {
        VORN_WARN("Topic [" << topic << "] is already a streaming topic for publisher (" << port
                            << ")");
        return false;
    }
    if (item.m_pending_topics.erase(topic) == 0) {
        VORN_WARN("Topic [" << topic << "] not a pending topic for publisher (" << port
                            << ") -- can't add to streaming");
        return false;
    }
    // The same cached size moves from the pending total to the streaming total.
    item.m_pending_count -= count;
    item.m_streaming_topics.insert(topic);
    item.m_streaming_count += count;
    return true;
}

// One of a port's two topic sets with its message count, and the word its log lines use.
struct MarketDataChannelList::TopicSet {
    // Member pointers let remove_topic reach either set and its count through one path.
    std::unordered_set<std::string> MarketDataChannelItem::*topics;
    uint64_t MarketDataChannelItem::*count;
    const char* kind;
};

namespace {

constexpr MarketDataChannelList::TopicSet k_pending{&MarketDataChannelItem::m_pending_topics,
                             &MarketDataChannelItem::m_pending_count, "pending"};
constexpr MarketDataChannelList::TopicSet k_streaming{&MarketDataChannelItem::m_streaming_topics,
                               &MarketDataChannelItem::m_streaming_count, "streaming"};

} // namespace

bool MarketDataChannelList::remove_topic(const uint16_t& port, const std::string& topic,
                                         const TopicSet& set)
{
    const auto it = m_items.find(port);
    if (it == m_items.end())
        return false;
    unsigned int count = 0;
    if (!check_topic_cache(port, topic, count)) {
        VORN_WARN("Topic [" << topic << "] not in cache. "
                            << "Attempt to remove topic as " << set.kind
                            << " failed on port (" << port << ")");
        return false;
    }
    MarketDataChannelItem& item = it->second;
    // The descriptor picks the set here and the matching count below, so the two always change as
    // a pair.
    if ((item.*set.topics).erase(topic) == 0) {
        VORN_WARN("Topic [" << topic << "] is not a " << set.kind << " topic on (" << port
                            << ") -- cannot remove");
        return false;
    }
    item.*set.count -= count;
    return true;
}

bool MarketDataChannelList::remove_pending_topic(const uint16_t& port, const std::string& topic)
{
    return remove_topic(port, topic, k_pending);
}

bool MarketDataChannelList::remove_streaming_topic(const uint16_t& port, const std::string& topic)
{
    return remove_topic(port, topic, k_streaming);
}

// Returns null for an unknown port, otherwise a read-only pointer into m_items.
const MarketDataChannelItem* MarketDataChannelList::item(const uint16_t& port) const
{
    const auto it = m_items.find(port);
    return it == m_items.end() ? nullptr : &it->second;
}

} // namespace replay
