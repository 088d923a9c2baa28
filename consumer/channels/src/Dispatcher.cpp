#include "private/Dispatcher.h"

#include "vorn_log.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

namespace Korvane::Datafeed {

namespace {

void drain(int fd)
{
    if (fd < 0)
        return;
    char buffer[64];
    int got = 0;
    while (vorn::sys_read(fd, buffer, sizeof buffer, &got) == 0 && got == static_cast<int>(sizeof buffer)) {
    }
}

} // namespace

Dispatcher::Waiter::~Waiter()
{
    vorn::sys_close_socket(read_fd);
    vorn::sys_close_socket(write_fd);
}

Dispatcher::Dispatcher() = default;

Dispatcher::~Dispatcher() = default;

bool Dispatcher::add_fd(int fd, Handler handler)
{
    std::lock_guard lock(m_mutex);
    if (position(fd) >= 0)
        return false;
    m_fds.push_back(vorn::sys_poll_sock_t{fd, POLLIN, 0});
    m_handlers.push_back(std::move(handler));
    ++m_generation;
    wake_waiters();
    return true;
}

bool Dispatcher::remove_fd(int fd)
{
    std::lock_guard lock(m_mutex);
    const int pos = position(fd);
    if (pos < 0)
        return false;
    m_fds.erase(m_fds.begin() + pos);
    m_handlers.erase(m_handlers.begin() + pos);
    ++m_generation;
    wake_waiters();
    return true;
}

size_t Dispatcher::size() const
{
    std::lock_guard lock(m_mutex);
    return m_fds.size();
}

int Dispatcher::find_fd(int fd) const
{
    std::lock_guard lock(m_mutex);
    return position(fd);
}

int Dispatcher::position(int fd) const
{
    for (size_t i = 0; i < m_fds.size(); ++i)
        if (m_fds[i].sock == fd)
            return static_cast<int>(i);
    return -1;
}

void Dispatcher::wake_waiters()
{
    static const char byte = 0;
    for (Waiter* waiter : m_active) {
        int written = 0;
        // A full pipe already holds a wake-up; nothing else can fail on a pipe we own.
        vorn::sys_write(waiter->write_fd, &byte, 1, &written);
        waiter->woken = true;
    }
}

void Dispatcher::refresh(Waiter& waiter) const
{
    if (waiter.generation != m_generation) {
        waiter.fds.assign(m_fds.begin(), m_fds.end());
        waiter.handlers.assign(m_handlers.begin(), m_handlers.end());
        waiter.generation = m_generation;
        // Polling skips a negative descriptor, so a waiter without a pipe simply is not woken.
        waiter.fds.push_back(vorn::sys_poll_sock_t{waiter.read_fd, POLLIN, 0});
    }
}

std::unique_ptr<Dispatcher::Waiter> Dispatcher::acquire()
{
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            waiter = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    if (!waiter) {
        waiter = std::make_unique<Waiter>();
        int read_fd = -1;
        int write_fd = -1;
        const int rc = vorn::sys_pipe_open(&read_fd, &write_fd, true, false);
        if (rc == 0) {
            waiter->read_fd = read_fd;
            waiter->write_fd = write_fd;
        } else {
            VORN_ERROR("Unable to open the dispatch wake-up pipe: error " << rc);
        }
    }
    std::lock_guard lock(m_mutex);
    m_active.push_back(waiter.get());
    refresh(*waiter);
    return waiter;
}

void Dispatcher::release(std::unique_ptr<Waiter> waiter)
{
    bool woken = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find(m_active.begin(), m_active.end(), waiter.get());
        if (it != m_active.end())
            m_active.erase(it);
        woken = waiter->woken;
        waiter->woken = false;
    }
    // No change writes to it any more; one that wrote leaves a byte to take. A dispatch that
    // nothing woke spends no system call on an empty pipe.
    if (woken)
        drain(waiter->read_fd);
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(waiter));
}

Error Dispatcher::dispatch(long timeout_ms)
{
    std::unique_ptr<Waiter> waiter = acquire();
    const bool unlimited = timeout_ms < 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<long>(unlimited ? 0 : timeout_ms, INT_MAX));
    for (;;) {
        int wait_ms = -1;
        if (!unlimited) {
            const auto left = deadline - std::chrono::steady_clock::now();
            const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            wait_ms = static_cast<int>(std::clamp<long long>(whole, 0, INT_MAX));
        }
        for (vorn::sys_poll_sock_t& entry : waiter->fds)
            entry.events_ready = 0;
        int ready = 0;
        const int rc = vorn::sys_poll(waiter->fds.data(), static_cast<int>(waiter->fds.size()), &ready, wait_ms);
        if (rc != 0) {
            release(std::move(waiter));
            // A signal the application handles cut the wait short: it answers as a wait that
            // ran out with nothing ready, so that the application can look at what its handler
            // set before it dispatches again.
            if (rc == vorn::SYS_ERROR_EINTR)
                return Error::NoError;
            return Error(Error::INVALID_ARGUMENT, "Poll returned error " + std::to_string(rc));
        }
        const size_t wake = waiter->fds.size() - 1;
        bool data_ready = false;
        for (size_t i = 0; i < wake; ++i)
            data_ready = data_ready || waiter->fds[i].events_ready != 0;
        if (data_ready || waiter->fds[wake].events_ready == 0)
            break;
        // Only the list changed: take the new one and wait for what is left of the time.
        std::lock_guard lock(m_mutex);
        drain(waiter->read_fd);
        waiter->woken = false;
        refresh(*waiter);
    }
    // Handlers run with no lock held and may register, unregister or dispatch again; changes
    // they make need not wake this copy any more.
    {
        std::lock_guard lock(m_mutex);
        m_active.erase(std::find(m_active.begin(), m_active.end(), waiter.get()));
    }
    const size_t count = waiter->fds.size() - 1;
    for (size_t i = 0; i < count; ++i) {
        if (waiter->fds[i].events_ready == 0)
            continue;
        waiter->fds[i].events_ready = 0;
        waiter->handlers[i](waiter->fds[i].sock);
    }
    release(std::move(waiter));
    return Error::NoError;
}

} // namespace Korvane::Datafeed
