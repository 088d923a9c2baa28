/*
 * Sockets are registered into a pending list under m_mutex, which marks the set dirty; each poll()
 * copies that list into the polling thread's own active set when dirty and hands it to the IPoll,
 * whose ready items run their handlers on the polling thread. The first poll() starts an event
 * thread that binds one end of an inproc PAIR pipe; the polling side connects the other end and
 * registers it like any socket. wake() makes the event thread send an empty frame down the pipe,
 * which ends a wait under way. Pass and its counters let remove_socket on another thread wait
 * until no pass can still touch the removed socket.
 */
#include "Poller.h"

#include "vorn_log.h"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace qmx {

// Shared by every poller, so that each gets its own inproc address for its event pipe.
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
    // Not joinable when no poll() ever ran, or when init() failed, since init() joins the thread
    // before it throws.
    if (m_event_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Join event thread");
        m_event_thread.join();
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Event thread joined");
    }
    // Closed only after the join; the event thread closes its own end, m_events_out, before it
    // returns.
    if (m_events_in) {
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Close events in");
        m_events_in->close();
        VORN_CATDEBUG(vorn::DEB_TRACE, m_prefix << "Events in closed");
    }
}

// Brackets one call of poll() for remove_socket: from before the set is taken over to after
// the last handler, whatever leaves the call.
class Poller::Pass {
public:
    explicit Pass(Poller& poller) : m_poller(poller)
    {
        // The id is stored before the flag, so a removal that sees the flag also sees which thread
        // polls.
        m_poller.m_polling_thread.store(std::this_thread::get_id());
        m_poller.m_in_pass.store(true);
    }
    ~Pass()
    {
        // Counted before the flag is cleared, so a waiting removal's predicate finds either the
        // count changed or the flag down.
        m_poller.m_passes_done.fetch_add(1);
        m_poller.m_in_pass.store(false);
        // Ordinary passes take no lock; only a waiting removal costs one.
        if (m_poller.m_removals_waiting.load() > 0) {
            // Through the lock: a removal between its check and its wait cannot miss this.
            { std::lock_guard<std::mutex> lock(m_poller.m_mutex); }
            m_poller.m_pass_ended.notify_all();
        }
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

private:
    Poller& m_poller;
};

void Poller::add_socket(const std::string& name, std::shared_ptr<ISocket> socket, MessageHandler handler)
{
    if (!handler) {
        VORN_ERROR(m_prefix << "Cannot add socket to poller with null MessageHandler");
        return;
    }
    // Shared by the reader closure and the registration, so a burst stops as soon as remove_socket
    // sets it.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    SocketHandler reader = [this, handler = std::move(handler), name, removed](std::shared_ptr<ISocket> ready) {
        read_from_socket(ready, handler, name, *removed);
    };
    register_item(name, std::move(socket), std::move(reader), std::move(removed));
}

void Poller::add_socket(const std::string& name, std::shared_ptr<ISocket> socket, SocketHandler handler)
{
    if (!handler) {
        VORN_ERROR(m_prefix << "Cannot add socket to poller with null SocketHandler");
        return;
    }
    register_item(name, std::move(socket), std::move(handler), std::make_shared<std::atomic<bool>>(false));
}

void Poller::register_item(const std::string& name, std::shared_ptr<ISocket> socket, SocketHandler handler,
                           std::shared_ptr<std::atomic<bool>> removed)
{
    // Checked at call time because the active set may still hold this item after its removal.
    SocketHandler guarded = [removed, handler = std::move(handler)](std::shared_ptr<ISocket> ready) {
        if (!removed->load())
            handler(std::move(ready));
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending_items.push_back(Registration{PollItem{socket, std::move(guarded)}, std::move(removed)});
    // Registering the same socket twice keeps two items but only the later name.
    m_socket_names[socket] = name;
    m_dirty.store(true);
}

bool Poller::remove_socket(std::shared_ptr<ISocket> socket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only the first matching item goes; a second registration of the same socket stays without a
    // name.
    const auto found = std::find_if(m_pending_items.begin(), m_pending_items.end(),
                                    [&socket](const Registration& r) { return r.item.socket == socket; });
    if (found == m_pending_items.end())
        return false;
    found->removed->store(true);
    m_pending_items.erase(found);
    std::string name;
    if (const auto named = m_socket_names.find(socket); named != m_socket_names.end()) {
        name = named->second;
        m_socket_names.erase(named);
    }
    m_dirty.store(true);
    // On the polling thread the pass under way is the caller's own: the flag keeps it off the
    // item. Elsewhere that pass may be inside the wait with the socket, which a close from
    // here would pull away under ZeroMQ.
    if (m_in_pass.load() && m_polling_thread.load() != std::this_thread::get_id())
        wait_for_pass_end(lock, name);
    return true;
}

void Poller::wait_for_pass_end(std::unique_lock<std::mutex>& lock, const std::string& name)
{
    // Taken under the lock before it is released, so any pass that ends afterwards changes the
    // count.
    const uint64_t pass = m_passes_done.load();
    m_removals_waiting.fetch_add(1);
    lock.unlock();
    // The signal sent by the event thread makes the pipe ready, so the wait under way returns
    // instead of running out its time-out.
    wake();   // m_task_mutex is never taken under m_mutex
    lock.lock();
    // True once a pass has ended since the snapshot or none is running; a pass started later finds
    // m_dirty set and polls without the removed socket.
    const bool ended = m_pass_ended.wait_for(lock, kRemovalWait, [this, pass] {
        return m_passes_done.load() != pass || !m_in_pass.load();
    });
    m_removals_waiting.fetch_sub(1);
    // After the time-out the removal still stands and remove_socket returns true; only the error
    // is logged.
    if (!ended)
        VORN_ERROR(m_prefix << "Removed " << name << " while a poll was still under way after "
                            << kRemovalWait.count() << " s");
}

void Poller::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_task_mutex);
        m_task_pending = true;
    }
    m_event_condition.notify_all();
}

