// Subscribing through the public interface against a fake of the live service: the data of a
// subscribed topic reaches the application's callback, overlapping subscriptions are refused,
// the server's unsolicited answers become events, and unsubscribing ends the subscription.

#include "LiveSessionFixture.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

namespace {

class SubscriptionTest : public DataSessionTest {
protected:
    std::string server_log()
    {
        std::string text;
        for (const std::string& line : m_server->log())
            text += line + "\n";
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        for (const auto& line : LogLines::lines)
            text += "consumer " + std::to_string(line.first) + " " + line.second + "\n";
        return text;
    }

    Error subscribe(const std::string& topic)
    {
        return m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    }

    // ERROR lines of server answers that no request waits for (codes 15 and 16).
    static size_t unsolicited_error_lines()
    {
        return LogLines::count("15 handling SERVER_MESSAGE") + LogLines::count("16 handling SERVER_MESSAGE");
    }

    // Waits until the fake has logged a line holding `part`.
    bool server_logged(const std::string& part)
    {
        return m_server->wait_for_log(
            [&](const std::vector<std::string>& log) { return count_lines(log, part) >= 1; }, 20s);
    }

    // Every event of a command made before this call has reached the event callback.
    bool events_delivered()
    {
        const size_t stops = m_events.of_type(Event::STOP).size();
        m_consumer->stop_async();
        return wait_until([&] { return m_events.of_type(Event::STOP).size() > stops; });
    }

    // Dispatches until the callback holds count records or the deadline passes.
    bool dispatch_until(Received& received, size_t count, const std::function<Error()>& dispatch_once)
    {
        return wait_until([&] {
            dispatch_once();
            return received.all().size() >= count;
        });
    }
};

} // namespace

