// Snapshots through the consumer's public interface, against a fake of the live service:
// out-of-band snapshots (granted, refused, failed by the server, never finished) and the
// snapshots of subscriptions, and how each ends.

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"

#include "LiveSessionFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;

namespace {

// The size check comes first so that text.size() - suffix.size() cannot wrap around as an unsigned
// value; for "ab" and "xab" it returns false without comparing.
bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}


// What the snapshot callbacks saw: "<topic> <TOPIC_NUMBER>" per image, on the dispatching
// (test) thread only.
void record_image(const std::string& topic, MD::MD_Message& message, void* closure)
{
    // Field 4 is TOPIC_NUMBER in the field map that SnapshotsTest::SetUp loads. The tests expect 7
    // or 0 here, not the number image() wrote, so the value recorded is whatever the message holds
    // when it is dispatched.
    int number = -1;
    message.getInt(4, number);
    // The closure is always the fixture's m_images, passed to register_callback. It is pushed to
    // without a lock because callbacks run on the dispatching thread.
    static_cast<std::vector<std::string>*>(closure)->push_back(topic + " " + std::to_string(number));
}

// Two Workers: a subscription snapshot ends only when both have answered.
class SnapshotsTest : public SessionTest {
protected:
    // The field map is reloaded before the base SetUp builds the consumer, so the consumer and
    // image() both know these fields. m_dir is a member, so it already exists and can be written
    // before SessionTest::SetUp changes into it.
    void SetUp() override
    {
        MD::MD_FieldMap::reload_text(m_dir.write("fields.txt", "TOPIC_NUMBER 4 INT\n"
                                                               "ISO_CODE 17 STRING\n"
                                                               "VENDOR_SYMBOL 1010 STRING\n"
                                                               "TOPIC_PART2 13129 STRING\n"
                                                               "MSG_GENESIS 1409 INT64\n"));
        SessionTest::SetUp();
    }

    // With two Workers, a subscription snapshot ends only after both have answered. The live check
    // after each case depends on this.
    int worker_count() const override { return 2; }

    static std::string image(int number, const std::string& symbol)
    {
        // If creation fails, the EXPECT below records the failure and an empty string is returned,
        // so the test fails instead of dereferencing null.
        std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
        EXPECT_NE(nullptr, message);
        if (!message)
            return {};
        EXPECT_TRUE(message->addInt(4, number));
        EXPECT_TRUE(message->addString(1010, symbol));
        EXPECT_TRUE(message->addInt64(1409, 1000 + number));
        // The serialised bytes of the message are handed to the fake server as an opaque string.
        return std::string(reinterpret_cast<const char*>(message->getBinary()), message->getSize());
    }

    // The SNAPSHOT_COMPLETE events so far.
    std::vector<Event> snapshot_events()
    {
        // Every call scans all events recorded so far, so the cost grows with the number of
        // events. Callers compare the sizes of successive results to spot new events.
        std::vector<Event> out;
        for (size_t i = 0; i < m_events.count(); ++i) {
            Event event = m_events.at(i);
            if (event.type() == Event::SNAPSHOT_COMPLETE)
                out.push_back(event);
        }
        return out;
    }

    // Dispatches data until the first SNAPSHOT_COMPLETE event and `images` images arrived;
    // false at the deadline.
    bool dispatch_until_complete(size_t images, std::chrono::milliseconds limit = 20s)
    {
        // A steady clock is used so that changes to the wall clock cannot shorten or lengthen the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            m_consumer->dispatch(50);
            // Both conditions are needed because the SNAPSHOT_COMPLETE event can be dispatched
            // before the last images arrive. Passing images 0 waits for the event alone.
            if (!snapshot_events().empty() && m_images.size() >= images)
                return true;
        }
        std::string lines;
        {
            // The logging callback may append from library threads, so the collected lines are
            // copied under LogLines::mutex before being added to the failure message.
            std::lock_guard<std::mutex> lock(LogLines::mutex);
            for (const auto& line : LogLines::lines)
                lines += "\n" + line.second;
        }
        ADD_FAILURE() << "images " << m_images.size() << ", snapshot events " << snapshot_events().size() << lines;
        return false;
    }

    std::vector<std::string> m_images;
};

} // namespace

