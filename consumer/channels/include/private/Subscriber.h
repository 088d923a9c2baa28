#pragma once

#include "private/AwaitedMarkers.h"
#include "private/ChannelOptions.h"
#include "private/DropCounter.h"
#include "private/EventBurst.h"
#include "private/LatencyTracker.h"
#include "private/PrefixIndex.h"
#include "private/RelayBatch.h"
#include "private/ServerMessages.h"
#include "private/ZmqComponent.h"
#include "private/ZmqOptions.h"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qmx {
class ZmqDecompressor;
}

namespace Korvane::Datafeed {

// Receives the market data of one publisher port of the server on an XSUB and fans every
// message out to the workers over an in-process PUB: one worker per message, chosen by a hash of
// its topic so that a topic always lands on the same worker, except SNAPSHOT_COMPLETE, which
// every worker gets. With compression on, every message from the XSUB is a batch that the
// decompression relay (on this component's poller) unpacks first.
//
// What a worker receives: [16 id bytes of the worker][one RelayBatch frame]. A burst of messages
// read in one go is staged per worker and sent as batches of up to RelayBatch::MAX_MESSAGES, in
// the order received, each message with its receive time (ns since the epoch); the burst's end
// sends what is staged, so a lone message waits for nothing.
//
// With a high-water mark of N in the options, the relay to each worker holds at least N
// messages and at most one batch more: a batch that finds N or more of its worker's messages not
// yet taken is dropped. Every message dropped on the relay, there or inside ZeroMQ, is added to
// the drop counter and reported by a WARN per burst of drops, written once the drops pause (or
// every report interval while they do not) and when the component stops. The sockets take the
// mark as it is, which, counting batches of at least one message each, leaves them room for what
// the bound lets through; whatever they drop all the same is counted too.
//
// Snapshot markers (SNAPSHOT_COMPLETE, which every worker gets, and SNAPSHOT_ERROR) are relayed
// by what they end. One that a snapshot pending on a worker waits for (awaited_markers names its
// one-time topic) passes every bound: the batch that holds it is never dropped at the mark.
// Any other is only worth a line to the engine, and a server can repeat it as fast as the network
// carries it, each worker taking its own copy: at most MAX_UNAWAITED_MARKERS_RELAYED of those
// are on their way to each worker, with a mark or without one, and the ones beyond are dropped
// and counted in WARN lines written once per burst (the first in full, the rest as a count).
//
// Requests: 0 connect and 1 disconnect [server endpoint without port], 2 subscribe and
// 3 unsubscribe [one-time topic]; sent on as XSUB subscription messages without blocking.
// 7 unset pending snapshot [one-time topic]: relayed to every worker as a withdrawal, behind
// everything relayed to it before, so that a worker ends the snapshot only once it has held back
// every update this subscriber took for it. No bound drops a withdrawal; one that ZeroMQ drops
// all the same at a full queue is sent again, and until it is through that worker is sent
// nothing else (what is dropped meanwhile is counted as usual).
//
// A subscriber made with drop_unheld takes only the live updates and images of what its grants
// hold: a subscribe that names the topic its one-time topic grants holds that topic (and every
// topic it is a byte prefix of), and the images of that one-time topic, until the one-time topic
// is unsubscribed. Any other update or image is dropped before it reaches a worker, and counted in
// an INFO line at the first drop of a burst and then at most every UNHELD_REPORT_INTERVAL.
//
// Threads: the component thread owns all three sockets; a monitor thread reports the XSUB's
// connection state to the connection callback.
class Subscriber : public ZmqComponent {
public:
    // Opens no socket. worker_ids must not be empty (throws std::invalid_argument): every
    // message needs a worker. hwm is kept for the engine's sake only; the sockets and the relay
    // take their high-water mark from options. latency_tracker, drops and awaited_markers may be
    // null (without the last, no marker is awaited).
    Subscriber(ConnectionCallback connection_callback, boost::uuids::uuid id, unsigned short port,
               const std::vector<boost::uuids::uuid>& worker_ids, int hwm, bool compression,
               const SocketFactorySet& factories, std::shared_ptr<LatencyTracker> latency_tracker,
               ZmqOptions options, std::shared_ptr<DropCounter> drops = nullptr, bool drop_unheld = false,
               std::shared_ptr<const AwaitedMarkers> awaited_markers = nullptr);
    ~Subscriber() override;

    // Where the workers' SUB sockets connect; fixed at construction.
    const std::string& pub_address() const { return m_pub_address; }
    unsigned short get_port() const { return m_port; }
    static std::string address_for_port(const std::string& host, unsigned short port);

    // The index into the worker ids that a message of this header type and topic frame goes to
    // (not used for SNAPSHOT_COMPLETE, which goes to all).
    static size_t worker_index(uint8_t type, const zmq::message_t& topic_frame, size_t worker_count);
    // Messages read from one socket before what was staged is sent.
    static constexpr size_t MAX_BURST = 256;
    // How long the relay to a worker drops nothing before its burst of drops is reported as over.
    static constexpr std::chrono::milliseconds RELAY_DROPS_PAUSE{500};
    static constexpr std::chrono::seconds UNHELD_REPORT_INTERVAL{10};
    // Snapshot markers that no pending snapshot waits for, on their way to one worker (staged,
    // or sent and not yet done with), beyond which further ones for it are dropped. A worker
    // hands such markers on to the engine while few wait there, and drops the rest.
    static constexpr uint64_t MAX_UNAWAITED_MARKERS_RELAYED = 1024;

protected:
    void init() override;
    void close_sockets() override;
    void after_poll() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    // The drops of the relay to one worker since the last WARN, and in all.
    struct RelayDrops {
        uint64_t total = 0;
        uint64_t unreported = 0;
        bool bursting = false;
        std::chrono::steady_clock::time_point last_report;
        std::chrono::steady_clock::time_point last_drop;
    };

    // Stages the message the Poller read and whatever more the socket holds, up to MAX_BURST,
    // then sends the staged batches.
    void relay_burst(qmx::ISocket& socket, zmq::multipart_t& first);
    void stage(zmq::multipart_t& message);
    void add_for_worker(size_t worker, zmq::multipart_t& message, uint64_t receive_time,
                        RelayBatch::Kind kind = RelayBatch::DATA);
    // A SNAPSHOT_COMPLETE to every worker that takes it, a SNAPSHOT_ERROR to the worker of its
    // topic.
    void relay_marker(zmq::multipart_t& message, uint64_t receive_time);
    // Whether one more unawaited marker may go to the worker; notes and reports the drop if not.
    bool takes_unawaited_marker(size_t worker, std::string_view one_time_topic);
    void send_batch(size_t worker);
    // Hands the batch out to the worker; the messages ZeroMQ dropped.
    size_t publish(size_t worker, RelayBatch* batch);
    void count_dropped(size_t worker, uint64_t count);
    void report_dropped(size_t worker, bool ongoing);
    void flush();
    void configure_socket_options(const std::shared_ptr<qmx::ISocket>& socket);
    Error send_subscription(bool subscribe, const zmq::message_t& topic);
    // The granted topics, each with the number of one-time topics that grant it.
    using Grants = std::map<std::string, size_t, std::less<>>;
    // A grant costs what its own topic costs, however many are held: the index changes only
    // when a topic's first grant comes or its last goes.
    void hold(const std::string& one_time_topic, const std::string& topic);
    void release(const std::string& one_time_topic);
    Grants::iterator grant(const std::string& topic);
    void ungrant(Grants::iterator granted);
    // Kept apart from the way of the updates that pass.
    [[gnu::noinline]] void drop_unheld(const zmq::message_t& topic);
    void relay_withdrawal(const std::string& one_time_topic);
    // Whether ZeroMQ took it.
    bool send_withdrawal(size_t worker, const std::string& one_time_topic);
    // Sends what the worker's queue would not take before, in order; whether all went.
    bool resend_withdrawals(size_t worker);

    ConnectionCallback m_connection_callback;
    std::shared_ptr<qmx::ISocket> m_sub_socket;
    std::shared_ptr<qmx::ISocket> m_pub_socket;
    std::shared_ptr<qmx::ISocket> m_decompression_socket;
    unsigned short m_port;
    std::string m_pub_address;
    std::vector<boost::uuids::uuid> m_worker_ids;
    [[maybe_unused]] int m_hwm; // stored, never applied (see the constructor)
    bool m_compression;
    std::shared_ptr<LatencyTracker> m_latency_tracker;
    std::shared_ptr<qmx::ZmqDecompressor> m_decompressor;
    ZmqOptions m_socket_options;
    MsgHeader m_header;
    std::shared_ptr<RelayBatchPool> m_batches;
    // The batch being filled for each worker, by index into m_worker_ids; null when none.
    std::vector<RelayBatch*> m_staged;
    zmq::multipart_t m_burst_message;
    // The relay's bound in messages per worker; 0 for none.
    uint64_t m_relay_bound = 0;
    std::shared_ptr<DropCounter> m_drops;
    // By index into m_worker_ids; how many of them have a burst of drops not yet reported.
    std::vector<RelayDrops> m_relay_drops;
    size_t m_open_bursts = 0;
    const bool m_drop_unheld;
    // One-time topic -> the topic it grants, whose one copy is the key in m_grants; the
    // granted topics as prefixes in m_held_topics, which the data path reads.
    Grants m_grants;
    std::map<std::string, Grants::iterator, std::less<>> m_held;
    PrefixIndex m_held_topics;
    uint64_t m_unheld_dropped = 0;
    uint64_t m_unheld_unreported = 0;
    std::chrono::steady_clock::time_point m_unheld_reported;
    std::shared_ptr<const AwaitedMarkers> m_awaited_markers;
    // The workers a marker goes to.
    std::vector<size_t> m_marker_workers;
    EventBurst m_unawaited_marker_drops;
    // By index into m_worker_ids: withdrawals not yet through to the worker, oldest first.
    std::vector<std::deque<std::string>> m_unsent_withdrawals;
    size_t m_unsent_withdrawal_count = 0;
};

} // namespace Korvane::Datafeed
