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

namespace {

// Runs its function on leaving the scope, however the scope ends.
template <typename Function>
class AtExit {
public:
    explicit AtExit(Function function) : m_function(std::move(function)) {}
    ~AtExit() { m_function(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    Function m_function;
};

} // namespace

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
    // A wait under way may still report the descriptor: it finds no handler any more. A parked
    // descriptor leaves the set all the same.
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

Dispatcher::Slot* Dispatcher::slot_of(int fd)
{
    const auto it = m_by_fd.find(fd);
    return it == m_by_fd.end() ? nullptr : &m_slots[it->second];
}

std::shared_ptr<const Dispatcher::Handler> Dispatcher::claim(int fd, bool& running)
{
    running = false;
    Slot* slot = slot_of(fd);
    if (slot == nullptr)
        return nullptr;
    if (slot->running) {
        running = true;
        return nullptr;
    }
    slot->running = true;
    return slot->handler;
}

void Dispatcher::park(int fd)
{
    Slot* slot = slot_of(fd);
    if (slot == nullptr || slot->parked)
        return;
    // Asks for nothing, and one-shot so that even a hang-up is reported once at most.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) == 0)
        slot->parked = true;
}

void Dispatcher::release(int fd, const std::shared_ptr<const Handler>& handler)
{
    std::lock_guard lock(m_mutex);
    Slot* slot = slot_of(fd);
    // Removed meanwhile, perhaps registered again: the new registration is not this claim's.
    if (slot == nullptr || slot->handler != handler)
        return;
    slot->running = false;
    if (!slot->parked)
        return;
    slot->parked = false;
    // Level-triggered: still ready, it is reported to the next wait.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0)
        VORN_ERROR("Unable to wait on file descriptor [" << fd << "]: error " << errno);
}

Dispatcher::Run Dispatcher::run(int fd)
{
    std::shared_ptr<const Handler> handler;
    bool running = false;
    {
        std::lock_guard lock(m_mutex);
        handler = claim(fd, running);
    }
    if (!handler)
        return running ? Run::RUNNING : Run::NOT_REGISTERED;
    // A claim left behind by a handler that threw would keep it from ever running again.
    const AtExit release_claim([&] { release(fd, handler); });
    (*handler)(fd);
    return Run::RAN;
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
    // removes a descriptor still to come here takes it out of this round too. A handler that
    // runs already, here or on another thread, keeps the batches of its descriptor in order
    // only if it alone takes them: its descriptor is left to it, out of the set until it
    // returns, so that this thread goes on with the others and its next waits do not wake for
    // it.
    for (int i = 0; i < ready; ++i) {
        const int fd = (*events)[static_cast<size_t>(i)].data.fd;
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(m_mutex);
            bool running = false;
            handler = claim(fd, running);
            if (running)
                park(fd);
        }
        if (!handler)
            continue;
        const AtExit release_claim([&] { release(fd, handler); });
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
