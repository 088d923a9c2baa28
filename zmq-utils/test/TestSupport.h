// Helpers shared by the transport tests: waiting on a condition with a deadline, capturing what
// the code logs, and binding to a loopback port the system picks.
#pragma once

#include "ISocket.h"
#include "vorn_Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx_test {

// Waits for cond with a deadline; true when it became true.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct LogLine {
    vorn::LogLevel level;
    std::string text;
};

// Installs a sink that keeps every record for the life of the object.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        m_previous = vorn::Logger::set_log_sink(&LogCapture::sink);
        m_previous_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    ~LogCapture()
    {
        vorn::Logger::set_log_sink(m_previous);
        vorn::Logger::log_level(m_previous_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // How many lines of level hold text.
    size_t count(vorn::LogLevel level, const std::string& text) const
    {
        auto all = snapshot();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
            return l.level == level && l.text.find(text) != std::string::npos;
        }));
    }
    bool has_error(const std::string& text) const { return count(vorn::VORN_LOG_ERROR, text) > 0; }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& lines()
    {
        static std::vector<LogLine> l;
        return l;
    }
    static void sink(const vorn::Logger::Message* records, size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < count; ++i)
            lines().push_back({records[i].m_level, records[i].m_msg});
    }

    vorn::Logger::LoggingFunction m_previous;
    vorn::LogLevel m_previous_level;
};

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
