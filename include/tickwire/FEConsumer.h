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

// A consumer of the market-data service. Session operations come in pairs: the blocking form
// returns an Error once its command has finished (code 14 after timeout_sec), the _async form
// returns at once and reports its outcome as an Event to the event callback that was current
// when it was called. No operation throws; only the constructors may. A blocking form called on
// one of the library's callback threads (data callbacks of channels, workers) is refused with
// code 8; the event callback may call blocking forms.
//
// Topics and topic prefixes are printable ASCII of at most 1024 bytes; anything else (control
// characters, NUL, other bytes) is refused with code 8 before it is recorded or sent, and so
// is an empty topic. Topics are taken in normal form: upper case, ending in "|". Callback
// prefixes are taken in upper case and match topics byte by byte ("1|E" matches "1|EQ|..."); the
// empty prefix of register_callback is the prefix of every topic.
class TICKWIRE_EXPORT FEConsumer {
public:
    // 1 asks for a snapshot of the topic before its updates; any other value for none.
    enum SnapshotMode : int {
        NO_SNAPSHOT = 0,
        SNAPSHOT = 1,
    };
    enum DataMode : int {
        REAL_TIME = 0,
        DELAYED = 1,
        CANNED = 2,
    };
    // Which producer a data callback receives records from.
    enum DataSource : int {
        LIVE_DATA = 0,
        RECOVERY = 1,
        OUT_OF_BAND_SNAPSHOT = 2,
    };

    using EventCallback = void (*)(const Event& event, void* closure);
    using DataCallback = void (*)(const std::string& topic, MD::MD_Message& message, void* closure);
    using LoggingCallback = void (*)(const LogMessage* records, size_t count);

    // Options out of range are corrected with a WARN (see FEConsumerOptions). Throws
    // std::runtime_error when the consumer cannot be built, for example when the process has
    // no descriptors left.
    explicit FEConsumer(const FEConsumerOptions& options);
    // Default options with that many workers (the first argument is not used).
    FEConsumer(int unused, int worker_count, int high_watermark);
    FEConsumer(int unused, int worker_count);
    // Stops the consumer's threads and releases it; no call may be in progress on another
    // thread. A blocking call that the event callback is making meanwhile returns code 8 at
    // once. The consumer may be destroyed from its own event callback. It may be destroyed from
    // one of its data callbacks too: no data callback is called after that, and the consumer
    // is released when the dispatch or dispatch_fd that called the callback returns.
    ~FEConsumer();

    FEConsumer(const FEConsumer&) = delete;
    FEConsumer& operator=(const FEConsumer&) = delete;

    // Commands made afterwards report to this callback; a null callback drops their events.
    void event_cb(EventCallback callback, void* closure);
    void event_cb(EventCallback callback);
    // Seconds a blocking call or an asynchronous command may take; 0 for no limit.
    unsigned timeout_sec() const;
    void timeout_sec(unsigned seconds);

    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key, const std::string& counter,
                       const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user, const std::string& serial,
                            const std::string& key_id, const std::string& key, const std::string& counter,
                            const std::string& path, bool force_input);
    Error authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                       const std::string& key, const std::string& counter, const std::string& path, bool force_input);
    void authenticate_async(const std::string& host, const std::string& user, const std::string& key_id,
                            const std::string& key, const std::string& counter, const std::string& path,
                            bool force_input);
    Error connect();
    void connect_async();
    Error log_in(bool request_files);
    void log_in_async(bool request_files);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    void subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode);
    Error unsubscribe(const std::string& topic);
    void unsubscribe_async(const std::string& topic);
    // Also ends a restoring of a lost session that is under way; the session stays closed.
    Error disconnect();
    void disconnect_async();
    // Returns once every command queued before it has been handled; changes nothing but ending,
    // as disconnect does, a restoring of a lost session that is under way.
    Error stop();
    void stop_async();
    Error request_file(const std::string& name, std::string& contents);
    void request_file_async(const std::string& name);
    Error recover(const std::string& topic, long start, long end, DataMode mode);
    void recover_async(const std::string& topic, long start, long end, DataMode mode);
    Error request_snapshot(const std::string& topic, DataMode mode);
    void request_snapshot_async(const std::string& topic, DataMode mode);
    unsigned max_snapshot_queue_size() const;
    void max_snapshot_queue_size(unsigned size);
    // How long a snapshot may take before it ends with an error (180 unless changed); a new
    // value applies to snapshots that start afterwards.
    unsigned snapshot_timeout_sec() const;
    void snapshot_timeout_sec(unsigned seconds);

    // Whether the topic (in any case, with or without its final "|") is subscribed.
    bool is_subscribed(const std::string& topic) const;
    // Session state as the library knows it; any thread may ask. Connected and logged in agree
    // with the last CONNECTION_CHANGED event and with the outcome of the last connect.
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

    // Data delivery: callbacks run on the thread that calls dispatch or dispatch_fd.
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure, DataSource source,
                            int& fd);
    Error register_callback(const std::string& prefix, DataCallback callback, void* closure, int& fd);
    Error unregister_callback(const std::string& prefix, DataSource source);
    Error unregister_callback(const std::string& prefix);
    Error unregister_callback(int fd);
    Error get_notify_socket(const std::string& prefix, DataSource source, int& fd);
    Error get_notify_socket(const std::string& prefix, int& fd);
    Error dispatch(long timeout_ms);
    Error dispatch_fd(int fd);
    // The notify-queue limits are process-wide: what one consumer sets applies to every
    // consumer of the process, from the next message queued (or the next timer armed) on.
    void set_notify_queue_message_limit(unsigned long limit);
    unsigned long get_notify_queue_message_limit();
    void set_notify_queue_time_limit_ms(int milliseconds);
    int get_notify_queue_time_limit_ms();

    void enable_latency_tracking(unsigned interval_sec);
    void disable_latency_tracking();

    // Logging: process-wide, for every consumer of the process.
    static Error log_open(const std::string& path, bool append);
    static void log_close();
    static void enable_verbose_logging();
    static void disable_verbose_logging();
    // While a callback is installed the library's log records go to it instead of the log;
    // null gives them back to the log. Called on any library thread, also several at once.
    static void set_logging_callback(LoggingCallback callback);

private:
    friend class FEConsumerImpl;
    FEConsumerImpl* m_impl;
};

} // namespace Korvane::Datafeed
