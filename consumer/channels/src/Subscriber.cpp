#include "private/Subscriber.h"

#include "private/ConsumerUtils.h"

#include "private/ChannelFrames.h"
#include "private/NotifyQueue.h"
#include "private/RelayBatch.h"

#include "Lz4Compressor.h"
#include "ZmqDecompressor.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Korvane::Datafeed {

Subscriber::Subscriber(ConnectionCallback connection_callback, boost::uuids::uuid id, unsigned short port,
                       const std::vector<boost::uuids::uuid>& worker_ids, int hwm, bool compression,
                       const SocketFactorySet& factories, std::shared_ptr<LatencyTracker> latency_tracker,
                       ZmqOptions options, std::shared_ptr<DropCounter> drops, bool drop_unheld,
                       std::shared_ptr<const AwaitedMarkers> awaited_markers)
    : ZmqComponent("Subscriber", id, factories),
      m_connection_callback(std::move(connection_callback)),
      m_port(port),
      m_pub_address("inproc://" + id_text() + "PubAddr"),
      m_worker_ids(worker_ids),
      m_hwm(hwm),
      m_compression(compression),
      m_latency_tracker(std::move(latency_tracker)),
      m_socket_options(options),
      m_batches(std::make_shared<RelayBatchPool>(worker_ids.size())),
      m_drops(std::move(drops)),
      m_drop_unheld(drop_unheld),
      m_awaited_markers(std::move(awaited_markers))
{
    if (m_worker_ids.empty())
        throw std::invalid_argument("Subscriber needs at least one worker");
    m_staged.assign(m_worker_ids.size(), nullptr);
    m_relay_drops.assign(m_worker_ids.size(), RelayDrops());
    m_unsent_withdrawals.resize(m_worker_ids.size());
    if (m_socket_options.high_watermark && *m_socket_options.high_watermark > 0)
        m_relay_bound = static_cast<uint64_t>(*m_socket_options.high_watermark);
    if (!m_connection_callback)
        m_connection_callback = [](bool) {};
}

Subscriber::~Subscriber()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~Subscriber()");
    stop();
    // The relay unregisters its socket from the poller, which no thread polls any more.
    m_decompressor.reset();
    // Only a burst cut short by a throw that never reached its flush leaves one: closing its
    // frame gives it back.
    for (RelayBatch* batch : m_staged)
        if (batch != nullptr)
            (void)RelayBatch::into_frame(batch);
}

std::string Subscriber::address_for_port(const std::string& host, unsigned short port)
{
    return host + ":" + std::to_string(port);
}

void Subscriber::configure_socket_options(const std::shared_ptr<qmx::ISocket>& socket)
{
    m_socket_options.apply(socket);
    const int linger = 0;
    socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
}

void Subscriber::init()
{
    // Made whether compression is on or not: the engine may not know in advance, and an idle
    // relay costs one in-process socket.
    m_decompressor = std::make_shared<qmx::ZmqDecompressor>(factories().socket_factory, poller(),
                                                            std::make_shared<qmx::Lz4Compressor>());

    m_pub_socket = factories().socket_factory->create_shared(ZMQ_PUB);
    m_socket_options.apply(m_pub_socket);
    const int linger = 0;
    m_pub_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    m_sub_socket = factories().socket_factory->create_shared(ZMQ_XSUB);
    m_socket_options.max_frame_size = MAX_DATA_FRAME_SIZE;
    configure_socket_options(m_sub_socket);

    // Both ends are served by this thread; a limit would only drop batches between them.
    m_decompression_socket = factories().socket_factory->create_shared(ZMQ_PAIR);
    const int unlimited = 0;
    m_decompression_socket->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    m_decompression_socket->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof unlimited);
    m_decompression_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    m_decompression_socket->connect(m_decompressor->get_address());

    register_poll_item(id_text() + "DecompressionSocket", m_decompression_socket,
                       [this](zmq::multipart_t& message) { relay_burst(*m_decompression_socket, message); });
    register_poll_item(id_text() + "SubSocket", m_sub_socket, [this](zmq::multipart_t& message) {
        if (!m_compression) {
            relay_burst(*m_sub_socket, message);
            return;
        }
        if (!m_decompression_socket->send(message, 0))
            VORN_ERROR("Unable to send message");
    });

    // ZeroMQ reports a connection only to a monitor that watched the socket before it
    // connected, and the first connect comes as a request right after start() returns.
    watch_connection(m_sub_socket, m_connection_callback);

    m_pub_socket->bind(m_pub_address);
}

