// A live session that the consumer lost comes back with no call from the application: through
// the public interface against a fake of the live service, which goes silent, forces a
// disconnect, fails a request for want of a connection, or refuses logins for a while.

#include "LiveSessionFixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

namespace {

class ConnectionRecoveryTest : public DataSessionTest {
protected:
    void SetUp() override
    {
        DataSessionTest::SetUp();
        if (IsSkipped())
            return;
        // A step that gets no answer is retried soon, yet each has far more than it takes on a
        // loaded machine: one that timed out would make a recovery of its own.
        m_consumer->timeout_sec(10);
        int fd = -1;
        ASSERT_EQ(Error::NoError,
                  m_consumer->register_callback("7|", &Received::on_data, &m_received, FEConsumer::LIVE_DATA, fd));
    }

    // A recovery may first wait out a retry pause of several seconds, and each attempt logs in
    // anew: the limit leaves a loaded machine, or a sanitizer, ample time for both.
    bool wait_for_recoveries(size_t count, std::chrono::milliseconds limit = 120s)
    {
        return wait_until([&] { return m_events.of_type(Event::CONNECTION_RECOVERY).size() >= count; }, limit);
    }

    // Whether the session the application closed opens again, by a recovery or otherwise, within
    // a while after the server's forced disconnect was handled.
    bool session_reopens()
    {
        return wait_until(
            [&] {
                return m_consumer->authenticated() || m_consumer->logged_in() ||
                       !m_events.of_type(Event::CONNECTION_RECOVERY).empty();
            },
            1500ms);
    }

    // Publishes one update and dispatches until the callback has it.
    bool delivered(const std::string& topic, int last)
    {
        m_server->publish(topic, encoded(last, "N"));
        // TOPIC_NUMBER and VENDOR_SYMBOL come from the topic: 7 and its last name.
        const std::string record = topic + " 7 X " + std::to_string(last) + " N";
        return wait_until([&] {
            m_consumer->dispatch(20);
            return m_received.contains(record);
        });
    }

    // The "Will retry after <n> seconds." of each failed recovery step so far, in order.
    static std::vector<int> retry_intervals()
    {
        std::vector<int> intervals;
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        const std::string marker = ". Will retry after ";
        for (const auto& line : LogLines::lines) {
            const size_t at = line.second.find(marker);
            if (at != std::string::npos)
                intervals.push_back(std::stoi(line.second.substr(at + marker.size())));
        }
        return intervals;
    }

    // ERROR lines of server answers that no request waits for (codes 15 and 16).
    static size_t unsolicited_error_lines()
    {
        return LogLines::count("15 handling SERVER_MESSAGE") + LogLines::count("16 handling SERVER_MESSAGE");
    }

    std::string server_log()
    {
        std::ostringstream text;
        for (const std::string& line : m_server->log())
            text << line << "\n";
        return text.str();
    }

    Received m_received;
};

} // namespace

