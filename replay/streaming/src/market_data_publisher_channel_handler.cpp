#include "market_data_publisher_channel_handler.h"

#include "constants.h"
#include "memory_release.h"
#include "qmx_tools.h"
#include "replay_panic.h"
#include "server_messages.h"
#include "stream_messages.h"

#include <MD_Message.h>
#include <MD_MsgPrinter.h>
#include <vorn_log.h>

#include <boost/uuid/uuid_io.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace replay {
namespace {

// How long the thread waits in its poll while a subscriber's queue is full before it tries
// the pending message again; short, so that a slow reader is served at its own pace, yet the
// thread does not spin on a reader that has stopped.
constexpr std::chrono::milliseconds BLOCKED_RETRY{1};

// XPUB subscription message: one byte (1 subscribe, 0 unsubscribe), then the topic.
constexpr uint8_t SUBSCRIBE_BYTE = 1;
constexpr uint8_t UNSUBSCRIBE_BYTE = 0;

// Subscription messages handled in one pass at most, so that a peer that floods the port with
// them cannot keep the stream, the control thread's messages and the stop waiting for ever.
constexpr size_t SUBSCRIPTION_BATCH = 1000;

// Whether libzmq paired the frame with the pipe it came from: it does so for subscriptions and
// unsubscriptions only, which it recognises by a first byte of 1 or 0.
bool is_paired(const zmq::message_t& frame)
{
    return frame.size() > 0 &&
           (*frame.data<uint8_t>() == SUBSCRIBE_BYTE || *frame.data<uint8_t>() == UNSUBSCRIBE_BYTE);
}

} // namespace

MarketDataPublisherChannelHandler::MarketDataPublisherChannelHandler(
    std::string channel_name, uint16_t port, std::string control_address,
    std::shared_ptr<zmq::context_t> external_context,
    std::shared_ptr<zmq::context_t> inproc_context, int hwm,
    std::shared_ptr<OneTimeTopicMap> ott_to_real, const Cache& cache, uint32_t replay,
    uint16_t sequence_field)
    : ChannelHandler(std::move(channel_name), std::move(inproc_context), hwm),
      m_port(port),
      m_control_address(std::move(control_address)),
      m_external_context(std::move(external_context)),
      m_ott_to_real(std::move(ott_to_real)),
      m_cache(cache),
      m_replay(replay),
      m_sequence_field(sequence_field)
{
}

MarketDataPublisherChannelHandler::~MarketDataPublisherChannelHandler()
{
    stop();
}

