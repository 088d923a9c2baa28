// Phase 2 streaming of the replay server: one topic of 10,000 recorded lines replayed 200 times
// (2 million messages) from one publisher to one client over loopback TCP, the client speaking
// the protocol as any other (a DEALER on the control port, an XSUB on the granted port). The
// control thread and the publisher run in-process, as the program runs them.
//
// The baseline, measured in the same run: a plain XPUB (no drop) to an XSUB over loopback TCP
// sending 2 million pre-built messages of the same three frames (topic, 9-byte header, the same
// mInt body), with nothing else to do (bench/support/raw_stream.h). Both readers read every
// message's send time and sequence number.
//
// Five rounds, each a baseline run then a replay run. Counters: the median messages/s of each
// (from the first message received to the last), and "x_raw", the median over the rounds of
// the replay rate over the baseline rate of the same round, with its lowest and highest. The
// replay run also checks that the sequence numbers arrive contiguous. Expected: x_raw at least
// 0.9.
#include "constants.h"
#include "control_channel_handler.h"
#include "market_data_channel_list.h"
#include "market_data_publisher_channel_handler.h"
#include "ott_map.h"
#include "topic_trie.h"

#include "cached_frames.h"
#include "raw_stream.h"
#include "stream_client.h"

#include <MD_FieldMap.h>
#include <MD_mInt.h>
#include <vorn_Logger.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench_support;

constexpr int LINES = 10000;
constexpr uint32_t REPLAY = 200;
constexpr uint64_t MESSAGES = static_cast<uint64_t>(LINES) * REPLAY;
constexpr int HWM = 100000;
constexpr uint16_t SEQ_FIELD = 6;
const std::string TOPIC = "1|EQ|US|ACMX|";

// A field map and a cache of one topic, built once.
const replay::Cache& cache()
{
    static replay::Cache c = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() /
            ("replay-stream-bench-fields-" + std::to_string(::getpid()) + ".txt");
        std::ofstream(file) << "SYMBOL 1 STRING\nVENDOR_SYMBOL 2 STRING\nISO_CODE 3 STRING\n"
                               "SECURITY_TYPE 4 STRING\nPRODUCT 5 INT\nQVD_SEQ_NUM 6 INT\n"
                               "BID_PRICE 20 DOUBLE\nBID_SIZE 21 INT\nASK_PRICE 25 DOUBLE\n"
                               "ASK_SIZE 26 INT\nLAST_PRICE 30 DOUBLE\nLAST_SIZE 31 INT\n"
                               "TRADE_ID 34 INT64\n";
        MD::MD_FieldMap::reload_text(file.string());
        std::filesystem::remove(file);
        replay::Cache built;
        auto& messages = built[TOPIC];
        for (int i = 0; i < LINES; ++i) {
            auto m = std::make_unique<MD::mInt>(false);
            m->addString(1, MD::MD_Message::String{"ACMX", 4});
            m->addInt(SEQ_FIELD, i % 100);
            m->addDouble(20, 184.16 + i * 0.01);
            m->addInt(21, 100 * (i % 50));
            m->addDouble(25, 184.18 + i * 0.01);
            m->addInt(26, 200 * (i % 30));
            m->addDouble(30, 184.17 + i * 0.01);
            m->addInt(31, 2400);
            m->addInt64(34, 1000000 + i);
            messages.push_back(std::move(m));
        }
        return built;
    }();
    return c;
}

