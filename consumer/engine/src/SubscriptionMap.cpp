/*
 * Keeps the consumer's subscription records, indexed by topic, by one-time topic and by the
 * request id a command still waits under. The base map holds one record per topic and arms a
 * snapshot timer when a snapshot subscription completes. A timed-out wait reaches the engine as a
 * SnapshotError through the server message callback. RESubscriptionMap keeps a list per topic and
 * per one-time topic, one record per publisher port, and shares the base's request index. Public
 * methods take m_mutex; the index helpers expect the caller to hold it already.
 */
#include "private/SubscriptionMap.h"

#include "private/ServerMessages.h"

#include "LockingUuidGenerator.h"
#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/asio/error.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

namespace Korvane::Datafeed {

namespace {

// now + timeout, held at the clock's largest value instead of wrapping. The time-out is set
// from an unsigned count of seconds, so it is never negative.
std::chrono::steady_clock::time_point saturating_expiry(std::chrono::seconds timeout)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    // A zero time-out gives an expiry of now, so the timer completes at once.
    if (timeout <= std::chrono::seconds::zero())
        return now;
    // Compared in seconds first: the conversion to the clock's ticks itself could overflow.
    const auto room = clock::time_point::max() - now;
    // The room is truncated to whole seconds, so a time-out that passes this test fits in ticks:
    // with 10.7 s of room, 10 s saturates and 9 s gives now + 9 s.
    if (timeout >= std::chrono::duration_cast<std::chrono::seconds>(room))
        return clock::time_point::max();
    return now + std::chrono::duration_cast<clock::duration>(timeout);
}

} // namespace

// The guard is shared with every pending timer handler, so handlers can find out later whether
// this map still exists.
SubscriptionMap::SubscriptionMap(std::shared_ptr<qmx::TimerManager> timer_manager,
                                 ServerMessageCallback server_message_callback)
    : m_timer_manager(std::move(timer_manager)),
      m_server_message_callback(std::move(server_message_callback)),
      m_timer_guard(std::make_shared<TimerGuard>())
{
    // Each record's snapshot timer comes from this manager, so a map without one could not make
    // records.
    if (!m_timer_manager)
        throw std::invalid_argument("SubscriptionMap needs a timer manager");
    m_timer_guard->map = this;
}

SubscriptionMap::~SubscriptionMap()
{
    {
        // A time-out being reported now finishes first; completions queued later find nothing.
        std::lock_guard<std::mutex> guard_lock(m_timer_guard->mutex);
        m_timer_guard->map = nullptr;
    }
    // Records may outlive the registry in the engine's hands; their waits must not.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only base records are walked here: the replay lists never arm a timer, because their
    // complete_subscription sets ACTIVE without one.
    for (auto& [topic, subscription] : m_by_topic)
        cancel_snapshot_wait(*subscription);
}

// Builds a PENDING record with its own timer but puts it in no index. Callers create it before
// taking the lock and insert it while holding the lock.
std::shared_ptr<Subscription> SubscriptionMap::make_subscription(std::shared_ptr<Subscriber> subscriber,
                                                                 const std::string& topic,
                                                                 const std::string& one_time_topic,
                                                                 unsigned short port, bool snapshot,
                                                                 FEConsumer::DataMode data_mode,
                                                                 boost::uuids::uuid request_id)
{
    auto subscription = std::make_shared<Subscription>();
    subscription->snapshot_timer = m_timer_manager->create_timer();
    subscription->state = Subscription::PENDING;
    subscription->topic = topic;
    subscription->one_time_topic = one_time_topic;
    subscription->port = port;
    subscription->snapshot = snapshot;
    subscription->data_mode = data_mode;
    subscription->request_id = request_id;
    subscription->subscriber = std::move(subscriber);
    return subscription;
}

