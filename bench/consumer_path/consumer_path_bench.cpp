// The consumer's data path end to end: a test XPUB on loopback feeds one subscriber channel,
// which routes to 1, 2 or 4 workers; they decode into records that the collector hands to one
// data callback on the benchmark thread. Beside it, the raw baseline: the same frames from an
// XPUB to a plain XSUB.
//
// Unpaced, for the rate: BM_RawXpubXsub/<bytes>/<compressed> and
// BM_ConsumerPath/<workers>/<bytes>/<compressed>/<immediate>: MESSAGES market-data messages of
// about <bytes> encoded bytes each, over 64 topics, sent as fast as the XPUB takes them, plain or
// as LZ4 batches of BATCH messages. The baseline's receiver unpacks each batch into messages, as
// a plain client of a compressing server does, so both sides do comparable work. <immediate> 1
// runs the consumer under the notify limits (1 record, 0 ms), 0 under the defaults (100, 10).
// Counters: items_per_second (messages/s from the first send to the last callback, or to the last
// message read for the baseline), "vs_raw" (the consumer's rate over the baseline's of the same
// size and compression, measured earlier in this run; target at least 0.8 with 2 workers) and
// "allocs_per_message" (heap allocations through operator new of every thread while the clock
// ran, over the messages; the sender makes none, so they are the receiving side's).
//
// Paced, for the latency of the path rather than of a queue's depth: BM_RawPaced/<bytes> and
// BM_ConsumerPaced/<workers>/<bytes>, uncompressed, the consumer under the (1 record, 0 ms)
// limits. The sender spaces its messages evenly at half the unpaced baseline's rate of the same
// size measured earlier in this run (PACED_FALLBACK_RATE without it), halved again until the
// paced baseline keeps up with it ("paced_x_unpaced" tells the fraction), and stamps each header
// with the wall clock just before its send. The baseline's receiver takes its latency from that
// stamp; the consumer's worker copies it into MSG_GENESIS, where the callback reads it. Counters:
// p50_us, p99_us and p99.9_us one way over every round, "paced_msg/s" (the rate sent) and, for
// the consumer, "p50_x_raw" (its p50 over the paced baseline's p50 of the same size).

#include "allocation_counter.h"
#include "latency_histogram.h"
#include "../../compression-wrapper/test/BatchBuilder.h"

#include "private/Collector.h"
#include "private/NotifyQueue.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

#include "LockingUuidGenerator.h"
#include "Lz4Compressor.h"
#include "MD_FieldMap.h"
#include "MD_mInt.h"
#include "Poller.h"
#include "TimerManager.h"
#include "ZmqDecompressor.h"
#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "vorn_Logger.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


using namespace Korvane::Datafeed;

