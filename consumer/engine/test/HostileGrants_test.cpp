// The consumer against a server whose subscribe permissions misbehave: a stand-in for a replay
// server (replay_hostile_grant_peer.py) grants each subscription in the way a test sets, and the
// consumer must refuse what is not a grant of the requested topic, leave nothing behind of a
// subscribe that failed, and bound the publisher ports it opens. Through the public interface
// only, each test in a working directory of its own.

#include "ConsumerDirectoryTest.h"
#include "ConsumerTestSinks.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "tickwire_python_peer.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The flood test measures the resident set, which AddressSanitizer's quarantine of freed memory
// (256 MB by default, and a flood frees a few buffers per marker) would swamp: kept small here, it
// still catches a use after free of anything freed recently.
extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using tickwire_test::PythonPeer;
using tickwire_test::wait_until;

namespace {

constexpr int LAST_SIZE = 31;

// A market-data message whose LAST_SIZE field carries `number`.
std::string encoded(int number)
{
    std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
    message->addInt(LAST_SIZE, number);
    return std::string(reinterpret_cast<const char*>(message->getBinary()), message->getSize());
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// The kernel's count of the process's threads ("Threads:" in /proc/self/status), read in one
// go: a listing of /proc/self/task ends early where a thread exits while it is read, and so can
// miss threads that are there.
size_t thread_count()
{
    return static_cast<size_t>(tickwire_test::self_status_number("Threads:"));
}

// The number of the process's threads once it has stayed the same for `steady`, read every few
// milliseconds: threads still starting or ending are not counted half-way. Fails the test if the
// number does not settle within `limit`, and then returns the last reading.
size_t settled_thread_count(std::chrono::milliseconds steady = std::chrono::seconds(1),
                            std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t count = thread_count();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t now = thread_count();
        const auto at = std::chrono::steady_clock::now();
        if (now != count) {
            count = now;
            since = at;
        } else if (at - since >= steady) {
            return count;
        }
        if (at > deadline) {
            ADD_FAILURE() << "the number of threads did not settle: " << count << " at the last reading";
            return count;
        }
    }
}

// How long, while `action` ran, none of the process's other threads was running or waiting for
// a CPU (state R) or for the disk (state D): the time the action spent only waiting, for
// time-outs and the like, which a loaded machine does not stretch as it stretches work, since a
// thread kept from a CPU stays runnable. A thread of its own reads the states of the threads
// that are there as the action begins, every millisecond or so; a stretch between two readings
// that both found every thread waiting counts as idle.
std::chrono::nanoseconds idle_time_of(const std::function<void()>& action)
{
    std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    std::atomic<bool> done{false};
    std::chrono::nanoseconds idle{0};
    std::thread sampler([&] {
        const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
        // The stat files of the other threads, once a listing has found all of them (one can miss
        // a thread that exits while it is read).
        std::vector<std::string> paths;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            paths.clear();
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
                if (entry.path().filename() != self)
                    paths.push_back(entry.path().string() + "/stat");
            if (paths.size() + 1 == thread_count())
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
        }
        ready_cv.notify_all();
        const auto all_waiting = [&] {
            for (const std::string& path : paths) {
                std::ifstream file(path);
                std::string stat;
                // A thread that has ended is waiting for nothing.
                if (!std::getline(file, stat))
                    continue;
                const size_t name_end = stat.rfind(')');
                if (name_end == std::string::npos || name_end + 2 >= stat.size())
                    continue;
                const char state = stat[name_end + 2];
                if (state == 'R' || state == 'D')
                    return false;
            }
            return true;
        };
        bool was_waiting = all_waiting();
        auto at = std::chrono::steady_clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool waiting = all_waiting();
            const auto now = std::chrono::steady_clock::now();
            if (was_waiting && waiting)
                idle += now - at;
            was_waiting = waiting;
            at = now;
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ready_cv.wait(lock, [&] { return ready; });
    }
    action();
    done.store(true);
    sampler.join();
    return idle;
}

// Runs its action as it goes.
struct Finally {
    std::function<void()> action;
    ~Finally() { action(); }
};

// "<topic> <LAST_SIZE>" of every record the data callback received, in arrival order.
struct Received {
    std::mutex mutex;
    std::vector<std::string> records;

