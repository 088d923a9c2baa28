// The whole system: the replay server (the real program, in its own process, on a small recording
// generated here) to the data callback of an application of libtickwire in replay mode (public API
// only: options with the replay host, connect, subscribe, register_callback, a dispatch loop), on
// one and on four topics, under the default notify limits and with no high-water mark set on the
// consumer.
//
// Per case and round:
// - the consumer run: messages/s in the callback from the first to the last, the updates sent
//   that never reached the callback, the process's resident memory while the consumer runs, and
//   the latency from the send time in a message's header (the wall clock when the server made
//   the update) to its callback, for every message: the consumer puts that send time into the
//   message's MSG_GENESIS field before it queues the message, and the callback reads it there.
// - the server run: a plain client of a fresh server process (the same program, recording and
//   arguments) on the topics of the case, subscribing as a minimal client does (a DEALER on the
//   control port, an XSUB on the granted port; bench/support/stream_client.h) and reading every
//   message's send time and sequence field, with the consumer run's end rule and guards. The
//   server's publisher thread is what limits the consumer: it is saturated while the consumer's
//   own threads have room to spare. So the server's speed to a client that does next to nothing
//   bounds the consumer's rate, and the consumer's rate over this one (x_server) shows whether
//   the consumer keeps up with its server, which x_raw alone cannot tell.
// - the baseline in the same round: a plain XPUB to an XSUB (bench/support/raw_stream.h) sending
//   as many messages as the server sent, of the frames the server streams: the recording
//   converted and cached as the server does it, the topics of the case in turn. The sender puts
//   its send time into each header and the receiver reads it, so all three latencies are one
//   way from the same stamp.
// The server has no pacing (its speed option only sizes its publisher ports) and its XPUB never
// drops, so it runs as fast as its client reads. The consumer is given no high-water mark (its
// sockets keep ZeroMQ's default and the queues between its threads have no bound), so it holds
// updates rather than dropping them, and when it falls behind TCP back-pressure slows the server
// down. So nothing may be lost, and the memory the consumer takes while it keeps up is part of
// the result. A client's run ends when the last update of every topic has arrived; should one
// be lost anyway, when nothing has arrived for a second after the server has logged that it
// sent everything.
//
// Counters: medians over the rounds of consumer and raw messages/s and their ratio (x_raw,
// target >= 0.8), of the plain client's messages/s (server_msg/s) and the consumer's over it in
// the same round (x_server; near 1 when the consumer keeps up with its server), of the updates
// lost by the consumer (sent minus delivered; must be 0), of the peak resident memory of the
// process during the consumer's run (rss_MB) and its growth over what the process held just
// before the consumer was made (rss_growth_MB), and of p50, p99 and p99.9 latency of the
// consumer and the baseline in microseconds with the consumer's p50 over the raw p50
// (p50_x_raw), and the plain client's p50 (server_p50_us).
//
// Until a client reaches a replay server, connect, a subscription or the first message fails by
// its deadline and the case ends with an error rather than waiting.
#include "cached_frames.h"
#include "latency_histogram.h"
#include "raw_stream.h"
#include "replay_process.h"
#include "stream_client.h"

#include "cache.h"
#include "md_message_reader.h"

#include <MD_Message.h>
#include <MD_mInt.h>
#include <tickwire/Error.h>
#include <tickwire/FEConsumer.h>
#include <tickwire/FEConsumerOptions.h>
#include <tickwire/LogMessage.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <unistd.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace bench_support;
using Korvane::Datafeed::Error;
using Korvane::Datafeed::FEConsumer;
using Korvane::Datafeed::FEConsumerOptions;

constexpr int LINES = 1000;          // recorded updates per topic
constexpr uint64_t MESSAGES = 1000000; // per case and round, over all its topics
// The high-water mark of the server (its publisher sends up to five times as many) and of the
// baseline's sockets; the consumer has none. Kept small: the stream is unpaced, so the queues run
// full and their depth, not the code on the path, would otherwise make most of the latency.
constexpr int HWM = 1000;
// The server's and the consumer's field map and the server's white list.
constexpr const char* FIELD_MAP = TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt";
constexpr const char* WHITE_LIST = TICKWIRE_SOURCE_DIR "/data/sample_white_list.xml";
constexpr uint16_t SEQ_FIELD = 6;        // QVD_SEQ_NUM in the field map
constexpr uint16_t GENESIS_FIELD = 1409; // MSG_GENESIS, INT64 in the field map
constexpr int ROUNDS = 3;
const std::vector<std::string> TOPICS = {"1|EQ|US|ACMX|", "1|EQ|US|ZEPH|", "1|EQ|US|ORLN|", "1|EQ|US|VTRK|"};
// No message for this long ends a case; so does a whole run that takes longer than the other.
constexpr std::chrono::seconds SILENCE{10};
// No message for this long once the server has sent everything ends the consumer's run.
constexpr std::chrono::seconds QUIET{1};
// The server's log line when it has sent all updates of a topic.
const std::string FINISHED = "has finished replaying";
constexpr std::chrono::seconds RUN_LIMIT{120};