bool SubscriptionMap::add_pending_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                                               const std::string& one_time_topic, unsigned short port, bool snapshot,
                                               FEConsumer::DataMode data_mode, boost::uuids::uuid request_id)
{
    auto subscription = make_subscription(std::move(subscriber), topic, one_time_topic, port, snapshot, data_mode,
                                          request_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A duplicate topic or one-time topic refuses the whole add and leaves every index untouched.
    // The record built above, with its timer, is then dropped.
    if (m_by_topic.count(topic) != 0 || m_by_one_time_topic.count(one_time_topic) != 0)
        return false;
    m_by_topic.emplace(topic, subscription);
    m_by_one_time_topic.emplace(one_time_topic, subscription);
    // Only a non-nil request id goes into m_by_request.
    index_request(subscription);
    return true;
}

bool SubscriptionMap::remove_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    if (found == m_by_topic.end())
        return false;
    // The wait is cancelled before the record leaves the indexes, so a completion already queued
    // finds a stale wait number.
    cancel_snapshot_wait(*found->second);
    unindex_request(*found->second);
    m_by_one_time_topic.erase(found->second->one_time_topic);
    m_by_topic.erase(found);
    return true;
}

bool SubscriptionMap::complete_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    if (found == m_by_topic.end())
        return false;
    Subscription& subscription = *found->second;
    subscription.state = subscription.snapshot ? Subscription::WAITING_ON_SNAPSHOTS : Subscription::ACTIVE;
    // Clearing the id to nil takes the record out of m_by_request, so remove_by_request_id no
    // longer finds it under the finished command.
    set_request_id(found->second, boost::uuids::nil_uuid());
    // The snapshot counters stay: the Workers relay SNAPSHOT_COMPLETE independently of the
    // control channel, so copies may have been counted while the record was PENDING.
    if (subscription.snapshot)
        arm_snapshot_timer(found->second);
    return true;
}

bool SubscriptionMap::set_pending_unsubscribe(const std::string& topic, boost::uuids::uuid request_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    if (found == m_by_topic.end())
        return false;
    found->second->state = Subscription::PENDING_UNSUBSCRIBE;
    // The record is re-keyed under the unsubscribe's request id, so that command's failure can
    // remove it.
    set_request_id(found->second, request_id);
    return true;
}

bool SubscriptionMap::set_subscription_disrupted(const std::string& topic, bool disrupted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    if (found == m_by_topic.end())
        return false;
    found->second->disrupted = disrupted;
    return true;
}

bool SubscriptionMap::topics_overlap(const std::string& a, const std::string& b)
{
    // Topics are normalised with "|" after every part, so a byte prefix is a prefix of whole
    // parts: "A|" overlaps "A|B|", "A|B|" does not overlap "A|BC|".
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    // Equal topics overlap, and an empty topic is a prefix of, and overlaps, every topic.
    return longer.compare(0, shorter.size(), shorter) == 0;
}

// Runs two passes over a sorted index. The first looks up every prefix of topic, lengths 0 to
// size, for a held key that topic extends. The second walks keys from lower_bound(topic) while
// they extend topic; in sorted order those keys sit together. Example: with keys "A|" and "B|C|",
// topic "A|B|" stops at prefix "A|", and topic "B|" finds "B|C|" in the second pass.
template <class Index, class Holds>
std::pair<bool, std::string> SubscriptionMap::first_overlap(const Index& index, const std::string& topic, Holds holds)
{
    const std::string_view whole(topic);
    for (size_t length = 0; length <= whole.size(); ++length) {
        const auto found = index.find(whole.substr(0, length));
        if (found != index.end() && holds(found->second))
            return {true, found->first};
    }
    for (auto it = index.lower_bound(whole); it != index.end() && topics_overlap(it->first, topic); ++it) {
        if (holds(it->second))
            return {true, it->first};
    }
    return {false, std::string()};
}

std::pair<bool, std::string> SubscriptionMap::has_overlapping_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // In the base map every key holds a record, so any key counts.
    return first_overlap(m_by_topic, topic, [](const std::shared_ptr<Subscription>&) { return true; });
}

bool SubscriptionMap::has_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_by_topic.count(topic) != 0;
}

std::shared_ptr<Subscription> SubscriptionMap::get_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    return found == m_by_topic.end() ? nullptr : found->second;
}

std::shared_ptr<Subscription> SubscriptionMap::get_subscription_from_ott(const std::string& one_time_topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_one_time_topic.find(one_time_topic);
    return found == m_by_one_time_topic.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Subscription>> SubscriptionMap::get_subscriptions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    subscriptions.reserve(m_by_topic.size());
    for (const auto& [topic, subscription] : m_by_topic)
        subscriptions.push_back(subscription);
    return subscriptions;
}