TEST_F(SubscriptionTest, subscribedTopicsDataReachesTheCallbackThroughDispatchAndDispatchFd)
{
    open_session();
    Received by_dispatch;
    Received by_fd;
    int fd_a = -1;
    int fd_b = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("1|A|", &Received::on_data, &by_dispatch, fd_a));
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("2|B|", &Received::on_data, &by_fd, fd_b));

    ASSERT_EQ(Error::NoError, m_consumer->subscribe("1|a|x|y", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("2|B|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    EXPECT_TRUE(m_consumer->is_subscribed("1|A|X|Y|"));
    EXPECT_TRUE(m_consumer->is_subscribed("1|a|x|y"));
    EXPECT_FALSE(m_consumer->is_subscribed("1|A|"));
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Subscribed to '1|A|X|Y|'"));

    m_server->publish("1|A|X|Y|", encoded(7, "ABC"));
    m_server->publish("2|B|Y|Z|", encoded(8, "DEF"));
    EXPECT_TRUE(dispatch_until(by_dispatch, 1, [&] { return m_consumer->dispatch(10); })) << server_log();
    EXPECT_EQ(std::vector<std::string>{"1|A|X|Y| 1 Y 7 ABC"}, by_dispatch.all());
    EXPECT_TRUE(dispatch_until(by_fd, 1, [&] {
        pollfd p{fd_b, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            return m_consumer->dispatch_fd(fd_b);
        return Error::NoError;
    }));
    EXPECT_EQ(std::vector<std::string>{"2|B|Y|Z| 2 Z 8 DEF"}, by_fd.all());

    ASSERT_EQ(Error::NoError, m_consumer->unsubscribe("1|A|X|Y|"));
    EXPECT_FALSE(m_consumer->is_subscribed("1|A|X|Y|"));
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Cannot unsubscribe from 1|A|X|Y|: topic is not subscribed"),
              m_consumer->unsubscribe("1|A|X|Y|"));
}

TEST_F(SubscriptionTest, overlappingSubscriptionsAreRefused)
{
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Must be logged in before subscribing"),
              m_consumer->subscribe("A|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("A|B|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"A|", "Unable to have overlapping subscriptions, unsubscribe from A|B| before subscribing to A|"},
        {"a|b", "Unable to have overlapping subscriptions, unsubscribe from A|B| before subscribing to A|B|"},
        {"A|B|C", "Unable to have overlapping subscriptions, unsubscribe from A|B| before subscribing to A|B|C|"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Error(Error::INVALID_ARGUMENT, c.second),
                  m_consumer->subscribe(c.first, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    }
    EXPECT_EQ(Error::NoError, m_consumer->subscribe("A|BC|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
}

TEST_F(SubscriptionTest, refusedPermissionFailsTheSubscribeAndRegistersNothing)
{
    open_session();
    m_server->command("refuse R| NOT_ENTITLED");
    const Error refused = m_consumer->subscribe("R|1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::REQUEST_FAILED, refused.code());
    EXPECT_TRUE(starts_with(refused.description(), "Unable to subscribe to R|1|, NOT_ENTITLED: ")) << refused.description();
    EXPECT_FALSE(m_consumer->is_subscribed("R|1|"));
}

// A port that refuses after another granted the same request: what the first port registered
// is rolled back and its one-time topic withdrawn, so a second attempt meets the same refusal
// rather than its own leftovers.
TEST_F(SubscriptionTest, refusalOnALaterPortRollsBackTheEarlierGrant)
{
    open_session();
    m_server->command("topic T| 0,1");
    m_server->command("refuse-second-port T| NOT_ENTITLED");
    EXPECT_EQ(Error::REQUEST_FAILED,
              m_consumer->subscribe("T|1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME).code());
    EXPECT_FALSE(m_consumer->is_subscribed("T|1|"));
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " unsubscribed ") >= 1; }, 20s));

    // Nothing of the first attempt is left to make the second fail as a duplicate (code 5).
    EXPECT_EQ(Error::REQUEST_FAILED,
              m_consumer->subscribe("T|1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME).code());
}

// A subscribe answer that comes after its command timed out: nobody waits for the data any
// more, so the consumer withdraws its one-time topic from the publisher and forgets the topic,
// which can then be subscribed again.
TEST_F(SubscriptionTest, aSubscribeAnswerAfterItsCommandTimedOutWithdrawsTheSubscription)
{
    open_session();
    m_server->command("hold-subscribe-responses on");
    // Held, the answer never comes in time; the time-out has to outlast the grant and the port's
    // first subscriber, which the server's answer waits for.
    m_consumer->timeout_sec(5);
    EXPECT_EQ(Error::TIMED_OUT, m_consumer->subscribe("L|1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME).code());
    // The subscribe that must succeed keeps the fixture's generous limit.
    m_consumer->timeout_sec(60);
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, "subscribe_response L|1| ") >= 1; }, 20s));

    m_server->command("hold-subscribe-responses off");
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " unsubscribed ") >= 1; }, 20s))
        << server_log();
    EXPECT_FALSE(m_consumer->is_subscribed("L|1|"));

    EXPECT_EQ(Error::NoError, m_consumer->subscribe("L|1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
}

TEST_F(SubscriptionTest, unsolicitedAnswersBecomeEventsAndMarkTheSubscription)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("U|", FEConsumer::NO_SNAPSHOT, FEConsumer::DELAYED));

    // The server drops the subscription by itself, then restores it.
    m_server->command("unsolicited-unsubscribe U|");
    m_server->command("unsolicited-subscribe U|");
    m_server->command("unsolicited-subscribe V|");
    std::vector<Event> events;
    ASSERT_TRUE(wait_until([&] {
        events.clear();
        for (size_t i = 0; i < m_events.count(); ++i) {
            const Event event = m_events.at(i);
            if (event.type() == Event::SUBSCRIBE || event.type() == Event::UNSUBSCRIBE)
                events.push_back(event);
        }
        return events.size() >= 3;
    }));
    EXPECT_EQ(Event::UNSUBSCRIBE, events[0].type());
    EXPECT_EQ(Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE, events[0].error().code());
    EXPECT_EQ("U|", events[0].get_value("Topic"));
    EXPECT_EQ("1", events[0].get_value("DataMode"));
    EXPECT_EQ(Event::SUBSCRIBE, events[1].type());
    EXPECT_EQ(Error::UNEXPECTED_SUBSCRIBE_RESPONSE, events[1].error().code());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Subscription for topic U| has recovered from the disruption"));
    EXPECT_EQ("V|", events[2].get_value("Topic"));
    EXPECT_FALSE(events[2].has_value("SnapshotMode"));
}

