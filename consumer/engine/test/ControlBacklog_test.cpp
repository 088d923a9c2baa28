// The bound on the server's control messages waiting for the command thread, and the rate of the
// lines a server's flood makes: what is dropped beyond the mark, what never is, and when the
// counts are reported.

#include "private/Command.h"
#include "private/ControlBacklog.h"
#include "private/ServerMessages.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;

namespace {

const ControlBacklog::Clock::time_point T0{};

boost::uuids::uuid id_of(unsigned char n)
{
    boost::uuids::uuid id{};
    id.data[0] = n;
    return id;
}

class ControlBacklogTest : public ::testing::Test {
protected:
    bool admit(const ServerMessage& message, ControlBacklog::Clock::time_point now = T0)
    {
        return m_backlog.admit(message, [this](const boost::uuids::uuid& id) { return m_pending.count(id) != 0; },
                               now);
    }

    // Fills the backlog up to its mark with answers nobody asked for.
    void fill_to_mark()
    {
        const SubscribeResponse unsolicited("UNSOLICITED|1|", "ott");
        for (size_t i = 0; i < ControlBacklog::MARK; ++i)
            ASSERT_TRUE(admit(unsolicited));
    }

    ControlBacklog m_backlog;
    std::set<boost::uuids::uuid> m_pending;
};

} // namespace

// Beyond the mark an answer nobody waits for is dropped; the answers a pending request waits for,
// the messages that end the session and the channel's own heartbeat time-out are not.
TEST_F(ControlBacklogTest, beyondTheMarkOnlyWhatNothingWaitsForIsDropped)
{
    m_pending.insert(id_of(1));
    m_backlog.expect(id_of(2), "2|EQ|US|A|");
    m_backlog.expect(id_of(3), "3|EQ|US|B|");
    ASSERT_NO_FATAL_FAILURE(fill_to_mark());
    struct Case {
        const char* what;
        std::shared_ptr<ServerMessage> message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"subscribe response nobody asked for", std::make_shared<SubscribeResponse>("9|X|", "ott"), false},
        {"subscribe response of a pending subscribe", std::make_shared<SubscribeResponse>("2|EQ|US|A|", "ott"), true},
        {"unsubscribe response of a pending unsubscribe", std::make_shared<UnsubscribeResponse>("3|EQ|US|B|", "ott"),
         true},
        {"unsubscribe response nobody asked for", std::make_shared<UnsubscribeResponse>("9|X|", "ott"), false},
        {"permission of a pending request",
         std::make_shared<SubscribePermissionResponse>(id_of(1), "1|X|", 1, "", std::vector<unsigned char>{},
                                                       std::vector<unsigned char>{'o'}),
         true},
        {"permission of no request",
         std::make_shared<SubscribePermissionResponse>(id_of(9), "1|X|", 1, "", std::vector<unsigned char>{},
                                                       std::vector<unsigned char>{'o'}),
         false},
        {"request response of no request", std::make_shared<RequestResponse>(id_of(9)), false},
        {"forced disconnect", std::make_shared<ForceDisconnect>("bye"), true},
        {"heartbeat time-out", std::make_shared<Heartbeat>(true), true},
        {"heartbeat answer", std::make_shared<Heartbeat>(id_of(1), false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kept, admit(*c.message));
    }
    // Once the pending subscribe no longer waits, its topic's answers are nobody's.
    m_backlog.forget(id_of(2));
    EXPECT_FALSE(admit(SubscribeResponse("2|EQ|US|A|", "ott")));
    // Beyond the ceiling nothing is queued, whatever waits for it.
    while (m_backlog.waiting() < ControlBacklog::CEILING)
        ASSERT_TRUE(admit(ForceDisconnect("bye")));
    EXPECT_FALSE(admit(SubscribeResponse("3|EQ|US|B|", "ott")));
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
    EXPECT_EQ(0u, m_backlog.taken(taken, T0 + 1s));
    // Taking one makes room for one.
    EXPECT_TRUE(admit(unsolicited, T0 + 2s));
    EXPECT_FALSE(admit(unsolicited, T0 + 3s));
    EXPECT_EQ(6u, m_backlog.taken(taken, T0 + ControlBacklog::REPORT_INTERVAL));
    EXPECT_EQ(0u, m_backlog.taken(taken, T0 + ControlBacklog::REPORT_INTERVAL));
    EXPECT_TRUE(admit(unsolicited, T0 + 20s));
    EXPECT_TRUE(admit(unsolicited, T0 + 20s));
    EXPECT_FALSE(admit(unsolicited, T0 + 20s));
    // A command that was not admitted here does not count.
    Command other;
    EXPECT_EQ(0u, m_backlog.taken(other, T0 + 21s));
    size_t left = m_backlog.waiting();
    EXPECT_EQ(ControlBacklog::MARK, left);
    uint64_t reported = 0;
    for (; left > 1; --left)
        reported += m_backlog.taken(taken, T0 + 21s);
    EXPECT_EQ(0u, reported);
    EXPECT_EQ(1u, m_backlog.taken(taken, T0 + 21s));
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
