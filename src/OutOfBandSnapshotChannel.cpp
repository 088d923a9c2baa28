/*
 * Receives out-of-band snapshot images over an XSUB socket and queues them for the consumer.
 * Control requests connect, disconnect, subscribe or unsubscribe. Incoming multipart messages go
 * through the demux's parser, which routes snapshot updates to handle_snapshot_update and the
 * complete and error messages to handle_final_message. Each decoded image is pushed to a notify
 * queue, whose descriptor a caller polls and whose records it takes with swap. An image count per
 * one-time topic is kept until the final message carries it to the server-message callback. init
 * must run before any control message, because it creates the socket they use.
 */
#include "private/OutOfBandSnapshotChannel.h"

#include "private/ConsumerUtils.h"

#include "MD_Optimizer.h"
#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

namespace Korvane::Datafeed {

namespace {

// For example, a SUBSCRIBE request with only its type frame yields "Wrong number of args to ",
// then the numeric type, then ": 1".
Error wrong_args(int32_t type, size_t frames)
{
    return Error(Error::INVALID_ARGUMENT,
                 "Wrong number of args to " + std::to_string(type) + ": " + std::to_string(frames));
}

} // namespace

// The handler map and parser are built here, before init, because init's poll callback takes the
// parser from the demux.
OutOfBandSnapshotChannel::OutOfBandSnapshotChannel(const ChannelOptions& options)
    : ZmqComponent("OutOfBandSnapshotChannel", options.id, options.factories),
      m_server_message_callback(options.server_message_callback),
      m_connection_callback(options.connection_callback),
      m_allocator(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)),
      m_socket_options(options.socket_options),
      m_timer_manager(options.timer_manager)
{
    // This is checked first because init hands the timer manager to the notify queue.
    if (!m_timer_manager)
        throw std::invalid_argument("OutOfBandSnapshotChannel needs a timer manager");
    auto map = std::make_shared<BroadcastMessageHandlerMap<ServerMessages::StreamingType>>();
    // Any message type not registered below is only logged.
    map->default_handler = [this](std::shared_ptr<ServerMessage>& message) { handle_bad_message_type(message); };
    map->on_type_ptr_cast<SnapshotUpdate>(
        ServerMessages::SNAPSHOT_UPDATE,
        [this](const std::shared_ptr<SnapshotUpdate>& update) { handle_snapshot_update(update); });
    // Completion and error share one handler and are both cast to FinalSnapshotMessage, since
    // either one ends a request.
    for (const auto type : {ServerMessages::SNAPSHOT_COMPLETE, ServerMessages::SNAPSHOT_ERROR})
        map->on_type_ptr_cast<FinalSnapshotMessage>(
            type, [this](const std::shared_ptr<FinalSnapshotMessage>& final) { handle_final_message(final); });
    auto parser = std::make_shared<BroadcastMessageParser>(ServerMessages::STREAMING);
    m_demux = std::make_shared<Demux>(parser, map);
}

// Stopping the monitor before the join lets its thread end, the same step close_sockets takes.
OutOfBandSnapshotChannel::~OutOfBandSnapshotChannel()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~OutOfBandSnapshotChannel()");
    stop();
    if (m_monitor)
        m_monitor->stop();
    if (m_monitor_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Waiting for monitor thread to end");
        m_monitor_thread.join();
    }
}

int OutOfBandSnapshotChannel::get_fd() const
{
    // The queue's descriptor signals readiness, and swap then moves the queued image records out
    // to the caller.
    return m_notify_queue.get_fd();
}

bool OutOfBandSnapshotChannel::swap(std::queue<std::unique_ptr<Message>>& out)
{
    return m_notify_queue.swap(out);
}

void OutOfBandSnapshotChannel::init()
{
    // A notify queue that cannot start is fatal, because no image could then reach the consumer.
    if (!m_notify_queue.init(m_timer_manager))
        VORN_PANIC("Unable to create out of band snapshot notify queue");
    m_sub_socket = factories().socket_factory->create_shared(ZMQ_XSUB);
    // The options are applied before linger is set, so a linger of 0 holds whatever the options
    // contained.
    m_socket_options.apply(m_sub_socket);
    // Subscriptions not yet sent when the channel closes are of no use to anyone, and with an
    // unreachable server the default linger would hold the consumer's shutdown for ever.
    const int linger = 0;
    m_sub_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    register_poll_item(id_text() + "OutOfBandSnapshotSocket", m_sub_socket,
                       [parser = m_demux->get_parser()](zmq::multipart_t& message) { parser->parse(message); });
    m_monitor = factories().monitor_factory->create_shared();
    set_monitor_callbacks(m_monitor, m_connection_callback);
    // The monitor watches the same socket and reports through the connection callbacks set just
    // above.
    m_monitor_thread = ConsumerUtils::start_socket_monitor(m_monitor, m_sub_socket, id_text());
}

void OutOfBandSnapshotChannel::close_sockets()
{
    // Told on the way out of the component thread, so the monitor thread ends while the other
    // components stop too.
    if (m_monitor)
        m_monitor->stop();
    if (m_sub_socket)
        m_sub_socket->close();
}

