// The blocking TCP client against loopback servers that run on a thread of the test, each
// accepting one connection and playing a fixed part on it.

#include "private/BlockingTcpClient.h"

#include "tickwire_test_net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Korvane::Datafeed::BlockingTcpClient;
using Korvane::Datafeed::Error;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A name that the test's own look-up below answers with one loopback address per port of its
// service text ("<port>+<port>+..."), in that order: the system's host table gives every name
// here one address only.
constexpr const char* k_several_addresses = "several-addresses.test";

} // namespace

// Calls from the client's code resolve to this definition before the C library's; every other
// name goes on to the next definition (the sanitizer's or the C library's).
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || service == nullptr || std::strcmp(node, k_several_addresses) != 0) {
        return next(node, service, hints, res);
    }
    // The C library's lists are chains of separately allocated entries, so joining two of them
    // leaves one list that its freeaddrinfo releases whole.
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    const std::string ports = service;
    std::string::size_type start = 0;
    while (start <= ports.size()) {
        const auto plus = ports.find('+', start);
        const std::string port = ports.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        addrinfo* one = nullptr;
        const int rc = next("127.0.0.1", port.c_str(), hints, &one);
        if (rc != 0) {
            if (head != nullptr) ::freeaddrinfo(head);
            return rc;
        }
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    *res = head;
    return 0;
}

