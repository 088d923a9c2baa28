#include "Poller.h"

#include "vorn_log.h"

#include <chrono>
#include <sstream>

namespace qmx {

LockingUuidGenerator Poller::s_uuid_generator;

Poller::Poller(const std::string& name, const std::shared_ptr<IPollFactory>& poll_factory,
               size_t max_reads_per_event, const std::shared_ptr<ISocketFactory>& socket_factory)
    : m_prefix("[" + name + "] "),
      m_max_reads_per_event(max_reads_per_event),
      m_poll(poll_factory->create_shared()),
      m_event_address("inproc://Events" + s_uuid_generator.get_uuid_string()),
      m_socket_factory(socket_factory)
{
}

Poller::~Poller()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "~Poller");
    {
        // Cleared under the event thread's lock so that its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_task_mutex);
        m_running.store(false);
    }
    m_event_condition.notify_all();
    if (m_event_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Join event thread");
        m_event_thread.join();
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Event thread joined");
    }
    if (m_events_in) {
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Close events in");
        m_events_in->close();
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Events in closed");
    }
}

void Poller::add_socket(const std::string& name, std::shared_ptr<ISocket> socket, MessageHandler handler)
{
    if (!handler) {
        VORN_ERROR(m_prefix << "Cannot add socket to poller with null MessageHandler");
        return;
    }
    SocketHandler reader = [this, handler = std::move(handler), name](std::shared_ptr<ISocket> ready) {
        read_from_socket(ready, handler, name);
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending_items.push_back(PollItem{socket, std::move(reader)});
    m_socket_names[socket] = name;
    m_dirty.store(true);
}

void Poller::add_socket(const std::string& name, std::shared_ptr<ISocket> socket, SocketHandler handler)
{
    if (!handler) {
        VORN_ERROR(m_prefix << "Cannot add socket to poller with null SocketHandler");
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending_items.push_back(PollItem{socket, std::move(handler)});
    m_socket_names[socket] = name;
    m_dirty.store(true);
}

bool Poller::remove_socket(std::shared_ptr<ISocket> socket)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_pending_items.begin(); it != m_pending_items.end(); ++it) {
        if (it->socket == socket) {
            m_pending_items.erase(it);
            m_socket_names.erase(socket);
            m_dirty.store(true);
            return true;
        }
    }
    return false;
}

int Poller::poll(long timeout_ms)
{
    if (!m_initialised)
        init();
    if (update_no_lock_set())
        (void)m_poll->set_poll_items(m_active_items);
    try {
        return m_poll->poll(timeout_ms);
    } catch (const zmq::error_t& e) {
        VORN_ERROR(m_prefix << "Error polling sockets (" << get_names() << "): " << e.what());
        if (timeout_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return -1;
    }
}

std::string Poller::get_names()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string names;
    for (const auto& entry : m_socket_names) {
        if (!names.empty())
            names += ", ";
        names += entry.second;
    }
    return names;
}

void Poller::close_all_sockets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (PollItem& item : m_pending_items) {
        if (item.socket)
            item.socket->close();
    }
}

bool Poller::update_no_lock_set()
{
    if (!m_dirty.load())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active_items = m_pending_items;
    // Cleared only under the lock, after the copy: a change made meanwhile waited for the lock
    // and sets the flag again after we release it.
    m_dirty.store(false);
    return true;
}

void Poller::init()
{
    auto bound = std::make_shared<std::latch>(1);
    auto connected = std::make_shared<std::latch>(1);
    m_event_start_error = nullptr;
    m_event_start_abandoned = false;
    m_event_thread = std::thread([this, bound, connected] { event_loop(bound, connected); });
    bound->wait();
    if (m_event_start_error) {
        m_event_thread.join();
        std::rethrow_exception(m_event_start_error);
    }
    try {
        m_events_in = m_socket_factory->create_shared(ZMQ_PAIR);
        m_events_in->connect(m_event_address);
    } catch (...) {
        m_event_start_abandoned = true;
        connected->count_down();
        m_event_thread.join();
        if (m_events_in) {
            m_events_in->close();
            m_events_in.reset();
        }
        throw;
    }
    connected->count_down();
    add_socket("Event Socket", m_events_in, MessageHandler([this](zmq::multipart_t&) { process_events(); }));
    m_initialised = true;
}

void Poller::event_loop(std::shared_ptr<std::latch> bound, std::shared_ptr<std::latch> connected)
{
    try {
        m_events_out = m_socket_factory->create_shared(ZMQ_PAIR);
        m_events_out->bind(m_event_address);
    } catch (...) {
        m_event_start_error = std::current_exception();
        if (m_events_out) {
            m_events_out->close();
            m_events_out.reset();
        }
        bound->count_down();
        return;
    }
    bound->count_down();
    // The polling side connects only after this bind.
    connected->wait();
    if (m_event_start_abandoned) {
        m_events_out->close();
        return;
    }

    std::unique_lock<std::mutex> lock(m_task_mutex);
    while (m_running.load()) {
        if (m_task_pending && !m_signalled) {
            zmq::message_t signal;
            if (!m_events_out->send(signal, ZMQ_DONTWAIT))
                VORN_ERROR(m_prefix << "Unable to signal on event socket: " << zmq_strerror(zmq_errno()));
            m_task_pending = false;
            m_signalled = true;
        }
        m_event_condition.wait_for(lock, std::chrono::seconds(1));
    }
    lock.unlock();
    m_events_out->close();
}

void Poller::process_events()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_task_mutex);
        tasks.swap(m_tasks);
        m_task_pending = false;
        m_signalled = false;
    }
    // Run without the lock, so that a task may queue another.
    for (auto& task : tasks)
        task();
}

void Poller::read_from_socket(std::shared_ptr<ISocket>& socket, const MessageHandler& handler,
                              const std::string& name)
{
    try {
        size_t limit = m_max_reads_per_event;
        int type = 0;
        size_t type_size = sizeof(type);
        socket->getsockopt(ZMQ_TYPE, &type, &type_size);
        // A REP socket must reply before it may receive again.
        if (type == ZMQ_REP)
            limit = 1;
        for (size_t i = 0; i < limit && !m_stop_reading; ++i) {
            if (!socket->recv(m_message, ZMQ_DONTWAIT))
                break;
            if (m_message.empty())
                continue;
            try {
                handler(m_message);
            } catch (const zmq::error_t& e) {
                VORN_ERROR(m_prefix << "Error in handler for " << name << ": " << e.what());
            }
        }
    } catch (const zmq::error_t& e) {
        VORN_ERROR(m_prefix << "Error reading from " << name << ": " << e.what());
    }
}

} // namespace qmx
