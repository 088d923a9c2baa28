// The subscription registry: states, indexes, rollback of one request's records, and the
// snapshot wait that reports an expired snapshot as a server message from the timer thread.

#include "private/SubscriptionMap.h"

#include "private/ServerMessages.h"
#include "private/Subscriber.h"

#include "ChannelTestSupport.h"
#include "TimerThreadHelpers.h"

#include "LockingUuidGenerator.h"
#include "TimerManager.h"

#include <boost/uuid/nil_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;

namespace {

// The nil id that an answered record carries, used to check that rolling back by it takes nothing.
const boost::uuids::uuid NIL = boost::uuids::nil_uuid();

// Collects what the registry hands to its server-message callback.
class MessageSink {
public:
    // The returned lambda captures this sink by pointer, so the sink has to outlive whatever
    // registry stores the callback.
    ServerMessageCallback callback()
    {
        // Runs on the timer thread, so the push and the notify both happen under the lock that
        // wait_for and messages use.
        return [this](std::shared_ptr<const ServerMessage> message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(std::move(message));
            m_cv.notify_all();
        };
    }
    // The predicate form also counts messages that arrived before the call and survives spurious
    // wakeups; it returns false if fewer than count have arrived when the deadline passes.
    bool wait_for(size_t count, std::chrono::seconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, deadline, [&] { return m_messages.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can inspect it while the timer thread may
    // still append.
    std::vector<std::shared_ptr<const ServerMessage>> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::shared_ptr<const ServerMessage>> m_messages;
};

// Gives each test a fresh registry wired to a shared timer manager and a message sink.
class SubscriptionMapTest : public ::testing::Test {
protected:
    boost::uuids::uuid new_id() { return m_uuids.get_uuid(); }

    // Registers a record with no subscriber and the DELAYED data mode. A nil request_id, the
    // default, is replaced by a fresh id, so only tests that later look a record up by id pass
    // one.
    bool add(const std::string& topic, const std::string& ott, bool snapshot = false, unsigned short port = 7001,
             boost::uuids::uuid request_id = boost::uuids::nil_uuid())
    {
        return map->add_pending_subscription(nullptr, topic, ott, port, snapshot, FEConsumer::DELAYED,
                                             request_id.is_nil() ? new_id() : request_id);
    }

    qmx::LockingUuidGenerator m_uuids;
    // Declared first: outlives the registry and every record that a test still holds.
    std::shared_ptr<qmx::TimerManager> timers = std::make_shared<qmx::TimerManager>();
    // Constructed before map and destroyed after it, so the callback the registry holds never
    // points at a destroyed sink.
    MessageSink sink;
    // Held through a unique_ptr so that a test can destroy the registry while timer work is still
    // queued.
    std::unique_ptr<SubscriptionMap> map = std::make_unique<SubscriptionMap>(timers, sink.callback());
};

// Each case registers "A|" afresh and runs its steps, then checks every field of the one record.
// The expected state, disruption flag and id come from the case. Port, one-time topic, snapshot
// flag and data mode must survive every transition unchanged.
TEST_F(SubscriptionMapTest, shouldMoveThroughTheStatesThatEachOperationNames)
{
    const boost::uuids::uuid unsubscribe_id = new_id();
    // One row of the table: the expected state and disruption flag, and whether the record's
    // request id is expected to be nil.
    struct Case {
        const char* name;
        bool snapshot;
        std::function<void(SubscriptionMap&)> steps;
        int state;
        bool request_id_nil;
        bool disrupted;
    };
    // For example, "recovered from a disruption" flags a pending record as disrupted and then
    // clears the flag, which leaves it PENDING with its subscribe id. "disrupted while active"
    // keeps ACTIVE and only sets the flag.
    const std::vector<Case> cases = {
        {"registered", false, [](SubscriptionMap&) {}, Subscription::PENDING, false, false},
        {"answered without snapshot", false, [](SubscriptionMap& m) { m.complete_subscription("A|"); },
         Subscription::ACTIVE, true, false},
        {"answered with snapshot", true, [](SubscriptionMap& m) { m.complete_subscription("A|"); },
         Subscription::WAITING_ON_SNAPSHOTS, true, false},
        {"unsubscribing while pending", false,
         [&](SubscriptionMap& m) { m.set_pending_unsubscribe("A|", unsubscribe_id); },
         Subscription::PENDING_UNSUBSCRIBE, false, false},
        {"unsubscribing while waiting on snapshots", true,
         [&](SubscriptionMap& m) {
             m.complete_subscription("A|");
             m.set_pending_unsubscribe("A|", unsubscribe_id);
         },
         Subscription::PENDING_UNSUBSCRIBE, false, false},
        {"disrupted while active", false,
         [](SubscriptionMap& m) {
             m.complete_subscription("A|");
             m.set_subscription_disrupted("A|", true);
         },
         Subscription::ACTIVE, true, true},
        {"recovered from a disruption", false,
         [](SubscriptionMap& m) {
             m.set_subscription_disrupted("A|", true);
             m.set_subscription_disrupted("A|", false);
         },
         Subscription::PENDING, false, false},
    };
    // Clearing first keeps one case's record from refusing the next case's registration of the
    // same topic.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        map->clear();
        const boost::uuids::uuid subscribe_id = new_id();
        ASSERT_TRUE(add("A|", "ott-a", c.snapshot, 7001, subscribe_id));
        c.steps(*map);
        const auto record = map->get_subscription("A|");
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(c.state, record->state);
        EXPECT_EQ(c.disrupted, record->disrupted);
        // Completing a subscription clears the id. A pending unsubscribe replaces it with the
        // unsubscribe id. Otherwise the record still waits under the subscribe id.
        if (c.request_id_nil)
            EXPECT_TRUE(record->request_id.is_nil());
        else if (c.state == Subscription::PENDING_UNSUBSCRIBE)
            EXPECT_EQ(unsubscribe_id, record->request_id);
        else
            EXPECT_EQ(subscribe_id, record->request_id);
        EXPECT_EQ("ott-a", record->one_time_topic);
        EXPECT_EQ(7001, record->port);
        EXPECT_EQ(c.snapshot, record->snapshot);
        EXPECT_EQ(FEConsumer::DELAYED, record->data_mode);
        // A timer object exists on every record, even one that asked for no snapshot.
        EXPECT_NE(nullptr, record->snapshot_timer);
    }
}

// Every lookup or change on an unregistered topic answers false, null or empty, and leaves the one
// registered record alone.
TEST_F(SubscriptionMapTest, shouldReportAnUnknownTopicOrPortAsNotFound)
{
    ASSERT_TRUE(add("A|", "ott-a"));
    EXPECT_FALSE(map->remove_subscription("B|"));
    EXPECT_FALSE(map->complete_subscription("B|"));
    EXPECT_FALSE(map->set_pending_unsubscribe("B|", new_id()));
    EXPECT_FALSE(map->set_subscription_disrupted("B|", true));
    EXPECT_FALSE(map->cancel_snapshot_timer("B|"));
    EXPECT_FALSE(map->has_subscription("B|"));
    EXPECT_EQ(nullptr, map->get_subscription("B|"));
    // The index by one-time topic is keyed by "ott-a", so a topic string finds nothing there.
    EXPECT_EQ(nullptr, map->get_subscription_from_ott("A|"));
    // Registering a subscription on a port does not register a subscriber for that port.
    EXPECT_EQ(nullptr, map->get_subscriber_for_port(7001));
    EXPECT_TRUE(map->remove_by_request_id(new_id()).empty());
    // The failed calls on "B|" must not have touched the record of "A|".
    EXPECT_EQ(Subscription::PENDING, map->get_subscription("A|")->state);
}

// A second registration is refused when either key is taken, and the refusal must leave no
// half-added entry in the other index.
TEST_F(SubscriptionMapTest, shouldRefuseARegisteredTopicOrOneTimeTopicAndKeepTheFirstRecord)
{
    const boost::uuids::uuid first_id = new_id();
    ASSERT_TRUE(add("A|", "ott-a", true, 7001, first_id));
    // A different one-time topic and port do not make a taken topic acceptable.
    EXPECT_FALSE(add("A|", "ott-other", false, 7002)) << "topic registered";
    EXPECT_FALSE(add("B|", "ott-a", false, 7002)) << "one-time topic registered under another topic";
    EXPECT_EQ(nullptr, map->get_subscription("B|"));
    EXPECT_EQ(nullptr, map->get_subscription_from_ott("ott-other"));
    const auto record = map->get_subscription("A|");
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(record, map->get_subscription_from_ott("ott-a"));
    EXPECT_EQ(first_id, record->request_id);
    EXPECT_EQ(7001, record->port);
    // The two refusals added nothing, so one record is held.
    EXPECT_EQ(1u, map->get_subscriptions().size());
}

// Records must stay findable by both keys whatever their state: "A|" waits on snapshots, "B|" is
// pending unsubscribe and "C|" is still pending.
TEST_F(SubscriptionMapTest, shouldFindRecordsByTopicAndOneTimeTopicInEveryState)
{
    ASSERT_TRUE(add("C|", "ott-c"));
    ASSERT_TRUE(add("A|", "ott-a", true));
    ASSERT_TRUE(add("B|", "ott-b"));
    map->complete_subscription("A|");
    map->set_pending_unsubscribe("B|", new_id());
    for (const auto& [topic, ott] : std::vector<std::pair<std::string, std::string>>{
             {"A|", "ott-a"}, {"B|", "ott-b"}, {"C|", "ott-c"}}) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(map->has_subscription(topic));
        ASSERT_NE(nullptr, map->get_subscription(topic));
        EXPECT_EQ(map->get_subscription(topic), map->get_subscription_from_ott(ott));
    }
    // The records come back in topic order, "A|", "B|", "C|", although they were registered as C,
    // A, B.
    std::vector<std::string> order;
    for (const auto& record : map->get_subscriptions())
        order.push_back(record->topic);
    EXPECT_EQ((std::vector<std::string>{"A|", "B|", "C|"}), order);

