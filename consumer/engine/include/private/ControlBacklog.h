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
#include <tuple>
#include <vector>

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
// response naming the topic of a pending SUBSCRIBE or UNSUBSCRIBE), a subscribe or unsubscribe
// response naming a topic the application holds (the server's own change of the subscription),
// a message that ends the session (a forced disconnect, a request response saying the server
// knows no connection) and the heartbeat time-out the channel makes itself. Those are never
// dropped for the count of what waits, but one of each waits at a time: a second one, for the
// same request and kind of answer, the same topic and kind of response, or the same kind of
// session end, while the first still waits, is a repeat that nothing more waits for. So beyond
// MARK, what waits grows by a few messages per pending request or held subscription at most,
// never with what the server repeats. A subscribe may be granted on several publisher ports:
// up to `grants_per_request` of its permissions wait at a time. The price of the bound: a server
// that takes a held subscription away, gives it back and takes it away again while the first two
// still wait has the third dropped.
//
// The others, and the repeats, are dropped and counted; the counts are reported once the
// backlog has drained, or every REPORT_INTERVAL while it does not.
//
// Thread-safe: messages are admitted on the threads that deliver them (the control channel's,
// the timer thread), taken and expected on the command thread. The lookups are asked only beyond
// MARK, without this backlog's mutex, each for one request id or one topic.
class ControlBacklog {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a request with this id waits for its answer.
    using PendingLookup = std::function<bool(const boost::uuids::uuid&)>;
    // Whether the application holds a subscription of this topic (in normal form).
    using HeldLookup = std::function<bool(const std::string&)>;

    static constexpr size_t MARK = 10000;
    static constexpr std::chrono::seconds REPORT_INTERVAL{10};

    // The messages dropped since the last report.
    struct Drops {
        // Nothing waits for them.
        uint64_t unawaited = 0;
        // One like them still waited.
        uint64_t repeats = 0;

        uint64_t total() const { return unawaited + repeats; }
        bool operator==(const Drops&) const = default;
    };

    explicit ControlBacklog(size_t grants_per_request = 1) : m_grants_per_request(grants_per_request) {}

    // Whether to queue the message; false when it is dropped (and counted). Messages of the other
    // sources are always queued and not counted: their channels bound them.
    bool admit(const ServerMessage& message, const PendingLookup& pending, const HeldLookup& held,
               Clock::time_point now = Clock::now());
    // The command of an admitted control message was taken off the queue (command thread). The
    // messages dropped to report now; none when it is not time yet.
    Drops taken(const Command& command, Clock::time_point now = Clock::now());

    // The lines that report the drops, one for each kind dropped.
    static std::vector<std::string> report_lines(const Drops& drops);

    // A SUBSCRIBE or UNSUBSCRIBE that waits for the answer naming its topic (in normal form),
    // until forget is called with its id.
    void expect(const boost::uuids::uuid& id, const std::string& topic);
    void forget(const boost::uuids::uuid& id);

    size_t waiting() const { return m_waiting.load(); }

private:
    // What a message that something waits for is one of: its kind, and the request id or topic
    // it answers. At most one message of a key waits at a time beyond the mark (permissions:
    // m_grants_per_request).
    using Key = std::tuple<int, boost::uuids::uuid, std::string>;

    // The keys the message may wait under beyond the mark, in the order they are tried; none
    // when nothing waits for it.
    std::vector<Key> keys_of(const ServerMessage& message, const PendingLookup& pending, const HeldLookup& held) const;
    size_t allowance(const Key& key) const;
    // With the mutex held.
    void count_drop(bool repeat, Clock::time_point now);

    const size_t m_grants_per_request;
    std::atomic<size_t> m_waiting{0};
    mutable std::mutex m_mutex;
    // Under the mutex: the topics pending requests wait for, by request id and by topic.
    std::map<boost::uuids::uuid, std::string> m_expected;
    std::map<std::string, size_t> m_expected_topics;
    // Under the mutex: the messages admitted beyond the mark, by the key each waits under, and
    // the number waiting under each key. A message leaves both when it is taken.
    std::map<const ServerMessage*, Key> m_claims;
    std::map<Key, size_t> m_claimed;
    Drops m_dropped;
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
