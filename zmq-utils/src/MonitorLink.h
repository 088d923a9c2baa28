// What ties a monitored socket to the monitor that watches it.
#pragma once

#include <zmq.hpp>

#include <mutex>

namespace qmx::detail {

// ZeroMQ frees a socket some time after zmq_close, and a cppzmq monitor switches monitoring off
// through the socket's handle when it is destroyed. Whichever side goes first detaches the
// other under this lock: a closing socket switches the monitoring off while the handle is still
// valid, a monitor destroyed first does the same while the socket is still open. Either way the
// monitor is left holding no handle.
struct MonitorLink {
    std::mutex mutex;
    zmq::monitor_t* monitor = nullptr;

    // Switches the monitoring off and forgets the monitor; the caller holds mutex.
    void detach_locked()
    {
        if (monitor != nullptr) {
            monitor->abort();
            monitor = nullptr;
        }
    }
};

} // namespace qmx::detail
