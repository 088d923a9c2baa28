#include "private/Worker.h"

#include "private/ChannelFrames.h"
#include "private/ConsumerUtils.h"
#include "private/RelayBatch.h"

#include "MD_Optimizer.h"
#include "vorn_log.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

std::string instrument_key(const std::string& symbol, const std::string& iso)
{
    std::string key;
    key.reserve(symbol.size() + 1 + iso.size());
    key += symbol;
    key += '-';
    key += iso;
    return key;
}

// Typed reads that take a field of another type (or one the field map cannot type) for an
// absent one: the message library would refuse the read with a diagnostic for every message.
bool read_int64(const MD::MD_Message& message, MD::MD_Message::FieldID id, int64_t& value)
{
    MD::MD_Message::TypeID type = 0;
    int size = 0;
    return message.getDataPtr(id, type, size) != nullptr && type == MD::DATATYPES::INT64 &&
           message.getInt64(id, value);
}

bool read_string(const MD::MD_Message& message, MD::MD_Message::FieldID id, std::string& value)
{
    MD::MD_Message::TypeID type = 0;
    int size = 0;
    return message.getDataPtr(id, type, size) != nullptr && type == MD::DATATYPES::STRING &&
           message.getString(id, value);
}

} // namespace

Worker::Worker(ServerMessageCallback server_message_callback, SnapshotCompleteCallback snapshot_complete_callback,
               boost::uuids::uuid id, int hwm, const SocketFactorySet& factories,
               std::shared_ptr<LatencyTracker> latency_tracker, std::shared_ptr<qmx::TimerManager> timers,
               std::shared_ptr<DropCounter> drops, std::shared_ptr<AwaitedMarkers> awaited_markers)
    : ZmqComponent("Worker", id, factories),
      m_server_message_callback(std::move(server_message_callback)),
      m_snapshot_complete_callback(std::move(snapshot_complete_callback)),
      m_hwm(hwm),
      m_allocator(),
      m_latency_tracker(std::move(latency_tracker)),
      m_timers(std::move(timers)),
      m_awaited_markers(std::move(awaited_markers))
{
    if (hwm > 0)
        m_notify_queue.set_capacity(static_cast<size_t>(hwm), id_text(), std::move(drops));
}

Worker::~Worker()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~Worker()");
    stop();
    // A Worker that goes leaves no one-time topic awaited on its account.
    if (m_awaited_markers)
        for (const auto& [one_time_topic, alias] : m_aliases)
            if (alias.shown_awaited)
                m_awaited_markers->remove(one_time_topic);
}

int Worker::get_fd() const
{
    return m_notify_queue.get_fd();
}

bool Worker::swap(RecordBatch& out)
{
    return m_notify_queue.swap(out);
}

void Worker::init()
{
    if (!m_notify_queue.init(m_timers)) {
        // The process is the application's: the consumer being built fails instead, and its
        // constructor throws this on.
        VORN_PANIC_NOEXIT("Unable to create worker notify queue");
        throw std::runtime_error("Unable to create worker notify queue");
    }

    m_sub_socket = factories().socket_factory->create_shared(ZMQ_SUB);
    // Each subscriber prefixes a message with the id of the worker it chose; this worker takes
    // only its own.
    const boost::uuids::uuid id = get_id();
    m_sub_socket->setsockopt(ZMQ_SUBSCRIBE, &*id.begin(), id.size());
    const int linger = 0;
    m_sub_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    // The subscribers bound what they relay in messages; batches hold at least one each, so
    // the mark leaves room for all of it.
    m_sub_socket->setsockopt(ZMQ_RCVHWM, &m_hwm, sizeof m_hwm);
    m_sub_socket->setsockopt(ZMQ_SNDHWM, &m_hwm, sizeof m_hwm);
    register_poll_item(id_text() + "SubSocket", m_sub_socket,
                       [this](zmq::multipart_t& message) { on_subscriber_message(message); });
}