void Subscriber::close_sockets()
{
    // The last word on drops that no later turn of the loop will report.
    for (size_t worker = 0; worker < m_relay_drops.size(); ++worker)
        if (m_relay_drops[worker].bursting)
            report_dropped(worker, false);
    m_open_bursts = 0;
    if (m_sub_socket)
        m_sub_socket->close();
    if (m_pub_socket)
        m_pub_socket->close();
    if (m_decompression_socket)
        m_decompression_socket->close();
}

Error Subscriber::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&)
{
    int32_t type = 0;
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame");
    const size_t frames = request.size();
    switch (type) {
    case CONNECT:
    case DISCONNECT:
    case SUBSCRIBE:
    case UNSUBSCRIBE:
        if (frames < 2)
            return wrong_args(type, frames);
        break;
    case UNSET_PENDING_SNAP:
        if (frames < 2)
            return wrong_args(type, frames);
        relay_withdrawal(request[1].to_string());
        return Error::NoError;
    default:
        VORN_ERROR("Unknown request type '" << type << "' sent to Subscriber");
        return Error(Error::UNHANDLED_REQUEST, "Unknown request type: " + std::to_string(type));
    }

    if (type == SUBSCRIBE || type == UNSUBSCRIBE) {
        const bool subscribe = type == SUBSCRIBE;
        // Held before the server can send a first update of it, released before the last
        // one the consumer takes.
        const std::string one_time_topic = m_drop_unheld ? request[1].to_string() : std::string();
        if (m_drop_unheld && subscribe && frames > 4)
            hold(one_time_topic, request[4].to_string());
        else if (m_drop_unheld && !subscribe)
            release(one_time_topic);
        const Error error = send_subscription(subscribe, request[1]);
        if (m_drop_unheld && subscribe && error != Error::NoError)
            release(one_time_topic);
        return error;
    }

    const std::string address = address_for_port(qmx::peekstr(request, 1), m_port);
    const std::string uuid = boost::uuids::to_string(get_id());
    if (type == CONNECT) {
        try {
            m_sub_socket->connect(address);
        } catch (const zmq::error_t& e) {
            VORN_ERROR("Can not connect to " << address << ": " << e.what());
            return Error(Error::CONNECTION_ERROR, "Can not connect to " + address);
        }
        VORN_CATDEBUG(vorn::DEB_TRACE, "Connected subscriber " << uuid << " to " << address);
        return Error::NoError;
    }
    try {
        m_sub_socket->disconnect(address);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Can not disconnect from " << address << ": " << e.what());
        return Error(Error::CONNECTION_ERROR, "Can not disconnect to " + address);
    }
    m_connection_callback(false);
    VORN_CATDEBUG(vorn::DEB_TRACE, "Disconnected subscriber " << uuid << " from " << address);
    return Error::NoError;
}

Error Subscriber::send_subscription(bool subscribe, const zmq::message_t& topic)
{
    return ConsumerUtils::send_subscription(*m_sub_socket, subscribe, topic.to_string(), "Subscriber",
                                            boost::uuids::to_string(get_id()) + " (port " + std::to_string(m_port) + ")");
}

void Subscriber::hold(const std::string& one_time_topic, const std::string& topic)
{
    const auto held = m_held.find(one_time_topic);
    if (held != m_held.end() && held->second->first == topic)
        return;
    const Grants::iterator granted = grant(topic);
    if (held != m_held.end()) {
        ungrant(held->second);
        held->second = granted;
        return;
    }
    try {
        m_held.emplace(one_time_topic, granted);
    } catch (...) {
        // The request fails: its grant must not stay counted.
        ungrant(granted);
        throw;
    }
}

void Subscriber::release(const std::string& one_time_topic)
{
    const auto held = m_held.find(one_time_topic);
    if (held == m_held.end())
        return;
    ungrant(held->second);
    m_held.erase(held);
}

