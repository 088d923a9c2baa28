#pragma once

#include "private/AwaitedMarkers.h"
#include "private/ChannelOptions.h"
#include "private/DropCounter.h"
#include "private/EventBurst.h"
#include "private/IDataQueue.h"
#include "private/LatencyTracker.h"
#include "private/Message.h"
#include "private/MessageQueue.h"
#include "private/NotifyQueue.h"
#include "private/ServerMessages.h"
#include "private/ZmqComponent.h"

#include "MD_Message.h"

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmx {
class TimerManager;
}

namespace Korvane::Datafeed {

// Decodes the market data that the subscriber channels route to it into data records, with
// buffers from pools of its own, and hands them to the collector through its notify queue.
//
// It also keeps a subscription's snapshot ahead of its live updates: while a snapshot of a topic
// is pending, live updates of that topic (or of a topic below it) wait in a MessageQueue; the
// images go out at once and the generation time of each instrument's last image is kept. At
// completion the held updates newer than their instrument's image go out, the rest are dropped.
//
// Input (from a subscriber): [16 id bytes][RelayBatch frame], a batch of messages each with its
// receive time; or one message as [16 id bytes][server message frames][receive time, 8 bytes].
// A batch of withdrawals ends the pending snapshots of their one-time topics, as request 7 does,
// but in line with the updates the subscriber relayed before it.
// Live update: [topic][header][data]; image: [topic][header][request id][subject][data]; any
// other type is a server message for the server-message callback. A snapshot marker that ends no
// snapshot pending here goes there too: always when a snapshot pending on another Worker awaits
// it (the engine waits for every Worker's copy), else only while few such markers wait for the
// engine (it says why it does not need them): beyond that they are dropped and counted, so that
// a server repeating them costs no memory. The one-time topics of the
// snapshots pending here are kept in the engine's AwaitedMarkers, so that the subscribers relay
// their markers past every bound, and bound the relay of the others (see Subscriber).
//
// Requests: 0 connect / 1 disconnect [address]; 5 snapshot complete [one-time topic];
// 6 set pending snapshot [one-time topic][topic][uint32 capacity]; 7 unset [one-time topic].
//
// Threads: everything runs on the component thread, callbacks included; the collector's thread
// calls get_fd and swap, which the notify queue's lock guards.
class Worker : public ZmqComponent, public IDataQueue {
public:
    static constexpr MD::MD_Message::FieldID MSG_GENESIS = 1409;
    static constexpr MD::MD_Message::FieldID VENDOR_SYMBOL = Message::FIELD_VENDOR_SYMBOL;
    static constexpr MD::MD_Message::FieldID ISO_CODE = Message::FIELD_ISO_CODE;
    // Snapshot markers that no snapshot pending here or on another Worker waits for, handed to
    // the server-message callback and not yet released by it, beyond which further ones are
    // dropped.
    static constexpr size_t MAX_UNAWAITED_MARKERS_WAITING = 1024;

    // Each snapshot-complete request is answered with the pending snapshot's topic, or with the
    // one-time topic when this Worker holds no topic for it, the images counted and the outcome.
    using SnapshotCompleteCallback = std::function<void(const std::string& topic, unsigned count, const Error& error)>;

    // hwm is the high-water mark in messages (0: none): the bound of the notify queue, whose
    // records beyond it are dropped and added to drops (which may be null), and the SUB socket's
    // both ways (the subscribers bound what they relay to it in messages). latency_tracker and
    // awaited_markers may be null.
    Worker(ServerMessageCallback server_message_callback, SnapshotCompleteCallback snapshot_complete_callback,
           boost::uuids::uuid id, int hwm, const SocketFactorySet& factories,
           std::shared_ptr<LatencyTracker> latency_tracker, std::shared_ptr<qmx::TimerManager> timers,
           std::shared_ptr<DropCounter> drops = nullptr, std::shared_ptr<AwaitedMarkers> awaited_markers = nullptr);
    ~Worker() override;

