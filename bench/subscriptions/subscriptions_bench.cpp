// What one call costs as a function of what the consumer already holds, through the public API
// of libtickwire only, each cost also given as a ratio to its cost when nothing is held:
//
// - Replay: the real replay server (its own process) on a recording of one update for each of
//   the topics "7|EQ|G<g>|S<k>|" (a hundred symbols to a group). The consumer connects and
//   subscribes `held` topics one by one (not timed); then SAMPLE subscribes of topics not held
//   yet with NO_SNAPSHOT and SAMPLE with SNAPSHOT are timed one by one, and the destruction of
//   the consumer (replay mode has no disconnect). Every held size gets a fresh server and
//   consumer: a replay server refuses a topic it has granted before in its run. All sizes share
//   one recording (the largest size that runs, plus the samples), so the server's own cost of a
//   request, which grows with the recording, is the same at every size. Replay mode has no
//   unsubscribe and sends no snapshots (the header): the SNAPSHOT subscribes show that asking
//   for one changes nothing there, and the samples stay held, so the last of them run with up
//   to 2 * SAMPLE more held than the size says (most visible at 0).
// - Live: the fake of the live service (test-support/fake_live_server, a Python program) in a
//   fresh process for every size. The consumer authenticates, connects, logs in and subscribes
//   `held` topics with NO_SNAPSHOT (not timed); then SAMPLE subscribes of other topics and the
//   SAMPLE unsubscribes of them are timed, the same with SNAPSHOT, then one disconnect and the
//   destruction. The fake answers each request in Python, so its own cost is part of each
//   figure, and a part of the growth when it slows with what it holds.
// - Callbacks: a consumer in replay mode that never connects, holding `callbacks` data
//   callbacks with distinct prefixes (registered, not timed); then SAMPLE register_callback and
//   SAMPLE unregister_callback of other prefixes are timed one by one, and DISPATCH_CALLS idle
//   dispatch(0) (nothing is ever queued). Each callback takes a descriptor, so the soft limit on
//   descriptors is raised to the hard one; a size that does not fit under it is not run and
//   says so.
//
// Counters: the cost of one call (<op>_us, or _ms), its ratio to the same cost at size 0 of the
// same benchmark (<op>_x_at_0, shown only when size 0 ran first in the same program run), the
// size held, and how long building it took (build_s, not timed). The manual time of a case is
// the sum of its timed calls. rss_mb_added: what the process's resident set grew by while the held
// subscriptions were made (the replay server's is its own process).
//
// Building the state is what takes long while a call's cost grows with what is held (the cube
// of the size for the whole build): TICKWIRE_BENCH_MAX_HELD=<n> leaves out the held sizes above
// n, in both the replay and live cases. The live cases bind 127.0.0.1:443 as the tests do (the
// fake's login stand-in) and wait for it to come free: on a machine where tests run at the same
// time, run this program in a network namespace of its own (unshare -n, with lo up).
//
// Every wait has a deadline: a server that does not start, or a call that fails, ends the case
// with an error rather than waiting.
#include "replay_process.h"
#include "stream_client.h"

#include "FakeLiveServer.h"

#include <tickwire/Error.h>
#include <tickwire/FEConsumer.h>
#include <tickwire/FEConsumerOptions.h>
#include <tickwire/LogMessage.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bench_support;
using Korvane::Datafeed::Error;
using Korvane::Datafeed::FEConsumer;
using Korvane::Datafeed::FEConsumerOptions;
using tickwire_test::FakeLiveServer;
using Clock = std::chrono::steady_clock;

const std::vector<long> HELD = {0, 1000, 4000, 8000, 16000};
const std::vector<long> CALLBACKS = {0, 250, 1000, 2000, 4000};
// Timed calls of each kind per case: enough to average out a single slow call, few enough that a
// case at the largest size on code whose cost grows still ends in minutes.
constexpr long SAMPLE = 100;
constexpr long DISPATCH_CALLS = 500;
// Seconds a blocking call may take. Where a call's cost grows with what is held it may take far
// longer than usual: a live disconnect with 4,000 held has taken two minutes.
constexpr unsigned CALL_TIMEOUT = 3600;

constexpr const char* FIELD_MAP = TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt";
constexpr const char* WHITE_LIST = TICKWIRE_SOURCE_DIR "/data/sample_white_list.xml";

