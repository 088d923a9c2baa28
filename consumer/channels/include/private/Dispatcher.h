#pragma once

// Waits on the application's thread for any of the callback descriptors and runs the handler
// of each one that is ready. The descriptors sit in a kernel readiness set that registrations
// edit one at a time, so a wait costs what is ready, not what is registered, and a dispatch
// that is already waiting sees descriptors added after it began.
//
// A handler runs on one thread at a time. The set is level-triggered, so one ready descriptor
// wakes every waiting dispatch: the first to claim it runs its handler, and another that finds
// it claimed takes it out of the set until that handler returns, rather than run it beside the
// first or wake for it again and again meanwhile.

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

    // What run made of a descriptor.
    enum class Run {
        RAN,            // its handler ran on the calling thread
        RUNNING,        // its handler is running on another thread, or further out on this one
        NOT_REGISTERED, // it is not registered
    };

    Dispatcher();
    // No dispatch may be running.
    ~Dispatcher();

    // Owns its readiness set.
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False when fd is already registered, or when it cannot be waited on (logged): the handler
    // would never run.
    bool add_fd(int fd, Handler handler);
    // False when fd is not registered. fd must still be open. A run of its handler under way
    // goes on.
    bool remove_fd(int fd);

    // Waits up to timeout_ms (negative: without limit) for a registered descriptor to become
    // readable and calls the handler of every ready one with its descriptor. Success also when
    // nothing became ready, and at once when a signal interrupts the wait; code 8 "Poll returned
    // error <rc>" when the wait fails. Any number of threads may dispatch at once, and a handler
    // may dispatch again; a handler that runs meanwhile, on another thread or further out on
    // this one, is left to that run, which the set reports the descriptor to again if it is
    // still ready. A descriptor removed before its turn in this dispatch is skipped.
    Error dispatch(long timeout_ms);
    // Calls the handler of fd on the calling thread without waiting, unless it runs already.
    Run run(int fd);

    // Registered descriptors.
    size_t size() const;
    // Position of fd among the registered descriptors, or -1.
    int find_fd(int fd) const;

private:
    struct Slot {
        int fd;
        // Shared, so that a dispatch calls it outside the lock while a removal may drop it; its
        // address tells a run this registration from a later one of the same descriptor.
        std::shared_ptr<const Handler> handler;
        // A thread runs the handler: no other may until it returns.
        bool running = false;
        // Out of the readiness set until that run returns: a dispatch found it ready meanwhile.
        bool parked = false;
    };
    using Events = std::vector<epoll_event>;

    // Under the lock (or in the constructor).
    bool open_set();
    Slot* slot_of(int fd);
    // The handler of fd, claimed for the calling thread; null when fd is not registered or its
    // handler runs already (running then set).
    std::shared_ptr<const Handler> claim(int fd, bool& running);
    // Out of the readiness set until release: a dispatch found it ready while its handler runs.
    void park(int fd);
    // Takes the lock. Ends the claim of that registration of fd, if it is still registered, and
    // puts a parked descriptor back in the set.
    void release(int fd, const std::shared_ptr<const Handler>& handler);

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