    // Removing by topic also drops the one-time-topic entry, and a second removal reports false.
    EXPECT_TRUE(map->remove_subscription("B|"));
    EXPECT_FALSE(map->has_subscription("B|"));
    EXPECT_EQ(nullptr, map->get_subscription_from_ott("ott-b"));
    EXPECT_FALSE(map->remove_subscription("B|"));
    // clear empties both indexes.
    map->clear();
    EXPECT_TRUE(map->get_subscriptions().empty());
    EXPECT_EQ(nullptr, map->get_subscription_from_ott("ott-a"));
}

// The counts are written straight onto the pending record. complete_subscription must carry them
// into WAITING_ON_SNAPSHOTS rather than reset them.
TEST_F(SubscriptionMapTest, shouldKeepSnapshotCompletesCountedWhilePendingWhenTheSubscriptionCompletes)
{
    ASSERT_TRUE(add("A|", "ott-a", true));
    // The Workers relay SNAPSHOT_COMPLETE on their own path; it can beat the subscribe response.
    const auto pending = map->get_subscription_from_ott("ott-a");
    ASSERT_NE(nullptr, pending);
    ASSERT_EQ(Subscription::PENDING, pending->state);
    pending->snapshot_completes = 2;
    pending->snapshot_expected = 40;
    ASSERT_TRUE(map->complete_subscription("A|"));
    const auto record = map->get_subscription("A|");
    EXPECT_EQ(Subscription::WAITING_ON_SNAPSHOTS, record->state);
    // The 2 of 40 completes counted while pending are still there after the state change.
    EXPECT_EQ(2u, record->snapshot_completes);
    EXPECT_EQ(40u, record->snapshot_expected);
}

// "A|" and "C|" share the refused id across two ports. "B|" shares a port with "A|" but not the
// id. "D|" is answered and then waits under an unsubscribe id.
TEST_F(SubscriptionMapTest, shouldRollBackOnlyTheRecordsOfOneRequest)
{
    const boost::uuids::uuid refused = new_id();
    const boost::uuids::uuid other = new_id();
    ASSERT_TRUE(add("A|", "ott-a", true, 7001, refused));
    ASSERT_TRUE(add("B|", "ott-b", false, 7001, other));
    ASSERT_TRUE(add("C|", "ott-c", false, 7002, refused));
    ASSERT_TRUE(add("D|", "ott-d"));
    map->complete_subscription("D|");
    const boost::uuids::uuid unsubscribe = new_id();
    map->set_pending_unsubscribe("D|", unsubscribe);

    // The two records of the refused id come back in topic order, and nothing else is taken.
    const auto removed = map->remove_by_request_id(refused);
    ASSERT_EQ(2u, removed.size());
    EXPECT_EQ("A|", removed[0]->topic);
    EXPECT_EQ("C|", removed[1]->topic);
    EXPECT_EQ("ott-a", removed[0]->one_time_topic) << "the engine withdraws the one-time topics";
    for (const char* ott : {"ott-a", "ott-c"})
        EXPECT_EQ(nullptr, map->get_subscription_from_ott(ott)) << ott;
    EXPECT_TRUE(map->has_subscription("B|"));
    EXPECT_TRUE(map->has_subscription("D|"));
    EXPECT_NE(nullptr, map->get_subscription_from_ott("ott-b"));
    // A completed record waits on no command: a nil id must not sweep the active ones away.
    map->complete_subscription("B|");
    // "B|" now carries a nil id after completing, yet a rollback by the nil id takes nothing.
    EXPECT_TRUE(map->remove_by_request_id(NIL).empty());
    EXPECT_TRUE(map->has_subscription("B|"));
    // "D|" is found under the unsubscribe id it waits on now, not under its original subscribe id.
    EXPECT_EQ(1u, map->remove_by_request_id(unsubscribe).size());
    EXPECT_FALSE(map->has_subscription("D|"));
    // A rollback of an id already rolled back finds nothing.
    EXPECT_TRUE(map->remove_by_request_id(refused).empty());
}

// A topic overlaps when one string is a prefix of the other, in either direction. "X|YZ|" does not
// overlap "X|Y|" because their fourth bytes differ. The empty topic is a prefix of every topic, so
// it overlaps the first one, "A|".
TEST_F(SubscriptionMapTest, shouldReportOverlapsByWholeTopicParts)
{
    ASSERT_TRUE(add("A|", "ott-1"));
    ASSERT_TRUE(add("X|Y|", "ott-2"));
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"A|B|", true, "A|"}, {"A|", true, "A|"}, {"X|", true, "X|Y|"},
        {"X|YZ|", false, ""}, {"B|", false, ""},  {"", true, "A|"},
    };
    for (const auto& [topic, overlaps, existing] : cases) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(std::make_pair(overlaps, existing), map->has_overlapping_subscription(topic));
    }
    map->clear();
    ASSERT_TRUE(add("A|BC|", "ott-3"));
    // "A|B|" and "A|BC|" differ at the fourth byte, '|' against 'C', so neither is a prefix of the
    // other.
    EXPECT_EQ(std::make_pair(false, std::string()), map->has_overlapping_subscription("A|B|"));
}

