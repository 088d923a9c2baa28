// The notify queue: when its descriptor becomes readable (message limit, time limit), that at
// most one byte is ever outstanding, what a swap takes and drains, and what timer completions
// do once the queue changed or went away; and a bounded queue: what it keeps and drops, the
// WARN of each burst of drops, and that dropped records go without the queue's lock.

#include "private/NotifyQueue.h"

#include "TimerThreadHelpers.h"
#include "DescriptorTestSupport.h"
#include "tickwire_test_log.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

using Korvane::Datafeed::DropCounter;
using Korvane::Datafeed::NotifyQueue;
using Korvane::Datafeed::NotifyQueueLimits;
using namespace std::chrono_literals;

namespace {

using Queue = NotifyQueue<std::unique_ptr<int>>;
using Clock = std::chrono::steady_clock;

using tickwire_test::bytes_pending;
using tickwire_test::readable_within;

// The write end of a queue: the descriptor of this process whose local address is the peer
// address of the read end.
int write_end_of(int read_fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(read_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return -1;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fd == read_fd)
            continue;
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET &&
            local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

class NotifyQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NotifyQueueLimits::s_message_limit = 100;
        NotifyQueueLimits::s_time_limit_ms = 10;
    }
    void TearDown() override
    {
        NotifyQueueLimits::s_message_limit = 100;
        NotifyQueueLimits::s_time_limit_ms = 10;
        NotifyQueueLimits::s_drop_report_interval_ms = 10000;
    }

    std::unique_ptr<Queue> make_queue()
    {
        auto queue = std::make_unique<Queue>();
        EXPECT_TRUE(queue->init(m_timers));
        return queue;
    }

    static void push_n(Queue& queue, int from, int count)
    {
        for (int i = from; i < from + count; ++i)
            EXPECT_TRUE(queue.push(std::make_unique<int>(i)));
    }

    tickwire_test::LogRecorder m_log;
    std::shared_ptr<qmx::TimerManager> m_timers = std::make_shared<qmx::TimerManager>();
};

} // namespace

TEST_F(NotifyQueueTest, shouldStartWithTheLimitsOfOneHundredRecordsAndTenMilliseconds)
{
    // Checked in a fresh process: ctest runs each test alone.
    EXPECT_EQ(100u, NotifyQueueLimits::s_message_limit.load());
    EXPECT_EQ(10, NotifyQueueLimits::s_time_limit_ms.load());
    EXPECT_EQ(100u, Queue::s_message_limit.load());
}

TEST_F(NotifyQueueTest, shouldHaveNoDescriptorBeforeInit)
{
    Queue queue;
    EXPECT_EQ(-1, queue.get_fd());
}

TEST_F(NotifyQueueTest, shouldSignalOneByteAboutTheTimeLimitAfterTheFirstPush)
{
    auto queue = make_queue();
    const auto pushed = Clock::now();
    push_n(*queue, 0, 1);
    ASSERT_TRUE(readable_within(queue->get_fd(), 20s));
    EXPECT_GE(Clock::now() - pushed, 10ms);
    EXPECT_EQ(1, bytes_pending(queue->get_fd()));
}

TEST_F(NotifyQueueTest, shouldNotMoveTheDeadlineWhenMoreRecordsFollowTheFirst)
{
    NotifyQueueLimits::s_time_limit_ms = 2000;
    auto queue = make_queue();
    const auto pushed = Clock::now();
    push_n(*queue, 0, 1);
    std::this_thread::sleep_until(pushed + 1800ms);
    const auto pushed_again = Clock::now();
    push_n(*queue, 1, 1);
    ASSERT_TRUE(readable_within(queue->get_fd(), 20s));
    // A deadline moved by the second push would be 2 s after it at the earliest; the first
    // push's is at most 200 ms after it, which leaves a loaded machine the rest to wake the
    // reader. However late this thread slept, the bound holds the moved deadline out.
    EXPECT_LT(Clock::now() - pushed_again, 2000ms);
}

