// The two Phase 2 messages between the control thread and the publisher threads, both over
// the control thread's in-process ROUTER ("inproc://internal_ctrl_router"). Every publisher's
// DEALER sets its port in decimal text as its routing id, so the ROUTER both learns which port
// reported and can address one publisher by port.
#pragma once

#include "replay_messages.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace replay {

// Publisher to control thread: a client subscribed to a one-time topic on the publisher's port
// and has been subscribed to the real topic in its place. The DEALER sends [header][one-time
// topic]; the ROUTER puts the publisher's routing id in front.
struct SubscribeComplete : StreamMessage {
    enum Frame : size_t { ID = 0, HEADER = 1, TOPIC = 2, COUNT = 3 };

    // Empty, for receiving into.
    SubscribeComplete() = default;
    // [SUBSCRIBE_COMPLETE][one_time_topic], as the publisher's DEALER sends it.
    explicit SubscribeComplete(const std::string& one_time_topic);

    // The reporting publisher's port from frame ID. False unless msg has COUNT frames; an ID
    // that is not a decimal 16-bit number is refused with an ERROR line.
    static bool id_port(const zmq::multipart_t& msg, uint16_t& port);
    // The one-time topic of frame TOPIC; false unless msg has COUNT frames.
    static bool topic(const zmq::multipart_t& msg, std::string& topic);
};

// Control thread to one publisher: the topics that publisher is to stream now. The control
// thread gives its ROUTER [port as routing id][header][topics joined by ","]; the ROUTER
// strips the routing id, so the publisher reads [header][topics].
struct SubscribeTopics : StreamMessage {
    enum Frame : size_t { HEADER = 0, TOPIC = 1, COUNT = 2 };

    SubscribeTopics() = default;
    SubscribeTopics(uint16_t routing_id, const std::unordered_set<std::string>& topics);

    // The topic texts of frame TOPIC cut at every ","; empty pieces are kept. False unless msg
    // has COUNT frames.
    static bool topics(const zmq::multipart_t& msg, std::vector<std::string>& topics);
};

} // namespace replay