// Each way of losing the session, one after the other on one consumer: each ends in one
// CONNECTION_RECOVERY event without error, and the remembered subscription delivers again to
// the callback registered before.
TEST_F(ConnectionRecoveryTest, everyKindOfLostSessionIsRestoredAndItsDataFlowsAgain)
{
    const unsigned silence_limit = m_consumer->heartbeat_timeout_sec();
    struct Case {
        std::string name;
        std::function<void()> lose;
    };
    const std::vector<Case> cases = {
        {"heartbeat silence",
         [&] {
             ASSERT_TRUE(set_silence_limit(5));
             m_server->command("control silent");
             ASSERT_TRUE(wait_until([] {
                 return LogLines::any_contains("] Unable to receive messages on the control channel for at least ");
             }));
             m_consumer->heartbeat_timeout_sec(silence_limit);
             m_server->command("control normal");
         }},
        {"forced disconnect", [&] { m_server->command("force-disconnect maintenance"); }},
        {"request failed for want of a connection",
         [&] {
             m_server->command("fail-next-request");
             const Error failed = m_consumer->recover("7|EQ|", 0, 10, FEConsumer::REAL_TIME);
             EXPECT_TRUE(starts_with(failed.description(), "REQUEST_FAIL_NO_CONNECTION: ")) << failed.description();
         }},
    };
    // Recoveries are counted: the silence limit is short only while the server is to fall
    // silent, so that no stall of a loaded machine is taken for a lost session.
    m_consumer->heartbeat_interval_sec(1);
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_TRUE(delivered("7|EQ|AAA|X|", 1));

    int last = 1;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        LogLines::clear();
        cases[i].lose();
        ASSERT_TRUE(wait_until([] { return LogLines::any_contains("Attempting to recover connection (id "); }));
        ASSERT_TRUE(wait_for_recoveries(i + 1)) << server_log();
        const Event recovered = m_events.of_type(Event::CONNECTION_RECOVERY).back();
        EXPECT_EQ(Error::NoError, recovered.error());
        EXPECT_TRUE(recovered.has_value("LastHeartbeat"));
        EXPECT_EQ(1u, LogLines::count_awaited(1, "Connection recovered successfully"));
        EXPECT_TRUE(m_consumer->logged_in());
        EXPECT_TRUE(m_consumer->is_subscribed("7|EQ|"));
        EXPECT_TRUE(delivered("7|EQ|AAA|X|", ++last));
        EXPECT_EQ(i + 1, m_events.of_type(Event::CONNECTION_RECOVERY).size());
    }
}

// A heartbeat that the heartbeat thread made while the session was still logged in, and that
// the command thread comes to only after the session has closed, whichever way it closed: the
// server forced it, fell silent, or the application disconnected. The command thread is held
// in the step that closes the session until the heartbeat is made, so that it always comes
// after the close. It is dropped without an ERROR line: nothing is sent on the closed control
// connection.
TEST_F(ConnectionRecoveryTest, aHeartbeatMadeBeforeTheSessionClosedIsDroppedWithoutAnError)
{
    struct Case {
        std::string name;
        // The line that the command thread logs as it starts to close the session.
        std::string closing;
        std::function<void()> close;
        // Whether the library restores the session afterwards.
        bool restored;
    };
    const std::vector<Case> cases = {
        {"forced disconnect", "Server closed connection (id: ",
         [&] { m_server->command("force-disconnect maintenance"); }, true},
        {"heartbeat silence", "] Unable to receive messages on the control channel for at least ",
         [&] {
             ASSERT_TRUE(set_silence_limit(3));
             m_server->command("control silent");
         },
         true},
        {"application's disconnect", "Logging out due to closed connection",
         [&] { EXPECT_EQ(Error::NoError, m_consumer->disconnect()); }, false},
    };
    const VerboseLogging verbose;
    FEConsumer::set_logging_callback(&LogGate::on_records);
    // The silence limit is short only while the server is to fall silent: the session has to
    // stay open otherwise, on a loaded machine too.
    const unsigned silence_limit = m_consumer->heartbeat_timeout_sec();
    m_consumer->heartbeat_interval_sec(1);
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));

    size_t recoveries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_consumer->logged_in());
        LogLines::clear();
        // Only a heartbeat made once the close has begun is certain to come after it.
        LogGate::arm(c.closing, "Created heartbeat with id ", false);
        c.close();
        ASSERT_TRUE(wait_until([] { return LogLines::any_contains("Connection closed"); }));
        m_consumer->heartbeat_timeout_sec(silence_limit);
        ASSERT_TRUE(LogGate::was_released()) << "no heartbeat was made while the session closed";
        // Handled, the heartbeat either failed on the closed connection or was dropped.
        ASSERT_TRUE(wait_until([] {
            return LogLines::any_contains("handling HEARTBEAT") || LogLines::any_contains("dropped: its session");
        }));
        EXPECT_EQ(0u, LogLines::count("Control socket has no available peers"));
        EXPECT_EQ(0u, LogLines::count("trying to process control message"));
        EXPECT_EQ(0u, LogLines::count("handling HEARTBEAT"));
        m_server->command("control normal");
        if (c.restored) {
            ASSERT_TRUE(wait_for_recoveries(++recoveries)) << server_log();
            EXPECT_EQ(Error::NoError, m_events.of_type(Event::CONNECTION_RECOVERY).back().error());
        }
    }
}

