/*
 * Test support that gives each test a throwaway directory and a record of the log lines written
 * while it runs. LogCapture swaps the logger's sink for capture_sink, which appends into a
 * mutex-guarded global vector. The destructor puts the previous sink and level back. TempDir makes
 * a unique directory with mkdtemp and deletes it recursively on destruction. Its helpers read,
 * write, list and stat files by name inside it.
 */
#pragma once

// A private state directory per test and a capture of the log lines written meanwhile.

#include "vorn_Logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace otp_test {

struct LogLine {
    vorn::LogLevel level;
    std::string text;
};

// Shared by every LogCapture; inline variables give one definition across all translation units.
inline std::mutex g_log_mutex;
inline std::vector<LogLine> g_log_lines;

// Called by the logger with a batch of records; the lock guards against logging threads appending
// while a test reads.
inline void capture_sink(const vorn::Logger::Message* records, size_t count)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (size_t i = 0; i < count; ++i) g_log_lines.push_back({records[i].m_level, records[i].m_msg});
}

// Installs the capture for the lifetime of the object, with every level passing.
class LogCapture {
public:
    LogCapture()
    {
        // The returned sink is kept so the destructor can restore it, which lets captures nest.
        m_previous_sink = vorn::Logger::set_log_sink(&capture_sink);
        m_previous_level = vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        // Drops lines left by an earlier capture, since the vector is global.
        clear();
    }
    ~LogCapture()
    {
        vorn::Logger::set_log_sink(m_previous_sink);
        vorn::Logger::log_level(m_previous_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log_lines.clear();
    }
    // Returns a copy, so callers iterate without holding the lock.
    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        return g_log_lines;
    }
    // Texts of the lines at that level that start with prefix.
    std::vector<std::string> find(vorn::LogLevel level, const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const LogLine& l : lines())
            if (l.level == level && l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
        return out;
    }
    bool has(vorn::LogLevel level, const std::string& text) const
    {
        for (const LogLine& l : lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    std::string dump() const
    {
        std::ostringstream os;
        for (const LogLine& l : lines()) os << l.level << " " << l.text << "\n";
        return os.str();
    }

private:
    vorn::Logger::LoggingFunction m_previous_sink;
    vorn::LogLevel m_previous_level;
};

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "otp-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the pattern buffer is written through
        // data().
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(m_path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    unsigned mode(const std::string& name) const
    {
        struct stat st{};
        // A missing or unreadable file yields 0.
        if (stat(file(name).c_str(), &st) != 0) return 0;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a 0600
        // regular file gives 0600.
        return st.st_mode & 07777;
    }

private:
    std::string m_path;
};

// 128 hex digits: 64 bytes of key.
inline const std::string k_key =
    "00112233445566778899AABBCCDDEEFF0123456789abcdef0123456789ABCDEF"
    "FEDCBA9876543210fedcba98765432100F1E2D3C4B5A69788796A5B4C3D2E1F0";

} // namespace otp_test
