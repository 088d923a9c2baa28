// Socket monitor over ZeroMQ's socket monitoring and cppzmq's monitor class.
#pragma once

#include "ISocketMonitor.h"
#include "LockingUuidGenerator.h"

#include <zmq.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace qmx {

namespace detail {
struct MonitorLink;
}

class ZmqMonitor : public zmq::monitor_t, public ISocketMonitor {
public:
    ZmqMonitor();
    // Switches monitoring of the watched socket off, unless that socket was closed first (which
    // switched it off already), and closes the event socket.
    ~ZmqMonitor() override;

    ZmqMonitor(const ZmqMonitor&) = delete;
    ZmqMonitor& operator=(const ZmqMonitor&) = delete;

    // Only a ZmqSocketAdapter can be watched; another socket is refused with an ERROR line.
    // ZeroMQ failures while setting up or waiting leave as zmq::error_t.
    bool attach(std::shared_ptr<ISocket> socket) override;
    void start(std::shared_ptr<ISocket> socket) override;
    void stop() override;

    const std::string& get_address() const { return m_address; }

    // The setters of ISocketMonitor share their names with the handlers below.
    using ISocketMonitor::on_event_accept_failed;
    using ISocketMonitor::on_event_accepted;
    using ISocketMonitor::on_event_bind_failed;
    using ISocketMonitor::on_event_close_failed;
    using ISocketMonitor::on_event_closed;
    using ISocketMonitor::on_event_connect_delayed;
    using ISocketMonitor::on_event_connect_retried;
    using ISocketMonitor::on_event_connected;
    using ISocketMonitor::on_event_disconnected;
    using ISocketMonitor::on_event_listening;
    using ISocketMonitor::on_event_unknown;
    using ISocketMonitor::on_monitor_started;

    // The ZeroMQ side of the callbacks, called on the monitoring thread.
    void on_monitor_started() override;
    void on_event_connected(const zmq_event_t& event, const char* address) override;
    void on_event_connect_delayed(const zmq_event_t& event, const char* address) override;
    void on_event_connect_retried(const zmq_event_t& event, const char* address) override;
    void on_event_listening(const zmq_event_t& event, const char* address) override;
    void on_event_bind_failed(const zmq_event_t& event, const char* address) override;
    void on_event_accepted(const zmq_event_t& event, const char* address) override;
    void on_event_accept_failed(const zmq_event_t& event, const char* address) override;
    void on_event_closed(const zmq_event_t& event, const char* address) override;
    void on_event_close_failed(const zmq_event_t& event, const char* address) override;
    void on_event_disconnected(const zmq_event_t& event, const char* address) override;
    // cppzmq gives the handshake events handlers of their own; they belong to "unknown".
    void on_event_handshake_failed_no_detail(const zmq_event_t& event, const char* address) override;
    void on_event_handshake_failed_protocol(const zmq_event_t& event, const char* address) override;
    void on_event_handshake_failed_auth(const zmq_event_t& event, const char* address) override;
    void on_event_handshake_succeeded(const zmq_event_t& event, const char* address) override;
    void on_event_unknown(const zmq_event_t& event, const char* address) override;

private:
    static LockingUuidGenerator s_uuid_generator;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop_requested{false};
    std::string m_address;
    std::shared_ptr<detail::MonitorLink> m_link;
    bool m_started_pending = false;
    // The socket attach() set watching up for; start() with it only reads events.
    std::shared_ptr<ISocket> m_attached;
};

class ZmqMonitorFactory : public ISocketMonitorFactory {
public:
    ZmqMonitorFactory() = default;
    std::shared_ptr<ISocketMonitor> create_shared() override;
};

} // namespace qmx