// The notify-queue limits of a fresh process.
constexpr unsigned long DEFAULT_MESSAGE_LIMIT = 100;
constexpr int DEFAULT_TIME_LIMIT_MS = 10;
// How often the dispatch loop samples the resident memory, should the kernel not let the peak be
// reset; often enough to see a queue's growth, rare enough to cost nothing next to the dispatch.
constexpr std::chrono::milliseconds RSS_SAMPLE{20};

// VmRSS and VmHWM of this process in kB, read without the heap so that a sample does not move
// what it measures; 0 for one the kernel does not give.
struct Resident {
    uint64_t rss_kb = 0;
    uint64_t peak_kb = 0;
};

Resident resident()
{
    Resident r;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r;
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return r;
    text[got] = '\0';
    const auto field = [&](const char* name) -> uint64_t {
        const char* at = std::strstr(text, name);
        return at == nullptr ? 0 : std::strtoull(at + std::strlen(name), nullptr, 10);
    };
    r.rss_kb = field("VmRSS:");
    r.peak_kb = field("VmHWM:");
    return r;
}

// Sets VmHWM back to the present VmRSS, so that it shows the peak of what follows alone (what
// the process held before, the baseline's buffers included, is not counted twice); false where
// the kernel refuses, and then only sampling sees the peak.
bool reset_peak_rss()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

// A recording of LINES updates of each topic, interleaved, in the JSON lines the server reads.
struct Recording {
    std::filesystem::path dir;
    std::filesystem::path file;

    Recording()
        : dir(std::filesystem::temp_directory_path() / ("end-to-end-bench-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir);
        file = dir / "recording.json";
        std::ofstream out(file);
        for (int i = 0; i < LINES; ++i) {
            for (const std::string& topic : TOPICS) {
                const std::string symbol = topic.substr(8, 4);
                out << R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":")" << symbol
                    << R"(","QVD_SEQ_NUM":")" << i << R"(","MSG_TYPE":"Q","SYMBOL":")" << symbol
                    << R"(","BID_PRICE":")" << 184.16 + i * 0.01 << R"(","BID_SIZE":")" << 100 * (i % 50)
                    << R"(","ASK_PRICE":")" << 184.18 + i * 0.01 << R"(","ASK_SIZE":")" << 200 * (i % 30)
                    << R"(","LAST_PRICE":")" << 184.17 + i * 0.01 << R"(","LAST_SIZE":"2400","TRADE_ID":")"
                    << 1000000 + i << "\"}\n";
            }
        }
    }
    ~Recording() { std::filesystem::remove_all(dir); }
};

const Recording& recording()
{
    static const Recording r;
    return r;
}

// The baseline's frames: the recording converted line by line as the server's Filter threads
// convert it (the field map and white list of the server's command line), kept in a topic cache
// as the server keeps it. The field map loaded here is the consumer's too.
const replay::Cache& recorded_cache()
{
    static const replay::Cache cache = [] {
        if (!replay::MDMessageReader::set_field_map(FIELD_MAP) ||
            !replay::MDMessageReader::create_filter(WHITE_LIST))
            throw std::runtime_error("cannot load the field map or the white list");
        replay::Cache built;
        std::ifstream in(recording().file);
        std::string line;
        while (std::getline(in, line)) {
            rapidjson::Document json;
            json.Parse(line.c_str());
            std::string topic;
            std::unique_ptr<MD::MD_Message> message = std::make_unique<MD::mInt>(false);
            if (json.HasParseError() || !replay::MDMessageReader::build_topic(json, topic) ||
                !replay::MDMessageReader::create_md_message(json, message))
                throw std::runtime_error("cannot convert the recorded line " + line);
            built[topic].push_back(message);
        }
        return built;
    }();
    return cache;
}

