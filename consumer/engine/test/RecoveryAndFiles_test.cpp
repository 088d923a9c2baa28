// Recoveries and file requests through the consumer's public interface, against a fake of the
// live service: a file's contents, the field map a log-in asks for, a recovery's data and its
// count, and how each of them fails.

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include "LiveSessionFixture.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::read_file;
using tickwire_test::wait_until;

namespace {

const std::string k_topic = "1|EQ|US|ABC|";

// The one-time topic the fake granted for the last recovery of a topic, from its log.
std::string granted_one_time_topic(const std::vector<std::string>& log, const std::string& topic)
{
    const std::string mark = " recovery_permission " + topic + " OK ";
    std::string found;
    for (const std::string& line : log) {
        const size_t at = line.find(mark);
        if (at != std::string::npos)
            found = line.substr(at + mark.size());
    }
    return found;
}

// What the recovery callbacks were handed, on the thread that dispatches.
struct Delivered {
    std::vector<std::string> topics;
    std::vector<int> numbers;

    static void on_message(const std::string& topic, MD::MD_Message& message, void* closure)
    {
        auto* self = static_cast<Delivered*>(closure);
        int number = -1;
        message.getInt(4, number);
        self->topics.push_back(topic);
        self->numbers.push_back(number);
    }
};

class RecoveryAndFilesTest : public SessionTest {
protected:
    // Encoded market-data messages numbered as given, as the server replays them.
    std::vector<std::string> encoded_messages(const std::vector<int>& numbers)
    {
        MD::MD_FieldMap::reload_text(m_dir.write("test_fields.txt", "TOPIC_NUMBER 4 INT\n"
                                                                    "ISO_CODE 17 STRING\n"
                                                                    "VENDOR_SYMBOL 1010 STRING\n"));
        std::vector<std::string> out;
        for (const int number : numbers) {
            std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
            EXPECT_NE(nullptr, message);
            if (!message)
                return out;
            EXPECT_TRUE(message->addInt(4, number));
            EXPECT_TRUE(message->addString(1010, std::string("ABC")));
            out.emplace_back(reinterpret_cast<const char*>(message->getBinary()), message->getSize());
        }
        return out;
    }

    bool wait_for_events(Event::EventType type, size_t n)
    {
        return wait_until([&] { return m_events.of_type(type).size() >= n; });
    }

    std::vector<Event> recovery_completes() { return m_events.of_type(Event::RECOVERY_COMPLETE); }
    bool wait_for_recovery_completes(size_t n) { return wait_for_events(Event::RECOVERY_COMPLETE, n); }
};

} // namespace

TEST_F(RecoveryAndFilesTest, fileRequestReturnsTheContentsAndAnUnknownFileFailsNamingIt)
{
    m_server->file("config.txt", "line one\nline two\n");
    m_server->file("empty.txt", "");
    open_session();

    std::string contents = "untouched";
    ASSERT_EQ(Error::NoError, m_consumer->request_file("config.txt", contents));
    EXPECT_EQ("line one\nline two\n", contents);
    ASSERT_EQ(Error::NoError, m_consumer->request_file("empty.txt", contents));
    EXPECT_EQ("", contents);

    contents = "untouched";
    const Error missing = m_consumer->request_file("missing.txt", contents);
    EXPECT_EQ(Error::ITEM_NOT_FOUND, missing.code());
    EXPECT_TRUE(starts_with(missing.description(), "Unable to request missing.txt, FILE_NOT_FOUND: "))
        << missing.description();
    EXPECT_EQ("untouched", contents);

    m_consumer->request_file_async("config.txt");
    ASSERT_TRUE(wait_for_events(Event::REQUEST_FILE, 1));
    const Event event = m_events.of_type(Event::REQUEST_FILE).at(0);
    EXPECT_EQ(Error::NO_ERROR, event.error().code());
    EXPECT_EQ("config.txt", event.get_value("Filename"));
    EXPECT_EQ("line one\nline two\n", event.get_value("Contents"));
}

// An answer that completes the request without any contents is not taken for an empty file.
TEST_F(RecoveryAndFilesTest, fileRequestAnsweredWithoutContentsFailsAndLeavesTheStringAlone)
{
    m_server->file("config.txt", "line one\n");
    m_server->command("configuration no-contents");
    open_session();

    std::string contents = "untouched";
    const Error error = m_consumer->request_file("config.txt", contents);
    EXPECT_EQ(Error::PROTOCOL_ERROR, error.code());
    EXPECT_EQ("Contents not found", error.description());
    EXPECT_EQ("untouched", contents);
}

