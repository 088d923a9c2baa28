// The collector and dispatcher: routing by the longest registered prefix of each data source,
// the callback queues' batching, registration and its errors, delivery on the application's
// thread through dispatch and dispatch_fd, and what they do when threads meet.

#include "private/Collector.h"

#include "MD_mInt.h"
#include "DescriptorTestSupport.h"
#include "TimerThreadHelpers.h"
#include "private/ChannelFrames.h"
#include "tickwire_test_log.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using Korvane::Datafeed::ChannelFrames::now_ns;

using tickwire_test::bytes_pending;
using tickwire_test::readable_within;

// A producer as the workers and channels are one: a notify queue behind the data-queue face.
class TestSource : public IDataQueue {
public:
    explicit TestSource(std::shared_ptr<qmx::TimerManager> timers) { EXPECT_TRUE(queue.init(std::move(timers))); }
    int get_fd() const override { return queue.get_fd(); }
    bool swap(RecordBatch& out) override { return queue.swap(out); }

    NotifyQueue<std::unique_ptr<Message>> queue;
};

// What one data callback received; action, when set, runs on each delivery after it is noted.
struct Sink {
    std::vector<std::string> topics() const
    {
        std::lock_guard lock(mutex);
        return received;
    }
    size_t count() const
    {
        std::lock_guard lock(mutex);
        return received.size();
    }

    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::function<void(const std::string&)> action;
};

void deliver(const std::string& topic, MD::MD_Message&, void* closure)
{
    auto* sink = static_cast<Sink*>(closure);
    {
        std::lock_guard lock(sink->mutex);
        sink->received.push_back(topic);
    }
    if (sink->action)
        sink->action(topic);
}

void ignore_signal(int)
{
}

// Interrupts blocking calls of the thread it is sent to, without ending anything.
void install_interrupting_signal()
{
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
}

// The kernel's ids of this process's threads.
std::set<pid_t> thread_ids()
{
    std::set<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.')
            ids.insert(static_cast<pid_t>(std::stoi(e->d_name)));
    }
    closedir(dir);
    return ids;
}

// The kernel's id of a thread with that name that was not among before, or -1. A thread that was
// joined may still be listed, under its name, while the kernel ends it, and a new thread takes
// its name only once it runs: a thread looked for by name alone could be the one that went.
pid_t new_thread_named(const std::string& name, const std::set<pid_t>& before)
{
    for (const pid_t tid : thread_ids()) {
        if (before.count(tid) != 0)
            continue;
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name)
            return tid;
    }
    return -1;
}

// The CPU time a thread of this process has used so far, in nanoseconds; -1 once it has ended.
int64_t thread_cpu_ns(pid_t tid)
{
    // The kernel's clock of one thread, numbered as pthread_getcpuclockid numbers it: the
    // complement of the thread's id above the per-thread scheduler clock (6).
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec used{};
    if (clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

// Waits until the thread has used no CPU time over a stretch of 20 ms: it waits in a call of the
// kernel rather than running or spinning. False when that did not happen before the deadline,
// or the thread ended. A thread that only waits for a processor looks the same: a test that
// acts on it then has only tried a case that is no harder.
bool wait_until_blocked(pid_t tid, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    int64_t used = thread_cpu_ns(tid);
    while (used >= 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const int64_t now_used = thread_cpu_ns(tid);
        if (now_used == used)
            return true;
        used = now_used;
    }
    return false;
}

class CollectorTest : public ::testing::Test {
protected:
    CollectorTest()
    {
        NotifyQueueLimits::s_message_limit = 100;
        NotifyQueueLimits::s_time_limit_ms = 10;
        for (int s = 0; s < DATA_SOURCE_COUNT; ++s)
            m_sources[s] = std::make_shared<TestSource>(m_timers);
        remake_collector(0, nullptr);
    }

    // A collector over the same sources whose callback queues hold at most capacity records.
    void remake_collector(size_t capacity, std::shared_ptr<DropCounter> drops)
    {
        m_collector.reset();
        m_threads_before_collector = thread_ids();
        std::vector<SourcedDataQueue> sources;
        for (int s = 0; s < DATA_SOURCE_COUNT; ++s)
            sources.emplace_back(m_sources[s], static_cast<DataSource>(s));
        m_collector = std::make_unique<Collector>(sources, m_latency, m_timers, capacity, std::move(drops));
        m_collector->start();
    }
    ~CollectorTest() override
    {
        m_collector.reset();
        NotifyQueueLimits::s_message_limit = 100;
        NotifyQueueLimits::s_time_limit_ms = 10;
    }

    static std::unique_ptr<Message> record(const std::string& topic, bool with_message = true)
    {
        auto r = std::make_unique<Message>();
        r->assign_topic(topic.data(), topic.size());
        if (with_message)
            r->message = std::make_unique<MD::mInt>(MD::MD_Message::DEFAULT_ALLOCATOR);
        return r;
    }

    void push(DataSource source, const std::string& topic, bool with_message = true)
    {
        m_sources[source]->queue.push(record(topic, with_message));
    }

    int add(Sink& sink, const std::string& prefix, DataSource source = DATA_SOURCE_LIVE)
    {
        int fd = -1;
        const Error e = m_collector->register_callback(prefix, deliver, &sink, source, fd);
        EXPECT_EQ(Error::NoError, e) << e.description();
        return fd;
    }

    // Registers a probe of one thread at a time (OneAtATime, below) for "T|", whose first record
    // queues T|4| to T|6| behind T|1| to T|3| and waits until the callback's descriptor is readable.
    template <class Probe>
    int register_holding(Probe& probe, DataCallback callback)
    {
        int fd = -1;
        const Error e = m_collector->register_callback("T|", callback, &probe, DATA_SOURCE_LIVE, fd);
        EXPECT_EQ(Error::NoError, e) << e.description();
        probe.queue_next = [this, fd] {
            for (const char* topic : {"T|4|", "T|5|", "T|6|"})
                push(DATA_SOURCE_LIVE, topic);
            EXPECT_TRUE(readable_within(fd, 20s));
        };
        return fd;
    }

    // The kernel's id of the poll thread of the collector made last, once it has taken its
    // name; -1 after the deadline.
    pid_t collector_thread()
    {
        pid_t tid = -1;
        tickwire_test::wait_until([&] { return (tid = new_thread_named("collector", m_threads_before_collector)) > 0; });
        return tid;
    }

    // Dispatches on this thread until done() holds; false after the deadline.
    bool dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            const Error e = m_collector->dispatch(20);
            EXPECT_EQ(Error::NoError, e) << e.description();
        }
        return true;
    }

    tickwire_test::LogRecorder m_log;
    std::shared_ptr<qmx::TimerManager> m_timers = std::make_shared<qmx::TimerManager>();
    std::array<std::shared_ptr<TestSource>, DATA_SOURCE_COUNT> m_sources;
    std::shared_ptr<LatencyTracker> m_latency = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    std::unique_ptr<Collector> m_collector;
    std::set<pid_t> m_threads_before_collector;
};

} // namespace