TEST_F(SnapshotsTest, outOfBandSnapshotDeliversItsImagesToTheSnapshotCallbacksAndCompletesWithTheirCount)
{
    // Only the three topics under 7|EQ| match the request below. The 8| topic checks that the
    // snapshot does not take topics outside the requested prefix.
    m_server->snapshot_data("7|EQ|USD|AAA|", {image(1, "AAA")});
    m_server->snapshot_data("7|EQ|USD|BBB|", {image(2, "BBB")});
    m_server->snapshot_data("7|EQ|EUR|CCC|", {image(3, "CCC")});
    m_server->snapshot_data("8|EQ|USD|DDD|", {image(4, "DDD")});
    int fd = -1;
    // The callback is registered for OUT_OF_BAND_SNAPSHOT, so the images reach record_image
    // through the snapshot path, not the live path.
    ASSERT_EQ(Error::NoError,
              m_consumer->register_callback("7|", &record_image, &m_images, FEConsumer::OUT_OF_BAND_SNAPSHOT, fd));
    open_session();

    ASSERT_EQ(Error::NoError, m_consumer->request_snapshot("7|EQ|", FEConsumer::REAL_TIME));
    EXPECT_EQ(1u, LogLines::count("Subscribed to 7|EQ| for snapshot"));
    ASSERT_TRUE(dispatch_until_complete(3));

    std::vector<std::string> images = m_images;
    // The images are sorted because the two Workers may deliver them in any order.
    std::sort(images.begin(), images.end());
    EXPECT_EQ((std::vector<std::string>{"7|EQ|EUR|CCC| 7", "7|EQ|USD|AAA| 7", "7|EQ|USD|BBB| 7"}), images);
    const std::vector<Event> ended = snapshot_events();
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(Error::NoError, ended[0].error());
    EXPECT_EQ("7|EQ|", ended[0].get_value("Topic"));
    EXPECT_EQ("3", ended[0].get_value("SnapshotCount"));
    EXPECT_EQ(1u, LogLines::count("Received all 3 snapshots for 7|EQ| ("));
    const std::vector<std::string> log = m_server->log();
    // The trailing space in the pattern matches the server's log line for a single snapshot
    // request.
    EXPECT_EQ(1u, count_lines(log, "snapshot 7|EQ| "));
    EXPECT_EQ(1u, count_lines(log, "images 3 complete 3"));
}

TEST_F(SnapshotsTest, refusedOutOfBandSnapshotFailsTheRequestAndSubscribesNothing)
{
    // Before log-in the request is refused locally with INVALID_ARGUMENT, and nothing reaches the
    // server.
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Must be logged in before issuing snapshot request"),
              m_consumer->request_snapshot("A|", FEConsumer::REAL_TIME));
    open_session();
    m_server->command("snapshot-request refused");

    const Error error = m_consumer->request_snapshot("A|", FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::REQUEST_FAILED, error.code());
    // rfind(prefix, 0) == 0 is a starts-with test. The text after the server's reason is not
    // checked.
    EXPECT_EQ(0u, error.description().rfind("NOT_ENTITLED: ", 0)) << error.description();
    EXPECT_EQ(1u, LogLines::count("Unable to request out of band snapshot for topic A| - NOT_ENTITLED: "));

    // A later granted snapshot of the same topic is the only one the snapshot endpoint sees and
    // the only one that ends.
    m_server->command("snapshot-request normal");
    ASSERT_EQ(Error::NoError, m_consumer->request_snapshot("A|", FEConsumer::REAL_TIME));
    // The fake has no data for A|, so the event alone ends the wait and SnapshotCount is expected
    // to be zero.
    ASSERT_TRUE(dispatch_until_complete(0));
    EXPECT_EQ(1u, snapshot_events().size());
    const std::vector<std::string> log = m_server->log();
    EXPECT_EQ(1u, count_lines(log, "snapshot_permission A| NOT_ENTITLED"));
    EXPECT_EQ(1u, count_lines(log, "snapshot A| "));
    // The refused request was never granted, so the snapshot endpoint sees no request from it to
    // refuse.
    EXPECT_EQ(0u, count_lines(log, "snapshot refused"));
}

