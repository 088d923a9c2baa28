// One-time topics: the texts the server hands a subscribing client together with its publisher
// ports, and what each stands for.
//
// The client subscribes to its one-time topic on every granted port; the publisher that sees
// the subscription looks the one-time topic up here to learn the real topic and the client.
// The map is the one structure the control thread and every publisher thread share, so each of
// its operations holds its mutex; the records it hands out are shared pointers used after the
// lock is released.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace replay {

// Publisher ports in ascending order.
using PortSet = std::set<uint16_t>;

// What a one-time topic stands for. Never changed once made, so publishers read it unlocked.
struct TopicInfo {
    TopicInfo(const std::string& real_topic, const boost::uuids::uuid& conn_id,
              const std::string& request_id);

    // The requested topic in its canonical form: upper case, each part followed by "|".
    std::string m_real_topic;
    // The client's connection id, its routing id at the control port.
    boost::uuids::uuid m_conn_id;
    // The 16 bytes of the subscribe request's request-id frame.
    std::string m_request_id;
};

// The progress of one subscription on each of its ports. Used by the control thread alone.
class TopicStatus {
public:
    enum State {
        PENDING = 0,          // permission sent; the client has not subscribed on the port yet
        PENDING_COMPLETE = 1, // the port's publisher has reported the client's subscription
        STREAMING = 2,        // every port has reported; the publishers stream
    };

    // Every port PENDING.
    explicit TopicStatus(const PortSet& ports);

    // PENDING from any state; false when the port is not one of the subscription's.
    bool set_status_pending(const uint16_t& port);
    // PENDING to PENDING_COMPLETE; false for another state or a port not of the subscription.
    bool set_status_pending_complete(const uint16_t& port);
    // All ports to STREAMING once every one is PENDING_COMPLETE; otherwise nothing changes.
    void set_status_streaming();
    // Every port STREAMING (also for no port).
    bool is_streaming() const;

private:
    std::unordered_map<uint16_t, State> m_port_status;
};

class OneTimeTopicMap {
public:
    // Makes a new one-time topic (the lower-case text of a random version-4 UUID) for a granted
    // subscription and returns it in one_time_topic. False with an ERROR line, nothing stored,
    // for an empty topic, a nil connection id, an empty request id or no port.
    bool add_topic(const std::string& real_topic, const boost::uuids::uuid& conn_id,
                   const std::string& request_id, const PortSet& ports,
                   std::string& one_time_topic);
    // Forgets a one-time topic; false with an ERROR line when the map does not hold it.
    bool remove_topic(const std::string& one_time_topic);

    // The records of a one-time topic, or null when the map does not hold it.
    std::shared_ptr<const TopicInfo> get_topic_info(const std::string& one_time_topic) const;
    std::shared_ptr<TopicStatus> get_topic_status(const std::string& one_time_topic) const;

private:
    std::unordered_map<std::string, std::shared_ptr<const TopicInfo>> m_ott_to_info;
    std::unordered_map<std::string, std::shared_ptr<TopicStatus>> m_ott_to_status;
    mutable std::mutex m_mutex;
};

} // namespace replay