TEST_F(CollectorTest, shouldRouteEachRecordToTheLongestRegisteredPrefixOfItsOwnSource)
{
    std::map<std::string, Sink> sinks;
    add(sinks["live:"], "");
    add(sinks["live:ABC|"], "ABC|");
    add(sinks["live:ABC|DEF|"], "ABC|DEF|");
    add(sinks["live:AB"], "AB");
    add(sinks["recovery:ABC|"], "ABC|", DATA_SOURCE_RECOVERY);
    add(sinks["snapshot:ABC|DEF|"], "ABC|DEF|", DATA_SOURCE_OUT_OF_BAND_SNAPSHOT);

    struct Case {
        DataSource source;
        std::string topic;
        std::string sink; // "" when no callback takes it
    };
    const std::vector<Case> cases = {
        {DATA_SOURCE_LIVE, "ABC|DEF|GHI|", "live:ABC|DEF|"},
        {DATA_SOURCE_LIVE, "ABC|DEF|", "live:ABC|DEF|"},
        {DATA_SOURCE_LIVE, "ABC|DEX|", "live:ABC|"},
        {DATA_SOURCE_LIVE, "ABD|", "live:AB"},
        {DATA_SOURCE_LIVE, "XYZ|", "live:"},
        {DATA_SOURCE_RECOVERY, "ABC|DEF|", "recovery:ABC|"},
        {DATA_SOURCE_RECOVERY, "XYZ|", ""},
        {DATA_SOURCE_OUT_OF_BAND_SNAPSHOT, "ABC|", ""},
        {DATA_SOURCE_OUT_OF_BAND_SNAPSHOT, "ABC|DEF|1|", "snapshot:ABC|DEF|"},
    };
    std::map<std::string, std::vector<std::string>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + " " + c.topic);
        const auto entry = m_collector->get_queue_info_for_topic(c.topic, c.source);
        if (c.sink.empty()) {
            EXPECT_EQ(nullptr, entry);
        } else {
            ASSERT_NE(nullptr, entry);
            EXPECT_EQ(&sinks[c.sink], entry->closure);
            expected[c.sink].push_back(c.topic);
        }
        push(c.source, c.topic);
    }
    const size_t total = cases.size() - 2;
    ASSERT_TRUE(dispatch_until([&] {
        size_t n = 0;
        for (const auto& [name, sink] : sinks)
            n += sink.count();
        return n >= total;
    }));
    m_collector->dispatch(50);
    for (const auto& [name, sink] : sinks) {
        SCOPED_TRACE(name);
        EXPECT_EQ(expected[name], sink.topics());
    }
}

TEST_F(CollectorTest, shouldDropARecordThatMatchesNoPrefixWhenTheEmptyOneIsNotRegistered)
{
    Sink deep;
    add(deep, "ABC|DEF|");
    EXPECT_EQ(nullptr, m_collector->get_queue_info_for_topic("ABC|", DATA_SOURCE_LIVE));
    push(DATA_SOURCE_LIVE, "ABC|");
    push(DATA_SOURCE_LIVE, "ABC|DEF|G|");
    ASSERT_TRUE(dispatch_until([&] { return deep.count() == 1; }));
    m_collector->dispatch(50);
    EXPECT_EQ(std::vector<std::string>{"ABC|DEF|G|"}, deep.topics());
}

TEST_F(CollectorTest, shouldGiveEveryErrorTextOfRegistrationAndDispatch)
{
    Sink sink;
    const int abc = add(sink, "ABC|");
    add(sink, "XYZ|");
    const int gone = add(sink, "GONE|");
    ASSERT_EQ(Error::NoError, m_collector->unregister_callback(gone));
    const auto stale = m_collector->get_queue_info_for_fd(abc);
    int fd = -1;

    struct Case {
        const char* name;
        std::function<Error()> call;
        Error::ErrorCode code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"null callback", [&] { return m_collector->register_callback("N|", nullptr, &sink, DATA_SOURCE_LIVE, fd); },
         Error::INVALID_ARGUMENT, "Callback must not be null"},
        {"source out of range on register",
         [&] { return m_collector->register_callback("N|", deliver, &sink, static_cast<DataSource>(3), fd); },
         Error::INVALID_ARGUMENT, "Source [3] is invalid"},
        {"prefix already registered",
         [&] { return m_collector->register_callback("ABC|", deliver, &sink, DATA_SOURCE_LIVE, fd); },
         Error::INVALID_ARGUMENT, "Callback for [ABC|] already registered for source [0]"},
        {"unregister unknown prefix", [&] { return m_collector->unregister_callback("NOPE|", DATA_SOURCE_RECOVERY); },
         Error::ITEM_NOT_FOUND, "Topic prefix [NOPE|]  for source [1] is not associated with a callback"},
        {"unregister unknown descriptor", [&] { return m_collector->unregister_callback(gone); },
         Error::ITEM_NOT_FOUND, "File descriptor [" + std::to_string(gone) + "] is not associated with a callback"},
        {"descriptor of unknown prefix", [&] { return m_collector->get_notify_socket("NOPE|", DATA_SOURCE_LIVE, fd); },
         Error::ITEM_NOT_FOUND, "Callback for [NOPE|] for source [0] not registered, topics known: ABC| XYZ| "},
        {"descriptor of unknown prefix, no prefixes",
         [&] { return m_collector->get_notify_socket("NOPE|", DATA_SOURCE_OUT_OF_BAND_SNAPSHOT, fd); },
         Error::ITEM_NOT_FOUND, "Callback for [NOPE|] for source [2] not registered, topics known: "},
        {"source out of range on descriptor",
         [&] { return m_collector->get_notify_socket("ABC|", static_cast<DataSource>(7), fd); },
         Error::INVALID_ARGUMENT, "Source [7] is invalid"},
        {"dispatch of an unknown descriptor", [&] { return m_collector->dispatch_fd(gone); }, Error::INVALID_ARGUMENT,
         "File descriptor [" + std::to_string(gone) + "] is invalid for dispatch"},
        {"entry removed twice",
         [&] {
             m_collector->unregister_callback("ABC|", DATA_SOURCE_LIVE);
             return m_collector->remove_queue(stale);
         },
         Error::ITEM_NOT_FOUND,
         "Queue with file descriptor [" + std::to_string(abc) + "] and prefix [ABC|] for source [0] not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fd = -1;
        const Error e = c.call();
        EXPECT_EQ(c.code, e.code());
        EXPECT_EQ(c.text, e.description());
        EXPECT_EQ(-1, fd) << "fd is written on success only";
    }
}

