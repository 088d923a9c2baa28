#include "control_channel_handler.h"

#include "constants.h"
#include "replay_panic.h"
#include "server_messages.h"
#include "stream_messages.h"
#include "toolkit_messages.h"

#include <vorn_log.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace replay {
namespace {

// Replies and internal messages are sent without waiting. A client that stopped reading its
// control replies, or a peer that is gone, must never hold the one thread that serves every
// client and that has to see its stop; a reply that cannot be queued counts as not sent.
constexpr int SEND_FLAGS = ZMQ_DONTWAIT;

// ROUTER_MANDATORY makes a reply to an unknown routing id an error instead of a silent drop.
void set_router_options(zmq::socket_t& socket, int hwm)
{
    socket.set(zmq::sockopt::router_mandatory, 1);
    socket.set(zmq::sockopt::rcvhwm, hwm);
    socket.set(zmq::sockopt::sndhwm, hwm);
}

boost::uuids::uuid uuid_of(const std::string& bytes)
{
    boost::uuids::uuid id{};
    if (bytes.size() == id.size())
        std::memcpy(id.data, bytes.data(), id.size());
    return id;
}

} // namespace

ControlChannelHandler::ControlChannelHandler(
    std::string channel_name, uint16_t port, std::string internal_router_address,
    std::shared_ptr<zmq::context_t> external_context,
    std::shared_ptr<zmq::context_t> inproc_context, int hwm,
    std::shared_ptr<OneTimeTopicMap> ott_to_real,
    std::shared_ptr<MarketDataChannelList> market_data_ch_list,
    std::shared_ptr<TopicTrie> topic_trie)
    : ChannelHandler(std::move(channel_name), std::move(inproc_context), hwm),
      m_port(port),
      m_internal_ctrl_address(std::move(internal_router_address)),
      m_external_context(std::move(external_context)),
      m_ott_to_real(std::move(ott_to_real)),
      m_market_data_ch_list(std::move(market_data_ch_list)),
      m_topic_trie(std::move(topic_trie))
{
}

ControlChannelHandler::~ControlChannelHandler()
{
    stop();
}

void ControlChannelHandler::channel_thread()
{
    log_thread_started();

    zmq::socket_t in_ctrl(*m_inproc_context, zmq::socket_type::router);
    set_router_options(in_ctrl, m_hwm);
    in_ctrl.set(zmq::sockopt::linger, 0);
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  m_channel_name << ": starting Internal Control " << m_internal_ctrl_address);
    in_ctrl.bind(m_internal_ctrl_address);

    zmq::socket_t out_ctrl(*m_external_context, zmq::socket_type::router);
    set_router_options(out_ctrl, m_hwm);
    // A client's routing id is its session's connection id, and a client that connects again
    // (its connection dropped on the way, by a firewall say) comes back under the same id while
    // this end may still hold the old connection. Without the handover the ROUTER ignores the
    // newcomer for as long as the old one lives, and every request on it goes unanswered; with
    // it the new connection takes the id and the old one is closed.
    out_ctrl.set(zmq::sockopt::router_handover, 1);
    // An oversized frame drops its peer before it is buffered (a hostile size is not trusted).
    out_ctrl.set(zmq::sockopt::maxmsgsize, startup_options::MAX_CONTROL_FRAME_BYTES);
    // Replies queued for a client that stopped reading must not hold up the end of the context.
    out_ctrl.set(zmq::sockopt::linger, 0);
    const std::string address = "tcp://*:" + std::to_string(m_port);
    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << ": starting External Control on " << address);
    try {
        out_ctrl.bind(address);
    } catch (const zmq::error_t& e) {
        REPLAY_PANIC(m_channel_name << " failed to create control channel on port: " << m_port
                                    << ", error: " << e.what());
    }

    zmq::socket_t shutdown;
    VORN_CATDEBUG(vorn::DEB_TRACE,
                  m_channel_name << ": starting Shutdown on " << m_shutdown_address);
    bind_shutdown_socket(shutdown);

    zmq::pollitem_t items[] = {{in_ctrl.handle(), 0, ZMQ_POLLIN, 0},
                               {out_ctrl.handle(), 0, ZMQ_POLLIN, 0},
                               {shutdown.handle(), 0, ZMQ_POLLIN, 0}};
    while (m_keep_running) {
        try {
            if (zmq::poll(items, 3, std::chrono::milliseconds(-1)) == 0)
                continue;
            // One message per poll, publisher reports first.
            if (items[IN_CTRL].revents & ZMQ_POLLIN) {
                zmq::multipart_t msg;
                if (msg.recv(in_ctrl, ZMQ_DONTWAIT)) {
                    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name
                                                       << " received on Internal Control: "
                                                       << msg.str());
                    handle_internal_control_message(in_ctrl, out_ctrl, msg);
                }
            } else if (items[OUT_CTRL].revents & ZMQ_POLLIN) {
                zmq::multipart_t msg;
                if (msg.recv(out_ctrl, ZMQ_DONTWAIT)) {
                    VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name
                                                       << " received on External Control: "
                                                       << msg.str());
                    handle_external_control_message(out_ctrl, msg);
                }
            } else if (items[SHUTDOWN].revents & ZMQ_POLLIN) {
                break;
            }
        } catch (const zmq::error_t& e) {
            // A signal delivered to this thread interrupts the poll; that is no failure.
            if (e.num() != EINTR)
                log_zmq_failure(e);
        }
    }

    in_ctrl.close();
    out_ctrl.close();
    shutdown.close();
    log_thread_ending();
}

