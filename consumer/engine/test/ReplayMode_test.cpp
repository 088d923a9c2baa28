// Replay mode through the public interface against the real replay server: the server plays a
// small recording written by each test, on a control port and two publisher ports picked free,
// and the consumer must deliver every recorded message of what it subscribed, once and in
// order; and an application that stops dispatching gets no more than the high-water mark per
// queue, with the rest reported as dropped. A fake of the service stands in where the replay
// server cannot be made to refuse a request outright.

#include "ConsumerTestSinks.h"
#include "FakeLiveServer.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "tickwire_python_peer.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using tickwire_test::TempDir;
using tickwire_test::wait_until;

namespace {

// The bundled field map: the consumer writes the topic's parts into fields of it.
std::string field_map() { return tickwire_test::read_file(TICKWIRE_SOURCE_DIR "/data/sample_field_map.txt"); }
const char* const WHITE_LIST = "<WhiteList><FieldDefinition>\n"
                               "<Entry><Code>6</Code><Name>QVD_SEQ_NUM</Name></Entry>\n"
                               "<Entry><Code>30</Code><Name>LAST_PRICE</Name></Entry>\n"
                               "<Entry><Code>31</Code><Name>LAST_SIZE</Name></Entry>\n"
                               "</FieldDefinition></WhiteList>\n";
constexpr int SEQ_NUM = 6;
constexpr int LAST_PRICE = 30;
constexpr int LAST_SIZE = 31;

// Recorded topics and how many messages each has; message n carries size n and price n.25.
const std::map<std::string, int> RECORDING = {
    {"1|EQ|US|AAA|", 40}, {"1|EQ|US|BBB|", 25}, {"2|EQ|GB|CCC|", 30}, {"3|FX|GB|DDD|", 5}};

bool accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// The parts of a topic, which must have four.
std::vector<std::string> topic_parts(const std::string& topic)
{
    std::vector<std::string> parts;
    for (size_t start = 0, bar; (bar = topic.find('|', start)) != std::string::npos; start = bar + 1)
        parts.push_back(topic.substr(start, bar - start));
    return parts;
}

// One recorded line of the topic of these parts.
std::string recorded_line(const std::vector<std::string>& parts, const std::string& price, int size)
{
    return R"({"PRODUCT":")" + parts[0] + R"(","SECURITY_TYPE":")" + parts[1] + R"(","ISO_CODE":")" + parts[2] +
           R"(","VENDOR_SYMBOL":")" + parts[3] + R"(","QVD_SEQ_NUM":"7","LAST_PRICE":")" + price +
           R"(","LAST_SIZE":")" + std::to_string(size) + "\"}\n";
}

// count recorded messages of topic; message n carries size n.
std::string recorded_lines(const std::string& topic, int count)
{
    const std::vector<std::string> parts = topic_parts(topic);
    std::string lines;
    for (int n = 0; n < count; ++n)
        lines += recorded_line(parts, "1.5", n);
    return lines;
}

// The scheduler state of each thread of a process, by thread id ("R", "S", "T" for stopped
// ...): whether a stop or a resume has reached every thread. Empty where /proc has none.
std::map<std::string, char> thread_states(pid_t pid)
{
    std::map<std::string, char> states;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string stat = tickwire_test::read_file(task.path() / "stat");
        const size_t name_end = stat.rfind(')');
        states[task.path().filename().string()] =
            name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
    }
    return states;
}

std::string thread_states_text(pid_t pid)
{
    std::string text;
    for (const auto& [thread, state] : thread_states(pid))
        text += (text.empty() ? "" : " ") + thread + ":" + state;
    return text.empty() ? "unreadable" : text;
}

// The loopback TCP connections on any of these ports, with the bytes queued in each direction
// (from the kernel's table): where a stream stands still, these show which end stopped, the
// sender (nothing queued) or the reader (its receive queue full).
std::string tcp_queues(const std::vector<uint16_t>& ports)
{
    std::istringstream table(tickwire_test::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    std::ostringstream out;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        const auto port_of = [](const std::string& address) {
            const size_t colon = address.find(':');
            return colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
        };
        const unsigned local_port = port_of(local);
        const unsigned remote_port = port_of(remote);
        if (std::none_of(ports.begin(), ports.end(), [&](uint16_t p) { return p == local_port || p == remote_port; }))
            continue;
        const size_t colon = queues.find(':');
        out << "  " << local_port << " -> " << remote_port << " state " << state << " send queue "
            << std::stoul(queues.substr(0, colon), nullptr, 16) << " receive queue "
            << std::stoul(queues.substr(colon + 1), nullptr, 16) << "\n";
    }
    return out.str();
}