TEST_F(CollectorTest, shouldRefuseACallbackWhoseDescriptorCannotBeOpened)
{
#if defined(__SANITIZE_ADDRESS__)
    // That build also checks dynamic types, with a pipe of its own on a cache miss: it fails
    // when the runtime library logs the refused step while holding the last descriptors.
    GTEST_SKIP() << "needs a build without the undefined-behaviour type checks (runs under tsan)";
#endif
    // In a child of one thread: with the descriptors used up, nothing else may need one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit low{};
        getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> filler;
        for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY))
            filler.push_back(fd);
        // Two left: the notification pipe needs three (listener and both ends).
        for (int i = 0; i < 2 && !filler.empty(); ++i) {
            close(filler.back());
            filler.pop_back();
        }
        Sink sink;
        int fd = -1;
        const Error e = m_collector->register_callback("A|", deliver, &sink, DATA_SOURCE_LIVE, fd);
        for (const int f : filler)
            close(f);
        int status = 0;
        status |= e.code() == Error::DESCRIPTOR_ERROR ? 0 : 1;
        status |= e.description() == "Unable to open file descriptor for callback" ? 0 : 2;
        status |= fd == -1 ? 0 : 4;
        status |= m_log.has_error("Unable to open tcp pipe: error ") ? 0 : 8;
        // Nothing half-registered is left behind.
        status |= m_collector->register_callback("A|", deliver, &sink, DATA_SOURCE_LIVE, fd) == Error::NoError ? 0 : 16;
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "bits: 1 code, 2 text, 4 fd written, 8 no log line, 16 left behind";
}

TEST_F(CollectorTest, shouldKeepTheFirstCallbackOfAPrefixAndAcceptItForAnotherSource)
{
    Sink first;
    Sink second;
    const int fd = add(first, "ABC|");
    int other = -1;
    EXPECT_EQ(Error::INVALID_ARGUMENT,
              m_collector->register_callback("ABC|", deliver, &second, DATA_SOURCE_LIVE, other).code());
    add(second, "ABC|", DATA_SOURCE_RECOVERY);
    int found = -1;
    EXPECT_EQ(Error::NoError, m_collector->get_notify_socket("ABC|", DATA_SOURCE_LIVE, found));
    EXPECT_EQ(fd, found);
    push(DATA_SOURCE_LIVE, "ABC|1|");
    push(DATA_SOURCE_RECOVERY, "ABC|2|");
    ASSERT_TRUE(dispatch_until([&] { return first.count() == 1 && second.count() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"ABC|1|"}, first.topics());
    EXPECT_EQ(std::vector<std::string>{"ABC|2|"}, second.topics());
}

TEST_F(CollectorTest, shouldLetAFailedLookupLeaveTheWayFreeForARegistration)
{
    Sink sink;
    int fd = -1;
    EXPECT_EQ(Error::ITEM_NOT_FOUND, m_collector->unregister_callback("NEW|", DATA_SOURCE_LIVE).code());
    EXPECT_EQ(Error::ITEM_NOT_FOUND, m_collector->get_notify_socket("NEW|", DATA_SOURCE_LIVE, fd).code());
    const int registered = add(sink, "NEW|");
    EXPECT_EQ(Error::NoError, m_collector->get_notify_socket("NEW|", DATA_SOURCE_LIVE, fd));
    EXPECT_EQ(registered, fd);
}

TEST_F(CollectorTest, shouldRemoveOnlyTheEntryThatWasLookedUp)
{
    Sink old_sink;
    Sink new_sink;
    add(old_sink, "ABC|");
    const auto old_entry = m_collector->get_queue_info_for_prefix("ABC|", DATA_SOURCE_LIVE);
    ASSERT_EQ(Error::NoError, m_collector->unregister_callback("ABC|", DATA_SOURCE_LIVE));
    // The same prefix again: the old entry, still held, must not take the new one with it.
    const int fd = add(new_sink, "ABC|");
    EXPECT_EQ(Error::ITEM_NOT_FOUND, m_collector->remove_queue(old_entry).code());
    int found = -1;
    EXPECT_EQ(Error::NoError, m_collector->get_notify_socket("ABC|", DATA_SOURCE_LIVE, found));
    EXPECT_EQ(fd, found);
    push(DATA_SOURCE_LIVE, "ABC|1|");
    ASSERT_TRUE(dispatch_until([&] { return new_sink.count() == 1; }));
    EXPECT_EQ(0u, old_sink.count());
}

TEST_F(CollectorTest, shouldReturnAtOnceFromADispatchWithoutCallbacks)
{
    const auto start = Clock::now();
    EXPECT_EQ(Error::NoError, m_collector->dispatch(0));
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(CollectorTest, shouldSeeACallbackRegisteredWhileDispatchIsAlreadyWaiting)
{
    Sink sink;
    std::atomic<pid_t> tid{-1};
    Error result(Error::REQUEST_FAILED, "not returned");
    std::thread dispatching([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = m_collector->dispatch(10000);
    });
    ASSERT_TRUE(tickwire_test::wait_until([&] { return tid >= 0; }));
    ASSERT_TRUE(wait_until_blocked(tid));
    const auto start = Clock::now();
    add(sink, "ABC|");
    push(DATA_SOURCE_LIVE, "ABC|1|");
    dispatching.join();
    EXPECT_EQ(Error::NoError, result);
    EXPECT_EQ(std::vector<std::string>{"ABC|1|"}, sink.topics());
    EXPECT_LT(Clock::now() - start, 5s) << "the waiting dispatch did not see the new descriptor";
}

TEST_F(CollectorTest, shouldDeliverEveryRecordOnceToConcurrentDispatchersWhileCallbacksComeAndGo)
{
    NotifyQueueLimits::s_time_limit_ms = 1;
    Sink steady;
    add(steady, "S|");
    std::atomic<bool> stop{false};
    std::vector<std::thread> dispatchers;
    for (int i = 0; i < 3; ++i)
        dispatchers.emplace_back([&] {
            while (!stop)
                m_collector->dispatch(5);
        });
    constexpr int RECORDS = 2000;
    // A dispatch under way on another thread may still deliver to a callback after its
    // unregistration returned, so the sinks live until every dispatcher has ended.
    std::array<Sink, 4> passing;
    std::thread churn([&] {
        for (int round = 0; !stop; ++round) {
            Sink& s = passing[round % passing.size()];
            int fd = -1;
            if (m_collector->register_callback("P|", deliver, &s, DATA_SOURCE_LIVE, fd) == Error::NoError)
                m_collector->unregister_callback(fd);
        }
    });
    for (int i = 0; i < RECORDS; ++i) {
        push(DATA_SOURCE_LIVE, "S|" + std::to_string(i) + "|");
        push(DATA_SOURCE_LIVE, "P|" + std::to_string(i) + "|");
    }
    const bool all = tickwire_test::wait_until([&] { return steady.count() >= RECORDS; });
    stop = true;
    churn.join();
    for (std::thread& t : dispatchers)
        t.join();
    ASSERT_TRUE(all);
    const std::vector<std::string> topics = steady.topics();
    ASSERT_EQ(static_cast<size_t>(RECORDS), topics.size());
    // One source, one callback: its records arrive in order and each once, whichever thread
    // dispatched each batch.
    std::vector<std::string> sorted = topics;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
}

namespace {

// A data callback that notes how many threads are inside it at once, and holds its thread at its
// first record until hold_until says the other thread had its chance to take what came since.
struct OneAtATime {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> topics;
    int inside = 0;
    int most_inside = 0;
    // Set once the first record holds its thread and the next batch waits for the callback.
    bool next_ready = false;
    // Calls that the other thread made and that returned since next_ready.
    int other_calls = 0;
    bool held_to_the_deadline = false;
    // Calls of the other thread the first record waits for; 0 when there is none.
    int other_calls_wanted = 2;
    // Run at the first record, outside the lock. queue_next queues the next batch and waits
    // until its descriptor is readable; while_held, when set, runs once the other thread has
    // had its chance at that batch.
    std::function<void()> queue_next;
    std::function<void()> while_held;

    // The other dispatching thread: once the next batch is ready, makes call until stop, each
    // call that returned counted in other_calls.
    void keep_calling(const std::atomic<bool>& stop, const std::function<Error()>& call)
    {
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 20s, [&] { return next_ready; }))
                return;
        }
        while (!stop) {
            const Error e = call();
            EXPECT_EQ(Error::NoError, e) << e.description();
            std::lock_guard lock(mutex);
            ++other_calls;
            changed.notify_all();
        }
    }
};

