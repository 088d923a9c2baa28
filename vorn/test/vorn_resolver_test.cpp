/*
 * Tests the vorn name, port and host-name helpers, and the SOCKS 4, 4a and 5 client handshakes,
 * against a loopback proxy that replays scripted bytes; a TmpBuffer growth check is also included.
 * Each SOCKS test builds a ScriptedProxy from the exact request bytes it expects and the replies
 * to send, then calls the client with ResolverTest::m_sock or a local socket. It then reads past
 * the handshake to show the reply was consumed exactly, and compares the bytes the proxy recorded.
 * ScriptedProxy's results are filled by its own thread and are read only through getters that join
 * that thread first, so the client socket is closed before those calls. Log messages reach
 * Recorder through the sink set in SetUp and are drained by logged().
 */
#include "vorn_TmpBuffer.h"
#include "vorn_resolver.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using vorn_test::Recorder;

// Used both as the proxy thread's single deadline, shared by every wait in one run, and as the
// client's timeout in milliseconds. A stalled script ends after at most this long.
constexpr int kWaitMs = 10000;

// Renders bytes as lowercase two-digit hex pairs separated by single spaces, so {5, 0xFF} gives
// "05 ff" and an empty input gives "". This makes a failed byte comparison print readably.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        // The high nibble comes first, then the low one; the unsigned char loop variable keeps
        // bytes above 0x7f from indexing with a negative value.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds a byte string from integer values, each cast to a single char, so 0 and 0xFF land as one
// byte each. std::string keeps the embedded zero bytes that the SOCKS messages contain.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// A SOCKS proxy stand-in on loopback, written from the protocol's byte layout: it accepts one
// connection and plays a script, each step reading exactly the bytes the client should send
// and answering with canned bytes. What the client sent is kept for the test to compare.
class ScriptedProxy {
public:
    // One exchange of the script. An empty reply sends nothing. close_after drops the connection
    // right after replying and skips the trailing capture.
    struct Step {
        std::string expect; // read this many bytes
        std::string reply;  // then send these
        bool close_after = false;
    };

    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back.
    // The thread starts last, once every field it reads is set.
    explicit ScriptedProxy(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // finish() writes one byte to m_stop[1]. The byte is never drained, so from then on every
        // wait in run() sees the pipe readable.
        EXPECT_EQ(::pipe(m_stop), 0);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedProxy()
    {
        // The thread must be joined before the descriptors it polls are closed.
        finish();
        ::close(m_listener);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    unsigned short port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Ends the script once no more bytes are waiting (the test's side is done), and waits for
    // it; then the fields below are final.
    void finish()
    {
        // joinable() makes finish idempotent: the getters and the destructor may each call it, but
        // only the first call writes the stop byte and joins.
        if (m_thread.joinable()) {
            const ssize_t ignored = ::write(m_stop[1], "x", 1);
            (void)ignored;
            m_thread.join();
        }
    }
    // Each getter joins first, so the field is final when read. Close the client socket
    // beforehand, or the trailing capture ends only at the stop byte and misses the client's
    // close.
    std::string received()
    {
        finish();
        return m_received;
    }
    bool accepted()
    {
        finish();
        return m_accepted;
    }
    bool client_closed()
    {
        finish();
        return m_client_closed;
    }

    // The concatenation of what the script expects.
    std::string expected() const
    {
        std::string all;
        for (const auto& s : m_steps)
            all += s.expect;
        return all;
    }

private:
    // True once fd has bytes (or its end); false at the deadline or when the test is done.
    bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
    {
        // Recomputes the time left on each round, so a poll that times out or returns early still
        // ends at the same deadline instead of extending it.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // The connection fd is checked before the stop pipe. When both are ready, pending
            // bytes or the client's end of stream still win, which lets the trailing loop record a
            // close that already happened before finish().
            pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left.count())) > 0) {
                if (p[0].revents != 0)
                    return true;
                if (p[1].revents != 0)
                    return false;
            }
        }
    }

    void run()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // With no connection by the deadline or before finish(), accepted stays false; tests use
        // this to show the client never connected.
        if (!wait_readable(m_listener, deadline))
            return;
        const int c = ::accept(m_listener, nullptr, nullptr);
        if (c < 0)
            return;
        m_accepted = true;
        bool open = true;
        for (const auto& step : m_steps) {
            size_t got = 0;
            char buf[512];
            while (got < step.expect.size()) {
                if (!wait_readable(c, deadline))
                    break;
                // Reads no more than this step still lacks, so bytes meant for the next step are
                // not taken here. For example, a 9-byte expect with 4 already read asks for at
                // most 5.
                const ssize_t n = ::read(c, buf, std::min(sizeof buf, step.expect.size() - got));
                if (n <= 0)
                    break;
                m_received.append(buf, static_cast<size_t>(n));
                got += static_cast<size_t>(n);
            }
            // A short step (deadline, stop, or client end) abandons the script without replying.
            // open stays true, so the trailing loop still collects leftovers and notes an end of
            // stream.
            if (got < step.expect.size())
                break;
            if (!step.reply.empty())
                ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
            if (step.close_after) {
                open = false;
                break;
            }
        }
        // Whatever else arrives, until the client closes.
        while (open && wait_readable(c, deadline)) {
            char buf[512];
            const ssize_t n = ::read(c, buf, sizeof buf);
            // A read of 0 is the client's end of stream; a read error is counted the same way.
            if (n <= 0) {
                m_client_closed = true;
                break;
            }
            m_received.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
    }

    std::vector<Step> m_steps;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    unsigned short m_port = 0;
    std::thread m_thread;
    // Every byte the client sent, in order, across all steps and the trailing capture.
    std::string m_received;
    // Written only by the script thread; read only after finish() has joined it.
    bool m_accepted = false;
    bool m_client_closed = false;
};

