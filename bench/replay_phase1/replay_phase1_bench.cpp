// Phase 1 of the replay server on a recorded file of 1 million lines over 1000 topics: the
// whole pipeline (File thread, Filter threads, File Market Data thread) into the topic cache,
// with 1, 2, 4 and 8 Filter threads, through ProgramDriver::start_processing as the program
// runs it. The baseline, measured in the same run, parses the same lines with RapidJSON on one
// thread and does nothing else.
//
// Counters: items_per_second (lines/s) and bytes_per_second (of the recorded file);
// "x_parse", the time of Phase 1 (or of BM_ConvertOnly, one Filter's conversion alone) over
// the time of the bare parse; "x_1filter", the speed-up
// over one Filter thread. BM_CacheMemory runs Phase 1 once more with every heap allocation
// counted (the malloc family below; counting is off in the timed runs): "cache_B/msg", the
// heap that Phase 1 leaves allocated (the cache) per cached message, and "peak_B/msg", the
// most heap allocated at once during Phase 1 per cached message.
//
// Expected: Phase 1 scales with Filter threads (4 at least 3 times one on 4 free cores), and
// with one Filter it costs at most about twice the bare parse.
#include "md_message_reader.h"
#include "program_driver.h"
#include "replay_messages.h"

#include <MD_Message.h>
#include <vorn_Logger.h>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- Heap accounting by usable size, on only while g_track is set.