// The overlap rule, checked the plain way: every registered topic against the asked one, the
// first in topic order that is a byte prefix of it or that it is a byte prefix of.
std::pair<bool, std::string> first_overlap_by_scan(const std::vector<std::string>& registered, const std::string& topic)
{
    // Sorting a copy makes the first match the first in topic order, the order the registry is
    // expected to answer in.
    std::vector<std::string> sorted = registered;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& held : sorted) {
        // When the lengths are equal the registered topic counts as the shorter one, and the check
        // becomes a full equality.
        const std::string& shorter = held.size() <= topic.size() ? held : topic;
        const std::string& longer = held.size() <= topic.size() ? topic : held;
        // Compares the first shorter.size() bytes of the longer string. For example, asked
        // "1|EQ|G1|S1" against "1|EQ|G1|S1|" takes 10 bytes of the registered topic, finds them
        // equal and reports that topic.
        if (longer.compare(0, shorter.size(), shorter) == 0)
            return {true, held};
    }
    return {false, std::string()};
}

// Registered topics that share prefixes, parts that are prefixes of other parts, and topics
// without the closing "|": the answer names the same topic the plain rule names, for asked
// topics above, below, beside and between them.
TEST_F(SubscriptionMapTest, shouldNameTheFirstOverlappingTopicInTopicOrderAsAScanOfEveryTopicWould)
{
    // Topics chosen so that sorting places prefix-sharing topics next to topics that do not
    // overlap, for example "1|EQ|G1|S1|" just before "1|EQ|G1|S10|".
    const std::vector<std::string> registered = {
        "1|EQ|G1|S1|", "1|EQ|G1|S10|", "1|EQ|G1|S2|", "1|EQ|G10|", "1|EQ|G2|S1|", "1|EQX|", "2|", "3|A|B", "3|A|BC|",
        "4|\xc3\xa9|", "5|A|B|C|D|E|",
    };
    // Each registration gets its own one-time topic so that none is refused.
    for (size_t i = 0; i < registered.size(); ++i)
        ASSERT_TRUE(add(registered[i], "ott-" + std::to_string(i)));
    // Asked topics include strings without the closing bar, strings between neighbours in sort
    // order, and strings past every registered topic.
    const std::vector<std::string> asked = {
        "", "1", "1|", "1|EQ", "1|EQ|", "1|EQ|G", "1|EQ|G1", "1|EQ|G1|", "1|EQ|G1|S", "1|EQ|G1|S1", "1|EQ|G1|S1|",
        "1|EQ|G1|S1|X|", "1|EQ|G1|S10|", "1|EQ|G1|S100|", "1|EQ|G1|S3|", "1|EQ|G10|S5|", "1|EQ|G100|", "1|EQ|G2|",
        "1|EQ|G2|S2|", "1|EQX|A|", "1|EQY|", "2", "2|", "2|Z|", "20|", "3|A|", "3|A|B", "3|A|B|", "3|A|BC|D|",
        "3|A|BD|", "4|", "4|\xc3\xa9|X|", "5|A|B|", "5|A|B|C|D|E|F|", "5|A|B|C|D|F|", "6|", "0|", "~",
    };
    for (const std::string& topic : asked) {
        SCOPED_TRACE("asked " + topic);
        EXPECT_EQ(first_overlap_by_scan(registered, topic), map->has_overlapping_subscription(topic));
    }
    // A topic no longer registered overlaps nothing, wherever it stood.
    for (const char* topic : {"1|EQ|G1|S1|", "1|EQ|G10|", "2|"})
        ASSERT_TRUE(map->remove_subscription(topic));
    // With "1|EQ|G1|S1|" gone, the next topic in order that "1|EQ|G1|" prefixes is "1|EQ|G1|S10|".
    EXPECT_EQ(std::make_pair(true, std::string("1|EQ|G1|S10|")), map->has_overlapping_subscription("1|EQ|G1|"));
    // Only the removed "1|EQ|G10|" was a prefix of this topic.
    EXPECT_EQ(std::make_pair(false, std::string()), map->has_overlapping_subscription("1|EQ|G10|S5|"));
    EXPECT_EQ(std::make_pair(false, std::string()), map->has_overlapping_subscription("2|Z|"));
    // The still-registered "1|EQ|G1|S10|" is a prefix of this longer topic.
    EXPECT_EQ(std::make_pair(true, std::string("1|EQ|G1|S10|")), map->has_overlapping_subscription("1|EQ|G1|S10|Y|"));
}

