#pragma once

#include "private/ChannelOptions.h"
#include "tickwire/Error.h"
#include "tickwire/FEConsumer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmx {
class TimerManager;
}

namespace Korvane::Datafeed {

class Subscriber;
class SubscriptionMap;

// One subscription of the engine. Made only by a registry; the engine's command thread writes
// the snapshot counters, `snapshot_errors` and the WAITING_ON_SNAPSHOTS -> ACTIVE step straight
// into a record it got from the registry.
struct Subscription {
    enum State : int {
        // Permission granted and registered; the subscribe response is awaited.
        PENDING = 0,
        // Subscribed with a snapshot that has not completed.
        WAITING_ON_SNAPSHOTS = 1,
        // Subscribed; no snapshot was asked for, or it completed or failed.
        ACTIVE = 2,
        // Unsubscribe issued; the unsubscribe response is awaited.
        PENDING_UNSUBSCRIBE = 3,
    };

    std::string topic;
    std::string one_time_topic;
    uint16_t port = 0;
    bool snapshot = false;
    int state = PENDING;
    // The server dropped the subscription by itself.
    bool disrupted = false;
    // The command that waits on the record: SUBSCRIBE while PENDING, UNSUBSCRIBE while
    // PENDING_UNSUBSCRIBE, nil otherwise.
    boost::uuids::uuid request_id{};
    std::shared_ptr<Subscriber> subscriber;
    std::vector<Error> snapshot_errors;
    // A snapshot error the Workers relayed before the subscribe response; handled once the
    // subscription is made.
    std::shared_ptr<const ServerMessage> early_snapshot_error;
    // Armed and cancelled only through the registry, which knows which wait is current.
    std::shared_ptr<boost::asio::steady_timer> snapshot_timer;
    uint64_t snapshot_acks = 0;
    uint64_t snapshot_completes = 0;
    uint32_t snapshot_received = 0;
    uint32_t snapshot_expected = 0;
    FEConsumer::DataMode data_mode = FEConsumer::REAL_TIME;

private:
    friend class SubscriptionMap;
    // Which snapshot wait of this record may still report; bumped under the registry's mutex at
    // every arm, cancel and removal, so that a completion already queued on the timer thread
    // when the wait was cancelled or re-armed recognises itself as stale.
    uint64_t m_snapshot_wait = 0;
};

// The registry of one engine's subscriptions: by topic and by one-time topic, with the
// Subscriber of each publisher port, and the bounded wait for each subscription's snapshot.
// It keeps records only and sends nothing.
//
// Threads: the command thread makes every change; application threads ask has_subscription and
// the snapshot time-out; the timer manager's thread reports an expired snapshot wait to the
// server-message callback as a SnapshotError, without holding the registry's mutex.
//
// Lock order: the timer guard's mutex, then the registry's mutex. No operation holds the
// registry's mutex while it calls the server-message callback.
class SubscriptionMap {
public:
    static constexpr std::chrono::seconds DEFAULT_SNAPSHOT_TIMEOUT{180};

    SubscriptionMap(std::shared_ptr<qmx::TimerManager> timer_manager, ServerMessageCallback server_message_callback);
    // Not virtual: the registry is an engine member, never deleted through a base pointer.
    // Snapshot waits still outstanding are cancelled, and one whose completion is already
    // queued finds no registry and reports nothing.
    ~SubscriptionMap();

    // Timer handlers hold a pointer to this registry through the guard.
    SubscriptionMap(const SubscriptionMap&) = delete;
    SubscriptionMap& operator=(const SubscriptionMap&) = delete;