int Poller::poll(long timeout_ms)
{
    // When init() throws, m_initialised stays false and the next poll() starts the event thread
    // again.
    if (!m_initialised)
        init();
    {
        Pass pass(*this);
        // The active set is rebuilt only when registrations changed since the last pass.
        if (update_no_lock_set())
            (void)m_poll->set_poll_items(m_active_items);
        try {
            // A zmq::error_t thrown by a SocketHandler is caught here as well and logged as a
            // polling error; other exceptions leave poll() with the pass still closed by Pass's
            // destructor.
            return m_poll->poll(timeout_ms);
        } catch (const zmq::error_t& e) {
            VORN_ERROR(m_prefix << "Error polling sockets (" << get_names() << "): " << e.what());
        }
    }
    // Outside the pass: nothing is waited on while sleeping, so a removal need not wait either.
    if (timeout_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return -1;
}

std::string Poller::get_names()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string names;
    // The map is ordered by pointer value, so names do not come out in the order of registration.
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
    for (Registration& registered : m_pending_items) {
        if (registered.item.socket)
            registered.item.socket->close();
    }
}

bool Poller::update_no_lock_set()
{
    // The common case of no change reads the flag without taking the lock.
    if (!m_dirty.load())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active_items.clear();
    m_active_items.reserve(m_pending_items.size());
    for (const Registration& registered : m_pending_items)
        m_active_items.push_back(registered.item);
    // Cleared only under the lock, after the copy: a change made meanwhile waited for the lock
    // and sets the flag again after we release it.
    m_dirty.store(false);
    return true;
}

void Poller::init()
{
    // bound reports the event thread's bind to this thread; connected tells that thread this side
    // connected or gave up.
    auto bound = std::make_shared<std::latch>(1);
    auto connected = std::make_shared<std::latch>(1);
    m_event_start_error = nullptr;
    m_event_start_abandoned = false;
    m_event_thread = std::thread([this, bound, connected] { event_loop(bound, connected); });
    // The connect is attempted only after the bind has been attempted; a bind failure is rethrown
    // here after the join.
    bound->wait();
    if (m_event_start_error) {
        m_event_thread.join();
        std::rethrow_exception(m_event_start_error);
    }
    try {
        m_events_in = m_socket_factory->create_shared(ZMQ_PAIR);
        m_events_in->connect(m_event_address);
    } catch (...) {
        // Set before the count-down, so the event thread sees it once its wait on the latch
        // returns.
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
    // The signal arrives as a one-frame message; the handler ignores its content and runs the
    // queued tasks.
    add_socket("Event Socket", m_events_in, MessageHandler([this](zmq::multipart_t&) { process_events(); }));
    m_initialised = true;
}

void Poller::event_loop(std::shared_ptr<std::latch> bound, std::shared_ptr<std::latch> connected)
{
    try {
        // After start-up m_events_out is used only by this thread.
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
        // m_signalled keeps at most one signal outstanding until process_events clears it, so
        // three wake() calls before the poll reads the pipe send one frame.
        if (m_task_pending && !m_signalled) {
            zmq::message_t signal;
            if (!m_events_out->send(signal, ZMQ_DONTWAIT))
                VORN_ERROR(m_prefix << "Unable to signal on event socket: " << zmq_strerror(zmq_errno()));
            m_task_pending = false;
            m_signalled = true;
        }
        // The one-second time-out makes the loop re-check both flags even without a notification.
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
        // Taken in one go and the flags cleared, so a wake() from here on sends a new signal.
        tasks.swap(m_tasks);
        m_task_pending = false;
        m_signalled = false;
    }
    // Run without the lock, so that a task may queue another.
    for (auto& task : tasks)
        task();
}

void Poller::read_from_socket(std::shared_ptr<ISocket>& socket, const MessageHandler& handler,
                              const std::string& name, const std::atomic<bool>& removed)
{
    try {
        size_t limit = m_max_reads_per_event;
        int type = 0;
        size_t type_size = sizeof(type);
        // The type is read on every burst.
        socket->getsockopt(ZMQ_TYPE, &type, &type_size);
        // A REP socket must reply before it may receive again.
        if (type == ZMQ_REP)
            limit = 1;
        // A handler may remove (and close) its own socket; the burst ends there.
        for (size_t i = 0; i < limit && !m_stop_reading && !removed.load(); ++i) {
            // With ZMQ_DONTWAIT a false return means nothing more is ready, which ends the burst.
            if (!socket->recv(m_message, ZMQ_DONTWAIT))
                break;
            // An empty message still counts towards the limit.
            if (m_message.empty())
                continue;
            try {
                handler(m_message);
            } catch (const zmq::error_t& e) {
                VORN_ERROR(m_prefix << "Error in handler for " << name << ": " << e.what());
            }
        }
    } catch (const zmq::error_t& e) {
        // A failure of getsockopt or recv ends the whole burst.
        VORN_ERROR(m_prefix << "Error reading from " << name << ": " << e.what());
    }
}

} // namespace qmx
