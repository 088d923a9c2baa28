#pragma once

#include "private/AwaitedMarkers.h"
#include "private/ChannelOptions.h"
#include "private/Command.h"
#include "private/ConnectionInfo.h"
#include "private/ControlBacklog.h"
#include "private/EventBurst.h"
#include "private/EventImpl.h"
#include "private/SocketFactorySet.h"
#include "private/SourcedDataQueue.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "vorn_Logger.h"

#include <boost/optional.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
class ISocket;
class LockingUuidGenerator;
class TimerManager;
} // namespace qmx

namespace Korvane::Datafeed {

class ChannelMapping;
class Collector;
class ConnectionRecoverer;
class ConsumerChannels;
class DropCounter;
class LatencyTracker;
class ServerMessage;
class Worker;
class XsubDataChannel;
class ZmqComponent;
class Subscriber;
class SubscribePermissionResponse;
class SubscriptionMap;
struct Subscription;

std::ostream& operator<<(std::ostream& os, const EventHandler& handler);

// The engine behind one FEConsumer. Every session operation becomes a Command on the command
// queue; the command thread runs the handlers one at a time, in queue order, and is the only
// thread that changes session state or talks to the channels. Finished asynchronous commands
// become events, which the event thread hands to the application.
class FEConsumerImpl {
    // The replay engine replaces the session handlers and works on the same state.
    friend class REConsumerImpl;

public:
    // Returns once the command thread has made its command socket; the heartbeat thread is
    // not started here.
    FEConsumerImpl(const FEConsumerOptions& options, const SocketFactorySet& factories);
    // Stops every thread that can reach the engine's state, then releases it. Commands still
    // queued or waiting for an answer are dropped, their blocking requesters answered with
    // BEING_DESTROYED_TEXT; events not yet delivered are dropped. From the event callback, the
    // event thread is left to end by itself.
    virtual ~FEConsumerImpl();

    // Events of server answers that nobody asked for about no subscription the application holds
    // that may wait for the event callback; further ones are dropped until the callback catches
    // up. Such an answer about a held subscription (the server restored or ended it by itself)
    // is never dropped for this count: the application is told of it, however many it holds.
    // Only one that repeats or updates the last event waiting about that topic, for the same
    // subscription, is taken into that event: at most one per held subscription waits in a row.
    // Events that answer the application's own commands always wait.
    static constexpr size_t MAX_UNSOLICITED_EVENTS_WAITING = 10000;

    FEConsumerImpl(const FEConsumerImpl&) = delete;
    FEConsumerImpl& operator=(const FEConsumerImpl&) = delete;

    virtual Error connect(bool async, const EventHandler& handler);

    static FEConsumerImpl* get_impl(const FEConsumer& consumer);

    // Settings; values made part of a command when it is made.
    void set_event_handler(void (*callback)(const Event&, void*), void* closure);
    EventHandler get_event_handler() const;
    unsigned timeout_sec() const;
    void timeout_sec(unsigned seconds);
    unsigned max_snapshot_queue_size() const;
    void max_snapshot_queue_size(unsigned size);
    bool inhouse() const { return m_inhouse; }
    int get_high_watermark() const;
    const FEConsumerOptions& options() const { return m_options; }
    bool is_replay_mode() const;
    size_t worker_count() const { return m_worker_count; }
    const std::vector<std::shared_ptr<Worker>>& workers() const { return m_workers; }