    // A new PENDING record; false, with nothing changed, when the topic or the one-time topic is
    // registered already.
    virtual bool add_pending_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                                          const std::string& one_time_topic, unsigned short port, bool snapshot,
                                          FEConsumer::DataMode data_mode, boost::uuids::uuid request_id);
    // Forgets the record and cancels its snapshot wait; false when the topic is not registered.
    virtual bool remove_subscription(const std::string& topic);
    // The subscribe response said "OK": ACTIVE, or WAITING_ON_SNAPSHOTS with the snapshot wait
    // armed for the current time-out. The snapshot counters are kept: SNAPSHOT_COMPLETE copies
    // may have been counted while the record was still PENDING.
    virtual bool complete_subscription(const std::string& topic);
    // Accepted in every state.
    virtual bool set_pending_unsubscribe(const std::string& topic, boost::uuids::uuid request_id);
    virtual bool set_subscription_disrupted(const std::string& topic, bool disrupted);
    // Whether a registered topic is a byte prefix of `topic` or the reverse (equal topics
    // overlap), and the first such topic in topic order; false and "" when none. Costs a lookup
    // per byte of `topic`, whatever the number registered.
    virtual std::pair<bool, std::string> has_overlapping_subscription(const std::string& topic);

    bool has_subscription(const std::string& topic);
    // Null when absent.
    std::shared_ptr<Subscription> get_subscription(const std::string& topic);
    // In any state, PENDING included. Null when absent.
    std::shared_ptr<Subscription> get_subscription_from_ott(const std::string& one_time_topic);
    // Every record, in topic order.
    std::vector<std::shared_ptr<Subscription>> get_subscriptions();
    // Forgets every record that the command `request_id` waits on and returns them (topic
    // order), their snapshot waits cancelled: a subscribe that fails on one publisher port rolls
    // back what its earlier ports registered. Empty when none. Records are indexed by the id
    // they wait under, so this costs what the request's own records cost.
    virtual std::vector<std::shared_ptr<Subscription>> remove_by_request_id(boost::uuids::uuid request_id);
    // Cancels the record's snapshot wait, if one is outstanding; false when the topic is not
    // registered. The snapshot ended by other means (all Workers answered).
    bool cancel_snapshot_timer(const std::string& topic);

    // Replaces an earlier Subscriber of the port.
    void add_subscriber_for_port(std::shared_ptr<Subscriber> subscriber, unsigned short port);
    // Null when none.
    std::shared_ptr<Subscriber> get_subscriber_for_port(unsigned short port);
    // In ascending port order.
    std::vector<std::shared_ptr<Subscriber>> get_subscribers();
    size_t subscriber_count() const;

    // Forgets every record and cancels their snapshot waits; the Subscribers and the time-out
    // stay.
    virtual void clear();
    // Forgets every record, as clear does, and returns them in topic order: a session that
    // closes withdraws them all in one pass, rather than one removal at a time.
    std::vector<std::shared_ptr<Subscription>> take_all();

    // No bounds; applies to waits armed afterwards. 0 makes a wait expire at once.
    unsigned snapshot_timeout_sec() const;
    void snapshot_timeout_sec(unsigned seconds);

    // The snapshot timer's handler (timer thread): reports the expired wait of `subscription` as
    // a SnapshotError with a fresh request id; a cancelled wait reports nothing.
    void on_snapshot_timeout(std::shared_ptr<Subscription> subscription, const boost::system::error_code& error);

protected:
    // Makes a PENDING record with its own snapshot timer.
    std::shared_ptr<Subscription> make_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                                                    const std::string& one_time_topic, unsigned short port,
                                                    bool snapshot, FEConsumer::DataMode data_mode,
                                                    boost::uuids::uuid request_id);
    // Both with m_mutex held. Every arm and cancel of a snapshot wait goes through these two.
    void arm_snapshot_timer(const std::shared_ptr<Subscription>& subscription);
    void cancel_snapshot_wait(Subscription& subscription);

    static bool topics_overlap(const std::string& a, const std::string& b);
    // The first key of `index` in key order that is a byte prefix of `topic` or that `topic` is
    // a byte prefix of, among those whose value `holds` accepts. A registered prefix of `topic`
    // sorts before every key that `topic` is a prefix of, and a shorter prefix before a longer
    // one: so `topic`'s own prefixes are looked up shortest first, then the keys from `topic` on
    // are walked while they start with it. Nothing else of the index is read.
    template <class Index, class Holds>
    static std::pair<bool, std::string> first_overlap(const Index& index, const std::string& topic, Holds holds);

    // All three with m_mutex held. Every record whose request id is not nil is in m_by_request
    // under that id, and only those; a request id changes only through set_request_id.
    void index_request(const std::shared_ptr<Subscription>& subscription);
    void unindex_request(const Subscription& subscription);
    void set_request_id(const std::shared_ptr<Subscription>& subscription, boost::uuids::uuid request_id);

    // Declared first: released last, after every timer that this registry's records own.
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
    // Transparent comparison: the overlap check looks prefixes up as views of the topic.
    std::map<std::string, std::shared_ptr<Subscription>, std::less<>> m_by_topic;
    std::map<std::string, std::shared_ptr<Subscription>> m_by_one_time_topic;
    // The records that a command waits on, by its id: the live or the replay records, whichever
    // this registry keeps.
    std::multimap<boost::uuids::uuid, std::shared_ptr<Subscription>> m_by_request;
    std::map<unsigned short, std::shared_ptr<Subscriber>> m_subscribers;
    std::chrono::seconds m_snapshot_timeout{DEFAULT_SNAPSHOT_TIMEOUT};
    ServerMessageCallback m_server_message_callback;
    mutable std::mutex m_mutex;

