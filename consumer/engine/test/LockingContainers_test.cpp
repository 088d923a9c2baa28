// The engine's command queue: a backlog is taken in order, and taking its first element does
// not move the elements behind it.

#include "private/LockingContainers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>

using namespace Korvane::Datafeed;

namespace {

// A value that counts how often any value of its kind was moved or copied.
struct Counted {
    static inline size_t s_moves = 0;
    int value = 0;

    explicit Counted(int v) : value(v) {}
    Counted(const Counted& other) : value(other.value) { ++s_moves; }
    Counted(Counted&& other) noexcept : value(other.value) { ++s_moves; }
    Counted& operator=(const Counted& other)
    {
        value = other.value;
        ++s_moves;
        return *this;
    }
    Counted& operator=(Counted&& other) noexcept
    {
        value = other.value;
        ++s_moves;
        return *this;
    }
};

} // namespace

TEST(BlockingQueueTest, shouldTakeABacklogInOrderWithoutMovingWhatStaysQueued)
{
    constexpr int BACKLOG = 2000;
    BlockingQueue<Counted> queue;
    Counted::s_moves = 0;
    for (int i = 0; i < BACKLOG; ++i)
        queue.enqueue(Counted(i));
    for (int i = 0; i < BACKLOG; ++i) {
        const std::optional<Counted> next = queue.dequeue(std::chrono::milliseconds(0));
        ASSERT_TRUE(next);
        EXPECT_EQ(i, next->value);
    }
    EXPECT_FALSE(queue.dequeue(std::chrono::milliseconds(0)));
    // Each value is moved a few times on its own way in and out, never once per element taken
    // before it (which would be some two million moves here).
    EXPECT_LE(Counted::s_moves, 4u * BACKLOG);
}