// The largest held size to run: TICKWIRE_BENCH_MAX_HELD, else all of them.
long max_held()
{
    static const long limit = [] {
        const char* text = std::getenv("TICKWIRE_BENCH_MAX_HELD");
        return text == nullptr || *text == '\0' ? HELD.back() : std::strtol(text, nullptr, 10);
    }();
    return limit;
}

// This process's resident set, in MB; 0 when /proc does not say.
double resident_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

// Whether the case is left out for its held size, said in the case's own row.
bool skipped_above_max_held(benchmark::State& state, long held)
{
    if (held <= max_held())
        return false;
    state.SkipWithError(("not run: above TICKWIRE_BENCH_MAX_HELD=" + std::to_string(max_held())).c_str());
    return true;
}

// The k-th topic of the recording (and of the live cases).
std::string topic(long k) { return "7|EQ|G" + std::to_string(k / 100) + "|S" + std::to_string(k) + "|"; }

// Distinct callback prefixes beside those of topic(): they never overlap a held one.
std::string extra_prefix(long i) { return "8|EQ|R" + std::to_string(i) + "|"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(const Error& e, const std::string& what)
{
    if (e != Error::NoError)
        throw std::runtime_error(what + ": code " + std::to_string(e.code()) + " " + e.description());
}

// The library's errors, on stderr: its warnings include one for each replay subscribe that asks
// for a snapshot, and the others would only slow the run.
void log_errors(const Korvane::Datafeed::LogMessage* records, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (records[i].get_level() >= 4)
            std::cerr << records[i].get_filename() << ':' << records[i].get_line_number() << ' '
                      << records[i].get_text() << '\n';
}

void on_data(const std::string&, MD::MD_Message&, void*) {}

// Costs at size 0 by benchmark and operation, for the ratios of the sizes that follow.
std::map<std::string, double>& at_zero()
{
    static std::map<std::string, double> costs;
    return costs;
}

// Sets the cost counter of an operation and its ratio to size 0.
void report(benchmark::State& state, const std::string& bench, const std::string& op, const std::string& unit,
            double cost, long size)
{
    state.counters[op + "_" + unit] = cost;
    const std::string key = bench + "/" + op;
    if (size == 0)
        at_zero()[key] = cost;
    const auto zero = at_zero().find(key);
    if (zero != at_zero().end() && zero->second > 0)
        state.counters[op + "_x_at_0"] = cost / zero->second;
}

// Runs call for each i in [first, first + count) and returns the mean seconds of one.
double mean_call(long first, long count, const std::function<void(long)>& call)
{
    const auto start = Clock::now();
    for (long i = first; i < first + count; ++i)
        call(i);
    return seconds_since(start) / static_cast<double>(count);
}

// A working directory of its own for the case: the consumer reads ./etc and writes its
// authentication state there. The previous directory is restored on the way out.
class WorkingDirectory {
public:
    WorkingDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "subscriptions-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary directory");
        m_path = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_path);
    }
    ~WorkingDirectory()
    {
        std::error_code ec;
        std::filesystem::current_path(m_previous, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

// ---- Replay -----------------------------------------------------------------------------------

// The recording: one update of each topic a replay case may subscribe, in the JSON lines the
// server reads.
struct Recording {
    std::filesystem::path dir;
    std::filesystem::path file;
    long topics = 0;

    Recording()
        : dir(std::filesystem::temp_directory_path() / ("subscriptions-bench-" + std::to_string(::getpid())))
    {
        long largest = 0;
        for (const long held : HELD)
            if (held <= max_held())
                largest = held;
        topics = largest + 2 * SAMPLE;
        std::filesystem::create_directories(dir);
        file = dir / "recording.json";
        std::ofstream out(file);
        for (long k = 0; k < topics; ++k)
            out << R"({"PRODUCT":"7","SECURITY_TYPE":"EQ","ISO_CODE":"G)" << k / 100 << R"(","VENDOR_SYMBOL":"S)"
                << k << R"(","QVD_SEQ_NUM":"0","MSG_TYPE":"Q","SYMBOL":"S)" << k
                << R"(","LAST_PRICE":"184.17","LAST_SIZE":"2400"})" << '\n';
        if (!out)
            throw std::runtime_error("cannot write " + file.string());
    }
    ~Recording() { std::filesystem::remove_all(dir); }
};

const Recording& recording()
{
    static const Recording r;
    return r;
}

struct ReplayServer {
    uint16_t control = 0;
    std::unique_ptr<ReplayProcess> process;
};