private:
    // What a snapshot timer's handler may reach. The destructor clears `map` under `mutex`, so
    // a handler running then finishes first and later ones find nothing.
    struct TimerGuard {
        std::mutex mutex;
        SubscriptionMap* map = nullptr;
    };

    // Timer thread: reports the wait `wait` of the record unless it was cancelled or re-armed.
    void on_snapshot_wait_done(const std::shared_ptr<Subscription>& subscription, uint64_t wait,
                               const boost::system::error_code& error);

    std::shared_ptr<TimerGuard> m_timer_guard;
};

// The replay engine's registry: the replay server grants a subscription on every publisher port
// that carries a matching topic, so a topic (and a one-time topic) has one record per port.
// Records are only PENDING or ACTIVE; no snapshot wait is armed.
class RESubscriptionMap : public SubscriptionMap {
public:
    RESubscriptionMap(std::shared_ptr<qmx::TimerManager> timer_manager, ServerMessageCallback server_message_callback);

    // False, with ERROR "Subscriber already exists with port: <port>", when the topic or the
    // one-time topic has a record on the port already.
    bool add_pending_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                                  const std::string& one_time_topic, unsigned short port, bool snapshot,
                                  FEConsumer::DataMode data_mode, boost::uuids::uuid request_id) override;
    // Forgets every record of the topic.
    bool remove_subscription(const std::string& topic) override;
    // Every record of the topic becomes ACTIVE.
    bool complete_subscription(const std::string& topic) override;
    // Changes nothing; true.
    bool set_pending_unsubscribe(const std::string& topic, boost::uuids::uuid request_id) override;
    bool set_subscription_disrupted(const std::string& topic, bool disrupted) override;
    std::pair<bool, std::string> has_overlapping_subscription(const std::string& topic) override;
    // Every record of every topic that the command waits on, one per port.
    std::vector<std::shared_ptr<Subscription>> remove_by_request_id(boost::uuids::uuid request_id) override;
    // Forgets every record of each topic that has one on the port, its records on other ports
    // too, and returns them in topic order; the Subscribers stay.
    std::vector<std::shared_ptr<Subscription>> take_topics_on_port(unsigned short port);
    // Forgets every replay record too.
    void clear() override;

    // A copy of the topic's records, one per port in the order added; empty when absent.
    std::vector<std::shared_ptr<Subscription>> get_subscription(const std::string& topic);

private:
    // With m_mutex held: drops the record from the one-time-topic index and the request index.
    void unindex_replay_record(const std::shared_ptr<Subscription>& record);

    std::map<std::string, std::vector<std::shared_ptr<Subscription>>, std::less<>> m_re_by_topic;
    std::map<std::string, std::vector<std::shared_ptr<Subscription>>> m_re_by_one_time_topic;
};

} // namespace Korvane::Datafeed
