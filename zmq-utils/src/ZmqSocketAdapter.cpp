#include "ZmqSocketAdapter.h"

#include "MonitorLink.h"

namespace qmx {

ZmqSocketAdapter::ZmqSocketAdapter(zmq::context_t& context, int type) : m_context(context), m_socket(context, type)
{
}

ZmqSocketAdapter::~ZmqSocketAdapter()
{
    close();
}

void ZmqSocketAdapter::close()
{
    std::lock_guard<std::mutex> lock(m_monitor_mutex);
    if (m_monitor_link) {
        // The handle is still valid here; after zmq_close ZeroMQ may free it at any moment.
        std::lock_guard<std::mutex> link_lock(m_monitor_link->mutex);
        m_monitor_link->detach_locked();
        m_monitor_link.reset();
    }
    m_socket.close();
}

void ZmqSocketAdapter::setsockopt(int option, const void* value, size_t length)
{
    if (zmq_setsockopt(m_socket.handle(), option, value, length) != 0)
        throw zmq::error_t();
}

void ZmqSocketAdapter::getsockopt(int option, void* value, size_t* length)
{
    if (zmq_getsockopt(m_socket.handle(), option, value, length) != 0)
        throw zmq::error_t();
}

void ZmqSocketAdapter::bind(const std::string& address)
{
    if (zmq_bind(m_socket.handle(), address.c_str()) != 0)
        throw zmq::error_t();
}

void ZmqSocketAdapter::unbind(const std::string& address)
{
    if (zmq_unbind(m_socket.handle(), address.c_str()) != 0)
        throw zmq::error_t();
}

void ZmqSocketAdapter::connect(const std::string& address)
{
    if (zmq_connect(m_socket.handle(), address.c_str()) != 0)
        throw zmq::error_t();
}

void ZmqSocketAdapter::disconnect(const std::string& address)
{
    if (zmq_disconnect(m_socket.handle(), address.c_str()) != 0)
        throw zmq::error_t();
}

bool ZmqSocketAdapter::connected()
{
    return m_socket.handle() != nullptr;
}

// The binding's typed calls give no value when ZeroMQ reports EAGAIN and throw zmq::error_t for
// every other failure, which is the rule of this layer as it stands.
size_t ZmqSocketAdapter::send(const void* data, size_t length, int flags)
{
    const zmq::send_result_t sent = m_socket.send(zmq::const_buffer(data, length), zmq::send_flags(flags));
    return sent ? *sent : 0;
}

bool ZmqSocketAdapter::send(zmq::message_t& message, int flags)
{
    return m_socket.send(message, zmq::send_flags(flags)).has_value();
}

bool ZmqSocketAdapter::send(zmq::message_t&& message, int flags)
{
    return send(message, flags);
}

size_t ZmqSocketAdapter::recv(void* buffer, size_t length, int flags)
{
    const zmq::recv_buffer_result_t received = m_socket.recv(zmq::mutable_buffer(buffer, length), zmq::recv_flags(flags));
    // The whole message's size, which may exceed what fitted into the buffer.
    return received ? received->untruncated_size : 0;
}

bool ZmqSocketAdapter::recv(zmq::message_t* message, int flags)
{
    return m_socket.recv(*message, zmq::recv_flags(flags)).has_value();
}

bool ZmqSocketAdapter::recv(zmq::message_t& message, int flags)
{
    return recv(&message, flags);
}

bool ZmqSocketAdapter::recv(zmq::multipart_t& message, int flags)
{
    message.clear();
    for (;;) {
        zmq::message_t frame;
        // Through the virtual slot, so that a wrapper of this adapter sees every frame.
        if (!recv(frame, flags))
            return false;
        const bool more = frame.more();
        message.add(std::move(frame));
        if (!more)
            return true;
    }
}

void ZmqSocketAdapter::monitor(zmq::monitor_t& monitor, const std::string& address, int events)
{
    std::lock_guard<std::mutex> lock(m_monitor_mutex);
    if (m_monitor_link) {
        // ZeroMQ keeps one monitor per socket; the one before must not switch off the new one.
        std::lock_guard<std::mutex> link_lock(m_monitor_link->mutex);
        m_monitor_link->detach_locked();
    }
    // ZeroMQ switches monitoring off by sending an end event that waits for a reader. When the
    // monitor's own event socket cannot be made after monitoring was switched on (descriptors
    // run out), this socket, made beforehand, takes its place as the reader, and monitoring is
    // switched off at once; else that send would hold the socket's close for ever.
    zmq::socket_t stand_in(m_context, ZMQ_PAIR);
    // Linked before init: a failure after zmq_socket_monitor succeeded still leaves the
    // monitor reachable.
    m_monitor_link = std::make_shared<detail::MonitorLink>();
    m_monitor_link->monitor = &monitor;
    try {
        monitor.init(m_socket, address, events);
    } catch (...) {
        try {
            stand_in.connect(address);
        } catch (const zmq::error_t&) {
            // Monitoring was never switched on, then, and nothing will be sent.
        }
        std::lock_guard<std::mutex> link_lock(m_monitor_link->mutex);
        m_monitor_link->detach_locked();
        throw;
    }
}

std::shared_ptr<detail::MonitorLink> ZmqSocketAdapter::monitor_link()
{
    std::lock_guard<std::mutex> lock(m_monitor_mutex);
    return m_monitor_link;
}

namespace {

// ZeroMQ's default linger of -1 makes a closed socket keep its unsent messages until they go,
// and the context's termination in the factory's destructor waits for them: with a peer that
// never reads, for ever. With the context not blocky every socket opened on it afterwards
// starts with a linger of 0 instead (a caller may still set another); that covers the sockets
// the factory makes and the monitors' event sockets, which are opened on the same context.
void drop_unsent_on_close(zmq::context_t& context)
{
    if (zmq_ctx_set(context.handle(), ZMQ_BLOCKY, 0) != 0)
        throw zmq::error_t();
}

} // namespace

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory()
{
    drop_unsent_on_close(m_context);
}

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory(int io_threads, int max_sockets)
{
    // ZeroMQ refuses these only for out-of-range values, and then keeps its defaults.
    (void)zmq_ctx_set(m_context.handle(), ZMQ_IO_THREADS, io_threads);
    (void)zmq_ctx_set(m_context.handle(), ZMQ_MAX_SOCKETS, max_sockets);
    drop_unsent_on_close(m_context);
}

std::unique_ptr<ISocket> ZmqSocketAdapterFactory::create_unique(int type)
{
    return std::make_unique<ZmqSocketAdapter>(m_context, type);
}

std::shared_ptr<ISocket> ZmqSocketAdapterFactory::create_shared(int type)
{
    return std::make_shared<ZmqSocketAdapter>(m_context, type);
}

} // namespace qmx
