// Helpers shared by the transport tests: waiting on a condition with a deadline, capturing what
// the code logs, and binding to a loopback port the system picks.
#pragma once

#include "ISocket.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qmx_test {

using tickwire_test::LogLine;
using tickwire_test::wait_until;
using LogCapture = tickwire_test::LogRecorder;

// Binds socket to a loopback port the system picks and returns the endpoint it got.
inline std::string bind_loopback(qmx::ISocket& socket)
{
    socket.bind("tcp://127.0.0.1:*");
    char endpoint[256] = {};
    size_t size = sizeof(endpoint);
    socket.getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &size);
    return std::string(endpoint);
}

// A socket of another implementation: every slot does nothing and reports nothing.
class FakeSocket : public qmx::ISocket {
public:
    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    void close() override {}
    void setsockopt(int, const void*, size_t) override {}
    void getsockopt(int, void*, size_t*) override {}
    void bind(const std::string&) override {}
    void unbind(const std::string&) override {}
    void connect(const std::string&) override {}
    void disconnect(const std::string&) override {}
    bool connected() override { return true; }
    size_t send(const void*, size_t, int) override { return 0; }
    bool send(zmq::message_t&, int) override { return false; }
    bool send(zmq::message_t&& message, int flags) override { return send(message, flags); }
    size_t recv(void*, size_t, int) override { return 0; }
    bool recv(zmq::message_t*, int) override { return false; }
    bool recv(zmq::message_t&, int) override { return false; }
    bool recv(zmq::multipart_t&, int) override { return false; }
};

inline zmq::multipart_t make_message(std::initializer_list<std::string> frames)
{
    zmq::multipart_t message;
    for (const std::string& frame : frames)
        message.addstr(frame);
    return message;
}

inline std::vector<std::string> frames_of(const zmq::multipart_t& message)
{
    std::vector<std::string> out;
    for (const zmq::message_t& frame : message)
        out.emplace_back(frame.data<char>(), frame.size());
    return out;
}

} // namespace qmx_test
