#pragma once

// Waits on the application's thread for any of the callback descriptors and runs the handler
// of each one that is ready. The descriptors sit in a kernel readiness set that registrations
// edit one at a time, so a wait costs what is ready, not what is registered, and a dispatch
// that is already waiting sees descriptors added after it began.

#include "tickwire/Error.h"

#include <sys/epoll.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Korvane::Datafeed {

class Dispatcher {
public:
    // Told the descriptor that became ready. Returns nothing: a result per delivery would cost
    // an allocation per batch and nobody would look at it.
    using Handler = std::function<void(int)>;

    Dispatcher();
    // No dispatch may be running.
    ~Dispatcher();

    // Owns its readiness set.
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False when fd is already registered, or when it cannot be waited on (logged): the handler
    // would never run.
    bool add_fd(int fd, Handler handler);
    // False when fd is not registered. fd must still be open.
    bool remove_fd(int fd);

    // Waits up to timeout_ms (negative: without limit) for a registered descriptor to become
    // readable and calls the handler of every ready one with its descriptor. Success also when
    // nothing became ready, and at once when a signal interrupts the wait; code 8 "Poll returned
    // error <rc>" when the wait fails. Any number of threads may dispatch at once, and a handler
    // may dispatch again. A descriptor removed before its turn in this dispatch is skipped.
    Error dispatch(long timeout_ms);

    // Registered descriptors.
    size_t size() const;
    // Position of fd among the registered descriptors, or -1.
    int find_fd(int fd) const;

private:
    struct Slot {
        int fd;
        // Shared, so that a dispatch calls it outside the lock while a removal may drop it.
        std::shared_ptr<const Handler> handler;
    };
    using Events = std::vector<epoll_event>;

    // Under the lock (or in the constructor).
    bool open_set();
    std::shared_ptr<const Handler> handler_of(int fd) const;

    mutable std::mutex m_mutex;
    // The readiness set; -1 while it cannot be opened (no descriptor left), when a registration
    // tries again. Never changes once open.
    int m_epoll = -1;
    std::vector<Slot> m_slots;                // in no particular order: a removal moves the last in
    std::unordered_map<int, size_t> m_by_fd; // descriptor -> its place in m_slots
    // Buffers for the ready events, one per dispatch under way (a handler may dispatch again),
    // kept so a dispatch allocates nothing once the number registered is stable.
    std::vector<std::unique_ptr<Events>> m_idle_events;
};

} // namespace Korvane::Datafeed
