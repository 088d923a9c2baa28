/*
 * OneTimeTopicMap gives out random UUID strings as one-time topics and keys two maps by them under
 * one mutex: an immutable TopicInfo holding the canonical real topic, connection id and request
 * id, and a mutable TopicStatus tracking each port. add_topic checks its inputs and inserts both
 * entries, remove_topic erases them only as a pair, and the getters hand out shared pointers. Each
 * port goes PENDING, then PENDING_COMPLETE, then STREAMING, and the last step happens only for all
 * ports at once. The mutex guards the maps alone; TopicStatus methods take no lock.
 */
#include "ott_map.h"

#include "topic_trie.h"
#include "vorn_log.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>

namespace replay {

TopicInfo::TopicInfo(const std::string& real_topic, const boost::uuids::uuid& conn_id,
                     const std::string& request_id)
    : m_real_topic(real_topic), m_conn_id(conn_id), m_request_id(request_id)
{
}

// ---- TopicStatus ----

TopicStatus::TopicStatus(const PortSet& ports)
{
    // Every port starts PENDING; emplace keeps the first entry if a port repeats.
    for (const uint16_t port : ports)
        m_port_status.emplace(port, PENDING);
}

// A port not given at construction returns false; any known port is reset to PENDING, even from
// STREAMING.
bool TopicStatus::set_status_pending(const uint16_t& port)
{
    const auto it = m_port_status.find(port);
    if (it == m_port_status.end())
        return false;
    it->second = PENDING;
    return true;
}

bool TopicStatus::set_status_pending_complete(const uint16_t& port)
{
    const auto it = m_port_status.find(port);
    // Only a PENDING port advances, so a second report for the same port returns false.
    if (it == m_port_status.end() || it->second != PENDING)
        return false;
    it->second = PENDING_COMPLETE;
    return true;
}

void TopicStatus::set_status_streaming()
{
    // All-or-nothing: with ports {A, B}, after only A reports nothing changes; once B reports too,
    // both become STREAMING.
    const bool all_reported =
        std::all_of(m_port_status.begin(), m_port_status.end(),
                    [](const auto& entry) { return entry.second == PENDING_COMPLETE; });
    if (!all_reported)
        return;
    for (auto& entry : m_port_status)
        entry.second = STREAMING;
}

bool TopicStatus::is_streaming() const
{
    // On an empty map all_of is true, but add_topic refuses an empty port set.
    return std::all_of(m_port_status.begin(), m_port_status.end(),
                       [](const auto& entry) { return entry.second == STREAMING; });
}

// ---- OneTimeTopicMap ----

bool OneTimeTopicMap::add_topic(const std::string& real_topic, const boost::uuids::uuid& conn_id,
                                const std::string& request_id, const PortSet& ports,
                                std::string& one_time_topic)
{
    // Publishers subscribe their client to this text as a prefix, so it must end at a part
    // boundary: "7|EQ" would also take "7|EQX|...".
    const std::string canonical = TopicTrie::canonical_topic(real_topic);
    if (canonical.empty()) {
        VORN_ERROR("Real Topic cannot be empty");
        return false;
    }
    if (conn_id.is_nil()) {
        VORN_ERROR("Connection id cannot be nil");
        return false;
    }
    if (request_id.empty()) {
        VORN_ERROR("Request Id cannot be empty");
        return false;
    }
    if (ports.empty()) {
        VORN_ERROR("Number of ports must be greater than 0");
        return false;
    }

    std::string ott;
    try {
        // Making or running the generator may throw; the failure is logged and nothing is
        // inserted.
        boost::uuids::random_generator generator;
        ott = boost::uuids::to_string(generator());
    } catch (const std::exception& e) {
        VORN_ERROR("Unable to make a one time topic: " << e.what());
        return false;
    }

    // Both objects are built outside the lock, keeping the critical section to the two insertions;
    // operator[] overwrites any entry under the same text.
    auto info = std::make_shared<const TopicInfo>(canonical, conn_id, request_id);
    auto status = std::make_shared<TopicStatus>(ports);
    {
        std::lock_guard lock(m_mutex);
        m_ott_to_info[ott] = std::move(info);
        m_ott_to_status[ott] = std::move(status);
    }
    one_time_topic = std::move(ott);
    return true;
}

bool OneTimeTopicMap::remove_topic(const std::string& one_time_topic)
{
    if (one_time_topic.empty()) {
        VORN_ERROR("ott cannot be empty");
        return false;
    }
    // Both lookups happen under one lock, and if either entry is missing neither is erased.
    std::lock_guard lock(m_mutex);
    const auto info = m_ott_to_info.find(one_time_topic);
    if (info == m_ott_to_info.end()) {
        VORN_ERROR("Unable to remove ott " << one_time_topic
                                           << " because ott to request info cannot be found");
        return false;
    }
    const auto status = m_ott_to_status.find(one_time_topic);
    if (status == m_ott_to_status.end()) {
        VORN_ERROR("Unable to remove ott " << one_time_topic
                                           << " because ott to request status cannot be found");
        return false;
    }
    m_ott_to_info.erase(info);
    m_ott_to_status.erase(status);
    return true;
}

std::shared_ptr<const TopicInfo>
OneTimeTopicMap::get_topic_info(const std::string& one_time_topic) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_ott_to_info.find(one_time_topic);
    // The caller's shared pointer stays valid after remove_topic erases the entry; an unknown text
    // gives nullptr.
    return it == m_ott_to_info.end() ? nullptr : it->second;
}

std::shared_ptr<TopicStatus>
OneTimeTopicMap::get_topic_status(const std::string& one_time_topic) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_ott_to_status.find(one_time_topic);
    // Callers sharing this mutable status must order their own calls on it.
    return it == m_ott_to_status.end() ? nullptr : it->second;
}

} // namespace replay
