// The Phase 2 control thread ("Control Channel"): owns the server's TCP control port, a ROUTER
// on which clients send their requests, and the in-process ROUTER on which the publisher
// threads report.
//
// Of the client requests it serves the subscribe request. It finds the recorded topics that
// the requested topic names, spreads them over the publisher ports by load, reserves them,
// makes a one-time topic and answers with one subscribe permission per port used. The client
// subscribes to the one-time topic on each of those ports; every publisher that sees it
// reports here, and once every granted port has reported the thread tells each publisher what
// to stream and answers the client with the final subscribe response. A recorded topic can be
// granted once per run: it stays assigned to its port until the process ends.
//
// The only thread that changes the topic trie and the port bookkeeping; it shares the
// one-time-topic map with the publishers.
#pragma once

#include "channel_handler.h"
#include "market_data_channel_list.h"
#include "ott_map.h"
#include "topic_trie.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

namespace zmq {
class message_t;
class multipart_t;
} // namespace zmq

namespace qmx {
class ToolkitMessage;
} // namespace qmx

namespace replay {

class ControlChannelHandler : public ChannelHandler {
public:
    // Poll items of the thread, in poll order: publisher reports go first.
    enum Control { IN_CTRL = 0, OUT_CTRL = 1, SHUTDOWN = 2 };

    // The topics that one request or one report has moved.
    using ProcessedTopics = std::unordered_set<std::string>;

    // The base gets the name, the in-process context and hwm. The TCP control port lives in
    // external_context; the internal ROUTER (bound to internal_router_address) and the stop
    // socket in inproc_context.
    ControlChannelHandler(std::string channel_name, uint16_t port,
                          std::string internal_router_address,
                          std::shared_ptr<zmq::context_t> external_context,
                          std::shared_ptr<zmq::context_t> inproc_context, int hwm,
                          std::shared_ptr<OneTimeTopicMap> ott_to_real,
                          std::shared_ptr<MarketDataChannelList> market_data_ch_list,
                          std::shared_ptr<TopicTrie> topic_trie);
    ~ControlChannelHandler() override;

    // Everything below runs on the thread; public so that tests can drive one step at a time.

    // One client request as the external ROUTER delivered it: [connection id][request id]
    // [IV, empty in clear][JSON body]. Malformed frames get no reply; a body that does not
    // decode gets "REQUEST_FAIL_INVALID_REQUEST".
    void handle_external_control_message(zmq::socket_t& ctrl, zmq::multipart_t& msg);
    // Serves one decoded request; guid is the response key.
    void handle_external_control_message_helper(zmq::socket_t& ctrl,
                                                std::unique_ptr<qmx::ToolkitMessage>& tk_message,
                                                const boost::uuids::uuid& connection_id,
                                                zmq::message_t& request_id,
                                                const std::string& guid);
    // Undoes what a failed subscribe request assigned: the processed topics leave their
    // ports' pending sets and lose their ports; the one-time topic, when made, is forgotten.
    void rollback_subscribe_permission_request(TopicTrie::SymbolInfo& symbols,
                                               ProcessedTopics& processed,
                                               const std::string& one_time_topic);

    // One publisher report as the internal ROUTER delivered it: [publisher port as text]
    // [SUBSCRIBE_COMPLETE][one-time topic].
    void handle_internal_control_message(zmq::socket_t& in_ctrl, zmq::socket_t& out_ctrl,
                                         zmq::multipart_t& msg);
    // Sends the subscribe action response (the one-time topic in the frame of the topic
    // requested); false after an ERROR line "<name> <on_fail_message>" when it cannot be sent.
    bool send_subscribe_response(const boost::uuids::uuid& conn_id,
                                 const std::string& one_time_topic,
                                 const std::string& subscribe_state, std::string oss_guid,
                                 const std::string& real_topic, zmq::socket_t& out_ctrl,
                                 const std::string& on_fail_message);
    // Undoes the reporting port's move to streaming: its processed topics leave the port's
    // streaming set and the port's state returns to PENDING. Trie cells stay as they are.
    void rollback_subscribe_request(TopicTrie::SymbolInfo& symbols, ProcessedTopics& processed,
                                    const uint16_t& id_port,
                                    std::shared_ptr<TopicStatus> topic_status);

protected:
    void channel_thread() override;

private:
    // Whether a recorded topic that the request's topic names or prefixes holds a port.
    bool names_assigned_topic(const std::string& topic) const;
    // Answers a subscribe request with a refusal of its permission.
    void refuse_permission(zmq::socket_t& ctrl, const boost::uuids::uuid& connection_id,
                           zmq::message_t& request_id, const std::string& guid,
                           const std::string& topic, const std::string& code,
                           const char* on_fail_message);

    uint16_t m_port;
    std::string m_internal_ctrl_address;
    std::shared_ptr<zmq::context_t> m_external_context;
    std::shared_ptr<OneTimeTopicMap> m_ott_to_real;
    const std::shared_ptr<MarketDataChannelList> m_market_data_ch_list;
    std::shared_ptr<TopicTrie> m_topic_trie;
    // The canonical texts of the recorded topics whose trie cells this thread set to a port, in
    // byte order. A topic is granted once per run, so a request that names one of them is
    // refused; one ordered look-up finds it, before the request costs anything that grows with
    // what it matches. The cells stay the truth: this only refuses early what they refuse.
    std::set<std::string> m_assigned;
};

} // namespace replay