// Every change of the id a record waits under moves it in the index by request: a record is
// found under the id of the command that waits on it now, and under no earlier one.
TEST_F(SubscriptionMapTest, shouldFindARecordOnlyUnderTheIdOfTheCommandThatWaitsOnItNow)
{
    const boost::uuids::uuid subscribe = new_id();
    const boost::uuids::uuid unsubscribe = new_id();
    const boost::uuids::uuid other = new_id();
    ASSERT_TRUE(add("A|", "ott-a", false, 7001, subscribe));
    ASSERT_TRUE(add("B|", "ott-b", false, 7001, subscribe));
    ASSERT_TRUE(add("C|", "ott-c", false, 7001, other));
    ASSERT_TRUE(map->complete_subscription("A|"));
    ASSERT_TRUE(map->set_pending_unsubscribe("A|", unsubscribe));
    ASSERT_TRUE(map->remove_subscription("B|"));
    // "A|" moved to the unsubscribe id and "B|" was removed by topic, so the subscribe id must
    // index nothing.
    EXPECT_TRUE(map->remove_by_request_id(subscribe).empty()) << "answered, and removed by topic";
    // The same id set twice is indexed once.
    ASSERT_TRUE(map->set_pending_unsubscribe("A|", unsubscribe));
    // Setting the unsubscribe id a second time must not make the record come back twice.
    const auto removed = map->remove_by_request_id(unsubscribe);
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ("A|", removed.front()->topic);
    EXPECT_TRUE(map->remove_by_request_id(unsubscribe).empty());

    // Registered again under an id used before, after everything was taken.
    const auto all = map->take_all();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("C|", all.front()->topic);
    EXPECT_TRUE(map->get_subscriptions().empty());
    EXPECT_TRUE(map->remove_by_request_id(other).empty());
    // Re-registering under an id used before must index the new record, and it must be found
    // exactly once.
    ASSERT_TRUE(add("C|", "ott-c", false, 7001, other));
    EXPECT_EQ(1u, map->remove_by_request_id(other).size());
    EXPECT_EQ(nullptr, map->get_subscription_from_ott("ott-c"));
}

