#pragma once

#include "tickwire/Error.h"
#include "tickwire/Event.h"
#include "tickwire/Export.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include <cstddef>
#include <string>

namespace MD {
class MD_Message;
}

namespace Korvane::Datafeed {

class FEConsumerImpl;

// A consumer of the market-data service, or in replay mode (FEConsumerOptions::REPLAY) of a
// replay server.
//
// Session operations come in pairs. The blocking form returns an Error once its command has
// finished: Error::NoError on success, else the failure, or code 14 "Timed out in <TYPE>" after
// timeout_sec. The _async form returns at once; its outcome arrives as the Event of the same
// type (X_async gives an event of type X) at the event callback that was current when it was
// called, and a blocking form raises no event. The commands of all callers are handled one at a
// time, in the order they were made. Any thread may call any operation.
//
// Threads: the event callback runs on the consumer's own event thread, one event at a time.
// Data callbacks run on the application's thread that calls dispatch or dispatch_fd, never on a
// library thread. The logging callback runs on any library thread. Blocking forms called on one
// of the library's threads (its channel, worker and command threads, where only the logging
// callback runs) are refused with code 8 "Can not call synchronous FEConsumer methods from
// callback threads"; the _async forms never are. The event callback and the data callbacks may
// make every call, the blocking forms included, and may destroy the consumer.
//
// No operation throws; only the constructors may. Topics and topic prefixes are UTF-8 of at most
// 1024 bytes whose parts are not empty; anything else (control characters, NUL, bytes that are
// not UTF-8, a leading "|" or "||") is refused with code 8 before it is recorded or sent, and so
// is an empty topic (for an _async form the refusal arrives as its event). Topics are taken in
// normal form: a to z in upper case, every other byte unchanged, ending in "|". Callback
// prefixes are taken in the same case and match topics byte by byte ("1|E" matches
// "1|EQ|..."); the empty prefix of register_callback is the prefix of every topic.
//
// In replay mode there are no authentication, log-in, disconnect, stop, unsubscribe, file,
// recovery or snapshot requests: their blocking forms return code 0 with a text ("Replay Mode
// does not use login"), which is not Error::NoError, and their _async forms only log and raise
// no event, except unsubscribe_async, whose event says the topic is not subscribed (code 8).
class TICKWIRE_EXPORT FEConsumer {
public:
    // 1 asks for a snapshot of the topic before its updates; any other value for none. Replay
    // mode sends no snapshots and subscribes with NO_SNAPSHOT whatever is asked.
    enum SnapshotMode : int {
        NO_SNAPSHOT = 0,
        SNAPSHOT = 1,
    };
    // Which data the live service sends: sent as "RT", "DL" and "CANNED".
    enum DataMode : int {
        REAL_TIME = 0,
        DELAYED = 1,
        CANNED = 2,
    };
    // Which producer a data callback receives records from: subscriptions (and their
    // snapshots), recoveries, or out-of-band snapshots.
    enum DataSource : int {
        LIVE_DATA = 0,
        RECOVERY = 1,
        OUT_OF_BAND_SNAPSHOT = 2,
    };

    // The event is the library's and valid for the length of the call; copy it to keep it.
    using EventCallback = void (*)(const Event& event, void* closure);
    // The topic and the message are the library's, valid for the length of the call only; the
    // library frees the message afterwards. Copy what you keep. Exceptions thrown by the
    // callback are caught and logged; delivery goes on with the next record.
    using DataCallback = void (*)(const std::string& topic, MD::MD_Message& message, void* closure);
    // The records are the library's, valid for the length of the call only; count may be 0.
    using LoggingCallback = void (*)(const LogMessage* records, size_t count);

    // Options out of range are corrected with a WARN (see FEConsumerOptions). Throws
    // std::runtime_error when the consumer cannot be built, for example when the process has
    // no descriptors left.
    explicit FEConsumer(const FEConsumerOptions& options);
    // Live-mode options with that many workers and that high watermark (0 by the second form);
    // the first argument is not used.
    FEConsumer(int unused, int worker_count, int high_watermark);
    FEConsumer(int unused, int worker_count);
    // Stops the consumer's threads, closes its connections and releases it; no call may be in
    // progress on another thread. A blocking call that the event callback is making meanwhile
    // returns code 8 at once. The consumer may be destroyed from its own event callback. It may
    // be destroyed from one of its data callbacks too: no data callback is called after that,
    // and the consumer is released when the dispatch or dispatch_fd that called the callback
    // returns.
    ~FEConsumer();

    // The consumer owns its threads and connections: it is not copied.
    FEConsumer(const FEConsumer&) = delete;
    FEConsumer& operator=(const FEConsumer&) = delete;