    // The session operations; the forms without a handler use the current one.
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key, const std::string& counter,
                       const std::string& path, bool force_input, bool async, const EventHandler& handler);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key, const std::string& counter,
                       const std::string& path, bool force_input, bool async);
    Error connect(bool async);
    Error log_in(bool request_files, bool async, const EventHandler& handler);
    Error log_in(bool request_files, bool async);
    Error subscribe(const std::string& topic, FEConsumer::SnapshotMode snapshot_mode, FEConsumer::DataMode data_mode,
                    bool async, const EventHandler& handler);
    Error subscribe(const std::string& topic, FEConsumer::SnapshotMode snapshot_mode, FEConsumer::DataMode data_mode,
                    bool async);
    Error unsubscribe(const std::string& topic, bool async, const EventHandler& handler);
    Error unsubscribe(const std::string& topic, bool async);
    Error disconnect(bool async, const EventHandler& handler);
    Error disconnect(bool async);
    Error stop(bool async, const EventHandler& handler);
    Error stop(bool async);
    Error request_file(const std::string& name, bool async, const EventHandler& handler, std::string* contents);
    Error request_file(const std::string& name, bool async, std::string* contents);
    Error recover(const std::string& topic, long start, long end, FEConsumer::DataMode mode, bool async,
                  const EventHandler& handler);
    Error recover(const std::string& topic, long start, long end, FEConsumer::DataMode mode, bool async);
    Error request_snapshot(const std::string& topic, FEConsumer::DataMode mode, bool async, const EventHandler& handler);
    Error request_snapshot(const std::string& topic, FEConsumer::DataMode mode, bool async);
    // How long a snapshot, of a subscription or out of band, may take before it ends failed.
    unsigned snapshot_timeout_sec() const;
    void snapshot_timeout_sec(unsigned seconds);
    // The out-of-band snapshot channel's end markers, from that channel's thread.
    void on_out_of_band_snapshot_control_message(const std::shared_ptr<const ServerMessage>& message);

    // Session state, from any thread, as the application is to see it. connected() also ends
    // when a CONNECTION_CHANGED reports the connection down, until one reports it up again or a
    // connect succeeds; the session's own flags (session()) say what the command thread has set
    // up, whatever the connection does meanwhile. logged_in() is the session's log-in itself:
    // from the server's acceptance until logout, disconnect or the loss of the control session,
    // whatever a data channel's connection does. A replay server knows no log-in: there it is
    // the connection, and ends with it.
    bool connected() const { return m_session->is_connected() && !m_connection_down.load(); }
    bool authenticated() const { return m_session->is_authenticated(); }
    bool logged_in() const
    {
        return m_session->is_logged_in() && !(is_replay_mode() && m_connection_down.load());
    }
    ConnectionInfo& session() { return *m_session; }

    // Heartbeats. The thread runs from init_heartbeat_thread (live mode only) to destruction and
    // sends a heartbeat every interval while the session is logged in.
    void init_heartbeat_thread();
    unsigned heartbeat_interval_sec() const;
    void heartbeat_interval_sec(unsigned seconds);
    unsigned heartbeat_timeout_sec() const;
    void heartbeat_timeout_sec(unsigned seconds);
    // Milliseconds since the epoch of the last message the control channel received.
    int64_t get_last_control_message_time() const;

    // Ends the session from any state; command thread only.
    void close_connection();
    // Ends the session after it was lost and starts restoring it, unless the application has
    // closed the session or its disconnect waits in the queue; command thread only.
    void reset_connection();
    // A channel component's connected state, from its monitor's thread.
    void set_component_connected(boost::uuids::uuid component, bool connected);
    bool update_channel_host(boost::uuids::uuid component, boost::optional<std::string> host);
    // Renewing the one-time-password login failed: handled as a forced disconnect.
    void otp_renew_failed(const std::string& reason);

    static void to_upper_case(std::string& text);
    // Normal form of a topic: a to z in upper case, other bytes as they are, ending in "|".
    static void format_topic(std::string& topic);
    // A callback prefix in the case of the topics it is to match. It gains no "|": a prefix
    // matches topics byte by byte, so "1|E" keeps matching "1|EQ|..."; "" stays the prefix of
    // every topic.
    static std::string format_prefix(const std::string& prefix);
    // Topics and prefixes go into JSON requests as they are and key the subscription and
    // routing tables, which do not expect them to be large.
    static constexpr size_t MAX_TOPIC_LENGTH = 1024;
    // Code 8 for a topic (or prefix: `what` names it in the text) longer than MAX_TOPIC_LENGTH,
    // that is not valid UTF-8, holds a control character (NUL included) or an empty part (a
    // leading "|" or "||"), or is empty unless `empty_allowed`.
    static Error check_topic(const std::string& topic, const char* what, bool empty_allowed);
    // A topic or prefix as a log line shows it, whatever the application passed: a control
    // character and a byte that is not UTF-8 as "\x" and two hex digits, a backslash doubled, the
    // rest as it is. No topic can then forge a line or pass for another.
    static std::string shown_topic(const std::string& topic);
    // A SUBSCRIBE command's arguments; read_subscribe_request is false, with the command's
    // error set, when one is missing or of another type.
    struct SubscribeRequest {
        std::string topic;
        FEConsumer::SnapshotMode snapshot_mode = FEConsumer::NO_SNAPSHOT;
        FEConsumer::DataMode data_mode = FEConsumer::REAL_TIME;
    };
    static bool read_subscribe_request(Command& command, SubscribeRequest& request);
    // Puts the topic in normal form and records the request in the command's results.
    static void record_subscribe_request(Command& command, SubscribeRequest& request);
    bool is_subscribed(const std::string& topic);

    // Delivery.
    Collector& collector() { return *m_collector; }
    LatencyTracker& latency_tracker() { return *m_latency_tracker; }
    // Delivery settings, on the caller's thread; prefixes are taken in normal form.
    Error register_callback(const std::string& prefix, FEConsumer::DataCallback callback, void* closure,
                            FEConsumer::DataSource source, int& fd);
    Error unregister_callback(const std::string& prefix, FEConsumer::DataSource source);
    Error unregister_callback(int fd);
    Error get_notify_socket(const std::string& prefix, FEConsumer::DataSource source, int& fd);
    void set_notify_queue_message_limit(unsigned long limit);
    void set_notify_queue_time_limit_ms(int milliseconds);
    void enable_latency_tracking(unsigned interval_sec);
    void disable_latency_tracking();

    // Command machinery.
    // Arms the time-out of an asynchronous command (before it is queued), queues it and waits
    // for it as wait_until_completed does.
    Error queue_and_wait(const std::shared_ptr<Command>& command);
    void arm_timeout(const std::shared_ptr<Command>& command);
    // For a command already queued; an asynchronous one not armed yet is armed here.
    Error wait_until_completed(const std::shared_ptr<Command>& command);
    void complete_command(const std::shared_ptr<Command>& command);
    void async_timeout(const std::shared_ptr<Command>& command);
    bool add_pending_command(const std::shared_ptr<Command>& command);
    std::shared_ptr<Command> get_pending_command(boost::uuids::uuid id) const;
    bool cancel_pending_command(const std::shared_ptr<Command>& command);
    bool signal_pending_command(boost::uuids::uuid id, const Command& answer);
    size_t pending_command_count() const { return m_pending_commands.size(); }
    // An asynchronous command of the engine's own, with the current event handler and time-out,
    // queued from whatever thread noticed its cause.
    void queue_async(Command::Type type, const std::vector<boost::any>& args);
    // Queues a command made elsewhere (the engine's own callbacks, the heartbeat thread).
    void enqueue(const std::shared_ptr<Command>& command) { m_command_queue.enqueue(command); }

    // Called on the channels' threads; each only queues an asynchronous command.
    void on_server_message(std::shared_ptr<const ServerMessage> message);
    ConnectionCallback get_connection_change_callback(boost::uuids::uuid component_id);
    // A worker's report on one snapshot-complete request, from the worker's thread.
    void on_snapshot_complete_ack(const std::string& topic, unsigned count, const Error& error);
    // The collector's producers: the workers (live data), then the recovery and the out-of-band
    // snapshot channels.
    std::vector<SourcedDataQueue> get_data_queues() const;

    std::thread::id command_thread_id() const { return m_command_thread.get_id(); }
    std::thread::id event_thread_id() const { return m_event_thread.get_id(); }
    std::thread::id control_thread_id() const;

    // The logging interface: process-wide.
    using LoggingCallback = void (*)(const LogMessage* records, size_t count);
    static void set_logging_callback(LoggingCallback callback);
    static LoggingCallback get_logging_callback();