namespace {
std::atomic<bool> g_track{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void count_in(void* p)
{
    if (p == nullptr || !g_track.load(std::memory_order_relaxed))
        return;
    const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                         static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

void count_out(void* p)
{
    if (p != nullptr && g_track.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
} // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size)
{
    void* p = __libc_malloc(size);
    count_in(p);
    return p;
}
void* calloc(size_t count, size_t size)
{
    void* p = __libc_calloc(count, size);
    count_in(p);
    return p;
}
void* realloc(void* p, size_t size)
{
    count_out(p);
    void* q = __libc_realloc(p, size);
    // A failed realloc leaves the old block in place.
    count_in(q != nullptr || size == 0 ? q : p);
    return q;
}
void free(void* p)
{
    count_out(p);
    __libc_free(p);
}
}

namespace {

constexpr size_t LINES = 1000000;
constexpr size_t TOPICS = 1000;

// Deterministic, so that every run measures the same file.
struct Lcg {
    uint64_t state = 0x2545F4914F6CDD1DULL;
    uint64_t next(uint64_t bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    }
};

// A recorded file of quotes and trades, kept for the whole run and removed at exit.
struct Recording {
    std::filesystem::path dir;
    std::string file;
    std::vector<std::string> lines;
    size_t bytes = 0;

    Recording()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "replay-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        file = (dir / "phase1.json").string();
        Lcg rng;
        std::vector<uint64_t> seq(TOPICS, 0);
        lines.reserve(LINES);
        for (size_t i = 0; i < LINES; ++i) {
            const size_t topic = rng.next(TOPICS);
            const uint64_t ns = 1773153000000000000ULL + i * 7919;
            char line[512];
            const int n =
                rng.next(10) < 3
                    ? std::snprintf(
                          line, sizeof line,
                          R"({"PRODUCT":"%zu","SECURITY_TYPE":"EQ","ISO_CODE":"US",)"
                          R"("VENDOR_SYMBOL":"S%04zu","QVD_SEQ_NUM":"%llu","MSG_TYPE":"T",)"
                          R"("LAST_PRICE":"%llu.%02llu","LAST_SIZE":"%llu","LAST_EXCHANGE":"XNYS",)"
                          R"("LAST_TIME":"%llu","TRADE_ID":"%zu","TRADE_CONDITION":"@",)"
                          R"("TOTAL_VOLUME":"%zu","EXCHANGE_TIME":"%llu"})",
                          1 + topic % 4, topic, static_cast<unsigned long long>(++seq[topic]),
                          static_cast<unsigned long long>(10 + rng.next(500)),
                          static_cast<unsigned long long>(rng.next(100)),
                          static_cast<unsigned long long>(100 * (1 + rng.next(40))),
                          static_cast<unsigned long long>(ns), 1000000 + i, i * 100,
                          static_cast<unsigned long long>(ns))
                    : std::snprintf(
                          line, sizeof line,
                          R"({"PRODUCT":"%zu","SECURITY_TYPE":"EQ","ISO_CODE":"US",)"
                          R"("VENDOR_SYMBOL":"S%04zu","QVD_SEQ_NUM":"%llu","MSG_TYPE":"Q",)"
                          R"("BID_PRICE":"%llu.%02llu","BID_SIZE":"%llu","ASK_PRICE":"%llu.%02llu",)"
                          R"("ASK_SIZE":"%llu","BID_TIME":"%llu","ASK_TIME":"%llu",)"
                          R"("EXCHANGE_TIME":"%llu"})",
                          1 + topic % 4, topic, static_cast<unsigned long long>(++seq[topic]),
                          static_cast<unsigned long long>(10 + rng.next(500)),
                          static_cast<unsigned long long>(rng.next(100)),
                          static_cast<unsigned long long>(100 * (1 + rng.next(40))),
                          static_cast<unsigned long long>(10 + rng.next(500)),
                          static_cast<unsigned long long>(rng.next(100)),
                          static_cast<unsigned long long>(100 * (1 + rng.next(40))),
                          static_cast<unsigned long long>(ns), static_cast<unsigned long long>(ns),
                          static_cast<unsigned long long>(ns));
            lines.emplace_back(line, static_cast<size_t>(n));
        }
        std::ofstream out(file, std::ios::binary);
        for (const std::string& l : lines) {
            out << l << '\n';
            bytes += l.size() + 1;
        }
    }
    ~Recording()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Recording& recording()
{
    static Recording r;
    return r;
}

// Seconds for one single-threaded parse of every line, measured once per run.
double parse_seconds()
{
    static const double seconds = [] {
        const Recording& r = recording();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& line : r.lines) {
            rapidjson::Document doc;
            doc.Parse(line.data(), line.size());
            benchmark::DoNotOptimize(doc.HasParseError());
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

replay::ProgramArguments arguments(size_t filters)
{
    replay::ProgramArguments a;
    a.m_field_map_path = TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt";
    a.m_white_list_path = TICKWIRE_SOURCE_DIR "/data/sample_white_list.xml";
    a.m_file_path = {recording().file};
    a.m_replay = 1;
    a.m_speed = 1000000;
    a.m_log_level = 3;
    a.m_threads = filters;
    a.m_queue_size = 500;
    a.m_hwm = 3000000;
    a.m_ctrl_ch_port = 27000;
    a.m_pub_ch_ports = {27001};
    return a;
}

std::map<size_t, double>& seconds_by_filters()
{
    static std::map<size_t, double> s;
    return s;
}

void BM_ParseOnly(benchmark::State& state)
{
    const Recording& r = recording();
    for (auto _ : state) {
        for (const std::string& line : r.lines) {
            rapidjson::Document doc;
            doc.Parse(line.data(), line.size());
            benchmark::DoNotOptimize(doc.HasParseError());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
}

// One Filter's own work without the pipeline: each line into its raw frames, converted into
// topic and mInt frames on one thread, as a Filter does before it sends. Beside BM_ParseOnly it
// shows what the conversion adds to the parse, and beside BM_Phase1/1 what the pipeline adds.
void BM_ConvertOnly(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const Recording& r = recording();
    auto driver = std::make_unique<replay::ProgramDriver>(arguments(1));
    if (!driver->set_up_resources()) {
        state.SkipWithError("field map or white list not loaded");
        return;
    }
    MD::MD_Message::Allocator alloc;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        unsigned index = 0;
        for (const std::string& line : r.lines) {
            replay::MessageRaw raw(line, index++);
            replay::MessageFiltered filtered;
            if (!filtered.from_raw(raw.m_message, alloc)) {
                state.SkipWithError("a line did not convert");
                return;
            }
            benchmark::DoNotOptimize(filtered.msg_frames());
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
    state.counters["x_parse"] = total / static_cast<double>(state.iterations()) / parse_seconds();
}

void BM_Phase1(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const Recording& r = recording();
    const auto filters = static_cast<size_t>(state.range(0));
    const double parse = parse_seconds();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto driver = std::make_unique<replay::ProgramDriver>(arguments(filters));
        if (!driver->set_up_resources()) {
            state.SkipWithError("field map or white list not loaded");
            return;
        }
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const bool ok = driver->start_processing();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("Phase 1 failed");
            return;
        }
        driver.reset(); // releasing a million messages is not Phase 1's time
        state.ResumeTiming();
    }
    const double per_run = total / static_cast<double>(state.iterations());
    seconds_by_filters()[filters] = per_run;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
    state.counters["x_parse"] = per_run / parse;
    const auto one = seconds_by_filters().find(1);
    if (one != seconds_by_filters().end())
        state.counters["x_1filter"] = one->second / per_run;
}

void BM_CacheMemory(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    size_t cached = 0;
    int64_t cache_bytes = 0;
    int64_t peak_bytes = 0;
    for (auto _ : state) {
        auto driver = std::make_unique<replay::ProgramDriver>(arguments(4));
        if (!driver->set_up_resources()) {
            state.SkipWithError("field map or white list not loaded");
            return;
        }
        g_live = 0;
        g_peak = 0;
        g_track = true;
        const bool ok = driver->start_processing();
        g_track = false;
        if (!ok) {
            state.SkipWithError("Phase 1 failed");
            return;
        }
        cached = 0;
        for (const auto& [topic, messages] : driver->cache())
            cached += messages.size();
        cache_bytes = g_live;
        peak_bytes = g_peak;
    }
    state.counters["cache_B/msg"] = static_cast<double>(cache_bytes) / static_cast<double>(cached);
    state.counters["peak_B/msg"] = static_cast<double>(peak_bytes) / static_cast<double>(cached);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Before the timed runs: messages released by a run go back to the message library's default
// pools and are reused by the next, which would then seem to allocate nothing.
BENCHMARK(BM_CacheMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Phase1)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace
