#include "private/ControlChannel.h"

#include "private/ServerMessages.h"

#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/asio/error.hpp>

#include <mutex>
#include <stdexcept>

namespace Korvane::Datafeed {

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}


} // namespace

ControlChannel::ControlChannel(const ChannelOptions& options)
    : ZmqComponent("ControlChannel", options.id, options.factories),
      m_connection_callback(options.connection_callback),
      m_server_message_callback(options.server_message_callback),
      m_socket_options(options.socket_options),
      m_timer_manager(options.timer_manager),
      m_heartbeat_guard(std::make_shared<HeartbeatGuard>())
{
    if (!m_timer_manager)
        throw std::invalid_argument("ControlChannel needs a timer manager");
    m_heartbeat_timer = m_timer_manager->create_timer();
    m_heartbeat_guard->channel = this;
}

ControlChannel::~ControlChannel()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~ControlChannel");
    stop();
    {
        // A time-out handler running now finishes first; later ones find no channel.
        std::lock_guard<std::mutex> lock(m_heartbeat_guard->mutex);
        m_heartbeat_guard->channel = nullptr;
    }
    if (m_server_socket)
        unregister_poll_item(m_server_socket);
    // The timer's pending wait is cancelled with it, before the timer manager may go.
    m_heartbeat_timer.reset();
}

void ControlChannel::set_heartbeat_timeout(std::chrono::seconds timeout)
{
    m_heartbeat_timeout_sec.store(timeout.count());
}

std::chrono::seconds ControlChannel::get_heartbeat_timeout() const
{
    return std::chrono::seconds(m_heartbeat_timeout_sec.load());
}

int64_t ControlChannel::get_last_message_time() const
{
    return m_last_message_time_ms.load();
}

void ControlChannel::init()
{
    m_server_socket = factories().socket_factory->create_shared(ZMQ_DEALER);
    m_socket_options.high_watermark = HIGH_WATERMARK;
    m_socket_options.max_frame_size = MAX_CONTROL_FRAME_SIZE;
    m_socket_options.apply(m_server_socket);
    // Requests not yet sent when the channel closes are answered by the engine's time-outs.
    const int linger = 0;
    m_server_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    register_poll_item(id_text() + "ServerSocket", m_server_socket,
                       [this](zmq::multipart_t& message) { on_server_message(message); });

    // ZeroMQ reports a connection only to a monitor that watched the socket before it
    // connected; the first connect comes as a request after start() has returned. So watching
    // is set up here, on the socket's own thread, before any connect, and the monitor thread
    // only reads the events, however late it begins.
    watch_connection(m_server_socket, m_connection_callback);
}

void ControlChannel::close_sockets()
{
    if (m_server_socket)
        m_server_socket->close();
}

Error ControlChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&)
{
    int32_t type = 0;
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame of " + std::to_string(request[0].size()) + " bytes");
    const size_t frames = request.size();
    switch (type) {
    case CONNECT:
        if (frames < 3)
            return wrong_args(type, frames);
        return connect_server(qmx::peekstr(request, 1), qmx::peekstr(request, 2));
    case DISCONNECT:
        if (frames < 2)
            return wrong_args(type, frames);
        return disconnect_server(qmx::peekstr(request, 1));
    case ENCRYPTED_REQUEST:
    case UNENCRYPTED_REQUEST:
        if (frames < 3)
            return wrong_args(type, frames);
        return forward(type, request);
    default:
        VORN_ERROR("Unknown request type '" << type << "' sent to ControlChannel");
        return Error(Error::UNHANDLED_REQUEST, "Unknown request type: " + std::to_string(type));
    }
}

Error ControlChannel::connect_server(const std::string& address, const std::string& routing_id)
{
    try {
        // The server's ROUTER knows the session by this id; it applies to the next connect.
        m_server_socket->setsockopt(ZMQ_ROUTING_ID, routing_id);
        m_server_socket->connect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Cannot connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    VORN_INFO("Control channel connected to " << address);
    reset_heartbeat_timer();
    return Error::NoError;
}

Error ControlChannel::disconnect_server(const std::string& address)
{
    VORN_INFO("Control channel disconnect from " << address);
    cancel_heartbeat_timer();
    try {
        m_server_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Cannot disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Cannot disconnect from " + address);
    }
    m_connection_callback(false);
    return Error::NoError;
}

Error ControlChannel::forward(int32_t type, zmq::multipart_t& request)
{
    const std::string name = type == ENCRYPTED_REQUEST ? "encrypted request" : "unencrypted request";
    (void)request.pop();
    bool sent = false;
    try {
        // Never blocks: with no server to queue for, the request fails at once. Once ZeroMQ
        // takes the first frame it takes the rest of the message.
        sent = m_server_socket->send(request, ZMQ_DONTWAIT);
    } catch (const zmq::error_t& e) {
        request.clear();
        return Error(Error::CONNECTION_ERROR, "Cannot send " + name + " request: " + e.what());
    }
    request.clear();
    if (!sent) {
        const std::string text = "Cannot send " + name + " request: Control socket has no available peers";
        VORN_ERROR(text);
        return Error(Error::CONNECTION_ERROR, text);
    }
    return Error::NoError;
}

void ControlChannel::on_server_message(zmq::multipart_t& message)
{
    // Any message, readable or not, shows that the server is alive.
    reset_heartbeat_timer();
    m_last_message_time_ms.store(now_ms());
    auto parsed = ServerMessage::build(message, ServerMessages::CONTROL);
    if (!parsed) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Bad message from server: " << message.str());
        return;
    }
    m_server_message_callback(std::move(parsed));
}

void ControlChannel::reset_heartbeat_timer()
{
    const uint64_t generation = ++m_heartbeat_guard->generation;
    // Re-arming cancels the wait in progress; its handler sees operation_aborted.
    m_heartbeat_timer->expires_after(std::chrono::seconds(m_heartbeat_timeout_sec.load()));
    m_heartbeat_timer->async_wait([guard = m_heartbeat_guard, generation](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->channel == nullptr)
            return;
        if (ec) {
            VORN_ERROR("Error for heartbeat timer: " << ec.message());
            return;
        }
        if (generation != guard->generation.load())
            return;
        guard->channel->handle_heartbeat_timeout();
    });
}

void ControlChannel::cancel_heartbeat_timer()
{
    ++m_heartbeat_guard->generation;
    m_heartbeat_timer->cancel();
}

void ControlChannel::handle_heartbeat_timeout()
{
    // Not re-armed here: the next server message or connect does that, so one silent period
    // gives one time-out.
    try {
        m_server_message_callback(std::make_shared<Heartbeat>(true));
    } catch (const std::exception& e) {
        VORN_ERROR(id_text() << ": error handling heartbeat time-out: " << e.what());
    }
}

} // namespace Korvane::Datafeed
