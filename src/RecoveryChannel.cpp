/*
 * Receives recovery traffic on an XSUB socket: control requests connect, disconnect, subscribe or
 * unsubscribe it, and each incoming multipart is dispatched on the type in its header. Updates are
 * decoded into Message records and pushed onto a notify queue, which the consumer drains through
 * get_fd and swap, while a count of decoded updates is kept for each one-time topic. A
 * recovery-complete message carries that count on to the server-message callback, and the count is
 * then dropped. init must run before any request, since it creates the socket that requests use,
 * and the destructor stops the monitor and joins its thread.
 */
#include "private/RecoveryChannel.h"

#include "private/ConsumerUtils.h"

#include "MD_Optimizer.h"
#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

namespace Korvane::Datafeed {

namespace {

// Error for a request with too few frames, naming the request type and the number of frames it
// had.
Error wrong_args(int32_t type, size_t frames)
{
    return Error(Error::INVALID_ARGUMENT,
                 "Wrong number of args to " + std::to_string(type) + ": " + std::to_string(frames));
}

// The header frame: version and type in byte 0, then the send time, big-endian, when the frame
// has room for it. False for an empty frame.
bool read_header(const zmq::message_t& frame, MsgHeader& header)
{
    if (frame.size() == 0)
        return false;
    const auto* bytes = frame.data<unsigned char>();
    // The high nibble is the version and the low nibble the type: byte 0x21 gives version 2 and
    // type 1.
    header.version = bytes[0] >> 4;
    header.type = bytes[0] & 0x0F;
    header.timestamp = 0;
    // Bytes 1 to 8 hold the timestamp, so the frame needs at least 9 bytes; a shorter frame leaves
    // the timestamp at 0.
    if (frame.size() > 8) {
        uint64_t ns = 0;
        // Big-endian accumulation: bytes 00 00 00 00 00 00 01 00 give 256.
        for (size_t i = 1; i <= 8; ++i)
            ns = (ns << 8) | bytes[i];
        header.timestamp = static_cast<int64_t>(ns);
    }
    return true;
}

} // namespace

RecoveryChannel::RecoveryChannel(const ChannelOptions& options)
    : ZmqComponent("RecoveryChannel", options.id, options.factories),
      m_server_message_callback(options.server_message_callback),
      m_connection_callback(options.connection_callback),
      m_timer_manager(options.timer_manager),
      m_socket_options(options.socket_options),
      m_allocator(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1))
{
    // Checked here because init hands the timer manager to the notify queue.
    if (!m_timer_manager)
        throw std::invalid_argument("RecoveryChannel needs a timer manager");
}

RecoveryChannel::~RecoveryChannel()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~RecoveryChannel()");
    stop();
    // Stops the monitor so that the thread started in init can end before it is joined.
    if (m_monitor)
        m_monitor->stop();
    if (m_monitor_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Waiting for monitor thread to end");
        m_monitor_thread.join();
    }
}

int RecoveryChannel::get_fd() const
{
    return m_notify_queue.get_fd();
}

bool RecoveryChannel::swap(std::queue<std::unique_ptr<Message>>& out)
{
    return m_notify_queue.swap(out);
}

void RecoveryChannel::init()
{
    // The queue is set up before the socket's handler is registered, because on_update pushes onto
    // it.
    if (!m_notify_queue.init(m_timer_manager))
        VORN_PANIC("Unable to create recovery notify queue");
    m_sub_socket = factories().socket_factory->create_shared(ZMQ_XSUB);
    m_socket_options.apply(m_sub_socket);
    // Subscriptions not yet sent when the channel closes are of no use to anyone, and with an
    // unreachable server the default linger would hold the consumer's shutdown for ever.
    const int linger = 0;
    m_sub_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    register_poll_item(id_text() + "RecoverySocket", m_sub_socket,
                       [this](zmq::multipart_t& message) { on_recovery_message(message); });
    m_monitor = factories().monitor_factory->create_shared();
    set_monitor_callbacks(m_monitor, m_connection_callback);
    m_monitor_thread = ConsumerUtils::start_socket_monitor(m_monitor, m_sub_socket, id_text());
}

void RecoveryChannel::close_sockets()
{
    // Told on the way out of the component thread, so the monitor thread ends while the other
    // components stop too.
    if (m_monitor)
        m_monitor->stop();
    if (m_sub_socket)
        m_sub_socket->close();
}