void Worker::close_sockets()
{
    if (m_sub_socket)
        m_sub_socket->close();
}

void Worker::on_subscriber_message(zmq::multipart_t& message)
{
    if (message.size() == 2) {
        if (RelayBatch* batch = RelayBatch::from_frame(message[1])) {
            if (batch->withdrawal()) {
                for (size_t i = 0; i < batch->size(); ++i)
                    unset_pending_snapshot(batch->frames(i)[0].to_string());
                message.clear();
                return;
            }
            for (size_t i = 0; i < batch->size(); ++i)
                on_relayed(batch->frames(i), batch->frame_count(i), batch->receive_time(i));
            flush_staged();
            // Given back at once: until then its messages count against the relay's bound.
            message.clear();
            return;
        }
    }
    if (message.size() < 4) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with too few frames: " << message.str());
        return;
    }
    // One message on its own: [id][frames][receive time].
    m_single.clear();
    for (size_t i = 1; i + 1 < message.size(); ++i)
        m_single.push_back(std::move(message[i]));
    on_relayed(m_single.data(), m_single.size(), ChannelFrames::read_receive_time(message[message.size() - 1]));
    flush_staged();
}

void Worker::flush_staged()
{
    // One taking of the queue's lock for everything one input message gave.
    if (!m_staged.empty())
        m_notify_queue.push_all(m_staged);
}

std::string Worker::describe(const zmq::message_t* frames, size_t count)
{
    zmq::multipart_t copy;
    for (size_t i = 0; i < count; ++i)
        copy.addmem(frames[i].data(), frames[i].size());
    return copy.str();
}

void Worker::on_relayed(zmq::message_t* frames, size_t count, uint64_t receive_time)
{
    if (count < 2) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with too few frames: " << describe(frames, count));
        return;
    }
    if (!ChannelFrames::read_header(frames[1], m_header)) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with bad metadata: " << describe(frames, count));
        return;
    }
    if (m_latency_tracker)
        m_latency_tracker->process_latency(LatencyTracker::WORKER, static_cast<uint64_t>(m_header.timestamp),
                                           receive_time);
    switch (m_header.type) {
    case ServerMessages::STREAMING_UPDATE:
        on_streaming_update(frames, count, receive_time);
        break;
    case ServerMessages::SNAPSHOT_UPDATE:
        on_snapshot_update(frames, count, receive_time);
        break;
    default:
        on_server_message(frames, count, receive_time);
        break;
    }
}

std::unique_ptr<Message> Worker::new_record(uint64_t receive_time) const
{
    auto record = std::make_unique<Message>();
    record->server_time = m_header.timestamp;
    record->receive_time = static_cast<int64_t>(receive_time);
    return record;
}

void Worker::on_streaming_update(zmq::message_t* frames, size_t count, uint64_t receive_time)
{
    if (count < 3) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with too few frames: " << describe(frames, count));
        return;
    }
    std::unique_ptr<Message> record = new_record(receive_time);
    record->assign_topic(frames[0]);
    if (!record->assign_data(frames[2], m_allocator)) {
        VORN_ERROR("Failed to parse data as MD_Message");
        return;
    }
    if (!record->populate_topic_fields(m_header.version)) {
        VORN_ERROR("Cannot parse message topic: " << log_excerpt(record->topic));
        return;
    }
    MessageQueue* pending = m_pending_snapshots.empty() ? nullptr : pending_for(record->topic);
    // A held update is judged at completion by the time the server generated it, which the
    // stamp below replaces with the send time; keep it first.
    std::optional<int64_t> genesis;
    if (pending != nullptr) {
        int64_t value = 0;
        if (read_int64(*record->message, MSG_GENESIS, value))
            genesis = value;
    }
    // Asked first: the message library would refuse an id the field map lacks, or gives another
    // type, with a diagnostic per message.
    const bool mapped = Message::genesis_writable();
    const bool stamped = mapped && record->message->updateInt64(MSG_GENESIS, m_header.timestamp);
    if (!mapped) {
        // One report for the process names every field the map lacks.
        Message::report_field_map_gap();
    } else if (!stamped && !m_genesis_stamp_failed) {
        m_genesis_stamp_failed = true;
        VORN_ERROR(id_text() << ": cannot set MSG_GENESIS (" << MSG_GENESIS
                             << ") on live updates of another encoding or type; such updates are delivered "
                                "without the send time. This is reported once");
    }
    if (pending != nullptr) {
        pending->enqueue(record, genesis);
        // record now holds what a full queue gave up, and drops it here.
        return;
    }
    m_staged.push_back(std::move(record));
}