// Removes every record of the request from all three indexes and cancels its wait. It returns the
// records sorted by topic, so the caller can act on them, for example to unsubscribe.
std::vector<std::shared_ptr<Subscription>> SubscriptionMap::remove_by_request_id(boost::uuids::uuid request_id)
{
    std::vector<std::shared_ptr<Subscription>> removed;
    // Every completed record carries the nil id; no command waits under it.
    if (request_id.is_nil())
        return removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [first, last] = m_by_request.equal_range(request_id);
    for (auto it = first; it != last; ++it)
        removed.push_back(it->second);
    m_by_request.erase(first, last);
    std::sort(removed.begin(), removed.end(),
              [](const auto& a, const auto& b) { return a->topic < b->topic; });
    for (const auto& record : removed) {
        cancel_snapshot_wait(*record);
        m_by_one_time_topic.erase(record->one_time_topic);
        m_by_topic.erase(record->topic);
    }
    return removed;
}

bool SubscriptionMap::cancel_snapshot_timer(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_by_topic.find(topic);
    if (found == m_by_topic.end())
        return false;
    cancel_snapshot_wait(*found->second);
    return true;
}

void SubscriptionMap::add_subscriber_for_port(std::shared_ptr<Subscriber> subscriber, unsigned short port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second subscriber on the same port replaces the first.
    m_subscribers[port] = std::move(subscriber);
}

std::shared_ptr<Subscriber> SubscriptionMap::get_subscriber_for_port(unsigned short port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_subscribers.find(port);
    return found == m_subscribers.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Subscriber>> SubscriptionMap::get_subscribers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    subscribers.reserve(m_subscribers.size());
    for (const auto& [port, subscriber] : m_subscribers)
        subscribers.push_back(subscriber);
    return subscribers;
}

size_t SubscriptionMap::subscriber_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribers.size();
}

void SubscriptionMap::clear() { (void)take_all(); }

// Empties all three subscription indexes but leaves m_subscribers as it is. Callers get the
// records with their waits cancelled.
std::vector<std::shared_ptr<Subscription>> SubscriptionMap::take_all()
{
    std::vector<std::shared_ptr<Subscription>> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.reserve(m_by_topic.size());
    // A forgotten subscription has nobody left to time out for.
    for (auto& [topic, subscription] : m_by_topic) {
        cancel_snapshot_wait(*subscription);
        taken.push_back(std::move(subscription));
    }
    m_by_topic.clear();
    m_by_one_time_topic.clear();
    m_by_request.clear();
    return taken;
}

unsigned SubscriptionMap::snapshot_timeout_sec() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The stored seconds were set from an unsigned value, so the cast back is exact.
    return static_cast<unsigned>(m_snapshot_timeout.count());
}

void SubscriptionMap::snapshot_timeout_sec(unsigned seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot_timeout = std::chrono::seconds(seconds);
}

void SubscriptionMap::arm_snapshot_timer(const std::shared_ptr<Subscription>& subscription)
{
    // Each arm takes a new wait number. A completion carrying an older number is ignored in
    // on_snapshot_wait_done.
    const uint64_t wait = ++subscription->m_snapshot_wait;
    // Setting the expiry cancels a wait in progress; its handler sees operation_aborted, or,
    // when its completion was queued already, a wait number that is no longer current.
    subscription->snapshot_timer->expires_at(saturating_expiry(m_snapshot_timeout));
    // The handler holds the record weakly: a record that its owners let go has no wait left to
    // report, and its timer goes with it.
    subscription->snapshot_timer->async_wait(
        [guard = m_timer_guard, weak = std::weak_ptr<Subscription>(subscription),
         wait](const boost::system::error_code& error) {
            // Checks run from cheapest to most locking: a cancelled wait, then a released record,
            // then a destroyed map. The guard mutex is held across the call, so the destructor
            // cannot finish while a report is running.
            if (error == boost::asio::error::operation_aborted)
                return;
            const std::shared_ptr<Subscription> record = weak.lock();
            if (!record)
                return;
            std::lock_guard<std::mutex> guard_lock(guard->mutex);
            if (guard->map == nullptr)
                return;
            guard->map->on_snapshot_wait_done(record, wait, error);
        });
}

// Records with a nil id are never indexed, matching the nil check in remove_by_request_id.
void SubscriptionMap::index_request(const std::shared_ptr<Subscription>& subscription)
{
    if (!subscription->request_id.is_nil())
        m_by_request.emplace(subscription->request_id, subscription);
}