// Every topic subscribed is asked for again, in its normal form, and none that was unsubscribed
// in another spelling; the one-time password of the first login is not sent again.
TEST_F(ConnectionRecoveryTest, recoveryResubscribesTheRememberedTopicsWithAFreshPassword)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|eq|aaa", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|BBB|", FEConsumer::NO_SNAPSHOT, FEConsumer::DELAYED));
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|eq|ccc", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->unsubscribe("7|EQ|CCC|"));

    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_for_recoveries(1)) << server_log();
    EXPECT_EQ(Error::NoError, m_events.of_type(Event::CONNECTION_RECOVERY)[0].error());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Attempting to recover 2 subscription(s)"));
    EXPECT_TRUE(m_consumer->is_subscribed("7|EQ|AAA|"));
    EXPECT_TRUE(m_consumer->is_subscribed("7|EQ|BBB|"));
    EXPECT_FALSE(m_consumer->is_subscribed("7|EQ|CCC|"));
    EXPECT_TRUE(delivered("7|EQ|AAA|X|", 1));
    EXPECT_TRUE(delivered("7|EQ|BBB|X|", 2));

    const std::vector<std::string> log = m_server->log();
    EXPECT_EQ(2u, count_lines(log, "subscribe_permission 7|EQ|AAA| "));
    EXPECT_EQ(2u, count_lines(log, "subscribe_permission 7|EQ|BBB| "));
    EXPECT_EQ(1u, count_lines(log, "subscribe_permission 7|EQ|CCC| "));
    std::multiset<std::string> counters;
    for (const std::string& line : log)
        if (starts_with(line, "otp /otp/") && line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0)
            counters.insert(line.substr(0, line.size() - 3));
    EXPECT_EQ(2u, counters.size()) << server_log();
    EXPECT_EQ(std::set<std::string>(counters.begin(), counters.end()).size(), counters.size()) << server_log();
}

// One topic the server now refuses: the application gets that topic's SUBSCRIBE event, then a
// CONNECTION_RECOVERY event with code 7 that names the failure; the other topics are restored.
TEST_F(ConnectionRecoveryTest, aTopicRefusedOnRecoveryMakesItPartial)
{
    open_session();
    for (const char* topic : {"7|A|", "7|B|", "7|C|"})
        ASSERT_EQ(Error::NoError, m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    m_server->command("refuse 7|B| NOT_ENTITLED");
    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_for_recoveries(1)) << server_log();

    const Event recovered = m_events.of_type(Event::CONNECTION_RECOVERY)[0];
    EXPECT_EQ(Error::PROTOCOL_ERROR, recovered.error().code());
    const std::string text = recovered.error().description();
    EXPECT_TRUE(starts_with(text, "Connection recovery was only partially successful. The following subscription "
                                  "operations failed: (Error 13) Unable to subscribe to 7|B|, NOT_ENTITLED"))
        << text;
    std::vector<Event> refused;
    for (const Event& event : m_events.of_type(Event::SUBSCRIBE))
        if (event.error() != Error::NoError)
            refused.push_back(event);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(Error::REQUEST_FAILED, refused[0].error().code());
    EXPECT_EQ("7|B|", refused[0].get_value("Topic"));
    EXPECT_TRUE(m_consumer->is_subscribed("7|A|"));
    EXPECT_FALSE(m_consumer->is_subscribed("7|B|"));
    EXPECT_TRUE(m_consumer->is_subscribed("7|C|"));
}