// The replay program in the test's directory, its output in "server.log". extra_lines are
// recorded after the lines of RECORDING; each topic is played `replays` times over. A server
// that came up and is found ended when it is stopped (the test's end, or a restart) fails the
// test with how it ended and its log: a consumer whose server died sees every connection close,
// which would otherwise read as the consumer's fault.
class ReplayServer {
public:
    explicit ReplayServer(const TempDir& dir, const std::string& extra_lines = "", unsigned replays = 1)
        : m_dir(dir), m_replays(replays)
    {
        dir.write("fields.txt", field_map());
        dir.write("white.xml", WHITE_LIST);
        std::string lines;
        for (int line = 0; line < 40; ++line)
            for (const auto& [topic, count] : RECORDING) {
                if (line >= count)
                    continue;
                lines += recorded_line(topic_parts(topic), std::to_string(line) + ".25", line);
            }
        dir.write("md.json", lines + extra_lines);
        // Another process may take a port between the pick and the server's bind.
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            m_control = tickwire_test::free_loopback_port();
            m_publishers = {tickwire_test::free_loopback_port(), tickwire_test::free_loopback_port()};
            launch();
            m_ready = wait_ready();
            if (!m_ready)
                stop();
        }
    }
    ~ReplayServer() { stop(); }

    // Kills the server with SIGKILL and starts it again on the same ports, with its log anew.
    bool restart()
    {
        stop();
        launch();
        m_ready = wait_ready();
        return m_ready;
    }

    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;

    bool ready() const { return m_ready; }
    std::string host() const { return "tcp://127.0.0.1:" + std::to_string(m_control); }
    uint16_t control_port() const { return m_control; }
    const std::vector<uint16_t>& publisher_ports() const { return m_publishers; }
    // Stops (SIGSTOP) or resumes (SIGCONT) the server: stopped, it sends nothing, but its
    // connections stay open. True once every thread of it is stopped, or none is: a stop only
    // takes effect when the kernel next schedules the server, and a resume sent before that
    // discards it, so a test that counts on the server having stopped must not send the resume
    // before then.
    bool pause(bool paused) const
    {
        if (m_pid <= 0 || m_ended || kill(m_pid, paused ? SIGSTOP : SIGCONT) != 0)
            return false;
        return wait_until([&] {
            const std::map<std::string, char> states = thread_states(m_pid);
            const auto stopped = [](const auto& thread) { return thread.second == 'T'; };
            // A thread that is ending runs no more either.
            const auto halted = [](const auto& thread) { return std::strchr("TZX", thread.second) != nullptr; };
            return !states.empty() && (paused ? std::all_of(states.begin(), states.end(), halted)
                                              : std::none_of(states.begin(), states.end(), stopped));
        });
    }
    std::string log() const { return tickwire_test::read_file(m_dir.file("server.log")); }

    // Whether the server runs still (a stopped one does); once it has ended, how it ended is kept.
    bool alive()
    {
        if (m_pid <= 0)
            return false;
        if (!m_ended && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_ended = true;
        return !m_ended;
    }

    // How the server stands, then its log: for the message of a failed check.
    std::string report()
    {
        std::ostringstream out;
        out << "replay server";
        if (alive())
            out << " running, its threads' states " << thread_states_text(m_pid);
        else if (!m_ended)
            out << " not running (stopped by the test)";
        else if (WIFEXITED(m_status))
            out << " exited with status " << WEXITSTATUS(m_status);
        else if (WIFSIGNALED(m_status))
            out << " killed by signal " << WTERMSIG(m_status) << " (" << strsignal(WTERMSIG(m_status)) << ")";
        else
            out << " ended with wait status " << m_status;
        out << "; its log:\n" << log();
        return out.str();
    }

private:
    void launch()
    {
        const std::vector<std::string> args = {REPLAY_BINARY, "-m", "fields.txt", "-w", "white.xml", "-f", "md.json",
                                               "-t", "2", "-r", std::to_string(m_replays), "-s", "500000", "-c",
                                               std::to_string(m_control),
                                               "-p", std::to_string(m_publishers[0]),
                                               std::to_string(m_publishers[1])};
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const std::string dir = m_dir.path().string();
        const std::string log_path = m_dir.file("server.log");
        m_ended = false;
        m_status = 0;
        m_pid = fork();
        if (m_pid == 0) {
            // Only calls that are safe between fork and exec.
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || chdir(dir.c_str()) != 0)
                _exit(127);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    bool wait_ready()
    {
        return wait_until([&] { return log().find("Starting Phase 2: streaming") != std::string::npos || !alive(); },
                          30s) &&
               alive() &&
               wait_until([&] { return accepts(m_control) && accepts(m_publishers[0]) && accepts(m_publishers[1]); });
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        if (m_ready && !alive())
            ADD_FAILURE() << "the replay server ended while the test ran: " << report();
        if (!m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        m_ready = false;
    }

    const TempDir& m_dir;
    const unsigned m_replays;
    pid_t m_pid = -1;
    bool m_ended = false; // reaped: m_status says how it ended
    int m_status = 0;
    uint16_t m_control = 0;
    std::vector<uint16_t> m_publishers;
    bool m_ready = false;
};

// A TCP relay on a loopback port of its own to a loopback target port: each connection it
// accepts is joined to a new connection to the target. cut() closes every joined pair at both
// ends, as a balancer that drops an idle connection does; cut(false) closes only the client's
// end, as a firewall that forgets a connection does: the target is never told, and its end
// stays open, unrelayed, until the relay goes. Connections made afterwards are relayed again.
class TcpRelay {
public:
    explicit TcpRelay(uint16_t target) : m_target(target)
    {
        m_listener = tickwire_test::bind_loopback(m_port, 8);
        if (m_listener >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~TcpRelay()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        for (const auto& [a, b] : m_pairs) {
            ::close(a);
            ::close(b);
        }
        for (const int fd : m_forgotten)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::string host() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    uint16_t port() const { return m_port; }
    size_t accepted() const { return m_accepted.load(); }

    // Closes the connections relayed now; true once the relay's thread has done so.
    bool cut(bool tell_target = true)
    {
        m_tell_target.store(tell_target);
        const unsigned wanted = m_cuts_asked.fetch_add(1) + 1;
        return wait_until([&] { return m_cuts_done.load() >= wanted; });
    }

private:
    // The relay's thread owns every descriptor but the listener's creation and destruction.
    void run()
    {
        while (!m_stop.load()) {
            if (m_cuts_done.load() < m_cuts_asked.load()) {
                for (const auto& [a, b] : m_pairs) {
                    ::close(a);
                    if (m_tell_target.load())
                        ::close(b);
                    else
                        m_forgotten.push_back(b);
                }
                m_pairs.clear();
                m_cuts_done.store(m_cuts_asked.load());
            }
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (const auto& [a, b] : m_pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            std::vector<size_t> closed;
            for (size_t i = 0; 2 * i + 2 < fds.size(); ++i) {
                const auto [a, b] = m_pairs[i];
                const bool open = (!(fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) || forward(a, b)) &&
                                  (!(fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) || forward(b, a));
                if (!open)
                    closed.push_back(i);
            }
            for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
                ::close(m_pairs[*it].first);
                ::close(m_pairs[*it].second);
                m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(*it));
            }
            if (fds[0].revents & POLLIN)
                join();
        }
    }

    void join()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_target);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (server >= 0)
                ::close(server);
            ::close(client);
            return;
        }
        m_pairs.emplace_back(client, server);
        m_accepted.fetch_add(1);
    }

    // What one end has is written whole to the other; false when either end is gone.
    static bool forward(int from, int to)
    {
        char buffer[65536];
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = ::send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    const uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::vector<std::pair<int, int>> m_pairs;
    std::vector<int> m_forgotten; // the targets' ends of connections cut without telling them
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_tell_target{true};
    std::atomic<unsigned> m_cuts_asked{0};
    std::atomic<unsigned> m_cuts_done{0};
    std::atomic<size_t> m_accepted{0};
    std::thread m_thread;
};

// Sequence number, size and price of every message per topic, in arrival order.
struct Received {
    struct Record {
        int seq = -1;
        int size = -1;
        double price = -1;
    };
    std::mutex mutex;
    std::map<std::string, std::vector<Record>> by_topic;

    static void on_data(const std::string& topic, MD::MD_Message& message, void* closure)
    {
        auto* self = static_cast<Received*>(closure);
        Record record;
        message.getInt(SEQ_NUM, record.seq);
        message.getInt(LAST_SIZE, record.size);
        message.getDouble(LAST_PRICE, record.price);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->by_topic[topic].push_back(record);
    }

    size_t total()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& [topic, records] : by_topic)
            n += records.size();
        return n;
    }

    size_t count(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = by_topic.find(topic);
        return found == by_topic.end() ? 0 : found->second.size();
    }

    std::map<std::string, std::vector<Record>> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return by_topic;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        by_topic.clear();
    }
};

// The CONNECT event and what the state queries said while the event callback ran.
struct ConnectOutcome {
    explicit ConnectOutcome(FEConsumer* consumer_) : consumer(consumer_) {}

    FEConsumer* consumer;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Event> event;
    bool connected = false;
    bool logged_in = false;

    static void on_event(const Event& event, void* closure)
    {
        auto* self = static_cast<ConnectOutcome*>(closure);
        if (event.type() != Event::CONNECT)
            return;
        const bool connected = self->consumer->connected();
        const bool logged_in = self->consumer->logged_in();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->event = event;
        self->connected = connected;
        self->logged_in = logged_in;
        self->cv.notify_all();
    }

    bool wait(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return event.has_value(); });
    }
};

// Destroys the consumer when it goes, before the closures made ahead of it.
struct ConsumerReset {
    std::unique_ptr<FEConsumer>& consumer;
    ~ConsumerReset() { consumer.reset(); }
};

class ReplayModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous_dir = std::filesystem::current_path();
        // The consumer reads its configuration from the working directory.
        std::filesystem::current_path(m_dir.path());
        MD::MD_FieldMap::reload_text(m_dir.write("etc/fields.txt", field_map()));
        LogLines::clear();
        FEConsumer::set_logging_callback(&LogLines::on_records);
    }

    void TearDown() override
    {
        m_consumer.reset();
        m_server.reset();
        FEConsumer::set_logging_callback(nullptr);
        std::filesystem::current_path(m_previous_dir);
    }

    bool start_server()
    {
        m_server = std::make_unique<ReplayServer>(m_dir);
        return m_server->ready();
    }

    FEConsumer& make_consumer(const std::string& host, bool compression = false, int high_watermark = 0,
                              int workers = 0, int data_heartbeat_timeout_ms = 0)
    {
        FEConsumerOptions options;
        options.set_mode(FEConsumerOptions::REPLAY, host);
        if (compression)
            options.set_enable_compression(true);
        if (high_watermark > 0)
            options.set_high_watermark(high_watermark);
        if (workers > 0)
            options.set_worker_count(workers);
        if (data_heartbeat_timeout_ms > 0)
            options.set_data_channel_heartbeat_timeout(data_heartbeat_timeout_ms);
        m_consumer = std::make_unique<FEConsumer>(options);
        // A subscribe through the replay server starts a subscriber and its connection: on a
        // machine loaded by a whole sanitizer run that has taken more than 10 s. The cases about
        // a time-out set their own.
        m_consumer->timeout_sec(60);
        m_consumer->event_cb(&EventSink::on_event, &m_events);
        return *m_consumer;
    }

    // Registers the data callback for every topic, connects and subscribes each topic.
    void connect_and_subscribe(const std::vector<std::string>& topics,
                               FEConsumer::SnapshotMode mode = FEConsumer::NO_SNAPSHOT)
    {
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &m_received, fd));
        ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
        for (const std::string& topic : topics) {
            const Error subscribed = m_consumer->subscribe(topic, mode, FEConsumer::REAL_TIME);
            ASSERT_EQ(Error::NO_ERROR, subscribed.code()) << topic << ": " << subscribed.description() << "\n"
                                                         << m_server->report();
        }
    }

    // Dispatches until `count` messages came; a short last dispatch shows that no more follow.
    void expect_recording_of(const std::vector<std::string>& topics)
    {
        size_t count = 0;
        for (const std::string& topic : topics)
            count += RECORDING.at(topic);
        // A server that died sends nothing more: the wait ends, and the report says how it ended.
        EXPECT_TRUE(wait_until([&] {
            m_consumer->dispatch(10);
            return m_received.total() >= count || !m_server->alive();
        }) && m_received.total() >= count)
            << "only " << m_received.total() << " of " << count << "\n"
            << m_server->report();
        m_consumer->dispatch(200);
        const auto got = m_received.all();
        EXPECT_EQ(topics.size(), got.size());
        for (const std::string& topic : topics) {
            SCOPED_TRACE(topic);
            const auto it = got.find(topic);
            ASSERT_NE(got.end(), it);
            ASSERT_EQ(static_cast<size_t>(RECORDING.at(topic)), it->second.size());
            for (size_t n = 0; n < it->second.size(); ++n) {
                const auto& record = it->second[n];
                EXPECT_EQ(static_cast<int>(n), record.seq);
                EXPECT_EQ(static_cast<int>(n), record.size);
                EXPECT_DOUBLE_EQ(n + 0.25, record.price);
            }
        }
    }

    TempDir m_dir;
    std::filesystem::path m_previous_dir;
    std::unique_ptr<ReplayServer> m_server;
    EventSink m_events;
    Received m_received;
    std::unique_ptr<FEConsumer> m_consumer;
};