void note_one_at_a_time(const std::string& topic, MD::MD_Message&, void* closure)
{
    auto* p = static_cast<OneAtATime*>(closure);
    std::unique_lock lock(p->mutex);
    ++p->inside;
    p->most_inside = std::max(p->most_inside, p->inside);
    p->topics.push_back(topic);
    p->changed.notify_all();
    if (p->topics.size() == 1) {
        lock.unlock();
        p->queue_next();
        lock.lock();
        p->next_ready = true;
        p->changed.notify_all();
        // Two calls of the other thread returned: the second began after the next batch was
        // ready, and found its descriptor readable.
        p->held_to_the_deadline = !p->changed.wait_for(
            lock, 20s, [&] { return p->most_inside > 1 || p->other_calls >= p->other_calls_wanted; });
        if (p->while_held) {
            lock.unlock();
            p->while_held();
            lock.lock();
        }
    }
    --p->inside;
    p->changed.notify_all();
}

} // namespace

// Two threads deliver to one callback, each by dispatch or by dispatch_fd: the callback runs on
// one of them at a time, and its records arrive in the order they were routed. The callback
// holds its thread at the first record of a batch while the next batch waits; the other thread
// must leave that batch alone until the first returns, not run the callback on it meanwhile.
TEST_F(CollectorTest, shouldRunACallbackOnOneThreadAtATimeHoweverManyThreadsDispatch)
{
    // Every batch of three signals its queues at once, whatever the time.
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    using Call = std::function<Error(Collector&, int)>;
    const Call by_dispatch = [](Collector& c, int) { return c.dispatch(5); };
    const Call by_fd = [](Collector& c, int fd) {
        return readable_within(fd, 5ms) ? c.dispatch_fd(fd) : Error(Error::NoError);
    };
    struct Case {
        const char* name;
        Call first;
        Call other;
    };
    const std::vector<Case> cases{
        {"dispatch on both", by_dispatch, by_dispatch},
        {"dispatch, and dispatch_fd on the other", by_dispatch, by_fd},
        {"dispatch_fd, and dispatch on the other", by_fd, by_dispatch},
        {"dispatch_fd on both", by_fd, by_fd},
    };
    const std::vector<std::string> expected{"T|1|", "T|2|", "T|3|", "T|4|", "T|5|", "T|6|"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneAtATime probe;
        const int fd = register_holding(probe, note_one_at_a_time);
        ASSERT_GE(fd, 0);
        auto delivered = [&] {
            std::lock_guard lock(probe.mutex);
            return probe.topics.size() >= expected.size();
        };
        std::atomic<bool> stop{false};
        std::thread other([&] { probe.keep_calling(stop, [&] { return c.other(*m_collector, fd); }); });
        for (const char* topic : {"T|1|", "T|2|", "T|3|"})
            push(DATA_SOURCE_LIVE, topic);
        const auto deadline = Clock::now() + 20s;
        while (!delivered() && Clock::now() < deadline) {
            const Error e = c.first(*m_collector, fd);
            EXPECT_EQ(Error::NoError, e) << e.description();
        }
        stop = true;
        {
            std::lock_guard lock(probe.mutex);
            probe.next_ready = true;
            probe.changed.notify_all();
        }
        other.join();
        EXPECT_EQ(Error::NoError, m_collector->unregister_callback(fd));
        EXPECT_EQ(expected, probe.topics);
        EXPECT_EQ(1, probe.most_inside) << "the callback ran on two threads at once";
        EXPECT_FALSE(probe.held_to_the_deadline) << "the other thread made no call while the callback held";
    }
}

// A callback that runs is not run again inside itself, by a dispatch or a dispatch_fd it
// makes: the batch that came meanwhile waits until it returns, behind the rest of its own.
TEST_F(CollectorTest, shouldLeaveARunningCallbacksNextBatchAloneToDispatchesItMakesItself)
{
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    OneAtATime probe;
    probe.other_calls_wanted = 0;
    const int fd = register_holding(probe, note_one_at_a_time);
    ASSERT_GE(fd, 0);
    probe.while_held = [&] {
        EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
        EXPECT_EQ(Error::NoError, m_collector->dispatch(0));
        std::lock_guard lock(probe.mutex);
        EXPECT_EQ(std::vector<std::string>{"T|1|"}, probe.topics) << "delivered inside the callback";
    };
    for (const char* topic : {"T|1|", "T|2|", "T|3|"})
        push(DATA_SOURCE_LIVE, topic);
    ASSERT_TRUE(dispatch_until([&] {
        std::lock_guard lock(probe.mutex);
        return probe.topics.size() >= 6;
    }));
    EXPECT_EQ((std::vector<std::string>{"T|1|", "T|2|", "T|3|", "T|4|", "T|5|", "T|6|"}), probe.topics);
    EXPECT_EQ(1, probe.most_inside);
}