Subscriber::Grants::iterator Subscriber::grant(const std::string& topic)
{
    const auto [granted, added] = m_grants.try_emplace(topic, 0);
    if (added) {
        try {
            m_held_topics.add(topic, 0);
        } catch (...) {
            m_grants.erase(granted);
            throw;
        }
    }
    ++granted->second;
    return granted;
}

void Subscriber::ungrant(Grants::iterator granted)
{
    if (--granted->second != 0)
        return;
    m_held_topics.remove(granted->first);
    m_grants.erase(granted);
}

void Subscriber::drop_unheld(const zmq::message_t& topic)
{
    ++m_unheld_dropped;
    ++m_unheld_unreported;
    // Only drops read the clock.
    const auto now = std::chrono::steady_clock::now();
    if (m_unheld_dropped != 1 && now - m_unheld_reported < UNHELD_REPORT_INTERVAL)
        return;
    VORN_INFO(id_text() << " (port " << m_port << ") dropped " << m_unheld_unreported
                        << " updates of topics that no subscription holds, the last of "
                        << ConsumerUtils::log_excerpt(topic.to_string()) << "; " << m_unheld_dropped << " in all");
    m_unheld_unreported = 0;
    m_unheld_reported = now;
}

void Subscriber::relay_withdrawal(const std::string& one_time_topic)
{
    for (size_t worker = 0; worker < m_worker_ids.size(); ++worker) {
        // Behind what is staged; a request comes between bursts, which leave nothing staged.
        if (m_staged[worker] != nullptr)
            send_batch(worker);
        const bool clear = resend_withdrawals(worker);
        if (clear && send_withdrawal(worker, one_time_topic))
            continue;
        if (clear)
            VORN_WARN(id_text() << " (port " << m_port << ") could not yet relay the end of the snapshot of "
                                << ConsumerUtils::log_excerpt(one_time_topic) << " to Worker "
                                << boost::uuids::to_string(m_worker_ids[worker])
                                << ", whose queue is full: it goes as soon as the queue takes it");
        m_unsent_withdrawals[worker].push_back(one_time_topic);
        ++m_unsent_withdrawal_count;
    }
}

bool Subscriber::send_withdrawal(size_t worker, const std::string& one_time_topic)
{
    RelayBatch* batch = m_batches->take();
    zmq::multipart_t withdrawal;
    withdrawal.addstr(one_time_topic);
    batch->add(withdrawal, 0, RelayBatch::WITHDRAWAL);
    return publish(worker, batch) == 0;
}

bool Subscriber::resend_withdrawals(size_t worker)
{
    std::deque<std::string>& unsent = m_unsent_withdrawals[worker];
    while (!unsent.empty()) {
        if (!send_withdrawal(worker, unsent.front()))
            return false;
        unsent.pop_front();
        --m_unsent_withdrawal_count;
    }
    return true;
}

size_t Subscriber::worker_index(uint8_t type, const zmq::message_t& topic_frame, size_t worker_count)
{
    const auto* bytes = topic_frame.data<unsigned char>();
    size_t offset = 0;
    // An image goes where the live updates of its topic go: hash only the topic after the
    // one-time topic and its separator.
    if (type == ServerMessages::SNAPSHOT_UPDATE && topic_frame.size() > ChannelFrames::SNAPSHOT_TOPIC_OFFSET)
        offset = ChannelFrames::SNAPSHOT_TOPIC_OFFSET;
    return ChannelFrames::topic_hash(bytes + offset, topic_frame.size() - offset) % worker_count;
}

void Subscriber::relay_burst(qmx::ISocket& socket, zmq::multipart_t& first)
{
    // Whatever was staged goes out even when a receive throws: the Poller logs the error and
    // reads on, and a batch left staged would wait for the next burst.
    try {
        stage(first);
        for (size_t read = 1; read < MAX_BURST; ++read) {
            if (!socket.recv(m_burst_message, ZMQ_DONTWAIT))
                break;
            if (!m_burst_message.empty())
                stage(m_burst_message);
        }
    } catch (...) {
        flush();
        throw;
    }
    flush();
}