void MarketDataPublisherChannelHandler::channel_thread()
{
    log_thread_started();

    zmq::socket_t pub(*m_external_context, zmq::socket_type::xpub);
    // No drop: a subscriber whose queue is full holds the message back rather than losing it;
    // the send then reports would-block and the thread retries it (send_part).
    pub.set(zmq::sockopt::xpub_nodrop, 1);
    pub.set(zmq::sockopt::xpub_manual, 1);
    pub.set(zmq::sockopt::rcvhwm, m_hwm);
    pub.set(zmq::sockopt::sndhwm, 5 * m_hwm);
    // An oversized frame drops its peer before it is buffered (a hostile size is not trusted).
    pub.set(zmq::sockopt::maxmsgsize, startup_options::MAX_SUBSCRIPTION_FRAME_BYTES);
    // Messages queued for a reader that has stopped must not hold up the end of the context.
    pub.set(zmq::sockopt::linger, 0);
    const std::string address = "tcp://*:" + std::to_string(m_port);
    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << ": starting Publisher on " << address);
    try {
        pub.bind(address);
    } catch (const zmq::error_t& e) {
        REPLAY_PANIC(m_channel_name << " failed to create publisher on port: " << m_port
                                    << ", error: " << e.what());
    }

    // Connection ends: what was queued for a reader that left is freed then, and its memory
    // is to be handed back (memory_release.h).
    const std::string monitor_address = "inproc://publisher-monitor-" + std::to_string(m_port);
    if (zmq_socket_monitor(pub.handle(), monitor_address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    zmq::socket_t monitor(*m_external_context, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(monitor_address);

    zmq::socket_t ctrl(*m_inproc_context, zmq::socket_type::dealer);
    // The control thread tells the publishers apart, and addresses them, by this id.
    ctrl.set(zmq::sockopt::routing_id, std::to_string(m_port));
    ctrl.set(zmq::sockopt::rcvhwm, m_hwm);
    ctrl.set(zmq::sockopt::sndhwm, m_hwm);
    ctrl.set(zmq::sockopt::linger, 0);
    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << ": starting Control on " << m_control_address);
    ctrl.connect(m_control_address);

    zmq::socket_t shutdown;
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  m_channel_name << ": starting Shutdown on " << m_shutdown_address);
    bind_shutdown_socket(shutdown);

    zmq::pollitem_t items[] = {{pub.handle(), 0, ZMQ_POLLIN, 0},
                               {ctrl.handle(), 0, ZMQ_POLLIN, 0},
                               {shutdown.handle(), 0, ZMQ_POLLIN, 0},
                               {monitor.handle(), 0, ZMQ_POLLIN, 0}};
    while (m_keep_running) {
        // A subscription that may still have gone to another connection holds every topic
        // back: the one it names may already be streaming (a client subscribing again).
        const size_t sent =
            has_unsettled_subscriptions() ? 0 : send_part(pub, startup_options::DEFAULT_BATCH);
        // Nothing to send: wait for a subscription, a control message or the stop. Blocked on
        // a full subscriber: wait a little, then retry. Otherwise only look, do not wait.
        std::chrono::milliseconds timeout{0};
        if (!has_work())
            timeout = std::chrono::milliseconds(-1);
        else if (sent == 0)
            timeout = BLOCKED_RETRY;
        int ready = 0;
        try {
            ready = zmq::poll(items, 4, timeout);
        } catch (const zmq::error_t& e) {
            // A signal delivered to this thread interrupts the wait; the next pass looks again.
            if (e.num() == EINTR)
                continue;
            throw;
        }
        // The poll found nothing waiting on the publisher socket: every subscription received
        // before went to its own sender.
        if ((items[PUB].revents & ZMQ_POLLIN) == 0)
            subscriptions_settled();
        if (ready == 0)
            continue;
        try {
            if (items[PUB].revents & ZMQ_POLLIN) {
                receive_subscriptions(pub, ctrl, SUBSCRIPTION_BATCH);
            } else if (items[CTRL].revents & ZMQ_POLLIN) {
                zmq::multipart_t msg;
                if (msg.recv(ctrl, ZMQ_DONTWAIT)) {
                    VORN_CATDEBUG(vorn::DEB_TRACE,
                                  m_channel_name << " received on Control: " << msg.str());
                    handle_control_message(msg);
                }
            } else if (items[SHUTDOWN].revents & ZMQ_POLLIN) {
                break;
            } else if (items[MONITOR].revents & ZMQ_POLLIN) {
                receive_connection_events(monitor);
            }
        } catch (const zmq::error_t& e) {
            log_zmq_failure(e);
        }
    }

    pub.close();
    ctrl.close();
    shutdown.close();
    monitor.close();
    log_thread_ending();
}

void MarketDataPublisherChannelHandler::receive_subscriptions(zmq::socket_t& pub,
                                                              zmq::socket_t& ctrl, size_t limit)
{
    for (size_t handled = 0; handled < limit; ++handled) {
        zmq::multipart_t msg;
        if (!msg.recv(pub, ZMQ_DONTWAIT)) {
            subscriptions_settled();
            return;
        }
        handle_publisher_message(pub, ctrl, msg);
    }
}

void MarketDataPublisherChannelHandler::receive_connection_events(zmq::socket_t& monitor)
{
    // An event is two frames: 16-bit event number and 32-bit value, then the endpoint.
    zmq::multipart_t event;
    while (event.recv(monitor, ZMQ_DONTWAIT)) {
        uint16_t number = 0;
        if (!event.empty() && event[0].size() >= sizeof number)
            std::memcpy(&number, event[0].data(), sizeof number);
        if (number == ZMQ_EVENT_DISCONNECTED)
            note_connection_ended();
        event.clear();
    }
}

void MarketDataPublisherChannelHandler::subscriptions_settled()
{
    m_unsettled.clear();
    m_unpaired = false;
}

void MarketDataPublisherChannelHandler::handle_publisher_message(zmq::socket_t& pub,
                                                                 zmq::socket_t& ctrl,
                                                                 zmq::multipart_t& msg)
{
    for (size_t i = 0; i < msg.size(); ++i) {
        // An unsubscription of a one-time topic whose subscription is not settled: its sender
        // may have left before that subscription was applied, and then it went to someone else.
        // Any frame counts: whether libzmq took it as an unsubscription is not ours to know.
        const zmq::message_t& frame = msg[i];
        if (frame.size() > 1 && *frame.data<uint8_t>() == UNSUBSCRIBE_BYTE) {
            const auto unsettled =
                m_unsettled.find(std::string(frame.data<char>() + 1, frame.size() - 1));
            if (unsettled != m_unsettled.end())
                withdraw(unsettled->second, unsettled->first);
        }
    }
    // Only a message of one frame is sure to be paired the same way libzmq reads it.
    if (msg.size() != 1 || !is_paired(msg[0]))
        m_unpaired = true;
    if (msg.size() != 1 || msg[0].size() < 2)
        return;
    const std::string frame = msg[0].to_string();
    const auto command = static_cast<uint8_t>(frame[0]);
    if (command == SUBSCRIBE_BYTE) {
        VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << " Received subscribe: " << frame);
        handle_subscribe(pub, ctrl, frame.substr(1));
    } else if (command == UNSUBSCRIBE_BYTE) {
        // The connection keeps what handle_subscribe gave it until it disconnects.
        VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << " Received unsubscribe: " << frame);
    } else {
        VORN_ERROR(m_channel_name << "Command [" << frame[0] << "] not understood.  [" << frame
                                  << "]");
    }
}