// A loopback port on which nothing listens, held by a socket bound to it that never listens.
// Given back, the port could become another program's listener before the test connects; the
// holder has no SO_REUSEADDR, so nothing can listen beside it while it lives.
class RefusingAddress {
public:
    // Binds to port 0 so the kernel picks a free loopback port, and records it as text. The socket
    // stays open until destruction, holding the port.
    RefusingAddress()
    {
        m_sock = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(m_sock, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        EXPECT_EQ(::getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
        m_address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~RefusingAddress() { ::close(m_sock); }
    RefusingAddress(const RefusingAddress&) = delete;
    RefusingAddress& operator=(const RefusingAddress&) = delete;

    const std::string& address() const { return m_address; }

private:
    int m_sock = -1;
    std::string m_address;
};

// Fixture for tests that keep a client socket: m_sock receives the connected socket, and TearDown
// closes it if a test left it open.
class ResolverTest : public vorn_test::LoggerTest {
protected:
    // Routes every log message to Recorder so that logged() can check them.
    void SetUp() override { vorn::Logger::set_log_sink(&Recorder::sink); }
    void TearDown() override
    {
        // Tests that close m_sock themselves reset it to SYS_INVALID_SOCKET, so it is not closed a
        // second time here.
        if (m_sock != vorn::SYS_INVALID_SOCKET)
            ::close(m_sock);
        LoggerTest::TearDown();
    }

    // Drains Recorder with take() and joins the messages with newlines. Each call therefore sees
    // only messages since the previous call, which keeps one loop case's lines from satisfying the
    // next case.
    static std::string logged()
    {
        std::string all;
        for (const auto& r : Recorder::take())
            all += r.msg + "\n";
        return all;
    }

    // Reads what the destination sends after the handshake.
    std::string read_after_handshake(int n)
    {
        // Asks for exactly n bytes within kWaitMs, and shortens the result to what arrived. A
        // client that read into the bytes following the proxy's reply then shows up as a short or
        // different string.
        std::string buf(static_cast<size_t>(n), '\0');
        int got = 0;
        EXPECT_EQ(vorn::sys_read_complete(m_sock, buf.data(), n, &got, kWaitMs), 0);
        buf.resize(static_cast<size_t>(got));
        return buf;
    }

    vorn::sys_socket_t m_sock = vorn::SYS_INVALID_SOCKET;
};

// SOCKS 4 grant reply: 8 bytes whose second byte is 90, the protocol's grant code.
const std::string kSocks4Grant = bytes({0, 90, 0, 0, 0, 0, 0, 0});
// SOCKS 5 method choice: version 5, method 0, which means no authentication.
const std::string kSocks5NoAuth = bytes({5, 0});
const std::string kSocks5Ipv4Request = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
const std::string kSocks5Ipv4Bound = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});

// ---- names ----

// What a name that resolves to nothing gives: 2 when a name server says there is no such host,
// 11 on a machine whose resolver reaches no name server (a build machine without a network).
constexpr int kUnresolvable = -2;

// Compares a return code with the expected one. kUnresolvable accepts either 2 or 11, so the name
// tests pass with or without a reachable name server; -2 itself never matches.
bool rc_is(int actual, int expected)
{
    return expected == kUnresolvable ? actual == 2 || actual == 11 : actual == expected;
}

TEST_F(ResolverTest, nameToIpTakesDottedAddressesAndResolvesNames)
{
    const struct {
        const char* text;
        int rc;
        unsigned int ip;
    } cases[] = {
        {"10.1.2.3", 0, 0x0A010203u},
        {"localhost", 0, 0x7F000001u},
        {"255.255.255.255", 0, 0xFFFFFFFFu},
        {"no-such-host.invalid", kUnresolvable, 0xDEADBEEFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned int ip = 0xDEADBEEFu;
        const int rc = vorn::sys_name_to_ip(c.text, &ip);
        EXPECT_TRUE(rc_is(rc, c.rc)) << rc;
        EXPECT_EQ(ip, c.ip);
    }
    // The _w_default forms return the given default instead of an error code.
    EXPECT_EQ(vorn::sys_name_to_ip_w_default("no-such-host.invalid", 7u), 7u);
    EXPECT_EQ(vorn::sys_name_to_ip_w_default("1.2.3.4", 7u), 0x01020304u);
}

// Every refused text must leave port at its starting value, 4321. A number above 65535 is refused
// rather than reduced to 16 bits, and trailing characters and the empty text also fail.
TEST_F(ResolverTest, nameToPortTakesWholeNumbersOrServiceNames)
{
    const struct {
        const char* text;
        bool ok;
        unsigned short port;
    } cases[] = {
        {"8080", true, 8080},
        {"0", true, 0},
        {"65535", true, 65535},
        {"http", true, 80},
        {"domain/udp", true, 53},
        // Not a port: refused rather than cut to some other port.
        {"70000", false, 0},
        {"80abc", false, 0},
        {"99999999999999999999", false, 0},
        {"no-such-service", false, 0},
        {"http/no-such-protocol", false, 0},
        {"", false, 0},
    };
    // Service names, with or without a /protocol suffix, resolve to their port, as with
    // "domain/udp" giving 53. An unknown protocol after the slash fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned short port = 4321;
        const int rc = vorn::sys_name_to_port(c.text, &port);
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(port, 4321);
        }
    }
    unsigned short port = 1;
    // An out-of-range number and trailing characters both give the same code, 22.
    EXPECT_EQ(vorn::sys_name_to_port("70000", &port), 22);
    EXPECT_EQ(vorn::sys_name_to_port("80abc", &port), 22);
    EXPECT_EQ(vorn::sys_name_to_port_w_default("80abc", 9), 9);
    EXPECT_EQ(vorn::sys_name_to_port_w_default("81", 9), 81);
}

