#include "private/Dispatcher.h"

#include "vorn_log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

namespace Korvane::Datafeed {

Dispatcher::Dispatcher()
{
    open_set();
}

bool Dispatcher::open_set()
{
    if (m_epoll >= 0)
        return true;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0)
        return true;
    VORN_ERROR("Unable to open the dispatcher's readiness set: error " << errno);
    return false;
}

Dispatcher::~Dispatcher()
{
    if (m_epoll >= 0)
        close(m_epoll);
}

bool Dispatcher::add_fd(int fd, Handler handler)
{
    std::lock_guard lock(m_mutex);
    if (m_by_fd.count(fd) != 0)
        return false;
    // A set that could not be opened for want of descriptors is tried again here.
    if (!open_set())
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        VORN_ERROR("Unable to wait on file descriptor [" << fd << "]: error " << errno);
        return false;
    }
    m_by_fd.emplace(fd, m_slots.size());
    m_slots.push_back(Slot{fd, std::make_shared<const Handler>(std::move(handler))});
    return true;
}

bool Dispatcher::remove_fd(int fd)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_by_fd.find(fd);
    if (it == m_by_fd.end())
        return false;
    // A wait under way may still report the descriptor: it finds no handler any more.
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    const size_t place = it->second;
    m_by_fd.erase(it);
    if (place + 1 != m_slots.size()) {
        m_slots[place] = std::move(m_slots.back());
        m_by_fd[m_slots[place].fd] = place;
    }
    m_slots.pop_back();
    return true;
}

size_t Dispatcher::size() const
{
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

int Dispatcher::find_fd(int fd) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_by_fd.find(fd);
    return it == m_by_fd.end() ? -1 : static_cast<int>(it->second);
}

std::shared_ptr<const Dispatcher::Handler> Dispatcher::handler_of(int fd) const
{
    const auto it = m_by_fd.find(fd);
    return it == m_by_fd.end() ? nullptr : m_slots[it->second].handler;
}

Error Dispatcher::dispatch(long timeout_ms)
{
    const int wait_ms = timeout_ms < 0 ? -1 : static_cast<int>(std::min<long>(timeout_ms, INT_MAX));
    // Room for every registered descriptor, so one wait reports all that are ready.
    std::unique_ptr<Events> events;
    size_t wanted = 1;
    int set = -1;
    {
        std::lock_guard lock(m_mutex);
        set = m_epoll;
        if (!m_idle_events.empty()) {
            events = std::move(m_idle_events.back());
            m_idle_events.pop_back();
        }
        wanted = std::max<size_t>(m_slots.size(), 1);
    }
    if (!events)
        events = std::make_unique<Events>();
    if (events->size() < wanted)
        events->resize(wanted);

    // Without a set nothing can be registered either: the wait is only a sleep.
    const int capacity = static_cast<int>(std::min<size_t>(events->size(), INT_MAX));
    const int ready = set >= 0 ? epoll_wait(set, events->data(), capacity, wait_ms) : poll(nullptr, 0, wait_ms);
    const int error = ready < 0 ? errno : 0;

    // Handlers run with no lock held and may register, unregister or dispatch again; one that
    // removes a descriptor still to come here takes it out of this round too.
    for (int i = 0; i < ready; ++i) {
        const int fd = (*events)[static_cast<size_t>(i)].data.fd;
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(m_mutex);
            handler = handler_of(fd);
        }
        if (handler)
            (*handler)(fd);
    }
    {
        std::lock_guard lock(m_mutex);
        m_idle_events.push_back(std::move(events));
    }

    if (ready < 0) {
        // A signal the application handles cut the wait short: it answers as a wait that ran
        // out with nothing ready, so that the application can look at what its handler set
        // before it dispatches again.
        if (error == EINTR)
            return Error::NoError;
        return Error(Error::INVALID_ARGUMENT, "Poll returned error " + std::to_string(error));
    }
    return Error::NoError;
}

} // namespace Korvane::Datafeed