// ---- Subscribe requests ----

void ControlChannelHandler::handle_external_control_message(zmq::socket_t& ctrl,
                                                            zmq::multipart_t& msg)
{
    if (msg.size() < qmx::ToolkitMessage::FRAME_COUNT) {
        VORN_INFO("Incomplete message received, frame count is [" << msg.size()
                                                                  << "].  Ignoring it.");
        return;
    }
    boost::uuids::uuid connection_id{};
    if (!qmx::ToolkitMessageFactory::read_connection_id(msg, connection_id)) {
        VORN_ERROR("Cannot read the connection id from the message frame.");
        return;
    }
    boost::uuids::uuid request_uuid{};
    if (!qmx::ToolkitMessageFactory::read_request_id(msg, request_uuid)) {
        VORN_ERROR("Cannot read the request id from the message frame.");
        return;
    }
    const zmq::message_t& request_frame = msg[qmx::ToolkitMessage::REQ_ID_FRAME];
    zmq::message_t request_id(request_frame.data(), request_frame.size());
    const std::string key = qmx::ServerMessage::response_key(connection_id, request_uuid);

    std::unique_ptr<qmx::ToolkitMessage> tk_message =
        qmx::ToolkitMessageFactory::read_toolkit_message(msg, request_id, connection_id);
    if (!tk_message) {
        VORN_ERROR("[" << key << "] : " << qmx::RequestResponse::REQUEST_FAIL_INVALID_REQUEST
                       << " : Cannot decode message.");
        qmx::RequestResponse response(connection_id, request_id,
                                      qmx::RequestResponse::REQUEST_FAIL_INVALID_REQUEST, key);
        (void)response.send_message(ctrl, SEND_FLAGS);
        return;
    }
    handle_external_control_message_helper(ctrl, tk_message, connection_id, request_id, key);
    tk_message.reset();
}