protected:
    // The INFO line of an answer that only gets a line in this mode, through a LineRate like the
    // answers no request waits for: a server can send those as fast (command thread).
    void log_answer_only(const char* text);
    // Handlers, run on the command thread.
    virtual void handle_connect(std::shared_ptr<Command> command);
    virtual void handle_subscribe(std::shared_ptr<Command> command);
    virtual void handle_control_message(std::shared_ptr<Command> command);
    virtual void handle_heartbeat_timeout();
    void handle_stop(std::shared_ptr<Command> command);
    void handle_authenticate(std::shared_ptr<Command> command);
    void handle_connection_changed(std::shared_ptr<Command> command);
    virtual void handle_disconnect(std::shared_ptr<Command> command);
    void handle_log_in(std::shared_ptr<Command> command);
    void handle_unsubscribe(std::shared_ptr<Command> command);
    void handle_request_file(std::shared_ptr<Command> command);
    void handle_recover(std::shared_ptr<Command> command);
    void handle_request_snapshot(std::shared_ptr<Command> command);
    void handle_heartbeat(std::shared_ptr<Command> command);
    void handle_snapshot_complete_ack(std::shared_ptr<Command> command);
    void handle_out_of_band_snapshot_control_message(std::shared_ptr<Command> command);
    // A subscriber channel's connection to its publisher port went down. The live engine learns
    // of a lost session from the server's silence, so it does nothing here.
    virtual void handle_subscriber_connection_lost(std::shared_ptr<Command> command);

    // Subscriptions.

    // The most publisher ports one consumer opens a subscriber channel to. Each costs threads
    // and descriptors for the consumer's life; a replay server has at most four, the live
    // service a handful. A grant of a further port fails its subscribe.
    static constexpr size_t MAX_PUBLISHER_PORTS = 16;

    virtual std::shared_ptr<Subscriber> create_new_subscriber(unsigned short port);
    // The registry that this engine's subscribe flow fills.
    virtual SubscriptionMap& subscribe_registry();
    // A subscriber channel for the publisher port, started, fed to every Worker, connected when
    // the session is, and registered for the port in `registry`; null when it cannot be made.
    // It drops the updates of topics that none of its grants holds: a server goes on sending a
    // topic until it has the withdrawal of its one-time topic (a replay server even after it),
    // and what comes after the consumer let go of a subscription is nobody's.
    std::shared_ptr<Subscriber> make_subscriber(unsigned short port, bool compression, SubscriptionMap& registry);
    void subscribe_workers(const std::string& one_time_topic, const std::string& topic, bool snapshot);
    void remove_subscription(const std::string& topic, const std::string& one_time_topic);
    // Takes the topic out of `registry` and the one-time topic's pending snapshot off every Worker.
    void remove_subscription(SubscriptionMap& registry, const std::string& topic, const std::string& one_time_topic);
    // The channels that gave no answer within the request time-out during one pass over many
    // subscriptions: asked nothing more in that pass, so that the pass ends within a bound.
    using Unanswered = std::set<const void*>;
    // Through the subscriber that carried the topic when there is one (see the definition).
    // With `unanswered`, skips the channels in it and adds those that time out.
    void unset_pending_snapshots(const std::string& topic, const std::string& one_time_topic,
                                 const std::shared_ptr<Subscriber>& subscriber = nullptr,
                                 Unanswered* unanswered = nullptr);
    // A port's permission of the subscription of `requested_topic`: its subscriber channel (made
    // on the first grant of the port) subscribes the one-time topic and `registry` holds the
    // pending subscription. Code 7 for a permission of another topic, a one-time topic that is
    // not the text of a UUID or a port beyond MAX_PUBLISHER_PORTS; 3 without a channel, 5 when
    // the registry refuses: nothing of this grant is registered then. When the channel refuses,
    // its error, and the whole request is abandoned.
    Error subscribe_granted(SubscriptionMap& registry, const SubscribePermissionResponse& permission,
                            const std::string& requested_topic, const std::string& one_time_topic, bool snapshot,
                            FEConsumer::DataMode data_mode, boost::uuids::uuid request_id);
    // The normalised topic that a SUBSCRIBE command asked for; empty when it has none.
    static std::string requested_topic(const Command& subscribe);
    // A subscribe that ended in failure, or whose requester stopped waiting, leaves nothing
    // behind: every grant `registry` holds for the request is withdrawn from its publisher port
    // and forgotten, so that no data of it arrives and the topic can be subscribed again.
    void abandon_subscribe(SubscriptionMap& registry, boost::uuids::uuid request_id, bool timed_out = false);
    // Abandons the granted subscribes whose command no longer waits (it timed out). Looks only
    // at the subscribes that ended since the last call, not at every one still in flight.
    void drop_abandoned_subscribes();
    // After a time-out of `command`: has the command thread look for abandoned subscribes now.
    void wake_for_abandoned(const Command& command);
    // A SUBSCRIBE command no longer waits: answered, failed or timed out. Any thread.
    void note_subscribe_ended(const Command& command);
    // Adds every subscriber channel of the engine to `components`, for teardown.
    virtual void collect_subscribers(std::vector<std::shared_ptr<ZmqComponent>>& components);
    // Withdraws the one-time topic from the server's publisher port as well, and remembers the
    // withdrawal: `subscribe_answer_due` when the server may still answer the subscribe.
    void withdraw_subscription(const Subscription& subscription, bool subscribe_answer_due);
    // Withdraws every subscription of the live registry, as withdraw_subscription does one, in
    // one pass: the registry is emptied at once, and each channel that does not answer within
    // the request time-out is skipped for the rest of the pass.
    void withdraw_all_subscriptions();
    // The server answers a withdrawal of a one-time topic it had granted (an unsubscribe response)
    // and may still answer the subscribe it withdrew (a subscribe response). Those answers are
    // this consumer's own business, not changes the server made by itself: they are logged and
    // end the withdrawal, with no event.
    void remember_withdrawal(const Subscription& subscription, bool subscribe_answer_due, bool timed_out = false);
    // True, with an INFO line, when the answer for the topic and one-time topic is one that a
    // withdrawal of this consumer is due; `subscribe` tells a subscribe response from an
    // unsubscribe response.
    bool answers_withdrawal(const std::string& topic, const std::string& one_time_topic, bool subscribe);
    // Forgets every withdrawal: called when a session has logged in. Their answers came on the
    // control connection of an earlier session, closed before this log-in, and whatever of them
    // reached the consumer was handled before the log-in's answer; those lost with it would
    // otherwise be waited for for the rest of the consumer's life.
    void forget_withdrawals();
    // The plain text of a one-time topic that the server sent encrypted under the session key;
    // code 7 "Error <n> decrypting one time topic for <what>: <reason>" when it does not decrypt.
    Error decrypt_one_time_topic(const std::vector<unsigned char>& cipher, const std::vector<unsigned char>& iv,
                                 const std::string& what, std::string& one_time_topic) const;
    // Decrypts the one-time topic of a granted recovery or out-of-band snapshot, files it under
    // that one-time topic and subscribes the channel to it; the entry goes again when the
    // channel refuses.
    Error grant_one_time_topic(std::map<std::string, std::string>& grants, const std::shared_ptr<ZmqComponent>& channel,
                               const std::vector<unsigned char>& cipher, const std::vector<unsigned char>& iv,
                               const std::string& what, const std::string& topic, std::string& one_time_topic);
    // "[<connection id>] ", ahead of log lines about the session's subscriptions.
    std::string get_log_prefix() const;
    // All Workers relayed the server's SNAPSHOT_COMPLETE before the subscribe response
    // completed the subscription: the Workers are told to finish the snapshot now.
    void finish_snapshot_if_complete(const std::shared_ptr<Subscription>& subscription);

    // The server's answers, each on the command thread for its SERVER_MESSAGE command.
    void handle_subscribe_permission_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_subscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_unsubscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_recovery_permission_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_recovery_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_configuration_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_recovery_complete(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_snapshot_permission_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_snapshot_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_snapshot_complete(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_snapshot_error(const std::shared_ptr<Command>& command, const std::shared_ptr<const ServerMessage>& message);
    // The ERROR of a snapshot marker (type SNAPSHOT_COMPLETE or SNAPSHOT_ERROR) whose one-time
    // topic no subscription has, or its count.
    void report_marker_without_subscription(const char* type, const std::string& one_time_topic);
    // After a log-in that asked for files: the field map is fetched into "etc/".
    void request_field_map();
    // An answer this engine does not act on: logged, and its command completes silently.
    void unhandled_message(const std::shared_ptr<Command>& command, const ServerMessage& message);

    // Stops every thread that can reach the engine, then releases what they used. Safe to call
    // twice: an engine type that overrides handlers calls it in its own destructor, so that no
    // override runs while its object is half destroyed.
    void teardown();
    // Answers the blocking requesters of every command still queued or waiting for an answer
    // with BEING_DESTROYED_TEXT and cancels the commands' time-outs; the commands are dropped.
    void drop_commands();
    void drop_command(const std::shared_ptr<Command>& command);
    static constexpr const char* BEING_DESTROYED_TEXT = "The consumer is being destroyed";
    // Releases the subscription registry, and with it the subscribers, once no thread of the
    // engine runs; a derived engine releases its own registry here as well.
    virtual void release_subscriptions();

    Error run_command(Command::Type type, const std::vector<boost::any>& args, bool async,
                      const EventHandler& handler, std::shared_ptr<Command>* made = nullptr);
    // After a blocking CONNECT that timed out: the command thread disconnects a session that the
    // connect left connected before it takes the next command (drop_abandoned_connect_waiters),
    // so that the application, told the connect failed, finds the session disconnected and free
    // to connect again. Waits for that at most CONNECT_UNDO_MARGIN: a handler still at work has
    // its connect undone when it ends.
    void undo_timed_out_connect(const std::shared_ptr<Command>& command);
    static constexpr std::chrono::milliseconds CONNECT_UNDO_MARGIN{500};
    // Closes the session that a blocking CONNECT nobody waits for any more has opened, as a
    // DISCONNECT would; command thread only.
    void undo_abandoned_connect();
    // An operation refused before it became a command: the blocking form returns the error,
    // the asynchronous one raises it as the event of the operation's type.
    Error refuse(Command::Type type, const Error& error, bool async, const EventHandler& handler);
    // Raises an event of the type, as a command of it that completed now would.
    void raise_event(Command::Type type, const Error& error, const ResultMap& results, const EventHandler& handler);

private:
    // It replays the application's commands through the same machinery.
    friend class ConnectionRecoverer;

    // Lets a time-out that fires while the engine goes away find it gone instead of dangling.
    struct TimeoutGuard {
        std::mutex mutex;
        FEConsumerImpl* engine = nullptr;
    };

    void read_config_file();
    void heartbeat_loop();
    void handle_login_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_logout_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_request_response(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_force_disconnect(const std::shared_ptr<Command>& command, const ServerMessage& message);
    // The waiting command of a control answer; null, with the command made silent and an
    // ERROR line, when no request with that id waits.
    // The ERROR line of an answer whose request is gone; a flood of them writes a count a second.
    void report_unknown_request(int type, const boost::uuids::uuid& request_id);
    std::shared_ptr<Command> find_pending(const std::shared_ptr<Command>& command, int type,
                                          boost::uuids::uuid request_id);
    // A control answer read as the type its handler expects, and the command waiting for it;
    // `pending` is null when the message is of another type or nothing waits for it.
    template <class Response>
    struct PendingAnswer {
        const Response* answer = nullptr;
        std::shared_ptr<Command> pending;
    };
    template <class Response>
    PendingAnswer<Response> pending_answer(const std::shared_ptr<Command>& command, const ServerMessage& message)
    {
        PendingAnswer<Response> found{dynamic_cast<const Response*>(&message), nullptr};
        if (found.answer)
            found.pending = find_pending(command, found.answer->get_type(), found.answer->get_request_id());
        return found;
    }
    // Synchronous CONNECTs that gave up waiting while the channels were still coming up leave
    // the session half connected: undone here, on the command thread.
    void drop_abandoned_connect_waiters();
    // The application's DISCONNECT waits in the command queue.
    bool disconnect_queued() const;
    // Asynchronous CONNECTs whose time-out fired: undone as above, then answered with code 14.
    void finish_timed_out_connects();
    // An encrypted request to the server on the control channel.
    Error send_to_server(boost::uuids::uuid request_id, const JsonMessages::JsonMessage& message);
    // Disconnects every channel from its endpoint and clears the connected flag.
    virtual void disconnect_channels();
    // Sends a disconnect for the component's recorded endpoint and forgets it.
    void disconnect_component(const std::shared_ptr<ZmqComponent>& component, const std::string& host);
    void create_and_start_sockets();
    // One command off the queue: true when the loop should look at running again.
    void process_command(const std::shared_ptr<Command>& command);
    bool dispatch(const std::shared_ptr<Command>& command);
    int event_loop();
    // Delivers the completion: wakes the blocking requester or queues the event.
    void finish(const std::shared_ptr<Command>& command, const Error* override_error);

    static void vorn_logging_callback(const vorn::Logger::Message* records, size_t count);

    FEConsumerOptions m_options;
    std::shared_ptr<qmx::LockingUuidGenerator> m_uuid_generator;
    SocketFactorySet m_factories;
    mutable std::mutex m_settings_mutex;
    std::mutex m_connection_state_mutex;
    std::shared_ptr<qmx::ISocket> m_command_socket;
    std::thread m_command_thread;
    std::thread m_heartbeat_thread;
    std::thread m_event_thread;
    std::mutex m_heartbeat_mutex;
    std::condition_variable m_heartbeat_condition;
    SimpleLatch m_start_latch{1};
    BlockingQueue<std::shared_ptr<Command>> m_command_queue;
    struct QueuedEvent {
        std::shared_ptr<Event> event;
        // Counted in m_unsolicited_waiting: about no held subscription.
        bool unsolicited = false;
        // The event's "Topic", if it has one.
        std::string topic;
        // Command::held_one_time_topic of an unsolicited answer about a held subscription.
        std::string held_one_time_topic;
    };
    std::deque<QueuedEvent> m_event_queue;
    std::mutex m_event_mutex;
    std::condition_variable m_event_condition;
    // Under the event mutex: unsolicited events about no held subscription in the queue, those
    // dropped since the last WARN about them, and when a burst of drops that never lets the
    // queue drain is reported anyway.
    size_t m_unsolicited_waiting = 0;
    uint64_t m_unsolicited_dropped = 0;
    // Under the event mutex: the last waiting event of each topic (elements of m_event_queue,
    // which keeps them in place until they are taken), unsolicited events about held
    // subscriptions in the queue, and those taken into a waiting event since the last WARN.
    std::map<std::string, QueuedEvent*> m_last_event_of_topic;
    size_t m_held_unsolicited_waiting = 0;
    uint64_t m_held_unsolicited_merged = 0;
    std::chrono::steady_clock::time_point m_drop_report_due;
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
    std::shared_ptr<TimeoutGuard> m_timeout_guard;
    // The records dropped at the bounded queues of the Workers and the Collector.
    std::shared_ptr<DropCounter> m_dropped_records;
    // The one-time topics of the snapshots pending on the Workers, for the Subscribers' relay.
    std::shared_ptr<AwaitedMarkers> m_awaited_markers = std::make_shared<AwaitedMarkers>();
    std::shared_ptr<LatencyTracker> m_latency_tracker;
    ServerMessageCallback m_server_message_callback;
    EventHandler m_event_handler;
    std::shared_ptr<ChannelMapping> m_channel_registry;
    std::unique_ptr<ConnectionInfo> m_session;
    std::unique_ptr<SubscriptionMap> m_subscriptions;
    std::unique_ptr<ConnectionRecoverer> m_recoverer;
    // One-time topic of a granted recovery or out-of-band snapshot -> the topic requested.
    std::map<std::string, std::string> m_recovery_topics;
    std::map<std::string, std::string> m_snapshot_topics;
    // Request id of a recovery whose permission was granted -> its one-time topic, until the
    // recovery's response: a refused response names only the requested topic.
    std::map<boost::uuids::uuid, std::string> m_recovery_requests;
    // Forgets a granted recovery that has ended, however it ended, and withdraws its one-time
    // topic from the recovery channel; the number of updates the channel received for it that
    // no recovery complete has reported.
    unsigned end_recovery(const std::string& one_time_topic);
    // Withdraws the one-time topic of an ended request from its channel: the server stops
    // sending it, and no reconnect subscribes it again. The count as XsubDataChannel::withdraw.
    unsigned withdraw_one_time_topic(const std::shared_ptr<XsubDataChannel>& channel,
                                     const std::string& one_time_topic);
    // The recoveries and out-of-band snapshots of a session that closes can never finish: each
    // ends now, with code 10 naming the session and the records received. One whose command
    // still waits for the server's response fails that command; the others raise their
    // RECOVERY_COMPLETE or SNAPSHOT_COMPLETE event.
    void end_requests_of_session(boost::uuids::uuid session);
    // Completes the waiting command of `request_id` with the error; false when none waits.
    bool fail_pending_command(boost::uuids::uuid request_id, const Error& error);
    std::shared_ptr<ConsumerChannels> m_channels;
    std::vector<std::shared_ptr<Worker>> m_workers;
    std::vector<boost::uuids::uuid> m_worker_ids;
    std::unique_ptr<Collector> m_collector;
    size_t m_worker_count = 1;
    std::atomic<bool> m_running{true};
    // Set by teardown once the command thread has ended: requesters are then answered at once.
    std::mutex m_requests_mutex;
    bool m_requests_closed = false;
    // The last CONNECTION_CHANGED since the last successful connect reported the connection
    // down, or (replay mode) the connect still waits for the first one to report it up; written
    // by the command thread.
    std::atomic<bool> m_connection_down{false};
    // The application closed the session (DISCONNECT) and no log-in of its own has succeeded
    // since; a loss reported meanwhile starts no recovery. Command thread only.
    bool m_application_closed = false;
    unsigned m_timeout_sec = 30;
    unsigned m_heartbeat_interval_sec = 5;
    unsigned m_max_snapshot_queue_size = 100000;
    bool m_inhouse = false;
    LockingMap<boost::uuids::uuid, std::shared_ptr<Command>> m_pending_commands;
    std::set<boost::uuids::uuid> m_connect_waiters;
    // Asynchronous CONNECTs that timed out, from the timer thread to the command thread.
    std::mutex m_timed_out_connects_mutex;
    std::vector<std::shared_ptr<Command>> m_timed_out_connects;
    // SUBSCRIBE commands with grants registered; command thread only.
    std::set<boost::uuids::uuid> m_granted_subscribes;
    // SUBSCRIBE commands that stopped waiting since the command thread last looked, from the
    // threads that end them (a time-out fires on the timer thread or the requester's).
    std::mutex m_ended_subscribes_mutex;
    std::vector<boost::uuids::uuid> m_ended_subscribes;
    // Withdrawn one-time topics whose answers are due; command thread only. No count cuts it: a
    // withdrawal forgotten before its answer would have that answer read as the server ending a
    // subscription by itself. Each entry is one subscription the application held or asked for,
    // and goes with its last answer or the session.
    struct Withdrawal {
        std::string topic;
        bool subscribe_answer_due = false;
        bool unsubscribe_answer_due = false;
        // The subscribe's command timed out: its answer finds no request, as any late answer.
        bool timed_out = false;
        boost::uuids::uuid request_id{};
    };
    std::map<std::string, Withdrawal> m_withdrawals;

    // Out-of-band snapshots: the bounded wait of each granted one and the request that got it.
    struct OutOfBandSnapshotWait {
        boost::uuids::uuid request_id{};
        std::shared_ptr<boost::asio::steady_timer> timer;
        uint64_t wait = 0;
    };
    void arm_out_of_band_snapshot_wait(const std::string& one_time_topic, boost::uuids::uuid request_id);
    // Forgets the one-time topic's snapshot, however it ended: its wait, its entry and the
    // channel's subscription of it. The number of images the channel received for it that no
    // end message has reported.
    unsigned end_out_of_band_snapshot(const std::string& one_time_topic);
    void on_out_of_band_snapshot_timeout(const std::string& one_time_topic, uint64_t wait);
    void tell_workers_snapshot_complete(const std::string& one_time_topic);
    std::map<std::string, OutOfBandSnapshotWait> m_snapshot_waits;
    uint64_t m_snapshot_wait_count = 0;
    // The lines of snapshot markers that end no subscription's snapshot, which a server can
    // repeat without end: written for the first of a burst, then counted (command thread).
    EventBurst m_markers_without_subscription;
    EventBurst m_markers_not_awaited;

    // The server's control messages waiting for the command thread, bounded. A subscribe may be
    // granted on several publisher ports, and its grant one past the limit of ports fails it: no
    // more of its permissions need to wait at a time.
    ControlBacklog m_control_backlog{MAX_PUBLISHER_PORTS + 1};
    // The lines of answers that no request waits for, which a server can send without end: the
    // first few of a burst, then one a second with their count (command thread).
    LineRate m_unsolicited_answer_lines;
    LineRate m_unknown_request_lines;
    LineRate m_answer_only_lines;
    // Reports what the control backlog dropped and the counts of those lines (command thread).
    void report_control_flood(const std::shared_ptr<Command>& taken);
    // The ERROR line of a code 15 or 16 answer, through m_unsolicited_answer_lines.
    void log_unsolicited_answer(const std::string& line);
    // A pending SUBSCRIBE or UNSUBSCRIBE no longer waits for the answer naming its topic.
    void forget_expected_answer(const Command& command);
};

} // namespace Korvane::Datafeed
