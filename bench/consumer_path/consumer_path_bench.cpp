// The consumer's data path end to end: a test XPUB on loopback feeds one subscriber channel,
// which routes to 1, 2 or 4 workers; they decode into records that the collector hands to one
// data callback on the benchmark thread. Beside it, the raw baseline: the same frames from an
// XPUB to a plain XSUB, counted as they arrive.
//
// BM_RawXpubXsub/<bytes>/<compressed> and BM_ConsumerPath/<workers>/<bytes>/<compressed>:
// MESSAGES market-data messages of about <bytes> encoded bytes each, over 64 topics, sent plain
// or as LZ4 batches of BATCH messages. Counters: items_per_second (messages/s from the first send
// to the last callback, or to the last message read for the baseline), "vs_raw" (the consumer's
// rate over the baseline's of the same size and compression, measured earlier in this run;
// target at least 0.8 with 2 workers) and "allocs_per_message" (heap allocations of every thread
// while the clock ran, over the messages).

#include "allocation_counter.h"
#include "../../compression-wrapper/test/BatchBuilder.h"

#include "private/Collector.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

#include "LockingUuidGenerator.h"
#include "MD_FieldMap.h"
#include "MD_mInt.h"
#include "TimerManager.h"
#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "vorn_Logger.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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
    for (const auto& message : wire) {
        zmq::multipart_t copy = message.clone();
        xpub->send(copy, 0);
    }
}

std::map<std::pair<int64_t, int64_t>, double> g_raw_rate;
std::atomic<int> g_delivered{0};

void count_delivery(const std::string&, MD::MD_Message&, void*)
{
    g_delivered.fetch_add(1, std::memory_order_relaxed);
}

void BM_RawXpubXsub(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const auto bytes = static_cast<size_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    const auto wire = make_wire(make_messages(bytes), compressed);
    const auto factories = make_factories();
    std::string endpoint;
    auto xpub = make_xpub(factories, endpoint);
    auto xsub = factories.socket_factory->create_shared(ZMQ_XSUB);
    const int zero = 0;
    xsub->setsockopt(ZMQ_LINGER, &zero, sizeof zero);
    xsub->setsockopt(ZMQ_RCVHWM, &zero, sizeof zero);
    xsub->connect(endpoint);
    zmq::message_t subscribe("\x01", 1);
    xsub->send(subscribe, 0);
    zmq::message_t seen;
    xpub->recv(seen, 0);

    double seconds = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = tickwire_bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_all(xpub, wire); });
        for (size_t got = 0; got < wire.size(); ++got) {
            zmq::multipart_t message;
            xsub->recv(message, 0);
        }
        const auto end = std::chrono::steady_clock::now();
        sender.join();
        allocations += tickwire_bench::allocations() - before;
        const double elapsed = std::chrono::duration<double>(end - start).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double messages = static_cast<double>(MESSAGES) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    g_raw_rate[{state.range(0), state.range(1)}] = messages / seconds;
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / messages;
}

void BM_ConsumerPath(benchmark::State& state)
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const auto worker_count = static_cast<size_t>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1));
    const bool compressed = state.range(2) != 0;
    const auto wire = make_wire(make_messages(bytes), compressed);
    const auto factories = make_factories();
    auto timers = std::make_shared<qmx::TimerManager>();
    qmx::LockingUuidGenerator uuids;
    std::string endpoint;
    auto xpub = make_xpub(factories, endpoint);

    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<boost::uuids::uuid> ids;
    std::vector<SourcedDataQueue> sources;
    for (size_t i = 0; i < worker_count; ++i) {
        ids.push_back(uuids.get_uuid());
        workers.push_back(std::make_shared<Worker>([](std::shared_ptr<const ServerMessage>) {},
                                                   [](const std::string&, unsigned, const Error&) {}, ids.back(),
                                                   0, factories, nullptr, timers));
        workers.back()->start();
        sources.emplace_back(workers.back(), DATA_SOURCE_LIVE);
    }
    ZmqOptions options;
    options.high_watermark = 0;
    const size_t colon = endpoint.rfind(':');
    auto subscriber = std::make_shared<Subscriber>([](bool) {}, uuids.get_uuid(),
                                                   static_cast<unsigned short>(std::stoi(endpoint.substr(colon + 1))),
                                                   ids, 0, compressed, factories, nullptr, options);
    subscriber->start();
    auto latency = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
    auto collector = std::make_unique<Collector>(sources, latency, timers);
    collector->start();
    int fd = -1;
    collector->register_callback("1|", count_delivery, nullptr, DATA_SOURCE_LIVE, fd);

    auto requester = factories.socket_factory->create_shared(ZMQ_DEALER);
    const int zero = 0;
    requester->setsockopt(ZMQ_LINGER, &zero, sizeof zero);
    for (auto& worker : workers)
        worker->connect(requester, subscriber->pub_address());
    subscriber->connect(requester, endpoint.substr(0, colon));
    subscriber->subscribe(requester, "");
    zmq::message_t seen;
    xpub->recv(seen, 0);
    // Warm up until a whole round arrives: every worker's subscription has then reached the
    // subscriber's PUB. Then drain what earlier rounds left in flight.
    for (bool whole = false; !whole;) {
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

    double seconds = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        g_delivered = 0;
        const uint64_t before = tickwire_bench::allocations();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { send_all(xpub, wire); });
        const auto deadline = start + std::chrono::seconds(60);
        while (g_delivered.load(std::memory_order_relaxed) < MESSAGES && std::chrono::steady_clock::now() < deadline)
            collector->dispatch(100);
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
    const double messages = static_cast<double>(MESSAGES) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    const auto raw = g_raw_rate.find({state.range(1), state.range(2)});
    if (raw != g_raw_rate.end() && seconds > 0)
        state.counters["vs_raw"] = (messages / seconds) / raw->second;
    state.counters["allocs_per_message"] = static_cast<double>(allocations) / messages;
    collector.reset();
    subscriber.reset();
    ZmqComponent::stop_all(workers);
}

BENCHMARK(BM_RawXpubXsub)
    ->ArgsProduct({{64, 200, 1000}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerPath)
    ->ArgsProduct({{1, 2, 4}, {64, 200, 1000}, {0, 1}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