void ControlChannelHandler::handle_external_control_message_helper(
    zmq::socket_t& ctrl, std::unique_ptr<qmx::ToolkitMessage>& tk_message,
    const boost::uuids::uuid& connection_id, zmq::message_t& request_id, const std::string& guid)
{
    if (tk_message->message_type() != qmx::ToolkitMessage::SUBSCRIBE_REQUEST) {
        VORN_ERROR("Received INVALID message type ["
                   << static_cast<char>(tk_message->message_type()) << "]");
        return;
    }
    // Only the topic matters here: the replay server sends neither snapshots nor compressed
    // batches, whatever the request asks for.
    const std::string topic = tk_message->get_value("topic");

    // A request that names no recorded topic, or one granted before, is refused first, with a
    // look-up per part and one in the granted topics: one client's refused requests, on the
    // thread that serves every client, must not cost what the recording holds under their topic.
    if (!m_topic_trie->has_topic(topic)) {
        refuse_permission(ctrl, connection_id, request_id, guid, topic,
                          qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL_INVALID_PRODUCT,
                          "failed to send subscribe fail invalid product");
        return;
    }
    if (names_assigned_topic(topic)) {
        // Nothing was assigned or made: the rollback has nothing to undo.
        refuse_permission(ctrl, connection_id, request_id, guid, topic,
                          qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL,
                          "failed to send subscribe permission fail");
        return;
    }

    TopicTrie::SymbolInfo symbols;
    if (!m_topic_trie->find_topic(topic, symbols)) {
        refuse_permission(ctrl, connection_id, request_id, guid, topic,
                          qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL_INVALID_PRODUCT,
                          "failed to send subscribe fail invalid product");
        return;
    }

    ProcessedTopics processed;
    PortSet ports;
    std::string one_time_topic;
    bool granted = true;
    // Each topic goes to the port that is least loaded once the topics before it are counted.
    for (auto& [symbol, cell] : symbols) {
        // Assigned by an earlier grant: a topic is granted once per run.
        if (!cell || *cell != startup_options::NONE_PORT) {
            granted = false;
            break;
        }
        uint16_t port = startup_options::NONE_PORT;
        if (!m_market_data_ch_list->calculate_next_port(port) ||
            !m_market_data_ch_list->add_pending_topic(port, symbol)) {
            granted = false;
            break;
        }
        *cell = port;
        m_assigned.insert(symbol);
        ports.insert(port);
        processed.insert(symbol);
    }
    if (granted)
        granted = m_ott_to_real->add_topic(
            topic, connection_id,
            std::string(static_cast<const char*>(request_id.data()), request_id.size()), ports,
            one_time_topic);
    if (granted) {
        for (const uint16_t port : ports) {
            qmx::SubscribePermissionResponse response(connection_id, request_id,
                                                      qmx::ServerMessage::OK, guid, topic, port);
            response.add_one_time_topic(one_time_topic);
            bool sent = false;
            try {
                sent = response.msg_size() != 0 && response.send_message(ctrl, SEND_FLAGS);
            } catch (const zmq::error_t& e) {
                // The client has gone: what it was granted is released like any other
                // failure, or its topics would stay reserved for nobody until the end of
                // the run.
                log_zmq_failure(e);
            }
            if (!sent) {
                granted = false;
                break;
            }
        }
    }
    if (granted)
        return; // completion follows when the publishers report (handle_internal_control_message)

    rollback_subscribe_permission_request(symbols, processed, one_time_topic);
    refuse_permission(ctrl, connection_id, request_id, guid, topic,
                      qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL,
                      "failed to send subscribe permission fail");
}

void ControlChannelHandler::refuse_permission(zmq::socket_t& ctrl,
                                              const boost::uuids::uuid& connection_id,
                                              zmq::message_t& request_id, const std::string& guid,
                                              const std::string& topic, const std::string& code,
                                              const char* on_fail_message)
{
    qmx::SubscribePermissionResponse response(connection_id, request_id, code, guid, topic);
    if (response.msg_size() == 0 || !response.send_message(ctrl, SEND_FLAGS))
        VORN_ERROR(m_channel_name << " " << on_fail_message);
}

bool ControlChannelHandler::names_assigned_topic(const std::string& topic) const
{
    // Canonical texts close every part with "|", so the topics a request names are exactly
    // those that begin with its canonical text ("7|EQ|" never takes "7|EQX|..."), and in byte
    // order they stand together from the first one not below it.
    const std::string canonical = TopicTrie::canonical_topic(topic);
    const auto first = m_assigned.lower_bound(canonical);
    return first != m_assigned.end() && first->compare(0, canonical.size(), canonical) == 0;
}

