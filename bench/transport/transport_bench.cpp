// The consumer's receive path below the channels: the poller's burst read against a bare
// zmq_poll loop over the same sockets, and the decompression relay against LZ4 alone on the same
// blocks. Compare each pair as a ratio; both halves of a pair run in the same process.
#include "allocation_counter.h"
#include "BatchBuilder.h"
#include "Lz4Compressor.h"
#include "Poller.h"
#include "ZmqDecompressor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "vorn_Logger.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace {

constexpr int BURST = 64;              // messages waiting on each socket per pass
constexpr size_t MESSAGE_SIZE = 16;    // small enough for ZeroMQ to keep inside the message

// A high-water mark of 0 removes ZeroMQ's queue limit, so one thread can queue a whole burst on a
// socket before the same thread reads it, without a send waiting for room.
void set_unlimited(qmx::ISocket& socket)
{
    int zero = 0;
    socket.setsockopt(ZMQ_SNDHWM, &zero, sizeof(zero));
    socket.setsockopt(ZMQ_RCVHWM, &zero, sizeof(zero));
}

// N in-process PAIR connections: readers[i] is polled, writers[i] feeds it.
struct Connections {
    // Kept as a member so the benchmark can hand the same factory to its Poller.
    std::shared_ptr<qmx::ISocketFactory> factory = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    std::vector<std::shared_ptr<qmx::ISocket>> readers;
    std::vector<std::shared_ptr<qmx::ISocket>> writers;

    // The static counter carries on across instances, so no endpoint name repeats within the
    // process: the first Connections(8) binds bench-1 to bench-8, and the next instance starts at
    // bench-9.
    explicit Connections(int n)
    {
        static int next = 0;
        for (int i = 0; i < n; ++i) {
            auto r = factory->create_shared(ZMQ_PAIR);
            auto w = factory->create_shared(ZMQ_PAIR);
            set_unlimited(*r);
            set_unlimited(*w);
            const std::string endpoint = "inproc://bench-" + std::to_string(++next);
            r->bind(endpoint);
            w->connect(endpoint);
            readers.push_back(r);
            writers.push_back(w);
        }
    }
    // Closes both ends of every pair; the sockets are held by shared_ptr, so other holders may
    // keep the objects alive after this.
    ~Connections()
    {
        for (auto& s : readers)
            s->close();
        for (auto& s : writers)
            s->close();
    }
    // Queues BURST zero-filled messages on every writer, n * BURST in total; with n = 8 that is
    // 512 messages for one pass.
    void fill()
    {
        const char payload[MESSAGE_SIZE] = {};
        for (auto& w : writers)
            for (int m = 0; m < BURST; ++m)
                w->send(payload, sizeof(payload), 0);
    }
};

// Installs a sink that discards every log message, once per process, so nothing the poller or
// relay logs is written during timing.
void quiet_logs()
{
    static bool done = false;
    if (!done) {
        vorn::Logger::set_log_sink([](const vorn::Logger::Message*, size_t) {});
        done = true;
    }
}

