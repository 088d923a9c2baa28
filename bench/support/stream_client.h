#pragma once

// What the benchmarks of the replay stream share: free ports, a receive with a deadline, the
// subscription handshake of a plain client (a DEALER on the control port, an XSUB on the granted
// publisher port), and the readers of a streaming update's frames ([topic][9-byte header][body]).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

// A loopback port that was free a moment ago; the system picks it.
inline uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    if (port == 0)
        throw std::runtime_error("no free port");
    return port;
}

// One multipart, or an exception once the wait is over: a benchmark never hangs on a peer.
inline zmq::multipart_t receive(zmq::socket_t& s,
                                std::chrono::milliseconds wait = std::chrono::seconds(30))
{
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, wait) == 0)
        throw std::runtime_error("nothing received within " + std::to_string(wait.count()) + " ms");
    zmq::multipart_t msg;
    msg.recv(s);
    return msg;
}

inline std::string subscribe_request(const std::string& topic)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    return std::string(R"({"message_type":"subscribe_request","protocol_version":2,)") +
           R"("message_timestamp":")" + stamp + R"(","topic":")" + topic +
           R"(","snapshot_required":"false"})";
}

// Sends the subscribe request of a plain client for the topic on the DEALER.
inline void send_subscribe_request(zmq::socket_t& dealer, const std::string& topic)
{
    zmq::multipart_t request;
    request.addstr("fedcba9876543210");
    request.add(zmq::message_t());
    request.addstr(subscribe_request(topic));
    request.send(dealer);
}

// Subscribes a plain client to the topic on a server with one publisher port: the request on the
// DEALER, the grant with its one-time topic, the XSUB's subscription to that topic, and the final
// OK once the server has put the real topic in its place. Throws when any step is refused.
inline void subscribe_over_protocol(zmq::socket_t& dealer, zmq::socket_t& sub, const std::string& topic)
{
    send_subscribe_request(dealer, topic);
    zmq::multipart_t permission = receive(dealer);
    if (permission.size() != 8 || permission[2].to_string() != "OK")
        throw std::runtime_error("no grant: " + permission.str());
    sub.send(zmq::buffer("\x01" + permission[7].to_string()));
    zmq::multipart_t done = receive(dealer);
    if (done.size() != 5 || done[2].to_string() != "OK")
        throw std::runtime_error("no final OK: " + done.str());
}

// The streaming header: one byte of version and type, then the send time, nanoseconds since the
// Unix epoch as a big-endian integer.
constexpr size_t HEADER_SIZE = 9;

inline int64_t header_send_time(const zmq::message_t& header)
{
    if (header.size() != HEADER_SIZE)
        return -1;
    const auto* p = header.data<uint8_t>();
    uint64_t t = 0;
    for (size_t i = 1; i < HEADER_SIZE; ++i)
        t = t << 8 | p[i];
    return static_cast<int64_t>(t);
}

inline void stamp_header(unsigned char (&header)[HEADER_SIZE], int64_t ns)
{
    const auto t = static_cast<uint64_t>(ns);
    for (size_t i = 0; i < 8; ++i)
        header[1 + i] = static_cast<unsigned char>(t >> (56 - 8 * i));
}

inline int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An INT field of an mInt body, read by walking its fields (a byte of encoding, then id, size,
// payload per field); cheap enough that a reader never holds the sender back. -1 when absent.
inline int int_field(const zmq::message_t& body, uint16_t field)
{
    const auto* p = body.data<uint8_t>();
    const size_t size = body.size();
    for (size_t at = 1; at + 3 <= size;) {
        const unsigned id = p[at] | (p[at + 1] << 8);
        const size_t len = p[at + 2];
        if (at + 3 + len > size)
            break;
        if (id == field) {
            if (len == 4) {
                int32_t v;
                std::memcpy(&v, p + at + 3, 4);
                return v;
            }
            if (len == 2) {
                int16_t v;
                std::memcpy(&v, p + at + 3, 2);
                return v;
            }
            return len == 1 ? static_cast<int8_t>(p[at + 3]) : -1;
        }
        at += 3 + len;
    }
    return -1;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench_support