TEST_F(NotifyQueueTest, shouldSignalAtTheMessageLimitAndWriteNoSecondByteBeforeASwap)
{
    NotifyQueueLimits::s_time_limit_ms = 50;
    auto queue = make_queue();
    const int fd = queue->get_fd();
    // The timer thread is held while the queue fills: however long the pushes take, only the
    // message limit can signal meanwhile.
    tickwire_test::TimerThreadBlocker held(*m_timers, Clock::now());
    ASSERT_TRUE(held.wait_entered());
    push_n(*queue, 0, 99);
    EXPECT_FALSE(readable_within(fd, 0ms));
    push_n(*queue, 99, 1);
    EXPECT_TRUE(readable_within(fd, 0ms)) << "the 100th push signals at once";
    push_n(*queue, 100, 50);
    // The timer armed by the first push expires after this wait and must write nothing.
    std::this_thread::sleep_until(Clock::now() + 60ms);
    held.release();
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_EQ(1, bytes_pending(fd));

    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    EXPECT_TRUE(queue->swap(out));
    ASSERT_EQ(150u, out.size());
    for (int i = 0; i < 150; ++i, out.pop())
        ASSERT_EQ(i, *out.front());
    EXPECT_EQ(0, bytes_pending(fd));
    EXPECT_EQ(0u, queue->size());
}

TEST_F(NotifyQueueTest, shouldSignalEveryFirstPushWithAMessageLimitOfZero)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    NotifyQueueLimits::s_message_limit = 0;
    auto queue = make_queue();
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        push_n(*queue, round, 1);
        EXPECT_TRUE(readable_within(queue->get_fd(), 0ms));
        EXPECT_TRUE(queue->swap(out));
        EXPECT_EQ(1u, out.size());
        out = {};
    }
}

TEST_F(NotifyQueueTest, shouldPushABatchAsItsRecordsOneByOne)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    auto queue = make_queue();
    std::vector<std::unique_ptr<int>> batch;
    for (int i = 0; i < 99; ++i)
        batch.push_back(std::make_unique<int>(i));
    EXPECT_TRUE(queue->push_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(readable_within(queue->get_fd(), 0ms));
    batch.push_back(std::make_unique<int>(99));
    EXPECT_TRUE(queue->push_all(batch));
    EXPECT_TRUE(readable_within(queue->get_fd(), 0ms));
    EXPECT_EQ(100u, queue->size());
}

// Another reader may have taken the signal first: an empty descriptor is no error.
TEST_F(NotifyQueueTest, shouldDeliverOnASwapWithoutASignalAndLogNoError)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    auto queue = make_queue();
    push_n(*queue, 0, 3);
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    EXPECT_FALSE(queue->swap(out));
    EXPECT_EQ(3u, out.size());
    EXPECT_FALSE(m_log.has_error("Unable to drain"));
}

TEST_F(NotifyQueueTest, shouldWriteNothingWhenTheTimerFindsTheQueueSwappedEmpty)
{
    NotifyQueueLimits::s_time_limit_ms = 30;
    auto queue = make_queue();
    push_n(*queue, 0, 1);
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    queue->swap(out);
    std::this_thread::sleep_until(Clock::now() + 40ms);
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_EQ(0, bytes_pending(queue->get_fd()));

    // The next push into the now empty queue arms the timer again.
    push_n(*queue, 1, 1);
    EXPECT_TRUE(readable_within(queue->get_fd(), 20s));
}

TEST_F(NotifyQueueTest, shouldRetryAFailedNotificationWithoutWaitingForMoreRecords)
{
    auto queue = make_queue();
    const int fd = queue->get_fd();
    const int write_fd = write_end_of(fd);
    ASSERT_GE(write_fd, 0);

    // Every write fails while the write end is replaced by a descriptor that is no socket.
    const int saved = dup(write_fd);
    const int not_a_socket = open("/dev/null", O_RDONLY);
    ASSERT_EQ(write_fd, dup2(not_a_socket, write_fd));
    push_n(*queue, 0, 1);
    ASSERT_TRUE(tickwire_test::wait_until([&] { return m_log.has_error("Unable to notify " + std::to_string(fd)); }));

    ASSERT_EQ(write_fd, dup2(saved, write_fd));
    close(saved);
    close(not_a_socket);
    EXPECT_TRUE(readable_within(fd, 20s)) << "the timer must try again after a failed write";
    EXPECT_EQ(1, bytes_pending(fd));
    // A run of failures is one line, not one per retry.
    EXPECT_EQ(1u, m_log.count(vorn::VORN_LOG_ERROR, "Unable to notify"));
}

