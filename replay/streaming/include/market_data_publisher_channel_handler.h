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
//
// Which connection a manual subscription lands on is the XPUB's, not ours: setting ZMQ_SUBSCRIBE
// applies to the pipe that libzmq paired with the subscription message last received. That
// pairing is kept in a queue of its own beside the queue of received messages, and two things
// break it. A frame that is not a subscription takes no pipe of its own, so the frames received
// after it are paired with the pipes of later subscriptions, another client's among them. And a
// connection that leaves after its subscription was queued leaves a pointer to a freed pipe,
// whose memory the next connection may be given: the check libzmq makes (is the pipe still
// attached?) then finds the newcomer. Both last only while frames are queued: once the socket
// has nothing waiting, both queues are empty and the pairing starts afresh. And a connection
// that leaves always queues an unsubscription for each of its subscriptions behind them, before
// its pipe can be freed. So the thread refuses a subscription that a stray frame went before,
// holds its stream back while any subscription it applied may still be followed by its own
// unsubscription, and, when one is, stops streaming that real topic on this port for good: the
// grant was that connection's alone, and whoever may have been given it in its place must not
// receive it.
#pragma once

#include "cache.h"
#include "channel_handler.h"
#include "ott_map.h"

#include <MD_Message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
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
    enum MkdtPub { PUB = 0, CTRL = 1, SHUTDOWN = 2, MONITOR = 3 };

    // Per streaming topic: messages sent so far, which is also the next sequence number. 64
    // bits: replay count times line count can exceed any 32-bit counter.
    using QVDSeqTracker = std::unordered_map<std::string, uint64_t>;
    // The order in which the streaming topics take turns. A topic withdrawn while queued keeps
    // its place until it comes to the front, where it is dropped.
    using TopicQueue = std::deque<std::string>;

    // The base gets the name, the in-process context and hwm. The TCP port lives in
    // external_context; the control DEALER and the stop socket in inproc_context. cache must
    // stay unchanged while the thread runs; the thread streams copies of its messages, made
    // one at a time as each goes out.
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
    // Receives and handles the messages waiting on pub (subscriptions, unsubscriptions), at
    // most limit of them; stops early, and calls subscriptions_settled, when none is left.
    // Runs on the thread; public for tests.
    void receive_subscriptions(zmq::socket_t& pub, zmq::socket_t& ctrl, size_t limit);
    // pub has been seen with nothing waiting: every subscription applied before went to the
    // connection that sent it.
    void subscriptions_settled();
    // Whether a subscription was applied since pub last had nothing waiting; streaming waits
    // until it is settled.
    bool has_unsettled_subscriptions() const { return !m_unsettled.empty(); }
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
    void handle_publisher_message(zmq::socket_t& pub, zmq::socket_t& ctrl, zmq::multipart_t& msg);
    // Reads the events waiting on the publisher socket's monitor and notes connection ends.
    void receive_connection_events(zmq::socket_t& monitor);
    // Nobody may receive the topics under real_topic on this port any more.
    void withdraw(const std::string& real_topic, const std::string& one_time_topic);
    bool is_withdrawn(const std::string& topic) const;
    // Takes the next topic's next message, writes its sequence number and builds its update.
    void prepare_next();
    // The message in flight went out: count it and requeue or finish its topic.
    void complete_in_flight();

    uint16_t m_port;
    std::string m_control_address;
    std::shared_ptr<zmq::context_t> m_external_context;
    std::shared_ptr<OneTimeTopicMap> m_ott_to_real;
    const Cache& m_cache;
    // The cached messages of the topics this thread streams.
    std::unordered_map<std::string, const CachedMessages*> m_streaming_cache;
    // The same topics in byte order, so that a withdrawal finds those under a real topic
    // without walking the queue.
    std::set<std::string> m_streaming_order;
    // The message being prepared, rebuilt from cached bytes into storage of this thread's
    // pools: streaming costs no allocation per message.
    MD::MD_Message::Allocator m_alloc;
    QVDSeqTracker m_qvd_seq_num;
    TopicQueue m_streaming_topics;
    uint32_t m_replay;
    uint16_t m_sequence_field;
    // The update being sent, with its topic at the front of m_streaming_topics; kept while the
    // socket refuses it.
    std::unique_ptr<qmx::StreamingUpdate> m_in_flight;
    // One-time topic to real topic of the subscriptions applied since the publisher socket last
    // had nothing waiting: until it has, the connection that sent one may have left already.
    std::unordered_map<std::string, std::string> m_unsettled;
    // A frame that is not a subscription was received since the publisher socket last had
    // nothing waiting: later subscriptions cannot be told apart from other connections'.
    bool m_unpaired = false;
    // Real topics whose subscriber left before it was settled: they no longer stream here.
    // Transparent, so that a part of a topic is looked up without a copy.
    std::set<std::string, std::less<>> m_withdrawn;
};

} // namespace replay