TEST_F(ReplayModeTest, everyRecordedMessageOfATopicAndOfAPrefixArrivesOnceInOrderAcrossTwoPublisherPorts)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    // The prefix covers two topics, which the server spreads over its two publisher ports.
    connect_and_subscribe({"2|EQ|GB|CCC|", "1|eq|us"});
    EXPECT_TRUE(m_consumer->connected());
    EXPECT_TRUE(m_consumer->logged_in());
    expect_recording_of({"1|EQ|US|AAA|", "1|EQ|US|BBB|", "2|EQ|GB|CCC|"});
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Subscribed to '1|EQ|US|'"));
    EXPECT_EQ(2u, LogLines::count_awaited(2, "Created new subscriber on port "));
}

TEST_F(ReplayModeTest, compressionAskedForInTheOptionsIsNotAppliedToTheUncompressedReplayData)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host(), true);
    connect_and_subscribe({"1|EQ|US|AAA|"});
    expect_recording_of({"1|EQ|US|AAA|"});
}

TEST_F(ReplayModeTest, snapshotModeOneIsWarnedAboutAndTheUpdatesFlowWithoutOne)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    connect_and_subscribe({});
    m_consumer->subscribe_async("3|fx|gb|ddd", FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME);
    std::optional<Event> subscribed;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Event> subscribes = m_events.of_type(Event::SUBSCRIBE);
        if (!subscribes.empty())
            subscribed = subscribes.front();
        return subscribed.has_value();
    })) << m_server->report();
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(Error::NoError, subscribed->error());
    EXPECT_EQ("3|FX|GB|DDD|", subscribed->get_value("Topic"));
    EXPECT_EQ("0", subscribed->get_value("SnapshotMode"));
    EXPECT_TRUE(LogLines::wait_for("Snapshot not implemented for Replay. Setting snapshot mode to NO_SNAPSHOT"));
    expect_recording_of({"3|FX|GB|DDD|"});
}

TEST_F(ReplayModeTest, connectWithoutAReplayHostFailsAtOnceAndABadHostFailsTheConnect)
{
    {
        SCOPED_TRACE("no replay host");
        make_consumer("");
        const Error error = m_consumer->connect();
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code());
        EXPECT_EQ("Replay host is not set.", error.description());
        EXPECT_FALSE(m_consumer->connected());
    }
    for (const std::string host : {"tcp://127.0.0.1", "127.0.0.1:5555", "tcp://127.0.0.1:1", "tcp://:5555"}) {
        SCOPED_TRACE(host);
        make_consumer(host);
        const Error error = m_consumer->connect();
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code()) << error.description();
        EXPECT_FALSE(m_consumer->connected());
        EXPECT_FALSE(m_consumer->logged_in());
        EXPECT_FALSE(m_consumer->authenticated());
    }
}

TEST_F(ReplayModeTest, aSecondConnectIsRefusedWhileConnected)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    EXPECT_TRUE(m_consumer->authenticated());
    const Error again = m_consumer->connect();
    EXPECT_EQ(Error::INVALID_ARGUMENT, again.code());
    EXPECT_EQ("REConsumer is already connected.", again.description());
    EXPECT_TRUE(m_consumer->connected());
}

TEST_F(ReplayModeTest, aConnectThatTimesOutLeavesTheSessionFreeToConnectAgain)
{
    // Nothing listens on the port: the control connection never comes up.
    const uint16_t port = tickwire_test::free_loopback_port();
    make_consumer("tcp://127.0.0.1:" + std::to_string(port));
    m_consumer->timeout_sec(1);
    EXPECT_EQ(Error::TIMED_OUT, m_consumer->connect().code());
    // At once: the application was told the connect failed.
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_FALSE(m_consumer->logged_in());
    EXPECT_TRUE(wait_until([&] {
        return !m_consumer->connected() && !m_consumer->logged_in() && !m_consumer->authenticated();
    }));
    // Refused as "already connected" if the flags had stayed.
    EXPECT_EQ(Error::TIMED_OUT, m_consumer->connect().code());
}

// An asynchronous connect raises its CONNECT event with what the blocking connect would return,
// after the same wait, and the state queries agree with the event as it is raised: with nothing
// listening, code 14 after the time-out and a session free to connect again; with the server
// up, success once the connection is.
TEST_F(ReplayModeTest, anAsynchronousConnectReportsWhatTheBlockingOneReturnsAndTheQueriesAgreeWithIt)
{
    {
        SCOPED_TRACE("nothing listens");
        const uint16_t port = tickwire_test::free_loopback_port();
        make_consumer("tcp://127.0.0.1:" + std::to_string(port));
        m_consumer->timeout_sec(1);
        ConnectOutcome outcome(m_consumer.get());
        const ConsumerReset reset{m_consumer};
        m_consumer->event_cb(&ConnectOutcome::on_event, &outcome);
        const auto asked = std::chrono::steady_clock::now();
        m_consumer->connect_async();
        ASSERT_TRUE(outcome.wait(20s));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
        EXPECT_EQ(Error::TIMED_OUT, outcome.event->error().code()) << outcome.event->error().description();
        EXPECT_FALSE(outcome.connected);
        EXPECT_FALSE(outcome.logged_in);
        EXPECT_FALSE(m_consumer->connected());
        // Refused as "already connected" if the session had stayed up.
        EXPECT_EQ(Error::TIMED_OUT, m_consumer->connect().code());
    }
    {
        SCOPED_TRACE("the server listens");
        ASSERT_TRUE(start_server()) << m_server->report();
        make_consumer(m_server->host());
        ConnectOutcome outcome(m_consumer.get());
        const ConsumerReset reset{m_consumer};
        m_consumer->event_cb(&ConnectOutcome::on_event, &outcome);
        m_consumer->connect_async();
        ASSERT_TRUE(outcome.wait(20s));
        EXPECT_EQ(Error::NoError, outcome.event->error());
        EXPECT_TRUE(outcome.connected);
        EXPECT_TRUE(outcome.logged_in);
        EXPECT_EQ("1", outcome.event->get_value("Connected"));
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &m_received, fd));
        ASSERT_EQ(Error::NoError, m_consumer->subscribe("3|FX|GB|DDD|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
        expect_recording_of({"3|FX|GB|DDD|"});
    }
}