// Receives MESSAGES updates; the seconds from the first to the last. Both runs read every
// sequence number; with check it must count up from 0.
double drain(zmq::socket_t& sub, bool check)
{
    std::chrono::steady_clock::time_point first;
    for (uint64_t n = 0; n < MESSAGES; ++n) {
        zmq::multipart_t msg = n == 0 ? receive(sub) : zmq::multipart_t(sub);
        if (n == 0)
            first = std::chrono::steady_clock::now();
        const int seq = msg.size() == 3 ? int_field(msg[2], SEQ_FIELD) : -1;
        if (msg.size() == 3)
            benchmark::DoNotOptimize(wall_ns() - header_send_time(msg[1]));
        if (check && seq != static_cast<int>(n))
            throw std::runtime_error("sequence number " + std::to_string(seq) + " at message " +
                                     std::to_string(n));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
}

// One run of each kind: messages per second from the first received to the last.
double raw_rate()
{
    return raw_stream(cached_frames(cache(), {TOPIC}), MESSAGES, HWM, SEQ_FIELD).rate;
}

double replay_rate()
{
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const replay::Cache& c = cache();
    {
        auto inproc = std::make_shared<zmq::context_t>(0);
        auto external = std::make_shared<zmq::context_t>(1);
        auto ott = std::make_shared<replay::OneTimeTopicMap>();
        auto list = std::make_shared<replay::MarketDataChannelList>(c);
        const uint16_t pub_port = free_port();
        const uint16_t ctrl_port = free_port();
        list->add(pub_port);
        std::vector<std::string> topics{TOPIC};
        std::shared_ptr<replay::TopicTrie> trie;
        replay::TopicTrie::make_trie(topics, trie);
        replay::ControlChannelHandler control(startup_options::CONTROL_CH_NAME, ctrl_port,
                                              startup_options::INTERNAL_ROUTER_ADDR, external,
                                              inproc, HWM, ott, list, trie);
        replay::MarketDataPublisherChannelHandler publisher(
            "Publisher 1", pub_port, startup_options::INTERNAL_ROUTER_ADDR, external, inproc, HWM,
            ott, c, REPLAY, SEQ_FIELD);
        control.start();
        publisher.start();

        zmq::context_t client_context(1);
        zmq::socket_t dealer(client_context, zmq::socket_type::dealer);
        const std::string connection_id = "0123456789abcdef";
        dealer.set(zmq::sockopt::routing_id, connection_id);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.connect("tcp://127.0.0.1:" + std::to_string(ctrl_port));
        zmq::socket_t sub(client_context, zmq::socket_type::xsub);
        sub.set(zmq::sockopt::rcvhwm, HWM);
        sub.set(zmq::sockopt::linger, 0);
        sub.connect("tcp://127.0.0.1:" + std::to_string(pub_port));

        subscribe_over_protocol(dealer, sub, TOPIC);

        const double seconds = drain(sub, true);
        sub.close();
        dealer.close();
        control.stop();
        publisher.stop();
        return static_cast<double>(MESSAGES) / seconds;
    }
}

// Rounds of one baseline run and one replay run back to back, so that both see the same load
// on a shared machine; the ratio is taken per round and the median of the rounds is reported.
void BM_StreamVsRaw(benchmark::State& state)
{
    std::vector<double> raw;
    std::vector<double> replayed;
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        raw.push_back(raw_rate());
        replayed.push_back(replay_rate());
        ratios.push_back(replayed.back() / raw.back());
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * MESSAGES));
    state.counters["raw_msg/s"] = median(raw);
    state.counters["replay_msg/s"] = median(replayed);
    state.counters["x_raw"] = median(ratios);
    state.counters["x_raw_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["x_raw_max"] = *std::max_element(ratios.begin(), ratios.end());
}

} // namespace

