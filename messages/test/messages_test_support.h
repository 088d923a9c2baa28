// Helpers of the protocol-message tests: a recording log sink and the frames of a built
// message as a peer receives them.
#pragma once

#include <vorn_Logger.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace messages_test {

struct LogLine {
    vorn::LogLevel level;
    std::string text;
};

// Replaces the logger's sink while it lives and keeps every record it receives.
class LogRecorder {
public:
    LogRecorder()
    {
        std::lock_guard lock(mutex());
        lines().clear();
        m_previous = vorn::Logger::set_log_sink(&LogRecorder::sink);
        m_previous_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    ~LogRecorder()
    {
        vorn::Logger::set_log_sink(m_previous);
        vorn::Logger::log_level(m_previous_level);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<LogLine> snapshot() const
    {
        std::lock_guard lock(mutex());
        return lines();
    }
    void clear()
    {
        std::lock_guard lock(mutex());
        lines().clear();
    }
    // The texts of the lines of one level, in order.
    std::vector<std::string> texts(vorn::LogLevel level) const
    {
        std::vector<std::string> out;
        for (const LogLine& line : snapshot())
            if (line.level == level)
                out.push_back(line.text);
        return out;
    }

private:
    static void sink(const vorn::Logger::Message* records, size_t count)
    {
        std::lock_guard lock(mutex());
        for (size_t i = 0; i < count; ++i)
            lines().push_back({records[i].m_level, records[i].m_msg});
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& lines()
    {
        static std::vector<LogLine> v;
        return v;
    }

    vorn::Logger::LoggingFunction m_previous;
    vorn::LogLevel m_previous_level;
};

inline std::string bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

} // namespace messages_test
