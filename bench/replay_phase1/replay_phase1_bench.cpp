// Phase 1 of the replay server on the bundled sample generator's recording scaled up to 2.4
// million lines over 12 topics (data/generate_sample.py --scale 750, generated at the start of
// the run; REPLAY_BENCH_SCALE sets another scale): the whole pipeline (File thread, Filter
// threads, File Market Data thread) into the topic cache, with 1, 2, 4 and 8 Filter threads,
// through ProgramDriver::start_processing as the program runs it. The baseline parses the same
// lines in place with RapidJSON on one thread and does nothing else; it runs right before and
// right after every timed run, and each ratio is over the mean of those two.
//
// Counters: items_per_second (lines/s) and bytes_per_second (of the recorded files);
// "x_parse", the median over the iterations of the time of Phase 1 (or of BM_ConvertOnly, one
// Filter's conversion alone) over the time of the adjacent parse; "x_1filter", the speed-up
// over one Filter thread (the ratio of the two x_parse). BM_CacheMemory runs Phase 1 once
// more: "messages" cached, "cache_B/msg", the heap the cache holds per message (its blocks,
// references and topics), "encoded_B/msg", the encoded size of a message, "x_encoded", the
// one over the other, "x_bound", the cache over 1.5 times the encoded bytes plus 16 bytes per
// message (at most 1 is the goal), and "peak_B/msg", the most heap allocated at once during
// Phase 1 per cached message (every allocation counted, through malloc and operator new alike;
// counting is off in the timed runs).
//
// Goals: with one Filter Phase 1 costs at most 2.5 times the bare parse; 4 Filters at least 3
// times as fast as one on 4 free cores.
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

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

// Aligned blocks too: they are given back through free, which would take them off the count
// without their having been counted.
int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    count_in(p);
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t size)
{
    void* p = __libc_memalign(alignment, size);
    count_in(p);
    return p;
}
void* memalign(size_t alignment, size_t size)
{
    return aligned_alloc(alignment, size);
}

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

// The C++ library's own operator new reaches the C library's allocator without passing
// through the malloc above, so that whatever was made with new (the cache's blocks, every
// container) went uncounted: replaced here, it allocates through that malloc.
void* operator new(size_t size)
{
    if (void* p = malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t align)
{
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<size_t>(align)),
                       size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t align)
{
    return operator new(size, align);
}
void operator delete(void* p) noexcept
{
    free(p);
}
void operator delete[](void* p) noexcept
{
    free(p);
}
void operator delete(void* p, size_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    free(p);
}

namespace {

// The bundled sample generator's recording, scaled up: 2.4 million lines over 12 topics at the
// default scale (REPLAY_BENCH_SCALE overrides it), the form and size of a real day's.
constexpr int DEFAULT_SCALE = 750;

int scale()
{
    const char* text = std::getenv("REPLAY_BENCH_SCALE");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : DEFAULT_SCALE;
}

// The recording's two files, kept for the whole run and removed at exit, and their lines.
struct Recording {
    std::filesystem::path dir;
    std::vector<std::string> files;
    std::vector<std::string> lines;
    size_t bytes = 0;

    Recording()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "replay-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
        const std::string command = "/usr/bin/python3 " TICKWIRE_SOURCE_DIR
                                    "/data/generate_sample.py --scale " +
                                    std::to_string(scale()) + " --out " + dir.string();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "the sample generator failed: %s\n", command.c_str());
            std::abort();
        }
        for (const char* name : {"sample_md_1.json", "sample_md_2.json"}) {
            files.push_back((dir / name).string());
            std::ifstream in(files.back(), std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                bytes += line.size() + 1;
                if (!line.empty())
                    lines.push_back(std::move(line));
            }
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

// Seconds for one single-threaded in-place parse of every line (each copied into a buffer and
// parsed there, as a Filter does), and nothing else: the baseline of every ratio. Measured
// again beside each measurement, so that a ratio compares two times taken under the same load.
double parse_seconds()
{
    const Recording& r = recording();
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& line : r.lines) {
        text.assign(line);
        rapidjson::Document doc;
        doc.ParseInsitu(text.data());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

replay::ProgramArguments arguments(size_t filters)
{
    replay::ProgramArguments a;
    a.m_field_map_path = TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt";
    a.m_white_list_path = TICKWIRE_SOURCE_DIR "/data/sample_white_list.xml";
    a.m_file_path = recording().files;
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

// Phase 1's time over the adjacent parse's, by Filter threads.
std::map<size_t, double>& ratio_by_filters()
{
    static std::map<size_t, double> s;
    return s;
}

void BM_ParseOnly(benchmark::State& state)
{
    const Recording& r = recording();
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_seconds());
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
    replay::MDMessageReader::NameCache names; // as a Filter thread holds one
    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = parse_seconds();
        state.ResumeTiming();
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
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        ratios.push_back(2 * took / (before + parse_seconds()));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
    state.counters["x_parse"] = median(ratios);
}

void BM_Phase1(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const Recording& r = recording();
    const auto filters = static_cast<size_t>(state.range(0));
    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = parse_seconds();
        auto driver = std::make_unique<replay::ProgramDriver>(arguments(filters));
        if (!driver->set_up_resources()) {
            state.SkipWithError("field map or white list not loaded");
            return;
        }
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const bool ok = driver->start_processing();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("Phase 1 failed");
            return;
        }
        driver.reset(); // releasing the cache is not Phase 1's time
        ratios.push_back(2 * took / (before + parse_seconds()));
        state.ResumeTiming();
    }
    const double ratio = median(ratios);
    ratio_by_filters()[filters] = ratio;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.bytes));
    state.counters["x_parse"] = ratio;
    // Both ratios are over a parse measured beside them, so the speed-up holds under a load
    // that changed between the two cases.
    const auto one = ratio_by_filters().find(1);
    if (one != ratio_by_filters().end())
        state.counters["x_1filter"] = one->second / ratio;
}

void BM_CacheMemory(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    size_t cached = 0;
    size_t cache_bytes = 0;
    size_t encoded_bytes = 0;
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
        cache_bytes = 0;
        encoded_bytes = 0;
        for (const auto& [topic, messages] : driver->cache()) {
            cached += messages.size();
            cache_bytes += messages.memory_bytes() + topic.capacity();
            for (size_t i = 0; i < messages.size(); ++i)
                encoded_bytes += messages.bytes_size(i);
        }
        peak_bytes = g_peak;
    }
    const auto per_message = [&](double bytes) { return bytes / static_cast<double>(cached); };
    state.counters["messages"] = static_cast<double>(cached);
    state.counters["cache_B/msg"] = per_message(static_cast<double>(cache_bytes));
    state.counters["encoded_B/msg"] = per_message(static_cast<double>(encoded_bytes));
    state.counters["x_encoded"] =
        static_cast<double>(cache_bytes) / static_cast<double>(encoded_bytes);
    // The bound the cache is held to: 1.5 times the encoded bytes and 16 bytes per message.
    state.counters["x_bound"] = static_cast<double>(cache_bytes) /
                                (1.5 * static_cast<double>(encoded_bytes) + 16.0 * cached);
    state.counters["peak_B/msg"] = per_message(static_cast<double>(peak_bytes));
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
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