// A callback unregistered while it runs, by itself or by a third thread, with another thread
// dispatching that has found its next batch ready meanwhile: the unregistration returns, the
// batch under way ends, and the next batch reaches nobody.
TEST_F(CollectorTest, shouldDeliverNoLaterBatchOfACallbackUnregisteredWhileItRunsAndAnotherThreadWaits)
{
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    struct Case {
        const char* name;
        bool from_a_third_thread;
    };
    for (const Case& c : {Case{"from inside the callback", false}, Case{"from a third thread", true}}) {
        SCOPED_TRACE(c.name);
        OneAtATime probe;
        const int fd = register_holding(probe, note_one_at_a_time);
        ASSERT_GE(fd, 0);
        probe.while_held = [&] {
            auto unregister = [&] { EXPECT_EQ(Error::NoError, m_collector->unregister_callback(fd)); };
            if (c.from_a_third_thread)
                std::thread(unregister).join();
            else
                unregister();
        };
        std::atomic<bool> stop{false};
        std::thread other([&] { probe.keep_calling(stop, [&] { return m_collector->dispatch(5); }); });
        for (const char* topic : {"T|1|", "T|2|", "T|3|"})
            push(DATA_SOURCE_LIVE, topic);
        const bool unregistered = dispatch_until([&] {
            int ignored = -1;
            return m_collector->get_notify_socket("T|", DATA_SOURCE_LIVE, ignored) != Error::NoError;
        });
        // The other thread goes on dispatching after the last batch returned, and this one once
        // more.
        {
            std::unique_lock lock(probe.mutex);
            const int from = probe.other_calls;
            EXPECT_TRUE(probe.changed.wait_for(lock, 20s, [&] { return probe.other_calls >= from + 2; }));
        }
        EXPECT_EQ(Error::NoError, m_collector->dispatch(5));
        stop = true;
        {
            std::lock_guard lock(probe.mutex);
            probe.next_ready = true;
            probe.changed.notify_all();
        }
        other.join();
        EXPECT_TRUE(unregistered);
        EXPECT_EQ((std::vector<std::string>{"T|1|", "T|2|", "T|3|"}), probe.topics);
        EXPECT_EQ(1, probe.most_inside);
        EXPECT_FALSE(probe.held_to_the_deadline) << "the other thread made no call while the callback held";
        EXPECT_EQ(Error::INVALID_ARGUMENT, m_collector->dispatch_fd(fd).code());
    }
}

TEST_F(CollectorTest, shouldResumePollingAtOnceWhenTheCollectorThreadIsInterrupted)
{
    install_interrupting_signal();
    Sink sink;
    add(sink, "ABC|");
    const pid_t collector = collector_thread();
    ASSERT_GT(collector, 0);
    // A poll thread that slept a second after each interruption would deliver only then: over
    // several rounds that adds up to far more than a loaded machine's delays.
    constexpr size_t ROUNDS = 5;
    Clock::duration waited{};
    for (size_t round = 1; round <= ROUNDS; ++round) {
        // In its poll, so that the signal interrupts it.
        ASSERT_TRUE(wait_until_blocked(collector));
        ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), collector, SIGUSR1));
        const auto start = Clock::now();
        push(DATA_SOURCE_LIVE, "ABC|" + std::to_string(round) + "|");
        ASSERT_TRUE(dispatch_until([&] { return sink.count() == round; }));
        waited += Clock::now() - start;
    }
    EXPECT_LT(waited, ROUNDS * 500ms);
}

TEST_F(CollectorTest, shouldReturnFromAnInterruptedDispatchAsFromAWaitThatRanOut)
{
    install_interrupting_signal();
    Sink sink;
    add(sink, "ABC|");
    std::atomic<bool> returned{false};
    Error result;
    std::thread dispatching([&] {
        result = m_collector->dispatch(10000);
        returned = true;
    });
    const pthread_t handle = dispatching.native_handle();
    const bool interrupted = tickwire_test::wait_until([&] {
        if (!returned)
            pthread_kill(handle, SIGUSR1);
        return returned.load();
    });
    dispatching.join();
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(Error::NoError, result) << result.description();
    EXPECT_EQ(0u, sink.count());
}

TEST_F(CollectorTest, shouldDeliverTheRestOfTheBatchWhenACallbackThrows)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"standard exception", [] { throw std::runtime_error("broken handler"); }, "broken handler"},
        {"anything else", [] { throw 42; }, "unknown exception"},
    };
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        Sink sink;
        sink.action = [&](const std::string& topic) {
            if (topic == "T|BAD|")
                c.fault();
        };
        const int fd = add(sink, "T|");
        push(DATA_SOURCE_LIVE, "T|1|");
        push(DATA_SOURCE_LIVE, "T|BAD|");
        push(DATA_SOURCE_LIVE, "T|2|");
        ASSERT_TRUE(readable_within(fd, 20s));
        EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
        EXPECT_EQ((std::vector<std::string>{"T|1|", "T|BAD|", "T|2|"}), sink.topics());
        EXPECT_TRUE(m_log.has_error(c.logged));
        EXPECT_TRUE(m_log.has_error("T|BAD|"));
        EXPECT_EQ(Error::NoError, m_collector->unregister_callback(fd));
    }
}

TEST_F(CollectorTest, shouldSkipARecordWithoutAMarketDataMessage)
{
    // Signalled by the third record only: a time limit could pass between the pushes.
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    Sink sink;
    const int fd = add(sink, "T|");
    push(DATA_SOURCE_LIVE, "T|1|");
    push(DATA_SOURCE_LIVE, "T|EMPTY|", false);
    push(DATA_SOURCE_LIVE, "T|2|");
    ASSERT_TRUE(readable_within(fd, 20s));
    EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    EXPECT_EQ((std::vector<std::string>{"T|1|", "T|2|"}), sink.topics());
}