TEST_F(RecoveryAndFilesTest, requestsBeforeLogInFailAtOnceAndAFileRequestStillNamesItsFile)
{
    ASSERT_EQ(Error::NoError, authenticate());
    ASSERT_EQ(Error::NoError, m_consumer->connect());

    const Error recovery = m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::INVALID_ARGUMENT, recovery.code());
    EXPECT_EQ("Must be logged in before issuing recover request", recovery.description());

    m_consumer->request_file_async("config.txt");
    ASSERT_TRUE(wait_for_events(Event::REQUEST_FILE, 1));
    const Event event = m_events.of_type(Event::REQUEST_FILE).at(0);
    EXPECT_EQ(Error::INVALID_ARGUMENT, event.error().code());
    EXPECT_EQ("Must be logged in before requesting a file", event.error().description());
    EXPECT_EQ("config.txt", event.get_value("Filename"));
}

TEST_F(RecoveryAndFilesTest, logInWithFilesWritesTheFieldMapIntoEtcWithoutTellingTheApplication)
{
    const std::string map = "SYMBOL 1 STRING\nVENDOR_SYMBOL 1010 STRING";
    m_server->file("field_map.txt", map);
    // An older map is replaced whole.
    m_dir.write("etc/field_map.txt", "OLD CONTENTS THAT ARE LONGER THAN THE NEW ONES BY FAR, SO A TAIL WOULD SHOW\n");
    open_session(true);

    ASSERT_TRUE(wait_until([] { return LogLines::any_contains("Updated etc/field_map.txt"); }));
    EXPECT_EQ(map, read_file(m_dir.file("etc/field_map.txt")));
    EXPECT_TRUE(m_events.of_type(Event::REQUEST_FILE).empty());
}

TEST_F(RecoveryAndFilesTest, fieldMapThatCannotBeWrittenIsReportedAsAFailure)
{
    m_server->file("field_map.txt", "SYMBOL 1 STRING\n");
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"no etc directory", [](const TempDir&) {}, "Unable to open etc/field_map.txt"},
        // Opens, then every write fails: a damaged map must not pass for an update.
        {"full device",
         [](const TempDir& dir) {
             std::filesystem::create_directories(dir.path() / "etc");
             std::filesystem::create_symlink("/dev/full", dir.path() / "etc" / "field_map.txt");
         },
         "Unable to write etc/field_map.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.path() / "etc");
        c.prepare(m_dir);
        LogLines::clear();
        open_session(true);
        EXPECT_TRUE(m_consumer->logged_in());
        ASSERT_TRUE(wait_until([&] { return LogLines::any_contains(c.failure); }));
        EXPECT_EQ(0u, LogLines::count("Updated etc/field_map.txt"));
        ASSERT_EQ(Error::NoError, m_consumer->disconnect());
    }
}

TEST_F(RecoveryAndFilesTest, recoveryDeliversItsMessagesToRecoveryCallbacksAndReportsTheCount)
{
    m_server->recovery_data(k_topic, encoded_messages({1, 2, 3}));
    open_session();
    Delivered delivered;
    int fd = -1;
    ASSERT_EQ(Error::NoError,
              m_consumer->register_callback("1|EQ", &Delivered::on_message, &delivered, FEConsumer::RECOVERY, fd));

    struct Case {
        const char* mode;
        Error::ErrorCode code;
        const char* expecting; // the announced count, when it differs
    };
    const Case cases[] = {
        {"normal", Error::NO_ERROR, nullptr},
        {"wrong-count", Error::PROTOCOL_ERROR, "4"},
    };
    size_t completes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server->command(std::string("recovery ") + c.mode);
        delivered = Delivered();
        ASSERT_EQ(Error::NoError, m_consumer->recover(k_topic, 100, 50, FEConsumer::DELAYED));
        ASSERT_TRUE(wait_for_recovery_completes(++completes));
        const Event complete = recovery_completes().back();
        EXPECT_EQ(c.code, complete.error().code());
        EXPECT_EQ(k_topic, complete.get_value("Topic"));
        EXPECT_EQ("3", complete.get_value("MessageCount"));
        if (c.expecting) {
            const std::string ott = granted_one_time_topic(m_server->log(), k_topic);
            EXPECT_EQ("Received 3 recovery messages for " + k_topic + " (" + ott + "), but was expecting " +
                          c.expecting,
                      complete.error().description());
        }

        ASSERT_TRUE(wait_until([&] {
            m_consumer->dispatch(20);
            return delivered.numbers.size() >= 3;
        }));
        EXPECT_EQ((std::vector<int>{1, 2, 3}), delivered.numbers);
        EXPECT_EQ((std::vector<std::string>(3, k_topic)), delivered.topics);
    }
    // The request went out as asked: times unchanged even out of order, the mode by name.
    const auto log = m_server->log();
    EXPECT_EQ(2, std::count_if(log.begin(), log.end(), [](const std::string& line) {
                  return line.find(" time_recovery_request ") != std::string::npos;
              }));
}

