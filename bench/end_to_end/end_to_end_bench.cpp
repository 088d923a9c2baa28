// The whole system: the replay server (the real program, in its own process, on a small recording
// generated here) to the data callback of an application of libtickwire in replay mode (public API
// only: options with the replay host, connect, subscribe, register_callback, a dispatch loop), on
// one and on four topics, once under the default notify limits and once under limits of one
// record and 0 ms (every record signalled at once).
//
// Per case and round:
// - the consumer run: messages/s in the callback from the first to the last, and the latency
//   from the send time in a message's header (the wall clock when the server made the update)
//   to its callback. The callback sees only the message, so a plain protocol client (a tap on
//   the same publisher port) records each message's send time by topic and sequence number; the
//   callback records its own time under the same key. The tap subscribes after the consumer and
//   so misses the first few updates; those count for throughput only.
// - the baseline in the same round: a plain XPUB to an XSUB (bench/support/raw_stream.h) sending
//   the same number of the frames the tap received, with fresh send times.
// The server has no pacing (its speed option only sizes its publisher ports), so both streams
// run as fast as their slowest reader, their queues stay full, and both latencies include the
// time a message waits in queues of the same high-water marks.
//
// Counters: medians over the rounds of consumer and raw messages/s and their ratio (x_raw,
// target >= 0.8), of p50, p99 and p99.9 latency of both in microseconds, and of the consumer's
// p50 over the raw p50 (p50_x_raw, target <= 2 under the (1, 0) limits).
//
// Until the consumer reaches a replay server, connect or the first message fails by its deadline
// and the case ends with an error rather than waiting.
#include "latency_histogram.h"
#include "raw_stream.h"
#include "replay_process.h"
#include "stream_client.h"

#include <MD_Message.h>
#include <tickwire/Error.h>
#include <tickwire/FEConsumer.h>
#include <tickwire/FEConsumerOptions.h>
#include <tickwire/LogMessage.h>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench_support;
using Korvane::Datafeed::Error;
using Korvane::Datafeed::FEConsumer;
using Korvane::Datafeed::FEConsumerOptions;

constexpr int LINES = 1000;          // recorded updates per topic
constexpr uint64_t MESSAGES = 1000000; // per case and round, over all its topics
// The high-water mark of the server (its publisher sends up to five times as many), of the
// consumer and of the baseline's sockets. Kept small: the stream is unpaced, so the queues run
// full and their depth, not the code on the path, would otherwise make most of the latency.
constexpr int HWM = 1000;
constexpr uint16_t SEQ_FIELD = 6; // QVD_SEQ_NUM in the sample field map
constexpr int ROUNDS = 3;
const std::vector<std::string> TOPICS = {"1|EQ|US|ACMX|", "1|EQ|US|ZEPH|", "1|EQ|US|ORLN|", "1|EQ|US|VTRK|"};
// No message for this long ends a case; so does a whole run that takes longer than the other.
constexpr std::chrono::seconds SILENCE{10};
constexpr std::chrono::seconds RUN_LIMIT{120};

// The limits of a fresh process, read before any case changes them.
const unsigned long DEFAULT_MESSAGE_LIMIT = FEConsumer::get_notify_queue_message_limit();
const int DEFAULT_TIME_LIMIT_MS = FEConsumer::get_notify_queue_time_limit_ms();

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

// Times by sequence number, 0 for none yet; written by one thread, read after it is done.
struct TopicTimes {
    std::vector<int64_t> at;
    explicit TopicTimes(uint64_t n) : at(n, 0) {}
};

// What the data callback of one topic writes; only the dispatching thread touches it.
struct CallbackState {
    TopicTimes* times = nullptr;
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t* total = nullptr;
    std::chrono::steady_clock::time_point* first = nullptr;
    std::chrono::steady_clock::time_point* last = nullptr;
};

void on_data(const std::string&, MD::MD_Message& message, void* closure)
{
    auto* s = static_cast<CallbackState*>(closure);
    const int64_t now = wall_ns();
    const auto steady = std::chrono::steady_clock::now();
    int seq = -1;
    if (message.getInt(SEQ_FIELD, seq) && seq >= 0 && static_cast<uint64_t>(seq) < s->times->at.size())
        s->times->at[static_cast<size_t>(seq)] = now;
    if (*s->total == 0)
        *s->first = steady;
    *s->last = steady;
    ++s->received;
    ++*s->total;
}