TEST_F(CollectorTest, shouldFinishTheBatchOfACallbackThatUnregistersItselfAndRouteNothingMoreToIt)
{
    // Signalled by the third record only: a time limit could pass between the pushes.
    NotifyQueueLimits::s_message_limit = 3;
    NotifyQueueLimits::s_time_limit_ms = 10000;
    Sink rest;
    Sink leaving;
    add(rest, "");
    const int fd = add(leaving, "T|");
    leaving.action = [&](const std::string& topic) {
        if (topic == "T|1|") {
            EXPECT_EQ(Error::NoError, m_collector->unregister_callback(fd));
        }
    };
    for (const char* topic : {"T|1|", "T|2|", "T|3|"})
        push(DATA_SOURCE_LIVE, topic);
    ASSERT_TRUE(readable_within(fd, 20s));
    EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    EXPECT_EQ((std::vector<std::string>{"T|1|", "T|2|", "T|3|"}), leaving.topics());
    EXPECT_EQ(Error::INVALID_ARGUMENT, m_collector->dispatch_fd(fd).code());

    // One record on its own is signalled by the time limit, on each queue it passes.
    NotifyQueueLimits::s_time_limit_ms = 10;
    push(DATA_SOURCE_LIVE, "T|4|");
    ASSERT_TRUE(dispatch_until([&] { return rest.count() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"T|4|"}, rest.topics());
    EXPECT_EQ(3u, leaving.count());
}

TEST_F(CollectorTest, shouldWakeTheApplicationOncePerBatchOfOneHundredRecords)
{
    NotifyQueueLimits::s_time_limit_ms = 10000;
    Sink sink;
    const int fd = add(sink, "T|");
    const auto entry = m_collector->get_queue_info_for_fd(fd);
    for (int i = 0; i < 99; ++i)
        push(DATA_SOURCE_LIVE, "T|" + std::to_string(i) + "|");
    EXPECT_FALSE(readable_within(fd, 100ms)) << "99 records are below the limit of both queues";
    push(DATA_SOURCE_LIVE, "T|99|");
    ASSERT_TRUE(readable_within(fd, 20s));
    for (int i = 100; i < 200; ++i)
        push(DATA_SOURCE_LIVE, "T|" + std::to_string(i) + "|");
    // The source signals again at its 100th record.
    ASSERT_TRUE(tickwire_test::wait_until([&] { return entry->queue.size() == 200; }));
    EXPECT_EQ(1, bytes_pending(fd)) << "no second byte before dispatch_fd";
    EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    EXPECT_EQ(200u, sink.count());
    EXPECT_EQ(0, bytes_pending(fd));
    EXPECT_FALSE(m_log.has_error("Unable to drain"));
}

TEST_F(CollectorTest, shouldWakeTheApplicationForASingleRecordAfterTheTimeLimit)
{
    Sink sink;
    const int fd = add(sink, "T|");
    const auto start = Clock::now();
    push(DATA_SOURCE_LIVE, "T|1|");
    ASSERT_TRUE(readable_within(fd, 20s));
    // Ten milliseconds in the source's queue, ten in the callback's.
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_EQ(1, bytes_pending(fd));
    EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    EXPECT_EQ(1u, sink.count());
}

TEST_F(CollectorTest, shouldDeliverWhatIsQueuedOnADispatchWithoutASignal)
{
    Sink sink;
    const int fd = add(sink, "T|");
    const auto entry = m_collector->get_queue_info_for_fd(fd);
    // The source's timer is armed by the push with 300 ms; the callback queue's, armed when the
    // record is routed, with 10 s. The timer thread is held until the second limit is set: the
    // source cannot signal, and the record be routed under the first, however late this thread.
    tickwire_test::TimerThreadBlocker held(*m_timers, Clock::now());
    ASSERT_TRUE(held.wait_entered());
    NotifyQueueLimits::s_time_limit_ms = 300;
    push(DATA_SOURCE_LIVE, "T|1|");
    NotifyQueueLimits::s_time_limit_ms = 10000;
    held.release();
    ASSERT_TRUE(tickwire_test::wait_until([&] { return entry->queue.size() == 1; }));
    EXPECT_EQ(0, bytes_pending(fd));
    EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    EXPECT_EQ(std::vector<std::string>{"T|1|"}, sink.topics());
    // Nothing to drain is no fault: another dispatch may have taken the signal.
    EXPECT_FALSE(m_log.has_error("Unable to drain"));
}

TEST_F(CollectorTest, shouldRecordTheLatencyOfQueueingDispatchAndTheBatch)
{
    m_latency->enable(std::chrono::seconds(1000));
    Sink sink;
    add(sink, "T|");
    auto r = record("T|1|");
    r->server_time = static_cast<int64_t>(now_ns() - 3000000000ull);
    r->receive_time = static_cast<int64_t>(now_ns() - 2000000000ull);
    m_sources[DATA_SOURCE_LIVE]->queue.push(std::move(r));
    ASSERT_TRUE(dispatch_until([&] { return sink.count() == 1; }));
    const std::string line = m_latency->report();
    m_latency->disable();
    EXPECT_NE(std::string::npos, line.find("Subscriber [0 (0)] Worker [0 (0)] Callback Queue [")) << line;
    // Since the send and since the receive, as one stage measured them at one moment: 1 s apart
    // however long the record waited, and at least the 3 s and 2 s the record was old.
    for (const std::string stage : {"Callback Queue [", "Dispatch ["}) {
        SCOPED_TRACE(stage);
        // "<stage> [<since send> (<since receive>)]"
        const size_t at = line.find(stage);
        ASSERT_NE(std::string::npos, at) << line;
        size_t read = 0;
        const long since_send = std::stol(line.substr(at + stage.size()), &read);
        const size_t open = at + stage.size() + read;
        ASSERT_EQ(" (", line.substr(open, 2)) << line;
        const long since_receive = std::stol(line.substr(open + 2));
        EXPECT_GE(since_send, 3000) << line;
        EXPECT_GE(since_receive, 2000) << line;
        EXPECT_NEAR(since_send - since_receive, 1000, 1) << line;
    }
}

TEST_F(CollectorTest, shouldEndThePollThreadPromptlyWhenDestroyed)
{
    // Not a poll time-out of a second each: over several collectors that adds up to far more
    // than a loaded machine's delays.
    constexpr size_t ROUNDS = 5;
    Clock::duration waited{};
    for (size_t round = 0; round < ROUNDS; ++round) {
        remake_collector(0, nullptr);
        Sink sink;
        add(sink, "T|");
        const pid_t collector = collector_thread();
        ASSERT_GT(collector, 0);
        // In its poll, which only a wake-up ends before its time-out.
        ASSERT_TRUE(wait_until_blocked(collector));
        const auto start = Clock::now();
        m_collector.reset();
        waited += Clock::now() - start;
    }
    EXPECT_LT(waited, ROUNDS * 500ms);
}

TEST_F(CollectorTest, shouldBoundEveryLiveCallbacksQueueAndReportItsDropsByPrefixButNoRequestedBurst)
{
    auto drops = std::make_shared<DropCounter>();
    remake_collector(10, drops);
    Sink live;
    Sink later;
    const int live_fd = add(live, "L|");
    for (int i = 0; i < 25; ++i)
        push(DATA_SOURCE_LIVE, "L|" + std::to_string(i) + "|");
    ASSERT_TRUE(tickwire_test::wait_until([&] { return drops->total() == 15; }));
    // A callback registered after the first drops is bounded as well.
    const int later_fd = add(later, "M|");
    for (int i = 0; i < 12; ++i)
        push(DATA_SOURCE_LIVE, "M|" + std::to_string(i) + "|");
    ASSERT_TRUE(tickwire_test::wait_until([&] { return drops->total() == 17; }));
    // Recoveries and out-of-band snapshots end by themselves and count every record: their
    // callbacks take the whole burst.
    Sink recovery;
    Sink snapshot;
    const int recovery_fd = add(recovery, "R|", DATA_SOURCE_RECOVERY);
    const int snapshot_fd = add(snapshot, "S|", DATA_SOURCE_OUT_OF_BAND_SNAPSHOT);
    for (int i = 0; i < 25; ++i) {
        push(DATA_SOURCE_RECOVERY, "R|" + std::to_string(i) + "|");
        push(DATA_SOURCE_OUT_OF_BAND_SNAPSHOT, "S|" + std::to_string(i) + "|");
    }
    ASSERT_TRUE(tickwire_test::wait_until([&] {
        return m_collector->get_queue_info_for_fd(recovery_fd)->queue.size() == 25 &&
               m_collector->get_queue_info_for_fd(snapshot_fd)->queue.size() == 25;
    }));
    EXPECT_EQ(17u, drops->total());
    EXPECT_EQ(10u, m_collector->get_queue_info_for_fd(live_fd)->queue.size());
    EXPECT_EQ(10u, m_collector->get_queue_info_for_fd(later_fd)->queue.size());
    EXPECT_EQ(0u, m_log.count(vorn::VORN_LOG_WARN)) << "a burst is reported when it ends";

    for (const int fd : {live_fd, later_fd, recovery_fd, snapshot_fd})
        EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
    std::vector<std::string> first;
    for (int i = 0; i < 10; ++i)
        first.push_back("L|" + std::to_string(i) + "|");
    EXPECT_EQ(first, live.topics()) << "the records kept are the first, in order";
    EXPECT_EQ(10u, later.count());
    EXPECT_EQ(25u, recovery.count());
    EXPECT_EQ(25u, snapshot.count());
    EXPECT_EQ((std::vector<std::string>{"Dropped 15 records for the callback of prefix [L|] and source [0] at its "
                                         "queue's bound of 10; 15 dropped there in all",
                                         "Dropped 2 records for the callback of prefix [M|] and source [0] at its "
                                         "queue's bound of 10; 2 dropped there in all"}),
              m_log.texts(vorn::VORN_LOG_WARN));
}

namespace {

// Raises the soft descriptor limit towards the hard one for a test that holds thousands of
// descriptors, and puts it back afterwards. wanted: descriptors the test would like to hold.
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t wanted)
    {
        getrlimit(RLIMIT_NOFILE, &m_before);
        rlimit raised = m_before;
        if (raised.rlim_cur < wanted)
            raised.rlim_cur = std::min(wanted, raised.rlim_max);
        m_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~DescriptorRoom()
    {
        if (m_raised)
            setrlimit(RLIMIT_NOFILE, &m_before);
    }
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;

    // How many items of per_item descriptors fit, keeping a margin for everything else, at
    // most wanted.
    static size_t fitting(size_t wanted, size_t per_item)
    {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        constexpr rlim_t MARGIN = 256;
        const rlim_t room = now.rlim_cur > MARGIN ? now.rlim_cur - MARGIN : 0;
        return std::min<size_t>(wanted, static_cast<size_t>(room / per_item));
    }

private:
    rlimit m_before{};
    bool m_raised = false;
};

// One callback of many: what it was registered for and what it received. Called on the
// dispatching thread only.
struct RouteSink {
    std::string prefix;
    std::vector<std::string> received;
};

void note_route(const std::string& topic, MD::MD_Message&, void* closure)
{
    static_cast<RouteSink*>(closure)->received.push_back(topic);
}

} // namespace