    static void on_data(const std::string& topic, MD::MD_Message& message, void* closure)
    {
        auto* self = static_cast<Received*>(closure);
        int last = -1;
        message.getInt(LAST_SIZE, last);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(topic + " " + std::to_string(last));
    }

    bool contains(const std::string& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(records.begin(), records.end(), record) != records.end();
    }
};

class HostileGrantTest : public ConsumerDirectoryTest {
protected:
    void SetUp() override
    {
        ConsumerDirectoryTest::SetUp();
        // The bundled field map: the consumer writes the topic's parts into fields of it.
        MD::MD_FieldMap::reload_text(m_dir.write(
            "etc/fields.txt", tickwire_test::read_file(TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt")));
    }

    void TearDown() override
    {
        m_consumer.reset();
        m_peer.reset();
        ConsumerDirectoryTest::TearDown();
    }

    // The peer in `mode` and a replay consumer connected to it, with a data callback for all;
    // `workers` and `high_watermark` as in the options when above 0.
    void start(const std::string& mode, std::vector<std::string> peer_options = {}, int workers = 0,
               int high_watermark = 0)
    {
        peer_options.insert(peer_options.begin(), {"--mode", mode});
        m_peer = std::make_unique<PythonPeer>(TICKWIRE_SOURCE_DIR "/consumer/engine/test/replay_hostile_grant_peer.py",
                                              peer_options);
        std::istringstream ready(m_peer->read_line(20s));
        std::string word;
        int control = 0;
        ready >> word >> control >> m_port;
        ASSERT_EQ("ready", word);
        FEConsumerOptions options;
        options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:" + std::to_string(control));
        if (workers > 0)
            options.set_worker_count(workers);
        if (high_watermark > 0)
            options.set_high_watermark(high_watermark);
        m_consumer = std::make_unique<FEConsumer>(options);
        m_consumer->timeout_sec(60);
        m_consumer->event_cb(&EventSink::on_event, &m_events);
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &m_received, fd));
        ASSERT_EQ(Error::NoError, m_consumer->connect());
    }

    void set_mode(const std::string& mode) { ASSERT_EQ("ok", m_peer->ask("mode " + mode)); }

    void publish(const std::string& topic, int number)
    {
        ASSERT_EQ("ok", m_peer->ask("publish " + topic + " " + hex(encoded(number))));
    }

    std::vector<std::string> peer_log()
    {
        const size_t n = std::stoul(m_peer->ask("log"));
        std::vector<std::string> lines;
        for (size_t i = 0; i < n; ++i)
            lines.push_back(m_peer->read_line());
        return lines;
    }

    size_t peer_lines_starting(const std::string& prefix)
    {
        const std::vector<std::string> lines = peer_log();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

    Error subscribe(const std::string& topic)
    {
        return m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    }

    void expect_subscribed(const std::string& topic)
    {
        const Error error = subscribe(topic);
        EXPECT_EQ(Error::NO_ERROR, error.code()) << topic << ": " << error.description();
    }

    // The topic's data arrives once more: `number` reaches the callback.
    void expect_delivered(const std::string& topic, int number)
    {
        publish(topic, number);
        EXPECT_TRUE(wait_until([&] {
            m_consumer->dispatch(10);
            return m_received.contains(topic + " " + std::to_string(number));
        }, 10s)) << topic << " " << number;
    }

    // Subscribes a topic under each way of failing after a grant, then publishes the topic
    // while no subscription holds it, and subscribes it again: only what comes after the new
    // subscription is delivered.
    // `tried` receives the number of ways.
    void expect_failed_grants_leave_nothing(size_t& tried)
    {
        struct Case {
            std::string mode;
            bool async;
            Error::ErrorCode code;
        };
        const std::vector<Case> cases = {
            {"no-answer", false, Error::TIMED_OUT},
            {"no-answer", true, Error::TIMED_OUT},
            {"same-port-twice", false, Error::ALREADY_EXISTS},
        };
        // The port's subscriber is made here, so that each grant below is in place well within its
        // subscribe's time-out.
        tried = cases.size();
        expect_subscribed("0|EQ|US|WARM|");
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.mode + (c.async ? " async" : " blocking"));
            const std::string topic = "2|EQ|US|B" + std::to_string(i) + "|";
            set_mode(c.mode);
            // Short only where no answer is to come: a refusal that does come may take long on a
            // loaded machine, and must not be overtaken by the time-out.
            m_consumer->timeout_sec(c.code == Error::TIMED_OUT ? 2 : 60);
            const size_t withdrawn = peer_lines_starting("unsubscribed ");
            if (c.async) {
                const size_t before = m_events.of_type(Event::SUBSCRIBE).size();
                m_consumer->subscribe_async(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
                std::optional<Event> failed;
                ASSERT_TRUE(wait_until([&] {
                    const std::vector<Event> events = m_events.of_type(Event::SUBSCRIBE);
                    if (events.size() > before)
                        failed = events[before];
                    return failed.has_value();
                }, 10s));
                EXPECT_EQ(c.code, failed->error().code()) << failed->error().description();
            } else {
                const Error error = subscribe(topic);
                EXPECT_EQ(c.code, error.code()) << error.description();
            }
            // The port hears the withdrawal; what it then publishes of the topic is not delivered.
            EXPECT_TRUE(wait_until([&] { return peer_lines_starting("unsubscribed ") > withdrawn; }, 10s));
            for (int n = 0; n < 5; ++n)
                publish(topic, 1);
            // Sent after them on the same connection: they have been read by the time it arrives.
            expect_delivered("0|EQ|US|WARM|", 100 + static_cast<int>(i));

            set_mode("ok");
            m_consumer->timeout_sec(60);
            expect_subscribed(topic);
            // One connection, in order: had the first update been sent, it would have come first.
            expect_delivered(topic, 2);
            EXPECT_FALSE(m_received.contains(topic + " 1"));
        }
    }

    std::unique_ptr<PythonPeer> m_peer;
    int m_port = 0;
    EventSink m_events;
    Received m_received;
    std::unique_ptr<FEConsumer> m_consumer;
};

} // namespace

// A permission that is not a grant of the requested topic under a one-time topic (the text of a
// UUID) is a bad server reply: the subscribe fails with code 7, the consumer's subscriber
// subscribes nothing (an empty one-time topic would take every topic of the port) and the
// topic stays free.
TEST_F(HostileGrantTest, aPermissionThatIsNotAGrantOfTheRequestedTopicFailsTheSubscribeAndSubscribesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    const std::vector<std::string> modes = {"ott-empty",   "ott-short",   "ott-long",
                                            "ott-not-uuid", "topic-empty", "topic-other"};
    for (size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i]);
        const std::string topic = "1|EQ|US|A" + std::to_string(i) + "|";
        set_mode(modes[i]);
        const Error refused = subscribe(topic);
        EXPECT_EQ(Error::PROTOCOL_ERROR, refused.code()) << refused.description();