// The consumer withdraws a subscription by itself when its subscribe timed out or failed after a
// port granted it, and when it closes the session. The server's answers to those withdrawals (a
// late subscribe response, an unsubscribe response) raise no event: codes 15 and 16 are for what
// the server does by itself. The late answer of a timed-out subscribe is logged as any answer
// whose request is gone; the others are only noted.
TEST_F(SubscriptionTest, answersToTheConsumersOwnWithdrawalsRaiseNoEventAndNoError)
{
    open_session();
    m_server->command("hold-subscribe-responses on");
    // As above: long enough for the grant and the port's first subscriber.
    m_consumer->timeout_sec(5);
    EXPECT_EQ(Error::TIMED_OUT, subscribe("W|1|").code());
    // Only that subscribe is meant to time out: the ones below must be answered, on a loaded
    // machine too.
    m_consumer->timeout_sec(60);
    ASSERT_TRUE(server_logged("unsubscribe_response W|1| ")) << server_log();
    m_server->command("hold-subscribe-responses off");
    ASSERT_TRUE(server_logged("subscribe_response W|1| "));

    m_server->command("topic W|2| 0,1");
    m_server->command("refuse-second-port W|2| NOT_ENTITLED");
    EXPECT_EQ(Error::REQUEST_FAILED, subscribe("W|2|").code());
    ASSERT_TRUE(server_logged("unsubscribe_response W|2| ")) << server_log();

    // Answered on the same connection after everything the server sent before.
    ASSERT_EQ(Error::NoError, subscribe("W|3|"));
    ASSERT_TRUE(events_delivered());
    EXPECT_EQ(0u, m_events.unsolicited().size()) << server_log();
    EXPECT_EQ(0u, unsolicited_error_lines()) << server_log();
    // Each of the two withdrawals was answered twice: the subscribe, and the withdrawal. The
    // subscribe that timed out is answered like any answer whose request is gone.
    EXPECT_EQ(3u, LogLines::count_awaited(3, " after withdrawing that subscription")) << server_log();
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Received 5 for id ")) << server_log();
    EXPECT_EQ(1u, LogLines::count_awaited(1, ", but no request with that id exists")) << server_log();
    EXPECT_FALSE(m_consumer->is_subscribed("W|1|"));
    EXPECT_FALSE(m_consumer->is_subscribed("W|2|"));
    // A topic withdrawn after its time-out is free again, and its own answer is its own.
    EXPECT_EQ(Error::NoError, subscribe("W|1|"));

    // Closing the session withdraws every subscription; whether the server's answers still reach
    // the consumer depends on how fast the control connection closes, so this is tried a few
    // times.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("disconnect " + std::to_string(i));
        if (i > 0) {
            open_session();
            ASSERT_EQ(Error::NoError, subscribe("W|1|"));
            ASSERT_EQ(Error::NoError, subscribe("W|3|"));
        }
        const size_t before = m_events.unsolicited().size();
        ASSERT_EQ(Error::NoError, m_consumer->disconnect());
        EXPECT_FALSE(wait_until([&] { return m_events.unsolicited().size() > before; }, 1s)) << server_log();
    }
    EXPECT_EQ(0u, unsolicited_error_lines()) << server_log();
}

namespace {

// An event callback that keeps the event thread in its first call until it is opened, and then
// hands every event on to a sink.
struct HeldEventCallback {
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false;
    bool open = false;
    EventSink sink;

    static void on_event(const Event& event, void* closure)
    {
        auto* self = static_cast<HeldEventCallback*>(closure);
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->holding = true;
            self->cv.notify_all();
            // Bounded, so that a failing test cannot keep the library's thread for ever.
            self->cv.wait_for(lock, 30s, [self] { return self->open; });
        }
        EventSink::on_event(event, &self->sink);
    }