// Each part is written once it resolves: an unresolvable host still gets port 99 written, and a
// bad port still gets the IP written. With no port in the text, def_port 25 is used, while
// def_port 0 gives -1 and writes neither part.
TEST_F(ResolverTest, parseIpPortWritesTheResolvedParts)
{
    const struct {
        const char* text;
        unsigned short def_port;
        int rc;
        unsigned int ip;
        unsigned short port;
    } cases[] = {
        {"1.2.3.4:99", 0, 0, 0x01020304u, 99},
        {"localhost:http", 0, 0, 0x7F000001u, 80},
        {"1.2.3.4", 0, -1, 0xDEADBEEFu, 4321},
        {"1.2.3.4", 25, 0, 0x01020304u, 25},
        {"no-such-host.invalid:99", 0, kUnresolvable, 0xDEADBEEFu, 99},
        {"1.2.3.4:80abc", 0, 22, 0x01020304u, 4321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned int ip = 0xDEADBEEFu;
        unsigned short port = 4321;
        const int rc = vorn::sys_parse_ip_port(c.text, &ip, &port, c.def_port);
        EXPECT_TRUE(rc_is(rc, c.rc)) << rc;
        EXPECT_EQ(ip, c.ip);
        EXPECT_EQ(port, c.port);
    }
}

// Texts that only fit the parsers' buffers when cut: cut, each would name another host or
// service ("localhost" and "http" here), so they are refused. A whole text that is too long
// writes nothing; a service that is too long leaves the port alone, as any bad port does.
TEST_F(ResolverTest, overLongHostOrServiceIsRefusedNotCut)
{
    const std::string long_host = "localhost" + std::string(600, ' ');
    const std::string long_service = "http" + std::string(300, ' ');
    const struct {
        const char* what;
        std::string text;
        unsigned int ip;
    } cases[] = {
        {"host beyond 511 characters", long_host + ":80", 0xDEADBEEFu},
        {"host of 511 characters and a port", std::string(511 - 9, ' ').insert(0, "localhost") + ":80",
         0xDEADBEEFu},
        {"service cut by the 511-character text", "localhost:" + std::string(510, ' ').insert(0, "http"),
         0xDEADBEEFu},
        {"service beyond 255 characters", "localhost:" + long_service, 0x7F000001u},
    };
    // Lengths traced: case one is 609 + 3 = 612 characters; case two is 511 + 3 = 514; case three
    // is 10 + 514 = 524. Case four is 10 + 304 = 314, which fits 511, so the host is resolved and
    // written while the 304-character service is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned int ip = 0xDEADBEEFu;
        unsigned short port = 4321;
        // All four cases give 36, whether the whole text or only the service is over its limit.
        EXPECT_EQ(vorn::sys_parse_ip_port(c.text.c_str(), &ip, &port, 25), 36);
        EXPECT_EQ(ip, c.ip);
        EXPECT_EQ(port, 4321);
    }
    unsigned short port = 4321;
    // sys_name_to_port applies the same 255-character service limit on its own.
    EXPECT_EQ(vorn::sys_name_to_port(long_service.c_str(), &port), 36);
    EXPECT_EQ(port, 4321);
    // The longest texts that fit are still looked at whole.
    const std::string service_255 = "http/tcp" + std::string(247, 'x');
    ASSERT_EQ(service_255.size(), 255u);
    // At exactly 255 characters the service is not refused for length; any result other than 36
    // passes.
    EXPECT_NE(vorn::sys_name_to_port(service_255.c_str(), &port), 36);
    const std::string text_511 = "1.2.3.4:" + std::string(511 - 8 - 2, '0') + "80";
    ASSERT_EQ(text_511.size(), 511u);
    unsigned int ip = 0;
    EXPECT_EQ(vorn::sys_parse_ip_port(text_511.c_str(), &ip, &port, 25), 0);
    EXPECT_EQ(ip, 0x01020304u);
    EXPECT_EQ(port, 80);
}