TEST_F(CollectorTest, shouldRouteToTheLongestPrefixStillRegisteredThroughThousandsOfRegistrationsAndRemovals)
{
    // Every callback holds the two ends of its notification pipe.
    DescriptorRoom room(12000);
    const size_t wanted = DescriptorRoom::fitting(3000, 2);
    ASSERT_GE(wanted, 300u) << "too few descriptors for the test";

    // Groups with a prefix of their own, and inside each, prefixes that nest by whole topic
    // parts ("G1|S2|" in "G1|") and by bytes ("G1|S1" in "G1|S1|" and "G1|S10|"); "" too.
    std::vector<std::string> prefixes{""};
    const size_t per_group = 25;
    for (size_t g = 0; prefixes.size() + per_group + 2 <= wanted; ++g) {
        const std::string group = "G" + std::to_string(g) + "|";
        prefixes.push_back(group);
        prefixes.push_back(group + "S1");
        for (size_t k = 0; k < per_group; ++k)
            prefixes.push_back(group + "S" + std::to_string(k) + "|");
    }
    const size_t groups = (prefixes.size() - 1) / (per_group + 2);
    // Topics under every prefix, between them and under none.
    std::vector<std::string> topics{"H|1|", "G|", "G" + std::to_string(groups) + "|S1|"};
    for (size_t g = 0; g < groups; ++g) {
        const std::string group = "G" + std::to_string(g) + "|";
        topics.push_back(group + "Z|");
        for (size_t k = 0; k < per_group + 5; ++k)
            topics.push_back(group + "S" + std::to_string(k) + "|T|");
    }

    std::vector<RouteSink> sinks(prefixes.size());
    std::map<std::string, RouteSink*> registered;
    std::map<std::string, int> fds;
    std::mt19937 random(20261214);
    auto enrol = [&](size_t i) {
        sinks[i].prefix = prefixes[i];
        int fd = -1;
        const Error e = m_collector->register_callback(prefixes[i], note_route, &sinks[i], DATA_SOURCE_LIVE, fd);
        ASSERT_EQ(Error::NoError, e) << prefixes[i] << ": " << e.description();
        registered[prefixes[i]] = &sinks[i];
        fds[prefixes[i]] = fd;
    };
    auto withdraw = [&](size_t i, bool by_fd) {
        const Error e = by_fd ? m_collector->unregister_callback(fds.at(prefixes[i]))
                              : m_collector->unregister_callback(prefixes[i], DATA_SOURCE_LIVE);
        ASSERT_EQ(Error::NoError, e) << prefixes[i] << ": " << e.description();
        registered.erase(prefixes[i]);
        fds.erase(prefixes[i]);
    };
    // Pushes every topic and checks that each arrives once at the callback of its longest
    // registered prefix, and nothing anywhere else.
    auto check_round = [&](const std::string& round) {
        SCOPED_TRACE(round);
        for (RouteSink& sink : sinks)
            sink.received.clear();
        std::map<const RouteSink*, std::vector<std::string>> expected;
        size_t routed = 0;
        for (const std::string& topic : topics) {
            for (size_t length = topic.size() + 1; length-- > 0;) {
                const auto it = registered.find(topic.substr(0, length));
                if (it != registered.end()) {
                    expected[it->second].push_back(topic);
                    ++routed;
                    break;
                }
            }
            push(DATA_SOURCE_LIVE, topic);
        }
        auto delivered = [&] {
            size_t total = 0;
            for (const RouteSink& sink : sinks)
                total += sink.received.size();
            return total;
        };
        ASSERT_TRUE(dispatch_until([&] { return delivered() >= routed; }, 60s))
            << delivered() << " of " << routed << " delivered";
        for (const RouteSink& sink : sinks) {
            const auto it = expected.find(&sink);
            const std::vector<std::string> none;
            EXPECT_EQ(it == expected.end() ? none : it->second, sink.received) << "prefix [" << sink.prefix << "]";
        }
    };

    std::vector<size_t> order(prefixes.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    for (const size_t i : order)
        ASSERT_NO_FATAL_FAILURE(enrol(i));
    ASSERT_NO_FATAL_FAILURE(check_round("all registered"));

    // A third goes, in mixed order and by either form, the empty prefix among them.
    std::shuffle(order.begin(), order.end(), random);
    std::vector<size_t> gone(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() / 3));
    if (std::find(gone.begin(), gone.end(), 0u) == gone.end())
        gone.push_back(0);
    for (size_t n = 0; n < gone.size(); ++n)
        ASSERT_NO_FATAL_FAILURE(withdraw(gone[n], n % 2 == 0));
    ASSERT_NO_FATAL_FAILURE(check_round("a third withdrawn"));

    // Half of those come back, and another batch goes, interleaved.
    std::shuffle(gone.begin(), gone.end(), random);
    const size_t back = gone.size() / 2;
    for (size_t n = 0; n < back; ++n) {
        ASSERT_NO_FATAL_FAILURE(enrol(gone[n]));
        const size_t other = order[order.size() / 3 + n];
        if (registered.count(prefixes[other]) != 0) {
            ASSERT_NO_FATAL_FAILURE(withdraw(other, n % 3 == 0));
        }
    }
    ASSERT_NO_FATAL_FAILURE(check_round("some back, others gone"));

    // A withdrawn prefix is refused as unknown, and a registered one as taken.
    const std::string& absent = prefixes[gone.back()];
    EXPECT_EQ(Error::ITEM_NOT_FOUND, m_collector->unregister_callback(absent, DATA_SOURCE_LIVE).code());
    const std::string& present = registered.begin()->first;
    int fd = -1;
    EXPECT_EQ(Error::INVALID_ARGUMENT,
              m_collector->register_callback(present, note_route, nullptr, DATA_SOURCE_LIVE, fd).code());

    // All go; nothing is routed anywhere any more.
    std::map<std::string, size_t> index_of;
    for (size_t i = 0; i < prefixes.size(); ++i)
        index_of[prefixes[i]] = i;
    while (!registered.empty())
        ASSERT_NO_FATAL_FAILURE(withdraw(index_of.at(registered.begin()->first), registered.size() % 2 == 0));
    EXPECT_FALSE(m_collector->get_queue_info_for_topic("G0|S1|T|", DATA_SOURCE_LIVE));
    for (size_t i = 0; i < prefixes.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(enrol(i)) << "registered again after all went";
    ASSERT_NO_FATAL_FAILURE(check_round("all registered again"));
}

TEST(DispatcherTest, shouldCallExactlyTheReadyHandlersAmongThousandsOnceEach)
{
    DescriptorRoom room(6000);
    const size_t count = DescriptorRoom::fitting(4000, 1);
    ASSERT_GE(count, 300u) << "too few descriptors for the test";

    Dispatcher dispatcher;
    std::vector<int> fds;
    std::map<int, int> calls;
    for (size_t i = 0; i < count; ++i) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(dispatcher.add_fd(fd, [&calls](int ready) {
            ++calls[ready];
            eventfd_t value = 0;
            eventfd_read(ready, &value);
        }));
    }
    EXPECT_FALSE(dispatcher.add_fd(fds[0], [](int) {}));
    EXPECT_EQ(count, dispatcher.size());
    auto signal = [](int fd) { ASSERT_EQ(0, eventfd_write(fd, 1)); };

    struct Case {
        const char* name;
        std::vector<size_t> ready;
    };
    const std::vector<Case> cases{
        {"none", {}},
        {"one", {count / 2}},
        {"a few, first and last among them", {0, 7, count / 3, count - 2, count - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        std::map<int, int> expected;
        for (const size_t i : c.ready) {
            signal(fds[i]);
            expected[fds[i]] = 1;
        }
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_EQ(expected, calls);
        calls.clear();
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_TRUE(calls.empty()) << "a drained descriptor was called again";
    }

    {
        SCOPED_TRACE("every one ready: one dispatch calls each once");
        calls.clear();
        for (const int fd : fds)
            signal(fd);
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_EQ(count, calls.size());
        EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.second == 1; }));
    }

    {
        SCOPED_TRACE("removed descriptors, ready or not, are never called");
        std::set<int> removed;
        for (size_t i = 0; i < count; i += 3) {
            ASSERT_TRUE(dispatcher.remove_fd(fds[i]));
            removed.insert(fds[i]);
        }
        EXPECT_FALSE(dispatcher.remove_fd(fds[0]));
        EXPECT_EQ(-1, dispatcher.find_fd(fds[0]));
        EXPECT_GE(dispatcher.find_fd(fds[1]), 0);
        calls.clear();
        for (const int fd : fds)
            signal(fd);
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_EQ(count - removed.size(), calls.size());
        for (const int fd : removed)
            EXPECT_EQ(0u, calls.count(fd)) << fd;
        for (const int fd : removed)
            ASSERT_TRUE(dispatcher.add_fd(fd, [&calls](int ready) {
                ++calls[ready];
                eventfd_t value = 0;
                eventfd_read(ready, &value);
            }));
        calls.clear();
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_EQ(removed.size(), calls.size()) << "added again, each is called for what it held";
    }

    {
        SCOPED_TRACE("two ready handlers that each remove the other: the first to run keeps the other out");
        const int a = fds[1];
        const int b = fds[2];
        int ran = 0;
        for (const auto& [mine, other] : {std::pair{a, b}, std::pair{b, a}}) {
            ASSERT_TRUE(dispatcher.remove_fd(mine));
            ASSERT_TRUE(dispatcher.add_fd(mine, [&dispatcher, &ran, other = other](int ready) {
                ++ran;
                eventfd_t value = 0;
                eventfd_read(ready, &value);
                dispatcher.remove_fd(other);
            }));
        }
        signal(a);
        signal(b);
        ASSERT_EQ(Error::NoError, dispatcher.dispatch(0));
        EXPECT_EQ(1, ran);
        EXPECT_EQ(1, (dispatcher.find_fd(a) >= 0) + (dispatcher.find_fd(b) >= 0));
    }

    for (const int fd : fds) {
        dispatcher.remove_fd(fd);
        close(fd);
    }
    EXPECT_EQ(0u, dispatcher.size());
}