// The response names only the requested topic; the grant it refuses is found by its request, and
// the channel gives up the one-time topic.
TEST_F(SnapshotsTest, refusedSnapshotResponseFailsTheRequestAndGivesUpItsOneTimeTopic)
{
    open_session();
    m_server->command("snapshot-request response-refused");

    const Error error = m_consumer->request_snapshot("A|", FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::REQUEST_FAILED, error.code());
    EXPECT_EQ(0u, error.description().rfind("NOT_ENTITLED: ", 0)) << error.description();
    EXPECT_EQ(1u, LogLines::count("Unable to complete snapshot request for topic A|: NOT_ENTITLED: "));
    // The channel gives up the one-time topic asynchronously, so the test polls the server's log
    // instead of reading it once.
    EXPECT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, "snapshot refused -") == 1; }, 20s));
    const std::vector<std::string> log = m_server->log();
    EXPECT_EQ(1u, count_lines(log, "response-refused"));
}

TEST_F(SnapshotsTest, outOfBandSnapshotFailedByTheServerEndsWithItsErrorText)
{
    open_session();
    m_server->command("snapshot-request error");

    // DELAYED takes the same failure path as REAL_TIME here.
    ASSERT_EQ(Error::NoError, m_consumer->request_snapshot("A|", FEConsumer::DELAYED));
    ASSERT_TRUE(dispatch_until_complete(0));
    const std::vector<Event> ended = snapshot_events();
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(Error::PROTOCOL_ERROR, ended[0].error().code());
    // Only the start and the end of the description are checked; the text inside the parentheses
    // is left open.
    EXPECT_EQ(0u, ended[0].error().description().rfind("Failed to receive snapshots for A| (", 0));
    EXPECT_TRUE(ends_with(ended[0].error().description(), "): snapshot refused by fake"))
        << ended[0].error().description();
    EXPECT_EQ("A|", ended[0].get_value("Topic"));
    EXPECT_EQ("0", ended[0].get_value("SnapshotCount"));
}

TEST_F(SnapshotsTest, outOfBandSnapshotWithoutItsFinalMessageEndsFailedAfterTheSnapshotTimeOut)
{
    m_server->snapshot_data("A|B|C|D|", {image(1, "D")});
    int fd = -1;
    ASSERT_EQ(Error::NoError,
              m_consumer->register_callback("A|", &record_image, &m_images, FEConsumer::OUT_OF_BAND_SNAPSHOT, fd));
    // The default snapshot time-out is 180 seconds. Lowering it to 1 keeps the test short.
    EXPECT_EQ(180u, m_consumer->snapshot_timeout_sec());
    m_consumer->snapshot_timeout_sec(1);
    EXPECT_EQ(1u, m_consumer->snapshot_timeout_sec());
    open_session();
    m_server->command("snapshot-request no-final");

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(Error::NoError, m_consumer->request_snapshot("A|", FEConsumer::REAL_TIME));
    ASSERT_TRUE(dispatch_until_complete(1));
    // The bound is 900ms rather than 1s, leaving slack for timer granularity. It still shows that
    // the event waited for the time-out rather than ending early.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
    const std::vector<Event> ended = snapshot_events();
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(Error::PROTOCOL_ERROR, ended[0].error().code());
    EXPECT_TRUE(ends_with(ended[0].error().description(),
                          "): Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 1 seconds"))
        << ended[0].error().description();
    EXPECT_EQ("A|", ended[0].get_value("Topic"));
    // The one image was delivered even though the snapshot ended in failure.
    EXPECT_EQ(std::vector<std::string>{"A|B|C|D| 0"}, m_images);
    // The channel gives up the one-time topic, so the server may stop sending.
    EXPECT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, "snapshot refused -") == 1; }, 20s));
}