    bool wait_holding()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [this] { return holding; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace

// A server can send answers nobody asked for faster than the application takes their events:
// beyond the library's bound those wait no more, while the application's own events always do.
TEST_F(SubscriptionTest, unsolicitedAnswersBeyondTheBoundAreDroppedButTheApplicationsOwnEventsAreNot)
{
    // FEConsumerImpl::MAX_UNSOLICITED_EVENTS_WAITING.
    constexpr size_t BOUND = 10000;
    constexpr size_t DROPPED = 500;
    HeldEventCallback held;
    open_session();
    m_consumer->event_cb(&HeldEventCallback::on_event, &held);
    // The first answer takes the event thread into the callback, where it stays.
    m_server->command("unsolicited-subscribe V|");
    ASSERT_TRUE(held.wait_holding());
    m_server->command("unsolicited-subscribe V| OK " + std::to_string(BOUND + DROPPED));
    // Its answers follow the unsolicited ones on the control connection, so the command thread
    // has handled all of them when it returns.
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("T|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    m_consumer->stop_async();
    ASSERT_EQ(Error::NoError, m_consumer->stop());

    held.release();
    ASSERT_TRUE(wait_until([&] { return held.sink.count_of_type(Event::STOP) > 0; }, 30s));
    EXPECT_EQ(Error::NoError, held.sink.of_type(Event::STOP)[0].error());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Dropped " + std::to_string(DROPPED) + " unsolicited server answers: " +
                                                 std::to_string(BOUND) + " were already waiting for the event callback"));
    EXPECT_EQ(1u, LogLines::count_awaited(1, "unsolicited server answers"));
    size_t unsolicited = 0;
    for (const Event& event : held.sink.of_type(Event::SUBSCRIBE))
        unsolicited += event.error().code() == Error::UNEXPECTED_SUBSCRIBE_RESPONSE ? 1 : 0;
    EXPECT_EQ(1 + BOUND, unsolicited);
}

// Below the bound, each answer about a held subscription is an event of its own, however long
// the event callback takes: a subscription ended and restored by the server while the
// callback is busy reaches the application as both.
TEST_F(SubscriptionTest, unsolicitedAnswersAboutAHeldSubscriptionAreEachAnEventWhileTheCallbackIsBusy)
{
    HeldEventCallback held;
    open_session();
    ASSERT_EQ(Error::NoError, subscribe("H|1|"));
    m_consumer->event_cb(&HeldEventCallback::on_event, &held);
    m_server->command("unsolicited-subscribe V|");
    ASSERT_TRUE(held.wait_holding());
    m_server->command("unsolicited-unsubscribe H|1|");
    m_server->command("unsolicited-subscribe H|1|");
    // Its answers follow the unsolicited ones on the control connection.
    ASSERT_EQ(Error::NoError, subscribe("T|1|"));
    m_consumer->stop_async();
    ASSERT_EQ(Error::NoError, m_consumer->stop());

    held.release();
    ASSERT_TRUE(wait_until([&] { return held.sink.count_of_type(Event::STOP) > 0; }, 30s));
    std::vector<int> told;
    for (size_t i = 0; i < held.sink.count(); ++i) {
        const Event event = held.sink.at(i);
        if ((event.type() == Event::SUBSCRIBE || event.type() == Event::UNSUBSCRIBE) && event.has_value("Topic") &&
            event.get_value("Topic") == "H|1|")
            told.push_back(static_cast<int>(event.error().code()));
    }
    EXPECT_EQ((std::vector<int>{Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE, Error::UNEXPECTED_SUBSCRIBE_RESPONSE}), told);
}

// An answer nobody asked for about a subscription the application holds tells it what became of
// that subscription: its event waits for the callback however many others wait, and only the
// answers that repeat or update it while it is the last event about its topic are taken into it.
TEST_F(SubscriptionTest, unsolicitedAnswersAboutHeldSubscriptionsAreNeverDroppedAndWaitOneEach)
{
    // FEConsumerImpl::MAX_UNSOLICITED_EVENTS_WAITING, for answers about topics nobody holds.
    constexpr size_t BOUND = 10000;
    constexpr size_t DROPPED = 10;
    constexpr size_t REPEATS = 50;
    HeldEventCallback held;
    open_session();
    for (const char* topic : {"H|1|", "H|2|", "H|3|"})
        ASSERT_EQ(Error::NoError, subscribe(topic)) << topic;
    m_consumer->event_cb(&HeldEventCallback::on_event, &held);
    m_server->command("unsolicited-subscribe V|");
    ASSERT_TRUE(held.wait_holding());
    m_server->command("unsolicited-subscribe V| OK " + std::to_string(BOUND + DROPPED));
    // Past the bound: the server ends H|1| again and again, ends and restores H|2|, and ends H|3|
    // before and after an event of the application's own about that topic. A subscribe's answers
    // follow the unsolicited ones on the control connection, so the command thread has handled
    // all of them when it returns.
    m_server->command("unsolicited-unsubscribe H|1| OK " + std::to_string(REPEATS));
    m_server->command("unsolicited-unsubscribe H|2|");
    m_server->command("unsolicited-subscribe H|2|");
    m_server->command("unsolicited-unsubscribe H|3|");
    ASSERT_EQ(Error::NoError, subscribe("T|1|"));
    m_consumer->subscribe_async("H|3|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    m_server->command("unsolicited-unsubscribe H|3|");
    ASSERT_EQ(Error::NoError, subscribe("T|2|"));
    m_consumer->stop_async();
    ASSERT_EQ(Error::NoError, m_consumer->stop());

    held.release();
    ASSERT_TRUE(wait_until([&] { return held.sink.count_of_type(Event::STOP) > 0; }, 30s));
    EXPECT_EQ(Error::NoError, held.sink.of_type(Event::STOP)[0].error());
    // What the application is told of each held topic, in order: the codes of the events.
    std::map<std::string, std::vector<int>> told;
    for (const Event& event : held.sink.of_type(Event::SUBSCRIBE))
        if (starts_with(event.get_value("Topic"), "H|"))
            told[event.get_value("Topic")].push_back(static_cast<int>(event.error().code()));
    for (const Event& event : held.sink.of_type(Event::UNSUBSCRIBE))
        if (starts_with(event.get_value("Topic"), "H|"))
            told[event.get_value("Topic")].push_back(static_cast<int>(event.error().code()));
    const int ended = Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE;
    const int restored = Error::UNEXPECTED_SUBSCRIBE_RESPONSE;
    EXPECT_EQ((std::map<std::string, std::vector<int>>{{"H|1|", {ended}}, {"H|2|", {restored}}}),
              (std::map<std::string, std::vector<int>>{{"H|1|", told["H|1|"]}, {"H|2|", told["H|2|"]}}));
    // The application's own refused subscribe lies between the two ends of H|3|.
    std::vector<std::string> of_h3;
    {
        std::lock_guard<std::mutex> lock(held.sink.mutex);
        for (const Event& event : held.sink.events)
            if (event.has_value("Topic") && event.get_value("Topic") == "H|3|")
                of_h3.push_back(Event::to_string(event.type()) + " " + std::to_string(event.error().code()));
    }
    EXPECT_EQ((std::vector<std::string>{"UNSUBSCRIBE 16", "SUBSCRIBE 8", "UNSUBSCRIBE 16"}), of_h3);
    for (const char* topic : {"H|1|", "H|2|", "H|3|"})
        EXPECT_TRUE(m_consumer->is_subscribed(topic)) << topic;
    EXPECT_EQ(1u, LogLines::count("Dropped " + std::to_string(DROPPED) + " unsolicited server answers: " +
                                  std::to_string(BOUND) + " were already waiting for the event callback"));
    EXPECT_EQ(1u, LogLines::count("Dropped " + std::to_string(REPEATS) +
                                  " unsolicited server answers about held subscriptions, each taken into the event "
                                  "about the same subscription that was waiting for the event callback"));
}

// Closing the session ends every subscription with it.
TEST_F(SubscriptionTest, disconnectEndsEverySubscription)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("D|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    EXPECT_FALSE(m_consumer->is_subscribed("D|"));
}
