// A market's worth of subscriptions on one live session, through the public interface against a
// fake of the live service: every one of a few thousand topics subscribed one at a time (some
// blocking, some in flight together) is held and delivers its data once; overlapping subscribes
// are still refused, naming the first held topic they overlap; unsubscribes withdraw exactly the
// topics they name; and a disconnect withdraws them all.

#include "LiveSessionFixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

namespace {

constexpr int GROUPS = 12;
constexpr int PER_GROUP = 100;
constexpr int TOPICS = GROUPS * PER_GROUP;

// One instrument of the market, as the fake publishes it.
std::string instrument(int n) { return "5|EQ|G" + std::to_string(n / PER_GROUP) + "|S" + std::to_string(n % PER_GROUP) + "|"; }

// How many records each topic delivered.
struct TopicCounts {
    std::mutex mutex;
    std::map<std::string, int> by_topic;

    static void on_data(const std::string& topic, MD::MD_Message&, void* closure)
    {
        auto* self = static_cast<TopicCounts*>(closure);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->by_topic[topic];
    }

    int of(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = by_topic.find(topic);
        return found == by_topic.end() ? 0 : found->second;
    }

    std::map<std::string, int> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return by_topic;
    }
};

class ManySubscriptionsTest : public DataSessionTest {
protected:
    void SetUp() override
    {
        DataSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Every topic on the first publisher port, dispatched by one Worker: what the fake
        // publishes arrives in the order it was published, so the last topic's record shows
        // that every earlier one was delivered or dropped.
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &TopicCounts::on_data, &m_counts, fd));
    }

    Error subscribe(const std::string& topic)
    {
        return m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    }

    // Publishes one update of every instrument, then dispatches until `last` has `records`.
    bool publish_all_and_dispatch(const std::string& last, int records)
    {
        for (int n = 0; n < TOPICS; ++n)
            m_server->publish(instrument(n), encoded(n, "S"));
        if (last != instrument(TOPICS - 1))
            m_server->publish(last, encoded(0, "S"));
        const bool arrived = wait_until(
            [&] {
                m_consumer->dispatch(10);
                return m_counts.of(last) >= records;
            },
            600s);
        // Anything still on its way past the last record would be a fault too.
        m_consumer->dispatch(100);
        return arrived;
    }

    TopicCounts m_counts;
};

} // namespace

TEST_F(ManySubscriptionsTest, thousandsOfSubscriptionsAreHeldDeliverAndAreWithdrawnExactlyAsNamed)
{
    // The subscribes in flight together are answered one after another: the last of them waits
    // for all the others, on a slow machine too.
    m_consumer->timeout_sec(600);
    open_session();
    // The first half one blocking subscribe at a time, the second half all in flight at once.
    for (int n = 0; n < TOPICS / 2; ++n)
        ASSERT_EQ(Error::NoError, subscribe(instrument(n))) << instrument(n);
    for (int n = TOPICS / 2; n < TOPICS; ++n)
        m_consumer->subscribe_async(instrument(n), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until([&] { return m_events.of_type(Event::SUBSCRIBE).size() >= TOPICS / 2u; }, 600s));
    for (const Event& event : m_events.of_type(Event::SUBSCRIBE))
        ASSERT_EQ(Error::NoError, event.error()) << event.get_value("Topic") << ": " << event.error().description();
    for (int n = 0; n < TOPICS; ++n)
        ASSERT_TRUE(m_consumer->is_subscribed(instrument(n))) << instrument(n);

    // Refused as before, naming the first held topic in topic order that overlaps.
    const std::vector<std::pair<std::string, std::string>> overlapping = {
        {"5|EQ|G3", "5|EQ|G3|S0|"},          {"5|eq|g3|s42|x", "5|EQ|G3|S42|"}, {"5|EQ|G3|S42", "5|EQ|G3|S42|"},
        {"5", "5|EQ|G0|S0|"},                {"5|EQ|G11|S99|A|B", "5|EQ|G11|S99|"}, {"5|EQ|G1", "5|EQ|G1|S0|"},
    };
    for (const auto& [topic, held] : overlapping) {
        SCOPED_TRACE(topic);
        std::string normal = topic + "|";
        for (char& c : normal)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Unable to have overlapping subscriptions, unsubscribe from " + held +
                                                     " before subscribing to " + normal),
                  subscribe(topic));
    }
    // Beside held topics without being a prefix of one or having one as its prefix.
    for (const char* beside : {"5|EQ|G3|S42X|", "5|EQ|G12|", "5|EQ|G|", "5|EQX|"}) {
        SCOPED_TRACE(beside);
        EXPECT_EQ(Error::NoError, subscribe(beside));
        EXPECT_EQ(Error::NoError, m_consumer->unsubscribe(beside));
    }

    ASSERT_TRUE(publish_all_and_dispatch(instrument(TOPICS - 1), 1));
    auto counts = m_counts.all();
    EXPECT_EQ(static_cast<size_t>(TOPICS), counts.size());
    for (int n = 0; n < TOPICS; ++n)
        ASSERT_EQ(1, counts[instrument(n)]) << instrument(n);

    // The server goes on sending a withdrawn topic: only the consumer can drop it.
    m_server->command("keep-withdrawn on");
    for (int n = 0; n < TOPICS; n += 2)
        ASSERT_EQ(Error::NoError, m_consumer->unsubscribe(instrument(n))) << instrument(n);
    for (int n = 0; n < TOPICS; ++n)
        ASSERT_EQ(n % 2 == 1, m_consumer->is_subscribed(instrument(n))) << instrument(n);
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Cannot unsubscribe from 5|EQ|G7|S2|: topic is not subscribed"),
              m_consumer->unsubscribe("5|EQ|G7|S2|"));
    ASSERT_TRUE(publish_all_and_dispatch(instrument(TOPICS - 1), 2));
    counts = m_counts.all();
    for (int n = 0; n < TOPICS; ++n)
        ASSERT_EQ(n % 2 == 1 ? 2 : 1, counts[instrument(n)]) << instrument(n);
    // A withdrawn topic is free again; an unsubscribe that follows it takes only it.
    ASSERT_EQ(Error::NoError, subscribe(instrument(2)));
    ASSERT_EQ(Error::NoError, m_consumer->unsubscribe(instrument(2)));

    ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    for (int n = 0; n < TOPICS; ++n)
        ASSERT_FALSE(m_consumer->is_subscribed(instrument(n))) << instrument(n);
    // A new session holds nothing of the old one: the server's updates of every old topic are
    // dropped, and a prefix of them all is no overlap.
    open_session();
    const std::string marker = "6|M|M|M|";
    ASSERT_EQ(Error::NoError, subscribe(marker));
    ASSERT_TRUE(publish_all_and_dispatch(marker, 1));
    EXPECT_EQ(counts, [&] {
        auto after = m_counts.all();
        after.erase(marker);
        return after;
    }());
    EXPECT_EQ(Error::NoError, subscribe("5|"));
}

