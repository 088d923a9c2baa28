#pragma once

// Helpers for the server-message tests: hand-built frames and a recorder of the log lines that
// parsing writes.

#include "vorn_Logger.h"

#include <zmq_addon.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace server_message_test {

// The 9-byte header frame: version and type in byte 0, then the big-endian send time.
inline std::string header(uint8_t version_and_type, int64_t timestamp = 42)
{
    std::string frame(1, static_cast<char>(version_and_type));
    const auto ns = static_cast<uint64_t>(timestamp);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((ns >> shift) & 0xFF);
    return frame;
}

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Request id A0 A1 ... AF, and its text form.
inline std::string request_id_bytes()
{
    std::string id;
    for (int i = 0; i < 16; ++i) id += static_cast<char>(0xA0 + i);
    return id;
}
inline const char* const REQUEST_ID_TEXT = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf";
inline const char* const ONE_TIME_TOPIC = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline zmq::multipart_t multipart(const std::vector<std::string>& frames)
{
    zmq::multipart_t message;
    for (const std::string& frame : frames) message.addstr(frame);
    return message;
}

// Records the log lines written while it lives (the logger's sink is process-wide, so one
// recorder at a time) and lets every level through.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        previous_sink = vorn::Logger::set_log_sink(&record);
        previous_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    ~LogCapture()
    {
        vorn::Logger::set_log_sink(previous_sink);
        vorn::Logger::log_level(previous_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The texts of the ERROR lines so far, then forgets every line.
    std::vector<std::string> take_errors()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> errors;
        for (const auto& line : lines())
            if (line.m_level == vorn::VORN_LOG_ERROR)
                errors.push_back(line.m_msg);
        lines().clear();
        return errors;
    }

private:
    static std::vector<vorn::Logger::Message>& lines()
    {
        static std::vector<vorn::Logger::Message> recorded;
        return recorded;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static void record(const vorn::Logger::Message* records, size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().insert(lines().end(), records, records + count);
    }

    vorn::Logger::LoggingFunction previous_sink;
    vorn::LogLevel previous_level;
};

} // namespace server_message_test