// A few thousand records, every other one answered: rolling back each pending request takes
// exactly its own record, whatever else is held.
TEST_F(SubscriptionMapTest, shouldRollBackEachOfThousandsOfRequestsAlone)
{
    // 3000 topics "T|0|" to "T|2999|". Every third record asks for a snapshot, and at the default
    // timeout the armed waits do not expire during the test.
    constexpr int RECORDS = 3000;
    std::vector<boost::uuids::uuid> ids;
    for (int n = 0; n < RECORDS; ++n) {
        ids.push_back(new_id());
        ASSERT_TRUE(add("T|" + std::to_string(n) + "|", "ott-" + std::to_string(n), n % 3 == 0, 7001, ids.back()));
    }
    // Completing the even records gives them nil ids, so a rollback by their original ids must
    // take nothing.
    for (int n = 0; n < RECORDS; n += 2)
        ASSERT_TRUE(map->complete_subscription("T|" + std::to_string(n) + "|"));
    for (int n = 0; n < RECORDS; ++n) {
        const auto removed = map->remove_by_request_id(ids[n]);
        if (n % 2 == 0) {
            ASSERT_TRUE(removed.empty()) << n;
            continue;
        }
        ASSERT_EQ(1u, removed.size()) << n;
        ASSERT_EQ("T|" + std::to_string(n) + "|", removed.front()->topic);
    }
    // Exactly the 1500 answered records remain.
    EXPECT_EQ(static_cast<size_t>(RECORDS / 2), map->get_subscriptions().size());
    for (int n = 0; n < RECORDS; ++n)
        ASSERT_EQ(n % 2 == 0, map->has_subscription("T|" + std::to_string(n) + "|")) << n;
}

TEST_F(SubscriptionMapTest, shouldKeepOneSubscriberPerPortInPortOrder)
{
    const SocketFactorySet factories = channel_test::make_factories();
    // Builds a subscriber for a port with the channel test factories. Only its identity and port
    // matter here.
    const auto make = [&](unsigned short port) {
        return std::make_shared<Subscriber>([](bool) {}, new_id(), port, std::vector<boost::uuids::uuid>{new_id()}, 0,
                                            false, factories, nullptr, ZmqOptions{});
    };
    const auto high = make(7003);
    const auto low = make(7001);
    const auto replacement = make(7003);
    map->add_subscriber_for_port(high, 7003);
    map->add_subscriber_for_port(low, 7001);
    // Subscribers come back in port order, 7001 before 7003, although 7003 was added first.
    EXPECT_EQ((std::vector<std::shared_ptr<Subscriber>>{low, high}), map->get_subscribers());
    // A second subscriber on a port replaces the first, so the count stays at two.
    map->add_subscriber_for_port(replacement, 7003);
    EXPECT_EQ(replacement, map->get_subscriber_for_port(7003));
    EXPECT_EQ(low, map->get_subscriber_for_port(7001));
    EXPECT_EQ(nullptr, map->get_subscriber_for_port(7002));
    EXPECT_EQ(2u, map->get_subscribers().size());

    // Registers a subscription that refers to a real subscriber, to show that clear does not drop
    // that subscriber.
    ASSERT_TRUE(map->add_pending_subscription(low, "A|", "ott-a", 7001, false, FEConsumer::REAL_TIME, new_id()));
    map->clear();
    EXPECT_EQ(2u, map->get_subscribers().size()) << "clear forgets subscriptions, not subscribers";
    EXPECT_EQ(nullptr, map->get_subscription("A|"));
}

TEST_F(SubscriptionMapTest, shouldReportAnExpiredSnapshotWaitOnceAsASnapshotError)
{
    // 180 is the default timeout. The test lowers it to 1 so that the expiry arrives within the
    // wait below.
    EXPECT_EQ(180u, map->snapshot_timeout_sec());
    map->snapshot_timeout_sec(1);
    EXPECT_EQ(1u, map->snapshot_timeout_sec());
    ASSERT_TRUE(add("A|", "ott-a", true));
    ASSERT_TRUE(add("B|", "ott-b", false));
    // Only "A|" asked for a snapshot, so exactly one expiry can be reported.
    ASSERT_TRUE(map->complete_subscription("B|")) << "no snapshot asked: nothing armed";
    ASSERT_TRUE(map->complete_subscription("A|"));
    // Waits up to 10 seconds for the 1-second expiry.
    ASSERT_TRUE(sink.wait_for(1, 10s));
    // Draining the timer thread lets any second report arrive before the count is checked.
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*timers));
    const auto messages = sink.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(ServerMessages::STREAMING, messages[0]->get_source());
    EXPECT_EQ(ServerMessages::SNAPSHOT_ERROR, messages[0]->get_type());
    const auto error = std::dynamic_pointer_cast<const SnapshotError>(messages[0]);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("ott-a", error->get_one_time_topic());
    // The message quotes the timeout in force when the wait was armed.
    EXPECT_EQ("Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 1 seconds",
              error->get_error_message());
    // The report carries a non-nil request id, although the answered record itself holds a nil
    // one.
    EXPECT_FALSE(error->get_request_id().is_nil());
}

