// Phase 2 streaming of the replay server: one topic of 10,000 recorded lines replayed 200 times
// (2 million messages) from one publisher to one client over loopback TCP, the client speaking
// the protocol as any other (a DEALER on the control port, an XSUB on the granted port). The
// control thread and the publisher run in-process, as the program runs them.
//
// The baseline, measured in the same run: a plain XPUB (no drop) to an XSUB over loopback TCP
// sending 2 million pre-built messages of the same three frames (topic, 9-byte header, the same
// mInt body), with nothing else to do.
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

uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

zmq::multipart_t receive(zmq::socket_t& s)
{
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::seconds(30)) == 0)
        throw std::runtime_error("nothing received within 30 s");
    zmq::multipart_t msg;
    msg.recv(s);
    return msg;
}

std::string subscribe_request()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    return std::string(R"({"message_type":"subscribe_request","protocol_version":2,)") +
           R"("message_timestamp":")" + stamp + R"(","topic":")" + TOPIC +
           R"(","snapshot_required":"false"})";
}

// The sequence number of an mInt body, read by walking its fields (id, size, payload); the
// walk is cheap enough that the client never holds the sender back. -1 when absent.
int sequence_number(const zmq::message_t& body)
{
    const auto* p = body.data<uint8_t>();
    const size_t size = body.size();
    for (size_t at = 1; at + 3 <= size;) {
        const unsigned id = p[at] | (p[at + 1] << 8);
        const size_t len = p[at + 2];
        if (at + 3 + len > size)
            break;
        if (id == SEQ_FIELD) {
            if (len == 4) {
                int32_t v;
                std::memcpy(&v, p + at + 3, 4);
                return v;
            }
            if (len == 2) {
                int16_t v;
                std::memcpy(&v, p + at + 3, 2);
                return v;
            }
            return len == 1 ? static_cast<int8_t>(p[at + 3]) : -1;
        }
        at += 3 + len;
    }
    return -1;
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
        const int seq = msg.size() == 3 ? sequence_number(msg[2]) : -1;
        if (check && seq != static_cast<int>(n))
            throw std::runtime_error("sequence number " + std::to_string(seq) + " at message " +
                                     std::to_string(n));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
}

// One run of each kind: messages per second from the first received to the last.
double raw_rate()
{
    const replay::CachedMessages& messages = cache().at(TOPIC);
    {
        zmq::context_t context(1);
        zmq::socket_t pub(context, zmq::socket_type::xpub);
        pub.set(zmq::sockopt::xpub_nodrop, 1);
        pub.set(zmq::sockopt::sndhwm, 5 * HWM);
        pub.set(zmq::sockopt::linger, 0);
        pub.bind("tcp://127.0.0.1:*");
        zmq::socket_t sub(context, zmq::socket_type::xsub);
        sub.set(zmq::sockopt::rcvhwm, HWM);
        sub.set(zmq::sockopt::linger, 0);
        sub.connect(pub.get(zmq::sockopt::last_endpoint));
        sub.send(zmq::str_buffer("\x01"));
        receive(pub); // the subscription has arrived
        unsigned char header[9] = {0x10};
        std::thread sender([&] {
            for (uint64_t n = 0; n < MESSAGES; ++n) {
                const size_t i = n % messages.size();
                pub.send(zmq::buffer(TOPIC), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(messages.bytes(i), messages.bytes_size(i)),
                         zmq::send_flags::none);
            }
        });
        const double seconds = drain(sub, false);
        sender.join();
        return static_cast<double>(MESSAGES) / seconds;
    }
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

        zmq::multipart_t request;
        request.addstr("fedcba9876543210");
        request.add(zmq::message_t());
        request.addstr(subscribe_request());
        request.send(dealer);
        zmq::multipart_t permission = receive(dealer);
        if (permission.size() != 8 || permission[2].to_string() != "OK")
            throw std::runtime_error("no grant: " + permission.str());
        sub.send(zmq::buffer("\x01" + permission[7].to_string()));
        zmq::multipart_t done = receive(dealer);
        if (done.size() != 5 || done[2].to_string() != "OK")
            throw std::runtime_error("no final OK: " + done.str());

        const double seconds = drain(sub, true);
        sub.close();
        dealer.close();
        control.stop();
        publisher.stop();
        return static_cast<double>(MESSAGES) / seconds;
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