Error RecoveryChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&)
{
    int32_t type = 0;
    // Frame 0 carries the request type; if it cannot be read, the error reports the frame's size.
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame of " + std::to_string(request[0].size()) + " bytes");
    const size_t frames = request.size();
    // This first switch only checks the frame count: every known request needs its argument in
    // frame 1, and unknown types are logged and refused.
    switch (type) {
    case CONNECT:
    case DISCONNECT:
    case SUBSCRIBE:
    case UNSUBSCRIBE:
        if (frames < 2)
            return wrong_args(type, frames);
        break;
    default:
        VORN_ERROR("Unknown command '" << type << "' sent to RecoveryChannel");
        return Error(Error::UNHANDLED_REQUEST, "Unknown command: " + std::to_string(type));
    }
    // The argument is an address for CONNECT and DISCONNECT, and a subscription for SUBSCRIBE and
    // UNSUBSCRIBE.
    const std::string argument = qmx::peekstr(request, 1);
    switch (type) {
    case CONNECT:
        return connect_server(argument);
    case DISCONNECT:
        return disconnect_server(argument);
    case SUBSCRIBE:
        return ConsumerUtils::send_subscription(*m_sub_socket, true, argument, "Recovery channel",
                                                boost::uuids::to_string(get_id()));
    // Only UNSUBSCRIBE reaches this branch, since the first switch returned for every other type.
    default: {
        const Error result = ConsumerUtils::send_subscription(*m_sub_socket, false, argument, "Recovery channel",
                                                              boost::uuids::to_string(get_id()));
        // An abandoned recovery never completes: its count would stay for the channel's life.
        m_message_counts.erase(argument);
        return result;
    }
    }
}

Error RecoveryChannel::connect_server(const std::string& address)
{
    try {
        m_sub_socket->connect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    VORN_INFO("Recovery channel connected to " << address);
    return Error::NoError;
}

Error RecoveryChannel::disconnect_server(const std::string& address)
{
    try {
        m_sub_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
    }
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  "Disconnected recovery channel " << boost::uuids::to_string(get_id()) << " from " << address);
    // The connection callback hears false only after a disconnect has succeeded.
    m_connection_callback(false);
    return Error::NoError;
}

void RecoveryChannel::on_recovery_message(zmq::multipart_t& message)
{
    // Frame 0 is the topic, frame 1 the header and frame 2 the payload.
    if (message.size() < 3) {
        VORN_ERROR("Received message with too few frames: " << message.str());
        return;
    }
    if (!read_header(message[1], m_header)) {
        VORN_ERROR("Received message with bad metadata");
        return;
    }
    switch (m_header.type) {
    case ServerMessages::RECOVERY_UPDATE:
        on_update(message);
        break;
    case ServerMessages::RECOVERY_COMPLETE:
        on_complete(message);
        break;
    default:
        // Types of other channels: nothing of a recovery.
        break;
    }
}

void RecoveryChannel::on_update(zmq::multipart_t& message)
{
    const zmq::message_t& topic = message[0];
    // The frame must be longer than the one-time topic; a frame of ONE_TIME_TOPIC_LENGTH + 4 bytes
    // yields a 3-byte topic, and one of ONE_TIME_TOPIC_LENGTH + 1 bytes yields an empty topic.
    if (topic.size() <= ONE_TIME_TOPIC_LENGTH) {
        VORN_ERROR("Recovery message with topic " << topic.to_string()
                                                  << " contained subscribed topic with too few characters: expected at least "
                                                  << ONE_TIME_TOPIC_LENGTH << ", actual: " << topic.size());
        return;
    }
    const char* text = topic.data<char>();
    auto record = std::make_unique<Message>();
    // Byte 36 separates the one-time topic from the topic.
    record->assign_topic(text + ONE_TIME_TOPIC_LENGTH + 1, topic.size() - ONE_TIME_TOPIC_LENGTH - 1);
    // Decoded before it is counted: the engine compares the count with the server's, and an
    // update that reaches no callback must show up as missing.
    if (!record->assign_data(message[2], m_allocator)) {
        VORN_ERROR("Could not decode recovery update for topic " << record->topic << " ("
                                                                 << message[2].size() << " bytes); dropped");
        return;
    }
    // The key is the leading one-time topic, which on_complete looks up by the complete message's
    // topic and UNSUBSCRIBE erases.
    ++m_message_counts[std::string(text, ONE_TIME_TOPIC_LENGTH)];
    m_notify_queue.push(std::move(record));
}

void RecoveryChannel::on_complete(zmq::multipart_t& message)
{
    auto complete = std::make_shared<RecoveryComplete>();
    // A message that fails to parse is only logged at trace level and reaches no callback.
    if (!complete->parse(m_header, message)) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Bad message from server: " << message.str());
        return;
    }
    // The recovery is over: its count goes with this message and is forgotten here.
    const auto found = m_message_counts.find(complete->get_topic());
    // When no update was counted for the topic, no actual count is set on the message.
    if (found != m_message_counts.end()) {
        complete->set_actual_message_count(found->second);
        m_message_counts.erase(found);
    }
    // The callback receives the message even when no count was found for its topic.
    m_server_message_callback(std::move(complete));
}

} // namespace Korvane::Datafeed