// A recovery and an out-of-band snapshot are bursts the application asked for, and their
// completion events count every record received: an application that takes them slowly still
// gets every one of them from a consumer whose high-water mark is far smaller than the burst.
TEST_F(RecoveryAndFilesTest, aHighWaterMarkDropsNoRecordOfARecoveryOrOfAnOutOfBandSnapshot)
{
    constexpr int RECORDS = 3000;
    constexpr int MARK = 100;
    std::vector<int> numbers(RECORDS);
    std::iota(numbers.begin(), numbers.end(), 1);
    const std::vector<std::string> encoded = encoded_messages(numbers);
    m_server->recovery_data(k_topic, encoded);
    m_server->snapshot_data(k_topic, encoded);
    m_consumer = std::make_unique<FEConsumer>(0, 1, MARK);
    m_consumer->event_cb(&EventSink::on_event, &m_events);
    // Every command here must succeed: the fixture's generous limit, which a loaded machine does
    // not come near.
    m_consumer->timeout_sec(60);
    open_session();

    // Takes 200 microseconds a record, on the dispatching thread.
    struct Slow {
        size_t count = 0;
        static void on_message(const std::string&, MD::MD_Message&, void* closure)
        {
            ++static_cast<Slow*>(closure)->count;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    struct Case {
        const char* name;
        FEConsumer::DataSource source;
        std::function<Error()> request;
        Event::EventType ended;
        const char* count_key;
    };
    const std::vector<Case> cases = {
        {"recovery", FEConsumer::RECOVERY, [&] { return m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME); },
         Event::RECOVERY_COMPLETE, "MessageCount"},
        {"out-of-band snapshot", FEConsumer::OUT_OF_BAND_SNAPSHOT,
         [&] { return m_consumer->request_snapshot(k_topic, FEConsumer::REAL_TIME); }, Event::SNAPSHOT_COMPLETE,
         "SnapshotCount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slow slow;
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Slow::on_message, &slow, c.source, fd));
        ASSERT_EQ(Error::NoError, c.request());
        ASSERT_TRUE(wait_until(
            [&] {
                m_consumer->dispatch(20);
                return !m_events.of_type(c.ended).empty();
            },
            60s));
        // Then until every record has come (a pause in their flow on a loaded machine is no
        // end of them), and a while longer for any record beyond them.
        EXPECT_TRUE(wait_until(
            [&] {
                m_consumer->dispatch(20);
                return slow.count >= static_cast<size_t>(RECORDS);
            },
            60s));
        const auto extra_until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < extra_until)
            m_consumer->dispatch(20);
        EXPECT_EQ(static_cast<size_t>(RECORDS), slow.count);
        const std::vector<Event> ended = m_events.of_type(c.ended);
        ASSERT_EQ(1u, ended.size());
        EXPECT_EQ(Error::NO_ERROR, ended[0].error().code()) << ended[0].error().description();
        EXPECT_EQ(std::to_string(RECORDS), ended[0].get_value(c.count_key));
        ASSERT_EQ(Error::NoError, m_consumer->unregister_callback(fd));
    }
    EXPECT_EQ(0u, LogLines::count(" at its queue's bound of "));
}