// A login service that is down for a while: each failed attempt waits twice as long as the one
// before, and the session comes back once the service does.
TEST_F(ConnectionRecoveryTest, recoveryRetriesWithGrowingPausesUntilTheServiceIsBack)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    m_server->command("refuse-logins on");
    m_server->command("force-disconnect maintenance");
    // Pauses of 1 and 2 s, and three failed attempts, which a loaded machine makes slowly.
    ASSERT_TRUE(wait_until([] { return retry_intervals().size() >= 3; }, 120s));
    m_server->command("refuse-logins off");
    ASSERT_TRUE(wait_for_recoveries(1));

    const std::vector<int> intervals = retry_intervals();
    ASSERT_LE(3u, intervals.size());
    EXPECT_EQ((std::vector<int>{1, 2, 4}), std::vector<int>(intervals.begin(), intervals.begin() + 3));
    EXPECT_TRUE(LogLines::wait_for("Connection recovery failed at AUTHENTICATE with error "));
    EXPECT_EQ(Error::NoError, m_events.of_type(Event::CONNECTION_RECOVERY)[0].error());
    EXPECT_TRUE(delivered("7|EQ|AAA|X|", 1));
}

// An application that disconnects while its recovery waits to try again ends the recovery: the
// session stays closed when the service is back, though the next attempt, due within seconds,
// would now succeed.
TEST_F(ConnectionRecoveryTest, disconnectDuringARetryPauseEndsTheRecovery)
{
    open_session();
    m_server->command("refuse-logins on");
    m_server->command("force-disconnect maintenance");
    // In the pause of 4 s after the third failure: the disconnect has to come in before the next
    // attempt, which a loaded machine could miss by a pause of 1 s.
    ASSERT_TRUE(wait_until([] { return retry_intervals().size() >= 3; }, 120s)) << server_log();
    EXPECT_EQ(Error::NoError, m_consumer->disconnect());
    m_server->command("refuse-logins off");

    EXPECT_FALSE(wait_until(
        [&] {
            return m_consumer->authenticated() || m_consumer->logged_in() ||
                   !m_events.of_type(Event::CONNECTION_RECOVERY).empty();
        },
        8s));
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_EQ(3u, retry_intervals().size());
    EXPECT_EQ(0u, LogLines::count("Connection recovered successfully"));
}

// stop() only waits for the commands before it: a recovery waiting to try again goes on, and the
// session and its subscription come back once the service does.
TEST_F(ConnectionRecoveryTest, stopDuringARetryPauseLeavesTheRecoveryRunning)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    m_server->command("refuse-logins on");
    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_until([] { return !retry_intervals().empty(); }, 20s)) << server_log();
    EXPECT_EQ(Error::NoError, m_consumer->stop());
    m_server->command("refuse-logins off");

    ASSERT_TRUE(wait_for_recoveries(1)) << server_log();
    EXPECT_EQ(Error::NoError, m_events.of_type(Event::CONNECTION_RECOVERY)[0].error());
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_TRUE(delivered("7|EQ|AAA|X|", 1));
}

// The server forces a disconnect and the application disconnects at once. Whichever of the two
// the consumer handles first, the session the application closed stays closed: no recovery
// logs in behind its back. Tried several times, since which comes first is a race.
TEST_F(ConnectionRecoveryTest, aDisconnectThatRacesAForcedDisconnectKeepsTheSessionClosed)
{
    constexpr size_t RUNS = 6;
    for (size_t i = 0; i < RUNS; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        open_session();
        ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
        m_server->command("force-disconnect maintenance");
        const Error closed = m_consumer->disconnect();
        // Handled after the forced disconnect, there was nothing left to close.
        EXPECT_TRUE(closed == Error::NoError || closed == Error(Error::INVALID_ARGUMENT, "Already disconnected"))
            << closed.description();
        EXPECT_FALSE(session_reopens()) << server_log();
        EXPECT_FALSE(m_consumer->is_subscribed("7|EQ|"));
    }
    EXPECT_EQ(RUNS, count_lines(m_server->log(), " login_request ")) << server_log();
    EXPECT_EQ(0u, LogLines::count("Connection recovered successfully"));
}

