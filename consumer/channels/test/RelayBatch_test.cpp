// The batch a subscriber hands to a worker: only its own frame is taken for one, and wherever
// that frame is closed the batch's frames are released and the batch goes back to its pool,
// also after the pool's owner has gone.

#include "private/RelayBatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

using namespace Korvane::Datafeed;

namespace {

std::atomic<int> g_released{0};

// A frame whose buffer is ours, so that its release can be seen.
zmq::message_t watched_frame()
{
    static char bytes[64] = "watched";
    return zmq::message_t(bytes, sizeof bytes, [](void*, void*) { g_released.fetch_add(1); }, nullptr);
}

zmq::multipart_t message_with_watched_frame(const std::string& topic)
{
    zmq::multipart_t message;
    message.addstr(topic);
    message.add(watched_frame());
    return message;
}

TEST(RelayBatchTest, shouldGiveBackEachMessageWithItsFramesAndReceiveTimeInOrder)
{
    auto pool = std::make_shared<RelayBatchPool>();
    RelayBatch* batch = pool->take();
    for (int n = 0; n < 3; ++n) {
        zmq::multipart_t message;
        for (int f = 0; f <= n; ++f)
            message.addstr(std::to_string(n) + ":" + std::to_string(f));
        batch->add(message, 100 + static_cast<uint64_t>(n));
        EXPECT_TRUE(message.empty());
    }
    zmq::message_t frame = RelayBatch::into_frame(batch);
    RelayBatch* received = RelayBatch::from_frame(frame);
    ASSERT_EQ(batch, received);
    ASSERT_EQ(3u, received->size());
    for (size_t n = 0; n < 3; ++n) {
        ASSERT_EQ(n + 1, received->frame_count(n));
        EXPECT_EQ(100 + n, received->receive_time(n));
        for (size_t f = 0; f <= n; ++f)
            EXPECT_EQ(std::to_string(n) + ":" + std::to_string(f), received->frames(n)[f].to_string());
    }
}

TEST(RelayBatchTest, shouldTakeNoOtherFrameForABatch)
{
    auto pool = std::make_shared<RelayBatchPool>();
    zmq::message_t frame = RelayBatch::into_frame(pool->take());
    // The same bytes elsewhere, as a copy through a socket would carry them.
    zmq::message_t copy(frame.data(), frame.size());
    zmq::message_t shorter(frame.data(), frame.size() - 1);
    const std::string zeros(frame.size(), '\0');
    zmq::message_t empty_tag(zeros.data(), zeros.size());
    EXPECT_EQ(nullptr, RelayBatch::from_frame(copy));
    EXPECT_EQ(nullptr, RelayBatch::from_frame(shorter));
    EXPECT_EQ(nullptr, RelayBatch::from_frame(empty_tag));
    EXPECT_EQ(nullptr, RelayBatch::from_frame(zmq::message_t()));
    EXPECT_NE(nullptr, RelayBatch::from_frame(frame));
}

TEST(RelayBatchTest, shouldReleaseTheFramesAndReuseTheBatchWhenItsFrameCloses)
{
    auto pool = std::make_shared<RelayBatchPool>();
    g_released = 0;
    RelayBatch* first = pool->take();
    auto message = message_with_watched_frame("T");
    first->add(message, 1);
    {
        zmq::message_t frame = RelayBatch::into_frame(first);
        EXPECT_EQ(0, g_released.load());
    }
    EXPECT_EQ(1, g_released.load());
    // Kept for reuse, empty.
    RelayBatch* second = pool->take();
    EXPECT_EQ(first, second);
    EXPECT_EQ(0u, second->size());
    zmq::message_t done = RelayBatch::into_frame(second);
}

// A batch still in a worker's queue when its subscriber goes: its frame's close is the last
// word, and nothing leaks or touches a freed pool (the address checker watches).
TEST(RelayBatchTest, shouldOutliveItsPoolsOwner)
{
    g_released = 0;
    auto pool = std::make_shared<RelayBatchPool>();
    RelayBatch* batch = pool->take();
    auto message = message_with_watched_frame("T");
    batch->add(message, 1);
    zmq::message_t frame = RelayBatch::into_frame(batch);
    pool.reset();
    ASSERT_NE(nullptr, RelayBatch::from_frame(frame));
    frame = zmq::message_t();
    EXPECT_EQ(1, g_released.load());
}

} // namespace