void MarketDataPublisherChannelHandler::handle_subscribe(zmq::socket_t& pub, zmq::socket_t& ctrl,
                                                         std::string one_time_topic)
{
    const std::shared_ptr<const TopicInfo> info = m_ott_to_real->get_topic_info(one_time_topic);
    if (!info) {
        VORN_ERROR(m_channel_name << " received invalid one time topic: " << one_time_topic
                                  << " ignoring");
        return;
    }
    if (m_unpaired) {
        VORN_WARN(m_channel_name << " cannot tell which connection subscribed to one time topic "
                                 << one_time_topic << " -- ignoring");
        return;
    }
    // Manual mode: this applies to the connection whose subscription was received last, the
    // client that just subscribed to the one-time topic, unless it has left already; the
    // subscription stays unsettled until that is ruled out. The real topic ends at a part
    // boundary, so as a prefix it takes exactly the topics it names.
    pub.set(zmq::sockopt::subscribe, info->m_real_topic);
    m_unsettled[one_time_topic] = info->m_real_topic;
    const std::string connection = boost::uuids::to_string(info->m_conn_id);
    VORN_INFO(m_channel_name << " subscribing connection " << connection << " to topic "
                             << info->m_real_topic);
    // Without waiting: once the control thread has stopped, a blocking send on a DEALER
    // without a peer would never return, and the thread would never see its own stop.
    SubscribeComplete complete(one_time_topic);
    if (complete.msg_frames() == 0 || !complete.send_message(ctrl, ZMQ_DONTWAIT)) {
        pub.set(zmq::sockopt::unsubscribe, info->m_real_topic);
        VORN_ERROR(m_channel_name << "failure to update internal state to stream "
                                  << info->m_real_topic << ", unsubscribing connection "
                                  << connection << " from topic" << info->m_real_topic);
    }
}

void MarketDataPublisherChannelHandler::handle_control_message(zmq::multipart_t& msg)
{
    const int type =
        msg.empty() || msg[message::HEADER].size() == 0 ? -1 : *msg[message::HEADER].data<uint8_t>();
    if (type == StreamMessage::SUBSCRIBE_TOPICS) {
        handle_complete_subscribe(msg);
        return;
    }
    VORN_ERROR(m_channel_name << " received unsupported ctrl message type " << type);
}

void MarketDataPublisherChannelHandler::handle_complete_subscribe(zmq::multipart_t& msg)
{
    std::vector<std::string> topics;
    if (!SubscribeTopics::topics(msg, topics)) {
        VORN_ERROR(m_channel_name << " received empty list of topics -- ignoring");
        return;
    }
    for (const std::string& topic : topics) {
        if (is_withdrawn(topic)) {
            VORN_WARN(m_channel_name << " received topic [" << topic
                                     << "] whose subscriber left -- ignoring");
            continue;
        }
        // A topic already in turn would be queued twice and its messages appended a second
        // time; it streams once, whoever names it again.
        if (m_streaming_cache.count(topic) != 0) {
            VORN_WARN(m_channel_name << " received topic [" << topic
                                     << "] already streaming -- ignoring");
            continue;
        }
        const auto cached = m_cache.find(topic);
        if (cached == m_cache.end()) {
            VORN_WARN(m_channel_name << " received topic [" << topic
                                     << "] not in cache -- ignoring");
            continue;
        }
        m_streaming_cache[topic] = &cached->second;
        m_streaming_order.insert(topic);
        m_streaming_topics.push_back(topic);
        VORN_INFO(m_channel_name << " added the following topic to stream " << topic);
    }
}