    int get_fd() const override;
    bool swap(RecordBatch& out) override;

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    void on_subscriber_message(zmq::multipart_t& message);
    // One message a subscriber relayed: its frames as the server sent them ([topic][header]...),
    // which the handlers may move from.
    void on_relayed(zmq::message_t* frames, size_t count, uint64_t receive_time);
    void on_streaming_update(zmq::message_t* frames, size_t count, uint64_t receive_time);
    void on_snapshot_update(zmq::message_t* frames, size_t count, uint64_t receive_time);
    void on_server_message(zmq::message_t* frames, size_t count, uint64_t receive_time);
    std::unique_ptr<Message> new_record(uint64_t receive_time) const;
    void flush_staged();
    // Debug text of frames, as a multipart of them would print.
    static std::string describe(const zmq::message_t* frames, size_t count);
    // Whether a snapshot this Worker holds updates for is still pending under the one-time topic.
    bool awaits(const std::string& one_time_topic) const;
    // The marker, counted among those waiting until the callback's last reference to it goes;
    // null, after the count of the drop was noted, when too many wait already.
    std::shared_ptr<const ServerMessage> track_unawaited(std::shared_ptr<const ServerMessage> parsed,
                                                         const FinalSnapshotMessage& marker);
    static const std::string& marker_one_time_topic(const FinalSnapshotMessage& marker);
    // The pending snapshot that covers the topic: the topic itself, else its prefixes ending in
    // "|", longest first. Null when none does.
    MessageQueue* pending_for(std::string_view topic);
    Error handle_snapshot_complete(zmq::multipart_t& request, std::string& topic, unsigned& count);
    void set_pending_snapshot(const std::string& one_time_topic, const std::string& topic, unsigned capacity);
    void unset_pending_snapshot(const std::string& one_time_topic);
    // What a one-time topic names: the topic its snapshot was set for, and whether this Worker
    // shows the one-time topic in m_awaited_markers.
    struct Alias {
        std::string topic;
        bool shown_awaited = false;
    };
    using Aliases = std::map<std::string, Alias, std::less<>>;
    Aliases::iterator add_alias(const std::string& one_time_topic, const std::string& topic);
    void retarget_alias(Aliases::iterator alias, const std::string& topic);
    // Withdraws what the alias shows as awaited too.
    void remove_alias(Aliases::iterator alias);
    // Shows the alias's one-time topic as awaited exactly while awaits() says so.
    void show_awaited(Aliases::value_type& alias);
    // The same for every alias of the topic, after its snapshot was set or ended. A change touches
    // only the one-time topics it concerns, and all of them the same way (a set only adds, an end
    // only removes), so a one-time topic awaited throughout is never missing in between.
    void show_awaited_of_topic(std::string_view topic);
    // The WARN of a snapshot whose hold-back queue overflowed, once, as the snapshot ends.
    static void report_dropped(const std::string& topic, const MessageQueue& queue);

    ServerMessageCallback m_server_message_callback;
    SnapshotCompleteCallback m_snapshot_complete_callback;
    std::shared_ptr<qmx::ISocket> m_sub_socket;
    std::map<std::string, std::shared_ptr<MessageQueue>, std::less<>> m_pending_snapshots;
    // One-time topic -> its alias, kept until the one-time topic is unset.
    Aliases m_aliases;
    // (topic, one-time topic) of every alias, viewing the strings of its entry in m_aliases: the
    // one-time topics that a change of a topic's pending snapshot concerns, without a walk over
    // every alias.
    std::set<std::pair<std::string_view, std::string_view>> m_aliases_by_topic;
    // Topic -> the one-time topic its pending snapshot was set under.
    std::map<std::string, std::string> m_pending_owners;
    int m_hwm;
    NotifyQueue<std::unique_ptr<Message>> m_notify_queue;
    // Records of the input message being handled, pushed together once it is done.
    std::vector<std::unique_ptr<Message>> m_staged;
    // The frames of an input message that came on its own rather than in a batch.
    std::vector<zmq::message_t> m_single;
    // Private pools of this thread's decoded messages, made together so that each message
    // counts one shared reference for both.
    MD::MD_Message::Allocator m_allocator;
    std::shared_ptr<LatencyTracker> m_latency_tracker;
    std::shared_ptr<qmx::TimerManager> m_timers;
    MsgHeader m_header;
    std::string m_current_one_time_topic;
    // Set once stamping MSG_GENESIS has failed, so the ERROR is written once, not per update.
    bool m_genesis_stamp_failed = false;
    // Markers that no pending snapshot here waits for, handed on and still held by the engine;
    // shared with their deleters, which may run on another thread after this Worker is gone.
    std::shared_ptr<std::atomic<size_t>> m_unawaited_markers_waiting = std::make_shared<std::atomic<size_t>>(0);
    EventBurst m_unawaited_marker_drops;
    std::shared_ptr<AwaitedMarkers> m_awaited_markers;
};

} // namespace Korvane::Datafeed