// While an asynchronous connect waits for a server that is not there, the session is not
// connected: connected() and logged_in() say so for the whole wait, as the CONNECT event with
// code 14 will, and a blocking connect made meanwhile is refused as one made while connected.
TEST_F(ReplayModeTest, whileAnAsynchronousConnectWaitsForAServerThatIsNotThereTheSessionIsNotConnected)
{
    const uint16_t port = tickwire_test::free_loopback_port();
    make_consumer("tcp://127.0.0.1:" + std::to_string(port));
    ConnectOutcome outcome(m_consumer.get());
    const ConsumerReset reset{m_consumer};
    m_consumer->event_cb(&ConnectOutcome::on_event, &outcome);
    // Only the asynchronous connect is to time out: the blocking one must be answered, on a
    // loaded machine too.
    m_consumer->timeout_sec(3);
    m_consumer->connect_async();
    m_consumer->timeout_sec(60);
    // Handled after the asynchronous connect, which by then waits for the connection.
    const Error again = m_consumer->connect();
    EXPECT_EQ(Error::INVALID_ARGUMENT, again.code()) << again.description();
    EXPECT_EQ("REConsumer is already connected.", again.description());
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_FALSE(m_consumer->logged_in());
    bool connected = false;
    bool logged_in = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!outcome.wait(0s) && std::chrono::steady_clock::now() < deadline) {
        connected = connected || m_consumer->connected();
        logged_in = logged_in || m_consumer->logged_in();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(outcome.event.has_value());
    EXPECT_EQ(Error::TIMED_OUT, outcome.event->error().code()) << outcome.event->error().description();
    EXPECT_FALSE(connected);
    EXPECT_FALSE(logged_in);
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_FALSE(m_consumer->logged_in());
}

// A server killed and started again on its ports has none of the subscriptions it granted:
// they end with its publisher connections, with a WARN naming them, so that once the server is
// back (CONNECTION_CHANGED "1") the same topic can be subscribed again and its data flows.
TEST_F(ReplayModeTest, aServerRestartedOnItsPortsCanBeSubscribedAgainOnceItIsBack)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    connect_and_subscribe({"1|EQ|US|AAA|"});
    expect_recording_of({"1|EQ|US|AAA|"});

    ASSERT_TRUE(m_server->restart()) << m_server->report();
    // Lost, then back.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> changes = m_events.connection_changes();
        const auto lost = std::find(changes.begin(), changes.end(), "0");
        return lost != changes.end() && changes.back() == "1";
    })) << m_server->report();
    EXPECT_TRUE(m_consumer->connected());
    const auto warned = [] {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        return std::count_if(LogLines::lines.begin(), LogLines::lines.end(), [](const auto& line) {
            return line.first == 3 && line.second.find("subscriptions ended") != std::string::npos &&
                   line.second.find("1|EQ|US|AAA|") != std::string::npos;
        });
    };
    // The log may reach its callback a little later than the event.
    EXPECT_TRUE(wait_until([&] { return warned() > 0; }));

    m_received.clear();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("1|EQ|US|AAA|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
        << m_server->report();
    expect_recording_of({"1|EQ|US|AAA|"});
    EXPECT_EQ(1, warned());
}

// A control connection dropped while the server stays up and streams (as a firewall or a
// balancer drops one that is idle: replay mode sends no heartbeats) is only reported: the
// subscriptions go on delivering without the application doing anything, every message in
// order, the consumer connects again by itself, and a new topic can be subscribed then.
TEST_F(ReplayModeTest, aControlConnectionLostWhileTheServerStaysUpLeavesItsSubscriptionsDelivering)
{
    // Long enough a stream that most of it is still to come when the control connection drops.
    constexpr unsigned REPLAYS = 2500;
    m_server = std::make_unique<ReplayServer>(m_dir, "", REPLAYS);
    ASSERT_TRUE(m_server->ready()) << m_server->report();
    TcpRelay relay(m_server->control_port());
    // The server is held stopped below, and its publisher connection must outlast the stop: a
    // publisher connection silent past the data channel's heartbeat time-out is taken for dead,
    // and its subscriptions end, as they must when a server is gone. The stop lasts until this
    // thread has seen the loss, within the 20 s of each wait; with the default time-out of 15 s
    // the outcome would hang on how soon a loaded machine runs this thread.
    constexpr int DATA_HEARTBEAT_TIMEOUT_MS = 300'000;
    make_consumer(relay.host(), false, 0, 0, DATA_HEARTBEAT_TIMEOUT_MS);
    ASSERT_NO_FATAL_FAILURE(connect_and_subscribe({"1|EQ|US|AAA|"}));
    ASSERT_TRUE(wait_until([&] {
        m_consumer->dispatch(10);
        return m_received.total() > 0;
    }));
    // Held while the connection drops, so that what it sends next surely comes after the loss.
    const size_t changes_before = m_events.connection_changes().size();
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_server->pause(true)) << m_server->report();
    ASSERT_TRUE(relay.cut());
    // The consumer connects to the relay again at once: the loss may already be followed by a
    // new connection when this thread looks.
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> changes = m_events.connection_changes();
        return std::find(changes.begin() + static_cast<std::ptrdiff_t>(changes_before), changes.end(), "0") !=
               changes.end();
    }));
    ASSERT_TRUE(m_server->pause(false)) << m_server->report();
    const auto stopped_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
    ASSERT_TRUE(wait_until([&] { return m_events.connection_changes().back() == "1"; })) << m_server->report();
    // The consumer's connection counts once the relay has taken it, which may follow the event.
    EXPECT_TRUE(wait_until([&] { return relay.accepted() >= 2; }));

    const size_t count = static_cast<size_t>(RECORDING.at("1|EQ|US|AAA|")) * REPLAYS;
    // A stream that stands still says where: the server's threads and log, the queues of every
    // connection between the two, what the consumer reported and what it last delivered.
    const auto where_it_stands = [&] {
        std::ostringstream out;
        out << "\nthe server was stopped for " << stopped_for.count() << " ms";
        out << "\nconnections (control " << m_server->control_port() << ", relay " << relay.port()
            << ", relayed " << relay.accepted() << ", publishers";
        std::vector<uint16_t> ports = m_server->publisher_ports();
        for (const uint16_t port : ports)
            out << " " << port;
        ports.push_back(m_server->control_port());
        ports.push_back(relay.port());
        out << "):\n" << tcp_queues(ports) << "connection changes:";
        for (const std::string& change : m_events.connection_changes())
            out << " " << change;
        out << "\nlast delivered:";
        for (const auto& [topic, records] : m_received.all())
            out << " " << topic << " #" << records.size() << " seq " << (records.empty() ? -1 : records.back().seq);
        out << "\nthe consumer's log (INFO and above):\n";
        {
            std::lock_guard<std::mutex> lock(LogLines::mutex);
            for (const auto& [level, text] : LogLines::lines)
                if (level >= 2)
                    out << "  " << level << " " << text << "\n";
        }
        out << m_server->report();
        return out.str();
    };
    EXPECT_TRUE(wait_until(
        [&] {
            m_consumer->dispatch(10);
            return m_received.total() >= count;
        },
        120s))
        << "only " << m_received.total() << " of " << count << where_it_stands();
    auto got = m_received.all()["1|EQ|US|AAA|"];
    ASSERT_EQ(count, got.size());
    size_t out_of_order = 0;
    for (size_t n = 0; n < got.size(); ++n)
        out_of_order += got[n].seq == static_cast<int>(n) ? 0 : 1;
    EXPECT_EQ(0u, out_of_order);
    EXPECT_EQ(0u, LogLines::count("subscriptions ended"));

    // The control connection that came back carries a new subscribe.
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("3|FX|GB|DDD|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
        << m_server->report();
    EXPECT_TRUE(wait_until([&] {
        m_consumer->dispatch(10);
        return m_received.count("3|FX|GB|DDD|") >= static_cast<size_t>(RECORDING.at("3|FX|GB|DDD|")) * REPLAYS;
    }));
}

// A control connection that a firewall forgets leaves the server's end open: the server still
// holds the old connection, under the same routing id, when the consumer connects again. The
// new connection carries the session from then on, so a new topic can be subscribed at once,
// and the subscriptions made before go on delivering.
TEST_F(ReplayModeTest, aControlConnectionForgottenByAFirewallIsTakenOverByTheConsumersNewOne)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    TcpRelay relay(m_server->control_port());
    make_consumer(relay.host());
    ASSERT_NO_FATAL_FAILURE(connect_and_subscribe({"1|EQ|US|AAA|"}));
    expect_recording_of({"1|EQ|US|AAA|"});

    const size_t changes_before = m_events.connection_changes().size();
    ASSERT_TRUE(relay.cut(false));
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> changes = m_events.connection_changes();
        const auto lost = std::find(changes.begin() + static_cast<std::ptrdiff_t>(changes_before), changes.end(), "0");
        return lost != changes.end() && changes.back() == "1";
    }));
    EXPECT_TRUE(wait_until([&] { return relay.accepted() >= 2; }));

    m_received.clear();
    const Error subscribed = m_consumer->subscribe("3|FX|GB|DDD|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_EQ(Error::NO_ERROR, subscribed.code()) << subscribed.description() << "\n" << m_server->report();
    expect_recording_of({"3|FX|GB|DDD|"});
    EXPECT_EQ(0u, LogLines::count("subscriptions ended"));
}