namespace {

bool wait_readable(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

void send_all(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// What the peer sends until it closes, or until the limit.
std::string receive_until_close(int fd, std::chrono::milliseconds limit)
{
    const auto end = SteadyClock::now() + limit;
    std::string out;
    char buf[4096];
    while (SteadyClock::now() < end) {
        if (!wait_readable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()))) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// What the peer sends until the delimiter has come (one byte at a time, so nothing after it is
// taken), or until the limit.
std::string receive_until(int fd, char delimiter, std::chrono::milliseconds limit)
{
    const auto end = SteadyClock::now() + limit;
    std::string out;
    while (SteadyClock::now() < end && (out.empty() || out.back() != delimiter)) {
        if (!wait_readable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()))) break;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing. A backlog of 0 still
// listens: the kernel then queues one connection and drops the requests after it.
class Listener {
public:
    explicit Listener(int backlog = 8)
    {
        m_fd = tickwire_test::bind_loopback(m_port);
        if (m_fd >= 0 && ::listen(m_fd, backlog) != 0) {
            ADD_FAILURE() << "listen: " << std::strerror(errno);
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Listener()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

    // One accepted connection, or -1 when none came within the limit.
    int accept_one(std::chrono::milliseconds limit)
    {
        if (!wait_readable(m_fd, limit)) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Accepts one connection on its own thread and runs `part` with it; the part must end by
// itself within a bound. Destruction waits for the thread.
class OneConnectionServer {
public:
    explicit OneConnectionServer(std::function<void(int)> part)
        : m_thread([this, part = std::move(part)] {
              const int fd = m_listener.accept_one(5s);
              if (fd < 0) return;
              // Each send leaves as a segment of its own.
              const int one = 1;
              ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
              part(fd);
              ::close(fd);
          })
    {
    }
    ~OneConnectionServer() { m_thread.join(); }

    uint16_t port() const { return m_listener.port(); }
    std::string host() const { return m_listener.host(); }

private:
    Listener m_listener;
    std::thread m_thread;
};

// A listener whose accept queue is full and never drained: the kernel drops further connection
// requests, so a connect to it neither completes nor fails for minutes.
class FullListener {
public:
    FullListener()
    {
        for (int i = 0; i < 8 && !m_full; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return;
            m_fillers.push_back(fd);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(m_listener.port());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
            if (errno != EINPROGRESS) return;
            // A request the kernel dropped leaves its connect pending.
            pollfd p{fd, POLLOUT, 0};
            m_full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullListener()
    {
        for (const int fd : m_fillers) ::close(fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return m_full; }
    uint16_t port() const { return m_listener.port(); }

private:
    Listener m_listener{0};
    std::vector<int> m_fillers;
    bool m_full = false;
};

// A loopback port where nothing listens: bound by the system's choice, then released.
uint16_t refusing_port()
{
    return Listener().port();
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::chrono::milliseconds since(SteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

const boost::posix_time::time_duration k_long = boost::posix_time::seconds(10);
const boost::posix_time::time_duration k_short = boost::posix_time::milliseconds(300);

} // namespace

TEST(BlockingTcpClient, shouldRefuseHostsItCannotConnectToAndStayUnconnected)
{
    const std::string refused = "127.0.0.1:" + std::to_string(refusing_port());
    struct Case {
        std::string host;
        Error::ErrorCode code;
        std::string description; // the whole text, or its beginning when `prefix`
        bool prefix;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", Error::INVALID_ARGUMENT, "No port found in host 127.0.0.1", false},
        {refused, Error::CONNECTION_ERROR, "Unable to connect to " + refused + ": Connection refused", false},
        {"127.0.0.1:no-such-service-name", Error::CONNECTION_ERROR,
         "Unable to connect to 127.0.0.1:no-such-service-name: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        BlockingTcpClient client;
        const Error e = client.connect(c.host, k_long);
        EXPECT_EQ(c.code, e.code());
        if (c.prefix) {
            EXPECT_TRUE(starts_with(e.description(), c.description)) << e.description();
            EXPECT_GT(e.description().size(), c.description.size());
        } else {
            EXPECT_EQ(c.description, e.description());
        }
        const Error w = client.write("{}", k_long);
        EXPECT_EQ(Error::CONNECTION_ERROR, w.code());
        EXPECT_TRUE(starts_with(w.description(), "Unable to write to socket: ")) << w.description();
    }
}

TEST(BlockingTcpClient, shouldTryTheNextAddressWhenOneRefuses)
{
    OneConnectionServer server([](int fd) {
        send_all(fd, "{}");
        receive_until_close(fd, 5s);
    });
    BlockingTcpClient client;
    const std::string host =
        std::string(k_several_addresses) + ":" + std::to_string(refusing_port()) + "+" + std::to_string(server.port());
    const Error e = client.connect(host, k_long);
    ASSERT_EQ(Error::NoError, e) << e.description();
    std::string reply;
    EXPECT_EQ(Error::NoError, client.read_until('}', k_long, reply));
    EXPECT_EQ("{}", reply);
}

TEST(BlockingTcpClient, shouldGiveUpConnectingWhenTheTimeOutPassesWhateverAddressesAreLeft)
{
    FullListener first;
    FullListener second;
    if (!first.full() || !second.full()) GTEST_SKIP() << "this system accepts past a full listen queue";
    struct Case {
        std::string host;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + std::to_string(first.port())},
        // Without a deadline of its own the second address would hold the call for minutes.
        {std::string(k_several_addresses) + ":" + std::to_string(first.port()) + "+" + std::to_string(second.port())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        BlockingTcpClient client;
        const auto start = SteadyClock::now();
        const Error e = client.connect(c.host, k_short);
        const auto took = since(start);
        EXPECT_EQ(Error::CONNECTION_ERROR, e.code());
        EXPECT_TRUE(starts_with(e.description(), "Unable to connect to " + c.host + ": ")) << e.description();
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
    }
}

TEST(BlockingTcpClient, shouldReadUpToTheDelimiterAndHandOutEverythingReceived)
{
    struct Case {
        std::string name;
        std::vector<std::string> segments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a reply in several segments", {"{\"a\":", "\"b\"", "}"}, "{\"a\":\"b\"}"},
        {"two replies in one segment", {"{\"one\":1}{\"two\":2}"}, "{\"one\":1}{\"two\":2}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneConnectionServer server([&c](int fd) {
            for (size_t i = 0; i < c.segments.size(); ++i) {
                // The pause only spreads the reply over several reads; the outcome must not
                // depend on whether it does.
                if (i > 0) std::this_thread::sleep_for(50ms);
                send_all(fd, c.segments[i]);
            }
            receive_until_close(fd, 5s);
        });
        BlockingTcpClient client;
        ASSERT_EQ(Error::NoError, client.connect(server.host(), k_long));
        std::string reply = "stale";
        EXPECT_EQ(Error::NoError, client.read_until('}', k_long, reply));
        EXPECT_EQ(c.expected, reply);
    }
}

TEST(BlockingTcpClient, shouldFailTheReadWhenThePeerClosesOrStaysSilent)
{
    struct Case {
        std::string name;
        std::function<void(int)> part;
        boost::posix_time::time_duration timeout;
        std::chrono::milliseconds at_least;
        bool closed_by_deadline;
    };
    const std::vector<Case> cases = {
        {"peer closes before the delimiter", [](int fd) { send_all(fd, "{\"a\":"); }, k_long, 0ms, false},
        {"silent peer", [](int fd) { receive_until_close(fd, 5s); }, k_short, 250ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneConnectionServer server(c.part);
        BlockingTcpClient client;
        ASSERT_EQ(Error::NoError, client.connect(server.host(), k_long));
        std::string reply = "stale";
        const auto start = SteadyClock::now();
        const Error e = client.read_until('}', c.timeout, reply);
        const auto took = since(start);
        EXPECT_EQ(Error::CONNECTION_ERROR, e.code());
        EXPECT_TRUE(starts_with(e.description(), "Unable to read from socket: ")) << e.description();
        EXPECT_EQ("", reply);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, 5s);
        if (c.closed_by_deadline) {
            // The deadline closed the connection; the client does not go on with it.
            const Error w = client.write("{}", k_long);
            EXPECT_TRUE(starts_with(w.description(), "Unable to write to socket: ")) << w.description();
        }
    }
}

TEST(BlockingTcpClient, shouldSendExactlyTheTextAndReceiveTheReply)
{
    const std::string request = "{\"request\":\"endpoints\"}";
    auto received = std::make_shared<std::string>();
    {
        OneConnectionServer server([received](int fd) {
            *received = receive_until(fd, '}', 5s);
            send_all(fd, "{\"ok\":true}");
            *received += receive_until_close(fd, 5s);
        });
        BlockingTcpClient client;
        ASSERT_EQ(Error::NoError, client.connect(server.host(), k_long));
        EXPECT_EQ(Error::NoError, client.write(request, k_long));
        std::string reply;
        EXPECT_EQ(Error::NoError, client.read_until('}', k_long, reply));
        EXPECT_EQ("{\"ok\":true}", reply);
        // The client's destruction closes the connection before the server is joined.
    }
    // Nothing framed the text, and closing sent nothing more.
    EXPECT_EQ(request, *received);
}