TEST_F(NotifyQueueTest, shouldLetACancelledWaitTouchNothingWhenTheQueueGoes)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    auto queue = make_queue();
    push_n(*queue, 0, 5);
    queue.reset();
    EXPECT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_EQ(0u, m_log.count(vorn::VORN_LOG_ERROR));
}

TEST_F(NotifyQueueTest, shouldLetAnAlreadyQueuedCompletionTouchNothingWhenTheQueueGoes)
{
    auto queue = make_queue();
    tickwire_test::TimerThreadBlocker first(*m_timers, Clock::now());
    ASSERT_TRUE(first.wait_entered());
    push_n(*queue, 0, 1); // due in 10 ms
    tickwire_test::TimerThreadBlocker second(*m_timers, Clock::now() + 1ms);
    std::this_thread::sleep_until(Clock::now() + 30ms);
    // Both are due: the second blocker and, queued behind it, the queue's completion.
    first.release();
    ASSERT_TRUE(second.wait_entered());
    queue.reset();
    second.release();
    EXPECT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
}

TEST_F(NotifyQueueTest, shouldLetACompletionQueuedBeforeAReArmWriteNothing)
{
    NotifyQueueLimits::s_time_limit_ms = 10;
    auto queue = make_queue();
    tickwire_test::TimerThreadBlocker first(*m_timers, Clock::now());
    ASSERT_TRUE(first.wait_entered());
    push_n(*queue, 0, 1);
    tickwire_test::TimerThreadBlocker second(*m_timers, Clock::now() + 1ms);
    std::this_thread::sleep_until(Clock::now() + 30ms);
    first.release();
    ASSERT_TRUE(second.wait_entered());
    // The old wait's completion is already queued; the swap and the new push arm a fresh wait
    // of 10 s, which the old completion must not cut short.
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    queue->swap(out);
    NotifyQueueLimits::s_time_limit_ms = 10000;
    push_n(*queue, 1, 1);
    second.release();
    ASSERT_TRUE(tickwire_test::drain_timer_thread(*m_timers));
    EXPECT_EQ(0, bytes_pending(queue->get_fd()));
}

TEST_F(NotifyQueueTest, shouldDestroyQueuedRecordsWithTheQueue)
{
    auto queue = make_queue();
    auto counted = std::make_shared<int>(7);
    NotifyQueue<std::shared_ptr<int>> shared_queue;
    ASSERT_TRUE(shared_queue.init(m_timers));
    shared_queue.push(std::shared_ptr<int>(counted));
    EXPECT_EQ(2, counted.use_count());
    {
        NotifyQueue<std::shared_ptr<int>> other;
        ASSERT_TRUE(other.init(m_timers));
        other.push(std::shared_ptr<int>(counted));
        EXPECT_EQ(3, counted.use_count());
    }
    EXPECT_EQ(2, counted.use_count());
}

namespace {

// Pushes count records numbered from `from`: one push for a count of 1, else one push_all.
void push_batch(Queue& queue, int from, int count)
{
    if (count == 1) {
        queue.push(std::make_unique<int>(from));
        return;
    }
    std::vector<std::unique_ptr<int>> batch;
    for (int i = from; i < from + count; ++i)
        batch.push_back(std::make_unique<int>(i));
    queue.push_all(batch);
    EXPECT_TRUE(batch.empty());
}

} // namespace