// A server that goes away is reported by a CONNECTION_CHANGED event with "Connected" "0", and
// the state queries say the same from then on.
TEST_F(ReplayModeTest, aServerThatGoesAwayLeavesTheQueriesReportingDisconnected)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    ASSERT_TRUE(m_consumer->connected());
    m_server.reset();
    ASSERT_TRUE(wait_until([&] { return m_events.last_connection_lost(); }));
    EXPECT_FALSE(m_consumer->connected());
    EXPECT_FALSE(m_consumer->logged_in());
}

// The demo's replay consumer stopped with Ctrl-C, as an operator stops it: its handler's flag
// ends the dispatch loop, and it prints its summary and exits 0.
TEST_F(ReplayModeTest, theDemoConsumerInterruptedBySigintPrintsItsSummaryAndExitsZero)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    const std::vector<std::string> args = {REPLAY_CONSUMER_BINARY, "--field-map", m_dir.file("etc/fields.txt"),
                                           m_server->host(), "1|EQ|US|AAA|"};
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out_path = m_dir.file("consumer.out");
    const std::string err_path = m_dir.file("consumer.err");
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    bool exited = false;
    const auto reap = [&] {
        exited = exited || waitpid(pid, &status, WNOHANG) == pid;
        return exited;
    };
    // In its dispatch loop once it has announced the subscription.
    EXPECT_TRUE(wait_until([&] {
        return reap() || tickwire_test::read_file(out_path).find("subscribed 1|EQ|US|AAA|") != std::string::npos;
    }));
    if (!exited)
        kill(pid, SIGINT);
    EXPECT_TRUE(wait_until(reap, 20s));
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string out = tickwire_test::read_file(out_path);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(0, WEXITSTATUS(status)) << tickwire_test::read_file(err_path);
    EXPECT_NE(std::string::npos, out.find(" messages printed, interrupted\n")) << out;
}

TEST_F(ReplayModeTest, overlappingSubscriptionsAreRefused)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    connect_and_subscribe({"1|EQ|"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1|EQ|US|AAA", "1|EQ|US|AAA|"}, {"1|eq", "1|EQ|"}, {"1|", "1|"}};
    for (const auto& [topic, normal] : cases) {
        SCOPED_TRACE(topic);
        const Error error = m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code());
        EXPECT_EQ("Unable to have overlapping subscriptions, while subscribing to " + normal, error.description());
    }
    // A topic beside the subscribed one is not an overlap.
    EXPECT_EQ(Error::NoError, m_consumer->subscribe("2|EQ|GB|CCC", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
}

// A market's worth of topics on one session, each subscribed on its own, some blocking and some
// in flight together: every one is held and delivers its recorded message once, and an
// overlapping subscribe is still refused whatever the number held.
TEST_F(ReplayModeTest, thousandsOfTopicsSubscribedOneByOneEachDeliverTheirRecordingOnce)
{
    constexpr int TOPICS = 2000;
    const auto instrument = [](int n) {
        return "7|EQ|G" + std::to_string(n / 100) + "|S" + std::to_string(n % 100) + "|";
    };
    std::string lines;
    for (int n = 0; n < TOPICS; ++n)
        lines += recorded_line(topic_parts(instrument(n)), std::to_string(n) + ".25", n);
    m_server = std::make_unique<ReplayServer>(m_dir, lines);
    ASSERT_TRUE(m_server->ready()) << m_server->report();
    make_consumer(m_server->host());
    // Long enough for the subscribes in flight together on a slow machine.
    m_consumer->timeout_sec(600);
    connect_and_subscribe({});
    for (int n = 0; n < TOPICS / 2; ++n) {
        ASSERT_EQ(Error::NoError, m_consumer->subscribe(instrument(n), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
            << instrument(n) << "\n"
            << m_server->report();
        m_consumer->dispatch(0);
    }
    for (int n = TOPICS / 2; n < TOPICS; ++n)
        m_consumer->subscribe_async(instrument(n), FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until(
        [&] {
            m_consumer->dispatch(10);
            return m_events.of_type(Event::SUBSCRIBE).size() >= TOPICS / 2u || !m_server->alive();
        },
        600s));
    ASSERT_TRUE(m_server->alive()) << m_server->report();
    for (const Event& event : m_events.of_type(Event::SUBSCRIBE))
        ASSERT_EQ(Error::NoError, event.error()) << event.get_value("Topic") << ": " << event.error().description();

    const std::vector<std::pair<std::string, std::string>> overlapping = {
        {"7|EQ|G3", "7|EQ|G3|"}, {"7|eq|g3|s42|x", "7|EQ|G3|S42|X|"}, {"7|EQ|G19|S99", "7|EQ|G19|S99|"}, {"7", "7|"}};
    for (const auto& [topic, normal] : overlapping) {
        SCOPED_TRACE(topic);
        const Error error = m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code());
        EXPECT_EQ("Unable to have overlapping subscriptions, while subscribing to " + normal, error.description());
    }
    // Beside the held topics: asked of the server, which has no such topic recorded.
    for (const std::string beside : {"7|EQ|G3|S42X", "7|EQ|G20", "7|EQX"}) {
        SCOPED_TRACE(beside);
        const Error error = m_consumer->subscribe(beside, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::REQUEST_FAILED, error.code()) << error.description();
    }

    EXPECT_TRUE(wait_until(
        [&] {
            m_consumer->dispatch(10);
            return m_received.total() >= static_cast<size_t>(TOPICS) || !m_server->alive();
        },
        600s));
    EXPECT_GE(m_received.total(), static_cast<size_t>(TOPICS)) << m_server->report();
    m_consumer->dispatch(200);
    const auto got = m_received.all();
    EXPECT_EQ(static_cast<size_t>(TOPICS), got.size());
    for (int n = 0; n < TOPICS; ++n) {
        SCOPED_TRACE(instrument(n));
        const auto it = got.find(instrument(n));
        ASSERT_NE(got.end(), it);
        ASSERT_EQ(1u, it->second.size());
        EXPECT_EQ(n, it->second.front().size);
        EXPECT_DOUBLE_EQ(n + 0.25, it->second.front().price);
    }
}

TEST_F(ReplayModeTest, aRefusedTopicLeavesNothingBehindAndCanBeSubscribedAgain)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    connect_and_subscribe({});
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const Error error = m_consumer->subscribe("1|EQ|US|ZZZ", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::REQUEST_FAILED, error.code());
        EXPECT_EQ(0u, error.description().rfind("Unable to subscribe to 1|EQ|US|ZZZ|, ", 0)) << error.description();
    }
    // The refused topic holds no registry entry that a covering prefix would overlap.
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("1|EQ|US", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    expect_recording_of({"1|EQ|US|AAA|", "1|EQ|US|BBB|"});
}

TEST_F(ReplayModeTest, aRequestRefusedOutrightEndsThePendingSubscribeAtOnce)
{
    tickwire_test::FakeLiveServer server(1);
    if (!server.skip_reason().empty())
        GTEST_SKIP() << server.skip_reason();
    server.command("fail-next-request INVALID_REQUEST");
    make_consumer(server.control_endpoint());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    const auto start = std::chrono::steady_clock::now();
    const Error error = m_consumer->subscribe("1|EQ|US|AAA", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Error::INVALID_ARGUMENT, error.code());
    EXPECT_EQ(0u, error.description().rfind("INVALID_REQUEST: ", 0)) << error.description();
    // The request went in clear: the replay session has no key.
    bool plain = false;
    for (const std::string& line : server.log())
        plain = plain || (line.find("subscribe_request") != std::string::npos &&
                          line.find(" plain") != std::string::npos);
    EXPECT_TRUE(plain);
}

TEST_F(ReplayModeTest, aSubscribeAnswerNobodyWaitsForBecomesASubscribeEventAndCompletesNothing)
{
    tickwire_test::FakeLiveServer server(1);
    if (!server.skip_reason().empty())
        GTEST_SKIP() << server.skip_reason();
    make_consumer(server.control_endpoint());
    ASSERT_EQ(Error::NoError, m_consumer->connect());
    // The fake answers only peers it has heard from; without a session key it refuses the grant.
    EXPECT_EQ(Error::REQUEST_FAILED,
              m_consumer->subscribe("1|EQ|US|AAA", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME).code());
    server.command("unsolicited-subscribe 9|X|");
    std::optional<Event> unexpected;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<Event> subscribes = m_events.of_type(Event::SUBSCRIBE);
        if (!subscribes.empty())
            unexpected = subscribes.front();
        return unexpected.has_value();
    }));
    EXPECT_EQ(Error::UNEXPECTED_SUBSCRIBE_RESPONSE, unexpected->error().code());
    EXPECT_EQ("Received subscribe_response for 9|X|, but there is no pending request for that topic",
              unexpected->error().description());
    EXPECT_EQ("9|X|", unexpected->get_value("Topic"));
    EXPECT_TRUE(m_consumer->connected());
}

