// Helpers of the Phase 2 tests: a small field map and cache of mInt messages, free TCP ports,
// and receiving multipart messages with a deadline.
#pragma once

#include "cache.h"
#include "replay_test_support.h"

#include <MD_FieldMap.h>
#include <MD_Message.h>
#include <MD_mInt.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace replay_test {

// QVD_SEQ_NUM deliberately not at id 1: publishers must find the field by name.
constexpr uint16_t SEQ_FIELD = 6;
constexpr uint16_t LINE_FIELD = 11;

inline const char* const PHASE2_FIELD_MAP = "VENDOR_SYMBOL 2 STRING\n"
                                            "ISO_CODE 3 STRING\n"
                                            "SECURITY_TYPE 4 STRING\n"
                                            "PRODUCT 5 INT\n"
                                            "QVD_SEQ_NUM 6 INT\n"
                                            "LINE 11 INT\n";

// Loads the field map above; every message of these tests is read against it.
inline void load_phase2_field_map(const TempDir& dir)
{
    MD::MD_FieldMap::reload_text(dir.write("fields.txt", PHASE2_FIELD_MAP));
}

// count messages of one topic, each holding its line index and a recorded sequence number
// that the publisher must overwrite.
inline void add_topic(replay::Cache& cache, const std::string& topic, int count)
{
    auto& messages = cache[topic];
    for (int i = 0; i < count; ++i) {
        auto msg = std::make_unique<MD::mInt>(false);
        msg->addInt(SEQ_FIELD, 99);
        msg->addInt(LINE_FIELD, i);
        messages.push_back(std::move(msg));
    }
}

// A TCP port that was free a moment ago.
inline uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    EXPECT_NE(port, 0);
    return port;
}

// One multipart message, or an empty one when none came before the deadline.
inline zmq::multipart_t receive(zmq::socket_t& socket,
                                std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    zmq::multipart_t msg;
    if (zmq::poll(&item, 1, limit) > 0)
        msg.recv(socket);
    return msg;
}

// One streamed update decoded: topic, and the line and sequence number of its message.
struct Update {
    std::string topic;
    int line = -1;
    int seq = -1;
    bool operator==(const Update&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Update& u)
{
    return os << u.topic << "#" << u.line << "@" << u.seq;
}

// [topic][header: 0x10 and 8 bytes of time][mInt bytes]
inline Update decode_update(const zmq::multipart_t& msg)
{
    Update u;
    if (msg.size() != 3 || msg[1].size() != 9 || *msg[1].data<uint8_t>() != 0x10) {
        ADD_FAILURE() << "not a streaming update: " << msg.str();
        return u;
    }
    u.topic = msg[0].to_string();
    const auto body = MD::MD_Message::createFromBytes(msg[2].data<uint8_t>(),
                                                      static_cast<uint32_t>(msg[2].size()));
    if (!body || !body->getInt(LINE_FIELD, u.line) || !body->getInt(SEQ_FIELD, u.seq))
        ADD_FAILURE() << "undecodable message body";
    return u;
}

} // namespace replay_test