TEST_F(ResolverTest, hostNameIsAlwaysTerminated)
{
    // The string form and a 256-byte buffer must yield the same name.
    const std::string host = vorn::sys_gethostname();
    ASSERT_FALSE(host.empty());
    char full[256];
    ASSERT_EQ(vorn::sys_gethostname(full, sizeof full), 0);
    EXPECT_EQ(std::string(full), host);

    // One byte short of the name and its terminator: the platform call fails, and the
    // stand-in text is cut to what fits, terminated.
    for (size_t size : {host.size(), size_t{1}, size_t{4}}) {
        if (size > host.size())
            continue;
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 8, 'X');
        EXPECT_NE(vorn::sys_gethostname(buf.data(), static_cast<int>(size)), 0);
        EXPECT_EQ(buf[size - 1], '\0');
        EXPECT_EQ(std::string(buf.data()), std::string("localhost").substr(0, size - 1));
        EXPECT_EQ(buf[size], 'X');
        EXPECT_THAT(logged(), HasSubstr("sys_gethostname() errno: "));
    }
    char none[1] = {'X'};
    // A size of 0 is refused with 22 and writes no byte at all, not even a terminator.
    EXPECT_EQ(vorn::sys_gethostname(none, 0), 22);
    EXPECT_EQ(none[0], 'X');
}

