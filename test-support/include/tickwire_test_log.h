// A recording log sink for tests of modules that log through vorn's logger (they link vorn).
#pragma once

#include <vorn_Logger.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace tickwire_test {

struct LogLine {
    vorn::LogLevel level;
    std::string text;
};

// Replaces the logger's sink while it lives and keeps every record it receives. The logger has
// one process-wide sink, so the records live in one static store as well.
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
    // How many lines of that level there are.
    size_t count(vorn::LogLevel level) const
    {
        size_t n = 0;
        for (const LogLine& line : snapshot())
            n += line.level == level ? 1 : 0;
        return n;
    }
    // How many lines of that level contain text.
    size_t count(vorn::LogLevel level, const std::string& text) const
    {
        size_t n = 0;
        for (const LogLine& line : snapshot())
            n += line.level == level && line.text.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Whether a line of that level contains text.
    bool has(vorn::LogLevel level, const std::string& text) const { return count(level, text) > 0; }
    bool has_error(const std::string& text) const { return has(vorn::VORN_LOG_ERROR, text); }

    // Waits until at least n lines of that level contain text, or the deadline passes; whether
    // they came. The logger may hand lines over on a thread of its own, after the call that
    // logged them has returned, so a test that expects a line waits for it as it waits for data.
    bool wait_for(vorn::LogLevel level, const std::string& text, size_t n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (count(level, text) < n) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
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

// For fuzz targets: every log line is still built (the threshold lets all of them through), so
// their formatting is exercised, but none is written: the fuzzer's output stays readable and its
// speed is not spent on the terminal. Returns true, to initialise a namespace-scope flag.
inline bool discard_log_lines()
{
    vorn::Logger::set_log_sink([](const vorn::Logger::Message*, size_t) {});
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    return true;
}

} // namespace tickwire_test