void ControlChannelHandler::rollback_subscribe_permission_request(TopicTrie::SymbolInfo& symbols,
                                                                  ProcessedTopics& processed,
                                                                  const std::string& one_time_topic)
{
    for (auto& [symbol, cell] : symbols) {
        if (symbol.empty() || processed.count(symbol) == 0 || !cell)
            continue;
        if (!m_market_data_ch_list->remove_pending_topic(*cell, symbol))
            VORN_WARN(m_channel_name
                      << " unable to remove pending topic as a part of rollback -- ignoring no-op");
        *cell = startup_options::NONE_PORT;
        m_assigned.erase(symbol);
    }
    if (!one_time_topic.empty())
        (void)m_ott_to_real->remove_topic(one_time_topic);
}

// ---- Publisher reports ----

void ControlChannelHandler::handle_internal_control_message(zmq::socket_t& in_ctrl,
                                                            zmq::socket_t& out_ctrl,
                                                            zmq::multipart_t& msg)
{
    const bool has_type = msg.size() > SubscribeComplete::HEADER &&
                          msg[SubscribeComplete::HEADER].size() != 0;
    const uint8_t type = has_type ? *msg[SubscribeComplete::HEADER].data<uint8_t>() : 0;
    if (!has_type || type != StreamMessage::SUBSCRIBE_COMPLETE) {
        VORN_ERROR(m_channel_name << " received unsupported internal message type "
                                  << (has_type ? static_cast<int>(type) : -1));
        return;
    }
    std::string one_time_topic;
    if (!SubscribeComplete::topic(msg, one_time_topic)) {
        VORN_ERROR(m_channel_name << " received message type " << static_cast<char>(type)
                                  << ", unable to extract subscription topic -- ignoring");
        return;
    }
    uint16_t id_port = startup_options::NONE_PORT;
    if (!SubscribeComplete::id_port(msg, id_port)) {
        VORN_ERROR(m_channel_name << " received message type " << static_cast<char>(type)
                                  << ", unable to extract port -- ignoring");
        return;
    }
    const std::shared_ptr<const TopicInfo> info = m_ott_to_real->get_topic_info(one_time_topic);
    if (!info) {
        // Without the topic information the client cannot be addressed.
        VORN_ERROR(m_channel_name << " received invalid ott " << one_time_topic
                                  << " -- ignoring subscription request");
        return;
    }
    const std::string key =
        qmx::ServerMessage::response_key(info->m_conn_id, uuid_of(info->m_request_id));
    const std::string& real_topic = info->m_real_topic;
    const std::string fail_text = "failed to send subscribe fail response";

    const std::shared_ptr<TopicStatus> status = m_ott_to_real->get_topic_status(one_time_topic);
    if (!status) {
        VORN_ERROR(m_channel_name << " failed to fetch status of " << one_time_topic
                                  << " -- ignoring subscription request");
        send_subscribe_response(info->m_conn_id, one_time_topic,
                                qmx::SubscribeActionResponse::SUBSCRIBE_FAIL, key, real_topic,
                                out_ctrl, fail_text);
        return;
    }
    if (status->is_streaming()) {
        send_subscribe_response(info->m_conn_id, one_time_topic,
                                qmx::SubscribeActionResponse::SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED,
                                key, real_topic, out_ctrl,
                                "failed to send subscribe fail already subscribed response");
        return;
    }

    TopicTrie::SymbolInfo symbols;
    if (!m_topic_trie->find_topic(real_topic, symbols)) {
        VORN_ERROR(m_channel_name << " received topic: " << real_topic
                                  << " with no matching tickers in cache -- ignoring");
        send_subscribe_response(info->m_conn_id, one_time_topic,
                                qmx::SubscribeActionResponse::SUBSCRIBE_FAIL, key, real_topic,
                                out_ctrl, fail_text);
        return;
    }

    ProcessedTopics processed;
    bool moved = true;
    for (auto& [symbol, cell] : symbols) {
        if (!cell || *cell == startup_options::NONE_PORT) {
            VORN_ERROR(m_channel_name << " attempted to set " << real_topic
                                      << " to streaming, but the following " << symbol
                                      << " has not been assigned a publisher port " << symbol);
            moved = false;
            break;
        }
        if (*cell != id_port)
            continue; // another port's publisher reports its own topics
        if (!m_market_data_ch_list->complete_pending_topic(id_port, symbol)) {
            VORN_ERROR(m_channel_name << " failure in attempting to set topic " << symbol
                                      << " to streaming");
            moved = false;
            break;
        }
        processed.insert(symbol);
    }
    if (moved && !status->set_status_pending_complete(id_port)) {
        VORN_ERROR(m_channel_name << " failed to process subscription status of topic "
                                  << real_topic << "," << one_time_topic);
        moved = false;
    }
    if (!moved) {
        rollback_subscribe_request(symbols, processed, id_port, status);
        send_subscribe_response(info->m_conn_id, one_time_topic,
                                qmx::SubscribeActionResponse::SUBSCRIBE_FAIL, key, real_topic,
                                out_ctrl, fail_text);
        return;
    }
    status->set_status_streaming();
    if (!status->is_streaming()) {
        VORN_CATDEBUG(vorn::DEB_TRACE,
                      m_channel_name << " will not set topic " << real_topic << ","
                                     << one_time_topic
                                     << " to streaming -- waiting for all subscribe message on "
                                        "all ports");
        return;
    }

    // Every port has seen the client: tell each publisher its topics, in port order.
    std::map<uint16_t, std::unordered_set<std::string>> by_port;
    for (const auto& [symbol, cell] : symbols)
        by_port[*cell].insert(symbol);
    for (const auto& [port, topics] : by_port) {
        SubscribeTopics subscribe_topics(port, topics);
        VORN_CATDEBUG(vorn::DEB_TRACE, m_channel_name << " sending SUBSCRIBE_COMPLETE "
                                                      << subscribe_topics.message().str());
        if (!subscribe_topics.send_message(in_ctrl, SEND_FLAGS)) {
            VORN_ERROR(m_channel_name << " failed to send subscribe success response, rolling "
                                         "back state before request received");
            rollback_subscribe_request(symbols, processed, id_port, status);
            send_subscribe_response(info->m_conn_id, one_time_topic,
                                    qmx::SubscribeActionResponse::SUBSCRIBE_FAIL, key,
                                    real_topic, out_ctrl, fail_text);
            return;
        }
    }
    if (!send_subscribe_response(info->m_conn_id, one_time_topic, qmx::ServerMessage::OK, key,
                                 real_topic, out_ctrl,
                                 "failed to send subscribe success response, rolling back state "
                                 "before request received"))
        rollback_subscribe_request(symbols, processed, id_port, status);
}

bool ControlChannelHandler::send_subscribe_response(const boost::uuids::uuid& conn_id,
                                                    const std::string& one_time_topic,
                                                    const std::string& subscribe_state,
                                                    std::string oss_guid,
                                                    const std::string& real_topic,
                                                    zmq::socket_t& out_ctrl,
                                                    const std::string& on_fail_message)
{
    qmx::SubscribeActionResponse response(conn_id, one_time_topic, subscribe_state, oss_guid,
                                          real_topic);
    if (response.msg_size() != 0 && response.send_message(out_ctrl, SEND_FLAGS))
        return true;
    VORN_ERROR(m_channel_name << " " << on_fail_message);
    return false;
}

void ControlChannelHandler::rollback_subscribe_request(TopicTrie::SymbolInfo& symbols,
                                                       ProcessedTopics& processed,
                                                       const uint16_t& id_port,
                                                       std::shared_ptr<TopicStatus> topic_status)
{
    for (const auto& [symbol, cell] : symbols) {
        if (cell && *cell == id_port && processed.count(symbol) != 0)
            (void)m_market_data_ch_list->remove_streaming_topic(id_port, symbol);
    }
    if (topic_status)
        (void)topic_status->set_status_pending(id_port);
}

} // namespace replay