// Only the entry pointing at this very record is erased, because the records of several ports can
// share one request id.
void SubscriptionMap::unindex_request(const Subscription& subscription)
{
    if (subscription.request_id.is_nil())
        return;
    // One request has a record per publisher port at most: a short walk.
    const auto [first, last] = m_by_request.equal_range(subscription.request_id);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == &subscription) {
            m_by_request.erase(it);
            return;
        }
    }
}

// Re-keys the record in m_by_request; it does nothing when the id is unchanged.
void SubscriptionMap::set_request_id(const std::shared_ptr<Subscription>& subscription, boost::uuids::uuid request_id)
{
    if (subscription->request_id == request_id)
        return;
    unindex_request(*subscription);
    subscription->request_id = request_id;
    index_request(subscription);
}

void SubscriptionMap::cancel_snapshot_wait(Subscription& subscription)
{
    // The number is raised before the cancel, so a completion already queued with success is
    // discarded as well as the aborted one.
    ++subscription.m_snapshot_wait;
    subscription.snapshot_timer->cancel();
}

void SubscriptionMap::on_snapshot_wait_done(const std::shared_ptr<Subscription>& subscription, uint64_t wait,
                                            const boost::system::error_code& error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock is released before logging and reporting, because on_snapshot_timeout calls
        // snapshot_timeout_sec, which takes m_mutex again.
        if (subscription->m_snapshot_wait != wait)
            return;
    }
    if (error) {
        VORN_ERROR("Error for snapshot timer of " << subscription->one_time_topic << ": " << error.message());
        return;
    }
    on_snapshot_timeout(subscription, error);
}

void SubscriptionMap::on_snapshot_timeout(std::shared_ptr<Subscription> subscription,
                                          const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted || !subscription)
        return;
    const std::string text = "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after " +
                             std::to_string(snapshot_timeout_sec()) + " seconds";
    boost::uuids::uuid request_id = boost::uuids::nil_uuid();
    try {
        // If no id can be generated, the nil id is kept and the error is still reported.
        qmx::LockingUuidGenerator generator;
        request_id = generator.get_uuid();
    } catch (const std::exception& e) {
        // The engine matches a snapshot error by its one-time topic; the id only labels it.
        VORN_ERROR("No request id for the snapshot time-out of " << subscription->one_time_topic << ": " << e.what());
    }
    auto message = std::make_shared<SnapshotError>(request_id, subscription->one_time_topic, text);
    // Without a callback the time-out is dropped silently.
    if (m_server_message_callback)
        m_server_message_callback(std::move(message));
}

RESubscriptionMap::RESubscriptionMap(std::shared_ptr<qmx::TimerManager> timer_manager,
                                     ServerMessageCallback server_message_callback)
    : SubscriptionMap(std::move(timer_manager), std::move(server_message_callback))
{
}

// Refuses only when the topic or its one-time topic already has a record on this port. Example:
// topic "A|" granted on ports 5001 and 5002 gives a list of two records, and a second grant on
// 5001 is refused.
bool RESubscriptionMap::add_pending_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                                                 const std::string& one_time_topic, unsigned short port,
                                                 bool snapshot, FEConsumer::DataMode data_mode,
                                                 boost::uuids::uuid request_id)
{
    auto subscription = make_subscription(std::move(subscriber), topic, one_time_topic, port, snapshot, data_mode,
                                          request_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto has_port = [port](const auto& index, const std::string& key) {
        const auto found = index.find(key);
        return found != index.end() &&
               std::any_of(found->second.begin(), found->second.end(),
                           [port](const std::shared_ptr<Subscription>& record) { return record->port == port; });
    };
    if (has_port(m_re_by_topic, topic) || has_port(m_re_by_one_time_topic, one_time_topic)) {
        VORN_ERROR("Subscriber already exists with port: " << port);
        return false;
    }
    m_re_by_topic[topic].push_back(subscription);
    m_re_by_one_time_topic[one_time_topic].push_back(subscription);
    index_request(subscription);
    return true;
}

void RESubscriptionMap::unindex_replay_record(const std::shared_ptr<Subscription>& record)
{
    // Leaves the record in m_re_by_topic; each caller removes it from or erases its topic list.
    unindex_request(*record);
    // Each port's grant may carry its own one-time topic; every record of the topic leaves the
    // one-time-topic index, not only the first one's.
    const auto by_ott = m_re_by_one_time_topic.find(record->one_time_topic);
    if (by_ott == m_re_by_one_time_topic.end())
        return;
    auto& list = by_ott->second;
    // An emptied list is erased, so its one-time topic stops being found.
    list.erase(std::remove(list.begin(), list.end(), record), list.end());
    if (list.empty())
        m_re_by_one_time_topic.erase(by_ott);
}

bool RESubscriptionMap::remove_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_re_by_topic.find(topic);
    if (found == m_re_by_topic.end())
        return false;
    // Every port's record of the topic leaves the request and one-time-topic indexes before the
    // topic entry goes.
    for (const auto& record : found->second)
        unindex_replay_record(record);
    m_re_by_topic.erase(found);
    return true;
}

