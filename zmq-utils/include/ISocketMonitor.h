// Connection events of one socket, reported to callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qmx {

class ISocket;

class ISocketMonitor {
public:
    struct Event {
        uint16_t event;   // ZeroMQ's monitor event id
        int32_t value;    // a descriptor, an error number or a retry interval, per event
    };

    using StartedCallback = std::function<void()>;
    using EventCallback = std::function<void(const Event&, const std::string&)>;

    struct Callbacks {
        StartedCallback monitor_started;
        EventCallback connected;
        EventCallback connect_delayed;
        EventCallback connect_retried;
        EventCallback listening;
        EventCallback bind_failed;
        EventCallback accepted;
        EventCallback accept_failed;
        EventCallback closed;
        EventCallback close_failed;
        EventCallback disconnected;
        EventCallback unknown;
    };

    virtual ~ISocketMonitor() = default;

    // Sets up the watching of socket on the calling thread, which must be the socket's owner
    // (a ZeroMQ socket is used by one thread at a time). Every event from then on is kept for
    // start(), which then only reads events. False, with an ERROR line, when the socket cannot
    // be watched.
    virtual bool attach(std::shared_ptr<ISocket> socket) = 0;
    // Watches socket on the calling thread, running the callbacks there, until stop(). A socket
    // attached before is not set up again. A stop() that came before is honoured: start then
    // returns at once.
    virtual void start(std::shared_ptr<ISocket> socket) = 0;
    // May be called from any thread; a running start() returns within one wait (about 1 s).
    virtual void stop() = 0;

    // Each setter replaces its slot (an empty callback empties it) and returns the monitor, so
    // that calls can be chained. Set them before start() or from the monitoring thread.
    ISocketMonitor& on_monitor_started(StartedCallback callback);
    ISocketMonitor& on_event_connected(EventCallback callback);
    ISocketMonitor& on_event_connect_delayed(EventCallback callback);
    ISocketMonitor& on_event_connect_retried(EventCallback callback);
    ISocketMonitor& on_event_listening(EventCallback callback);
    ISocketMonitor& on_event_bind_failed(EventCallback callback);
    ISocketMonitor& on_event_accepted(EventCallback callback);
    ISocketMonitor& on_event_accept_failed(EventCallback callback);
    ISocketMonitor& on_event_closed(EventCallback callback);
    ISocketMonitor& on_event_close_failed(EventCallback callback);
    ISocketMonitor& on_event_disconnected(EventCallback callback);
    ISocketMonitor& on_event_unknown(EventCallback callback);

protected:
    Callbacks m_callbacks;
};

class ISocketMonitorFactory {
public:
    virtual ~ISocketMonitorFactory() = default;
    virtual std::shared_ptr<ISocketMonitor> create_shared() = 0;
};

} // namespace qmx
