#include "ZmqMonitor.h"

#include "MonitorLink.h"
#include "ZmqSocketAdapter.h"
#include "vorn_log.h"

namespace qmx {

namespace {

// Every event ZeroMQ can report.
constexpr int ALL_EVENTS = 0xFFFF;
constexpr int EVENT_WAIT_MS = 1000;

void deliver(const ISocketMonitor::EventCallback& slot, const zmq_event_t& event, const char* address)
{
    // A copy, so that the callback may replace its own slot while it runs.
    ISocketMonitor::EventCallback callback = slot;
    if (callback)
        callback(ISocketMonitor::Event{event.event, event.value}, std::string(address));
}

} // namespace

LockingUuidGenerator ZmqMonitor::s_uuid_generator;

ZmqMonitor::ZmqMonitor() : m_address("inproc://" + s_uuid_generator.get_uuid_string()) {}

ZmqMonitor::~ZmqMonitor()
{
    if (m_link) {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        // Still linked only while the socket is open; a closed socket detached us already.
        if (m_link->monitor == static_cast<zmq::monitor_t*>(this))
            m_link->detach_locked();
    }
}

bool ZmqMonitor::attach(std::shared_ptr<ISocket> socket)
{
    auto adapter = std::dynamic_pointer_cast<ZmqSocketAdapter>(socket);
    if (!adapter) {
        VORN_ERROR("Cannot start ZmqMonitor with socket of the given type");
        return false;
    }
    m_started_pending = false;
    try {
        adapter->monitor(*this, m_address, ALL_EVENTS);
    } catch (...) {
        // Monitoring may be half set up; keep the link so the destructor can still detach.
        m_link = adapter->monitor_link();
        throw;
    }
    m_link = adapter->monitor_link();
    m_attached = std::move(socket);
    // Called here rather than inside the set-up, which holds the socket's monitor lock, so that
    // the callback may even close the socket.
    if (m_started_pending) {
        m_started_pending = false;
        StartedCallback callback = m_callbacks.monitor_started;
        if (callback)
            callback();
    }
    return true;
}

void ZmqMonitor::start(std::shared_ptr<ISocket> socket)
{
    // A stop() that came first ends this run before it begins, so an owner that stops its
    // monitor before the monitoring thread got here is not left waiting for ever.
    if (m_stop_requested.exchange(false)) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Monitor on address [" << m_address << "] was stopped before it started");
        return;
    }
    VORN_CATDEBUG(vorn::DEB_TRACE, "Starting monitor on address [" << m_address << "]");
    m_running.store(true);
    struct RunningReset {
        ZmqMonitor& monitor;
        ~RunningReset()
        {
            monitor.m_stop_requested.store(false);
            monitor.m_running.store(false);
        }
    } running_reset{*this};

    if (!socket || socket != m_attached) {
        if (!attach(std::move(socket)))
            return;
    }
    while (!m_stop_requested.load())
        check_event(EVENT_WAIT_MS);
}

void ZmqMonitor::stop()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "Stopping monitor on address [" << m_address << "]");
    m_stop_requested.store(true);
}

void ZmqMonitor::on_monitor_started()
{
    m_started_pending = true;
}

void ZmqMonitor::on_event_connected(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.connected, event, address);
}

void ZmqMonitor::on_event_connect_delayed(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.connect_delayed, event, address);
}

void ZmqMonitor::on_event_connect_retried(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.connect_retried, event, address);
}

void ZmqMonitor::on_event_listening(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.listening, event, address);
}

void ZmqMonitor::on_event_bind_failed(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.bind_failed, event, address);
}

void ZmqMonitor::on_event_accepted(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.accepted, event, address);
}

void ZmqMonitor::on_event_accept_failed(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.accept_failed, event, address);
}

void ZmqMonitor::on_event_closed(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.closed, event, address);
}

void ZmqMonitor::on_event_close_failed(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.close_failed, event, address);
}

void ZmqMonitor::on_event_disconnected(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.disconnected, event, address);
}

void ZmqMonitor::on_event_handshake_failed_no_detail(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.unknown, event, address);
}

void ZmqMonitor::on_event_handshake_failed_protocol(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.unknown, event, address);
}

void ZmqMonitor::on_event_handshake_failed_auth(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.unknown, event, address);
}

void ZmqMonitor::on_event_handshake_succeeded(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.unknown, event, address);
}

void ZmqMonitor::on_event_unknown(const zmq_event_t& event, const char* address)
{
    deliver(m_callbacks.unknown, event, address);
}

std::shared_ptr<ISocketMonitor> ZmqMonitorFactory::create_shared()
{
    return std::make_shared<ZmqMonitor>();
}

} // namespace qmx
