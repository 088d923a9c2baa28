#pragma once

#include <boost/uuid/uuid.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Korvane::Datafeed {

class Command;
class ServerMessage;

// What the server's control messages cost while they wait for the command thread. The control
// channel reads them as fast as the server sends them, and a server can send them far faster
// than the command thread handles them (each answer of a subscription nobody asked for makes an
// event and a log line): without a bound, the queue between them grows with every message.
//
// Up to MARK of them wait as they come. Beyond it only those that something waits for are
// queued: the answer of a pending request (by its request id, or a subscribe or unsubscribe
// response naming the topic of a pending SUBSCRIBE or UNSUBSCRIBE), a message that ends the
// session (a forced disconnect, a request response saying the server knows no connection) and
// the heartbeat time-out the channel makes itself. The others are dropped and counted; the count
// is reported once the backlog has drained, or every REPORT_INTERVAL while it does not. Beyond
// CEILING every control message is dropped: only a server that repeats the answers of a pending
// request, or its forced disconnects, thousands of times over gets there.
//
// Thread-safe: messages are admitted on the threads that deliver them (the control channel's,
// the timer thread), taken and expected on the command thread.
class ControlBacklog {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a request with this id waits for its answer.
    using PendingLookup = std::function<bool(const boost::uuids::uuid&)>;

    static constexpr size_t MARK = 10000;
    static constexpr size_t CEILING = 2 * MARK;
    static constexpr std::chrono::seconds REPORT_INTERVAL{10};

    // Whether to queue the message; false when it is dropped (and counted). Messages of the other
    // sources are always queued and not counted: their channels bound them.
    bool admit(const ServerMessage& message, const PendingLookup& pending, Clock::time_point now = Clock::now());
    // The command of an admitted control message was taken off the queue (command thread). The
    // number of messages dropped to report now, or 0.
    uint64_t taken(const Command& command, Clock::time_point now = Clock::now());

    // A SUBSCRIBE or UNSUBSCRIBE that waits for the answer naming its topic (in normal form),
    // until forget is called with its id.
    void expect(const boost::uuids::uuid& id, const std::string& topic);
    void forget(const boost::uuids::uuid& id);

    size_t waiting() const { return m_waiting.load(); }

private:
    bool awaited(const ServerMessage& message, const PendingLookup& pending) const;

    std::atomic<size_t> m_waiting{0};
    mutable std::mutex m_mutex;
    // Under the mutex: the topics pending requests wait for, by request id and by topic.
    std::map<boost::uuids::uuid, std::string> m_expected;
    std::map<std::string, size_t> m_expected_topics;
    uint64_t m_dropped = 0;
    Clock::time_point m_report_due{};
};

// The lines of an event a peer can repeat as fast as the network carries it: the first few of a
// burst in full, then, once a second while the burst goes on, one line with the number of those
// that came since. A burst ends with a second that brings no event beyond its full lines. Used
// by one thread.
class LineRate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds WINDOW{1};
    static constexpr unsigned FULL_LINES = 10;

    explicit LineRate(unsigned full_lines = FULL_LINES) : m_full_lines(full_lines) {}

    struct Note {
        // The event's own line is written.
        bool full = false;
        // The number of earlier events a line of their count reports, before the event's own
        // line if that is written; 0 for none.
        uint64_t more = 0;
    };

    Note note(Clock::time_point now = Clock::now());
    // The count of a burst whose second has passed with nothing after it, written when the
    // thread comes by with nothing else to do; 0 when there is none.
    uint64_t flush(Clock::time_point now = Clock::now());

private:
    unsigned m_full_lines;
    bool m_open = false;
    unsigned m_full = 0;
    uint64_t m_count = 0;
    Clock::time_point m_window{};
};

} // namespace Korvane::Datafeed