TEST_F(ResolverTest, peerNameOfConnectedAndUnconnectedSockets)
{
    // An unconnected socket has no peer, so the text form is empty and the failure is logged.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(vorn::sys_get_peer_hostname_port(s), "");
    EXPECT_THAT(logged(), HasSubstr("sys_getpeername() err = "));
    ::close(s);

    // With an empty script, the proxy acts as a plain listener that accepts one connection and
    // then captures until the client closes.
    ScriptedProxy peer({});
    ASSERT_EQ(vorn::sys_tcp_connect(&m_sock, 0x7F000001u, peer.port(), kWaitMs, 0, 0), 0);
    std::string host;
    unsigned short port = 0;
    ASSERT_EQ(vorn::sys_getpeername(m_sock, &host, &port), 0);
    EXPECT_EQ(port, peer.port());
    // The peer host may come back as a name or as dotted text; either form is accepted.
    EXPECT_TRUE(host == "localhost" || host == "127.0.0.1") << host;
    EXPECT_EQ(vorn::sys_get_peer_hostname_port(m_sock), host + ":" + std::to_string(port));
}

TEST(TmpBuffer, growsToAHeapBlockWhenTheInlineBytesAreFull)
{
    // 250 bytes plus 10 more exceed the 256 inline bytes, so storage moves to a 512-byte heap
    // block and data() changes, while c_str() still gives the bytes in order. reserve(100) and
    // clear() do not shrink the capacity, and erase(0, 250) moves the last 11 bytes to the front.
    vorn::TmpBuffer<256> b;
    EXPECT_EQ(b.capacity(), 256u);
    const std::string first(250, 'a');
    b.append(first.data(), first.size());
    const unsigned char* inline_data = b.data();
    EXPECT_EQ(b.append("0123456789", 10), 10u);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_NE(b.data(), inline_data);
    EXPECT_EQ(std::string(b.c_str()), first + "0123456789");
    b.reserve(100);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(b.append(static_cast<unsigned char>('!')), 1u);
    EXPECT_EQ(b.size(), 261u);
    b.erase(0, 250);
    EXPECT_EQ(std::string(b.c_str()), "0123456789!");
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 512u);
}

// ---- SOCKS 4 ----

TEST_F(ResolverTest, socks4SendsAddressPortAndUserThenHandsOverTheStream)
{
    ScriptedProxy proxy({{bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "user" + bytes({0}),
                          kSocks4Grant + "DATA"}});
    EXPECT_EQ(vorn::sys_tcp_connect_socks4(&m_sock, proxy.address().c_str(), "127.0.0.1:80",
                                           "user", kWaitMs),
              0);
    ASSERT_NE(m_sock, vorn::SYS_INVALID_SOCKET);
    EXPECT_EQ(read_after_handshake(4), "DATA");
    ::close(m_sock);
    // m_sock was closed before received(), so the proxy's capture ends on end of stream; it is
    // reset so TearDown does not close it again.
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy.received()), hex(proxy.expected()));
}

TEST_F(ResolverTest, socks4aSendsAHostNameTheClientCannotResolve)
{
    const std::string request = bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "u" + bytes({0}) +
                                "no-such-host.invalid" + bytes({0});
    ScriptedProxy proxy({{request, kSocks4Grant}});
    EXPECT_EQ(vorn::sys_tcp_connect_socks(&m_sock, proxy.address().c_str(),
                                          "no-such-host.invalid:80", 4, "u", "unused", kWaitMs,
                                          nullptr),
              0);
    ::close(m_sock);
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy.received()), hex(request));
}

TEST_F(ResolverTest, socks4RefusalsCloseTheConnection)
{
    const struct {
        int code;
        const char* line;
    } cases[] = {{91, "SOCKS request rejected"}, {92, "SOCKS gateway requires identd"},
                 {93, "SOCKS gateway requires identd"}};
    // Refusal codes 91 to 93 each give -1, set the socket output to SYS_INVALID_SOCKET and close
    // the connection; 92 and 93 log the same line. Port 8080 is sent as 0x1F, 0x90, and a null
    // user sends only the terminating zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedProxy proxy({{bytes({4, 1, 0x1F, 0x90, 10, 0, 0, 9, 0}),
                              bytes({0, c.code, 0, 0, 0, 0, 0, 0})}});
        vorn::sys_socket_t s = 12345;
        EXPECT_EQ(vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "10.0.0.9:8080",
                                               nullptr, kWaitMs),
                  -1);
        EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
        EXPECT_TRUE(proxy.client_closed());
        EXPECT_THAT(logged(), HasSubstr(c.line));
    }
}