TEST_F(RecoveryAndFilesTest, refusedRecoveryFailsItsCommandAndLeavesNothingBehind)
{
    m_server->recovery_data(k_topic, encoded_messages({7}));
    open_session();

    struct Case {
        const char* mode;
        const char* text;
        bool granted; // a one-time topic was granted before the refusal
    };
    const Case cases[] = {
        {"refused", "NOT_ENTITLED: ", false},
        {"response-refused", "NOT_ENTITLED: ", true},
    };
    size_t completes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server->command(std::string("recovery ") + c.mode);
        const Error refused = m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::REQUEST_FAILED, refused.code());
        EXPECT_TRUE(starts_with(refused.description(), c.text)) << refused.description();
        if (c.granted) {
            // The recovery channel gives the one-time topic up again, since no data follows.
            const std::string ott = granted_one_time_topic(m_server->log(), k_topic);
            ASSERT_FALSE(ott.empty());
            EXPECT_TRUE(m_server->wait_for_log(
                [&](const std::vector<std::string>& log) {
                    return std::find(log.begin(), log.end(), "recovery refused -" + ott) != log.end();
                },
                10s));
        }

        // The same topic can be recovered again at once.
        m_server->command("recovery normal");
        ASSERT_EQ(Error::NoError, m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME));
        ASSERT_TRUE(wait_for_recovery_completes(++completes));
        const Event complete = recovery_completes().back();
        EXPECT_EQ(Error::NO_ERROR, complete.error().code()) << complete.error().description();
        EXPECT_EQ("1", complete.get_value("MessageCount"));
    }
    EXPECT_EQ(0u, LogLines::count("but that topic is not known"));
}

TEST_F(RecoveryAndFilesTest, requestFailedForWantOfAConnectionFailsTheRecoveryAndClosesTheSession)
{
    open_session();
    m_server->command("fail-next-request");
    const Error failed = m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::INVALID_ARGUMENT, failed.code());
    EXPECT_TRUE(starts_with(failed.description(), "REQUEST_FAIL_NO_CONNECTION: ")) << failed.description();
    EXPECT_TRUE(wait_until([] { return LogLines::any_contains("Connection closed"); }));
}

namespace {

// The connection id of the last session the fake authenticated, from its log.
std::string last_connection_id(const std::vector<std::string>& log)
{
    const std::string mark = "auth authenticated ";
    std::string found;
    for (const std::string& line : log)
        if (starts_with(line, mark))
            found = line.substr(mark.size());
    return found;
}

} // namespace