MessageQueue* Worker::pending_for(std::string_view topic)
{
    auto found = m_pending_snapshots.find(topic);
    if (found != m_pending_snapshots.end())
        return found->second.get();
    // The topic itself ends in "|" as a rule; that candidate was looked up already.
    size_t end = topic.size();
    if (end > 0 && topic[end - 1] == '|')
        --end;
    while (end > 0) {
        const size_t bar = topic.rfind('|', end - 1);
        if (bar == std::string_view::npos)
            break;
        found = m_pending_snapshots.find(topic.substr(0, bar + 1));
        if (found != m_pending_snapshots.end())
            return found->second.get();
        end = bar;
    }
    return nullptr;
}

void Worker::on_snapshot_update(zmq::message_t* frames, size_t count, uint64_t receive_time)
{
    if (count < 5) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Received message with too few frames: " << describe(frames, count));
        return;
    }
    const zmq::message_t& subject = frames[3];
    if (subject.size() <= ChannelFrames::ONE_TIME_TOPIC_SIZE) {
        VORN_ERROR("Snapshot update with topic " << log_excerpt(frames[0].to_string())
                                                 << " contained subscribed topic with too few characters: expected at least "
                                                 << ChannelFrames::ONE_TIME_TOPIC_SIZE << ", actual: " << subject.size());
        return;
    }
    const auto* text = subject.data<char>();
    m_current_one_time_topic.assign(text, ChannelFrames::ONE_TIME_TOPIC_SIZE);
    std::unique_ptr<Message> record = new_record(receive_time);
    // Byte 36 separates the one-time topic from the image's topic.
    record->assign_topic(text + ChannelFrames::SNAPSHOT_TOPIC_OFFSET,
                         subject.size() - ChannelFrames::SNAPSHOT_TOPIC_OFFSET);

    const auto alias = m_aliases.find(m_current_one_time_topic);
    if (alias == m_aliases.end())
        return;
    const auto pending = m_pending_snapshots.find(alias->second.topic);
    // Not, or no longer, pending here: a late image of a finished snapshot.
    if (pending == m_pending_snapshots.end())
        return;
    const std::string& topic = alias->second.topic;
    MessageQueue& queue = *pending->second;

    if (!record->assign_data(frames[4], m_allocator)) {
        VORN_ERROR("Failed to parse data as MD_Message");
        return;
    }
    if (!record->populate_topic_fields(m_header.version)) {
        VORN_ERROR("Could not assign topic fields");
        return;
    }
    queue.received_snapshot();
    int64_t genesis = 0;
    if (!read_int64(*record->message, MSG_GENESIS, genesis)) {
        VORN_WARN("Snapshot message for " << topic << " missing MSG_GENESIS");
        return;
    }
    std::string symbol;
    if (!read_string(*record->message, VENDOR_SYMBOL, symbol) || symbol.empty()) {
        VORN_WARN("Snapshot message for " << topic << " missing VENDOR_SYMBOL");
        return;
    }
    std::string iso;
    if (!read_string(*record->message, ISO_CODE, iso) || iso.empty()) {
        VORN_WARN("Snapshot message for " << topic << " missing ISO_CODE");
        return;
    }
    queue.set_last_timestamp(instrument_key(symbol, iso), genesis);
    m_staged.push_back(std::move(record));
}

