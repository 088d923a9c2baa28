// Cost of log statements: one below the threshold (must build no text), and INFO records
// handed to the asynchronous writer that fills a log file, from several threads at once.
#include "vorn_Logger.h"
#include "vorn_log.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void BM_StatementBelowThreshold(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
    int64_t i = 0;
    for (auto _ : state) {
        VORN_DEBUG("value " << i << " of " << 3.25 << " " << std::string("text"));
        VORN_CATDEBUG(vorn::DEB_TRACE, "trace " << i);
        benchmark::DoNotOptimize(++i);
    }
    // Two statements per iteration.
    state.SetItemsProcessed(state.iterations() * 2);
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
}
BENCHMARK(BM_StatementBelowThreshold);

// Counts what reaches the file and what the writer reports lost, then writes as usual.
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_dropped{0};

void counting_sink(const vorn::Logger::Message* records, size_t count)
{
    static const std::string drop = "Log messages have been dropped. count=";
    for (size_t i = 0; i < count; ++i) {
        const std::string& m = records[i].m_msg;
        if (m.compare(0, drop.size(), drop) == 0)
            g_dropped += std::strtoull(m.c_str() + drop.size(), nullptr, 10);
        else if (m.compare(0, 7, "record ") == 0)
            ++g_written;
    }
    vorn::log_write_default(records, count);
}

std::filesystem::path g_dir;

void BM_AsyncInfoToFile(benchmark::State& state)
{
    // Threads meet at the start and at the end of the timed loop, so thread 0 can open the log
    // before anyone logs and close it (draining the queue) after everyone stopped.
    if (state.thread_index() == 0) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            state.SkipWithError("no temporary directory");
            return;
        }
        g_dir = tmpl;
        g_written = 0;
        g_dropped = 0;
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        vorn::Logger::set_log_sink(counting_sink);
        if (vorn::Logger::open((g_dir / "bench.log").string(), false) != 0) {
            state.SkipWithError("cannot open the log file");
            return;
        }
    }
    int64_t i = 0;
    for (auto _ : state)
        VORN_INFO("record " << i++ << " from a market-data component with a typical payload");
    state.SetItemsProcessed(state.iterations());

    if (state.thread_index() == 0) {
        vorn::Logger::close();
        vorn::Logger::set_log_sink(vorn::log_write_default);
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
        const double logged = static_cast<double>(g_written.load() + g_dropped.load());
        state.counters["written"] = static_cast<double>(g_written.load());
        state.counters["dropped"] = static_cast<double>(g_dropped.load());
        state.counters["dropped_pct"] = logged > 0 ? 100.0 * g_dropped.load() / logged : 0.0;
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}
BENCHMARK(BM_AsyncInfoToFile)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

} // namespace
