#include "TimerManager.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// What the handlers saw, in order, and on which thread.
struct Journal {
    std::mutex mutex;
    std::vector<std::pair<std::string, boost::system::error_code>> entries;
    std::vector<std::thread::id> threads;

    auto recorder(const std::string& name)
    {
        return [this, name](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> lock(mutex);
            entries.emplace_back(name, ec);
            threads.push_back(std::this_thread::get_id());
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
};

} // namespace

TEST(TimerManager, shouldAbortTheFirstWaitOfATimerReArmedBeforeItExpired)
{
    qmx::TimerManager manager;
    Journal journal;
    auto timer = manager.create_timer();
    // Due far later than the re-arming that follows at once, on a loaded machine too.
    timer->expires_after(1000ms);
    timer->async_wait(journal.recorder("first"));
    timer->expires_after(10ms);
    timer->async_wait(journal.recorder("second"));
    ASSERT_TRUE(qmx_test::wait_until([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.entries[0].first, "first");
    EXPECT_EQ(journal.entries[0].second, boost::asio::error::operation_aborted);
    EXPECT_EQ(journal.entries[1].first, "second");
    EXPECT_FALSE(journal.entries[1].second);
    EXPECT_EQ(journal.threads[0], journal.threads[1]);
    EXPECT_NE(journal.threads[0], std::this_thread::get_id());
}

TEST(TimerManager, shouldRunHandlersInTheOrderTheirTimersExpire)
{
    qmx::TimerManager manager;
    Journal journal;
    auto late = manager.create_timer();
    auto early = manager.create_timer();
    // Armed first but due far later: only a stall of most of a second between the two arming
    // calls could let the late one expire before the early one waits.
    late->expires_after(1000ms);
    late->async_wait(journal.recorder("1000ms"));
    early->expires_after(20ms);
    early->async_wait(journal.recorder("20ms"));
    ASSERT_TRUE(qmx_test::wait_until([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.entries[0].first, "20ms");
    EXPECT_EQ(journal.entries[1].first, "1000ms");
}

TEST(TimerManager, shouldAbortTheWaitOfADestroyedTimer)
{
    qmx::TimerManager manager;
    Journal journal;
    auto timer = manager.create_timer();
    timer->expires_after(1h);
    timer->async_wait(journal.recorder("gone"));
    timer.reset();
    ASSERT_TRUE(qmx_test::wait_until([&] { return journal.size() == 1; }));
    EXPECT_EQ(journal.entries[0].second, boost::asio::error::operation_aborted);
}

TEST(TimerManager, shouldReturnFromDestructionAfterTheRunningHandlerButNotWaitForLaterOnes)
{
    auto manager = std::make_unique<qmx::TimerManager>();
    std::atomic<bool> in_handler{false};
    std::atomic<bool> release{false};
    std::atomic<bool> handler_done{false};
    std::atomic<bool> late_called{false};
    auto running = manager->create_timer();
    running->expires_after(1ms);
    running->async_wait([&](const boost::system::error_code&) {
        in_handler = true;
        qmx_test::wait_until([&] { return release.load(); });
        handler_done = true;
    });
    auto late = manager->create_timer();
    late->expires_after(1h);
    late->async_wait([&](const boost::system::error_code& ec) {
        if (!ec)
            late_called = true;
    });
    ASSERT_TRUE(qmx_test::wait_until([&] { return in_handler.load(); }));
    // Timers go before their manager.
    running.reset();
    late.reset();

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        manager.reset();
        destroyed = true;
    });
    EXPECT_FALSE(destroyed.load());   // it cannot pass the handler that still runs
    release = true;
    ASSERT_TRUE(qmx_test::wait_until([&] { return destroyed.load(); }));
    destroyer.join();
    EXPECT_TRUE(handler_done.load());
    EXPECT_FALSE(late_called.load());
}

TEST(TimerManager, shouldKeepItsThreadWhileNoTimerIsPending)
{
    qmx::TimerManager manager;
    Journal journal;
    // Armed from another thread after the manager has had nothing to do.
    std::thread([&] {
        auto timer = manager.create_timer();
        timer->expires_after(1ms);
        timer->async_wait(journal.recorder("late"));
        ASSERT_TRUE(qmx_test::wait_until([&] { return journal.size() == 1; }));
    }).join();
    EXPECT_FALSE(journal.entries[0].second);
}

TEST(TimerManager, shouldSurviveBeingDestroyedRightAfterConstruction)
{
    for (int i = 0; i < 200; ++i)
        qmx::TimerManager manager;
}

TEST(TimerManager, shouldLogAThrowingHandlerAndKeepRunningTimers)
{
    qmx_test::LogCapture log;
    qmx::TimerManager manager;
    Journal journal;
    auto bad = manager.create_timer();
    bad->expires_after(1ms);
    bad->async_wait([](const boost::system::error_code&) { throw std::runtime_error("handler blew up"); });
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has_error("handler blew up"); }));

    auto good = manager.create_timer();
    good->expires_after(1ms);
    good->async_wait(journal.recorder("after"));
    ASSERT_TRUE(qmx_test::wait_until([&] { return journal.size() == 1; }));
    EXPECT_FALSE(journal.entries[0].second);
}

// A handler may hold the last owner of its manager (a component released while its timer
// fires). The manager then goes on its own thread, which must neither join itself nor run
// anything else, and must still free the service once the handler is done.
TEST(TimerManager, shouldLetAHandlerReleaseTheLastOwnerOfItsManager)
{
    auto manager = std::make_shared<qmx::TimerManager>();
    auto firing = manager->create_timer();
    auto pending = manager->create_timer();

    // Destroyed with the service: its handler is then freed without being called.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> sentinel_seen = sentinel;
    std::atomic<bool> pending_called{false};
    pending->expires_after(1h);
    pending->async_wait([sentinel, &pending_called](const boost::system::error_code&) {
        pending_called = true;
    });
    sentinel.reset();

    std::atomic<bool> handler_done{false};
    // Due well after this thread has let go of everything below, on a loaded machine too.
    firing->expires_after(1000ms);
    firing->async_wait([owner = manager, firing, pending, &handler_done](
                           const boost::system::error_code&) mutable {
        // Timers go before their manager, here too.
        pending.reset();
        firing.reset();
        owner.reset();
        handler_done = true;
    });
    firing.reset();
    pending.reset();
    manager.reset();

    ASSERT_TRUE(qmx_test::wait_until([&] { return handler_done.load(); }));
    ASSERT_TRUE(qmx_test::wait_until([&] { return sentinel_seen.expired(); }));
    EXPECT_FALSE(pending_called.load());
}