void Worker::on_server_message(zmq::message_t* frames, size_t count, uint64_t receive_time)
{
    // The parsers read the frames as they came, the receive time last.
    zmq::multipart_t message;
    for (size_t i = 0; i < count; ++i)
        message.add(std::move(frames[i]));
    message.addmem(&receive_time, sizeof receive_time);
    std::shared_ptr<const ServerMessage> parsed = ServerMessage::build(message, ServerMessages::STREAMING);
    if (!parsed) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Bad message from server: " << message.str());
        return;
    }
    // Every Worker relays its own copy of each marker, and a publisher can send markers as fast
    // as the network carries them. One that ends a snapshot pending here or on another Worker
    // always goes on: the engine counts every Worker's copy, this one's too when its pending
    // snapshot could not be set, however many snapshots are pending. The others are only worth
    // their line, and only a few at a time may wait for the engine.
    if (const auto* marker = dynamic_cast<const FinalSnapshotMessage*>(parsed.get());
        marker != nullptr && !awaits(marker_one_time_topic(*marker)) &&
        !(m_awaited_markers && m_awaited_markers->awaited(marker_one_time_topic(*marker)))) {
        parsed = track_unawaited(std::move(parsed), *marker);
        if (!parsed)
            return;
    }
    if (m_server_message_callback)
        m_server_message_callback(std::move(parsed));
}

std::shared_ptr<const ServerMessage> Worker::track_unawaited(std::shared_ptr<const ServerMessage> parsed,
                                                             const FinalSnapshotMessage& marker)
{
    if (m_unawaited_markers_waiting->load() >= MAX_UNAWAITED_MARKERS_WAITING) {
        const EventBurst::Note note = m_unawaited_marker_drops.note();
        if (note.counted > 0)
            VORN_WARN(id_text() << " dropped " << note.counted << " more snapshot markers that no pending snapshot "
                                << "waits for" << (note.ongoing ? ", and is still dropping them" : ""));
        if (note.opens)
            VORN_WARN(id_text() << " dropped a snapshot marker for one time topic "
                                << log_excerpt(marker_one_time_topic(marker)) << ", which no pending snapshot waits for: "
                                << MAX_UNAWAITED_MARKERS_WAITING << " such markers are already waiting for the engine");
        return nullptr;
    }
    std::shared_ptr<std::atomic<size_t>> waiting = m_unawaited_markers_waiting;
    ++*waiting;
    const ServerMessage* raw = parsed.get();
    // Should the tracked pointer not be made, its deleter runs at once and undoes the count.
    return std::shared_ptr<const ServerMessage>(raw, [held = std::move(parsed), waiting](const ServerMessage*) {
        --*waiting;
    });
}

const std::string& Worker::marker_one_time_topic(const FinalSnapshotMessage& marker)
{
    // The topic frame carries the one-time topic as well; the engine falls back to it alike.
    return marker.get_one_time_topic().empty() ? marker.get_topic() : marker.get_one_time_topic();
}

bool Worker::awaits(const std::string& one_time_topic) const
{
    const auto alias = m_aliases.find(one_time_topic);
    return alias != m_aliases.end() && m_pending_snapshots.count(alias->second.topic) != 0;
}