// A recovery or an out-of-band snapshot that the lost session leaves half done ends at once with
// its completion event: code 10, a text that names the session and how many records came, and
// that count; one the server has not answered yet fails its request with that code. Asked again
// after the session is back, it completes, and the reconnect has not subscribed the abandoned
// one-time topic again.
TEST_F(RecoveryAndFilesTest, aRequestInProgressWhenTheSessionIsLostEndsWithItsCountAndCanBeAskedAgain)
{
    const std::vector<std::string> records = encoded_messages({1, 2});
    m_server->recovery_data(k_topic, records);
    m_server->snapshot_data(k_topic, records);
    open_session();
    struct Case {
        const char* name;
        FEConsumer::DataSource source;
        const char* unfinished; // the fake's mode that sends the records but never ends the request
        std::function<void()> ask;
        std::function<Error()> ask_blocking;
        Event::EventType asked;
        Event::EventType ended;
        const char* count_key;
        const char* text; // how the ended event's text begins
    };
    const std::vector<Case> cases = {
        {"recovery", FEConsumer::RECOVERY, "recovery no-complete",
         [&] { m_consumer->recover_async(k_topic, 0, 10, FEConsumer::REAL_TIME); },
         [&] { return m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME); }, Event::RECOVER,
         Event::RECOVERY_COMPLETE, "MessageCount", "Recovery of "},
        {"out-of-band snapshot", FEConsumer::OUT_OF_BAND_SNAPSHOT, "snapshot-request no-final",
         [&] { m_consumer->request_snapshot_async(k_topic, FEConsumer::REAL_TIME); },
         [&] { return m_consumer->request_snapshot(k_topic, FEConsumer::REAL_TIME); }, Event::REQUEST_SNAPSHOT,
         Event::SNAPSHOT_COMPLETE, "SnapshotCount", "Snapshot of "},
    };
    size_t recoveries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delivered delivered;
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("1|EQ", &Delivered::on_message, &delivered, c.source, fd));
        m_server->command(c.unfinished);
        c.ask();
        ASSERT_TRUE(wait_for_events(c.asked, 1));
        EXPECT_EQ(Error::NoError, m_events.of_type(c.asked).back().error());
        ASSERT_TRUE(wait_until([&] {
            m_consumer->dispatch(20);
            return delivered.numbers.size() >= 2;
        }));
        const std::string session = last_connection_id(m_server->log());
        ASSERT_FALSE(session.empty());

        m_server->command("force-disconnect maintenance");
        ASSERT_TRUE(wait_for_events(c.ended, 1));
        const Event ended = m_events.of_type(c.ended).back();
        EXPECT_EQ(Error::CONNECTION_ERROR, ended.error().code()) << ended.error().description();
        const std::string& text = ended.error().description();
        EXPECT_TRUE(starts_with(text, std::string(c.text) + k_topic + " (")) << text;
        EXPECT_NE(std::string::npos, text.find("session " + session)) << text;
        EXPECT_NE(std::string::npos, text.find(" after 2 ")) << text;
        EXPECT_EQ(k_topic, ended.get_value("Topic"));
        EXPECT_EQ("2", ended.get_value(c.count_key));

        // Asked again once the session is back, it completes.
        ASSERT_TRUE(wait_for_events(Event::CONNECTION_RECOVERY, ++recoveries));
        m_server->command(std::string(c.unfinished).substr(0, std::string(c.unfinished).find(' ')) + " normal");
        ASSERT_EQ(Error::NoError, c.ask_blocking());
        ASSERT_TRUE(wait_for_events(c.ended, 2));
        const Event again = m_events.of_type(c.ended).back();
        EXPECT_EQ(Error::NoError, again.error()) << again.error().description();
        EXPECT_EQ("2", again.get_value(c.count_key));
        EXPECT_EQ(2u, m_events.of_type(c.ended).size());
        ASSERT_EQ(Error::NoError, m_consumer->unregister_callback(fd));
    }
    // A recovery whose response has not come yet fails its own command.
    m_server->command("recovery no-response");
    m_consumer->recover_async(k_topic, 0, 10, FEConsumer::REAL_TIME);
    ASSERT_TRUE(m_server->wait_for_log(
        [](const std::vector<std::string>& log) { return count_lines(log, " no-response") == 1; }, 20s));
    const std::string session = last_connection_id(m_server->log());
    const size_t asked = m_events.of_type(Event::RECOVER).size();
    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_for_events(Event::RECOVER, asked + 1));
    const Error failed = m_events.of_type(Event::RECOVER).back().error();
    EXPECT_EQ(Error::CONNECTION_ERROR, failed.code()) << failed.description();
    EXPECT_NE(std::string::npos, failed.description().find("session " + session + " closed, after 0 "))
        << failed.description();
    EXPECT_EQ(2u, recovery_completes().size());
    ASSERT_TRUE(wait_for_events(Event::CONNECTION_RECOVERY, ++recoveries));

    // The reconnects sent no subscription of a one-time topic that no request uses any more.
    const std::vector<std::string> log = m_server->log();
    EXPECT_EQ(0u, count_lines(log, "recovery refused +"));
    EXPECT_EQ(0u, count_lines(log, "snapshot refused +"));
}

// Finished recoveries and out-of-band snapshots give up their one-time topics: each reconnect
// sends the server none of them again, however many came before it.
TEST_F(RecoveryAndFilesTest, reconnectsSendNoSubscriptionOfAFinishedRecoveryOrSnapshot)
{
    const std::vector<std::string> records = encoded_messages({1});
    m_server->recovery_data(k_topic, records);
    m_server->snapshot_data(k_topic, records);
    open_session();
    constexpr size_t CYCLES = 3;
    for (size_t cycle = 0; cycle <= CYCLES; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(Error::NoError, m_consumer->recover(k_topic, 0, 10, FEConsumer::REAL_TIME));
        ASSERT_TRUE(wait_for_recovery_completes(cycle + 1));
        ASSERT_EQ(Error::NoError, m_consumer->request_snapshot(k_topic, FEConsumer::REAL_TIME));
        ASSERT_TRUE(wait_for_events(Event::SNAPSHOT_COMPLETE, cycle + 1));
        EXPECT_EQ(Error::NoError, recovery_completes().back().error());
        EXPECT_EQ(Error::NoError, m_events.of_type(Event::SNAPSHOT_COMPLETE).back().error());
        // Subscriptions a reconnect sends again come before the next request's own.
        const std::vector<std::string> log = m_server->log();
        EXPECT_EQ(0u, count_lines(log, "recovery refused +"));
        EXPECT_EQ(0u, count_lines(log, "snapshot refused +"));
        if (cycle == CYCLES)
            break;
        m_server->command("force-disconnect maintenance");
        ASSERT_TRUE(wait_for_events(Event::CONNECTION_RECOVERY, cycle + 1));
    }
}
