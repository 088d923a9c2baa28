// A Phase 2 publisher thread: owns one TCP publisher port (a ZeroMQ XPUB with manual
// subscriptions) and streams the cached topics that the control thread assigns to it.
//
// A client never subscribes to a real topic itself. It subscribes to the one-time topic it was
// granted; the publisher sees that subscription (manual mode hands every subscription to the
// thread instead of applying it), subscribes that client's connection to the real topic in its
// place and reports to the control thread. Once every port of the grant has reported, the
// control thread names the topics this port is to stream, and the publisher sends them in
// turn, one message of each topic at a time, each topic replay-count times over, with a
// running sequence number written into every message.
#pragma once

#include "cache.h"
#include "channel_handler.h"
#include "ott_map.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace zmq {
class multipart_t;
} // namespace zmq

namespace qmx {
class StreamingUpdate;
} // namespace qmx

namespace replay {

class MarketDataPublisherChannelHandler : public ChannelHandler {
public:
    // Poll items of the thread.
    enum MkdtPub { PUB = 0, CTRL = 1, SHUTDOWN = 2 };

    // Per streaming topic: messages sent so far, which is also the next sequence number. 64
    // bits: replay count times line count can exceed any 32-bit counter.
    using QVDSeqTracker = std::unordered_map<std::string, uint64_t>;
    // The order in which the streaming topics take turns.
    using TopicQueue = std::deque<std::string>;

    // The base gets the name, the in-process context and hwm. The TCP port lives in
    // external_context; the control DEALER and the stop socket in inproc_context. cache must
    // stay unchanged while the thread runs; the thread streams copies of its messages.
    // sequence_field is the field map's id of the sequence number (an INT field).
    MarketDataPublisherChannelHandler(std::string channel_name, uint16_t port,
                                      std::string control_address,
                                      std::shared_ptr<zmq::context_t> external_context,
                                      std::shared_ptr<zmq::context_t> inproc_context, int hwm,
                                      std::shared_ptr<OneTimeTopicMap> ott_to_real,
                                      const Cache& cache, uint32_t replay,
                                      uint16_t sequence_field);
    ~MarketDataPublisherChannelHandler() override;

    // A client subscribed to one_time_topic on pub: subscribe its connection to the real
    // topic and report to the control thread on ctrl. Runs on the thread; public for tests.
    void handle_subscribe(zmq::socket_t& pub, zmq::socket_t& ctrl, std::string one_time_topic);
    // A message from the control thread.
    void handle_control_message(zmq::multipart_t& msg);
    // A subscribe-topics message: queue every listed cached topic for streaming.
    void handle_complete_subscribe(zmq::multipart_t& msg);

    // One send part of a pass: up to limit messages, fewer when the queue runs empty or pub
    // would block (a subscriber's queue is full); the number sent. A message that would block
    // stays pending and goes first next time, so no subscriber misses or reorders it.
    size_t send_part(zmq::socket_t& pub, size_t limit);
    // Whether anything waits to be sent.
    bool has_work() const { return m_in_flight != nullptr || !m_streaming_topics.empty(); }

    uint16_t port() const { return m_port; }

protected:
    void channel_thread() override;

private:
    // One message received on the publisher socket: a subscription or unsubscription.
    void handle_publisher_message(zmq::socket_t& pub, zmq::socket_t& ctrl);
    // Takes the next topic's next message, writes its sequence number and builds its update.
    void prepare_next();
    // The message in flight went out: count it and requeue or finish its topic.
    void complete_in_flight();

    uint16_t m_port;
    std::string m_control_address;
    std::shared_ptr<zmq::context_t> m_external_context;
    std::shared_ptr<OneTimeTopicMap> m_ott_to_real;
    const Cache& m_cache;
    // This thread's own copies of the messages of the topics it streams.
    Cache m_streaming_cache;
    QVDSeqTracker m_qvd_seq_num;
    TopicQueue m_streaming_topics;
    uint32_t m_replay;
    uint16_t m_sequence_field;
    // The update being sent, with its topic at the front of m_streaming_topics; kept while the
    // socket refuses it.
    std::unique_ptr<qmx::StreamingUpdate> m_in_flight;
};

} // namespace replay