namespace {

constexpr int MESSAGES = 100000;
constexpr int TOPICS = 64;
constexpr int BATCH = 50;
constexpr MD::MD_Message::FieldID PRICE = 22;
constexpr MD::MD_Message::FieldID PAYLOAD = 81;
constexpr MD::MD_Message::FieldID MSG_GENESIS = 1409;
// Messages per paced round, fewer when the rate would make a round last longer than
// PACED_ROUND_SECONDS: a case's five rounds then stay under ten seconds however slow the
// baseline was on a busy machine.
constexpr size_t PACED_MESSAGES = 100000;
constexpr double PACED_ROUND_SECONDS = 1.5;
// The paced rate when this run measured no unpaced baseline of the size.
constexpr double PACED_FALLBACK_RATE = 300000;
// Halvings of the paced rate tried at most, and how much longer than scheduled a round may take
// and still count as kept up with: a receiver that ends that close to the last send had no
// queue to speak of.
constexpr int PACED_CALIBRATIONS = 4;
constexpr double PACED_SLACK_SECONDS = 0.002;
// A receiver that gets nothing for this long while messages are due has lost one.
constexpr std::chrono::seconds STALL{2};
// The notify limits of a fresh process, which every case leaves behind it.
constexpr size_t DEFAULT_MESSAGE_LIMIT = 100;
constexpr int DEFAULT_TIME_LIMIT_MS = 10;

void load_field_map()
{
    static bool loaded = false;
    if (loaded)
        return;
    char path[] = "/tmp/consumer-path-fields-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    std::ofstream(path) << "PRODUCT 4 INT\nSECURITY_TYPE 13129 STRING\nISO_CODE 17 STRING\n"
                           "VENDOR_SYMBOL 1010 STRING\nPRICE 22 DOUBLE\nPAD1 81 BUFFER\nPAD2 82 BUFFER\n"
                           "PAD3 83 BUFFER\nPAD4 84 BUFFER\nPAD5 85 BUFFER\n"
                           "MSG_GENESIS 1409 INT64\n";
    MD::MD_FieldMap::reload_text(path);
    unlink(path);
    loaded = true;
}

std::string header_frame(int64_t ns)
{
    std::string frame(1, '\x10');
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((static_cast<uint64_t>(ns) >> shift) & 0xFF);
    return frame;
}

// The header's send time, written in place so that the paced sender does not allocate for it.
void stamp_header(char (&header)[9], int64_t ns)
{
    for (int i = 0; i < 8; ++i)
        header[1 + i] = static_cast<char>((static_cast<uint64_t>(ns) >> (56 - 8 * i)) & 0xFF);
}

int64_t header_send_time(const zmq::message_t& header)
{
    if (header.size() != 9)
        return -1;
    const auto* p = header.data<uint8_t>();
    uint64_t t = 0;
    for (size_t i = 1; i < 9; ++i)
        t = t << 8 | p[i];
    return static_cast<int64_t>(t);
}

int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The frames of every message, made before the clock runs.
std::vector<qmx_test::Frames> make_messages(size_t bytes)
{
    load_field_map();
    std::vector<qmx_test::Frames> messages;
    std::vector<std::string> data(TOPICS);
    for (int t = 0; t < TOPICS; ++t) {
        MD::mInt m{MD::MD_Message::Allocator()};
        m.addDouble(PRICE, 100.0 + t);
        m.addInt64(1409, 1);
        // Buffers hold at most 255 bytes: pad with as many as the size needs.
        for (MD::MD_Message::FieldID id = PAYLOAD; id < PAYLOAD + 5 && m.getSize() + 8 < bytes; ++id) {
            const std::string pad(std::min<size_t>(200, bytes - m.getSize() - 8), 'x');
            m.addBuffer(id, MD::MD_Message::Buffer{pad.data(), static_cast<uint16_t>(pad.size())});
        }
        data[t].assign(reinterpret_cast<const char*>(m.getBinary()), m.getSize());
    }
    for (int i = 0; i < MESSAGES; ++i) {
        char topic[32];
        std::snprintf(topic, sizeof topic, "1|EQ|US|S%02d|", i % TOPICS);
        messages.push_back({topic, header_frame(1), data[i % TOPICS]});
    }
    return messages;
}

// What the XPUB sends: each message, or batches of them.
std::vector<zmq::multipart_t> make_wire(const std::vector<qmx_test::Frames>& messages, bool compressed)
{
    std::vector<zmq::multipart_t> wire;
    if (!compressed) {
        for (const auto& message : messages) {
            zmq::multipart_t m;
            for (const auto& frame : message)
                m.addstr(frame);
            wire.push_back(std::move(m));
        }
        return wire;
    }
    for (size_t i = 0; i < messages.size(); i += BATCH) {
        std::vector<qmx_test::Frames> batch(messages.begin() + static_cast<long>(i),
                                            messages.begin() + static_cast<long>(std::min(messages.size(), i + BATCH)));
        wire.push_back(qmx_test::make_batch(batch));
    }
    return wire;
}

SocketFactorySet make_factories()
{
    SocketFactorySet factories;
    factories.socket_factory = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<qmx::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<qmx::ZmqMonitorFactory>();
    return factories;
}

std::shared_ptr<qmx::ISocket> make_xpub(const SocketFactorySet& factories, std::string& endpoint)
{
    auto xpub = factories.socket_factory->create_shared(ZMQ_XPUB);
    const int zero = 0;
    xpub->setsockopt(ZMQ_LINGER, &zero, sizeof zero);
    xpub->setsockopt(ZMQ_SNDHWM, &zero, sizeof zero);
    xpub->bind("tcp://127.0.0.1:*");
    char text[256];
    size_t length = sizeof text;
    xpub->getsockopt(ZMQ_LAST_ENDPOINT, text, &length);
    endpoint = text;
    return xpub;
}

void send_all(const std::shared_ptr<qmx::ISocket>& xpub, const std::vector<zmq::multipart_t>& wire)
{
    // Frame by frame, each a copy that shares the prepared bytes: a cloned multipart would cost
    // the heap allocations of its own container, which "allocs_per_message" would charge to the
    // receiving side.
    for (const auto& message : wire) {
        for (size_t i = 0; i < message.size(); ++i) {
            zmq::message_t frame;
            frame.copy(const_cast<zmq::message_t&>(message[i]));
            xpub->send(frame, i + 1 < message.size() ? ZMQ_SNDMORE : 0);
        }
    }
}

// Sends count messages one interval apart, each header stamped just before its send. It spins
// on the clock: a sleep wakes far later than the few microseconds between two messages. The
// schedule is fixed from the start, so a sender held up sends back to back until it is on time
// again and the rate sent stays the rate asked for.
void send_paced(qmx::ISocket& xpub, const std::vector<qmx_test::Frames>& messages, size_t count,
                std::chrono::nanoseconds interval)
{
    char header[9] = {0x10};
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
        const auto due = start + interval * static_cast<int64_t>(i);
        while (std::chrono::steady_clock::now() < due) {
        }
        const qmx_test::Frames& m = messages[i % messages.size()];
        stamp_header(header, wall_ns());
        xpub.send(m[0].data(), m[0].size(), ZMQ_SNDMORE);
        xpub.send(header, sizeof header, ZMQ_SNDMORE);
        xpub.send(m[2].data(), m[2].size(), 0);
    }
}