// The application closes the session and then asks to log in or to connect, which is refused
// out of turn: the session stays closed, also when the server's forced disconnect, sent before
// it learnt of the disconnect, is handled after the refused call. The command thread first works
// through stops queued ahead, so that the server's notice can come in behind the call; each run
// has more of them, until one shows the notice handled.
TEST_F(ConnectionRecoveryTest, aCallRefusedAfterADisconnectKeepsTheSessionClosed)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        Event::EventType type;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"log_in", [&] { m_consumer->log_in_async(false); }, Event::LOGIN, "Must be connected before logging in"},
        {"connect", [&] { m_consumer->connect_async(); }, Event::CONNECT, "Must authenticate before trying to connect"},
    };
    size_t logins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool notice_handled = false;
        for (size_t stops = 1000; !notice_handled && stops <= 256000; stops *= 4) {
            SCOPED_TRACE(std::to_string(stops) + " stops ahead");
            LogLines::clear();
            const size_t refused_before = m_events.of_type(c.type).size();
            open_session();
            ++logins;
            ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
            for (size_t i = 0; i < stops; ++i)
                m_consumer->stop_async();
            m_consumer->disconnect_async();
            c.call();
            m_server->command("force-disconnect maintenance");
            ASSERT_TRUE(wait_until([&] { return m_events.of_type(c.type).size() > refused_before; }, 60s));
            const Error refused = m_events.of_type(c.type).back().error();
            EXPECT_EQ(Error(Error::INVALID_ARGUMENT, c.refusal), refused) << refused.description();
            EXPECT_FALSE(session_reopens()) << server_log();
            EXPECT_FALSE(m_consumer->is_subscribed("7|EQ|"));
            EXPECT_EQ(0u, LogLines::count("Attempting to recover connection"));
            // Received at all, the notice came in behind the call: both were queued before the
            // server was asked to send it.
            notice_handled = LogLines::any_contains("Server closed connection (id: ");
        }
        EXPECT_TRUE(notice_handled) << "the forced disconnect never reached the consumer before its disconnect";
    }
    EXPECT_EQ(logins, count_lines(m_server->log(), " login_request ")) << server_log();
}

// A recovery withdraws the lost session's subscriptions before it subscribes them again, and a
// disconnect during its resubscription withdraws those: the server's answers to these
// withdrawals raise no event and no ERROR line. Each loss is tried a few times, since whether
// the answers still reach the consumer depends on how fast the control connection closes.
TEST_F(ConnectionRecoveryTest, answersToTheWithdrawalsOfARecoveryRaiseNoEvent)
{
    // Recoveries are counted: the silence limit is short only while the server is to fall
    // silent, so that no stall of a loaded machine is taken for a lost session.
    const unsigned silence_limit = m_consumer->heartbeat_timeout_sec();
    m_consumer->heartbeat_interval_sec(1);
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|A|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|B|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("heartbeat silence " + std::to_string(i));
        LogLines::clear();
        const size_t before = m_events.unsolicited().size();
        ASSERT_TRUE(set_silence_limit(5));
        m_server->command("control silent");
        ASSERT_TRUE(wait_until(
            [] { return LogLines::any_contains("] Unable to receive messages on the control channel for at least "); }));
        m_consumer->heartbeat_timeout_sec(silence_limit);
        m_server->command("control normal");
        ASSERT_TRUE(wait_for_recoveries(i + 1)) << server_log();
        EXPECT_FALSE(wait_until([&] { return m_events.unsolicited().size() > before; }, 500ms)) << server_log();
        EXPECT_EQ(0u, unsolicited_error_lines()) << server_log();
    }

    // The resubscriptions' answers held back until the application has disconnected.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("disconnect during resubscription " + std::to_string(i));
        if (!m_consumer->logged_in()) {
            open_session();
            ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|A|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
            ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|B|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
        }
        const size_t held = count_lines(m_server->log(), " held");
        const size_t before = m_events.unsolicited().size();
        m_server->command("hold-subscribe-responses on");
        m_server->command("force-disconnect maintenance");
        ASSERT_TRUE(m_server->wait_for_log(
            [&](const std::vector<std::string>& log) { return count_lines(log, " held") >= held + 2; }, 20s))
            << server_log();
        m_consumer->disconnect_async();
        m_server->command("hold-subscribe-responses off");
        EXPECT_FALSE(wait_until([&] { return m_events.unsolicited().size() > before; }, 1s)) << server_log();
        EXPECT_FALSE(m_consumer->logged_in());
    }
    EXPECT_EQ(0u, unsolicited_error_lines()) << server_log();
}