// What the data callbacks write; only the dispatching thread touches it.
struct Delivery {
    LatencyHistogram* latency = nullptr;
    uint64_t total = 0;
    uint64_t unstamped = 0;
    // Topics whose last update has arrived.
    size_t finished = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
};

// The closure of one topic's callback. The server numbers a topic's updates from 0 as it sends
// them, so the last one is known.
struct TopicDelivery {
    Delivery* all = nullptr;
    int last_sequence = 0;
};

// The consumer's worker replaces MSG_GENESIS of every live update with the send time of its
// header before it is queued, so the callback can take the latency on its own.
void on_data(const std::string&, MD::MD_Message& message, void* closure)
{
    auto* topic = static_cast<TopicDelivery*>(closure);
    Delivery* s = topic->all;
    const int64_t now = wall_ns();
    const auto steady = std::chrono::steady_clock::now();
    int64_t sent = 0;
    if (message.getInt64(GENESIS_FIELD, sent))
        s->latency->record(now - sent);
    else
        ++s->unstamped;
    int sequence = -1;
    if (message.getInt(SEQ_FIELD, sequence) && sequence == topic->last_sequence)
        ++s->finished;
    if (s->total == 0)
        s->first = steady;
    s->last = steady;
    ++s->total;
}

// How many topics the server has sent in full, by its log.
size_t finished_topics(const ReplayProcess& server)
{
    const std::string log = server.log_text();
    size_t count = 0;
    for (size_t at = log.find(FINISHED); at != std::string::npos; at = log.find(FINISHED, at + 1))
        ++count;
    return count;
}

// A fresh server of the recording, streaming once it is ready: the same program and arguments
// for every client, so that the runs of a round differ only in the client.
struct Server {
    uint16_t control = 0;
    uint16_t publisher = 0;
    std::unique_ptr<ReplayProcess> process;
};

Server start_server(uint64_t per_topic)
{
    const auto replay_count = static_cast<unsigned>(per_topic / LINES);
    Server server;
    server.control = free_port();
    server.publisher = free_port();
    const Recording& rec = recording();
    server.process = std::make_unique<ReplayProcess>(
        REPLAY_PROGRAM,
        std::vector<std::string>{"-m", FIELD_MAP, "-w", WHITE_LIST, "-f", rec.file.string(), "-s", "250000",
                                 "-r", std::to_string(replay_count), "-t", "2", "--hwm", std::to_string(HWM),
                                 "-c", std::to_string(server.control), "-p", std::to_string(server.publisher)},
        (rec.dir / ("server-" + std::to_string(server.control) + ".log")).string());
    server.process->wait_for("Starting Phase 2: streaming", std::chrono::seconds(30));
    return server;
}

struct ServerRun {
    double rate = 0;
    LatencyHistogram latency;
};

std::runtime_error silence_error(const ReplayProcess& server, uint64_t received, uint64_t expected)
{
    const std::string log = server.log_text();
    return std::runtime_error("no message for " + std::to_string(SILENCE.count()) + " s after " +
                              std::to_string(received) + " of " + std::to_string(expected) +
                              "; the server's log ends:\n" +
                              log.substr(log.size() - std::min<size_t>(log.size(), 2000)));
}