BENCHMARK(BM_StreamVsRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// ---- The control thread's cost of one subscribe request against the size of the recording ----
//
// A recording of N topics "7|EQ|G<g>|S<k>|", ten symbols to a group, one message each; the
// control thread in-process with one publisher port (nothing streams: only the permission step
// runs), a client DEALER over loopback TCP sending one request at a time and reading its answer.
// Each case is measured at 1,000 and at 8,000 topics in the same run; "x_8000" is the cost of a
// request at 8,000 over its cost at 1,000, in time from request to answer, "cpu_x_8000" the same
// in the CPU time the process spent. What a request names is the same at both sizes, so
// the ratio is expected near 1.
namespace {
namespace control {

constexpr int GROUP = 10;

std::string topic_of(int i)
{
    return "7|EQ|G" + std::to_string(i / GROUP) + "|S" + std::to_string(i % GROUP) + "|";
}

std::string group_of(int g)
{
    return "7|EQ|G" + std::to_string(g) + "|";
}

class Server {
public:
    explicit Server(int topics)
    {
        vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
        (void)cache(); // loads the field map
        std::vector<std::string> names;
        for (int i = 0; i < topics; ++i) {
            auto m = std::make_unique<MD::mInt>(false);
            m->addInt(SEQ_FIELD, i);
            m_cache[topic_of(i)].push_back(std::move(m));
            names.push_back(topic_of(i));
        }
        m_list = std::make_shared<replay::MarketDataChannelList>(m_cache);
        m_list->add(free_port());
        replay::TopicTrie::make_trie(names, m_trie);
        const uint16_t ctrl_port = free_port();
        m_control = std::make_unique<replay::ControlChannelHandler>(
            startup_options::CONTROL_CH_NAME, ctrl_port, startup_options::INTERNAL_ROUTER_ADDR,
            m_external, m_inproc, HWM, std::make_shared<replay::OneTimeTopicMap>(), m_list,
            m_trie);
        m_control->start();
        m_dealer.set(zmq::sockopt::routing_id, std::string("0123456789abcdef"));
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect("tcp://127.0.0.1:" + std::to_string(ctrl_port));
    }
    ~Server()
    {
        m_dealer.close();
        m_control->stop();
    }

    // One request and its answer, the permission's code; throws when it is not `expected`.
    void request(const std::string& topic, const std::string& expected)
    {
        send_subscribe_request(m_dealer, topic);
        zmq::multipart_t answer = receive(m_dealer);
        if (answer.size() < 3 || answer[2].to_string() != expected)
            throw std::runtime_error("unexpected answer to " + topic + ": " + answer.str());
    }

private:
    replay::Cache m_cache;
    std::shared_ptr<replay::TopicTrie> m_trie;
    std::shared_ptr<replay::MarketDataChannelList> m_list;
    std::shared_ptr<zmq::context_t> m_inproc = std::make_shared<zmq::context_t>(0);
    std::shared_ptr<zmq::context_t> m_external = std::make_shared<zmq::context_t>(1);
    std::unique_ptr<replay::ControlChannelHandler> m_control;
    zmq::context_t m_client_context{1};
    zmq::socket_t m_dealer{m_client_context, zmq::socket_type::dealer};
};

double process_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Per request of `measured` requests after `prepare`, on a server of n topics: the seconds
// from the first request to the last answer, and the process's CPU seconds meanwhile (the
// client's, the sockets' and the control thread's; unlike the first, not lengthened by the
// waits of a busy machine).
struct Cost {
    double wall;
    double cpu;
};

template <typename Prepare, typename Request>
Cost per_request(int n, int measured, Prepare prepare, Request request)
{
    Server server(n);
    prepare(server);
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < measured; ++i)
        request(server, i);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {wall / measured, (process_cpu_seconds() - cpu) / measured};
}

template <typename Prepare, typename Request>
void measure(benchmark::State& state, int measured, Prepare prepare, Request request)
{
    std::vector<double> small;
    std::vector<double> large;
    std::vector<double> ratios;
    std::vector<double> cpu_small;
    std::vector<double> cpu_large;
    std::vector<double> cpu_ratios;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Cost at_1000 = per_request(1000, measured, prepare, request);
        const Cost at_8000 = per_request(8000, measured, prepare, request);
        small.push_back(at_1000.wall);
        large.push_back(at_8000.wall);
        ratios.push_back(at_8000.wall / at_1000.wall);
        cpu_small.push_back(at_1000.cpu);
        cpu_large.push_back(at_8000.cpu);
        cpu_ratios.push_back(at_8000.cpu / at_1000.cpu);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["us_1000"] = median(small) * 1e6;
    state.counters["us_8000"] = median(large) * 1e6;
    state.counters["x_8000"] = median(ratios);
    state.counters["cpu_us_1000"] = median(cpu_small) * 1e6;
    state.counters["cpu_us_8000"] = median(cpu_large) * 1e6;
    state.counters["cpu_x_8000"] = median(cpu_ratios);
}

const std::string FIRST = topic_of(0); // first in byte order: "7|EQ|G0|S0|"

// A prefix over every topic, refused because one of them was granted before.
void BM_ControlRefusedPrefix(benchmark::State& state)
{
    measure(
        state, 200, [](Server& s) { s.request(FIRST, "OK"); },
        [](Server& s, int) { s.request("7|EQ|", "SUBSCRIBE_FAIL"); });
}

// One topic granted each time, a different one every request.
void BM_ControlGrantedTopic(benchmark::State& state)
{
    measure(
        state, 500, [](Server&) {}, [](Server& s, int i) { s.request(topic_of(i * 2 + 1), "OK"); });
}

// A group of ten topics granted each time, a different group every request.
void BM_ControlGrantedPrefix(benchmark::State& state)
{
    measure(
        state, 90, [](Server&) {}, [](Server& s, int i) { s.request(group_of(i + 1), "OK"); });
}

// One topic refused each time, granted before.
void BM_ControlRefusedTopic(benchmark::State& state)
{
    measure(
        state, 500, [](Server& s) { s.request(FIRST, "OK"); },
        [](Server& s, int) { s.request(FIRST, "SUBSCRIBE_FAIL"); });
}

} // namespace control
} // namespace

BENCHMARK(control::BM_ControlRefusedPrefix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(control::BM_ControlGrantedTopic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(control::BM_ControlGrantedPrefix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(control::BM_ControlRefusedTopic)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
