// Helpers shared by the logger tests: a private temporary directory, file reading, a recording
// sink, and a fixture that puts the process-wide logger back as it found it.
#pragma once

#include "vorn_Logger.h"
#include "vorn_logger_internal.h"

#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_test {

using tickwire_test::TempDir;
using tickwire_test::read_file;
using tickwire_test::wait_until;

inline bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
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

// Whether SIGPIPE is pending for the calling thread alone (the "SigPnd" line of a thread's
// status) or for the whole process ("ShdPnd"); -1 when the line is missing.
inline int sigpipe_in(const std::string& status, const char* line)
{
    const size_t at = status.find(std::string("\n") + line + ":");
    if (at == std::string::npos)
        return -1;
    const unsigned long long mask =
        std::strtoull(status.c_str() + at + std::strlen(line) + 2, nullptr, 16);
    return static_cast<int>((mask >> (SIGPIPE - 1)) & 1);
}

// SIGPIPE alone, as a set.
inline sigset_t sigpipe_only()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// A SIGPIPE handler that counts the signals it ran for.
inline volatile sig_atomic_t sigpipes_handled = 0;
inline void count_sigpipe(int)
{
    sigpipes_handled = sigpipes_handled + 1;
}

// Lays an empty file system over /proc for this process and what it starts, in a mount
// namespace of its own, as in a container that has no /proc. False where the process may not.
inline bool hide_proc()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self/status", F_OK) != 0;
}

// Whether hide_proc() works here, tried in a child so that this process keeps its /proc.
inline bool can_hide_proc()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(hide_proc() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Uses up the process's descriptor table for its lifetime: every open meanwhile fails with EMFILE.
class DescriptorTableFull {
public:
    DescriptorTableFull()
    {
        // A small table, so that filling it is quick; what is open already stays open.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 256) {
            limit.rlim_cur = 256;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            m_fds.push_back(fd);
        while (fd >= 0 && (fd = ::fcntl(m_fds.front(), F_DUPFD_CLOEXEC, 0)) >= 0)
            m_fds.push_back(fd);
        m_full = errno == EMFILE && !m_fds.empty();
    }
    ~DescriptorTableFull()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    DescriptorTableFull(const DescriptorTableFull&) = delete;
    DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

    bool full() const { return m_full; }

private:
    std::vector<int> m_fds;
    bool m_full = false;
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
        vorn::Detail::_disable_roll = false;
        vorn::Detail::_log_async = true;
        vorn::Detail::g_logger_thread_create = &vorn::sys_thread_create;
        vorn::g_logDebugFlags = 0;
        Recorder::take();
    }

    TempDir m_dir;
};

} // namespace vorn_test