Error OutOfBandSnapshotChannel::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&)
{
    int32_t type = 0;
    // The first frame must give the request type; a bad frame is reported with its size in bytes.
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame of " + std::to_string(request[0].size()) + " bytes");
    const size_t frames = request.size();
    switch (type) {
    case CONNECT:
    case DISCONNECT:
    case SUBSCRIBE:
    case UNSUBSCRIBE:
        // All four known requests need an argument in the second frame, either an address or a
        // topic.
        if (frames < 2)
            return wrong_args(type, frames);
        break;
    default:
        VORN_ERROR("Unknown command '" << type << "' sent to OutOfBandSnapshotChannel");
        return Error(Error::UNHANDLED_REQUEST, "Unknown command: " + std::to_string(type));
    }
    const std::string argument = qmx::peekstr(request, 1);
    switch (type) {
    case CONNECT:
        return connect_server(argument);
    case DISCONNECT:
        return disconnect_server(argument);
    case SUBSCRIBE:
        return ConsumerUtils::send_subscription(*m_sub_socket, true, argument, "Out of band snapshot channel",
                                                boost::uuids::to_string(get_id()));
    // Only UNSUBSCRIBE reaches this branch, since the first switch let through four types and the
    // other three have cases above.
    default: {
        const Error result = ConsumerUtils::send_subscription(*m_sub_socket, false, argument,
                                                              "Out of band snapshot channel",
                                                              boost::uuids::to_string(get_id()));
        // An abandoned request never ends: its count would stay for the channel's life.
        m_image_counts.erase(argument);
        return result;
    }
    }
}

Error OutOfBandSnapshotChannel::connect_server(const std::string& address)
{
    try {
        // A thrown socket error becomes CONNECTION_ERROR. On success, unlike a disconnect, the
        // connection callback is not called.
        m_sub_socket->connect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not connect to " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
    }
    VORN_INFO("Out of band snapshot channel connected to " << address);
    return Error::NoError;
}

Error OutOfBandSnapshotChannel::disconnect_server(const std::string& address)
{
    try {
        m_sub_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
    }
    VORN_CATDEBUG(vorn::DEB_TRACE, "Disconnected out of band snapshot channel " << boost::uuids::to_string(get_id())
                                                                               << " from " << address);
    // The callback learns of the disconnect directly, once the socket has detached.
    m_connection_callback(false);
    return Error::NoError;
}

void OutOfBandSnapshotChannel::handle_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update)
{
    const std::string& topic = update->get_topic();
    // A topic no longer than the one-time prefix is dropped; a topic one byte longer leaves an
    // empty image topic.
    if (topic.size() <= ONE_TIME_TOPIC_LENGTH) {
        VORN_ERROR("Snapshot update with topic " << topic
                                                 << " contained subscribed topic with too few characters: expected at least "
                                                 << ONE_TIME_TOPIC_LENGTH << ", actual: " << topic.size());
        return;
    }
    auto record = std::make_unique<Message>();
    // Set before the image is decoded, so it names this request even when the image is dropped
    // later.
    m_current_one_time_topic.assign(topic, 0, ONE_TIME_TOPIC_LENGTH);
    // Byte 36 separates the one-time topic from the image's topic.
    record->assign_topic(topic.data() + ONE_TIME_TOPIC_LENGTH + 1, topic.size() - ONE_TIME_TOPIC_LENGTH - 1);
    if (!record->assign_data(update->get_message_binary(), m_allocator)) {
        // Not counted, so the engine reports the request's count as short.
        VORN_ERROR("Could not decode snapshot image for topic " << record->topic << " ("
                                                                << update->get_message_binary().size()
                                                                << " bytes); dropped");
        return;
    }
    // Topic fields are filled from the update's version after decoding, and a failure drops the
    // record uncounted.
    if (!record->populate_topic_fields(update->get_version())) {
        VORN_ERROR("Could not assign topic fields");
        return;
    }
    // An image is counted only once decoding and the topic fields have both succeeded, so the
    // count matches the records pushed.
    ++m_image_counts[m_current_one_time_topic];
    m_notify_queue.push(std::move(record));
}

void OutOfBandSnapshotChannel::handle_final_message(const std::shared_ptr<FinalSnapshotMessage>& message)
{
    // The request is over: its count goes with this message and is forgotten here.
    const auto found = m_image_counts.find(message->get_one_time_topic());
    // A request whose images all failed, or that had none, finds no entry and leaves the message's
    // count untouched.
    if (found != m_image_counts.end()) {
        message->set_actual_message_count(found->second);
        m_image_counts.erase(found);
    }
    // The final message is always forwarded, with or without a count.
    m_server_message_callback(message);
}

void OutOfBandSnapshotChannel::handle_bad_message_type(const std::shared_ptr<ServerMessage>& message)
{
    // Such messages are logged and otherwise ignored; nothing is queued or counted.
    VORN_ERROR("Message with unhandled type sent to out of band snapshot channel: " << *message);
}

} // namespace Korvane::Datafeed