TEST_F(NotifyQueueTest, shouldKeepTheOldestRecordsUpToItsBoundAndCountTheRestAsDropped)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<int> batches; // 1: push, more: push_all
        size_t kept;
    };
    const Case cases[] = {
        {"capacity 0 is unbounded", 0, {1, 1, 250, 1}, 253},
        {"single pushes stop at the bound", 5, {1, 1, 1, 1, 1, 1, 1}, 5},
        {"a batch fills the bound exactly", 5, {2, 3}, 5},
        {"a batch that fits in part", 5, {3, 4}, 5},
        {"a batch into a full queue", 5, {5, 3, 1}, 5},
        {"a batch larger than the bound", 5, {12}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto drops = std::make_shared<DropCounter>();
        auto queue = std::make_unique<Queue>();
        queue->set_capacity(c.capacity, "test queue", drops);
        ASSERT_TRUE(queue->init(m_timers));
        int pushed = 0;
        for (int count : c.batches) {
            push_batch(*queue, pushed, count);
            pushed += count;
        }
        EXPECT_EQ(c.capacity, queue->capacity());
        EXPECT_EQ(c.kept, queue->size());
        const uint64_t dropped = static_cast<uint64_t>(pushed) - c.kept;
        EXPECT_EQ(dropped, queue->dropped());
        EXPECT_EQ(dropped, drops->total());
        Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
        queue->swap(out);
        ASSERT_EQ(c.kept, out.size());
        for (int i = 0; !out.empty(); ++i, out.pop())
            ASSERT_EQ(i, *out.front()) << "the oldest records are the ones kept, in order";
        // Taken empty, the queue has room for the bound again.
        push_batch(*queue, 0, 1);
        EXPECT_EQ(1u, queue->size());
        EXPECT_EQ(dropped, queue->dropped());
    }
}

TEST_F(NotifyQueueTest, shouldAddTheDropsOfEveryQueueToTheirSharedCounter)
{
    auto drops = std::make_shared<DropCounter>();
    Queue first;
    Queue second;
    first.set_capacity(2, "first", drops);
    second.set_capacity(3, "second", drops);
    ASSERT_TRUE(first.init(m_timers));
    ASSERT_TRUE(second.init(m_timers));
    push_batch(first, 0, 5);
    push_batch(second, 0, 4);
    EXPECT_EQ(3u, first.dropped());
    EXPECT_EQ(1u, second.dropped());
    EXPECT_EQ(4u, drops->total());
}

TEST_F(NotifyQueueTest, shouldSignalAFullQueueAtOnceWhenTheBoundIsBelowTheMessageLimit)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    auto queue = std::make_unique<Queue>();
    queue->set_capacity(5, "test queue", nullptr);
    ASSERT_TRUE(queue->init(m_timers));
    push_n(*queue, 0, 5);
    EXPECT_FALSE(readable_within(queue->get_fd(), 0ms));
    // The reader would otherwise learn of the full queue only at the time limit.
    push_n(*queue, 5, 1);
    EXPECT_TRUE(readable_within(queue->get_fd(), 0ms));
    EXPECT_EQ(1, bytes_pending(queue->get_fd()));
}

TEST_F(NotifyQueueTest, shouldWarnOncePerBurstOfDropsWithItsCountTheBoundAndTheTotal)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    auto queue = std::make_unique<Queue>();
    queue->set_capacity(2, "the test queue", nullptr);
    ASSERT_TRUE(queue->init(m_timers));
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;

    push_batch(*queue, 0, 1);
    push_batch(*queue, 1, 1);
    push_batch(*queue, 2, 1);
    push_batch(*queue, 3, 3);
    // The burst goes on until the reader comes back.
    EXPECT_EQ(0u, m_log.count(vorn::VORN_LOG_WARN));
    queue->swap(out);
    out = {};
    EXPECT_EQ((std::vector<std::string>{"Dropped 4 records for the test queue at its queue's bound of 2; "
                                         "4 dropped there in all"}),
              m_log.texts(vorn::VORN_LOG_WARN));

    // A swap after a run without drops has nothing to report.
    push_batch(*queue, 0, 2);
    queue->swap(out);
    out = {};
    EXPECT_EQ(1u, m_log.count(vorn::VORN_LOG_WARN));

    push_batch(*queue, 0, 5);
    queue->swap(out);
    const std::vector<std::string> warnings = m_log.texts(vorn::VORN_LOG_WARN);
    ASSERT_EQ(2u, warnings.size());
    EXPECT_EQ("Dropped 3 records for the test queue at its queue's bound of 2; 7 dropped there in all", warnings[1]);
}