TEST_F(ResolverTest, socksArgumentErrorsAreRefusedBeforeConnecting)
{
    const std::string long_host = std::string(256, 'h') + ":80";
    const std::string long_user(256, 'u');
    const struct {
        int version;
        const char* proxy;
        const char* dest;
        const char* user;
        const char* pass;
        int rc;
        const char* line;
    } cases[] = {
        {4, nullptr, "1.2.3.4:80", nullptr, nullptr, 22,
         "SOCKS proxy server address not specified"},
        {4, "127.0.0.1:1", nullptr, nullptr, nullptr, 22,
         "SOCKS destination address not specified"},
        {5, nullptr, "1.2.3.4:80", nullptr, nullptr, 22,
         "SOCKS proxy server address not specified"},
        {5, "127.0.0.1:1", nullptr, nullptr, nullptr, 22,
         "SOCKS destination address not specified"},
        {4, "127.0.0.1:1", "1.2.3.4", nullptr, nullptr, 22, "Destination port not specified"},
        {4, "127.0.0.1:1", "1.2.3.4:80abc", nullptr, nullptr, 22, "Invalid destination port"},
        {4, "127.0.0.1:1", "1.2.3.4:70000", nullptr, nullptr, 22, "Invalid destination port"},
        {4, "no-port", "1.2.3.4:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {5, "no-port", "1.2.3.4:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {5, "127.0.0.1:1", "no-such-host.invalid", nullptr, nullptr, 22,
         "Cannot connect to SOCKS server without port specified"},
        {5, "127.0.0.1:1", long_host.c_str(), nullptr, nullptr, 22,
         "SOCKS destination host names cannot exceed 255 characters"},
        {5, "127.0.0.1:1", "1.2.3.4:80", long_user.c_str(), "p", 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
    };
    // Every case leaves the socket output at 12345, untouched. A missing port logs a different
    // line under versions 4 and 5. A 256-character host or user name exceeds the 255 limit. A
    // proxy text without a port gives -1 rather than 22.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest != nullptr ? c.dest : "(null)").substr(0, 40));
        vorn::sys_socket_t s = 12345;
        EXPECT_EQ(vorn::sys_tcp_connect_socks(&s, c.proxy, c.dest, c.version, c.user, c.pass,
                                              kWaitMs, nullptr),
                  c.rc);
        EXPECT_EQ(s, 12345);
        EXPECT_THAT(logged(), HasSubstr(c.line));
    }
}

TEST_F(ResolverTest, socks5DomainPortThatDoesNotResolveIsAnError)
{
    ScriptedProxy proxy({});
    vorn::sys_socket_t s = 12345;
    const std::string dest = "no-such-host.invalid:no-such-service";
    // The destination's service name fails before any connection is made: accepted() stays false
    // and the socket output keeps its value.
    EXPECT_NE(vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), dest.c_str(), nullptr,
                                           nullptr, 1000, nullptr),
              0);
    EXPECT_EQ(s, 12345);
    EXPECT_THAT(logged(), HasSubstr("Could not determine SOCKS destination port"));
    EXPECT_FALSE(proxy.accepted());
}

TEST_F(ResolverTest, unreachableProxyReportsTheConnectError)
{
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        const RefusingAddress proxy;
        vorn::sys_socket_t s = 12345;
        // The connect error is returned as is and appears in the log line. Unlike argument errors,
        // this failure sets the socket output to SYS_INVALID_SOCKET.
        EXPECT_EQ(vorn::sys_tcp_connect_socks(&s, proxy.address().c_str(), "1.2.3.4:80",
                                              version, nullptr, nullptr, kWaitMs, nullptr),
                  111);
        EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
        EXPECT_THAT(logged(), HasSubstr("Couldn't connect to SOCKS server, err: 111"));
    }
}

TEST_F(ResolverTest, proxyClosingMidReplyEndsTheHandshake)
{
    // The proxy reads the 9-byte request (an empty user id still sends its zero byte), sends only
    // 3 of the 8 reply bytes and closes; the client then fails with 32.
    ScriptedProxy proxy({{bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), bytes({0, 90, 0}), true}});
    vorn::sys_socket_t s = 12345;
    EXPECT_EQ(vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.1:80", "",
                                           kWaitMs),
              32);
    EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
}

// ---- SOCKS 5 ----