TEST_F(ReplayModeTest, aSubscriptionRefusedOnOnePortAfterAnotherGrantedItCanBeSubscribedAgain)
{
    // "slow": the refusal comes while the connects to the granted port, where nothing listens,
    // keep failing; a connection that never came up is no connection lost, and ends nothing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"slow"}}) {
        SCOPED_TRACE(args.empty() ? "prompt refusal" : "slow refusal");
        tickwire_test::PythonPeer server(TICKWIRE_SOURCE_DIR "/consumer/engine/test/replay_split_grant_peer.py", args);
        std::istringstream ready(server.read_line());
        std::string word;
        int control = 0;
        ready >> word >> control;
        ASSERT_EQ("ready", word);
        make_consumer("tcp://127.0.0.1:" + std::to_string(control));
        ASSERT_EQ(Error::NoError, m_consumer->connect());
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            // Without the first port's grant rolled back, the second attempt is refused here as
            // an overlap of the first.
            const Error error = m_consumer->subscribe("1|EQ|US|AAA", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
            EXPECT_EQ(Error::REQUEST_FAILED, error.code()) << error.description();
            EXPECT_EQ("Unable to subscribe to 1|EQ|US|AAA|, SUBSCRIBE_FAIL: ", error.description().substr(0, 53));
        }
        EXPECT_EQ("2", server.ask("log"));
    }
}

// A data callback that destroys its consumer at the first record it gets.
struct DestroyingCallback {
    std::unique_ptr<FEConsumer>* consumer = nullptr;
    int calls = 0;

    static void on_data(const std::string&, MD::MD_Message&, void* closure)
    {
        auto* self = static_cast<DestroyingCallback*>(closure);
        ++self->calls;
        self->consumer->reset();
    }
};

TEST_F(ReplayModeTest, aConsumerDestroyedFromItsDataCallbackDeliversNothingMoreAndGoesWhenDispatchReturns)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    DestroyingCallback destroying{&m_consumer};
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &DestroyingCallback::on_data, &destroying, fd));
    ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
    // Forty records, several to a batch.
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("1|EQ|US|AAA", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    EXPECT_TRUE(wait_until([&] {
        if (m_consumer)
            m_consumer->dispatch(10);
        return !m_consumer;
    })) << m_server->report();
    EXPECT_EQ(1, destroying.calls);
    // Released with the consumer.
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(ReplayModeTest, aCallbackPrefixInAnyCaseReceivesWhatItsSubscriptionDelivers)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    int fd = -1;
    // Subscriptions are upper case on the wire, so their topics arrive upper case.
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("1|eq", &Received::on_data, &m_received, fd));
    ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("1|eq|us|aaa", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    expect_recording_of({"1|EQ|US|AAA|"});
}

// The case rules of a single-byte Western European character set, in which the lead bytes of
// most UTF-8 sequences are lower-case letters.
class LatinCase : public std::ctype<char> {
protected:
    char do_toupper(char c) const override
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0xe0 && byte <= 0xfe && byte != 0xf7) || (byte >= 'a' && byte <= 'z'))
            return static_cast<char>(byte - 0x20);
        return c;
    }
    const char* do_toupper(char* begin, const char* end) const override
    {
        for (; begin != end; ++begin)
            *begin = do_toupper(*begin);
        return end;
    }
};

// The application's global locale while it lives.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : m_previous(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(m_previous); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale m_previous;
};

// Recorded symbols may be UTF-8. The server upper-cases a to z only, and so does the consumer's
// normal form, whatever locale the application set, so a topic and a callback prefix written
// with lower-case ASCII meet the server's topic, and the bytes beyond ASCII travel unchanged
// both ways.
TEST_F(ReplayModeTest, aUtf8VendorSymbolIsSubscribedAndDeliveredUnchanged)
{
    const GlobalLocale latin(std::locale(std::locale::classic(), new LatinCase));
    const std::string recorded = "4|eq|de|m\xc3\xbcnchen\xe2\x82\xac\xf0\x9f\x93\x88|";
    const std::string served = "4|EQ|DE|M\xc3\xbcNCHEN\xe2\x82\xac\xf0\x9f\x93\x88|";
    constexpr int RECORDED = 12;
    m_server = std::make_unique<ReplayServer>(m_dir, recorded_lines(recorded, RECORDED));
    ASSERT_TRUE(m_server->ready()) << m_server->report();
    make_consumer(m_server->host());
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("4|eq|de|m\xc3\xbc", &Received::on_data, &m_received, fd));
    ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("4|eq|de|m\xc3\xbcnchen\xe2\x82\xac\xf0\x9f\x93\x88",
                                                    FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
        << m_server->report();
    EXPECT_TRUE(wait_until([&] {
        m_consumer->dispatch(10);
        return m_received.total() >= static_cast<size_t>(RECORDED);
    })) << m_server->report();
    m_consumer->dispatch(200);
    const auto got = m_received.all();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(served, got.begin()->first);
    ASSERT_EQ(static_cast<size_t>(RECORDED), got.begin()->second.size());
    for (int n = 0; n < RECORDED; ++n)
        EXPECT_EQ(n, got.begin()->second[n].size);
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Subscribed to '" + served + "'"));
}