void MarketDataPublisherChannelHandler::withdraw(const std::string& real_topic,
                                                 const std::string& one_time_topic)
{
    if (!m_withdrawn.insert(real_topic).second)
        return;
    VORN_WARN(m_channel_name << " connection of one time topic " << one_time_topic
                             << " left before its subscription was settled, no longer streaming "
                             << real_topic);
    // The topics under it stop here and now; their places in the queue are dropped when they
    // come to the front (prepare_next finds them gone), so that a withdrawal costs what it
    // stops, not what the queue holds. A real topic closes its last part with "|", so those
    // under it are the ones that begin with it, together in byte order.
    auto it = m_streaming_order.lower_bound(real_topic);
    while (it != m_streaming_order.end() && it->compare(0, real_topic.size(), real_topic) == 0) {
        // The update in flight belongs to the topic at the front of the queue.
        if (!m_streaming_topics.empty() && m_streaming_topics.front() == *it)
            m_in_flight.reset();
        m_streaming_cache.erase(*it);
        m_qvd_seq_num.erase(*it);
        it = m_streaming_order.erase(it);
    }
}

bool MarketDataPublisherChannelHandler::is_withdrawn(const std::string& topic) const
{
    // The same rule as the XPUB's: a subscription takes every topic that begins with it. A
    // real topic is canonical, each part closed by "|", so one that begins this topic ends at
    // one of its "|": a look-up per part, however many were withdrawn.
    const std::string_view text(topic);
    for (size_t end = text.find(qmx_tools::TOPIC_DELIMITER); end != std::string_view::npos;
         end = text.find(qmx_tools::TOPIC_DELIMITER, end + 1))
        if (m_withdrawn.find(text.substr(0, end + 1)) != m_withdrawn.end())
            return true;
    return false;
}

size_t MarketDataPublisherChannelHandler::send_part(zmq::socket_t& pub, size_t limit)
{
    size_t sent = 0;
    while (sent < limit && has_work()) {
        if (!m_in_flight)
            prepare_next();
        if (!m_in_flight)
            continue; // the topic had no message and was finished
        bool done = false;
        try {
            done = m_in_flight->send_message(pub, ZMQ_DONTWAIT);
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                // The message cannot go out; it is counted as sent so that one bad message
                // cannot hold its port up forever.
                log_zmq_failure(e);
                done = true;
            }
        }
        if (!done)
            break; // a subscriber's queue is full: the message waits for the next pass
        complete_in_flight();
        ++sent;
    }
    return sent;
}

void MarketDataPublisherChannelHandler::prepare_next()
{
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  m_channel_name << " Currently " << m_streaming_topics.size() << " topics.");
    const std::string& topic = m_streaming_topics.front();
    const auto copies = m_streaming_cache.find(topic);
    if (copies == m_streaming_cache.end() || copies->second->empty()) {
        // The place of a withdrawn topic; or a topic without messages, never queued so, but
        // one must not divide by zero.
        m_qvd_seq_num.erase(topic);
        if (copies != m_streaming_cache.end()) {
            m_streaming_cache.erase(copies);
            m_streaming_order.erase(topic);
        }
        m_streaming_topics.pop_front();
        return;
    }
    const uint64_t n = m_qvd_seq_num[topic];
    const CachedMessages& cached = *copies->second;
    const size_t index = n % cached.size();
    const std::unique_ptr<MD::MD_Message> copy =
        MD::MD_Message::createFromBytes(cached.bytes(index), cached.bytes_size(index), m_alloc);
    if (!copy) {
        // The cache holds only bytes that name an encoding; a message that cannot be made is
        // counted as sent, as one that cannot go out is.
        VORN_ERROR(m_channel_name << " unable to rebuild message " << index << " of topic ["
                                  << topic << "] -- skipping");
        m_in_flight.reset();
        complete_in_flight();
        return;
    }
    MD::MD_Message& message = *copy;
    // The sequence number field is INT on the wire: it wraps as a 32-bit value would.
    (void)message.updateInt(m_sequence_field, static_cast<int>(static_cast<uint32_t>(n)));
    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << " publishing topic: " << topic
                                                  << " with message: \n"
                                                  << message);
    m_in_flight = std::make_unique<qmx::StreamingUpdate>(topic, message);
}

void MarketDataPublisherChannelHandler::complete_in_flight()
{
    m_in_flight.reset();
    const std::string topic = std::move(m_streaming_topics.front());
    m_streaming_topics.pop_front();
    const auto counter = m_qvd_seq_num.find(topic);
    const uint64_t next = ++counter->second;
    const auto copies = m_streaming_cache.find(topic);
    // The test follows the send: a replay count of 0 still sends the first message once.
    if (next >= static_cast<uint64_t>(m_replay) * copies->second->size()) {
        m_qvd_seq_num.erase(counter);
        m_streaming_cache.erase(copies);
        m_streaming_order.erase(topic);
        VORN_INFO(m_channel_name << " Topic [" << topic
                                 << "] has finished replaying, removing from queue");
        return;
    }
    m_streaming_topics.push_back(topic);
}

} // namespace replay