// The unpaced baseline's rate by size and compression, and the paced baseline's p50 by size in
// microseconds, for the consumer cases that follow in the same run.
std::map<std::pair<int64_t, int64_t>, double> g_raw_rate;
std::map<int64_t, double> g_raw_paced_p50;

// The paced rate the baseline kept up with, by size: the consumer cases are paced the same.
std::map<int64_t, double> g_paced_rate;

double paced_rate(int64_t bytes)
{
    if (const auto chosen = g_paced_rate.find(bytes); chosen != g_paced_rate.end())
        return chosen->second;
    const auto raw = g_raw_rate.find({bytes, 0});
    return raw == g_raw_rate.end() ? PACED_FALLBACK_RATE : raw->second / 2;
}

size_t paced_count(double rate)
{
    return std::min(PACED_MESSAGES, static_cast<size_t>(rate * PACED_ROUND_SECONDS));
}

std::chrono::nanoseconds paced_interval(double rate)
{
    return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
}

// What the data callback writes; the callback runs on the benchmark thread, inside dispatch.
std::atomic<int> g_delivered{0};
// Set while a paced round runs; null otherwise, so warm-up updates (stamped 1) stay out of it.
bench_support::LatencyHistogram* g_latency = nullptr;
uint64_t g_unstamped = 0;

