#pragma once

// Waits on the application's thread for any of the callback descriptors and runs the handler
// of each one that is ready. The registered list is edited under a lock by any thread; each
// dispatch works on a copy of its own, refreshed whenever the list changes, and is woken by
// every change, so a dispatch that is already waiting sees descriptors added after it began.

#include "tickwire/Error.h"
#include "vorn_networking.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    // Owns the wake-up pipes of its waiters.
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False when fd is already registered.
    bool add_fd(int fd, Handler handler);
    // False when fd is not registered.
    bool remove_fd(int fd);

    // Waits up to timeout_ms (negative: without limit) for a registered descriptor to become
    // readable and calls the handler of every ready one with its descriptor. Success also when
    // nothing became ready, and at once when a signal interrupts the wait; code 8 "Poll returned
    // error <rc>" when the wait fails. Any number of threads may dispatch at once, and a handler
    // may dispatch again.
    Error dispatch(long timeout_ms);

    // Registered descriptors.
    size_t size() const;
    // Position of fd among the registered descriptors, or -1.
    int find_fd(int fd) const;

private:
    // One dispatch in progress: its copy of the list, and a pipe through which changes wake it.
    // Kept for reuse, so a dispatch allocates nothing once the list is stable.
    struct Waiter {
        ~Waiter();
        int read_fd = -1;
        int write_fd = -1;
        uint64_t generation = UINT64_MAX;
        // A change wrote to the pipe since it was last drained; under the lock.
        bool woken = false;
        std::vector<vorn::sys_poll_sock_t> fds; // the copy, then the wake-up pipe's entry
        std::vector<Handler> handlers;
    };

    std::unique_ptr<Waiter> acquire();
    void release(std::unique_ptr<Waiter> waiter);
    // Under the lock.
    void refresh(Waiter& waiter) const;
    void wake_waiters();
    int position(int fd) const;

    mutable std::mutex m_mutex;
    std::vector<vorn::sys_poll_sock_t> m_fds;
    std::vector<Handler> m_handlers; // parallel to m_fds
    uint64_t m_generation = 0;       // counts changes of the list
    std::vector<Waiter*> m_active;   // dispatches now waiting or about to
    std::vector<std::unique_ptr<Waiter>> m_idle;
};

} // namespace Korvane::Datafeed
