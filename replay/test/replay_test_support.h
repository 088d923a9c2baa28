// Helpers of the replay server's tests: a private temporary directory that can also become the
// working directory, a recording log sink, and waiting on a condition with a deadline.
#pragma once

#include <vorn_Logger.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace replay_test {

class TempDir {
public:
    TempDir()
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "replay-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Writes content to the relative path, making its directories.
    std::string write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::filesystem::path m_path;
};

// Makes a directory the working directory for the life of the object. Only for tests that run
// in a process of their own (ctest runs every case so).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory()
    {
        std::error_code ec;
        std::filesystem::current_path(m_previous, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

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
    // Whether a line of that level contains text.
    bool has(vorn::LogLevel level, const std::string& text) const
    {
        for (const LogLine& line : snapshot())
            if (line.level == level && line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t count(vorn::LogLevel level) const
    {
        size_t n = 0;
        for (const LogLine& line : snapshot())
            n += line.level == level ? 1 : 0;
        return n;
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

} // namespace replay_test