// One row per way the fake ends a subscription's snapshot. A marker or an error that comes
// before the subscribe response still ends the snapshot once the subscription is made, rather
// than at the time-out.
TEST_F(SnapshotsTest, subscriptionSnapshotEndsWithOneEventHowEverTheServerEndsIt)
{
    // Each row gives the fake's mode, the time-out to set, and the expected error code,
    // SnapshotCount and description of the single event.
    struct Case {
        std::string mode;
        unsigned timeout_sec;
        int code;
        std::string count;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"normal", 180, Error::NO_ERROR, "2", ""},
        {"complete-first", 180, Error::NO_ERROR, "2", ""},
        {"error", 180, Error::PROTOCOL_ERROR, "0", "Failed to receive snapshots for 7|EQ|: snapshot refused by fake"},
        {"error-first", 180, Error::PROTOCOL_ERROR, "0",
         "Failed to receive snapshots for 7|EQ|: snapshot refused by fake"},
        {"drop-complete", 1, Error::PROTOCOL_ERROR, "0",
         "Failed to receive snapshots for 7|EQ|: Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 1 "
         "seconds"},
    };
    m_server->snapshot_data("7|EQ|USD|AAA|", {image(1, "AAA")});
    m_server->snapshot_data("7|EQ|USD|BBB|", {image(2, "BBB")});
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("7|", &record_image, &m_images, FEConsumer::LIVE_DATA, fd));
    open_session();
    // All cases share one session. The count of events before each case lets it check for exactly
    // one new event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server->command("snapshot " + c.mode);
        // Only drop-complete waits for the time-out, so only its row lowers it to 1 second; the
        // others keep 180 so that a time-out cannot pass for them.
        m_consumer->snapshot_timeout_sec(c.timeout_sec);
        const size_t before = snapshot_events().size();
        m_images.clear();

        // The topic is given in lower case without a trailing separator. The event reports it as
        // "7|EQ|", so the consumer normalises it.
        ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|eq", FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME));
        // Both "error" and "error-first" start with "error", so neither expects any images.
        const size_t images = c.mode.rfind("error", 0) == 0 ? 0 : 2;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline &&
               (snapshot_events().size() == before || m_images.size() < images))
            m_consumer->dispatch(50);
        std::vector<Event> ended = snapshot_events();
        ASSERT_EQ(before + 1, ended.size());
        const Event& event = ended.back();
        EXPECT_EQ(c.code, event.error().code());
        EXPECT_EQ(c.description, event.error().description());
        EXPECT_EQ("7|EQ|", event.get_value("Topic"));
        EXPECT_EQ(c.count, event.get_value("SnapshotCount"));
        EXPECT_EQ(images, m_images.size());

        // Live updates flow once the snapshot has ended, and the Workers' late answers raise no
        // second event.
        m_images.clear();
        // TOPIC_NUMBER comes back as 7 here too, even though image() wrote 3.
        m_server->publish("7|EQ|USD|AAA|", image(3, "AAA"));
        const auto live_deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < live_deadline && m_images.empty())
            m_consumer->dispatch(50);
        EXPECT_EQ(std::vector<std::string>{"7|EQ|USD|AAA| 7"}, m_images);
        // The event count is still one more than before, so the Workers' late answers did not
        // raise a second SNAPSHOT_COMPLETE.
        EXPECT_EQ(before + 1, snapshot_events().size());
        // Unsubscribing lets the next case start from a fresh subscription of the same topic.
        ASSERT_EQ(Error::NoError, m_consumer->unsubscribe("7|EQ|"));
    }
}
