// Publisher-port bookkeeping: registering ports, the least-load port choice and the moves of a
// topic between pending and streaming.

#include "market_data_channel_list.h"
#include "replay_test_support.h"

#include "MD_MsgT.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using replay::MarketDataChannelList;
using replay_test::LogRecorder;

// Keeps the recorder's lines of one level in the order they were recorded, so a test can compare
// them whole.
std::vector<std::string> lines(const LogRecorder& log, vorn::LogLevel level)
{
    std::vector<std::string> out;
    for (const replay_test::LogLine& line : log.snapshot())
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

class ChannelListTest : public ::testing::Test {
protected:
    // Appends the given number of empty messages under topic; a topic's load in the list follows
    // this count.
    void cache(const std::string& topic, size_t messages)
    {
        auto& list = m_cache[topic];
        for (size_t i = 0; i < messages; ++i)
            list.push_back(std::make_unique<MD::MsgT>(false));
    }

    uint64_t load(uint16_t port) const
    {
        // A missing item records a failure and yields load 0, so the test goes on to its other
        // checks.
        const replay::MarketDataChannelItem* item = m_list.item(port);
        EXPECT_NE(item, nullptr);
        return item == nullptr ? 0 : item->load();
    }

    replay::Cache m_cache;
    // Declared after m_cache, which is therefore built first and is alive when the list takes it.
    MarketDataChannelList m_list{m_cache};
};

TEST_F(ChannelListTest, shouldSpreadTopicsGreedilyOverTheLeastLoadedPorts)
{
    cache("A|", 100);
    cache("B|", 50);
    cache("C|", 80);
    cache("D|", 10);
    struct Case {
        const char* name;
        std::vector<uint16_t> registered;
        std::vector<std::string> topics;
        std::vector<uint16_t> chosen;
    };
    // Traced for the four-topic case: both ports start at 0, so A (100) goes to 7001, registered
    // first. B (50) goes to 7002, still at 0. C (80) goes to 7002, at 50 against 100, making 130.
    // D (10) goes back to 7001, at 100.
    const std::vector<Case> cases = {
        // Equal loads keep the order of registration; then each goes where least is queued.
        {"two ports, 100 and 50 messages", {7001, 7002}, {"A|", "B|"}, {7001, 7002}},
        {"two ports, 100, 50 and 80 messages", {7001, 7002}, {"A|", "B|", "C|"}, {7001, 7002, 7002}},
        {"two ports, then a small topic", {7001, 7002}, {"A|", "B|", "C|", "D|"}, {7001, 7002, 7002, 7001}},
        {"three ports, 100, 50 and 80 messages", {7001, 7002, 7003}, {"A|", "B|", "C|"}, {7001, 7002, 7003}},
        {"registration order, not port order", {7003, 7001}, {"B|", "A|"}, {7003, 7001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list per case, so no load carries over from the previous case.
        MarketDataChannelList list(m_cache);
        for (const uint16_t port : c.registered)
            ASSERT_TRUE(list.add(port));
        std::vector<uint16_t> chosen;
        for (const std::string& topic : c.topics) {
            uint16_t port = 0;
            ASSERT_TRUE(list.calculate_next_port(port));
            ASSERT_TRUE(list.add_pending_topic(port, topic));
            chosen.push_back(port);
        }
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST_F(ChannelListTest, shouldKeepChoosingTheFirstPortWhileNothingIsAdded)
{
    uint16_t port = 1;
    // With no port registered, the choice fails and leaves port as it was.
    EXPECT_FALSE(m_list.calculate_next_port(port));
    EXPECT_EQ(port, 1);
    ASSERT_TRUE(m_list.add(7002));
    ASSERT_TRUE(m_list.add(7001));
    // Choosing adds no load, so repeated choices keep picking 7002, the port registered first.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_list.calculate_next_port(port));
        EXPECT_EQ(port, 7002);
    }
}

TEST_F(ChannelListTest, shouldRegisterAPortOnce)
{
    LogRecorder log;
    ASSERT_TRUE(m_list.add(7001));
    // The second registration fails, logs one error and leaves a single port.
    EXPECT_FALSE(m_list.add(7001));
    EXPECT_EQ(m_list.ports(), std::vector<uint16_t>{7001});
    EXPECT_EQ(lines(log, vorn::VORN_LOG_ERROR),
              std::vector<std::string>{"Channel with port 7001, already exists"});
}

TEST_F(ChannelListTest, shouldRefuseATopicTheCacheLacksOrThatIsPendingAlready)
{
    cache("7|EQ|US|IBM|", 3);
    ASSERT_TRUE(m_list.add(7001));
    LogRecorder log;

    EXPECT_FALSE(m_list.add_pending_topic(7009, "7|EQ|US|IBM|")); // not registered: silent
    EXPECT_TRUE(log.snapshot().empty());

    // Without its trailing delimiter the topic is not the cache's key, and the refusal logs two
    // warnings.
    EXPECT_FALSE(m_list.add_pending_topic(7001, "7|EQ|US|IBM"));
    EXPECT_EQ(lines(log, vorn::VORN_LOG_WARN),
              (std::vector<std::string>{
                  "Topic [7|EQ|US|IBM] not found in cache -- can't be added to pending topics of "
                  "publisher 7001",
                  "Topic [7|EQ|US|IBM] not in cache. Cannot be added to publisher (7001)"}));
    log.clear();

    EXPECT_TRUE(m_list.add_pending_topic(7001, "7|EQ|US|IBM|"));
    // A second add of the same pending topic is refused, so the load stays 3, not 6.
    EXPECT_FALSE(m_list.add_pending_topic(7001, "7|EQ|US|IBM|"));
    EXPECT_EQ(load(7001), 3u);
    EXPECT_EQ(lines(log, vorn::VORN_LOG_WARN),
              std::vector<std::string>{
                  "Topic [7|EQ|US|IBM|] is already a pending topic for publisher (7001)"});
}

TEST_F(ChannelListTest, shouldMoveATopicFromPendingToStreamingKeepingTheLoad)
{
    cache("A|", 4);
    cache("B|", 6);
    ASSERT_TRUE(m_list.add(7001));
    LogRecorder log;

    // Completing needs the topic to be pending first.
    EXPECT_FALSE(m_list.complete_pending_topic(7001, "A|"));
    EXPECT_EQ(lines(log, vorn::VORN_LOG_WARN),
              std::vector<std::string>{
                  "Topic [A|] not a pending topic for publisher (7001) -- can't add to streaming"});
    log.clear();

    ASSERT_TRUE(m_list.add_pending_topic(7001, "A|"));
    ASSERT_TRUE(m_list.add_pending_topic(7001, "B|"));
    EXPECT_EQ(load(7001), 10u);
    ASSERT_TRUE(m_list.complete_pending_topic(7001, "A|"));
    // Moving A keeps the load at 4 + 6 = 10, now split as 6 pending and 4 streaming.
    EXPECT_EQ(load(7001), 10u);
    EXPECT_EQ(m_list.item(7001)->m_pending_count, 6u);
    EXPECT_EQ(m_list.item(7001)->m_streaming_count, 4u);

    // A repeated completion is refused and leaves the streaming count at 4.
    EXPECT_FALSE(m_list.complete_pending_topic(7001, "A|"));
    EXPECT_EQ(lines(log, vorn::VORN_LOG_WARN),
              std::vector<std::string>{
                  "Topic [A|] is already a streaming topic for publisher (7001)"});
    EXPECT_EQ(m_list.item(7001)->m_streaming_count, 4u);
}

TEST_F(ChannelListTest, shouldTakeATopicOutOfEitherSetOnlyWhereItIs)
{
    cache("A|", 4);
    cache("B|", 6);
    ASSERT_TRUE(m_list.add(7001));
    ASSERT_TRUE(m_list.add_pending_topic(7001, "A|"));
    ASSERT_TRUE(m_list.add_pending_topic(7001, "B|"));
    ASSERT_TRUE(m_list.complete_pending_topic(7001, "B|"));
    LogRecorder log;

    // With A pending and B streaming, each removal from the wrong set, from an unregistered port
    // or of an uncached topic fails. The unregistered port adds no log line, and the load stays
    // 10.
    EXPECT_FALSE(m_list.remove_streaming_topic(7001, "A|"));
    EXPECT_FALSE(m_list.remove_pending_topic(7001, "B|"));
    EXPECT_FALSE(m_list.remove_pending_topic(7001, "C|"));
    EXPECT_FALSE(m_list.remove_streaming_topic(7002, "B|"));
    EXPECT_EQ(lines(log, vorn::VORN_LOG_WARN),
              (std::vector<std::string>{
                  "Topic [A|] is not a streaming topic on (7001) -- cannot remove",
                  "Topic [B|] is not a pending topic on (7001) -- cannot remove",
                  "Topic [C|] not found in cache -- can't be added to pending topics of publisher 7001",
                  "Topic [C|] not in cache. Attempt to remove topic as pending failed on port (7001)"}));
    EXPECT_EQ(load(7001), 10u);

    // Each removal from the set the topic is in succeeds, bringing the load down to 0 and both
    // sets to empty.
    EXPECT_TRUE(m_list.remove_pending_topic(7001, "A|"));
    EXPECT_TRUE(m_list.remove_streaming_topic(7001, "B|"));
    EXPECT_EQ(load(7001), 0u);
    EXPECT_TRUE(m_list.item(7001)->m_pending_topics.empty());
    EXPECT_TRUE(m_list.item(7001)->m_streaming_topics.empty());
}

} // namespace
