#pragma once

#include "private/Command.h"
#include "tickwire/Event.h"

#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Korvane::Datafeed {

class FEConsumerImpl;

// Restores a live session the engine lost, with no call from the application: it remembers
// the arguments of the last successful authentication and log-in and of every subscribed
// topic, and when the engine reports a disruption it authenticates, connects, logs in and
// subscribes again through ordinary asynchronous commands, chaining the steps in their event
// callbacks. A failed authentication, connect or log-in is retried after 1, 2, 4, 8, 16, then
// every 30 seconds. When every resubscription has answered, the application receives one
// CONNECTION_RECOVERY event.
//
// Threads: disruptions are reported on the command thread, completed commands on the command
// or the timer thread, the step callbacks run on the event thread, retries on the recoverer's
// own retry thread. The lists and counters are guarded by one mutex, never held while a
// command is queued or an application callback runs. A second mutex, taken first, makes
// queuing a step and ending the recovery exclusive, so that no step is queued after the end.
class ConnectionRecoverer {
public:
    static constexpr int MAX_RETRY_INTERVAL_SEC = 30;

    ConnectionRecoverer();
    // Stops and joins the retry thread.
    ~ConnectionRecoverer();

    ConnectionRecoverer(const ConnectionRecoverer&) = delete;
    ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

    // The connection `connection_id` of `engine` was lost and its session closed.
    void recover_connection(FEConsumerImpl* engine, boost::uuids::uuid connection_id);
    // Every command that completes, with the error it completes with.
    void update(const Command& command, const Error& outcome);
    // A log-in succeeded: the session is no longer disrupted.
    void clear_connection_disruption();
    // The application closed the session itself: a recovery under way queues no further step
    // and no waiting retry is made. True when a recovery was under way. Command thread.
    bool end_recovery();
    // A step that a recovery queued and whose recovery has ended since: not to be run.
    bool ended_step(const Command& command) const { return command.handler.closure == this && !under_way(); }
    // No step runs any more: a sleeping retry is abandoned and the retry thread joined. Called
    // first when the engine goes away; later reports are ignored.
    void stop();

private:
    void attempt_recovery();
    void do_authenticate();
    void do_connect();
    void do_log_in();
    void do_subscribe();
    void finish_recovery();
    void handle_fatal_error(const Event& event);
    void retry_loop();
    void queue(Command::Type type, const std::vector<boost::any>& args,
               void (*callback)(const Event&, void*));
    // The engine of the recovery under way, or null once stopped.
    FEConsumerImpl* engine() const;
    // A recovery runs and was not ended.
    bool under_way() const;

    static void authenticate_handler(const Event& event, void* closure);
    static void connect_handler(const Event& event, void* closure);
    static void log_in_handler(const Event& event, void* closure);
    static void subscribe_handler(const Event& event, void* closure);

    // Held while a step is queued and while the recovery is ended; taken before m_mutex.
    std::mutex m_step_mutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // LOGIN arguments; until a log-in succeeds, request files.
    std::vector<boost::any> m_login_arguments{true};
    std::vector<boost::any> m_authentication_arguments;
    // Topic in normal form -> the arguments of its last successful SUBSCRIBE.
    std::map<std::string, std::vector<boost::any>> m_subscriptions;
    FEConsumerImpl* m_engine = nullptr;
    boost::uuids::uuid m_connection_id{};
    int m_retry_interval_sec = 1;
    uint64_t m_expected_resubscriptions = 0;
    uint64_t m_answered_resubscriptions = 0;
    std::vector<Event> m_failed_resubscriptions;
    std::atomic<bool> m_in_progress{false};
    std::atomic<bool> m_disrupted{false};
    // When the retry thread is to attempt the recovery again; empty while no retry waits.
    std::optional<std::chrono::steady_clock::time_point> m_retry_at;
    bool m_stopping = false;
    std::thread m_retry_thread;
};

} // namespace Korvane::Datafeed