Error Worker::handle_control_message(zmq::multipart_t& request, zmq::multipart_t&)
{
    int32_t type = 0;
    if (!read_request_type(request, type))
        return Error(Error::INVALID_ARGUMENT, "Invalid request type frame");
    const size_t frames = request.size();
    switch (type) {
    case CONNECT:
    case DISCONNECT: {
        if (frames < 2)
            return wrong_args(type, frames);
        const std::string address = qmx::peekstr(request, 1);
        try {
            if (type == CONNECT)
                m_sub_socket->connect(address);
            else
                m_sub_socket->disconnect(address);
        } catch (const zmq::error_t& e) {
            VORN_ERROR("Worker unable to connect to " << address << ": " << e.what());
            return Error(Error::CONNECTION_ERROR, "Worker unable to connect to " + address);
        }
        return Error::NoError;
    }
    case SNAPSHOT_COMPLETE: {
        std::string topic;
        unsigned count = 0;
        const Error outcome = handle_snapshot_complete(request, topic, count);
        // A Worker never told of the snapshot knows no topic for it: the one-time topic is what
        // lets the engine count this answer with the others.
        if (topic.empty() && frames >= 2)
            topic = qmx::peekstr(request, 1);
        if (m_snapshot_complete_callback)
            m_snapshot_complete_callback(topic, count, outcome);
        return Error::NoError;
    }
    case SET_PENDING_SNAP: {
        if (frames < 4)
            return wrong_args(type, frames);
        if (request[3].size() != sizeof(uint32_t))
            return Error(Error::INVALID_ARGUMENT,
                         "Snapshot queue capacity must be 4 bytes, not " + std::to_string(request[3].size()));
        uint32_t capacity = 0;
        std::memcpy(&capacity, request[3].data(), sizeof capacity);
        set_pending_snapshot(qmx::peekstr(request, 1), qmx::peekstr(request, 2), capacity);
        return Error::NoError;
    }
    case UNSET_PENDING_SNAP:
        if (frames < 2)
            return wrong_args(type, frames);
        unset_pending_snapshot(qmx::peekstr(request, 1));
        return Error::NoError;
    default:
        VORN_ERROR("Unknown request type '" << type << "' sent to Worker");
        return Error(Error::UNHANDLED_REQUEST, "Unknown request type: " + std::to_string(type));
    }
}

void Worker::report_dropped(const std::string& topic, const MessageQueue& queue)
{
    if (queue.dropped() > 0)
        VORN_WARN("Snapshot queue for " << topic << " was full: " << queue.dropped()
                                        << " held updates were dropped, oldest first");
}

void Worker::set_pending_snapshot(const std::string& one_time_topic, const std::string& topic, unsigned capacity)
{
    auto queue = std::make_shared<MessageQueue>(capacity);
    const auto existing = m_pending_snapshots.find(topic);
    if (existing != m_pending_snapshots.end()) {
        VORN_WARN("Worker was already pending snapshots for topic " << topic);
        report_dropped(topic, *existing->second);
        m_pending_snapshots.erase(existing);
    }
    m_pending_snapshots.emplace(topic, std::move(queue));
    m_pending_owners[topic] = one_time_topic;
    const auto alias = m_aliases.find(one_time_topic);
    if (alias != m_aliases.end()) {
        VORN_WARN("One time topic " << one_time_topic << " already existed as an alias for " << alias->second.topic
                                    << ", but will be updated to " << topic);
        retarget_alias(alias, topic);
    } else {
        add_alias(one_time_topic, topic);
    }
    // The topic is pending now: every one-time topic that names it is awaited, this one among them.
    show_awaited_of_topic(topic);
}

void Worker::unset_pending_snapshot(const std::string& one_time_topic)
{
    const auto alias = m_aliases.find(one_time_topic);
    if (alias == m_aliases.end())
        return;
    const std::string& topic = alias->second.topic;
    const auto pending = m_pending_snapshots.find(topic);
    // A snapshot of the topic set since under another one-time topic is not this one's to end:
    // the end of a withdrawn subscription can come after its topic was subscribed again.
    const auto owner = m_pending_owners.find(topic);
    if (pending != m_pending_snapshots.end() &&
        (owner == m_pending_owners.end() || owner->second == one_time_topic)) {
        report_dropped(topic, *pending->second);
        m_pending_snapshots.erase(pending);
        if (owner != m_pending_owners.end())
            m_pending_owners.erase(owner);
        show_awaited_of_topic(topic);
    }
    remove_alias(alias);
}