TEST_F(ResolverTest, socks5WithoutCredentialsConnectsAndReportsTheBoundAddress)
{
    // A user name with an empty password still leads to a greeting that offers only method 0:
    // version 5, one method, method 0. "DATA" after the 10-byte reply shows the reply was read
    // exactly.
    ScriptedProxy proxy({{bytes({5, 1, 0}), kSocks5NoAuth},
                         {kSocks5Ipv4Request, kSocks5Ipv4Bound + "DATA"}});
    std::string bound;
    EXPECT_EQ(vorn::sys_tcp_connect_socks5(&m_sock, proxy.address().c_str(), "127.0.0.1:80",
                                           "user", "", kWaitMs, &bound),
              0);
    EXPECT_EQ(bound, "10.0.0.1:1080");
    EXPECT_EQ(read_after_handshake(4), "DATA");
    ::close(m_sock);
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy.received()), hex(proxy.expected()));
}

TEST_F(ResolverTest, socks5OffersAndSendsCredentials)
{
    // With a user and a password, the greeting offers two methods, 0 and 2, and the proxy picks 2.
    // The sub-negotiation then sends version 1, length 4, "user", length 6, "secret", and reply
    // {1, 0} accepts them.
    ScriptedProxy proxy({{bytes({5, 2, 0, 2}), bytes({5, 2})},
                         {bytes({1, 4}) + "user" + bytes({6}) + "secret", bytes({1, 0})},
                         {kSocks5Ipv4Request, kSocks5Ipv4Bound}});
    EXPECT_EQ(vorn::sys_tcp_connect_socks(&m_sock, proxy.address().c_str(), "127.0.0.1:80", 5,
                                          "user", "secret", kWaitMs, nullptr),
              0);
    ::close(m_sock);
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy.received()), hex(proxy.expected()));
}

TEST_F(ResolverTest, socks5AuthenticationRefusalsGive13)
{
    const struct {
        std::vector<ScriptedProxy::Step> script;
        const char* user;
        const char* pass;
        const char* line;
    } cases[] = {
        {{{bytes({5, 1, 0}), bytes({5, 0xFF})}},
         nullptr,
         nullptr,
         "Specified authentication method(s) unacceptable"},
        {{{bytes({5, 1, 0}), bytes({5, 2})}},
         nullptr,
         nullptr,
         "Server requires authentication but none supplied."},
        {{{bytes({5, 2, 0, 2}), bytes({5, 2})}, {bytes({1, 1}) + "u" + bytes({1}) + "p",
                                                 bytes({1, 1})}},
         "u",
         "p",
         ""},
    };
    // Three refusals all give 13: the proxy accepts none of the offered methods (0xFF), it picks
    // method 2 when none was offered, or it rejects the credentials with status 1. The last case's
    // empty line always matches HasSubstr, so only its code and bytes are checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptedProxy proxy(c.script);
        vorn::sys_socket_t s = 12345;
        EXPECT_EQ(vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.1:80",
                                               c.user, c.pass, kWaitMs, nullptr),
                  13);
        EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
        EXPECT_TRUE(proxy.client_closed());
        EXPECT_EQ(hex(proxy.received()), hex(proxy.expected()));
        EXPECT_THAT(logged(), HasSubstr(c.line));
    }
}

TEST_F(ResolverTest, socks5ReplyCodesMapToErrorNumbers)
{
    const struct {
        int code;
        int rc;
    } cases[] = {{1, -1}, {2, 1},  {3, 101}, {4, 113}, {5, 111},
                 {6, 110}, {7, 95}, {8, 97},  {9, -1}, {255, -1}};
    // Each reply code maps to the listed return value; codes 1, 9 and 255 give -1. On any failure,
    // bound keeps its old text, the socket output is invalidated and the connection is closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedProxy proxy({{bytes({5, 1, 0}), kSocks5NoAuth},
                             {kSocks5Ipv4Request, bytes({5, c.code, 0, 1, 0, 0, 0, 0, 0, 0})}});
        vorn::sys_socket_t s = 12345;
        std::string bound = "untouched";
        EXPECT_EQ(vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.1:80",
                                               nullptr, nullptr, kWaitMs, &bound),
                  c.rc);
        EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
        EXPECT_EQ(bound, "untouched");
        EXPECT_TRUE(proxy.client_closed());
    }
}

