// The ZeroMQ implementation of the socket interfaces.
#pragma once

#include "ISocket.h"

#include <memory>
#include <mutex>
#include <string>

namespace qmx {

namespace detail {
struct MonitorLink;
}

class ZmqSocketAdapter : public ISocket {
public:
    // Throws zmq::error_t when ZeroMQ opens no socket (unknown type, context terminated, the
    // context's socket limit reached).
    ZmqSocketAdapter(zmq::context_t& context, int type);
    ~ZmqSocketAdapter() override;

    // A socket handle has one owner; a copy would close it twice.
    ZmqSocketAdapter(const ZmqSocketAdapter&) = delete;
    ZmqSocketAdapter& operator=(const ZmqSocketAdapter&) = delete;

    using ISocket::recv;
    using ISocket::send;
    using ISocket::setsockopt;

    void close() override;
    void setsockopt(int option, const void* value, size_t length) override;
    void getsockopt(int option, void* value, size_t* length) override;
    void bind(const std::string& address) override;
    void unbind(const std::string& address) override;
    void connect(const std::string& address) override;
    void disconnect(const std::string& address) override;
    bool connected() override;
    size_t send(const void* data, size_t length, int flags) override;
    bool send(zmq::message_t& message, int flags) override;
    bool send(zmq::message_t&& message, int flags) override;
    size_t recv(void* buffer, size_t length, int flags) override;
    bool recv(zmq::message_t* message, int flags) override;
    bool recv(zmq::message_t& message, int flags) override;
    bool recv(zmq::multipart_t& message, int flags) override;

    // Starts ZeroMQ's monitoring of this socket towards address for a cppzmq monitor, as
    // zmq::monitor_t::init does for a plain socket, and calls the monitor's on_monitor_started.
    // Closing this socket later first switches that monitoring off, so the monitor never has
    // to touch a closed socket.
    void monitor(zmq::monitor_t& monitor, const std::string& address, int events);

private:
    friend class ZmqPoll;
    friend class ZmqMonitor;

    void* handle() { return m_socket.handle(); }
    std::shared_ptr<detail::MonitorLink> monitor_link();

    // The context the socket was opened on, which outlives it.
    zmq::context_t& m_context;
    zmq::socket_t m_socket;
    // Orders close() against monitor set-up, which runs on the monitor's own thread.
    std::mutex m_monitor_mutex;
    std::shared_ptr<detail::MonitorLink> m_monitor_link;
};

class ZmqSocketAdapterFactory : public ISocketFactory {
public:
    // A context with ZeroMQ's default options, except that every socket made from it starts
    // with a linger of 0 (ZMQ_LINGER): closing it drops what it has not sent yet, unless the
    // caller set another linger.
    ZmqSocketAdapterFactory();
    // The same, with io_threads I/O threads and room for max_sockets open sockets.
    ZmqSocketAdapterFactory(int io_threads, int max_sockets);
    // Terminating the context waits until every socket made from it has been closed, and then
    // for as long as the lingers that callers set.
    ~ZmqSocketAdapterFactory() override = default;

    ZmqSocketAdapterFactory(const ZmqSocketAdapterFactory&) = delete;
    ZmqSocketAdapterFactory& operator=(const ZmqSocketAdapterFactory&) = delete;

    std::unique_ptr<ISocket> create_unique(int type) override;
    std::shared_ptr<ISocket> create_shared(int type) override;

private:
    zmq::context_t m_context;
};

} // namespace qmx