// A handler that runs on one thread is not run on another meanwhile, and its descriptor, ready
// all along, does not wake the other thread's waits again and again: they wait out their time.
// Once the handler returns, the descriptor is reported again.
TEST(DispatcherTest, shouldLeaveAHandlerThatRunsToItsThreadAndNotWakeOtherWaitsForItMeanwhile)
{
    Dispatcher dispatcher;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most_inside = 0;
    int calls = 0;
    bool go_on = false;
    ASSERT_TRUE(dispatcher.add_fd(fd, [&](int ready) {
        std::unique_lock lock(mutex);
        ++inside;
        ++calls;
        most_inside = std::max(most_inside, inside);
        changed.notify_all();
        // The first call holds its thread with the descriptor still ready; a later one drains it.
        if (calls == 1) {
            changed.wait_for(lock, 20s, [&] { return go_on; });
        } else {
            eventfd_t value = 0;
            eventfd_read(ready, &value);
        }
        --inside;
    }));
    ASSERT_EQ(0, eventfd_write(fd, 1));
    std::thread first([&] { dispatcher.dispatch(20000); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return calls == 1; }));
    }
    // The first wait here may find the descriptor ready and leave it; later ones sleep.
    EXPECT_EQ(Error::NoError, dispatcher.dispatch(50));
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(Error::NoError, dispatcher.dispatch(50));
        EXPECT_GE(Clock::now() - start, 40ms) << "woken for a descriptor whose handler runs on another thread";
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(1, calls);
        go_on = true;
        changed.notify_all();
    }
    first.join();
    EXPECT_EQ(Error::NoError, dispatcher.dispatch(20000));
    EXPECT_EQ(2, calls) << "not reported again once the handler returned";
    EXPECT_EQ(1, most_inside);
    dispatcher.remove_fd(fd);
    close(fd);
}
