#pragma once

// Runs an independent peer written in Python as a child process and talks to it one line at
// a time over pipes. Reads wait on poll with a deadline, so a hung peer fails the test rather
// than stalling it.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tickwire_test {

class PythonPeer {
public:
    // args follow the script on its command line.
    explicit PythonPeer(const std::string& script, const std::vector<std::string>& args = {})
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0) throw std::runtime_error("pipe failed");
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);

        std::string python = "/usr/bin/python3";
        std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start /usr/bin/python3");
        }
        // A peer that exits early must not kill the test with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
    }

    ~PythonPeer()
    {
        if (m_in >= 0) {
            static const char quit[] = "quit\n";
            if (write(m_in, quit, sizeof quit - 1) < 0) {
                // The peer is gone already; nothing to tell it.
            }
            close(m_in);
        }
        if (m_out >= 0) close(m_out);
        if (m_pid > 0) {
            // The peer leaves when its stdin closes; give it a moment, then end it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, &status, 0);
                    break;
                }
                poll(nullptr, 0, 10);
            }
        }
    }

    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(m_in, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("peer closed its input");
            done += static_cast<size_t>(n);
        }
    }

    // One line without its line end; throws when none arrives before the deadline.
    std::string read_line(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("peer did not answer in time");
            pollfd pfd{m_out, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("peer ended: " + m_buffer);
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string ask(const std::string& line)
    {
        send(line);
        return read_line();
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

} // namespace tickwire_test