// A plain client of a fresh server on the first topics: what the server can send when its
// client does next to nothing with each message (the send time and the sequence field are read,
// as the consumer reads them).
ServerRun server_run(size_t topics)
{
    const uint64_t per_topic = MESSAGES / topics;
    const uint64_t expected = per_topic * topics;
    const int last_sequence = static_cast<int>(per_topic - 1);
    const Server server = start_server(per_topic);

    zmq::context_t context(1);
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, "0123456789abcdef");
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect("tcp://127.0.0.1:" + std::to_string(server.control));
    zmq::socket_t sub(context, zmq::socket_type::xsub);
    sub.set(zmq::sockopt::rcvhwm, HWM);
    sub.set(zmq::sockopt::linger, 0);
    sub.connect("tcp://127.0.0.1:" + std::to_string(server.publisher));
    // A topic streams from its final OK on, while the next is still being asked for; the server
    // polls its subscriptions while its queue to this client is full, so none of them waits on
    // the reading below.
    for (size_t t = 0; t < topics; ++t)
        subscribe_over_protocol(dealer, sub, TOPICS[t]);

    ServerRun run;
    uint64_t total = 0;
    uint64_t unstamped = 0;
    size_t finished = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    const auto started = std::chrono::steady_clock::now();
    auto progress = started;
    zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
    while (finished < topics) {
        // Bounded as the consumer's dispatch is, so that a stalled stream still reaches the guards.
        (void)zmq::poll(&item, 1, std::chrono::milliseconds(100));
        const uint64_t before = total;
        zmq::multipart_t msg;
        // A bounded batch: the guards below are checked however fast the messages come.
        for (int batch = 0; batch < 4096 && finished < topics && msg.recv(sub, ZMQ_DONTWAIT); ++batch) {
            if (msg.size() == 3) {
                const int64_t sent = header_send_time(msg[1]);
                if (sent >= 0)
                    run.latency.record(wall_ns() - sent);
                else
                    ++unstamped;
                if (int_field(msg[2], SEQ_FIELD) == last_sequence)
                    ++finished;
                last = std::chrono::steady_clock::now();
                if (total == 0)
                    first = last;
                ++total;
            }
            msg.clear();
        }
        const auto now = std::chrono::steady_clock::now();
        if (total != before)
            progress = now;
        else if (now - progress > QUIET && total > 0 && finished_topics(*server.process) >= topics)
            break; // the last update of a topic was lost
        else if (now - progress > SILENCE)
            throw silence_error(*server.process, total, expected);
        if (now - started > RUN_LIMIT)
            throw std::runtime_error("the plain client's run took over " + std::to_string(RUN_LIMIT.count()) +
                                     " s");
    }
    if (unstamped != 0)
        throw std::runtime_error(std::to_string(unstamped) + " of " + std::to_string(total) +
                                 " updates reached the plain client without a send time in the header");
    if (total < 2)
        throw std::runtime_error("the plain client received " + std::to_string(total) + " updates");
    run.rate = static_cast<double>(total) / std::chrono::duration<double>(last - first).count();
    return run;
}

struct Round {
    double consumer_rate = 0;
    // Sent minus delivered.
    double lost = 0;
    // The peak resident memory of the process while the consumer ran, and its growth over what
    // the process held just before the consumer was made.
    double rss_mb = 0;
    double rss_growth_mb = 0;
    LatencyHistogram consumer_latency;
    ServerRun server;
    RawResult raw;
};

// The library's warnings and worse, on stderr; the others would only slow the run.
void log_errors(const Korvane::Datafeed::LogMessage* records, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (records[i].get_level() >= 3)
            std::cerr << records[i].get_filename() << ':' << records[i].get_line_number() << ' '
                      << records[i].get_text() << '\n';
}

void check(const Error& e, const std::string& what)
{
    if (e != Error::NoError)
        throw std::runtime_error(what + ": code " + std::to_string(e.code()) + " " + e.description());
}