bool RESubscriptionMap::complete_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_re_by_topic.find(topic);
    if (found == m_re_by_topic.end())
        return false;
    // Every port's record becomes ACTIVE whatever its snapshot flag, and no timer is armed.
    for (const auto& record : found->second) {
        record->state = Subscription::ACTIVE;
        set_request_id(record, boost::uuids::nil_uuid());
    }
    return true;
}

bool RESubscriptionMap::set_pending_unsubscribe(const std::string&, boost::uuids::uuid)
{
    // Changes nothing and reports success.
    VORN_INFO("set_pending_unsubscribe not implemented for Replay");
    return true;
}

bool RESubscriptionMap::set_subscription_disrupted(const std::string& topic, bool disrupted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_re_by_topic.find(topic);
    if (found == m_re_by_topic.end())
        return false;
    for (const auto& record : found->second)
        record->disrupted = disrupted;
    return true;
}

std::vector<std::shared_ptr<Subscription>> RESubscriptionMap::remove_by_request_id(boost::uuids::uuid request_id)
{
    std::vector<std::shared_ptr<Subscription>> removed;
    if (request_id.is_nil())
        return removed;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [first, last] = m_by_request.equal_range(request_id);
    for (auto it = first; it != last; ++it)
        removed.push_back(it->second);
    // Topic order, and within a topic the order its ports were added in.
    std::stable_sort(removed.begin(), removed.end(),
                     [](const auto& a, const auto& b) { return a->topic < b->topic; });
    for (const auto& record : removed) {
        unindex_replay_record(record);
        const auto by_topic = m_re_by_topic.find(record->topic);
        if (by_topic == m_re_by_topic.end())
            continue;
        auto& list = by_topic->second;
        list.erase(std::remove(list.begin(), list.end(), record), list.end());
        // An emptied topic list is erased, so it no longer counts as a subscription.
        if (list.empty())
            m_re_by_topic.erase(by_topic);
    }
    return removed;
}

std::vector<std::shared_ptr<Subscription>> RESubscriptionMap::take_topics_on_port(unsigned short port)
{
    std::vector<std::shared_ptr<Subscription>> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_re_by_topic.begin(); it != m_re_by_topic.end();) {
        const auto& records = it->second;
        // A topic with a record on the lost port is taken whole, records on other ports included.
        // Example: "A|" on 5001 and 5002 with 5001 lost returns both records. The subscribers
        // themselves stay registered.
        if (std::none_of(records.begin(), records.end(), [port](const auto& record) { return record->port == port; })) {
            ++it;
            continue;
        }
        for (const auto& record : records)
            unindex_replay_record(record);
        taken.insert(taken.end(), records.begin(), records.end());
        it = m_re_by_topic.erase(it);
    }
    return taken;
}

void RESubscriptionMap::clear()
{
    // The base indexes are emptied under one lock and the replay lists under a second one.
    SubscriptionMap::clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_re_by_topic.clear();
    m_re_by_one_time_topic.clear();
    m_by_request.clear();
}

std::pair<bool, std::string> RESubscriptionMap::has_overlapping_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every record of a key carries the key as its topic.
    return first_overlap(m_re_by_topic, topic, [](const auto& records) { return !records.empty(); });
}

std::vector<std::shared_ptr<Subscription>> RESubscriptionMap::get_subscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_re_by_topic.find(topic);
    // Returns a copy of the topic's list, or an empty list for an unknown topic.
    return found == m_re_by_topic.end() ? std::vector<std::shared_ptr<Subscription>>() : found->second;
}

} // namespace Korvane::Datafeed
