// Phase 2 run and shutdown in-process: the threads it starts on the lowest ports, the stop on
// SIGTERM or SIGINT with its lines in order, a trie that cannot be built, and the text form of
// the port bookkeeping. Each case runs in a process of its own (ctest), so its signals reach
// only itself.

#include "market_data_channel_list.h"
#include "replay_phase2_support.h"
#include "replay_test_support.h"
#include "streaming_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using replay_test::LogRecorder;
using replay_test::TempDir;
using ::testing::HasSubstr;

// The fixture loads the phase 2 field map into a temporary directory, records two topics in the
// cache (AAA with 3, BBB with 2), and picks free ports for the control channel and two publishers.
class StreamingRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        replay_test::load_phase2_field_map(m_dir);
        replay_test::add_topic(m_cache, "1|EQ|US|AAA|", 3);
        replay_test::add_topic(m_cache, "1|EQ|US|BBB|", 2);
        m_options.control_port = replay_test::free_port();
        m_options.publisher_ports = {replay_test::free_port(), replay_test::free_port()};
        // Sorted so that list order is port order; the run with one publisher is expected to log
        // only "Publisher 1".
        std::sort(m_options.publisher_ports.begin(), m_options.publisher_ports.end());
        m_options.hwm = 1000;
        m_options.replay = 1;
        m_options.sequence_field = replay_test::SEQ_FIELD;
    }

    // The index of the first line holding text, or -1.
    static int line_of(const std::vector<replay_test::LogLine>& lines, const std::string& text)
    {
        // A missing line gives -1, so an ordering check fails when its later line is absent; an
        // absent earlier line is caught separately with EXPECT_GE.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    TempDir m_dir;
    replay::Cache m_cache;
    replay::StreamingOptions m_options;
};

TEST_F(StreamingRunTest, shouldRunUntilASignalThenStopEveryThreadInOrder)
{
    // Both signals are tried in turn, each with a fresh run and a fresh recorder.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        LogRecorder log;
        // run_streaming blocks until a signal stops it, so it runs on its own thread while this
        // one waits and signals; the third argument, 1, is the single publisher checked below.
        auto run = std::async(std::launch::async,
                              [&] { return replay::run_streaming(m_cache, m_options, 1); });
        // Signalling only after both threads report they started makes the stop hit a fully
        // running server.
        ASSERT_TRUE(replay_test::wait_until([&] {
            return log.has(vorn::VORN_LOG_INFO, "Publisher 1 Thread is started") &&
                   log.has(vorn::VORN_LOG_INFO, "Control Channel Thread is started");
        }));
        // The signal goes to this whole process, which ctest gives to this case alone.
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        // The ten-second bound keeps a hung shutdown from blocking the test, and a true result
        // means a signalled stop counts as success.
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(run.get());

        const auto lines = log.snapshot();
        const int received = line_of(lines, "Received signal [" + std::to_string(signal) +
                                                "].  Exiting.");
        const int control_ends = line_of(lines, "Control Channel Thread is ending");
        const int publisher_ends = line_of(lines, "Publisher 1 Thread is ending");
        const int done = line_of(lines, "Phase 2 done.");
        EXPECT_GE(received, 0);
        // The required order is: signal received, control thread ends, publisher ends, Phase 2
        // done.
        EXPECT_LT(received, control_ends);
        EXPECT_LT(control_ends, publisher_ends);
        EXPECT_LT(publisher_ends, done);
        // One publisher asked for: the second port stays closed.
        EXPECT_EQ(line_of(lines, "Publisher 2"), -1);
        EXPECT_LT(line_of(lines, "Final state of cache: "),
                  line_of(lines, "Phase 2 prework done. Starting Phase 2: streaming"));
        EXPECT_GE(line_of(lines, "tickers: 2"), 0);
        // Each topic is listed as topic:count, here AAA with the 3 it was recorded with.
        EXPECT_GE(line_of(lines, "1|EQ|US|AAA|:3"), 0);
    }
}

TEST_F(StreamingRunTest, shouldEndARunWhoseSignalCameBeforeItsThreadsStarted)
{
    LogRecorder log;
    auto run = std::async(std::launch::async,
                          [&] { return replay::run_streaming(m_cache, m_options, 2); });
    // As soon as the handlers are in place: the threads may not have started yet.
    ASSERT_TRUE(replay_test::wait_until([&] {
        // Signalling right after the prework line means the signal can arrive before the threads
        // exist; the run must still end, including Publisher 2.
        return log.has(vorn::VORN_LOG_INFO, "Phase 2 prework done. Starting Phase 2: streaming");
    }));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // 15 is the value of SIGTERM on Linux, the signal sent above.
    EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO, "Received signal [15].  Exiting."));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_INFO, "Publisher 2 Thread is ending"));
}

TEST_F(StreamingRunTest, shouldRefuseACacheWhoseTopicsMakeNoTrieBeforeAnyThreadRuns)
{
    // "1|EQ|US|" has three parts, and building the trie needs four, so run_streaming fails at
    // once.
    replay_test::add_topic(m_cache, "1|EQ|US|", 1);
    LogRecorder log;
    // The failure comes back without any signal, and neither a thread start nor the prework line
    // may be logged.
    EXPECT_FALSE(replay::run_streaming(m_cache, m_options, 2));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR, "Unable to convert list of topics into trie cache"));
    EXPECT_FALSE(log.has(vorn::VORN_LOG_INFO, "Thread is started"));
    EXPECT_FALSE(log.has(vorn::VORN_LOG_INFO, "Phase 2 prework done."));
}

TEST_F(StreamingRunTest, shouldWriteThePortBookkeepingAsText)
{
    // The list reads the fixture's cache, and the number in parentheses matches that cache's count
    // for the topic listed (BBB 2, AAA 3, none 0).
    replay::MarketDataChannelList list(m_cache);
    ASSERT_TRUE(list.add(7001));
    ASSERT_TRUE(list.add(7002));
    ASSERT_TRUE(list.add_pending_topic(7001, "1|EQ|US|AAA|"));
    ASSERT_TRUE(list.add_pending_topic(7001, "1|EQ|US|BBB|"));
    // Completing BBB moves it from pending to streaming, while AAA stays pending.
    ASSERT_TRUE(list.complete_pending_topic(7001, "1|EQ|US|BBB|"));
    std::ostringstream os;
    os << list;
    EXPECT_EQ(os.str(), "Publisher [7001]\n"
                        "Streaming (2): [1|EQ|US|BBB| ]\n"
                        "Pending (3): [1|EQ|US|AAA| ]\n"
                        "\n"
                        "Publisher [7002]\n"
                        "Streaming (0): []\n"
                        "Pending (0): []\n"
                        "\n");
}

} // namespace