void on_update(const std::string&, MD::MD_Message& message, void*)
{
    if (g_latency != nullptr) {
        const int64_t now = wall_ns();
        int64_t sent = 0;
        if (message.getInt64(MSG_GENESIS, sent))
            g_latency->record(now - sent);
        else
            ++g_unstamped;
    }
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

void latency_counters(benchmark::State& state, const bench_support::LatencyHistogram& latency)
{
    state.counters["p50_us"] = latency.quantile(0.5) / 1e3;
    state.counters["p99_us"] = latency.quantile(0.99) / 1e3;
    state.counters["p99.9_us"] = latency.quantile(0.999) / 1e3;
}

// The notify limits are process-wide: a case sets them for its run and leaves the defaults.
class NotifyLimits {
public:
    NotifyLimits(size_t messages, int ms)
    {
        NotifyQueueLimits::s_message_limit = messages;
        NotifyQueueLimits::s_time_limit_ms = ms;
    }
    ~NotifyLimits()
    {
        NotifyQueueLimits::s_message_limit = DEFAULT_MESSAGE_LIMIT;
        NotifyQueueLimits::s_time_limit_ms = DEFAULT_TIME_LIMIT_MS;
    }
    NotifyLimits(const NotifyLimits&) = delete;
    NotifyLimits& operator=(const NotifyLimits&) = delete;
};

// The baseline's two ends, the XSUB subscribed to everything.
struct RawPair {
    SocketFactorySet factories = make_factories();
    std::shared_ptr<qmx::ISocket> xpub;
    std::shared_ptr<qmx::ISocket> xsub;

    // A receive that waits longer than receive_timeout_ms fails rather than blocking (-1: never).
    explicit RawPair(int receive_timeout_ms = -1)
    {
        std::string endpoint;
        xpub = make_xpub(factories, endpoint);
        xsub = factories.socket_factory->create_shared(ZMQ_XSUB);
        const int zero = 0;
        xsub->setsockopt(ZMQ_LINGER, &zero, sizeof zero);
        xsub->setsockopt(ZMQ_RCVHWM, &zero, sizeof zero);
        xsub->setsockopt(ZMQ_RCVTIMEO, &receive_timeout_ms, sizeof receive_timeout_ms);
        xsub->connect(endpoint);
        zmq::message_t subscribe("\x01", 1);
        xsub->send(subscribe, 0);
        zmq::message_t seen;
        xpub->recv(seen, 0);
    }
};

// Turns received batches back into messages with the compression module's public calls, as a
// plain client does: the metadata, the block decoded into a buffer kept from batch to batch,
// and the packed messages split into multiparts.
class BatchReader {
public:
    explicit BatchReader(const SocketFactorySet& factories)
        : m_metadata(m_compressor.create_metadata()),
          m_poller(std::make_shared<qmx::Poller>("raw", factories.poll_factory, 1, factories.socket_factory)),
          m_unpacker(factories.socket_factory, m_poller, std::make_shared<qmx::Lz4Compressor>())
    {
    }

    // The messages of the batch; throws on a batch it cannot read.
    const std::vector<zmq::multipart_t>& read(zmq::multipart_t& batch)
    {
        if (batch.size() < 3 || !m_metadata->deserialize(batch[1].data<uint8_t>(), batch[1].size()) ||
            m_compressor.decompress(m_metadata, batch[2].data<uint8_t>(), batch[2].size(), m_packed) != 0)
            throw std::runtime_error("unreadable batch");
        m_unpacker.unpack(m_packed, m_messages);
        return m_messages;
    }

private:
    qmx::Lz4Compressor m_compressor;
    std::shared_ptr<qmx::ICompressionMetadata> m_metadata;
    std::shared_ptr<qmx::Poller> m_poller; // only the unpacker's socket is on it; never polled
    qmx::ZmqDecompressor m_unpacker;
    std::vector<uint8_t> m_packed;
    std::vector<zmq::multipart_t> m_messages;
};

void BM_RawXpubXsub(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const auto bytes = static_cast<size_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    const auto wire = make_wire(make_messages(bytes), compressed);
    RawPair raw(static_cast<int>(std::chrono::milliseconds(STALL).count()));
    BatchReader batches(raw.factories);

    double seconds = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = tickwire_bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_all(raw.xpub, wire); });
        size_t messages = 0;
        // One container for every receive, as the consumer's own receivers keep theirs.
        zmq::multipart_t message;
        try {
            for (size_t got = 0; got < wire.size(); ++got) {
                if (!raw.xsub->recv(message, 0))
                    throw std::runtime_error("messages lost");
                messages += compressed ? batches.read(message).size() : 1;
            }
        } catch (const std::exception& e) {
            sender.join();
            state.SkipWithError(e.what());
            break;
        }
        const auto end = std::chrono::steady_clock::now();
        sender.join();
        allocations += tickwire_bench::allocations() - before;
        if (messages != static_cast<size_t>(MESSAGES)) {
            state.SkipWithError("batches held another number of messages than were packed");
            break;
        }
        const double elapsed = std::chrono::duration<double>(end - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    if (seconds <= 0)
        return;
    const double messages = static_cast<double>(MESSAGES) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    g_raw_rate[{state.range(0), state.range(1)}] = messages / seconds;
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / messages;
}

// What every paced case reports: the messages, the rate they were sent at, and their latency.
void report_paced(benchmark::State& state, size_t count, double rate, const bench_support::LatencyHistogram& latency)
{
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
    state.counters["paced_msg/s"] = rate;
    latency_counters(state, latency);
}

