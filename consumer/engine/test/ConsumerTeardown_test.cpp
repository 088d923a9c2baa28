// The consumer's threads and its teardown as an application sees them through the public
// interface: blocking calls on fresh threads after another consumer went, how long destroying
// an idle consumer takes, and destroying one while, or from where, its callbacks run.

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "ConsumerDirectoryTest.h"
#include "ConsumerTestSinks.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

namespace {

const std::string CALLBACK_THREAD_TEXT = "Can not call synchronous FEConsumer methods from callback threads";

FEConsumerOptions replay_options(const std::string& host)
{
    FEConsumerOptions options;
    options.set_mode(FEConsumerOptions::REPLAY, host);
    return options;
}

// A live consumer and a replay one, neither of them connected.
std::vector<std::pair<std::string, std::function<std::unique_ptr<FEConsumer>()>>> consumer_kinds()
{
    return {
        {"live", [] { return std::make_unique<FEConsumer>(0, 2); }},
        {"replay", [] { return std::make_unique<FEConsumer>(replay_options("tcp://127.0.0.1:1")); }},
    };
}

// Runs `work` on a thread of its own and waits for it at most `limit`. A hang must fail the
// test, not stall the suite: the process then ends at once, since the stuck thread still
// holds what the test owns.
void finishes_within(std::chrono::milliseconds limit, const std::string& what, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([done, work = std::move(work)] {
        work();
        done->set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not finish within %lld ms\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

class ConsumerTeardownTest : public ConsumerDirectoryTest {};

} // namespace

TEST_F(ConsumerTeardownTest, blockingCallsOnFreshThreadsAreServedAfterAnotherConsumerWasDestroyed)
{
    FEConsumer second(0, 4);
    second.timeout_sec(60);
    // The ids of a destroyed consumer's threads come free with them, and threads made
    // afterwards, several alive at once, are handed some of them; a few rounds make a hit of a
    // former callback thread's id all but certain.
    constexpr int ROUNDS = 5;
    constexpr int THREADS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        { FEConsumer first(0, 4); }
        std::vector<Error> connected(THREADS);
        std::vector<Error> subscribed(THREADS);
        std::latch all_started(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&, i] {
                all_started.arrive_and_wait();
                connected[i] = second.connect();
                subscribed[i] = second.subscribe("A|B|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < THREADS; ++i) {
            SCOPED_TRACE(i);
            // Neither is refused as if made on one of the library's threads; without a session
            // they fail for that reason.
            EXPECT_EQ("Must authenticate before trying to connect", connected[i].description());
            EXPECT_NE(CALLBACK_THREAD_TEXT, subscribed[i].description());
        }
    }
}

TEST_F(ConsumerTeardownTest, destroyingAnIdleConsumerIsPrompt)
{
    // A wait of one poll or queue slice (1 s) in teardown fails it: over several consumers that
    // adds up to far more than a loaded machine's delays, which one alone could come near.
    constexpr int CONSUMERS = 5;
    constexpr auto LIMIT = CONSUMERS * 500ms;
    for (const auto& [name, make] : consumer_kinds()) {
        SCOPED_TRACE(name);
        std::chrono::milliseconds took{0};
        for (int i = 0; i < CONSUMERS; ++i) {
            std::unique_ptr<FEConsumer> consumer = make();
            const auto start = std::chrono::steady_clock::now();
            consumer.reset();
            took += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        EXPECT_LT(took, LIMIT) << took.count() << " ms for " << CONSUMERS;
    }
}

namespace {

// An event callback that, at the first event, makes a blocking connect, which with
// timeout_sec(0) waits without limit for a replay server that is not there.
struct BlockedInCallback {
    FEConsumer* consumer = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    Error result;
    Error later;

    static void on_event(const Event&, void* closure)
    {
        auto* self = static_cast<BlockedInCallback*>(closure);
        if (self->entered.exchange(true))
            return;
        self->result = self->consumer->connect();
        self->later = self->consumer->connect();
        self->returned = true;
    }
};

} // namespace

TEST_F(ConsumerTeardownTest, aBlockingCallInTheEventCallbackEndsWithAnErrorWhenTheConsumerIsDestroyed)
{
    BlockedInCallback blocked;
    // Nothing listens on the port: the connect waits for a connection that never comes.
    const std::string host = "tcp://127.0.0.1:" + std::to_string(tickwire_test::free_loopback_port());
    auto consumer = std::make_unique<FEConsumer>(replay_options(host));
    consumer->timeout_sec(0);
    blocked.consumer = consumer.get();
    consumer->event_cb(&BlockedInCallback::on_event, &blocked);
    // A replay consumer raises no STOP event; a refused unsubscribe raises one.
    consumer->unsubscribe_async("A|");
    ASSERT_TRUE(wait_until([&] { return blocked.entered.load(); }));
    finishes_within(60s, "destroying the consumer", [&] { consumer.reset(); });
    ASSERT_TRUE(blocked.returned.load());
    // Answered as the consumer went, and so is a call made after that.
    for (const Error& error : {blocked.result, blocked.later}) {
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code());
        EXPECT_EQ("The consumer is being destroyed", error.description());
    }
}

namespace {

// An event callback that destroys the consumer that called it, at its first event.
struct DestroyedInCallback {
    std::unique_ptr<FEConsumer> consumer;
    std::atomic<bool> destroyed{false};

    static void on_event(const Event&, void* closure)
    {
        auto* self = static_cast<DestroyedInCallback*>(closure);
        if (!self->consumer)
            return;
        self->consumer.reset();
        self->destroyed = true;
    }
};

} // namespace

TEST_F(ConsumerTeardownTest, aConsumerCanBeDestroyedFromItsOwnEventCallback)
{
    for (const auto& [name, make] : consumer_kinds()) {
        SCOPED_TRACE(name);
        DestroyedInCallback holder;
        holder.consumer = make();
        holder.consumer->event_cb(&DestroyedInCallback::on_event, &holder);
        holder.consumer->unsubscribe_async("A|");
        EXPECT_TRUE(wait_until([&] { return holder.destroyed.load(); }, 60s));
    }
}