TEST_F(ResolverTest, socks5ReadsTheWholeBoundAddressOfEveryKnownType)
{
    const struct {
        std::string reply;
        std::string bound;
    } cases[] = {
        {bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38}), "10.0.0.1:1080"},
        {bytes({5, 0, 0, 3, 4}) + "host" + bytes({0x04, 0x38}), "host:1080"},
        {bytes({5, 0, 0, 3, 0, 0, 7}), ":7"},
        // An IPv6 bound address: all 18 bytes belong to the reply, none to the stream.
        {bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04,
                0x38}),
         "[2001:db8::1]:1080"},
        {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "[::1]:80"},
    };
    // Address type 3 carries a length byte followed by the name, so length 0 gives an empty host
    // and ":7". Type 4 has 16 address bytes, printed in brackets in shortened IPv6 form. "DATA"
    // after each reply shows the client read the full reply length for that type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        ScriptedProxy proxy(
            {{bytes({5, 1, 0}), kSocks5NoAuth}, {kSocks5Ipv4Request, c.reply + "DATA"}});
        std::string bound;
        EXPECT_EQ(vorn::sys_tcp_connect_socks5(&m_sock, proxy.address().c_str(), "127.0.0.1:80",
                                               nullptr, nullptr, kWaitMs, &bound),
                  0);
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(read_after_handshake(4), "DATA");
        ::close(m_sock);
        m_sock = vorn::SYS_INVALID_SOCKET;
    }
}

TEST_F(ResolverTest, socks5UnknownBoundAddressTypeIsReportedAsUnknown)
{
    // Address type 9 is not one the client reads. The call still returns 0 with the connection,
    // reports bound as "unknown" and logs the line, and m_sock is left for TearDown to close.
    ScriptedProxy proxy(
        {{bytes({5, 1, 0}), kSocks5NoAuth}, {kSocks5Ipv4Request, bytes({5, 0, 0, 9})}});
    std::string bound;
    EXPECT_EQ(vorn::sys_tcp_connect_socks5(&m_sock, proxy.address().c_str(), "127.0.0.1:80",
                                           nullptr, nullptr, kWaitMs, &bound),
              0);
    EXPECT_EQ(bound, "unknown");
    EXPECT_THAT(logged(), HasSubstr("Cannot determine SOCKS server's bound address"));
}

TEST_F(ResolverTest, socks5SendsNamesTheClientCannotResolve)
{
    const std::string host = "no-such-host.invalid";
    // A host the client cannot resolve goes as address type 3 with its length, 20. The service
    // "http" is resolved locally, so the port is sent as 0, 80.
    const std::string request =
        bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({0, 80});
    ScriptedProxy proxy({{bytes({5, 1, 0}), kSocks5NoAuth}, {request, kSocks5Ipv4Bound}});
    EXPECT_EQ(vorn::sys_tcp_connect_socks5(&m_sock, proxy.address().c_str(),
                                           (host + ":http").c_str(), nullptr, nullptr, kWaitMs,
                                           nullptr),
              0);
    ::close(m_sock);
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy.received()), hex(proxy.expected()));

    // The longest name whose length fits the length byte.
    const std::string longest(255, 'n');
    // 255 is the largest length the byte can hold; a 256-character host is refused before
    // connecting, as the argument-error test shows.
    ScriptedProxy proxy2({{bytes({5, 1, 0}), kSocks5NoAuth},
                          {bytes({5, 1, 0, 3, 255}) + longest + bytes({0, 80}), kSocks5Ipv4Bound}});
    EXPECT_EQ(vorn::sys_tcp_connect_socks5(&m_sock, proxy2.address().c_str(),
                                           (longest + ":80").c_str(), nullptr, nullptr, kWaitMs,
                                           nullptr),
              0);
    ::close(m_sock);
    m_sock = vorn::SYS_INVALID_SOCKET;
    EXPECT_EQ(hex(proxy2.received()), hex(proxy2.expected()));
}

TEST_F(ResolverTest, zeroInactivityEndsAtTheFirstWaitForTheProxy)
{
    // The proxy takes the greeting and never answers.
    ScriptedProxy proxy({{bytes({5, 1, 0}), ""}});
    vorn::sys_socket_t s = 12345;
    // An inactivity timeout of 0 gives 110 at the first wait for the proxy's reply. The socket
    // output is then invalidated and the connection is closed, which the proxy observes.
    EXPECT_EQ(vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.1:80", nullptr,
                                           nullptr, 0, nullptr),
              110);
    EXPECT_EQ(s, vorn::SYS_INVALID_SOCKET);
    EXPECT_TRUE(proxy.client_closed());
}

} // namespace