// The lost session logs out as it closes, under an id no command waits for, and the server's
// answer to that logout may still reach the consumer once the session is back (held here until
// then). It is logged as any answer whose request is gone, and it closes nothing: the restored
// session goes on, as it does after a logout answer for an id the consumer never sent.
TEST_F(ConnectionRecoveryTest, aLateAnswerToTheLostSessionsLogoutLeavesTheRestoredSessionOpen)
{
    const auto errors_for_gone_requests = [] {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        return static_cast<size_t>(std::count_if(LogLines::lines.begin(), LogLines::lines.end(), [](const auto& line) {
            return line.first == 4 /* ERROR */ && line.second.find("Received 1 for id ") != std::string::npos &&
                line.second.find(", but no request with that id exists") != std::string::npos;
        }));
    };
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|EQ|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    m_server->command("hold-logout-responses on");
    m_server->command("force-disconnect maintenance");
    ASSERT_TRUE(wait_for_recoveries(1)) << server_log();
    ASSERT_EQ(1u, count_lines(m_server->log(), " logout_response ")) << server_log();

    m_server->command("hold-logout-responses off");
    ASSERT_TRUE(wait_until([&] { return errors_for_gone_requests() == 1; })) << server_log();
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_TRUE(delivered("7|EQ|AAA|X|", 1));

    m_server->command("unsolicited-logout");
    ASSERT_TRUE(wait_until([&] { return errors_for_gone_requests() == 2; })) << server_log();
    EXPECT_TRUE(m_consumer->logged_in());
    EXPECT_TRUE(delivered("7|EQ|AAA|X|", 2));
}

// A lost session's subscriptions are withdrawn as it closes, and the server's answers to those
// withdrawals come on that session's control connection, closed before the session is restored.
// So a consumer that reconnects again and again keeps nothing of them once the new session has
// logged in: an unsubscribe answer for a one-time topic of a session lost earlier is then the
// server's own doing (code 16), as for any one-time topic the consumer does not know.
TEST_F(ConnectionRecoveryTest, aRestoredSessionKeepsNothingOfTheWithdrawalsOfTheLostOne)
{
    open_session();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("7|A|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    // "control <id> subscribe_permission 7|A| port <port> OK <one-time topic>"
    std::string lost;
    for (const std::string& line : m_server->log())
        if (line.find(" subscribe_permission 7|A| ") != std::string::npos)
            lost = line.substr(line.rfind(' ') + 1);
    ASSERT_FALSE(lost.empty()) << server_log();
    // Answers lost with their connections leave every withdrawal waiting for one.
    m_server->command("withdrawal-answers off");
    for (size_t i = 0; i < 3; ++i) {
        m_server->command("force-disconnect maintenance");
        ASSERT_TRUE(wait_for_recoveries(i + 1)) << server_log();
    }
    m_server->command("withdrawal-answers on");
    ASSERT_EQ(Error::NoError, m_consumer->unsubscribe("7|A|"));
    ASSERT_TRUE(m_events.unsolicited().empty()) << server_log();

    m_server->command("unsolicited-unsubscribe 7|A| OK 1 " + lost);
    ASSERT_TRUE(wait_until([&] { return !m_events.unsolicited().empty(); })) << server_log();
    const Event answer = m_events.unsolicited().front();
    EXPECT_EQ(Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE, answer.error().code());
    EXPECT_EQ("7|A|", answer.get_value("Topic"));
}

// A consumer destroyed while its recovery waits out a long pause returns without waiting for it.
TEST_F(ConnectionRecoveryTest, destroyingTheConsumerDuringARetryPauseReturnsPromptly)
{
    open_session();
    m_server->command("refuse-logins on");
    m_server->command("force-disconnect maintenance");
    // A pause of 16 s, far more than a loaded machine takes to tear a consumer down. It comes
    // after pauses of 1, 2, 4 and 8 s and five failed attempts, each a login that a loaded
    // machine makes in seconds.
    ASSERT_TRUE(wait_until([] { return retry_intervals().size() >= 5; }, 240s));
    ASSERT_EQ(16, retry_intervals().back());

    const auto started = std::chrono::steady_clock::now();
    m_consumer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}