void BM_RawPaced(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const int64_t bytes = state.range(0);
    const auto messages = make_messages(static_cast<size_t>(bytes));
    RawPair raw(static_cast<int>(std::chrono::milliseconds(STALL).count()));
    // Sent one by one, a message costs the sending side a system call of its own, which batches
    // of an unpaced stream share: half the unpaced rate can be more than the baseline's receiver
    // keeps up with, and its latency would then be a queue's. The rate is halved until a round
    // ends on schedule, and the consumer cases that follow are paced alike.
    double rate = paced_rate(bytes);
    for (int attempt = 0; attempt < PACED_CALIBRATIONS; ++attempt) {
        // As long as a timed round: a short probe can pass in a quiet moment that a round outlasts.
        const size_t probe = paced_count(rate);
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_paced(*raw.xpub, messages, probe, paced_interval(rate)); });
        size_t got = 0;
        zmq::multipart_t message;
        while (got < probe && raw.xsub->recv(message, 0))
            ++got;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sender.join();
        if (got < probe) {
            state.SkipWithError("messages lost");
            return;
        }
        if (elapsed - static_cast<double>(probe) / rate <= PACED_SLACK_SECONDS)
            break;
        rate /= 2;
    }
    g_paced_rate[bytes] = rate;
    const auto interval = paced_interval(rate);
    const size_t count = paced_count(rate);
    // Made before the clock runs: recording into it never allocates.
    auto latency = std::make_unique<bench_support::LatencyHistogram>();

    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_paced(*raw.xpub, messages, count, interval); });
        size_t got = 0;
        zmq::multipart_t message;
        for (; got < count; ++got) {
            if (!raw.xsub->recv(message, 0))
                break; // nothing within STALL
            if (message.size() == 3)
                latency->record(wall_ns() - header_send_time(message[1]));
        }
        const auto end = std::chrono::steady_clock::now();
        sender.join();
        if (got < count) {
            state.SkipWithError("messages lost");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report_paced(state, count, rate, *latency);
    if (const auto unpaced = g_raw_rate.find({bytes, 0}); unpaced != g_raw_rate.end())
        state.counters["paced_x_unpaced"] = rate / unpaced->second;
    g_raw_paced_p50[bytes] = latency->quantile(0.5) / 1e3;
}

// A consumer's data path from its subscriber channel to the collector, fed by a test XPUB. The
// data callback is on_update, on every message of the topics.
class ConsumerRig {
public:
    ConsumerRig(size_t worker_count, bool compressed)
    {
        xpub = make_xpub(factories, endpoint);
        for (size_t i = 0; i < worker_count; ++i) {
            ids.push_back(uuids.get_uuid());
            workers.push_back(std::make_shared<Worker>([](std::shared_ptr<const ServerMessage>) {},
                                                       [](const std::string&, unsigned, const Error&) {},
                                                       ids.back(), 0, factories, nullptr, timers));
            workers.back()->start();
            sources.emplace_back(workers.back(), DATA_SOURCE_LIVE);
        }
        ZmqOptions options;
        options.high_watermark = 0;
        const size_t colon = endpoint.rfind(':');
        subscriber = std::make_shared<Subscriber>(
            [](bool) {}, uuids.get_uuid(), static_cast<unsigned short>(std::stoi(endpoint.substr(colon + 1))), ids,
            0, compressed, factories, nullptr, options);
        subscriber->start();
        latency = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
        collector = std::make_unique<Collector>(sources, latency, timers);
        collector->start();
        int fd = -1;
        collector->register_callback("1|", on_update, nullptr, DATA_SOURCE_LIVE, fd);

        requester = factories.socket_factory->create_shared(ZMQ_DEALER);
        const int zero = 0;
        requester->setsockopt(ZMQ_LINGER, &zero, sizeof zero);
        for (auto& worker : workers)
            worker->connect(requester, subscriber->pub_address());
        subscriber->connect(requester, endpoint.substr(0, colon));
        subscriber->subscribe(requester, "");
        zmq::message_t seen;
        xpub->recv(seen, 0);
    }

    ~ConsumerRig()
    {
        collector.reset();
        subscriber.reset();
        ZmqComponent::stop_all(workers);
    }

    ConsumerRig(const ConsumerRig&) = delete;
    ConsumerRig& operator=(const ConsumerRig&) = delete;