TEST_F(SubscriptionMapTest, shouldLetAZeroTimeoutExpireAtOnce)
{
    // A zero timeout arms an expiry that is due immediately when the subscription completes.
    map->snapshot_timeout_sec(0);
    ASSERT_TRUE(add("A|", "ott-a", true));
    ASSERT_TRUE(map->complete_subscription("A|"));
    ASSERT_TRUE(sink.wait_for(1, 10s));
    const auto error = std::dynamic_pointer_cast<const SnapshotError>(sink.messages().at(0));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 0 seconds",
              error->get_error_message());
}

// Each action ends the wait after its expiry was already queued on the timer thread, where
// cancelling the timer no longer stops its handler; the record stays held, as the engine may
// hold it while it handles the subscription.
TEST_F(SubscriptionMapTest, shouldReportNothingForAWaitEndedAfterItsExpiryWasQueued)
{
    struct Case {
        const char* name;
        std::function<void(SubscriptionMap&)> action;
    };
    const std::vector<Case> cases = {
        {"removed", [](SubscriptionMap& m) { m.remove_subscription("A|"); }},
        {"cancelled", [](SubscriptionMap& m) { m.cancel_snapshot_timer("A|"); }},
        {"cleared", [](SubscriptionMap& m) { m.clear(); }},
        {"rolled back",
         [&](SubscriptionMap& m) {
             const boost::uuids::uuid unsubscribe = new_id();
             m.set_pending_unsubscribe("A|", unsubscribe);
             m.remove_by_request_id(unsubscribe);
         }},
        {"re-armed for longer",
         [](SubscriptionMap& m) {
             m.snapshot_timeout_sec(180);
             m.complete_subscription("A|");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the registry and uses a zero timeout, so the expiry armed for "A|" is
        // due at once.
        map->clear();
        map->snapshot_timeout_sec(0);
        // The sink accumulates across cases, so each case compares against its own starting count.
        const size_t reported_before = sink.messages().size();
        ASSERT_TRUE(add("A|", "ott-a", true));
        // Holding the record keeps it alive after the action removes or clears it.
        const auto held = map->get_subscription("A|");
        {
            // The first blocker takes the timer thread, so the expiry armed below cannot run yet.
            tickwire_test::TimerThreadBlocker first(*timers, std::chrono::steady_clock::now());
            ASSERT_TRUE(first.wait_entered());
            // Both expire while the thread is held and are queued together on its release.
            tickwire_test::TimerThreadBlocker second(*timers, std::chrono::steady_clock::now());
            // Arms the zero-second expiry while the thread is held.
            map->complete_subscription("A|");
            // After the release the second blocker's handler holds the thread, with the expiry of
            // "A|" queued behind it. wait_entered confirms that order before the action runs.
            first.release();
            ASSERT_TRUE(second.wait_entered());
            c.action(*map);
        }
        // Leaving the block releases the thread. Draining then runs the queued expiry handler,
        // which must find the wait ended and report nothing.
        ASSERT_TRUE(tickwire_test::drain_timer_thread(*timers));
        EXPECT_EQ(reported_before, sink.messages().size());
    }
}

TEST_F(SubscriptionMapTest, shouldDestroyTheRegistryWithSnapshotWaitsOutstandingSafely)
{
    // A zero timeout makes the wait on "A|" expire immediately.
    map->snapshot_timeout_sec(0);
    ASSERT_TRUE(add("A|", "ott-a", true));
    ASSERT_TRUE(add("B|", "ott-b", true));
    // The test keeps the record of "A|" alive beyond the registry's destruction.
    const auto held = map->get_subscription("A|");
    {
        tickwire_test::TimerThreadBlocker first(*timers, std::chrono::steady_clock::now());
        ASSERT_TRUE(first.wait_entered());
        tickwire_test::TimerThreadBlocker second(*timers, std::chrono::steady_clock::now());
        map->complete_subscription("A|");
        first.release();
        ASSERT_TRUE(second.wait_entered());
        // B's wait is still cancellable, A's expiry is queued behind the held thread.
        map->snapshot_timeout_sec(180);
        map->complete_subscription("B|");
        // Destroys the registry while the timer thread still holds one queued expiry and one armed
        // timer.
        map.reset();
    }
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*timers));
    // Neither the queued expiry nor the armed timer may report through the callback of a destroyed
    // registry.
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(SubscriptionMapTest, shouldLetTheTimerThreadReportWhileTheCommandThreadChangesTheRegistry)
{
    // Each completion arms an expiry that is due at once, so the timer thread reports while the
    // loop keeps changing the registry.
    map->snapshot_timeout_sec(0);
    std::vector<std::string> topics;
    for (int i = 0; i < 50; ++i)
        topics.push_back("T" + std::to_string(i) + "|");
    for (size_t i = 0; i < topics.size(); ++i) {
        ASSERT_TRUE(add(topics[i], "ott-" + topics[i], true));
        ASSERT_TRUE(map->complete_subscription(topics[i]));
        // Even topics are removed either before or after their expiry has fired, so how many
        // reports arrive is not fixed.
        if (i % 2 == 0) {
            EXPECT_TRUE(map->remove_subscription(topics[i]));
        }
        EXPECT_EQ(i % 2 != 0, map->has_subscription(topics[i]));
    }
    // Destroys the registry before draining, so handlers still queued run after it is gone.
    map.reset();
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*timers));
    // Only an upper bound holds: at most one report per topic.
    EXPECT_LE(sink.messages().size(), topics.size());
}