        // Neither the requested topic nor any other is held by the refused permission.
        set_mode("ok");
        expect_subscribed(topic);
        expect_delivered(topic, static_cast<int>(i));
    }
    expect_subscribed("9|");
    // Each later subscription went on the same connection after the earlier ones: all that the
    // port was ever asked for is in the log by now, and it is the good one-time topics only.
    EXPECT_EQ(modes.size() + 1, peer_lines_starting("subscribed "));
    EXPECT_EQ(0u, peer_lines_starting("unsubscribed "));
}

// A subscribe that ends in failure after a port granted it (no final answer before the time-out,
// blocking or asynchronous; the same port granted twice) withdraws the grant from the port,
// delivers nothing of the topic afterwards and leaves the topic free to subscribe again.
TEST_F(HostileGrantTest, aSubscribeThatFailsAfterAGrantWithdrawsItAndLeavesTheTopicFree)
{
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    size_t cases = 0;
    expect_failed_grants_leave_nothing(cases);
}

// A replay server ignores unsubscriptions: after such a failure it goes on sending the topic on
// the connection, and none of it reaches a callback until the topic is subscribed again.
TEST_F(HostileGrantTest, whatAServerKeepsSendingOfAFailedSubscribeReachesNoCallback)
{
    ASSERT_NO_FATAL_FAILURE(start("ok", {"--keep-subscriptions"}));
    size_t cases = 0;
    ASSERT_NO_FATAL_FAILURE(expect_failed_grants_leave_nothing(cases));
    // Reported in the log as counts, not a line per message.
    const size_t reports = LogLines::count(" of topics that no subscription holds");
    EXPECT_LE(1u, reports);
    EXPECT_GE(cases, reports);
}