// A topic with an empty part names no recorded topic: the server would grant the topic without
// the part, an answer the consumer cannot take as its own. It is refused before anything is
// sent, and the topic spelt correctly then subscribes.
TEST_F(ReplayModeTest, aTopicWithAnEmptyPartIsRefusedAtOnceAndTheTopicSpeltCorrectlySubscribes)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    make_consumer(m_server->host());
    connect_and_subscribe({});
    for (const std::string topic : {"2|eq|gb|ccc||", "3||FX|", "|1|EQ|US|AAA|"}) {
        SCOPED_TRACE(topic);
        const Error error = m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::INVALID_ARGUMENT, error.code()) << error.description();
        EXPECT_EQ(0u, error.description().rfind("Topic has an empty part at position ", 0)) << error.description();
    }
    m_consumer->subscribe_async("2|EQ|GB|CCC||", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(wait_until([&] { return !m_events.of_type(Event::SUBSCRIBE).empty(); }));
    EXPECT_EQ(Error::INVALID_ARGUMENT, m_events.of_type(Event::SUBSCRIBE).front().error().code());
    // Nothing was granted, so no publisher port was joined.
    EXPECT_EQ(0u, LogLines::count("Created new subscriber on port "));

    ASSERT_EQ(Error::NoError, m_consumer->subscribe("2|eq|gb|ccc", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
        << m_server->report();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("3|FX|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME))
        << m_server->report();
    expect_recording_of({"2|EQ|GB|CCC|", "3|FX|GB|DDD|"});
}

// The consumer writes no field the map does not define, so nothing it does fails for every
// message; what reaches standard error is the message library's own report of the fields it cuts
// from the received bytes, which the library bounds whatever the number of messages.
TEST_F(ReplayModeTest, withoutAFieldMapTheGapIsReportedOnceInTheLogAndStandardErrorGetsNoLinePerMessage)
{
    ASSERT_TRUE(start_server()) << m_server->report();
    // An empty field map: neither the recorded fields nor the topic's have an id in it.
    MD::MD_FieldMap::reload_text(m_dir.write("etc/empty_fields.txt", ""));
    make_consumer(m_server->host());
    testing::internal::CaptureStderr();
    connect_and_subscribe({"1|EQ|US|AAA|", "1|EQ|US|BBB|"});
    const size_t count = RECORDING.at("1|EQ|US|AAA|") + RECORDING.at("1|EQ|US|BBB|");
    const bool all = wait_until([&] {
        m_consumer->dispatch(10);
        return m_received.total() >= count;
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(all) << "only " << m_received.total() << " of " << count << "\n" << m_server->report();
    size_t cut_reports = 0;
    for (size_t at = 0; (at = errors.find("Bad Field on wire", at)) != std::string::npos; ++at)
        ++cut_reports;
    // Three recorded fields a message: more cut fields than the library reports.
    EXPECT_GT(3 * count, 101u);
    EXPECT_LE(cut_reports, 101u) << errors.substr(0, 1000);
    EXPECT_EQ(std::string::npos, errors.find("Attempting to")) << errors.substr(0, 1000);
    // One ERROR names what the consumer would write and the map does not define.
    EXPECT_EQ(1u, LogLines::count_awaited(1, "The field map defines no field 4, 13129, 1010, 17, 1409 of those the "
                                             "consumer writes into received messages, nor any other: "));
    EXPECT_EQ(0u, LogLines::count("MSG_GENESIS"));
    // Delivered, though without a field.
    for (const auto& [topic, records] : m_received.all()) {
        SCOPED_TRACE(topic);
        for (const Received::Record& record : records)
            EXPECT_EQ(-1, record.seq);
    }
}

} // namespace

namespace {

namespace {

std::mutex s_diagnostics_mutex;
std::vector<std::string> s_diagnostics;

void collect_diagnostic(const std::string& text)
{
    std::lock_guard<std::mutex> lock(s_diagnostics_mutex);
    s_diagnostics.push_back(text);
}

} // namespace

// The message library's diagnostics are the process's: a consumer leaves them where the
// application sent them (its own sink, or standard error), so that the application's own misuse
// of a message is reported where it looks for it.
TEST_F(ReplayModeTest, aConsumerLeavesTheMessageLibrarysDiagnosticsWhereTheApplicationSentThem)
{
    const auto misuse = [] {
        // TOPIC_NUMBER is an INT in the bundled field map.
        std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
        ASSERT_NE(nullptr, message);
        EXPECT_FALSE(message->addString(4, "not a number"));
    };
    for (const bool own_sink : {true, false}) {
        SCOPED_TRACE(own_sink ? "the application's sink" : "standard error");
        {
            std::lock_guard<std::mutex> lock(s_diagnostics_mutex);
            s_diagnostics.clear();
        }
        MD::MD_Message::setDiagnosticSink(own_sink ? &collect_diagnostic : nullptr);
        make_consumer("tcp://127.0.0.1:1");
        testing::internal::CaptureStderr();
        misuse();
        const std::string errors = testing::internal::GetCapturedStderr();
        m_consumer.reset();
        MD::MD_Message::setDiagnosticSink(nullptr);
        std::lock_guard<std::mutex> lock(s_diagnostics_mutex);
        if (own_sink) {
            ASSERT_EQ(1u, s_diagnostics.size());
            EXPECT_NE(std::string::npos, s_diagnostics[0].find("Attempting to ADD")) << s_diagnostics[0];
            EXPECT_EQ("", errors);
        } else {
            EXPECT_TRUE(s_diagnostics.empty());
            EXPECT_NE(std::string::npos, errors.find("Attempting to ADD")) << errors;
        }
        EXPECT_EQ(0u, LogLines::count("Attempting to ADD"));
    }
}

// The numbers right after marker in the log lines that contain both it and also, in order.
std::vector<uint64_t> logged_numbers(const std::string& marker, const std::string& also = "")
{
    std::vector<uint64_t> out;
    std::lock_guard<std::mutex> lock(LogLines::mutex);
    for (const auto& line : LogLines::lines) {
        const std::string& text = line.second;
        const size_t at = text.find(marker);
        const size_t digits = at + marker.size();
        if (at != std::string::npos && text.find(also) != std::string::npos && digits < text.size() &&
            text[digits] >= '0' && text[digits] <= '9')
            out.push_back(std::stoull(text.substr(digits)));
    }
    return out;
}

const std::string DROP_REPORT = " Dropped [";

// The drop total of the latency reports (tracking on) once it stands still: two reports logged
// after the call that agree.
uint64_t settled_drop_total()
{
    const size_t before = logged_numbers(DROP_REPORT).size();
    uint64_t total = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::vector<uint64_t> totals = logged_numbers(DROP_REPORT);
            if (totals.size() < before + 2)
                return false;
            total = totals.back();
            return totals.back() == totals[totals.size() - 2];
        },
        60s));
    return total;
}

// What the WARNs about records dropped at a bound counted, in all.
uint64_t warned_drops()
{
    uint64_t warned = 0;
    for (const uint64_t count : logged_numbers("Dropped ", " at its queue's bound of "))
        warned += count;
    return warned;
}

// Dispatches until nothing has arrived for a second; how many records the callback then has.
size_t dispatch_until_quiet(FEConsumer& consumer, Received& received)
{
    size_t delivered = received.total();
    auto last_arrival = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(
        [&] {
            consumer.dispatch(50);
            const size_t now = received.total();
            if (now != delivered) {
                delivered = now;
                last_arrival = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - last_arrival > 1s;
        },
        120s));
    return delivered;
}

// The recorded topics of a flood: 5|EQ|US|F<n>|.
std::string flood_topic(int n) { return "5|EQ|US|F" + std::to_string(n) + "|"; }

// How many topics of this prefix the server has sent whole, from its log.
size_t topics_replayed(const std::string& server_log, const std::string& prefix)
{
    size_t count = 0;
    std::istringstream lines(server_log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Topic [" + prefix) != std::string::npos &&
            line.find("] has finished replaying") != std::string::npos)
            ++count;
    return count;
}

} // namespace

TEST_F(ReplayModeTest, anApplicationThatStopsDispatchingGetsAtMostTheHighWaterMarkPerQueueAndHearsOfTheDrops)
{
    const std::string topic = "5|EQ|US|FLOOD|";
    constexpr int RECORDED = 30000;
    constexpr int HWM = 100;
    m_server = std::make_unique<ReplayServer>(m_dir, recorded_lines(topic, RECORDED));
    ASSERT_TRUE(m_server->ready()) << m_server->report();
    make_consumer(m_server->host(), false, HWM);
    m_consumer->enable_latency_tracking(1);
    connect_and_subscribe({topic});

    // The application dispatches nothing until the server has sent the whole recording.
    ASSERT_TRUE(wait_until([&] { return m_server->log().find("has finished replaying") != std::string::npos; }, 60s))
        << m_server->report();
    // The consumer's threads take what is still on its way; its count of drops then stands still
    // over a whole report interval.
    settled_drop_total();

    const size_t delivered = dispatch_until_quiet(*m_consumer, m_received);

    // What waited: one full callback queue, the Worker's queue and what the relay between the
    // Subscriber and the Worker held (the mark and at most one batch more). Unbounded, the
    // whole recording would be delivered.
    EXPECT_GE(delivered, static_cast<size_t>(HWM));
    EXPECT_LE(delivered, static_cast<size_t>(5 * HWM));
    EXPECT_TRUE(LogLines::wait_for("records for the callback of prefix [] and source [0] at its queue's bound of " +
                                   std::to_string(HWM)));

    // Nothing is lost without being counted, and every burst has ended: the WARNs account for
    // every drop the report counts.
    const uint64_t dropped = settled_drop_total();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(static_cast<uint64_t>(RECORDED), delivered + dropped) << delivered << " delivered";
    EXPECT_EQ(dropped, warned_drops());
}

// Whatever the consumer's bounds drop between the server and the callbacks, the relay from the
// Subscribers to the Workers included, is counted: the records the callbacks got and the drop
// total add up to what the server sent, and the drop WARNs account for the whole total.
TEST_F(ReplayModeTest, everyMessageTheServerSentIsDeliveredOrCountedAsDropped)
{
    constexpr int TOPICS = 8;
    constexpr int PER_TOPIC = 2000;
    constexpr uint64_t SENT = TOPICS * PER_TOPIC;
    std::string flood;
    for (int n = 0; n < TOPICS; ++n)
        flood += recorded_lines(flood_topic(n), PER_TOPIC);

    struct Case {
        const char* name;
        int mark;
        bool dispatching; // all along, else only once the server has sent everything
    };
    const Case cases[] = {
        {"mark 100, dispatching all along", 100, true},
        {"mark 1000, dispatching all along", 1000, true},
        {"mark 1, dispatching only at the end", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::clear();
        m_server = std::make_unique<ReplayServer>(m_dir, flood);
        ASSERT_TRUE(m_server->ready()) << m_server->report();
        make_consumer(m_server->host(), false, c.mark, 2);
        m_consumer->enable_latency_tracking(1);
        Received received;
        int fd = -1;
        ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &received, fd));
        ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
        ASSERT_EQ(Error::NoError, m_consumer->subscribe("5|EQ|US", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));

        ASSERT_TRUE(wait_until(
            [&] {
                if (c.dispatching)
                    m_consumer->dispatch(10);
                return topics_replayed(m_server->log(), "5|EQ|US|") == static_cast<size_t>(TOPICS);
            },
            60s))
            << m_server->report();
        const size_t delivered = dispatch_until_quiet(*m_consumer, received);
        const uint64_t dropped = settled_drop_total();
        EXPECT_EQ(SENT, delivered + dropped) << delivered << " delivered, " << dropped << " counted as dropped";
        if (!c.dispatching) {
            EXPECT_GT(dropped, 0u);
        }
        // The consumer's end reports a burst of drops still open.
        m_consumer.reset();
        EXPECT_TRUE(wait_until([&] { return warned_drops() == dropped; })) << warned_drops() << " in the WARNs";
        m_server.reset();
    }
}

// Several threads may dispatch one consumer while another registers and unregisters callbacks:
// a descriptor that another dispatch emptied first, or that changed hands meanwhile, is no
// fault, and none of it is logged as an error.
TEST_F(ReplayModeTest, threadsThatDispatchOneConsumerTogetherLogNoErrors)
{
    constexpr int TOPICS = 8;
    constexpr int PER_TOPIC = 2000;
    std::string flood;
    for (int n = 0; n < TOPICS; ++n)
        flood += recorded_lines(flood_topic(n), PER_TOPIC);
    m_server = std::make_unique<ReplayServer>(m_dir, flood);
    ASSERT_TRUE(m_server->ready()) << m_server->report();
    make_consumer(m_server->host(), false, 0, 2);
    // Every batch signals at once, so that the threads meet on the same descriptors often.
    m_consumer->set_notify_queue_message_limit(1);
    Received received;
    Received churned;
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &received, fd));
    ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->report();
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("5|EQ|US", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n)
        threads.emplace_back([&] {
            while (!done.load())
                m_consumer->dispatch(5);
        });
    threads.emplace_back([&] {
        while (!done.load()) {
            int churn = -1;
            if (m_consumer->register_callback(flood_topic(0), &Received::on_data, &churned, churn) == Error::NoError)
                m_consumer->unregister_callback(churn);
        }
    });
    const bool replayed = wait_until(
        [&] { return topics_replayed(m_server->log(), "5|EQ|US|") == static_cast<size_t>(TOPICS); }, 60s);
    // The topics no churned callback takes arrive whole while the threads go on dispatching.
    const bool delivered = wait_until([&] {
        const auto got = received.all();
        for (int n = 1; n < TOPICS; ++n) {
            const auto topic = got.find(flood_topic(n));
            if (topic == got.end() || topic->second.size() < static_cast<size_t>(PER_TOPIC))
                return false;
        }
        return true;
    }, 60s);
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    m_consumer->set_notify_queue_message_limit(100);
    ASSERT_TRUE(replayed) << m_server->report();
    EXPECT_TRUE(delivered);

    EXPECT_GT(received.total(), 0u);
    std::vector<std::string> errors;
    {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        for (const auto& [level, text] : LogLines::lines)
            if (level >= 4)
                errors.push_back(text);
    }
    EXPECT_EQ(std::vector<std::string>(), errors);
}

