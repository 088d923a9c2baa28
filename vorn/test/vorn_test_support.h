// Helpers shared by the logger tests: a private temporary directory, file reading, a recording
// sink, and a fixture that puts the process-wide logger back as it found it.
#pragma once

#include "vorn_Logger.h"
#include "vorn_logger_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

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

struct Seen {
    vorn::LogLevel level;
    std::string msg;
    std::string file;
    int line;
};

// A sink that keeps what it receives.
class Recorder {
public:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Seen>& records()
    {
        static std::vector<Seen> r;
        return r;
    }
    static void sink(const vorn::Logger::Message* recs, size_t count)
    {
        std::lock_guard<std::mutex> g(mutex());
        for (size_t i = 0; i < count; ++i)
            records().push_back({recs[i].m_level, recs[i].m_msg, recs[i].m_file, recs[i].m_line});
    }
    static std::vector<Seen> take()
    {
        std::lock_guard<std::mutex> g(mutex());
        std::vector<Seen> out;
        out.swap(records());
        return out;
    }
};

// Restores the process-wide logger after each test, so the tests also pass when one process
// runs them all.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        vorn::Logger::close();
        vorn::Logger::set_log_sink(vorn::log_write_default);
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        vorn::Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
        vorn::Logger::log_lineno(true);
        vorn::Logger::log_thread_id(false);
        vorn::Logger::set_max_size(40000000);
        vorn::Detail::_log_async = true;
        vorn::Detail::g_logger_thread_create = &vorn::sys_thread_create;
        vorn::g_logDebugFlags = 0;
        Recorder::take();
    }

    TempDir m_dir;
};

} // namespace vorn_test