    // Commands made afterwards report to this callback, with this closure (null by the second
    // form); a null callback drops their events.
    void event_cb(EventCallback callback, void* closure);
    void event_cb(EventCallback callback);
    // Seconds a blocking call or an asynchronous command may take (30 unless changed); 0 for no
    // limit. A new value applies to commands made afterwards.
    unsigned timeout_sec() const;
    void timeout_sec(unsigned seconds);

    // Live mode: asks the authentication server at host ("name:port") for the service's
    // endpoints, logs in to the one-time-password service with user, serial, key_id, key and
    // counter (path: the folder of its state files; force_input: take key and counter from the
    // arguments even when a state file exists), and agrees a session key. Event AUTHENTICATE.
    // Code 8 while connected; 10 or 13 when a step fails; 7 for a bad reply.
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key, const std::string& counter,
                       const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user, const std::string& serial,
                            const std::string& key_id, const std::string& key, const std::string& counter,
                            const std::string& path, bool force_input);
    // The same with an empty serial.
    Error authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                       const std::string& key, const std::string& counter, const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user, const std::string& key_id,
                            const std::string& key, const std::string& counter, const std::string& path,
                            bool force_input);
    // Connects the control channel and the fixed data channels. Live mode: after authenticate,
    // code 8 before it and while connected. Replay mode: connects to the host of the options
    // and counts as logged in once connected; code 8 when the host is not "tcp://host:port" or
    // the consumer is connected, and when no host is set (connect_async then raises no event).
    // Event CONNECT. A blocking connect that times out (code 14) leaves the session
    // disconnected. In replay mode both forms wait for the connection to the server: the event
    // of connect_async comes when it is up, or with code 14 after timeout_sec, the session then
    // disconnected, as the blocking form returns.
    Error connect();
    void connect_async();
    // Live mode: logs in to the connected service (code 8 before connect or when logged in; 7
    // when the server refuses). With request_files the service's field map is then downloaded
    // to etc/field_map.txt. Event LOGIN.
    Error log_in(bool request_files);
    void log_in_async(bool request_files);
    // Subscribes the topic, or in replay mode a prefix of one to three whole topic parts; data
    // flows to the data callbacks registered for LIVE_DATA. Event SUBSCRIBE; also raised, with
    // code 15 (UNSUBSCRIBE with code 16), when the server restores (drops) a subscription by
    // itself; such an event about a held subscription is never dropped, however many wait for
    // the event callback (beyond 10,000 waiting, one that repeats or updates an event about the
    // same subscription, still waiting with no later event about its topic, takes that one's
    // place). A subscribe that timed out or failed after the server granted it is withdrawn at
    // once; the server's later answers to it are only logged. Code 8 before
    // log-in (connect in replay mode) and when the topic, a prefix of it or a topic it is a
    // prefix of is already subscribed or pending ("Unable to have overlapping subscriptions");
    // 13 when the server refuses (a replay server refuses a topic it does not hold and one it
    // has granted before in its run); 5 when the server grants it twice; 3 when the subscriber
    // channel for a granted publisher port cannot be opened (as when the process is out of
    // descriptors). A replay server goes on sending what a failed, timed-out or ended
    // subscription granted, and a live service what it sent before it had the withdrawal: the
    // consumer drops what arrives of it (updates and images) once the subscription is withdrawn
    // (an INFO line counts the drops). With a snapshot, the updates held back for it are
    // delivered only when it completes; a subscribe that ends before (time-out, refusal, lost
    // session) drops them all, and a later subscribe of the topic starts with its own image. A
    // subscribe that times out is withdrawn right after its event: an update or image the
    // server sends in between may still be delivered. In replay mode a lost control connection alone ends
    // nothing: the subscriptions go on delivering while the consumer connects again by itself
    // (CONNECTION_CHANGED "0", then "1"). A lost connection to a publisher port, as when the
    // server stops or restarts, ends the subscriptions of its topics (a WARN names them; one
    // still pending fails with code 10), and once the server is back (CONNECTION_CHANGED "1")
    // they may be subscribed again: nothing is subscribed again by itself. What a subscribe,
    // an unsubscribe or a callback's registration costs does not grow with what the consumer
    // holds: thousands of subscriptions and callbacks are ordinary.
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    // Live mode: ends the subscription of the topic; code 8 when it is not subscribed. Event
    // UNSUBSCRIBE.
    Error unsubscribe(const std::string& topic);
    void unsubscribe_async(const std::string& topic);
    // Live mode: logs out and closes the session; code 8 when already disconnected. Also ends a
    // restoring of a lost session that is under way. The session stays closed until a log-in of
    // the application succeeds again: a loss the server reports afterwards (or while the
    // disconnect waits its turn) starts no restoring, also after an authenticate, connect or
    // log-in that failed or was refused. Event DISCONNECT. The one call that costs what is held:
    // it withdraws every subscription in turn, so that its time grows in step with the number
    // held, about 0.2 ms for each on a quiet machine and several times that on a loaded one. The
    // server's answers to those withdrawals raise no event, however many were held.
    Error disconnect();
    void disconnect_async();
    // Live mode: returns once every command queued before it has been handled, and changes
    // nothing; a restoring of a lost session goes on. Event STOP. The consumer stops only when it
    // is destroyed.
    Error stop();
    void stop_async();
    // Live mode: asks the service for the file called name; the blocking form writes it into
    // contents, the event REQUEST_FILE carries it as the result "Contents". Code 8 before
    // log-in, 3 when the server refuses.
    Error request_file(const std::string& name, std::string& contents);
    void request_file_async(const std::string& name);
    // Live mode: asks for the topic's messages between the epoch times start and end, delivered
    // to the data callbacks registered for RECOVERY. Event RECOVER for the answer, then
    // RECOVERY_COMPLETE when the data has ended. Code 8 before log-in, 13 when refused. The
    // high-water mark drops none of the records, which the completion counts. A recovery the
    // session's end (lost or disconnected) cuts short ends at once: RECOVERY_COMPLETE with code
    // 10, naming the session and the records received ("MessageCount"), or, before the server
    // answered, RECOVER with that code. It may be asked again once the session is back.
    Error recover(const std::string& topic, long start, long end, DataMode mode);
    void recover_async(const std::string& topic, long start, long end, DataMode mode);
    // Live mode: asks for a snapshot of the topic, delivered to the data callbacks registered
    // for OUT_OF_BAND_SNAPSHOT. Event REQUEST_SNAPSHOT, then SNAPSHOT_COMPLETE when the images
    // have ended. Code 8 before log-in, 13 when refused. The high-water mark drops none of the
    // images, which the completion counts. A snapshot the session's end cuts short ends at once,
    // as a recovery does: SNAPSHOT_COMPLETE with code 10 and the images received
    // ("SnapshotCount"), or REQUEST_SNAPSHOT with that code before the server answered.
    Error request_snapshot(const std::string& topic, DataMode mode);
    void request_snapshot_async(const std::string& topic, DataMode mode);
    // How many updates of a topic are held while its subscription's snapshot arrives (100000
    // unless changed); beyond it the oldest are dropped. Replay mode: 0, and the setter does
    // nothing.
    unsigned max_snapshot_queue_size() const;
    void max_snapshot_queue_size(unsigned size);
    // How long a snapshot may take before it ends with an error (180 unless changed); a new
    // value applies to snapshots that start afterwards. Replay mode: 0, and the setter does
    // nothing.
    unsigned snapshot_timeout_sec() const;
    void snapshot_timeout_sec(unsigned seconds);

    // Whether the topic (in any case, with or without its final "|") is subscribed in live
    // mode; replay subscriptions are not reported.
    bool is_subscribed(const std::string& topic) const;
    // Session state as the library knows it; any thread may ask. connected(): the channels were
    // connected and the last CONNECTION_CHANGED event (or the last connect) says they are up;
    // false as soon as one of them goes down, while connect() still answers "Must call
    // disconnect before connecting again" until the session is closed; in replay mode not before
    // the connect's CONNECT event reports success, while a connect made meanwhile is refused as
    // one made while connected. authenticated(): from a
    // successful authenticate until the session is closed. logged_in(): from a successful log-in
    // until logout, disconnect or the loss of the control session (the server falling silent or
    // closing it), whatever a data channel's connection does meanwhile; log_in() is refused as
    // "Already logged in" exactly while it is true. In replay mode logged_in() is connected().
    bool connected() const;
    bool authenticated() const;
    bool logged_in() const;
    // Seconds between heartbeats while logged in (at least 1, less than the time-out) and of
    // server silence after which the session is closed (at least 2, more than the interval).
    // Values out of range are corrected with a warning. Replay mode has no heartbeats: the
    // getters return 0 and the setters do nothing.
    unsigned heartbeat_interval_sec() const;
    void heartbeat_interval_sec(unsigned seconds);
    unsigned heartbeat_timeout_sec() const;
    void heartbeat_timeout_sec(unsigned seconds);

    // Data delivery. Each record goes to the callback whose prefix, registered for the record's
    // source, is the longest byte-wise prefix of its topic; "" registers for every topic, and a
    // record no prefix matches is dropped. Each callback has a queue whose descriptor becomes
    // readable when records wait for it. The callbacks run on the thread that calls dispatch or
    // dispatch_fd. The register, unregister and dispatch calls run at once on the caller's
    // thread, in both modes, and may be made from a data callback.

    // Registers the callback and its closure for the prefix and source (LIVE_DATA by the second
    // form) and writes its descriptor into fd (only on success). Code 8 for a null callback, a
    // source above 2, a prefix that is not a valid topic prefix or is already registered for
    // the source; 9 when the descriptor cannot be opened.
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure, DataSource source,
                            int& fd);
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure, int& fd);
    // Removes the callback of the prefix and source (LIVE_DATA by the second form), or of the
    // descriptor, with the records still queued for it; code 3 when there is none. A dispatch
    // running its callback meanwhile finishes its batch.
    Error unregister_callback(const std::string& prefix, DataSource source);
    Error unregister_callback(const std::string& prefix);
    Error unregister_callback(int fd);
    // Writes the descriptor of the callback registered for the prefix and source (LIVE_DATA by
    // the second form) into fd; code 3 when there is none, 8 for a source above 2. The
    // descriptor is the library's: poll it, do not read or close it.
    Error get_notify_socket(const std::string& prefix, DataSource source, int& fd);
    Error get_notify_socket(const std::string& prefix, int& fd);
    // Waits up to timeout_ms (negative: without limit) for any callback's descriptor to become
    // readable, then runs every ready callback on its queued records. Returns Error::NoError
    // both when it delivered and when the time ran out with nothing ready (or a signal cut the
    // wait short): the result does not tell them apart, the callbacks having run does. Code 8
    // when the poll fails. Several threads may dispatch at once, and call dispatch_fd: a
    // callback runs on one thread at a time, so the records of a topic reach it in order
    // however many threads dispatch. A dispatch that finds a callback running (on another
    // thread, or further out on its own when a callback dispatches) leaves it alone and goes
    // on with the others; what came for it meanwhile is delivered by a dispatch after it
    // returns.
    Error dispatch(long timeout_ms);
    // Runs the callback of the descriptor on the records queued for it, without waiting;
    // Error::NoError also when none were queued. Code 8 when no callback has that descriptor.
    // When that callback runs already, on another thread or further out on this one, it
    // returns Error::NoError at once and delivers nothing: the records stay queued for a later
    // call.
    Error dispatch_fd(int fd);
    // A callback's descriptor becomes readable when its queue holds the message limit of
    // records (100 unless changed; 0 and 1: at the first), or the time limit in milliseconds
    // (10 unless changed) after the first record came into its empty queue. The limits are
    // process-wide: what one consumer sets applies to every consumer of the process, from the
    // next message queued (or the next timer armed) on.
    void set_notify_queue_message_limit(unsigned long limit);
    unsigned long get_notify_queue_message_limit();
    void set_notify_queue_time_limit_ms(int milliseconds);
    int get_notify_queue_time_limit_ms();

    // Writes, at the end of every interval of interval_sec, one INFO line with the largest delay
    // of each stage of a message's way through the consumer. With a high-water mark set (above
    // 0) the line ends with " Dropped [n]": the live records dropped so far at the mark on their
    // way from the server to the application; without one nothing is dropped and the line has
    // no such end. Off until enabled.
    void enable_latency_tracking(unsigned interval_sec);
    void disable_latency_tracking();

    // Logging: process-wide, for every consumer of the process; no consumer is needed.
    // Opens the log file at path, appending to it or fresh. Fresh, a file already at path, a
    // regular file or a symbolic link to one, is first moved to path + ".old", replacing only such
    // a file there. A character device ("/dev/null", a terminal), a FIFO that a process reads, or
    // standard error ("/dev/stderr") is opened as it stands in either mode, never moved or
    // removed. Code 13 when the file cannot be opened, and in fresh mode also when anything else
    // stands at path (a directory, a socket, a link to a directory or to nothing) or at
    // path + ".old" while there is a file to move: then nothing is moved or removed. The
    // description says why after the path ("Error 21: Unable to open log at <path>: <path> is a
    // directory"). A failed open gives the moved file its name back unless another process took
    // either name meanwhile.
    static Error log_open(const std::string& path, bool append);
    // Writes what is queued, closes the log file and turns the verbose lines off.
    static void log_close();
    // Turns the library's verbose (category) debug lines on and off; they are written while the
    // log threshold admits DEBUG.
    static void enable_verbose_logging();
    static void disable_verbose_logging();
    // While a callback is installed the library's log records go to it instead of the log;
    // null gives them back to the log. Called on any library thread, also several at once,
    // without a lock held, so it may install another callback.
    static void set_logging_callback(LoggingCallback callback);

private:
    friend class FEConsumerImpl;
    FEConsumerImpl* m_impl;
};

} // namespace Korvane::Datafeed