namespace {

// The dispatching threads of a test, numbered, so that a callback knows whose thread runs it.
thread_local int t_dispatcher = -1;

// A data callback that notes how many threads are inside it at once and the sizes of each
// topic in arrival order. Its first record holds its thread until the callback's descriptor is
// readable again and the other dispatching thread has returned from two calls since: the other
// thread had its chance at the records that came meanwhile.
struct HeldFirstRecord {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<int>> sizes;
    int inside = 0;
    int most_inside = 0;
    bool held = false;
    bool held_to_the_deadline = false;
    std::array<int, 2> calls{};

    static void on_data(const std::string& topic, MD::MD_Message& message, void* closure)
    {
        auto* self = static_cast<HeldFirstRecord*>(closure);
        int size = -1;
        message.getInt(LAST_SIZE, size);
        std::unique_lock<std::mutex> lock(self->mutex);
        ++self->inside;
        self->most_inside = std::max(self->most_inside, self->inside);
        self->sizes[topic].push_back(size);
        self->changed.notify_all();
        if (!self->held && t_dispatcher >= 0) {
            self->held = true;
            lock.unlock();
            pollfd p{self->fd, POLLIN, 0};
            const bool readable = poll(&p, 1, 20000) == 1;
            lock.lock();
            const int other = 1 - t_dispatcher;
            const int from = self->calls[static_cast<size_t>(other)];
            self->held_to_the_deadline = !readable || !self->changed.wait_for(lock, 20s, [&] {
                return self->most_inside > 1 || self->calls[static_cast<size_t>(other)] >= from + 2;
            });
        }
        --self->inside;
        self->changed.notify_all();
    }

    void count_call(int dispatcher)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls[static_cast<size_t>(dispatcher)];
        changed.notify_all();
    }
};

} // namespace

// Two threads dispatch one consumer while the server plays several topics to one callback: the
// callback runs on one thread at a time, and each topic's records reach it in order. Its first
// record holds one thread while more records come for it and the other thread dispatches.
TEST_F(ReplayModeTest, aCallbackRunsOnOneThreadAtATimeAndInOrderWhenTwoThreadsDispatch)
{
    constexpr int TOPICS = 4;
    constexpr int PER_TOPIC = 2000;
    std::string flood;
    for (int n = 0; n < TOPICS; ++n)
        flood += recorded_lines(flood_topic(n), PER_TOPIC);
    m_server = std::make_unique<ReplayServer>(m_dir, flood);
    ASSERT_TRUE(m_server->ready()) << m_server->log();
    make_consumer(m_server->host(), false, 0, 2);
    m_consumer->set_notify_queue_message_limit(10);
    HeldFirstRecord held;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("5|EQ|US|", &HeldFirstRecord::on_data, &held, held.fd));
    ASSERT_EQ(Error::NoError, m_consumer->connect()) << m_server->log();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < 2; ++n)
        threads.emplace_back([&, n] {
            t_dispatcher = n;
            while (!done.load()) {
                m_consumer->dispatch(5);
                held.count_call(n);
            }
        });
    ASSERT_EQ(Error::NoError, m_consumer->subscribe("5|EQ|US", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME));
    const bool delivered = wait_until([&] {
        std::lock_guard<std::mutex> lock(held.mutex);
        size_t n = 0;
        for (const auto& [topic, sizes] : held.sizes)
            n += sizes.size();
        return n >= static_cast<size_t>(TOPICS * PER_TOPIC);
    }, 60s);
    done = true;
    for (std::thread& thread : threads)
        thread.join();
    m_consumer->set_notify_queue_message_limit(100);
    ASSERT_TRUE(delivered) << m_server->log();

    std::vector<int> expected(PER_TOPIC);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(static_cast<size_t>(TOPICS), held.sizes.size());
    for (const auto& [topic, sizes] : held.sizes) {
        SCOPED_TRACE(topic);
        const auto first_wrong = std::mismatch(sizes.begin(), sizes.end(), expected.begin(), expected.end());
        EXPECT_TRUE(sizes == expected) << "out of order or missing from record " << first_wrong.first - sizes.begin();
    }
    EXPECT_EQ(1, held.most_inside) << "the callback ran on two threads at once";
    EXPECT_FALSE(held.held_to_the_deadline) << "no records came, or the other thread made no call, while one held";
}