// The replay server's grants end with its publisher connections: a subscribe still waiting for
// its answer when the server goes away then fails at once with code 10 rather than at its
// time-out, and a WARN names every subscription that ended.
TEST_F(HostileGrantTest, aSubscribeStillWaitingWhenTheServerGoesAwayFailsWithCode10)
{
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    expect_subscribed("0|EQ|US|WARM|");
    set_mode("no-answer");
    m_consumer->timeout_sec(60);
    m_consumer->subscribe_async("2|EQ|US|LATE|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    // Granted and subscribed on the port; the answer never comes.
    ASSERT_TRUE(wait_until([&] { return peer_lines_starting("subscribed ") == 2; }, 10s));
    m_peer.reset();
    std::optional<Event> failed;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Event> events = m_events.of_type(Event::SUBSCRIBE);
        if (!events.empty())
            failed = events.back();
        return failed.has_value();
    }, 20s));
    EXPECT_EQ(Error::CONNECTION_ERROR, failed->error().code()) << failed->error().description();
    EXPECT_EQ("2|EQ|US|LATE|", failed->get_value("Topic"));
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        return std::any_of(LogLines::lines.begin(), LogLines::lines.end(), [](const auto& line) {
            return line.first == 3 && line.second.find("subscriptions ended: 0|EQ|US|WARM|, 2|EQ|US|LATE|") !=
                                          std::string::npos;
        });
    }));
}