Worker::Aliases::iterator Worker::add_alias(const std::string& one_time_topic, const std::string& topic)
{
    const auto alias = m_aliases.emplace(one_time_topic, Alias{topic}).first;
    try {
        m_aliases_by_topic.emplace(alias->second.topic, alias->first);
    } catch (...) {
        m_aliases.erase(alias);
        throw;
    }
    return alias;
}

void Worker::retarget_alias(Aliases::iterator alias, const std::string& topic)
{
    // The views of the old topic go before the string they view changes.
    m_aliases_by_topic.erase({alias->second.topic, alias->first});
    alias->second.topic = topic;
    m_aliases_by_topic.emplace(alias->second.topic, alias->first);
}

void Worker::remove_alias(Aliases::iterator alias)
{
    if (alias->second.shown_awaited && m_awaited_markers)
        m_awaited_markers->remove(alias->first);
    m_aliases_by_topic.erase({alias->second.topic, alias->first});
    m_aliases.erase(alias);
}

void Worker::show_awaited(Aliases::value_type& alias)
{
    if (!m_awaited_markers)
        return;
    const bool awaited = m_pending_snapshots.count(alias.second.topic) != 0;
    if (awaited == alias.second.shown_awaited)
        return;
    if (awaited)
        m_awaited_markers->add(alias.first);
    else
        m_awaited_markers->remove(alias.first);
    alias.second.shown_awaited = awaited;
}

void Worker::show_awaited_of_topic(std::string_view topic)
{
    if (!m_awaited_markers)
        return;
    for (auto by_topic = m_aliases_by_topic.lower_bound({topic, std::string_view()});
         by_topic != m_aliases_by_topic.end() && by_topic->first == topic; ++by_topic)
        show_awaited(*m_aliases.find(by_topic->second));
}

Error Worker::handle_snapshot_complete(zmq::multipart_t& request, std::string& topic, unsigned& count)
{
    if (request.size() < 2)
        return Error(Error::INVALID_ARGUMENT, "Wrong number of args to SNAPSHOT_COMPLETE: " + std::to_string(request.size()));
    const std::string one_time_topic = qmx::peekstr(request, 1);
    const auto alias = m_aliases.find(one_time_topic);
    if (alias == m_aliases.end())
        return Error(Error::INVALID_ARGUMENT, "One time topic " + one_time_topic + " not found in map");
    topic = alias->second.topic;
    const auto pending = m_pending_snapshots.find(topic);
    if (pending == m_pending_snapshots.end())
        return Error(Error::INVALID_ARGUMENT, "Topic " + topic + " was not waiting on snapshots");
    // Kept alive here: delivering may not touch the map, but the erase below must not pull the
    // queue from under the loop.
    const std::shared_ptr<MessageQueue> queue = pending->second;
    count = static_cast<unsigned>(queue->snapshots_received());
    report_dropped(topic, *queue);

    std::unique_ptr<Message> record;
    std::optional<int64_t> genesis;
    std::string symbol;
    std::string iso;
    while (queue->dequeue(record, genesis)) {
        // Compared with the image's MSG_GENESIS as the server wrote it: the update's own field
        // from before the send-time stamp, never the stamp itself.
        bool placeable = true;
        if (!genesis) {
            VORN_WARN("Queued message for " << topic << " missing MSG_GENESIS");
            placeable = false;
        }
        if (!record->message || !read_string(*record->message, VENDOR_SYMBOL, symbol)) {
            VORN_WARN("Queued message for " << topic << " missing VENDOR_SYMBOL");
            placeable = false;
        }
        if (!record->message || !read_string(*record->message, ISO_CODE, iso)) {
            VORN_WARN("Queued message for " << topic << " missing ISO_CODE");
            placeable = false;
        }
        if (placeable && queue->get_last_timestamp(instrument_key(symbol, iso)) < *genesis)
            m_notify_queue.push(std::move(record));
        record.reset();
    }
    m_pending_snapshots.erase(topic);
    m_pending_owners.erase(topic);
    show_awaited_of_topic(topic);
    return Error::NoError;
}

} // namespace Korvane::Datafeed