// The plain client beside the consumer: records the send time of every update it receives by
// topic and sequence number, and keeps the first LINES frames of each topic for the baseline.
class Tap {
public:
    Tap(uint16_t control, uint16_t publisher, size_t topics, uint64_t per_topic)
        : m_dealer(m_context, zmq::socket_type::dealer), m_sub(m_context, zmq::socket_type::xsub)
    {
        for (size_t t = 0; t < topics; ++t)
            m_sent.emplace_back(per_topic);
        m_frames.resize(topics);
        m_dealer.set(zmq::sockopt::routing_id, "0123456789abcdef");
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect("tcp://127.0.0.1:" + std::to_string(control));
        m_sub.set(zmq::sockopt::rcvhwm, HWM);
        m_sub.set(zmq::sockopt::linger, 0);
        m_sub.connect("tcp://127.0.0.1:" + std::to_string(publisher));
        for (size_t t = 0; t < topics; ++t)
            subscribe_over_protocol(m_dealer, m_sub, TOPICS[t]);
        m_thread = std::thread([this] { run(); });
    }
    ~Tap() { stop(); }
    Tap(const Tap&) = delete; // its thread refers to it
    Tap& operator=(const Tap&) = delete;

    // Valid once the consumer run is over and stop() has returned.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    const std::vector<TopicTimes>& sent() const { return m_sent; }
    std::vector<RawFrame> frames() const
    {
        std::vector<RawFrame> all;
        for (size_t i = 0; i < static_cast<size_t>(LINES); ++i)
            for (const auto& f : m_frames)
                if (i < f.size())
                    all.push_back(f[i]);
        return all;
    }

private:
    void run()
    {
        std::vector<uint64_t> left(m_sent.size());
        for (size_t t = 0; t < m_sent.size(); ++t)
            left[t] = m_sent[t].at.size();
        zmq::pollitem_t item{m_sub.handle(), 0, ZMQ_POLLIN, 0};
        while (!m_stop) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0)
                continue;
            zmq::multipart_t msg(m_sub);
            if (msg.size() != 3)
                continue;
            const int64_t sent = header_send_time(msg[1]);
            const int seq = int_field(msg[2], SEQ_FIELD);
            const std::string topic = msg[0].to_string();
            for (size_t t = 0; t < m_sent.size(); ++t) {
                if (topic != TOPICS[t])
                    continue;
                if (seq >= 0 && static_cast<uint64_t>(seq) < m_sent[t].at.size())
                    m_sent[t].at[static_cast<size_t>(seq)] = sent;
                if (m_frames[t].size() < static_cast<size_t>(LINES))
                    m_frames[t].push_back({topic, msg[2].to_string()});
            }
        }
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_dealer;
    zmq::socket_t m_sub;
    std::vector<TopicTimes> m_sent;
    std::vector<std::vector<RawFrame>> m_frames;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Round {
    double consumer_rate = 0;
    LatencyHistogram consumer_latency;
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

Round run_round(size_t topics, bool immediate)
{
    const uint64_t per_topic = MESSAGES / topics;
    const auto replay_count = static_cast<unsigned>(per_topic / LINES);
    const uint16_t control = free_port();
    const uint16_t publisher = free_port();
    const Recording& rec = recording();
    ReplayProcess server(REPLAY_PROGRAM,
                         {"-m", TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt", "-w",
                          TICKWIRE_SOURCE_DIR "/data/sample_white_list.xml", "-f", rec.file.string(), "-s",
                          "250000", "-r", std::to_string(replay_count), "-t", "2", "--hwm",
                          std::to_string(HWM), "-c", std::to_string(control), "-p", std::to_string(publisher)},
                         (rec.dir / ("server-" + std::to_string(control) + ".log")).string());
    server.wait_for("Starting Phase 2: streaming", std::chrono::seconds(30));

    FEConsumer::set_notify_queue_message_limit(immediate ? 1 : DEFAULT_MESSAGE_LIMIT);
    FEConsumer::set_notify_queue_time_limit_ms(immediate ? 0 : DEFAULT_TIME_LIMIT_MS);

    std::vector<TopicTimes> received;
    for (size_t t = 0; t < topics; ++t)
        received.emplace_back(per_topic);
    std::vector<CallbackState> states(topics);
    uint64_t total = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;

    FEConsumerOptions options;
    options.set_high_watermark(HWM).set_mode(FEConsumerOptions::REPLAY,
                                             "tcp://127.0.0.1:" + std::to_string(control));
    FEConsumer consumer(options);
    consumer.timeout_sec(10);
    check(consumer.connect(), "connect");
    for (size_t t = 0; t < topics; ++t) {
        states[t] = {&received[t], per_topic, 0, &total, &first, &last};
        int fd = -1;
        check(consumer.register_callback(TOPICS[t], on_data, &states[t], fd), "register_callback");
    }
    for (size_t t = 0; t < topics; ++t)
        check(consumer.subscribe(TOPICS[t], FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME), "subscribe");
    Tap tap(control, publisher, topics, per_topic);

    const auto started = std::chrono::steady_clock::now();
    auto progress = started;
    uint64_t seen = 0;
    while (total < per_topic * topics) {
        check(consumer.dispatch(100), "dispatch");
        const auto now = std::chrono::steady_clock::now();
        if (total != seen) {
            seen = total;
            progress = now;
        } else if (now - progress > SILENCE) {
            throw std::runtime_error("no message for " + std::to_string(SILENCE.count()) + " s after " +
                                     std::to_string(total) + " of " + std::to_string(per_topic * topics));
        }
        if (now - started > RUN_LIMIT)
            throw std::runtime_error("the run took over " + std::to_string(RUN_LIMIT.count()) + " s");
    }
    tap.stop();
    (void)consumer.disconnect();
    server.stop();

    Round round;
    round.consumer_rate = static_cast<double>(total) / std::chrono::duration<double>(last - first).count();
    for (size_t t = 0; t < topics; ++t) {
        const auto& sent = tap.sent()[t].at;
        const auto& got = received[t].at;
        for (size_t i = 0; i < got.size(); ++i)
            if (sent[i] != 0 && got[i] != 0)
                round.consumer_latency.record(got[i] - sent[i]);
    }
    if (round.consumer_latency.count() == 0)
        throw std::runtime_error("the tap saw none of the messages the consumer received");
    const std::vector<RawFrame> frames = tap.frames();
    if (frames.empty())
        throw std::runtime_error("the tap kept no frames for the baseline");
    round.raw = raw_stream(frames, total, HWM, SEQ_FIELD);
    return round;
}

void BM_EndToEnd(benchmark::State& state)
{
    const auto topics = static_cast<size_t>(state.range(0));
    const bool immediate = state.range(1) != 0;
    FEConsumer::set_logging_callback(log_errors);
    std::vector<double> consumer_rate, raw_rate, ratio;
    std::vector<double> c50, c99, c999, r50, r99, r999, p50_ratio;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const Round r = run_round(topics, immediate);
            consumer_rate.push_back(r.consumer_rate);
            raw_rate.push_back(r.raw.rate);
            ratio.push_back(r.consumer_rate / r.raw.rate);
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
    FEConsumer::set_notify_queue_message_limit(DEFAULT_MESSAGE_LIMIT);
    FEConsumer::set_notify_queue_time_limit_ms(DEFAULT_TIME_LIMIT_MS);
    if (consumer_rate.empty())
        return;
    state.counters["consumer_msg/s"] = median(consumer_rate);
    state.counters["raw_msg/s"] = median(raw_rate);
    state.counters["x_raw"] = median(ratio);
    state.counters["p50_us"] = median(c50);
    state.counters["p99_us"] = median(c99);
    state.counters["p99.9_us"] = median(c999);
    state.counters["raw_p50_us"] = median(r50);
    state.counters["raw_p99_us"] = median(r99);
    state.counters["raw_p99.9_us"] = median(r999);
    state.counters["p50_x_raw"] = median(p50_ratio);
}

} // namespace

// Arguments: topics, and 1 for the notify limits (1 record, 0 ms), 0 for the defaults.
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"topics", "immediate"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ROUNDS);