// Runs the replay registry against the same timer manager and sink as the live one.
class RESubscriptionMapTest : public SubscriptionMapTest {
protected:
    // Declared in the derived class, so it is built after the base members and destroyed before
    // them, and timers and sink outlive it.
    RESubscriptionMap replay{timers, sink.callback()};
};

TEST_F(RESubscriptionMapTest, shouldKeepOneRecordPerPortForATopicAndCompleteThemAll)
{
    const boost::uuids::uuid id = new_id();
    // One topic may have a record on each port, here with the same one-time topic on both.
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-a", 7001, false, FEConsumer::CANNED, id));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-a", 7002, false, FEConsumer::CANNED, id));
    // A topic may not have two records on one port, even with a different one-time topic.
    EXPECT_FALSE(replay.add_pending_subscription(nullptr, "A|", "ott-x", 7002, false, FEConsumer::CANNED, id))
        << "second record on a port of the topic";
    // "ott-a" already has a record on port 7001.
    EXPECT_FALSE(replay.add_pending_subscription(nullptr, "B|", "ott-a", 7001, false, FEConsumer::CANNED, id))
        << "second record on a port of the one-time topic";
    // The records of a topic come back in port order.
    auto records = replay.get_subscription("A|");
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(7001, records[0]->port);
    EXPECT_EQ(7002, records[1]->port);
    EXPECT_TRUE(replay.get_subscription("B|").empty());

    // The call reports success, yet the loop checks that the records stay PENDING under the
    // subscribe id.
    EXPECT_TRUE(replay.set_pending_unsubscribe("A|", new_id()));
    for (const auto& record : replay.get_subscription("A|")) {
        EXPECT_EQ(Subscription::PENDING, record->state);
        EXPECT_EQ(id, record->request_id);
    }
    // Completion and disruption apply to every port's record of the topic.
    ASSERT_TRUE(replay.complete_subscription("A|"));
    ASSERT_TRUE(replay.set_subscription_disrupted("A|", true));
    for (const auto& record : replay.get_subscription("A|")) {
        EXPECT_EQ(Subscription::ACTIVE, record->state);
        EXPECT_TRUE(record->request_id.is_nil());
        EXPECT_TRUE(record->disrupted);
    }
    EXPECT_FALSE(replay.complete_subscription("B|"));
    EXPECT_FALSE(replay.set_subscription_disrupted("B|", true));
    // Overlap is the same prefix rule as in the live registry, with "A|" matched across its
    // records.
    EXPECT_EQ(std::make_pair(true, std::string("A|")), replay.has_overlapping_subscription("A|B|"));
    EXPECT_EQ(std::make_pair(false, std::string()), replay.has_overlapping_subscription("AB|"));
    EXPECT_FALSE(replay.has_subscription("A|")) << "the live indexes stay empty in replay";
}

TEST_F(RESubscriptionMapTest, shouldForgetEveryOneTimeTopicOfARemovedTopic)
{
    const boost::uuids::uuid id = new_id();
    // "A|" gets two records, each on its own port with its own one-time topic.
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-1", 7001, false, FEConsumer::CANNED, id));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-2", 7002, false, FEConsumer::CANNED, id));
    // Removing the topic drops the records on both ports, so a second removal finds nothing.
    ASSERT_TRUE(replay.remove_subscription("A|"));
    EXPECT_FALSE(replay.remove_subscription("A|"));
    EXPECT_TRUE(replay.get_subscription("A|").empty());
    // A stale one-time-topic entry of the second port would refuse these.
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "B|", "ott-2", 7002, false, FEConsumer::CANNED, id));
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "C|", "ott-1", 7001, false, FEConsumer::CANNED, id));
}