    // Sends the wire until a whole round of it arrives: every worker's subscription has then
    // reached the subscriber's PUB. Then drains what earlier rounds left in flight. False when
    // no round arrived whole in time.
    bool warm_up(const std::vector<zmq::multipart_t>& wire)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (bool whole = false; !whole;) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            g_delivered = 0;
            send_all(xpub, wire);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (g_delivered.load() < MESSAGES && std::chrono::steady_clock::now() < until)
                collector->dispatch(100);
            whole = g_delivered.load() >= MESSAGES;
        }
        for (int last = -1; last != g_delivered.load();) {
            last = g_delivered.load();
            collector->dispatch(200);
        }
        return true;
    }

    // Dispatches until count messages have arrived since g_delivered was last cleared; false
    // when none arrives for STALL.
    bool deliver(int count)
    {
        int seen = g_delivered.load(std::memory_order_relaxed);
        auto progress = std::chrono::steady_clock::now();
        while (seen < count) {
            collector->dispatch(100);
            const int now_seen = g_delivered.load(std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now();
            if (now_seen != seen) {
                seen = now_seen;
                progress = now;
            } else if (now - progress > STALL) {
                return false;
            }
        }
        return true;
    }

    SocketFactorySet factories = make_factories();
    std::shared_ptr<qmx::TimerManager> timers = std::make_shared<qmx::TimerManager>();
    qmx::LockingUuidGenerator uuids;
    std::string endpoint;
    std::shared_ptr<qmx::ISocket> xpub;
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<boost::uuids::uuid> ids;
    std::vector<SourcedDataQueue> sources;
    std::shared_ptr<Subscriber> subscriber;
    std::shared_ptr<LatencyTracker> latency;
    std::unique_ptr<Collector> collector;
    std::shared_ptr<qmx::ISocket> requester;
};

void BM_ConsumerPath(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const auto worker_count = static_cast<size_t>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1));
    const bool compressed = state.range(2) != 0;
    const bool immediate = state.range(3) != 0;
    const auto wire = make_wire(make_messages(bytes), compressed);
    NotifyLimits limits(immediate ? 1 : DEFAULT_MESSAGE_LIMIT, immediate ? 0 : DEFAULT_TIME_LIMIT_MS);
    ConsumerRig rig(worker_count, compressed);
    if (!rig.warm_up(wire)) {
        state.SkipWithError("no whole round arrived while warming up");
        return;
    }

    double seconds = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        g_delivered = 0;
        const uint64_t before = tickwire_bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_all(rig.xpub, wire); });
        const auto deadline = start + std::chrono::seconds(60);
        while (g_delivered.load(std::memory_order_relaxed) < MESSAGES && std::chrono::steady_clock::now() < deadline)
            rig.collector->dispatch(100);
        const auto end = std::chrono::steady_clock::now();
        sender.join();
        allocations += tickwire_bench::allocations() - before;
        if (g_delivered.load() < MESSAGES) {
            state.SkipWithError("messages lost");
            break;
        }
        const double elapsed = std::chrono::duration<double>(end - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    if (seconds <= 0)
        return;
    const double messages = static_cast<double>(MESSAGES) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    const auto raw = g_raw_rate.find({state.range(1), state.range(2)});
    if (raw != g_raw_rate.end())
        state.counters["vs_raw"] = (messages / seconds) / raw->second;
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / messages;
}

void BM_ConsumerPaced(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const auto worker_count = static_cast<size_t>(state.range(0));
    const int64_t bytes = state.range(1);
    const auto messages = make_messages(static_cast<size_t>(bytes));
    const double rate = paced_rate(bytes);
    const auto interval = paced_interval(rate);
    const size_t count = paced_count(rate);
    NotifyLimits limits(1, 0);
    ConsumerRig rig(worker_count, false);
    if (!rig.warm_up(make_wire(messages, false))) {
        state.SkipWithError("no whole round arrived while warming up");
        return;
    }
    auto latency = std::make_unique<bench_support::LatencyHistogram>();
    g_unstamped = 0;

    for (auto _ : state) {
        g_delivered = 0;
        g_latency = latency.get();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_paced(*rig.xpub, messages, count, interval); });
        const bool whole = rig.deliver(static_cast<int>(count));
        const auto end = std::chrono::steady_clock::now();
        sender.join();
        g_latency = nullptr;
        if (!whole) {
            state.SkipWithError("messages lost");
            return;
        }
        if (g_unstamped != 0) {
            state.SkipWithError("updates reached the callback without the send time in MSG_GENESIS");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    report_paced(state, count, rate, *latency);
    const auto raw = g_raw_paced_p50.find(bytes);
    if (raw != g_raw_paced_p50.end() && raw->second > 0)
        state.counters["p50_x_raw"] = latency->quantile(0.5) / 1e3 / raw->second;
}

// Registered in this order so that each baseline runs before the consumer cases that use it.
BENCHMARK(BM_RawXpubXsub)
    ->ArgsProduct({{64, 200, 1000}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPaced)->Arg(64)->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerPath)
    ->ArgsProduct({{1, 2, 4}, {64, 200, 1000}, {0, 1}, {0}})
    ->ArgsProduct({{1, 2}, {64, 200}, {0}, {1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerPaced)
    ->ArgsProduct({{1, 2}, {64, 200}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