void Subscriber::stage(zmq::multipart_t& message)
{
    if (message.size() < 2) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    if (!ChannelFrames::read_header(message[1], m_header)) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with bad metadata: " << message.str());
        return;
    }
    if (m_drop_unheld && m_header.type == ServerMessages::STREAMING_UPDATE &&
        m_held_topics.longest_prefix_of(std::string_view(message[0].data<char>(), message[0].size())) ==
            PrefixIndex::NONE) {
        drop_unheld(message[0]);
        return;
    }
    // An image names its one-time topic first; one too short for it is the Worker's to report.
    if (m_drop_unheld && m_header.type == ServerMessages::SNAPSHOT_UPDATE &&
        message[0].size() >= ChannelFrames::ONE_TIME_TOPIC_SIZE &&
        m_held.find(std::string_view(message[0].data<char>(), ChannelFrames::ONE_TIME_TOPIC_SIZE)) == m_held.end()) {
        drop_unheld(message[0]);
        return;
    }
    const uint64_t receive_time = ChannelFrames::now_ns();
    if (m_latency_tracker)
        m_latency_tracker->process_latency(LatencyTracker::SUBSCRIBER, static_cast<uint64_t>(m_header.timestamp),
                                           receive_time);

    if (m_header.type == ServerMessages::SNAPSHOT_COMPLETE || m_header.type == ServerMessages::SNAPSHOT_ERROR) {
        relay_marker(message, receive_time);
        return;
    }
    const size_t worker =
        m_worker_ids.size() == 1 ? 0 : worker_index(m_header.type, message[0], m_worker_ids.size());
    add_for_worker(worker, message, receive_time);
}

void Subscriber::relay_marker(zmq::multipart_t& message, uint64_t receive_time)
{
    // [topic][header][request id][one-time topic]...: the topic frame names the one-time topic
    // too, and stands in for an empty one as it does for the engine.
    const zmq::message_t& named = message.size() > 3 && message[3].size() > 0 ? message[3] : message[0];
    const std::string_view one_time_topic(named.data<char>(), named.size());
    const bool awaited = m_awaited_markers && m_awaited_markers->awaited(one_time_topic);
    m_marker_workers.clear();
    if (m_header.type == ServerMessages::SNAPSHOT_COMPLETE) {
        // Every worker must see the end of the snapshot, after what it was sent before it.
        for (size_t worker = 0; worker < m_worker_ids.size(); ++worker)
            if (awaited || takes_unawaited_marker(worker, one_time_topic))
                m_marker_workers.push_back(worker);
    } else {
        const size_t worker =
            m_worker_ids.size() == 1 ? 0 : worker_index(m_header.type, message[0], m_worker_ids.size());
        if (awaited || takes_unawaited_marker(worker, one_time_topic))
            m_marker_workers.push_back(worker);
    }
    if (m_marker_workers.empty())
        return;
    const RelayBatch::Kind kind = awaited ? RelayBatch::AWAITED_MARKER : RelayBatch::UNAWAITED_MARKER;
    // Only the extra workers cost a copy.
    for (size_t i = 0; i + 1 < m_marker_workers.size(); ++i) {
        zmq::multipart_t copy = message.clone();
        add_for_worker(m_marker_workers[i], copy, receive_time, kind);
    }
    add_for_worker(m_marker_workers.back(), message, receive_time, kind);
}

bool Subscriber::takes_unawaited_marker(size_t worker, std::string_view one_time_topic)
{
    const RelayBatch* staged = m_staged[worker];
    if (m_batches->markers_out(worker) + (staged != nullptr ? staged->unawaited_markers() : 0) <
        MAX_UNAWAITED_MARKERS_RELAYED)
        return true;
    const EventBurst::Note note = m_unawaited_marker_drops.note();
    if (note.counted > 0)
        VORN_WARN(id_text() << " (port " << m_port << ") dropped " << note.counted
                            << " more snapshot markers that no pending snapshot waits for"
                            << (note.ongoing ? ", and is still dropping them" : ""));
    if (note.opens)
        VORN_WARN(id_text() << " (port " << m_port << ") dropped a snapshot marker for one time topic "
                            << ConsumerUtils::log_excerpt(std::string(one_time_topic))
                            << ", which no pending snapshot waits for, on its way to Worker "
                            << boost::uuids::to_string(m_worker_ids[worker]) << ": " << MAX_UNAWAITED_MARKERS_RELAYED
                            << " such markers are already on their way there");
    return false;
}

