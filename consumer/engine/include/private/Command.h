#pragma once

#include "private/EventImpl.h"
#include "private/LockingContainers.h"
#include "private/ResultMap.h"
#include "tickwire/Error.h"

#include <boost/any.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
class TimerManager;
}

namespace Korvane::Datafeed {

// A count-down latch on which a blocking requester waits for its command.
struct SimpleLatch {
    explicit SimpleLatch(long initial) : count(initial) {}

    void count_down()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (count > 0 && --count == 0)
            condition.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return count == 0; });
    }

    long count;
    std::condition_variable condition;
    std::mutex mutex;
};

// The library's threads on which a blocking operation would wait for itself, in every engine of
// the process. An entry counts while its thread runs: each comes with a token that the thread's
// body owns and drops as it returns, since a joined thread's id is handed to threads made later,
// the application's included.
class CallbackThreads {
public:
    void add(std::thread::id id, std::weak_ptr<const void> alive);
    bool contains(std::thread::id id) const;

private:
    mutable std::mutex m_mutex;
    std::multimap<std::thread::id, std::weak_ptr<const void>> m_threads;
};

// One request to the consumer engine, from the application, a channel, the heartbeat thread or
// the connection recoverer, always held by a shared pointer.
class Command {
public:
    enum Type : int {
        STOP = 0,
        AUTHENTICATE = 1,
        CONNECTION_CHANGED = 2,
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,
        DISCONNECT = 5,
        LOGIN = 6,
        SUBSCRIBE = 7,
        UNSUBSCRIBE = 8,
        REQUEST_FILE = 9,
        SNAPSHOT_COMPLETE = 10,
        RECOVER = 11,
        RECOVERY_COMPLETE = 12,
        REQUEST_SNAPSHOT = 13,
        SERVER_MESSAGE = 14,
        HEARTBEAT = 15,
        SNAPSHOT_COMPLETE_ACK = 16,
        OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE = 17,
        // A subscriber channel reported its connection to its publisher port down; argument 0
        // is the channel's id.
        SUBSCRIBER_CONNECTION_LOST = 18,
    };

    static const std::map<Type, std::string> TYPE_NAMES;
    static CallbackThreads s_callback_threads;
    static const std::shared_ptr<Command> NULL_CMD;

    static constexpr const char* CALLBACK_THREAD_TEXT = "Can not call synchronous FEConsumer methods from callback threads";

    // Fills the command; code 8 for a blocking command made on a callback thread, which the
    // caller then neither queues nor waits for.
    Error init(Type type, const std::vector<boost::any>& args, bool async, std::shared_ptr<qmx::TimerManager>& timers,
               unsigned timeout, const EventHandler& handler);

    // A random version-4 id from the kernel; throws std::system_error naming getrandom.
    static boost::uuids::uuid generate_uuid();
    static bool has_delayed_response(int type);
    bool has_delayed_response() const { return has_delayed_response(type); }
    static std::string to_string(Type type);

    // Decides, once, who finishes the command: its answer (or the command thread), its
    // time-out, or a late duplicate. Only the first caller gets true.
    bool try_complete() { return !completed.exchange(true); }
    bool is_completed() const { return completed.load(); }

    boost::uuids::uuid id{};
    bool async = false;
    Type type = STOP;
    Error error;
    std::vector<boost::any> args;
    std::shared_ptr<SimpleLatch> latch;
    EventHandler handler;
    // Declared before the timer, so that the manager outlives the timer made on it. Both are
    // null unless the command is asynchronous with a time-out.
    std::shared_ptr<qmx::TimerManager> timers;
    std::shared_ptr<boost::asio::steady_timer> timer;
    ResultMap results;
    bool awaiting_response = false;
    unsigned timeout = 0;

    // Set while the command thread runs the command's handler, which then owns error and
    // results: a time-out firing meanwhile reports without reading them.
    std::atomic<bool> handling{false};
    // Set once the time-out timer has been armed.
    std::atomic<bool> timer_armed{false};
    // A server's control message counted among those waiting for the command thread, which the
    // engine bounds.
    bool in_control_backlog = false;
    // An answer no request waits for (code 15 or 16) about a subscription the application holds:
    // that subscription's one-time topic. Empty for any other command.
    std::string held_one_time_topic;

private:
    std::atomic<bool> completed{false};
};

// Argument index of a command as a T; throws boost::bad_any_cast when it is missing or of another
// type, which a handler answers with bad_argument.
template <class T>
T argument(const Command& command, size_t index)
{
    if (index >= command.args.size())
        throw boost::bad_any_cast();
    return boost::any_cast<T>(command.args[index]);
}

// Code 8 "Bad argument to <handler>: <reason>".
inline Error bad_argument(const char* handler, const std::exception& e)
{
    return Error(Error::INVALID_ARGUMENT, std::string("Bad argument to ") + handler + ": " + e.what());
}

// Argument index of a command into out; false, with the command's error set by bad_argument,
// when it is missing or of another type.
template <class T>
bool read_argument(Command& command, size_t index, T& out, const char* handler)
{
    try {
        out = argument<T>(command, index);
    } catch (const std::exception& e) {
        command.error = bad_argument(handler, e);
        return false;
    }
    return true;
}

} // namespace Korvane::Datafeed
