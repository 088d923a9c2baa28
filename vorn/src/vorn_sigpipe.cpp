#include "vorn_sigpipe_internal.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vorn::Detail {

namespace {

// The thread's own pending set, from the "SigPnd:" line of its status under /proc ("ShdPnd:"
// is the process's). False when it cannot be read.
bool read_thread_pending(uint64_t* mask)
{
    int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Kernels before 3.17 have no thread-self.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/status",
                      static_cast<long>(::syscall(SYS_gettid)));
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    // The whole status is under 2 KiB; the line sits in its first half.
    char buf[8192];
    size_t used = 0;
    while (used < sizeof buf - 1) {
        const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    buf[used] = '\0';
    const char* line = std::strstr(buf, "\nSigPnd:");
    if (line == nullptr)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(line + std::strlen("\nSigPnd:"), &end, 16);
    if (errno != 0 || end == line + std::strlen("\nSigPnd:"))
        return false;
    *mask = v;
    return true;
}

} // namespace

Pending sigpipe_pending_on_thread()
{
    // The common case costs one system call: nothing pending anywhere.
    sigset_t any;
    if (sigpending(&any) != 0)
        return Pending::unknown;
    if (sigismember(&any, SIGPIPE) != 1)
        return Pending::no;
    uint64_t mask = 0;
    if (!read_thread_pending(&mask))
        return Pending::unknown;
    return (mask & (uint64_t{1} << (SIGPIPE - 1))) != 0 ? Pending::yes : Pending::no;
}

SigpipeHeld::SigpipeHeld(bool hold) : m_hold(hold)
{
    if (!m_hold)
        return;
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    switch (sigpipe_pending_on_thread()) {
    case Pending::no:
        // Nothing pending at all (told without /proc), or only the process's.
        break;
    case Pending::yes:
        m_before = Before::on_thread;
        break;
    case Pending::unknown:
        // Not blocked on this thread until now, one of the thread's own would have been
        // delivered already: what is pending is the process's.
        m_before = sigismember(&m_old, SIGPIPE) == 1 ? Before::unknown : Before::not_on_thread;
        break;
    }
}

SigpipeHeld::~SigpipeHeld()
{
    if (m_hold)
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void SigpipeHeld::consume()
{
    if (!m_hold || m_consumed)
        return;
    m_consumed = true;
    // One the thread had already holds the write's own; one that cannot be told is left alone.
    if (m_before != Before::not_on_thread)
        return;
    // The write's own is on the thread's set now, and the kernel hands over the thread's own
    // pending signal before the process's: this takes the write's, never the application's.
    const timespec now{0, 0};
    while (sigtimedwait(&m_set, nullptr, &now) < 0 && errno == EINTR) {
    }
}

} // namespace vorn::Detail