void BM_PollerBurst(benchmark::State& state)
{
    quiet_logs();
    const int n = static_cast<int>(state.range(0));
    Connections c(n);
    std::shared_ptr<qmx::IPollFactory> polls = std::make_shared<qmx::ZmqPollFactory>();
    qmx::Poller poller("Bench", polls, 1000, c.factory);
    // The handlers capture this counter by reference, so every message the poller hands out raises
    // it and ends the wait below.
    int64_t handled = 0;
    for (auto& r : c.readers)
        poller.add_socket("r", r, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++handled; }));
    poller.poll(0);   // starts the event thread and takes over the socket set

    uint64_t allocations = 0;
    // Filling runs with the timer paused; the target counts from what has been handled so far, so
    // each pass waits for exactly the n * BURST messages just queued.
    for (auto _ : state) {
        state.PauseTiming();
        c.fill();
        const int64_t target = handled + int64_t(n) * BURST;
        // Read while the timer is paused, so the difference covers only the poll loop.
        const uint64_t before = tickwire_bench::allocations();
        state.ResumeTiming();
        // poll(0) returns without waiting, so this loop spins until the last message of the burst
        // has been handled.
        while (handled < target)
            poller.poll(0);
        state.PauseTiming();
        allocations += tickwire_bench::allocations() - before;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(handled);
    // Total allocations divided by the number of passes.
    state.counters["allocs/pass"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}

// The same reads with nothing but zmq_poll and zmq_msg_recv.
void BM_RawZmqPollBurst(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // One poll item per reader, built in the same order as readers.
    std::vector<zmq_pollitem_t> items;
    zmq::context_t context;
    // Each item keeps the raw socket handle, and moving a socket_t while the vector grows carries
    // that handle along, so the items stay valid.
    std::vector<zmq::socket_t> readers;
    std::vector<zmq::socket_t> writers;
    for (int i = 0; i < n; ++i) {
        readers.emplace_back(context, ZMQ_PAIR);
        writers.emplace_back(context, ZMQ_PAIR);
        for (zmq::socket_t* s : {&readers.back(), &writers.back()}) {
            s->set(zmq::sockopt::sndhwm, 0);
            s->set(zmq::sockopt::rcvhwm, 0);
        }
        // Names restart at raw-0 on every run, which is fine because inproc names belong to a
        // context and each run makes its own.
        const std::string endpoint = "inproc://raw-" + std::to_string(i);
        readers.back().bind(endpoint);
        writers.back().connect(endpoint);
        items.push_back({readers.back().handle(), 0, ZMQ_POLLIN, 0});
    }
    int64_t handled = 0;
    // One message object is reused for every receive and closed after the loop.
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (auto _ : state) {
        state.PauseTiming();
        const char payload[MESSAGE_SIZE] = {};
        for (auto& w : writers)
            for (int m = 0; m < BURST; ++m)
                zmq_send(w.handle(), payload, sizeof(payload), 0);
        const int64_t target = handled + int64_t(n) * BURST;
        state.ResumeTiming();
        while (handled < target) {
            zmq_poll(items.data(), static_cast<int>(items.size()), 0);
            for (auto& item : items) {
                if ((item.revents & ZMQ_POLLIN) == 0)
                    continue;
                // Drains a ready socket until ZMQ_DONTWAIT finds it empty, taking at most 1000
                // messages per socket on each pass.
                for (int m = 0; m < 1000 && zmq_msg_recv(&message, item.socket, ZMQ_DONTWAIT) >= 0; ++m)
                    ++handled;
            }
        }
    }
    zmq_msg_close(&message);
    state.SetItemsProcessed(handled);
}

// Each benchmark runs once with 1 socket and once with 8.
BENCHMARK(BM_PollerBurst)->Arg(1)->Arg(8);
BENCHMARK(BM_RawZmqPollBurst)->Arg(1)->Arg(8);

// M messages of 100-300 bytes each: topic, 9-byte header and body, as a publisher sends them.
std::vector<uint8_t> packed_batch(int messages)
{
    // The fixed seed makes both halves of a pair work on the same bytes in every run.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> size(100, 300);
    std::vector<qmx_test::Frames> list;
    for (int i = 0; i < messages; ++i) {
        const std::string topic = "1|SPOT|XNAS|SYM" + std::to_string(i % 50) + "|";
        const std::string header(9, '\x21');
        // The drawn total is split among topic, header and body; a total of 150 with topic
        // "1|SPOT|XNAS|SYM7|" (17 bytes) and the 9-byte header leaves a 124-byte body.
        const size_t body = size_t(size(random)) - (topic.size() + header.size());
        // Field ids repeat from message to message, values do not: about what a feed compresses.
        std::string payload;
        // Appends whole fields until the body length is reached, and then the resize cuts the last
        // field to fit.
        for (int field = 100; payload.size() < body; ++field)
            payload += "|" + std::to_string(field) + "=" + std::to_string(random() % 1000000);
        payload.resize(body);
        list.push_back({topic, header, payload});
    }
    return qmx_test::pack(list);
}

void BM_RelayBatch(benchmark::State& state)
{
    quiet_logs();
    const int messages = static_cast<int>(state.range(0));
    const std::vector<uint8_t> packed = packed_batch(messages);
    std::vector<uint8_t> metadata;
    // The metadata produced here travels with every batch sent below.
    const std::vector<uint8_t> block = qmx_test::compress(packed, &metadata);

    std::shared_ptr<qmx::ISocketFactory> sockets = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    std::shared_ptr<qmx::IPollFactory> polls = std::make_shared<qmx::ZmqPollFactory>();
    auto poller = std::make_shared<qmx::Poller>("Bench", polls, 1000, sockets);
    auto relay = std::make_unique<qmx::ZmqDecompressor>(sockets, poller, std::make_shared<qmx::Lz4Compressor>());
    auto owner = sockets->create_shared(ZMQ_PAIR);
    set_unlimited(*owner);
    // The relay has already bound in its constructor, so the owner can connect at once.
    owner->connect(relay->get_address());
    int64_t received = 0;
    // The owner is on the same poller as the relay, so one poll can both unpack a batch and
    // deliver the messages it sends back.
    poller->add_socket("owner", owner, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++received; }));

    int64_t passes = 0;
    for (auto _ : state) {
        const int64_t target = received + messages;
        owner->send(qmx_test::make_batch("bench", metadata, block), 0);
        // passes counts the polls each batch takes to come back whole, reported as polls/batch.
        while (received < target) {
            poller->poll(0);
            ++passes;
        }
    }
    state.counters["polls/batch"] = double(passes) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
    state.counters["batches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["msgs/s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
    // Compressed size over packed size; lower means better compression.
    state.counters["ratio"] = double(block.size()) / double(packed.size());
    owner->close();
    // The relay goes first, so its destructor removes its socket from the poller while the poller
    // still exists.
    relay.reset();
    poller.reset();
}

void BM_Lz4DecompressSafe(benchmark::State& state)
{
    const int messages = static_cast<int>(state.range(0));
    const std::vector<uint8_t> packed = packed_batch(messages);
    const std::vector<uint8_t> block = qmx_test::compress(packed);
    // The buffer is exactly the packed size, so a complete decode fills it.
    std::vector<char> out(packed.size());
    for (auto _ : state) {
        // Returns the number of bytes decoded, or a negative value for a bad block; DoNotOptimize
        // keeps the call from being optimised away.
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), out.data(),
                                          static_cast<int>(block.size()), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
    state.counters["batches/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Nothing counts the messages here, so each pass is credited with every message in its block.
    state.counters["msgs/s"] =
        benchmark::Counter(double(state.iterations()) * messages, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RelayBatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Lz4DecompressSafe)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