Round run_round(size_t topics)
{
    const uint64_t per_topic = MESSAGES / topics;
    const std::vector<RawFrame> frames =
        cached_frames(recorded_cache(), std::vector<std::string>(TOPICS.begin(), TOPICS.begin() + topics));
    Server server = start_server(per_topic);

    Round round;
    Delivery state;
    state.latency = &round.consumer_latency;
    std::vector<TopicDelivery> closures(topics, {&state, static_cast<int>(per_topic - 1)});

    // From here on the memory the process gains is the consumer's. What earlier rounds freed
    // goes back to the system first: the allocator would otherwise serve the consumer from it
    // and its growth would look smaller in every round but the first.
    ::malloc_trim(0);
    const Resident before = resident();
    const bool peak_reset = reset_peak_rss();
    uint64_t sampled_peak_kb = before.rss_kb;

    FEConsumerOptions options;
    // No high-water mark: the consumer's queues grow instead of dropping updates.
    options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:" + std::to_string(server.control));
    FEConsumer consumer(options);
    // Process-wide: every round sets both, whatever another program of this process left.
    consumer.set_notify_queue_message_limit(DEFAULT_MESSAGE_LIMIT);
    consumer.set_notify_queue_time_limit_ms(DEFAULT_TIME_LIMIT_MS);
    consumer.timeout_sec(10);
    check(consumer.connect(), "connect");
    for (size_t t = 0; t < topics; ++t) {
        int fd = -1;
        check(consumer.register_callback(TOPICS[t], on_data, &closures[t], fd), "register_callback");
    }
    for (size_t t = 0; t < topics; ++t)
        check(consumer.subscribe(TOPICS[t], FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME), "subscribe");

    const auto started = std::chrono::steady_clock::now();
    auto progress = started;
    auto sampled = started;
    uint64_t seen = 0;
    const uint64_t expected = per_topic * topics;
    while (state.finished < topics) {
        check(consumer.dispatch(100), "dispatch");
        const auto now = std::chrono::steady_clock::now();
        if (!peak_reset && now - sampled >= RSS_SAMPLE) {
            sampled = now;
            sampled_peak_kb = std::max(sampled_peak_kb, resident().rss_kb);
        }
        if (state.total != seen) {
            seen = state.total;
            progress = now;
        } else if (now - progress > QUIET && state.total > 0 && finished_topics(*server.process) >= topics) {
            break; // the last update of a topic was lost; the lost counter shows it
        } else if (now - progress > SILENCE) {
            throw silence_error(*server.process, state.total, expected);
        }
        if (now - started > RUN_LIMIT)
            throw std::runtime_error("the run took over " + std::to_string(RUN_LIMIT.count()) + " s");
    }
    const Resident after = resident();
    const uint64_t peak_kb =
        peak_reset ? std::max(after.peak_kb, after.rss_kb) : std::max(sampled_peak_kb, after.rss_kb);
    (void)consumer.disconnect();
    server.process->stop();
    if (state.unstamped != 0)
        throw std::runtime_error(std::to_string(state.unstamped) + " of " + std::to_string(state.total) +
                                 " updates reached the callback without the send time in MSG_GENESIS");

    round.consumer_rate =
        static_cast<double>(state.total) / std::chrono::duration<double>(state.last - state.first).count();
    round.lost = static_cast<double>(expected) - static_cast<double>(state.total);
    round.rss_mb = static_cast<double>(peak_kb) / 1024.0;
    round.rss_growth_mb = (static_cast<double>(peak_kb) - static_cast<double>(before.rss_kb)) / 1024.0;
    server.process.reset();
    round.server = server_run(topics);
    round.raw = raw_stream(frames, expected, HWM, SEQ_FIELD);
    return round;
}

void BM_EndToEnd(benchmark::State& state)
{
    const auto topics = static_cast<size_t>(state.range(0));
    FEConsumer::set_logging_callback(log_errors);
    std::vector<double> consumer_rate, raw_rate, ratio, lost, rss, rss_growth;
    std::vector<double> server_rate, server_ratio, s50;
    std::vector<double> c50, c99, c999, r50, r99, r999, p50_ratio;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const Round r = run_round(topics);
            consumer_rate.push_back(r.consumer_rate);
            lost.push_back(r.lost);
            rss.push_back(r.rss_mb);
            rss_growth.push_back(r.rss_growth_mb);
            raw_rate.push_back(r.raw.rate);
            ratio.push_back(r.consumer_rate / r.raw.rate);
            server_rate.push_back(r.server.rate);
            server_ratio.push_back(r.consumer_rate / r.server.rate);
            s50.push_back(r.server.latency.quantile(0.5) / 1e3);
            c50.push_back(r.consumer_latency.quantile(0.5) / 1e3);
            c99.push_back(r.consumer_latency.quantile(0.99) / 1e3);
            c999.push_back(r.consumer_latency.quantile(0.999) / 1e3);
            r50.push_back(r.raw.latency.quantile(0.5) / 1e3);
            r99.push_back(r.raw.latency.quantile(0.99) / 1e3);
            r999.push_back(r.raw.latency.quantile(0.999) / 1e3);
            p50_ratio.push_back(c50.back() / r50.back());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (consumer_rate.empty())
        return;
    state.counters["consumer_msg/s"] = median(consumer_rate);
    state.counters["raw_msg/s"] = median(raw_rate);
    state.counters["x_raw"] = median(ratio);
    state.counters["server_msg/s"] = median(server_rate);
    state.counters["x_server"] = median(server_ratio);
    state.counters["lost"] = median(lost);
    state.counters["rss_MB"] = median(rss);
    state.counters["rss_growth_MB"] = median(rss_growth);
    state.counters["p50_us"] = median(c50);
    state.counters["p99_us"] = median(c99);
    state.counters["p99.9_us"] = median(c999);
    state.counters["raw_p50_us"] = median(r50);
    state.counters["raw_p99_us"] = median(r99);
    state.counters["raw_p99.9_us"] = median(r999);
    state.counters["p50_x_raw"] = median(p50_ratio);
    state.counters["server_p50_us"] = median(s50);
}

} // namespace

// Argument: topics.
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"topics"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ROUNDS);
