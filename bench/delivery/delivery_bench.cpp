// Delivery of decoded records: from a producer's notify queue (as a worker fills it) through the
// collector's routing to data callbacks on the application's thread, with 1 and with 100
// registered prefixes; and the routing lookup alone.
//
// BM_Delivery/<prefixes>/<run>: 200,000 records built ahead, pushed one by one by a producer
// thread (as a worker pushes) while the benchmark thread dispatches; their topics go round the
// prefixes, changing every <run> records (1: every record goes to another callback than the
// one before; 100: a callback's records arrive together). Run 0 pushes as run 1 but lays the
// records out in memory as their callbacks take them: with run 1, 200,000 records made ahead
// are read by the callbacks 100 records apart, a walk over 40 MB that live traffic, whose
// records are made just before they are queued, does not make. Counters: items_per_second (records/s
// from the first push to the last callback), "cost_vs_1" (time per record over that of the
// 1-prefix run of the same process; target at most 1.5 at 100 prefixes), "allocs_per_record"
// (heap allocations of every thread while the clock ran, over the records: the queues', the
// timers' and the dispatch's own) and "records_per_dispatch".
//
// BM_Route/<prefixes>: the longest-prefix lookup per record through the collector's index.
// BM_RouteByWalk/<prefixes> is the baseline it replaces: one walk over every registered prefix
// of the source per record. Compare their items_per_second: the index's should barely change
// from 1 to 100 prefixes, the walk's falls with their number.
#include "allocation_counter.h"
#include "private/Collector.h"
#include "private/PrefixIndex.h"

#include "MD_mInt.h"
#include "vorn_Logger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>


using namespace Korvane::Datafeed;

namespace {

constexpr int RECORDS = 200000;

std::string topic_of(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "1|EQ|US|S%03d|", i);
    return text;
}

class Producer : public IDataQueue {
public:
    explicit Producer(std::shared_ptr<qmx::TimerManager> timers) { queue.init(std::move(timers)); }
    int get_fd() const override { return queue.get_fd(); }
    bool swap(RecordBatch& out) override { return queue.swap(out); }
    NotifyQueue<std::unique_ptr<Message>> queue;
};

std::atomic<int> g_delivered{0};

void count_delivery(const std::string&, MD::MD_Message&, void*)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

double g_seconds_per_record_at_1 = 0;

void BM_Delivery(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const int prefixes = static_cast<int>(state.range(0));
    auto timers = std::make_shared<qmx::TimerManager>();
    auto producer = std::make_shared<Producer>(timers);
    auto latency = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
    auto collector = std::make_unique<Collector>(std::vector<SourcedDataQueue>{{producer, DATA_SOURCE_LIVE}},
                                                 latency, timers);
    collector->start();
    std::vector<std::string> topics;
    for (int i = 0; i < prefixes; ++i) {
        topics.push_back(topic_of(i));
        int fd = -1;
        if (collector->register_callback(topics.back(), count_delivery, nullptr, DATA_SOURCE_LIVE, fd) !=
            Error::NoError) {
            state.SkipWithError("register_callback failed");
            return;
        }
    }

    double seconds = 0;
    uint64_t allocations = 0;
    uint64_t dispatches = 0;
    // Built before the clock starts, so that what is measured is delivery, not the making of
    // records (whose pools the producer and the dispatching thread would contend for).
    const MD::MD_Message::Allocator pools;
    const int run = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // Topic of the record pushed i-th; with run 0, record i of callback p is made
        // (i * prefixes + p)-th, so records lie in memory as their callback takes them.
        std::vector<std::unique_ptr<Message>> recs(RECORDS);
        for (int made = 0; made < RECORDS; ++made) {
            const int i = run == 0 ? (made % (RECORDS / prefixes)) * prefixes + made / (RECORDS / prefixes) : made;
            auto r = std::make_unique<Message>();
            r->topic = topics[static_cast<size_t>((run == 0 ? i : i / run) % prefixes)];
            r->message = std::make_unique<MD::mInt>(pools);
            recs[static_cast<size_t>(i)] = std::move(r);
        }
        g_delivered = 0;
        const uint64_t allocations_before = tickwire_bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        std::thread push([&] {
            for (auto& r : recs)
                producer->queue.push(std::move(r));
        });
        while (g_delivered.load(std::memory_order_relaxed) < RECORDS) {
            collector->dispatch(100);
            ++dispatches;
        }
        const auto end = std::chrono::steady_clock::now();
        push.join();
        allocations += tickwire_bench::allocations() - allocations_before;
        const double elapsed = std::chrono::duration<double>(end - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double records = static_cast<double>(RECORDS) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(records));
    const double per_record = seconds / records;
    if (prefixes == 1 && run == 1)
        g_seconds_per_record_at_1 = per_record;
    if (g_seconds_per_record_at_1 > 0)
        state.counters["cost_vs_1"] = per_record / g_seconds_per_record_at_1;
    state.counters["allocs_per_record"] = static_cast<double>(allocations) / records;
    state.counters["records_per_dispatch"] = records / static_cast<double>(dispatches);
    collector.reset();
}
BENCHMARK(BM_Delivery)->Args({1, 1})->Args({100, 1})->Args({100, 100})->Args({100, 0})->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<std::string> lookup_topics(int prefixes)
{
    // Full topics below each prefix, as the live feed sends them.
    std::vector<std::string> topics;
    for (int i = 0; i < 1000; ++i)
        topics.push_back(topic_of(i % prefixes) + "XNAS|");
    return topics;
}

void BM_RouteByWalk(benchmark::State& state)
{
    const int prefixes = static_cast<int>(state.range(0));
    std::map<std::string, int> by_prefix;
    for (int i = 0; i < prefixes; ++i)
        by_prefix.emplace(topic_of(i), i);
    const std::vector<std::string> topics = lookup_topics(prefixes);
    size_t next = 0;
    for (auto _ : state) {
        const std::string& topic = topics[next++ % topics.size()];
        int best = -1;
        size_t best_length = 0;
        for (const auto& [prefix, value] : by_prefix) {
            if (prefix.size() >= best_length && topic.compare(0, prefix.size(), prefix) == 0) {
                best = value;
                best_length = prefix.size();
            }
        }
        benchmark::DoNotOptimize(best);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteByWalk)->Arg(1)->Arg(100);

void BM_Route(benchmark::State& state)
{
    const int prefixes = static_cast<int>(state.range(0));
    PrefixIndex index;
    for (int i = 0; i < prefixes; ++i)
        index.add(topic_of(i), static_cast<uint32_t>(i));
    const std::vector<std::string> topics = lookup_topics(prefixes);
    size_t next = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(index.longest_prefix_of(topics[next++ % topics.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Route)->Arg(1)->Arg(100);

} // namespace
