#pragma once

// The replay server as its own process, as operators run it: started on given arguments with its
// output in a file, ready once it logs the start of streaming, stopped with SIGINT (SIGKILL when
// it does not end in time). Every wait has a deadline.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

class ReplayProcess {
public:
    ReplayProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log)
        : m_log(log)
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            throw std::runtime_error("cannot open " + log);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out);
        if (m_pid < 0)
            throw std::runtime_error("cannot start " + program);
    }

    ~ReplayProcess() { stop(); }

    ReplayProcess(const ReplayProcess&) = delete; // one owner of the child
    ReplayProcess& operator=(const ReplayProcess&) = delete;

    // Waits until the log holds the line; throws with the log when the process ends first or
    // the wait is over.
    void wait_for(const std::string& line, std::chrono::seconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text().find(line) != std::string::npos)
                return;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("the replay server ended before \"" + line + "\":\n" + log_text());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("no \"" + line + "\" from the replay server within " +
                                 std::to_string(wait.count()) + " s:\n" + log_text());
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }

    std::string log_text() const
    {
        std::ifstream in(m_log);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
};

} // namespace bench_support
