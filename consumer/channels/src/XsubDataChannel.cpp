/*
 * Runs a ZeroMQ XSUB data channel on the component thread that ZmqComponent provides. init makes
 * the notify queue and the XSUB socket, registers on_data_message for incoming data and watches
 * the socket's connection events. Control requests reach that thread through
 * ZmqComponent::on_control_message and are dispatched here to connect, disconnect, subscribe or
 * unsubscribe, so the XSUB socket is used only from that thread. Readers take data through get_fd
 * and swap on the notify queue.
 */
#include "private/XsubDataChannel.h"

#include "private/ConsumerUtils.h"

#include "MD_Optimizer.h"
#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace Korvane::Datafeed {

XsubDataChannel::XsubDataChannel(const Names& names, const ChannelOptions& options)
    : ZmqComponent(names.component, options.id, options.factories),
      m_server_message_callback(options.server_message_callback),
      m_allocator(),
      m_names(names),
      m_connection_callback(options.connection_callback),
      m_timer_manager(options.timer_manager),
      m_socket_options(options.socket_options)
{
    if (!m_timer_manager)
        throw std::invalid_argument(std::string(names.component) + " needs a timer manager");
}

XsubDataChannel::~XsubDataChannel()
{
    // Stopping here, and not only in ZmqComponent's destructor, ends the component thread while
    // this class's members still exist, since that thread calls on_data_message and close_sockets.
    stop();
}

int XsubDataChannel::get_fd() const
{
    return m_notify_queue.get_fd();
}

bool XsubDataChannel::swap(RecordBatch& out)
{
    return m_notify_queue.swap(out);
}

void XsubDataChannel::init()
{
    if (!m_notify_queue.init(m_timer_manager)) {
        // The process is the application's: the consumer being built fails instead, and its
        // constructor throws this on.
        VORN_PANIC_NOEXIT("Unable to create " << m_names.queue << " notify queue");
        // init runs inside ZmqComponent::run, so this exception reaches run's catch, which closes
        // the sockets and stores the exception for start to rethrow to its caller.
        throw std::runtime_error("Unable to create " + std::string(m_names.queue) + " notify queue");
    }
    m_sub_socket = factories().socket_factory->create_shared(ZMQ_XSUB);
    m_socket_options.max_frame_size = MAX_DATA_FRAME_SIZE;
    m_socket_options.apply(m_sub_socket);
    // Subscriptions not yet sent when the channel closes are of no use to anyone, and with an
    // unreachable server the default linger would hold the consumer's shutdown for ever.
    const int linger = 0;
    m_sub_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    register_poll_item(id_text() + m_names.socket, m_sub_socket,
                       [this](zmq::multipart_t& message) { on_data_message(message); });
    watch_connection(m_sub_socket, m_connection_callback);
}

void XsubDataChannel::close_sockets()
{
    if (m_sub_socket)
        m_sub_socket->close();
}

Error XsubDataChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply)
{
    int32_t type = 0;
    // on_control_message has already popped the identity and async flag, so frame 0 here is the
    // 4-byte type; a bad type frame is reported with its size.
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame of " + std::to_string(request[0].size()) + " bytes");
    const size_t frames = request.size();
    switch (type) {
    case CONNECT:
    case DISCONNECT:
    case SUBSCRIBE:
    case UNSUBSCRIBE:
        // Every known command needs frame 1 as its argument; a request holding only the type frame
        // is answered with wrong_args, e.g. "...: 1".
        if (frames < 2)
            return wrong_args(type, frames);
        break;
    default:
        VORN_ERROR("Unknown command '" << type << "' sent to " << m_names.component);
        return Error(Error::UNHANDLED_REQUEST, "Unknown command: " + std::to_string(type));
    }
    // Only frame 1 is read: the id frame from ZmqComponent::connect and the number and text frames
    // from subscribe are not used here.
    const std::string argument = qmx::peekstr(request, 1);
    switch (type) {
    case CONNECT:
        return connect_server(argument);
    case DISCONNECT:
        return disconnect_server(argument);
    case SUBSCRIBE:
        return ConsumerUtils::send_subscription(*m_sub_socket, true, argument, m_names.channel,
                                                boost::uuids::to_string(get_id()));
    default: {
        const Error result = ConsumerUtils::send_subscription(*m_sub_socket, false, argument, m_names.channel,
                                                              boost::uuids::to_string(get_id()));
        // A request that ends without its end message would keep its count for the channel's
        // life; the engine reports the count itself then.
        reply.addtyp<uint32_t>(forget(argument));
        return result;
    }
    }
}

// Removes one_time_topic's entry and returns its count, or 0 when there is none; e.g. with {"t":
// 3} the first call returns 3 and empties the map, and a second call returns 0.
unsigned XsubDataChannel::take_count(std::map<std::string, unsigned>& counts, const std::string& one_time_topic)
{
    const auto found = counts.find(one_time_topic);
    if (found == counts.end())
        return 0;
    const unsigned count = found->second;
    counts.erase(found);
    return count;
}

Error XsubDataChannel::withdraw(const std::shared_ptr<qmx::ISocket>& socket, const std::string& one_time_topic,
                                unsigned& received)
{
    received = 0;
    zmq::multipart_t reply;
    // Goes through this component's own control address, so it runs on the component thread as
    // UNSUBSCRIBE: handle_control_message appends the uint32 count, on_control_message puts code
    // and description in front, and issue_request strips those two, leaving the count as
    // reply.front().
    const Error error = unsubscribe(socket, one_time_topic, -1, reply);
    if (error == Error::NoError && !reply.empty() && reply.front().size() == sizeof(uint32_t)) {
        uint32_t count = 0;
        std::memcpy(&count, reply.front().data(), sizeof count);
        received = count;
    }
    return error;
}

Error XsubDataChannel::connect_server(const std::string& address)
{
    try {
        // Only ZeroMQ errors become CONNECTION_ERROR; any other exception reaches
        // on_control_message, which reports it as PROTOCOL_ERROR. A connection coming up is
        // reported by the socket monitor, not here.
        m_sub_socket->connect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    VORN_INFO(m_names.channel << " connected to " << address);
    return Error::NoError;
}

Error XsubDataChannel::disconnect_server(const std::string& address)
{
    try {
        m_sub_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
    }
    std::string channel = m_names.channel;
    // The first letter is lowercased for the trace line only, e.g. "Data" becomes "data".
    if (!channel.empty())
        channel[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(channel[0])));
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  "Disconnected " << channel << " " << boost::uuids::to_string(get_id()) << " from " << address);
    // Each successful disconnect reports the connection as down at once, apart from any monitor
    // event.
    m_connection_callback(false);
    return Error::NoError;
}

} // namespace Korvane::Datafeed