// A disconnect withdraws every held subscription, and the server answers each withdrawal. However
// many were held, those answers are the consumer's own business: none may read as the server
// ending a subscription by itself (an UNSUBSCRIBE event with code 16 and an ERROR line).
//
// The disconnect closes the control channel right after its withdrawals, and an answer the
// server had not sent by then never comes: on a loaded machine the last few hundred were lost,
// and a memory that kept only the first 4,096 withdrawals would have gone unseen. So the command
// thread is held where the session closes, after the withdrawals and before the control channel
// closes, until the control channel has read an answer to every one of them: each answer counts,
// however late in the disconnect its withdrawal came.
TEST_F(ManySubscriptionsTest, answersToTheWithdrawalsOfADisconnectRaiseNoEventHoweverManyWereHeld)
{
    // A few hundred past the 4,096 withdrawals that a fixed memory of them would keep.
    constexpr size_t HELD = 4096 + 300;
    m_consumer->timeout_sec(600);
    open_session();
    for (size_t n = 0; n < HELD; ++n)
        m_consumer->subscribe_async("7|W|" + std::to_string(n) + "|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until([&] { return m_events.count_of_type(Event::SUBSCRIBE) >= HELD; }, 600s));
    for (const Event& event : m_events.of_type(Event::SUBSCRIBE))
        ASSERT_EQ(Error::NoError, event.error()) << event.get_value("Topic") << ": " << event.error().description();

    // The control channel's thread traces each message it reads before it queues it for the
    // command thread; the command thread logs the first line below once it has withdrawn every
    // subscription, and holds there until that thread has read every answer.
    const std::string read_answer = "on_server_message({ version [1] control type [UNSUBSCRIBE_RESPONSE]";
    const VerboseLogging verbose;
    FEConsumer::set_logging_callback(&LogGate::on_records);
    LogGate::arm("Logging out due to closed connection", read_answer, true, HELD, 300s);
    ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    const size_t read = LogGate::release_lines_seen();
    const bool all_read = LogGate::was_released();
    LogGate::arm("", "", false);
    ASSERT_TRUE(all_read) << read << " answers of " << HELD << " withdrawals read before the close";
    // Every answer read was queued for the command thread before the disconnect ended, and the
    // command thread takes its commands in order: once the stop that follows has come, each of
    // them was handled, and its log line or event was handed over before the stop's event.
    const size_t stops = m_events.count_of_type(Event::STOP);
    m_consumer->stop_async();
    ASSERT_TRUE(wait_until([&] { return m_events.count_of_type(Event::STOP) > stops; }, 120s));
    const size_t own = LogLines::count(" after withdrawing that subscription");
    const size_t servers = m_events.unsolicited().size();
    EXPECT_EQ(HELD, read);
    EXPECT_EQ(read, own + servers) << own << " handled as the consumer's own, " << servers << " as the server's";
    EXPECT_EQ(0u, servers);
    EXPECT_EQ(0u, LogLines::count("but there is no pending request"));
    EXPECT_EQ(0u, LogLines::count("with no pending request for their topics"));
    EXPECT_EQ(HELD, own);
}