// The answer a server sends for a subscribe that the consumer has given up (the same port granted
// twice; no answer before the time-out) only ends the withdrawal: no SUBSCRIBE event with code 15,
// and it is not taken for the answer of a later subscribe of the same topic. The timed-out one's
// answer is logged as any answer whose request is gone.
TEST_F(HostileGrantTest, lateAnswersToWithdrawnSubscribesRaiseNoEvent)
{
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    expect_subscribed("0|EQ|US|WARM|");
    set_mode("same-port-twice");
    EXPECT_EQ(Error::ALREADY_EXISTS, subscribe("4|EQ|US|D0|").code());

    set_mode("held");
    m_consumer->timeout_sec(2);
    EXPECT_EQ(Error::TIMED_OUT, subscribe("4|EQ|US|D1|").code());
    ASSERT_TRUE(wait_until([&] { return peer_lines_starting("unsubscribed ") >= 2; }, 10s));
    // Subscribed again; the answer of the first attempt comes while the second waits for its own.
    m_consumer->timeout_sec(60);
    m_consumer->subscribe_async("4|EQ|US|D1|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until([&] { return peer_lines_starting("subscribed ") >= 4; }, 10s));
    ASSERT_EQ("ok", m_peer->ask("release"));
    const auto answered = [&](const std::string& topic) {
        for (const Event& event : m_events.of_type(Event::SUBSCRIBE))
            if (event.get_value("Topic") == topic && event.error().code() != Error::UNEXPECTED_SUBSCRIBE_RESPONSE)
                return std::optional<Event>(event);
        return std::optional<Event>();
    };
    ASSERT_TRUE(wait_until([&] { return answered("4|EQ|US|D1|").has_value(); }, 10s));
    EXPECT_EQ(Error::NoError, answered("4|EQ|US|D1|")->error());

    // Answered after everything the server sent before, and its event comes after theirs.
    set_mode("ok");
    m_consumer->subscribe_async("9|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until([&] { return answered("9|").has_value(); }, 10s));
    EXPECT_EQ(0u, m_events.unsolicited().size());
    EXPECT_EQ(0u, LogLines::count("15 handling SERVER_MESSAGE"));
    EXPECT_EQ(1u, LogLines::count_awaited(1, ", but no request with that id exists"));
    expect_delivered("4|EQ|US|D1|", 1);
}

// However many ports a server names, one consumer opens subscriber channels to at most 16: the
// grant of a further port fails the subscribe with code 7 and opens nothing. Destroying the
// consumer stops its subscribers together, in about one poll time rather than one each.
TEST_F(HostileGrantTest, grantsOfManyPublisherPortsAreBoundedAndTheirSubscribersStopTogether)
{
    const size_t threads_before = thread_count();
    ASSERT_NO_FATAL_FAILURE(start("ports:40"));
    // The threads of the connected session: its constructor starts them all (the engine's, the
    // Workers', the collector's, the channels' and their monitors', ZeroMQ's and the timer's)
    // and a connect in replay mode adds none. Counted once their number has settled, so that
    // none that a loaded machine starts late is charged to the subscribers below.
    const size_t threads_at_connect = thread_count();
    const size_t threads_connected = settled_thread_count();
    // The subscribe ends with the 17th grant; the time-out only has to outlast making 16
    // subscribers on a loaded machine.
    m_consumer->timeout_sec(120);
    const auto start_subscribe = std::chrono::steady_clock::now();
    const Error error = subscribe("3|EQ|US|C|");
    const auto subscribing = std::chrono::steady_clock::now() - start_subscribe;
    EXPECT_EQ(Error::PROTOCOL_ERROR, error.code()) << error.description();
    EXPECT_NE(std::string::npos, error.description().find("beyond the limit of 16 ports")) << error.description();
    EXPECT_EQ(16u, LogLines::count_awaited(16, "Created new subscriber on port "));
    // Read once no subscriber thread is starting or ending any more: the threads of 16
    // subscriber channels (three each: the channel's, its poller's and its monitor's), not of
    // one per granted port.
    const size_t threads_subscribed = settled_thread_count();
    EXPECT_LE(threads_subscribed - threads_connected, 16u * 3);

    // A subscriber stopped on its own waits up to a poll time (1 s) for its loop and monitor to
    // end when nothing wakes them: one after another the 16 would wait up to 16 s, together about
    // one. The time the teardown only waited shows which, however long a loaded machine makes
    // the work of stopping them.
    const auto start_teardown = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds idle = idle_time_of([&] { m_consumer.reset(); });
    const auto teardown = std::chrono::steady_clock::now() - start_teardown;
    EXPECT_LT(idle, 8s) << "of a teardown of "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count() << " ms";
    std::cout << "threads: " << threads_before << " before, " << threads_connected << " connected ("
              << threads_at_connect << " as the connect returned), " << threads_subscribed
              << " after the grants; 16 subscribers made in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(subscribing).count() << " ms; teardown "
              << std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count() << " ms, of which "
              << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() << " ms only waiting"
              << std::endl;
}

// A publisher port flooding snapshot markers for one-time topics that no snapshot waits for, as
// fast as the peer sends them, to several Workers while the application dispatches all along:
// the consumer's memory levels off, with a high-water mark or without one (each Worker takes its
// own copy of every marker, and Workers slower than the flood let the relay into them grow by
// hundreds of megabytes), and the topic's data still comes through after the flood.
TEST_F(HostileGrantTest, aFloodOfSnapshotMarkersNoSnapshotWaitsForCostsMemoryThatLevelsOff)
{
#if defined(__SANITIZE_THREAD__)
    // libzmq is not instrumented: its I/O thread writes the flood's buffers where ThreadSanitizer
    // sees only the write, not the hand-over. The suppression of libzmq needs the stack of that
    // write, which a flood overwrites even in the longest history ThreadSanitizer keeps, so the
    // hand-over is reported as a race; and a flood runs too slowly there for the test's deadlines.
    // What this test measures is volume, not the order of threads.
    GTEST_SKIP() << "a flood of messages through libzmq under ThreadSanitizer";
#endif
    constexpr int MARKERS = 1000000;
    // The peer answers once it has sent the whole flood: a million markers take some 15 s on a
    // quiet machine and minutes on a loaded one.
    constexpr auto FLOOD_TIME = 600s;
    // What the first flood cost counts as at least this much: the allocators' own noise.
    constexpr long LEAST_COST_KB = 8 * 1024;
    const std::string topic = "5|EQ|US|FLOOD|";
    for (const int high_watermark : {0, 100}) {
        SCOPED_TRACE("high-water mark " + std::to_string(high_watermark));
        ASSERT_NO_FATAL_FAILURE(start("ok", {}, 4, high_watermark));
        expect_subscribed(topic);
        std::atomic<long> peak_kb{0};
        std::atomic<bool> dispatching{true};
        std::thread application([&] {
            while (dispatching.load()) {
                m_consumer->dispatch(10);
                // Raised only by a reading above what is there: the last flood's peak is never
                // written back over the reset before the next one.
                const long now = tickwire_test::resident_kb();
                long seen = peak_kb.load();
                while (now > seen && !peak_kb.compare_exchange_weak(seen, now)) {
                }
            }
        });
        // However this pass ends, the application's thread is stopped and joined before the
        // consumer it dispatches goes: a failed assertion returns and is reported as a failure,
        // where a thread left joinable would end the program.
        const Finally stop_application{[&] {
            dispatching.store(false);
            if (application.joinable())
                application.join();
        }};
        // Numbers of this mark's own.
        int number = 1000000 * (high_watermark + 1);
        const long start_kb = tickwire_test::resident_kb();
        // The resident set before each flood and its peak during it.
        std::vector<std::pair<long, long>> floods;
        for (const int markers : {MARKERS / 5, MARKERS}) {
            SCOPED_TRACE("flood of " + std::to_string(markers));
            const long before = tickwire_test::resident_kb();
            peak_kb.store(before);
            m_peer->send("flood-markers " + topic + " " + std::to_string(markers));
            ASSERT_EQ("ok", m_peer->read_line(FLOOD_TIME));
            // Behind the flood, the topic's updates come through again (with a mark, the first
            // ones may meet a full relay and be dropped).
            EXPECT_TRUE(wait_until([&] {
                const int sent = number++;
                publish(topic, sent);
                return wait_until([&] { return m_received.contains(topic + " " + std::to_string(sent)); }, 100ms);
            }, 120s));
            floods.emplace_back(before, peak_kb.load());
        }
        stop_application.action();
        // The first flood brings the allocators and the bounded queues to their size, and with
        // no mark libzmq's queue from the port holds what the consumer has not read yet, as
        // much as the machine's load lets pile up. Beyond what the first flood left, a flood
        // five times as long then adds less than the first cost, whatever the load; a relay
        // that grew with every marker the Workers had not taken would add some four times what
        // it grew in the first, wherever the Workers fall behind.
        const long first_cost = floods[0].second - start_kb;
        const long longer_adds = floods[1].second - floods[1].first;
        EXPECT_LT(longer_adds, std::max(first_cost, LEAST_COST_KB))
            << "the flood of " << MARKERS / 5 << " markers cost " << first_cost / 1024
            << " MB above the start; the flood of " << MARKERS << " added " << longer_adds / 1024
            << " MB to what it left";
        std::cout << "mark " << high_watermark << ": the first flood peaked " << (floods[0].second - start_kb) / 1024
                  << " MB above the start, the longer one " << longer_adds / 1024 << " MB above the "
                  << (floods[1].first - start_kb) / 1024 << " MB the first left" << std::endl;
        m_consumer.reset();
        m_peer.reset();
    }
}

namespace {

// An application whose event callback takes a millisecond an event: it keeps the events that
// answer its own requests and counts the answers nobody asked for (codes 15 and 16).
struct SlowEvents {
    std::atomic<uint64_t> unsolicited{0};
    std::mutex mutex;
    std::vector<Event> answered;

    static void on_event(const Event& event, void* closure)
    {
        auto* self = static_cast<SlowEvents*>(closure);
        std::this_thread::sleep_for(1ms);
        const Error::ErrorCode code = event.error().code();
        if (code == Error::UNEXPECTED_SUBSCRIBE_RESPONSE || code == Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE) {
            ++self->unsolicited;
            return;
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->answered.push_back(event);
    }

    std::optional<Event> subscribe_of(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Event& event : answered)
            if (event.type() == Event::SUBSCRIBE && event.get_value("Topic") == topic)
                return event;
        return std::nullopt;
    }
};

// The sum of the counts of the log's "Dropped <n> ..." lines: the server answers the consumer
// dropped, wherever it dropped them.
uint64_t dropped_in_log()
{
    std::lock_guard<std::mutex> lock(LogLines::mutex);
    uint64_t dropped = 0;
    for (const auto& line : LogLines::lines) {
        const size_t at = line.second.find("Dropped ");
        if (at != std::string::npos && line.second.find(" server answers", at) != std::string::npos)
            dropped += std::stoull(line.second.substr(at + 8));
    }
    return dropped;
}

// The bytes of the log lines from the index on.
size_t log_bytes_from(size_t first)
{
    std::lock_guard<std::mutex> lock(LogLines::mutex);
    size_t bytes = 0;
    for (size_t i = first; i < LogLines::lines.size(); ++i)
        bytes += LogLines::lines[i].second.size();
    return bytes;
}

size_t log_line_count()
{
    std::lock_guard<std::mutex> lock(LogLines::mutex);
    return LogLines::lines.size();
}

} // namespace

// A server that sends subscribe answers no request asked for as fast as it can, while the
// application's event callback takes a millisecond an event: what the consumer holds of them
// levels off (unbounded, every answer the command thread had not handled yet waited with a timer
// of its own, hundreds of megabytes for a flood of this size), and so does the log (one ERROR
// line an answer before). Every such answer either reaches the application or is counted in a
// "Dropped" line, and a subscribe made during the flood still completes and delivers its data.
TEST_F(HostileGrantTest, aFloodOfAnswersNoRequestWaitsForCostsMemoryAndLogThatLevelOff)
{
#if defined(__SANITIZE_THREAD__)
    // As for the flood of snapshot markers: libzmq's hand-over of a flood's buffers is not seen.
    GTEST_SKIP() << "a flood of messages through libzmq under ThreadSanitizer";
#endif
    constexpr int ANSWERS = 600000;
    // Once a first flood has brought the bounded queues to their size, a longer one adds little
    // (the allocator's own caches and, under AddressSanitizer, its quarantine of freed memory);
    // unbounded, the queue grew by hundreds of megabytes in a flood of this size.
    constexpr long MAX_GROWTH_KB = 64 * 1024;
    // A few lines a second, against some 130 bytes an answer.
    constexpr size_t MAX_LOG_BYTES = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    // The peer floods the connection of the last request it had.
    expect_subscribed("0|EQ|US|WARM|");
    SlowEvents events;
    // Whatever way the test ends, the consumer goes before the events its callback writes to,
    // and the application's thread before the consumer.
    const Finally release_consumer{[&] { m_consumer.reset(); }};
    m_consumer->event_cb(&SlowEvents::on_event, &events);

    std::atomic<long> peak_kb{0};
    std::atomic<bool> dispatching{true};
    std::thread application([&] {
        while (dispatching.load()) {
            m_consumer->dispatch(10);
            peak_kb.store(std::max(peak_kb.load(), tickwire_test::resident_kb()));
        }
    });
    const Finally stop_application{[&] {
        dispatching.store(false);
        if (application.joinable())
            application.join();
    }};
    uint64_t flooded = 0;
    long before = 0;
    size_t log_from = 0;
    const std::vector<int> floods = {ANSWERS / 6, ANSWERS};
    for (size_t i = 0; i < floods.size(); ++i) {
        SCOPED_TRACE("flood of " + std::to_string(floods[i]));
        before = tickwire_test::resident_kb();
        peak_kb.store(before);
        log_from = log_line_count();
        const std::string topic = "1|EQ|US|LEGIT" + std::to_string(i) + "|";
        m_peer->send("flood-answers " + std::to_string(floods[i]));
        // Asked while the flood comes: its answers come among the flood's.
        m_consumer->subscribe_async(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        ASSERT_EQ("ok", m_peer->read_line(120s));
        flooded += static_cast<uint64_t>(floods[i]);

        ASSERT_TRUE(wait_until([&] { return events.subscribe_of(topic).has_value(); }, 120s));
        const Event subscribed = *events.subscribe_of(topic);
        EXPECT_EQ(Error::NoError, subscribed.error()) << subscribed.error().description();
        const int number = 7000 + static_cast<int>(i);
        EXPECT_TRUE(wait_until([&] {
            publish(topic, number);
            return wait_until([&] { return m_received.contains(topic + " " + std::to_string(number)); }, 100ms);
        }, 60s));
        EXPECT_TRUE(wait_until([&] { return events.unsolicited.load() + dropped_in_log() == flooded; }, 120s))
            << events.unsolicited.load() << " reached the application, " << dropped_in_log() << " dropped, of "
            << flooded;
    }
    dispatching.store(false);
    application.join();
    EXPECT_LT(peak_kb.load() - before, MAX_GROWTH_KB);
    EXPECT_LT(log_bytes_from(log_from), MAX_LOG_BYTES);
    // The line of an answer no request waits for is still written, for the first of them.
    EXPECT_TRUE(LogLines::wait_for("15 handling SERVER_MESSAGE: Received subscribe_response for UNSOLICITED|"));
    std::cout << "flood: " << events.unsolicited.load() << " answers reached the application, " << dropped_in_log()
              << " dropped; " << (peak_kb.load() - before) / 1024 << " MB more at the peak of the second flood; "
              << log_bytes_from(log_from) << " bytes of log" << std::endl;
}

// Answers that replay mode only logs (an unsubscribe response, say) can come as fast as the
// answers no request waits for: their INFO line is written for the first few of a burst, then as
// a count, so that a flood of them costs a bounded log. Every one is accounted for: in full, in a
// count, or in a "Dropped" line of the control backlog.
TEST_F(HostileGrantTest, aFloodOfAnswersThatAreOnlyLoggedWritesTheirCountNotALineEach)
{
#if defined(__SANITIZE_THREAD__)
    // As for the flood of snapshot markers: libzmq's hand-over of a flood's buffers is not seen.
    GTEST_SKIP() << "a flood of messages through libzmq under ThreadSanitizer";
#endif
    constexpr int ANSWERS = 30000;
    const std::string line = "UNSUBSCRIBE_RESPONSE not implemented for Replay";
    const std::string more = " more answers that are only logged in this mode";
    ASSERT_NO_FATAL_FAILURE(start("ok"));
    expect_subscribed("0|EQ|US|WARM|");
    m_peer->send("flood-answers " + std::to_string(ANSWERS) + " unsubscribe");
    ASSERT_EQ("ok", m_peer->read_line(120s));
    const auto counted = [&] {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        uint64_t total = 0;
        for (const auto& entry : LogLines::lines) {
            if (entry.second.find(line) != std::string::npos)
                ++total;
            const size_t at = entry.second.find("Received ");
            if (at != std::string::npos && entry.second.find(more, at) != std::string::npos)
                total += std::stoull(entry.second.substr(at + 9));
        }
        return total;
    };
    EXPECT_TRUE(wait_until([&] { return counted() + dropped_in_log() == static_cast<uint64_t>(ANSWERS); }, 120s))
        << counted() << " logged or counted, " << dropped_in_log() << " dropped, of " << ANSWERS;
    // A handful a second at most: the flood takes seconds even on a fast machine, never thousands.
    EXPECT_GE(LogLines::count(line), 1u);
    EXPECT_LT(LogLines::count(line), 1000u);
}