void Subscriber::add_for_worker(size_t worker, zmq::multipart_t& message, uint64_t receive_time,
                                RelayBatch::Kind kind)
{
    RelayBatch*& batch = m_staged[worker];
    if (batch == nullptr)
        batch = m_batches->take();
    batch->add(message, receive_time, kind);
    if (batch->full())
        send_batch(worker);
}

void Subscriber::flush()
{
    for (size_t worker = 0; worker < m_staged.size(); ++worker)
        if (m_staged[worker] != nullptr)
            send_batch(worker);
}

void Subscriber::send_batch(size_t worker)
{
    RelayBatch* staged = m_staged[worker];
    m_staged[worker] = nullptr;
    // Nothing overtakes a withdrawal: what it ends would hold on to what came after it.
    const bool behind_withdrawal = !m_unsent_withdrawals[worker].empty() && !resend_withdrawals(worker);
    // A marker that a pending snapshot waits for is never dropped here: without it, the topic's
    // updates would be held until the snapshot's time-out.
    if (behind_withdrawal ||
        (m_relay_bound != 0 && !staged->awaited() && m_batches->out(worker) >= m_relay_bound)) {
        const uint64_t count = staged->size();
        // Its frame, closed at once, gives the batch back.
        (void)RelayBatch::into_frame(staged);
        count_dropped(worker, count);
        return;
    }
    if (const size_t dropped = publish(worker, staged); dropped != 0)
        count_dropped(worker, dropped);
}

size_t Subscriber::publish(size_t worker, RelayBatch* batch)
{
    m_batches->hand_out(batch, worker);
    // The frame owns the batch from here on, whether ZeroMQ delivers it or drops it.
    zmq::message_t frame = RelayBatch::into_frame(batch);
    const boost::uuids::uuid& id = m_worker_ids[worker];
    zmq::message_t address(&*id.begin(), id.size());
    // A PUB never blocks: a batch it cannot queue for the worker it drops, and closes in the
    // send.
    RelayBatch::DropWatch watch;
    (void)m_pub_socket->send(address, ZMQ_SNDMORE);
    (void)m_pub_socket->send(frame, 0);
    // A frame the socket did not take is closed here, as a drop.
    frame = zmq::message_t();
    return watch.dropped();
}

void Subscriber::count_dropped(size_t worker, uint64_t count)
{
    if (m_drops)
        m_drops->add(count);
    RelayDrops& drops = m_relay_drops[worker];
    drops.total += count;
    drops.unreported += count;
    // Only drops read the clock, never a batch that is sent.
    drops.last_drop = std::chrono::steady_clock::now();
    if (!drops.bursting) {
        drops.bursting = true;
        drops.last_report = drops.last_drop;
        ++m_open_bursts;
    }
}

void Subscriber::after_poll()
{
    if (m_unsent_withdrawal_count != 0)
        for (size_t worker = 0; worker < m_unsent_withdrawals.size(); ++worker)
            (void)resend_withdrawals(worker);
    if (m_open_bursts == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds interval(NotifyQueueLimits::s_drop_report_interval_ms.load());
    for (size_t worker = 0; worker < m_relay_drops.size(); ++worker) {
        RelayDrops& drops = m_relay_drops[worker];
        if (!drops.bursting)
            continue;
        // A pause in the drops ends the burst: under a steady overload they come every turn,
        // and a WARN per turn would flood the log.
        if (now - drops.last_drop >= RELAY_DROPS_PAUSE) {
            report_dropped(worker, false);
            drops.bursting = false;
            --m_open_bursts;
        } else if (now - drops.last_report >= interval) {
            report_dropped(worker, true);
            drops.last_report = now;
        }
    }
}

void Subscriber::report_dropped(size_t worker, bool ongoing)
{
    RelayDrops& drops = m_relay_drops[worker];
    if (drops.unreported == 0)
        return;
    // Without a bound only a worker that is not (or no longer) there loses batches.
    std::ostringstream bound;
    if (m_relay_bound != 0)
        bound << " at its queue's bound of " << m_relay_bound;
    VORN_WARN("Dropped " << drops.unreported << " records for the relay from " << id_text() << " to Worker"
                         << boost::uuids::to_string(m_worker_ids[worker]) << bound.str()
                         << (ongoing ? " (still dropping: the records are not being taken)" : "") << "; "
                         << drops.total << " dropped there in all");
    drops.unreported = 0;
}

} // namespace Korvane::Datafeed