ReplayServer start_replay_server()
{
    const Recording& rec = recording();
    ReplayServer server;
    server.control = free_port();
    const uint16_t publisher = free_port();
    server.process = std::make_unique<ReplayProcess>(
        REPLAY_PROGRAM,
        std::vector<std::string>{"-m", FIELD_MAP, "-w", WHITE_LIST, "-f", rec.file.string(), "-t", "2", "-r", "1",
                                 "-s", "500000", "-c", std::to_string(server.control), "-p",
                                 std::to_string(publisher)},
        (rec.dir / ("server-" + std::to_string(server.control) + ".log")).string());
    server.process->wait_for("Starting Phase 2: streaming", std::chrono::seconds(120));
    return server;
}

// Subscribes the first `held` topics one by one (not timed); counts how long that took and what
// it added to the resident set.
void hold_topics(benchmark::State& state, FEConsumer& consumer, long held)
{
    const double resident_before = resident_mb();
    const auto build = Clock::now();
    for (long k = 0; k < held; ++k)
        check(consumer.subscribe(topic(k), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME), "subscribe " + topic(k));
    state.counters["build_s"] = seconds_since(build);
    state.counters["rss_mb_added"] = resident_mb() - resident_before;
}

void BM_ReplaySubscribe(benchmark::State& state)
{
    const long held = state.range(0);
    if (skipped_above_max_held(state, held))
        return;
    FEConsumer::set_logging_callback(log_errors);
    try {
        const ReplayServer server = start_replay_server();
        FEConsumerOptions options;
        options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:" + std::to_string(server.control));
        auto consumer = std::make_unique<FEConsumer>(options);
        consumer->timeout_sec(CALL_TIMEOUT);
        check(consumer->connect(), "connect");
        hold_topics(state, *consumer, held);

        // Topics past the largest held size: never held by any case.
        const long first = recording().topics - 2 * SAMPLE;
        double subscribe = 0, snapshot_subscribe = 0, destroy = 0;
        for (auto _ : state) {
            subscribe = mean_call(first, SAMPLE, [&](long k) {
                check(consumer->subscribe(topic(k), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME),
                      "subscribe " + topic(k));
            });
            snapshot_subscribe = mean_call(first + SAMPLE, SAMPLE, [&](long k) {
                check(consumer->subscribe(topic(k), FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME),
                      "subscribe with a snapshot " + topic(k));
            });
            const auto start = Clock::now();
            consumer.reset();
            destroy = seconds_since(start);
            state.SetIterationTime((subscribe + snapshot_subscribe) * SAMPLE + destroy);
        }
        state.counters["held"] = static_cast<double>(held);
        report(state, "replay", "sub", "us", subscribe * 1e6, held);
        report(state, "replay", "snap_sub", "us", snapshot_subscribe * 1e6, held);
        report(state, "replay", "destroy", "ms", destroy * 1e3, held);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// ---- Live -------------------------------------------------------------------------------------

void BM_LiveSubscribe(benchmark::State& state)
{
    const long held = state.range(0);
    if (skipped_above_max_held(state, held))
        return;
    FEConsumer::set_logging_callback(log_errors);
    try {
        const WorkingDirectory dir;
        FakeLiveServer server;
        if (!server.skip_reason().empty())
            throw std::runtime_error("not run: the fake live service cannot run here: " + server.skip_reason());
        auto consumer = std::make_unique<FEConsumer>(FEConsumerOptions());
        consumer->timeout_sec(CALL_TIMEOUT);
        check(consumer->authenticate(server.auth_host(), FakeLiveServer::k_user, FakeLiveServer::k_serial,
                                     FakeLiveServer::k_key_id, FakeLiveServer::k_key, "0", dir.path().string(), true),
              "authenticate");
        check(consumer->connect(), "connect");
        check(consumer->log_in(false), "log_in");
        hold_topics(state, *consumer, held);

        // Topics no case holds; a live topic may be subscribed again once unsubscribed, but each
        // kind takes its own, so that nothing of one kind is still under way in the next.
        const long first = HELD.back();
        double subscribe = 0, unsubscribe = 0, snapshot_subscribe = 0, snapshot_unsubscribe = 0;
        double disconnect = 0, destroy = 0;
        for (auto _ : state) {
            subscribe = mean_call(first, SAMPLE, [&](long k) {
                check(consumer->subscribe(topic(k), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME),
                      "subscribe " + topic(k));
            });
            unsubscribe = mean_call(first, SAMPLE, [&](long k) {
                check(consumer->unsubscribe(topic(k)), "unsubscribe " + topic(k));
            });
            snapshot_subscribe = mean_call(first + SAMPLE, SAMPLE, [&](long k) {
                check(consumer->subscribe(topic(k), FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME),
                      "subscribe with a snapshot " + topic(k));
            });
            snapshot_unsubscribe = mean_call(first + SAMPLE, SAMPLE, [&](long k) {
                check(consumer->unsubscribe(topic(k)), "unsubscribe after a snapshot " + topic(k));
            });
            auto start = Clock::now();
            check(consumer->disconnect(), "disconnect");
            disconnect = seconds_since(start);
            start = Clock::now();
            consumer.reset();
            destroy = seconds_since(start);
            state.SetIterationTime((subscribe + unsubscribe + snapshot_subscribe + snapshot_unsubscribe) * SAMPLE +
                                   disconnect + destroy);
        }
        state.counters["held"] = static_cast<double>(held);
        report(state, "live", "sub", "us", subscribe * 1e6, held);
        report(state, "live", "unsub", "us", unsubscribe * 1e6, held);
        report(state, "live", "snap_sub", "us", snapshot_subscribe * 1e6, held);
        report(state, "live", "snap_unsub", "us", snapshot_unsubscribe * 1e6, held);
        report(state, "live", "disconnect", "ms", disconnect * 1e3, held);
        report(state, "live", "destroy", "ms", destroy * 1e3, held);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// ---- Callbacks --------------------------------------------------------------------------------

// The soft limit on descriptors raised to the hard one, once; returns the limit in force.
rlim_t descriptor_limit()
{
    static const rlim_t limit = [] {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
            return rlim_t{0};
        if (r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &r);
            (void)::getrlimit(RLIMIT_NOFILE, &r);
        }
        return r.rlim_cur;
    }();
    return limit;
}

void BM_Callbacks(benchmark::State& state)
{
    const long callbacks = state.range(0);
    const rlim_t limit = descriptor_limit();
    FEConsumer::set_logging_callback(log_errors);
    try {
        FEConsumerOptions options;
        // Never connected: register, unregister and dispatch work without a server.
        options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:" + std::to_string(free_port()));
        FEConsumer consumer(options);
        const auto build = Clock::now();
        for (long k = 0; k < callbacks; ++k) {
            int fd = -1;
            const Error e = consumer.register_callback(topic(k), on_data, nullptr, fd);
            if (e != Error::NoError)
                throw std::runtime_error("not run: register_callback " + std::to_string(k + 1) + " of " +
                                         std::to_string(callbacks) + " failed (descriptor limit " +
                                         std::to_string(limit) + "): code " + std::to_string(e.code()) + " " +
                                         e.description());
        }
        const double build_s = seconds_since(build);

        double registering = 0, unregistering = 0, dispatching = 0;
        for (auto _ : state) {
            registering = mean_call(0, SAMPLE, [&](long i) {
                int fd = -1;
                check(consumer.register_callback(extra_prefix(i), on_data, nullptr, fd),
                      "register_callback " + extra_prefix(i) + " (descriptor limit " + std::to_string(limit) + ")");
            });
            unregistering = mean_call(0, SAMPLE, [&](long i) {
                check(consumer.unregister_callback(extra_prefix(i)), "unregister_callback " + extra_prefix(i));
            });
            dispatching = mean_call(0, DISPATCH_CALLS, [&](long) { check(consumer.dispatch(0), "dispatch"); });
            state.SetIterationTime((registering + unregistering) * SAMPLE + dispatching * DISPATCH_CALLS);
        }
        state.counters["callbacks"] = static_cast<double>(callbacks);
        state.counters["build_s"] = build_s;
        report(state, "callbacks", "register", "us", registering * 1e6, callbacks);
        report(state, "callbacks", "unregister", "us", unregistering * 1e6, callbacks);
        report(state, "callbacks", "dispatch", "us", dispatching * 1e6, callbacks);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void held_sizes(benchmark::internal::Benchmark* b)
{
    for (const long held : HELD)
        b->Arg(held);
}

void callback_counts(benchmark::internal::Benchmark* b)
{
    for (const long callbacks : CALLBACKS)
        b->Arg(callbacks);
}

} // namespace

// Size 0 of each comes first: the ratios of the larger sizes are to it.
BENCHMARK(BM_Callbacks)->ArgNames({"callbacks"})->Apply(callback_counts)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaySubscribe)->ArgNames({"held"})->Apply(held_sizes)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveSubscribe)->ArgNames({"held"})->Apply(held_sizes)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