TEST_F(NotifyQueueTest, shouldWarnFromThePushingSideWhileNoSwapEndsTheBurst)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    // Every drop is then one report interval after the last WARN.
    NotifyQueueLimits::s_drop_report_interval_ms = 0;
    auto queue = std::make_unique<Queue>();
    queue->set_capacity(2, "the stalled queue", nullptr);
    ASSERT_TRUE(queue->init(m_timers));
    push_batch(*queue, 0, 3);
    push_batch(*queue, 3, 4);
    const std::string stalled = " (still dropping: the records are not being taken)";
    EXPECT_EQ((std::vector<std::string>{
                  "Dropped 1 records for the stalled queue at its queue's bound of 2" + stalled + "; 1 dropped there in all",
                  "Dropped 4 records for the stalled queue at its queue's bound of 2" + stalled + "; 5 dropped there in all"}),
              m_log.texts(vorn::VORN_LOG_WARN));
    // Everything dropped was reported already.
    Korvane::Datafeed::RecordFifo<std::unique_ptr<int>> out;
    queue->swap(out);
    EXPECT_EQ(2u, m_log.count(vorn::VORN_LOG_WARN));
}

namespace {

// A record that, when destroyed, checks from another thread whether the queue's lock is free.
struct LockProbe {
    struct Witness {
        std::atomic<const void*> queue{nullptr};
        std::size_t (*size)(const void*) = nullptr;
        std::vector<std::thread> threads;
        std::atomic<int> destroyed{0};
        std::atomic<int> lock_free{0};
    };

    explicit LockProbe(Witness& witness) : m_witness(witness) {}
    ~LockProbe()
    {
        const void* queue = m_witness.queue.load();
        if (queue == nullptr)
            return;
        ++m_witness.destroyed;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Joined by the test: under the lock it would finish only once the push returned, so
        // the wait is for a new thread to run on a loaded machine and needs no short bound.
        m_witness.threads.emplace_back([queue, done, size = m_witness.size] {
            size(queue);
            done->store(true);
        });
        if (tickwire_test::wait_until([&] { return done->load(); }))
            ++m_witness.lock_free;
    }

    Witness& m_witness;
};

} // namespace

TEST_F(NotifyQueueTest, shouldDestroyDroppedRecordsWithoutHoldingTheQueuesLock)
{
    using ProbeQueue = NotifyQueue<std::unique_ptr<LockProbe>>;
    LockProbe::Witness witness;
    {
        ProbeQueue queue;
        queue.set_capacity(1, "probe queue", nullptr);
        ASSERT_TRUE(queue.init(m_timers));
        queue.push(std::make_unique<LockProbe>(witness));
        witness.size = [](const void* q) { return static_cast<const ProbeQueue*>(q)->size(); };
        witness.queue = &queue;
        queue.push(std::make_unique<LockProbe>(witness));
        std::vector<std::unique_ptr<LockProbe>> batch;
        batch.push_back(std::make_unique<LockProbe>(witness));
        batch.push_back(std::make_unique<LockProbe>(witness));
        queue.push_all(batch);
        for (std::thread& thread : witness.threads)
            thread.join();
        witness.queue = nullptr;
    }
    EXPECT_EQ(3, witness.destroyed.load());
    EXPECT_EQ(3, witness.lock_free.load());
}

// The FIFO the queues hand over: order holds across pops between pushes and across swaps both
// ways, and what a swap leaves behind is destroyed by clear, oldest first.
TEST(RecordFifoTest, shouldKeepOrderAcrossInterleavedPopsAndSwaps)
{
    using Fifo = Korvane::Datafeed::RecordFifo<std::unique_ptr<int>>;
    Fifo fifo;
    int next = 0;
    int expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i)
            fifo.push(std::make_unique<int>(next++));
        ASSERT_EQ(expected, *fifo.front());
        fifo.pop();
        ++expected;
    }
    Fifo taken;
    taken.swap(fifo);
    EXPECT_TRUE(fifo.empty());
    fifo.push(std::make_unique<int>(-1));
    ASSERT_EQ(static_cast<size_t>(next - expected), taken.size());
    for (; !taken.empty(); taken.pop())
        EXPECT_EQ(expected++, *taken.front());
    EXPECT_EQ(next, expected);
    taken.swap(fifo);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(-1, *taken.front());
    taken.clear();
    EXPECT_TRUE(taken.empty());
}
