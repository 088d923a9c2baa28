// The bound on the server's control messages waiting for the command thread, and the rate of the
// lines a server's flood makes: what is dropped beyond the mark, what never is, and when the
// counts are reported.

#include "private/Command.h"
#include "private/ControlBacklog.h"
#include "private/ServerMessages.h"

#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;

namespace {

const ControlBacklog::Clock::time_point T0{};

boost::uuids::uuid id_of(uint32_t n)
{
    boost::uuids::uuid id{};
    for (int i = 0; i < 4; ++i)
        id.data[i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

// A request response as the control channel reads it, with its response code.
std::shared_ptr<const ServerMessage> request_response(const boost::uuids::uuid& id, const std::string& code)
{
    zmq::multipart_t frames;
    frames.addstr(std::string("\x13") + std::string(8, '\0'));
    frames.addstr(std::string(id.begin(), id.end()));
    frames.addstr(code);
    frames.addstr("key");
    std::shared_ptr<const ServerMessage> message = ServerMessage::build(frames, ServerMessages::CONTROL);
    EXPECT_NE(nullptr, dynamic_cast<const RequestResponse*>(message.get()));
    return message;
}

std::shared_ptr<const ServerMessage> permission(const boost::uuids::uuid& id, uint16_t port)
{
    return std::make_shared<SubscribePermissionResponse>(id, "1|X|", port, "", std::vector<unsigned char>{},
                                                         std::vector<unsigned char>{'o'});
}

class ControlBacklogTest : public ::testing::Test {
protected:
    static constexpr size_t GRANTS = 3;

    // The message is kept for as long as the test runs, as its queued command keeps it.
    bool admit(std::shared_ptr<const ServerMessage> message, ControlBacklog::Clock::time_point now = T0)
    {
        m_kept.push_back(message);
        return m_backlog.admit(
            *message, [this](const boost::uuids::uuid& id) { return m_pending.count(id) != 0; },
            [this](const std::string& topic) { return m_held.count(topic) != 0; }, now);
    }
    bool admit(const ServerMessage& message, ControlBacklog::Clock::time_point now = T0)
    {
        return m_backlog.admit(
            message, [this](const boost::uuids::uuid& id) { return m_pending.count(id) != 0; },
            [this](const std::string& topic) { return m_held.count(topic) != 0; }, now);
    }

    // The command thread takes the command of an admitted message off the queue.
    ControlBacklog::Drops take(const std::shared_ptr<const ServerMessage>& message,
                               ControlBacklog::Clock::time_point now = T0)
    {
        Command command;
        command.args = {message};
        command.in_control_backlog = true;
        return m_backlog.taken(command, now);
    }

    // Fills the backlog up to its mark with answers nobody asked for.
    void fill_to_mark()
    {
        const SubscribeResponse unsolicited("UNSOLICITED|1|", "ott");
        for (size_t i = 0; i < ControlBacklog::MARK; ++i)
            ASSERT_TRUE(admit(unsolicited));
    }

    ControlBacklog m_backlog{GRANTS};
    std::set<boost::uuids::uuid> m_pending;
    std::set<std::string> m_held;
    std::vector<std::shared_ptr<const ServerMessage>> m_kept;
};

} // namespace

// Beyond the mark an answer nobody waits for is dropped; the answers a pending request waits for,
// the server's changes of a subscription the application holds, the messages that end the
// session and the channel's own heartbeat time-out are not.
TEST_F(ControlBacklogTest, beyondTheMarkOnlyWhatNothingWaitsForIsDropped)
{
    m_pending.insert(id_of(1));
    m_backlog.expect(id_of(2), "2|EQ|US|A|");
    m_backlog.expect(id_of(3), "3|EQ|US|B|");
    m_held.insert("4|EQ|US|HELD|");
    ASSERT_NO_FATAL_FAILURE(fill_to_mark());
    struct Case {
        const char* what;
        std::shared_ptr<const ServerMessage> message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"subscribe response nobody asked for", std::make_shared<SubscribeResponse>("9|X|", "ott"), false},
        {"subscribe response of a pending subscribe", std::make_shared<SubscribeResponse>("2|EQ|US|A|", "ott"), true},
        {"unsubscribe response of a pending unsubscribe", std::make_shared<UnsubscribeResponse>("3|EQ|US|B|", "ott"),
         true},
        {"unsubscribe response nobody asked for", std::make_shared<UnsubscribeResponse>("9|X|", "ott"), false},
        {"unsubscribe response of a held subscription",
         std::make_shared<UnsubscribeResponse>("4|EQ|US|HELD|", "ott"), true},
        {"subscribe response of a held subscription", std::make_shared<SubscribeResponse>("4|EQ|US|HELD|", "ott"),
         true},
        {"permission of a pending request", permission(id_of(1), 1), true},
        {"permission of no request", permission(id_of(9), 1), false},
        {"request response of no request", std::make_shared<RequestResponse>(id_of(9)), false},
        {"no connection for no request", request_response(id_of(9), RequestResponse::REQUEST_FAIL_NO_CONNECTION),
         true},
        {"forced disconnect", std::make_shared<ForceDisconnect>("bye"), true},
        {"heartbeat time-out", std::make_shared<Heartbeat>(true), true},
        {"heartbeat answer", std::make_shared<Heartbeat>(id_of(1), false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kept, admit(c.message));
    }
    // Once the pending subscribe no longer waits, its topic's answers are nobody's.
    m_backlog.forget(id_of(2));
    EXPECT_FALSE(admit(SubscribeResponse("2|EQ|US|A|", "ott")));
    EXPECT_EQ((ControlBacklog::Drops{6, 0}), take(nullptr, T0 + ControlBacklog::REPORT_INTERVAL));
}

// However many wait, beyond twice the mark as well, each thing that waits gets its message, once:
// a second one like it while the first still waits is a repeat, dropped and counted as one, and
// once the first is taken the next one waits again.
TEST_F(ControlBacklogTest, whatSomethingWaitsForIsQueuedOnceAtATimeHoweverManyWait)
{
    m_pending.insert(id_of(1));
    m_pending.insert(id_of(2));
    m_backlog.expect(id_of(3), "3|EQ|US|A|");
    m_held.insert("4|EQ|US|HELD|");
    ASSERT_NO_FATAL_FAILURE(fill_to_mark());
    // As many again of answers that pending requests wait for, one each.
    constexpr uint32_t MORE = ControlBacklog::MARK + 10;
    for (uint32_t n = 0; n < MORE; ++n) {
        m_pending.insert(id_of(1000 + n));
        ASSERT_TRUE(admit(std::make_shared<LoginResponse>(id_of(1000 + n))));
    }
    ASSERT_LT(2 * ControlBacklog::MARK, m_backlog.waiting());
    struct Case {
        const char* what;
        std::function<std::shared_ptr<const ServerMessage>()> make;
        size_t at_a_time;
    };
    const std::vector<Case> cases = {
        {"login response", [] { return std::make_shared<LoginResponse>(id_of(1)); }, 1},
        {"request response", [] { return std::make_shared<RequestResponse>(id_of(1)); }, 1},
        {"recovery response",
         [] { return std::make_shared<RecoveryResponse>(id_of(2), "2|X|"); }, 1},
        {"snapshot response",
         [] { return std::make_shared<SnapshotResponse>(id_of(2), "2|X|"); }, 1},
        {"permissions of a pending subscribe, one per port",
         [port = uint16_t{0}]() mutable { return permission(id_of(2), ++port); }, GRANTS},
        {"subscribe response of a pending subscribe",
         [] { return std::make_shared<SubscribeResponse>("3|EQ|US|A|", "ott"); }, 1},
        {"unsubscribe response of a held subscription",
         [] { return std::make_shared<UnsubscribeResponse>("4|EQ|US|HELD|", "ott"); }, 1},
        {"subscribe response of a held subscription",
         [] { return std::make_shared<SubscribeResponse>("4|EQ|US|HELD|", "ott"); }, 1},
        {"forced disconnect", [] { return std::make_shared<ForceDisconnect>("bye"); }, 1},
        {"heartbeat time-out", [] { return std::make_shared<Heartbeat>(true); }, 1},
        {"no connection for no request",
         [n = uint32_t{0}]() mutable {
             return request_response(id_of(500 + n++), RequestResponse::REQUEST_FAIL_NO_CONNECTION);
         },
         1},
    };
    uint64_t repeats = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<const ServerMessage> first;
        for (size_t i = 0; i < c.at_a_time; ++i) {
            const auto message = c.make();
            EXPECT_TRUE(admit(message));
            if (!first)
                first = message;
        }
        EXPECT_FALSE(admit(c.make()));
        EXPECT_FALSE(admit(c.make()));
        repeats += 2;
        EXPECT_EQ(ControlBacklog::Drops{}, take(first));
        EXPECT_TRUE(admit(c.make()));
        EXPECT_FALSE(admit(c.make()));
        ++repeats;
    }
    // The answer of a pending request that says the server knows no connection waits as the
    // request's own even while another such answer waits for the session's end.
    EXPECT_TRUE(admit(request_response(id_of(2), RequestResponse::REQUEST_FAIL_NO_CONNECTION)));
    EXPECT_FALSE(admit(request_response(id_of(2), RequestResponse::REQUEST_FAIL_NO_CONNECTION)));
    ++repeats;
    EXPECT_EQ((ControlBacklog::Drops{0, repeats}), take(nullptr, T0 + ControlBacklog::REPORT_INTERVAL));
}

// What waits beyond the mark is bounded by what waits for it, whatever the server repeats: one
// message of each kind per pending request, per subscription held or awaited, and per kind of
// session end.
TEST_F(ControlBacklogTest, whatWaitsIsBoundedByWhatWaitsForItWhateverTheServerRepeats)
{
    constexpr uint32_t REQUESTS = 50;
    constexpr uint32_t HELD = 40;
    constexpr uint32_t AWAITED = 30;
    constexpr size_t ROUNDS = 400;
    for (uint32_t n = 0; n < REQUESTS; ++n)
        m_pending.insert(id_of(n));
    for (uint32_t n = 0; n < HELD; ++n)
        m_held.insert("HELD|" + std::to_string(n) + "|");
    for (uint32_t n = 0; n < AWAITED; ++n)
        m_backlog.expect(id_of(10000 + n), "AWAITED|" + std::to_string(n) + "|");
    ASSERT_NO_FATAL_FAILURE(fill_to_mark());
    for (size_t round = 0; round < ROUNDS; ++round) {
        for (uint32_t n = 0; n < REQUESTS; ++n)
            admit(std::make_shared<LoginResponse>(id_of(n)));
        for (uint32_t n = 0; n < HELD; ++n)
            admit(std::make_shared<UnsubscribeResponse>("HELD|" + std::to_string(n) + "|", "ott"));
        for (uint32_t n = 0; n < AWAITED; ++n)
            admit(std::make_shared<SubscribeResponse>("AWAITED|" + std::to_string(n) + "|", "ott"));
        admit(std::make_shared<ForceDisconnect>("bye"));
        admit(std::make_shared<Heartbeat>(true));
        admit(request_response(id_of(9999), RequestResponse::REQUEST_FAIL_NO_CONNECTION));
    }
    const size_t bound = ControlBacklog::MARK + REQUESTS + HELD + AWAITED + 3;
    EXPECT_EQ(bound, m_backlog.waiting());
    EXPECT_EQ((ControlBacklog::Drops{0, (ROUNDS - 1) * (bound - ControlBacklog::MARK)}),
              take(nullptr, T0 + ControlBacklog::REPORT_INTERVAL));
}

// The report names what was dropped: what nothing waits for, and repeats of what waits already.
// Each count opens its own line with "Dropped <n> server answers".
TEST(ControlBacklogReportTest, eachKindOfDropHasItsOwnLine)
{
    const std::string unawaited = "Dropped 5 server answers that no request or subscription waits for: 10000 control "
                                  "messages were already waiting for the command thread";
    const std::string repeats = "Dropped 3 server answers that repeat one already waiting for the command thread: "
                                "of each answer a request or a subscription waits for, and of each message that "
                                "ends the session, one waits at a time";
    EXPECT_EQ(std::vector<std::string>{}, ControlBacklog::report_lines({}));
    EXPECT_EQ(std::vector<std::string>{unawaited}, ControlBacklog::report_lines({5, 0}));
    EXPECT_EQ(std::vector<std::string>{repeats}, ControlBacklog::report_lines({0, 3}));
    EXPECT_EQ((std::vector<std::string>{unawaited, repeats}), ControlBacklog::report_lines({5, 3}));
}

// The count of the dropped messages is reported once the backlog has drained, or while it does
// not, once the report interval has passed since the first drop; nothing is reported otherwise.
TEST_F(ControlBacklogTest, theDropsAreReportedWhenTheBacklogDrainsOrOncePerInterval)
{
    ASSERT_NO_FATAL_FAILURE(fill_to_mark());
    const SubscribeResponse unsolicited("UNSOLICITED|2|", "ott");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(admit(unsolicited, T0));
    Command taken;
    taken.in_control_backlog = true;
    EXPECT_EQ(0u, m_backlog.taken(taken, T0 + 1s).total());
    // Taking one makes room for one.
    EXPECT_TRUE(admit(unsolicited, T0 + 2s));
    EXPECT_FALSE(admit(unsolicited, T0 + 3s));
    EXPECT_EQ((ControlBacklog::Drops{6, 0}), m_backlog.taken(taken, T0 + ControlBacklog::REPORT_INTERVAL));
    EXPECT_EQ(0u, m_backlog.taken(taken, T0 + ControlBacklog::REPORT_INTERVAL).total());
    EXPECT_TRUE(admit(unsolicited, T0 + 20s));
    EXPECT_TRUE(admit(unsolicited, T0 + 20s));
    EXPECT_FALSE(admit(unsolicited, T0 + 20s));
    // A command that was not admitted here does not count.
    Command other;
    EXPECT_EQ(0u, m_backlog.taken(other, T0 + 21s).total());
    size_t left = m_backlog.waiting();
    EXPECT_EQ(ControlBacklog::MARK, left);
    uint64_t reported = 0;
    for (; left > 1; --left)
        reported += m_backlog.taken(taken, T0 + 21s).total();
    EXPECT_EQ(0u, reported);
    EXPECT_EQ((ControlBacklog::Drops{1, 0}), m_backlog.taken(taken, T0 + 21s));
    EXPECT_TRUE(admit(unsolicited, T0 + 22s));
}

// A flood's lines: the first few in full, then at most one a second with the count of those that
// came since; after a quiet second the first few are written in full again.
TEST(LineRateTest, writesTheFirstLinesOfABurstAndThenOneCountASecond)
{
    struct Step {
        std::chrono::milliseconds at;
        bool flush;
        bool full;
        uint64_t more;
    };
    const std::vector<Step> steps = {
        {0ms, false, true, 0},      {100ms, false, true, 0},   {200ms, false, false, 0},
        {900ms, false, false, 0},   {1000ms, false, false, 2}, {1500ms, false, false, 0},
        {1900ms, true, false, 0},   {2100ms, true, false, 2},  {2200ms, false, false, 0},
        {3300ms, false, false, 1},  {5000ms, false, false, 1}, {6100ms, true, false, 1},
        {8000ms, false, true, 0},   {8100ms, false, true, 0},  {8200ms, false, false, 0},
    };
    LineRate rate(2);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.at.count()) + " ms" + (step.flush ? " flush" : ""));
        if (step.flush) {
            EXPECT_EQ(step.more, rate.flush(T0 + step.at));
            continue;
        }
        const LineRate::Note note = rate.note(T0 + step.at);
        EXPECT_EQ(step.full, note.full);
        EXPECT_EQ(step.more, note.more);
    }
}