// Each topic is held on two ports under one one-time topic. The answer must still name the topic
// as the single scan would.
TEST_F(RESubscriptionMapTest, shouldNameTheFirstOverlappingTopicInTopicOrderAsAScanOfEveryTopicWould)
{
    const std::vector<std::string> registered = {"1|EQ|G1|S1|", "1|EQ|G1|S10|", "1|EQ|G10|", "1|EQX|", "3|A|B"};
    for (size_t i = 0; i < registered.size(); ++i) {
        const std::string ott = "ott-" + std::to_string(i);
        ASSERT_TRUE(replay.add_pending_subscription(nullptr, registered[i], ott, 7001, false, FEConsumer::CANNED, new_id()));
        ASSERT_TRUE(replay.add_pending_subscription(nullptr, registered[i], ott, 7002, false, FEConsumer::CANNED, new_id()));
    }
    // "1|EQX" without the bar is a prefix of "1|EQX|". "3|A|BC|" has "3|A|B" as a prefix.
    for (const char* topic : {"", "1|EQ|", "1|EQ|G1|", "1|EQ|G1|S1|X|", "1|EQ|G1|S100|", "1|EQ|G10|S1|",
                              "1|EQ|G100|", "1|EQX", "1|EQY|", "3|A|", "3|A|BC|", "4|"}) {
        SCOPED_TRACE("asked " + std::string(topic));
        EXPECT_EQ(first_overlap_by_scan(registered, topic), replay.has_overlapping_subscription(topic));
    }
}

// The records of one request, on every port, are rolled back together and in topic order, and
// are no longer found after a lost port took them or the request was answered.
TEST_F(RESubscriptionMapTest, shouldRollBackEveryPortOfARequestAndNothingTakenOrAnswered)
{
    const boost::uuids::uuid prefix = new_id();
    const boost::uuids::uuid answered = new_id();
    const boost::uuids::uuid lost = new_id();
    // Topics are added B before A and, within each topic, port 7002 before 7001, all under one id.
    for (const char* topic : {"B|", "A|"})
        for (unsigned short port : {7002, 7001})
            ASSERT_TRUE(replay.add_pending_subscription(nullptr, topic, std::string("ott-") + topic, port, false,
                                                        FEConsumer::CANNED, prefix));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "C|", "ott-c", 7001, false, FEConsumer::CANNED, answered));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "D|", "ott-d", 7003, false, FEConsumer::CANNED, lost));
    ASSERT_TRUE(replay.complete_subscription("C|"));
    // Taking port 7003 removes "D|", the only record waiting under the lost id.
    ASSERT_EQ(1u, replay.take_topics_on_port(7003).size());
    // "C|" was answered, so its nil id no longer indexes it under the answered id. The lost id's
    // record was already taken.
    EXPECT_TRUE(replay.remove_by_request_id(answered).empty());
    EXPECT_TRUE(replay.remove_by_request_id(lost).empty());

    const auto removed = replay.remove_by_request_id(prefix);
    std::vector<std::string> order;
    for (const auto& record : removed)
        order.push_back(record->topic + std::to_string(record->port));
    // Topic order first; within a topic the records come back in the order they were added here,
    // 7002 before 7001.
    EXPECT_EQ((std::vector<std::string>{"A|7002", "A|7001", "B|7002", "B|7001"}), order);
    EXPECT_TRUE(replay.get_subscription("A|").empty());
    EXPECT_TRUE(replay.get_subscription("B|").empty());
    EXPECT_EQ(1u, replay.get_subscription("C|").size());
    // No stale one-time-topic entry is left to refuse these.
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "E|", "ott-A|", 7001, false, FEConsumer::CANNED, lost));
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "F|", "ott-d", 7003, false, FEConsumer::CANNED, lost));
    // Both new records wait under the lost id and are rolled back together.
    EXPECT_EQ(2u, replay.remove_by_request_id(lost).size());
}

// A lost publisher port takes every record of the topics it carries, those on other ports too,
// with their one-time topics; the other topics stay.
TEST_F(RESubscriptionMapTest, shouldTakeEveryRecordOfTheTopicsThatALostPortCarries)
{
    // "A|" is held on ports 7001 and 7002, "B|" on 7002 and "C|" on 7003.
    const boost::uuids::uuid id = new_id();
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-a1", 7001, false, FEConsumer::CANNED, id));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "A|", "ott-a2", 7002, false, FEConsumer::CANNED, id));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "B|", "ott-b", 7002, false, FEConsumer::CANNED, new_id()));
    ASSERT_TRUE(replay.add_pending_subscription(nullptr, "C|", "ott-c", 7003, false, FEConsumer::CANNED, new_id()));
    // A port that carries no records yields nothing.
    EXPECT_TRUE(replay.take_topics_on_port(7009).empty());

    // Port 7002 carries "A|" and "B|". All records of those topics are taken, including "A|" on
    // 7001, in topic order and then port order.
    const auto taken = replay.take_topics_on_port(7002);
    std::vector<std::string> topics;
    for (const auto& record : taken)
        topics.push_back(record->topic + std::to_string(record->port));
    EXPECT_EQ((std::vector<std::string>{"A|7001", "A|7002", "B|7002"}), topics);
    EXPECT_TRUE(replay.get_subscription("A|").empty());
    EXPECT_TRUE(replay.get_subscription("B|").empty());
    // "C|" is on no lost port and stays.
    EXPECT_EQ(1u, replay.get_subscription("C|").size());
    // A stale one-time-topic entry would refuse these.
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "D|", "ott-a1", 7001, false, FEConsumer::CANNED, id));
    EXPECT_TRUE(replay.add_pending_subscription(nullptr, "E|", "ott-b", 7002, false, FEConsumer::CANNED, id));
}

} // namespace
