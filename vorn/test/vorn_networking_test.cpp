/*
 * Exercises the vorn descriptor wrappers against real pipes, socket pairs, loopback TCP and UDP
 * sockets and local-socket listeners. Each case checks the returned code, an errno value or a
 * SYS_ERROR_ constant, together with what the wrapper leaves in its out-parameters on failure,
 * such as -1 for a descriptor or 0 for a byte count. NetTest sends the library's log lines to
 * Recorder so that cases can match log text. Its TearDown restores the default sink and clears the
 * two injection points: the listen() error used by __wrap_listen and Detail::g_pipe_listen_hook.
 * Fds closes the descriptors a case registered once the fixture is destroyed.
 */
#include "vorn_networking.h"

#include "vorn_Logger.h"
#include "vorn_networking_internal.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Linked with --wrap=listen, so that a listen() refusal, which the platform gives only under
// races, can be produced on demand.
std::atomic<int> g_listen_error{0};

// With --wrap=listen the linker binds this name to the platform's listen, and every other
// reference to listen in the linked objects reaches __wrap_listen instead.
extern "C" int __real_listen(int fd, int backlog);
extern "C" int __wrap_listen(int fd, int backlog)
{
    const int e = g_listen_error.load();
    // Zero passes the call through; any other value is reported the way a refused listen() is, as
    // -1 with that errno.
    if (e != 0) {
        errno = e;
        return -1;
    }
    return __real_listen(fd, backlog);
}

namespace {

using namespace vorn;
using vorn_test::Recorder;
using vorn_test::TempDir;

constexpr unsigned int kLoopback = 0x7F000001;
// How long a loopback peer may take to do what it does at once: ample for a loaded machine or a
// sanitizer build, and only ever waited out when the test fails.
constexpr int kWaitMs = 20000;

// Closes what a test opened, whatever way the test leaves.
class Fds {
public:
    // Negative entries are skipped, so registering the result of a failed socket() is harmless.
    // Register a descriptor only if the case does not close it itself, because by then its number
    // may belong to another open file.
    ~Fds()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }
    // Returning fd lets a call be registered inline, as closed_port does with socket().
    int add(int fd)
    {
        m_fds.push_back(fd);
        return fd;
    }

private:
    std::vector<int> m_fds;
};

// The iterator's own directory descriptor appears in the listing, but it is open during both
// counts, so comparing two counts cancels it out.
size_t open_descriptor_count()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A substring match, so a test can check a stable part of a line that also holds variable text.
bool has_text(const std::vector<vorn_test::Seen>& seen, const std::string& text)
{
    for (const auto& s : seen)
        if (s.msg.find(text) != std::string::npos)
            return true;
    return false;
}

// Captures the library's log lines for one test.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The result of take() is dropped here; cases read their lines with later take() calls.
        Recorder::take();
        Logger::set_log_sink(&Recorder::sink);
    }
    void TearDown() override
    {
        Logger::set_log_sink(log_write_default);
        // Both injection points are reset here as well, because an ASSERT that ends a case early
        // skips the case's own reset.
        Detail::g_pipe_listen_hook = nullptr;
        g_listen_error = 0;
    }
    Fds m_fds;
};

// A TCP listener on loopback with its port.
unsigned short listen_on_loopback(Fds& fds, int* listener)
{
    // Port 0 lets the system choose a free port, which getsockname then reads back. EXPECT is used
    // instead of ASSERT because gtest's ASSERT only works in functions returning void.
    EXPECT_EQ(sys_tcp_server_open(listener, 0, true, kLoopback, 0, 0), 0);
    fds.add(*listener);
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(sys_getsockname(*listener, &ip, &port), 0);
    return port;
}

// A loopback port where nothing listens. A socket that is bound to it and never listens holds
// it until the test ends: a port merely given back could meanwhile become another program's
// listener, and this test's refused connection would then be accepted. The holder is opened
// without SO_REUSEADDR, so that no socket, reusing or not, can listen beside it.
unsigned short closed_port(Fds& fds)
{
    // Registered at once, so the socket keeps the port until the fixture closes it.
    const int s = fds.add(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    // sin_port is still 0 from the zeroing, so bind chooses a free port.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(sys_getsockname(s, &ip, &port), 0);
    return port;
}

// ---- transfers ----

TEST_F(NetTest, readsAndWritesReportClosedPeerAndEmptyRequests)
{
    // sv[1] is not registered because the case closes it itself before the end-of-stream checks.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    m_fds.add(sv[0]);
    char buf[10];
    int n = -1;
    EXPECT_EQ(sys_write(sv[1], "abc", 3, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(sys_read(sv[0], buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 3);
    close(sv[1]);

    n = -1;
    EXPECT_EQ(sys_read(sv[0], buf, 10, &n), SYS_ERROR_ECLOSED) << "end of stream for 10 bytes";
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_EQ(sys_read(sv[0], buf, 0, &n), 0) << "asking for nothing is no failure";
    EXPECT_EQ(n, 0);
    n = -1;
    EXPECT_EQ(sys_write_socket(sv[0], "x", 1, &n), EPIPE) << "no SIGPIPE, the error comes back";
    EXPECT_EQ(n, 0);
    // A negative length is rejected as invalid before any read is tried.
    EXPECT_EQ(sys_read(sv[0], buf, -1, &n), SYS_ERROR_EINVAL);
}

TEST_F(NetTest, closingMinusOneCallsNothingAndClosedDescriptorGivesEbadf)
{
    // -1 is accepted as "nothing open" and reported as success.
    EXPECT_EQ(sys_close_socket(-1), 0);
    int r = -1;
    int w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    EXPECT_EQ(sys_close_socket(r), 0);
    EXPECT_EQ(sys_close_socket(w), 0);
    // The result packs two 16-bit halves, each 9; 589833 is that same number written out (9 ×
    // 65536 + 9), so closing ends that are already closed a second time reports exactly the same
    // thing.
    EXPECT_EQ(sys_pipe_close(r, w, true), (9 << 16) | 9);
    EXPECT_EQ(sys_pipe_close(r, w, true), 589833);
}

TEST_F(NetTest, nonBlockingPipeReadsElevenWhenEmptyAndCarriesBytes)
{
    int r = -1;
    int w = -1;
    // In this call the fourth argument false gives non-blocking ends, as the next checks confirm;
    // the other cases pass true and get blocking ones.
    ASSERT_EQ(sys_pipe_open(&r, &w, true, false), 0);
    m_fds.add(r);
    m_fds.add(w);
    bool blocking = true;
    ASSERT_EQ(sys_so_get_blocking(r, &blocking), 0);
    EXPECT_FALSE(blocking);
    ASSERT_EQ(sys_so_get_blocking(w, &blocking), 0);
    EXPECT_FALSE(blocking);

    char buf[8];
    int n = -1;
    // An empty non-blocking pipe gives EWOULDBLOCK with n set to 0, not a closed-peer result.
    EXPECT_EQ(sys_read(r, buf, sizeof buf, &n), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sys_write(w, "hi", 2, &n), 0);
    EXPECT_EQ(sys_read(r, buf, sizeof buf, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "hi");
    // The untimed complete read does not wait: an empty non-blocking pipe ends it with 11.
    EXPECT_EQ(sys_read_complete(r, buf, 4, &n), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
}

TEST_F(NetTest, completeTransfersMoveEverythingOrReportWhatMoved)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    m_fds.add(sv[0]);
    const std::string data(100000, 'q');
    int written = 0;
    // The write runs on its own thread so that, if the data does not fit in the pair's buffers,
    // the main thread's read drains it and neither side waits on the other.
    std::thread writer([&] { EXPECT_EQ(sys_write_complete(sv[1], data.data(), 100000, &written), 0); });
    std::string got(100000, '\0');
    int n = 0;
    EXPECT_EQ(sys_read_complete(sv[0], got.data(), 100000, &n), 0);
    writer.join();
    EXPECT_EQ(written, 100000);
    EXPECT_EQ(n, 100000);
    EXPECT_EQ(got, data);

    EXPECT_EQ(sys_write(sv[1], "abc", 3, &n), 0);
    close(sv[1]);
    char buf[10];
    EXPECT_EQ(sys_read_complete(sv[0], buf, 10, &n), SYS_ERROR_ECLOSED);
    EXPECT_EQ(n, 3) << "the bytes that arrived before the end";
    // A zero-length complete read succeeds at once with n 0, even after end of stream.
    EXPECT_EQ(sys_read_complete(sv[0], buf, 0, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(NetTest, timedTransfersEndAfterInactivity)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    m_fds.add(sv[0]);
    m_fds.add(sv[1]);
    char buf[16];
    int n = -1;
    // The last argument is the wait allowed; 0 with nothing pending ends with ETIMEDOUT instead of
    // blocking.
    EXPECT_EQ(sys_read_complete(sv[0], buf, 16, &n, 0), SYS_ERROR_ETIMEDOUT)
        << "nothing to read and no wait allowed";
    EXPECT_EQ(n, 0);

    // A peer that never reads: the write fills the buffers, then stalls. The writer is
    // non-blocking, so that each call moves what fits and the wait is where time passes.
    const int size = 1 << 20;
    // A small send buffer makes the stall come after little data, so the 100 ms limit is reached
    // quickly.
    ASSERT_EQ(sys_so_set_send_size(sv[1], 4096), 0);
    ASSERT_EQ(sys_so_set_blocking(sv[1], false), 0);
    std::vector<char> big(static_cast<size_t>(size), 'x');
    n = -1;
    EXPECT_EQ(sys_write_socket_complete(sv[1], big.data(), size, &n, 100), SYS_ERROR_ETIMEDOUT);
    // n reports the part that was written before the wait ran out, strictly between 0 and the full
    // 1 MiB.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, size);

    // A peer that keeps reading lets the write complete, however long it takes.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char sink[4096];
        int got = 0;
        // Short timed reads let the loop see stop within about 50 ms once the write is done.
        while (!stop)
            sys_read_complete(sv[0], sink, sizeof sink, &got, 50);
    });
    // kWaitMs bounds each wait between transfers, not the total, so the long write succeeds as
    // long as the reader keeps draining.
    EXPECT_EQ(sys_write_complete(sv[1], big.data(), size, &n, kWaitMs), 0);
    EXPECT_EQ(n, size);
    stop = true;
    reader.join();
}

TEST_F(NetTest, datagramsCarrySenderAndTimeOfArrival)
{
    int a = -1;
    int b = -1;
    // Port 0 again lets the system choose; getsockname reads the chosen one back.
    ASSERT_EQ(sys_udp_bind(&a, kLoopback, 0, false), 0);
    m_fds.add(a);
    ASSERT_EQ(sys_udp_bind(&b, kLoopback, 0, false), 0);
    m_fds.add(b);
    unsigned int ip = 0;
    unsigned short a_port = 0;
    unsigned short b_port = 0;
    ASSERT_EQ(sys_getsockname(a, &ip, &a_port), 0);
    EXPECT_EQ(ip, kLoopback);
    EXPECT_NE(a_port, 0);
    ASSERT_EQ(sys_getsockname(b, &ip, &b_port), 0);

    int n = 0;
    timeval before{};
    // The clock is read before sending and after receiving, so the reported arrival second must
    // lie between the two readings.
    gettimeofday(&before, nullptr);
    ASSERT_EQ(sys_sendto(b, "ping", 4, &n, kLoopback, a_port), 0);
    EXPECT_EQ(n, 4);
    char buf[16];
    unsigned int from_ip = 0;
    unsigned short from_port = 0;
    sys_time_t sec = 0;
    unsigned int usecs = 0;
    ASSERT_EQ(sys_recvfrom(a, buf, sizeof buf, &n, &from_ip, &from_port, &sec, &usecs), 0);
    timeval after{};
    gettimeofday(&after, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ping");
    EXPECT_EQ(from_ip, kLoopback);
    EXPECT_EQ(from_port, b_port);
    // Without time stamps on the socket, the time of the call stands in.
    EXPECT_GE(sec, before.tv_sec);
    EXPECT_LE(sec, after.tv_sec);
    EXPECT_LT(usecs, 1000000u);

    ASSERT_EQ(sys_so_set_timestamp(a), 0);
    // A zero-length datagram, now with arrival time stamps enabled on the receiving socket.
    ASSERT_EQ(sys_sendto(b, "", 0, &n, kLoopback, a_port), 0);
    n = -1;
    ASSERT_EQ(sys_recvfrom(a, buf, sizeof buf, &n, nullptr, nullptr, &sec, &usecs), 0);
    EXPECT_EQ(n, 0) << "an empty datagram is no closed peer";
    EXPECT_GE(sec, before.tv_sec);

    ASSERT_EQ(sys_sendto(b, "x", 1, &n, kLoopback, a_port), 0);
    // The sender and time out-parameters may be left out of the call.
    ASSERT_EQ(sys_recvfrom(a, buf, sizeof buf, &n, nullptr, nullptr), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(NetTest, descriptorTravelsOverLocalSocketAndBareByteIsRefused)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    m_fds.add(sv[0]);
    m_fds.add(sv[1]);
    int r = -1;
    int w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    m_fds.add(r);
    m_fds.add(w);

    unsigned int ip = 7;
    unsigned short port = 7;
    EXPECT_EQ(sys_getsockname(sv[0], &ip, &port), SYS_ERROR_EINVAL) << "not an IPv4 socket";
    // On failure the out-values keep what the caller put in.
    EXPECT_EQ(ip, 7u);
    // The write end of the pipe is passed; the received descriptor is a new number for the same
    // open pipe end, so writing on it reaches r.
    ASSERT_EQ(sys_unix_send_socket(sv[0], w), 0);
    int got = -1;
    ASSERT_EQ(sys_unix_recv_socket(sv[1], &got), 0);
    m_fds.add(got);
    ASSERT_NE(got, w);
    int n = 0;
    ASSERT_EQ(sys_write(got, "z", 1, &n), 0);
    char c = 0;
    ASSERT_EQ(sys_read(r, &c, 1, &n), 0);
    EXPECT_EQ(c, 'z');

    // One zero byte without an attached descriptor: the receiver reports EINVAL and sets its
    // out-value to -1.
    ASSERT_EQ(sys_write(sv[0], "", 1, &n), 0);
    got = 5;
    EXPECT_EQ(sys_unix_recv_socket(sv[1], &got), SYS_ERROR_EINVAL);
    EXPECT_EQ(got, -1);
}

// ---- options ----

TEST_F(NetTest, optionWrappersReturnTheErrnoOfTheCall)
{
    int r = -1;
    int w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    m_fds.add(r);
    m_fds.add(w);
    int iv = 7;
    bool bv = false;
    unsigned int uv = 7;
    struct Case {
        const char* name;
        int result;
    };
    // A pipe is no socket: every socket option is refused with ENOTSOCK; out-values stay.
    const Case on_pipe[] = {
        {"set_mcast_if", sys_so_set_mcast_if(r, kLoopback)},
        {"get_mcast_if", sys_so_get_mcast_if(r, &uv)},
        {"get_so_error", sys_so_get_so_error(r, &iv)},
        {"set_ttl", sys_so_set_ttl(r, 1)},
        {"get_ttl", sys_so_get_ttl(r, &iv)},
        {"set_recv_size", sys_so_set_recv_size(r, 1000)},
        {"get_recv_size", sys_so_get_recv_size(r, &iv)},
        {"set_send_size", sys_so_set_send_size(r, 1000)},
        {"get_send_size", sys_so_get_send_size(r, &iv)},
        {"set_keepalive", sys_so_set_keepalive(r, true)},
        {"get_keepalive", sys_so_get_keepalive(r, &bv)},
        {"set_tcp_maxseg", sys_so_set_tcp_maxseg(r, 1000)},
        {"get_tcp_maxseg", sys_so_get_tcp_maxseg(r, &iv)},
        {"set_timestamp", sys_so_set_timestamp(r)},
        {"getsockname", sys_getsockname(r, &uv, reinterpret_cast<unsigned short*>(&iv))},
    };
    for (const Case& c : on_pipe) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, ENOTSOCK);
    }
    EXPECT_EQ(iv, 7);
    EXPECT_EQ(uv, 7u);

    // The descriptor flags work on any descriptor; on a closed one they give EBADF.
    EXPECT_EQ(sys_so_set_close_on_exec(r, true), 0);
    ASSERT_EQ(sys_so_get_close_on_exec(r, &bv), 0);
    EXPECT_TRUE(bv);
    EXPECT_EQ(sys_so_set_close_on_exec(r, false), 0);
    ASSERT_EQ(sys_so_get_close_on_exec(r, &bv), 0);
    EXPECT_FALSE(bv);
    EXPECT_EQ(sys_so_set_blocking(r, false), 0);
    ASSERT_EQ(sys_so_get_blocking(r, &bv), 0);
    EXPECT_FALSE(bv);

    // A descriptor closed just before use, to obtain EBADF from the flag wrappers and from a
    // socket option.
    int closed_fd = -1;
    int other = -1;
    ASSERT_EQ(sys_pipe_open(&closed_fd, &other, true, true), 0);
    m_fds.add(other);
    close(closed_fd);
    EXPECT_EQ(sys_so_set_blocking(closed_fd, true), EBADF);
    EXPECT_EQ(sys_so_get_close_on_exec(closed_fd, &bv), EBADF);
    EXPECT_EQ(sys_so_set_keepalive(closed_fd, true), EBADF);
}

TEST_F(NetTest, socketOptionsRoundTrip)
{
    int u = -1;
    // A plain UDP socket carries the IP-level options; the TCP ones are checked on the stream
    // socket below.
    ASSERT_EQ(sys_udp_open(&u, 0, false), 0);
    m_fds.add(u);
    int ttl = -1;
    ASSERT_EQ(sys_so_set_ttl(u, 5), 0);
    ASSERT_EQ(sys_so_get_ttl(u, &ttl), 0);
    EXPECT_EQ(ttl, 5);
    ASSERT_EQ(sys_so_set_ttl(u, 256), 0);
    ASSERT_EQ(sys_so_get_ttl(u, &ttl), 0);
    EXPECT_EQ(ttl, 0) << "only the low byte is passed";
    unsigned int iface = 0;
    ASSERT_EQ(sys_so_set_mcast_if(u, kLoopback), 0);
    ASSERT_EQ(sys_so_get_mcast_if(u, &iface), 0);
    EXPECT_EQ(iface, kLoopback);
    int size = 0;
    ASSERT_EQ(sys_so_set_recv_size(u, 65536), 0);
    ASSERT_EQ(sys_so_get_recv_size(u, &size), 0);
    // The platform may report a larger buffer than asked for, so only a lower bound is checked.
    EXPECT_GE(size, 65536);

    int t = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    m_fds.add(t);
    bool ka = false;
    ASSERT_EQ(sys_so_set_keepalive(t, true), 0);
    ASSERT_EQ(sys_so_get_keepalive(t, &ka), 0);
    EXPECT_TRUE(ka);
    int mss = 0;
    ASSERT_EQ(sys_so_set_tcp_maxseg(t, 1460), 0);
    ASSERT_EQ(sys_so_get_tcp_maxseg(t, &mss), 0);
    EXPECT_EQ(mss, 1460);
    // 0 is accepted and passed on as it is.
    EXPECT_EQ(sys_so_set_tcp_maxseg(t, 0), 0);
    // Small values go to the platform as 32, which answers them as it answers 32 itself.
    const int raw32 = 32;
    // The platform is asked what it does with 32 itself, so the loop compares against its real
    // answer whether that is success or an errno.
    const int platform_on_32 =
        setsockopt(t, IPPROTO_TCP, TCP_MAXSEG, &raw32, sizeof raw32) == 0 ? 0 : errno;
    for (int v : {10, 1, -5}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(sys_so_set_tcp_maxseg(t, v), platform_on_32);
    }
}

// ---- polling ----

TEST_F(NetTest, pollReportsTimeoutsAndMergesAskedEventsOnError)
{
    int r = -1;
    int w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    m_fds.add(r);
    m_fds.add(w);
    int ready = -1;
    // A timeout of 0 on an empty pipe returns at once with nothing ready.
    EXPECT_EQ(sys_poll1(r, POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(sys_poll1_complete(r, POLLIN, &ready, 20), 0);
    EXPECT_EQ(ready, 0);

    // A connection that failed: its socket is in error.
    int s = -1;
    // The port is held but not listening, so the asynchronous connect is refused and its socket
    // ends up in error.
    ASSERT_EQ(sys_tcp_connect_async(&s, kLoopback, closed_port(m_fds), 0, 0), 0);
    m_fds.add(s);
    ASSERT_EQ(sys_poll1_complete(s, POLLOUT, &ready, kWaitMs), 0);
    EXPECT_EQ(ready & POLLERR, POLLERR);
    EXPECT_EQ(ready & POLLOUT, POLLOUT);

    int n = 0;
    ASSERT_EQ(sys_write(w, "a", 1, &n), 0);
    // w is a write end polled for input, which never becomes ready; s is asked for POLLIN and
    // POLLPRI to show that an error also reports the events that were asked for.
    sys_poll_sock_t socks[3] = {{r, POLLIN, 0}, {w, POLLIN, 0}, {s, POLLIN | POLLPRI, 0}};
    int n_ready = -1;
    ASSERT_EQ(sys_poll(socks, 3, &n_ready, 1000), 0);
    // Two entries are ready: r with its byte, and s with its error; w is not counted.
    EXPECT_EQ(n_ready, 2);
    EXPECT_EQ(socks[0].events_ready, POLLIN);
    EXPECT_EQ(socks[1].events_ready, 0);
    EXPECT_EQ(socks[2].events_ready & (POLLERR | POLLIN | POLLPRI), POLLERR | POLLIN | POLLPRI);

    // A negative count is rejected before polling, with n_ready set to 0.
    EXPECT_EQ(sys_poll(socks, -1, &n_ready, 0), SYS_ERROR_EINVAL);
    EXPECT_EQ(n_ready, 0);
}

// ---- printing ----

TEST_F(NetTest, addressesPrintDottedWithOptionalPort)
{
    char dest[24];
    // The returned count excludes the terminating 0, so 15 characters need a 16-byte buffer; dest
    // has room for the longest form, 21 characters plus the terminator.
    EXPECT_EQ(sys_ip_to_string(0xFFFFFFFFu, dest), 15u);
    EXPECT_STREQ(dest, "255.255.255.255");
    EXPECT_EQ(sys_ip_port_to_string(0xFFFFFFFFu, 65535, dest), 21u);
    EXPECT_STREQ(dest, "255.255.255.255:65535");
    EXPECT_EQ(sys_ip_to_string(0xE0004C1Eu), "224.0.76.30");
    EXPECT_EQ(sys_ip_port_to_string(kLoopback, 30256), "127.0.0.1:30256");
    std::ostringstream os;
    // A port of 0 prints the address alone, without the colon.
    os << ip_address(kLoopback, 0) << " " << ip_address(kLoopback, 8080);
    EXPECT_EQ(os.str(), "127.0.0.1 127.0.0.1:8080");
}

// ---- ready sockets ----

TEST_F(NetTest, udpPortInUseWithoutReuseIsRefusedAndLogged)
{
    int a = -1;
    // Port 0 and no address given: the socket is bound to any address, so getsockname reports ip
    // 0.
    ASSERT_EQ(sys_udp_open(&a, 0, false), 0);
    m_fds.add(a);
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(sys_getsockname(a, &ip, &port), 0);
    EXPECT_EQ(ip, 0u);
    EXPECT_NE(port, 0);

    int b = 5;
    // With the last argument false, a second bind to the same port is refused, and the out-value
    // becomes -1 instead of keeping 5.
    EXPECT_EQ(sys_udp_open(&b, port, false), EADDRINUSE);
    EXPECT_EQ(b, -1);
    int c = 5;
    EXPECT_EQ(sys_bcast_open(&c, port, false), EADDRINUSE);
    EXPECT_EQ(c, -1);
    const auto seen = Recorder::take();
    // The log line carries the caller's name, the port and the numeric errno.
    EXPECT_TRUE(has_text(seen, "sys_udp_open() bind(" + std::to_string(port) + ") errno:98"));

    int d = -1;
    // With default arguments the socket is opened with SO_BROADCAST switched on, as getsockopt
    // confirms below.
    ASSERT_EQ(sys_bcast_open(&d), 0);
    m_fds.add(d);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(d, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 1);
}

TEST_F(NetTest, multicastJoinOnClosedDescriptorIsLoggedAndReturned)
{
    int r = -1;
    int w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    // r keeps its old number after the close, so the join is attempted on a descriptor that is no
    // longer open.
    close(r);
    close(w);
    EXPECT_EQ(sys_mcast_join(r, 0xE0004C1Eu, kLoopback), EBADF);
    // The expected text has no space between the descriptor number and "errno:".
    EXPECT_TRUE(has_text(Recorder::take(),
                         "sys_mcast_join() join 224.0.76.30-127.0.0.1 fd=" + std::to_string(r) +
                             "errno:9"));

    int u = -1;
    // The last argument true here, against false in the refused case above.
    ASSERT_EQ(sys_udp_open(&u, 0, true), 0);
    m_fds.add(u);
    EXPECT_EQ(sys_mcast_join(u, 0xE0004C1Eu, kLoopback), 0);
    EXPECT_EQ(sys_mcast_unjoin(u, 0xE0004C1Eu, kLoopback), 0);
    // Leaving a group that is no longer joined gives EADDRNOTAVAIL.
    EXPECT_EQ(sys_mcast_unjoin(u, 0xE0004C1Eu, kLoopback), EADDRNOTAVAIL);
}

TEST_F(NetTest, tcpConnectOutcomes)
{
    int s = 5;
    // Each closed_port call holds a port of its own, so the two attempts do not depend on each
    // other.
    EXPECT_EQ(sys_tcp_connect(&s, kLoopback, closed_port(m_fds), kWaitMs, 0, 0), ECONNREFUSED);
    EXPECT_EQ(s, -1);
    s = 5;
    EXPECT_EQ(sys_tcp_connect(&s, kLoopback, closed_port(m_fds), 0, 0, 0), ECONNREFUSED)
        << "plain blocking connect";
    EXPECT_EQ(s, -1);

    int listener = -1;
    const unsigned short port = listen_on_loopback(m_fds, &listener);
    ASSERT_EQ(sys_tcp_connect(&s, kLoopback, port, kWaitMs, 8192, 8192), 0);
    m_fds.add(s);
    bool blocking = false;
    ASSERT_EQ(sys_so_get_blocking(s, &blocking), 0);
    EXPECT_TRUE(blocking) << "blocking again after the bounded connect";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    // TCP_NODELAY is found on both the connecting socket and the accepted one.
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    int accepted = -1;
    ASSERT_EQ(sys_tcp_accept(listener, &accepted, nullptr, nullptr), 0);
    m_fds.add(accepted);
    ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);

    int a = -1;
    ASSERT_EQ(sys_tcp_connect_async(&a, kLoopback, port, 0, 0), 0);
    m_fds.add(a);
    ASSERT_EQ(sys_so_get_blocking(a, &blocking), 0);
    EXPECT_FALSE(blocking);
    unsigned int peer_ip = 0;
    unsigned short peer_port = 0;
    int accepted2 = -1;
    int ready = 0;
    // The asynchronous connect may not be queued yet, so the listener is polled before accepting.
    ASSERT_EQ(sys_poll1_complete(listener, POLLIN, &ready, kWaitMs), 0);
    ASSERT_EQ(sys_tcp_accept(listener, &accepted2, &peer_ip, &peer_port), 0);
    m_fds.add(accepted2);
    unsigned int own_ip = 0;
    unsigned short own_port = 0;
    ASSERT_EQ(sys_getsockname(a, &own_ip, &own_port), 0);
    // The peer address the accept reports is the connecting socket's own address.
    EXPECT_EQ(peer_ip, own_ip);
    EXPECT_EQ(peer_port, own_port);

    // A non-blocking listener without a pending connection.
    ASSERT_EQ(sys_so_set_blocking(listener, false), 0);
    int none = 0;
    // A non-blocking accept with nothing pending gives EWOULDBLOCK and sets the out-value to -1.
    EXPECT_EQ(sys_tcp_accept(listener, &none, nullptr, nullptr), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(none, -1);
}

TEST_F(NetTest, ephemeralPortIsFreeAndNothingStaysOpen)
{
    const size_t before = open_descriptor_count();
    unsigned short port = 0;
    ASSERT_EQ(allocate_ephemeral_port(&port), 0);
    EXPECT_NE(port, 0);
    // The port is found without leaving any descriptor open.
    EXPECT_EQ(open_descriptor_count(), before);
    int s = -1;
    // The returned port can then be used for a listener.
    EXPECT_EQ(sys_tcp_server_open(&s, port, true, 0, 0, 0), 0);
    sys_close_socket(s);
}

TEST_F(NetTest, failingListenIsReportedAndLeavesNothingOpen)
{
    const size_t before = open_descriptor_count();
    // From here every listen() made through the wrapper fails with EADDRINUSE.
    g_listen_error = EADDRINUSE;

    int s = 5;
    EXPECT_EQ(sys_tcp_server_open(&s, 0, true, kLoopback, 0, 0), EADDRINUSE);
    EXPECT_EQ(s, -1);

    int p1 = 5;
    int p2 = 5;
    // The wake-up pair also listens, so it fails the same way and resets both out-values.
    EXPECT_EQ(sys_tcp_pipe_open(&p1, &p2, false), EADDRINUSE);
    EXPECT_EQ(p1, -1);
    EXPECT_EQ(p2, -1);

    TempDir dir;
    int u = 5;
    EXPECT_EQ(sys_unix_server_open(&u, dir.file("sock"), false), EADDRINUSE);
    EXPECT_EQ(u, -1);

    g_listen_error = 0;
    // The error must not leave the sockets behind that were opened before listen().
    EXPECT_EQ(open_descriptor_count(), before);
    const auto seen = Recorder::take();
    EXPECT_TRUE(has_text(seen, "sys_tcp_server_open() in sys_tcp_pipe_open errno:98"));
}

// ---- local listener ----

class UnixServerTest : public NetTest {
protected:
    // A client connection to path; true when it was accepted.
    static bool connects(const std::string& path)
    {
        const int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed, and at most one byte less than the field is copied, so the path
        // always stays terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        // connect succeeds once the listener queues the connection; no accept is needed for the
        // answer.
        const bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(c);
        return ok;
    }
    TempDir m_dir;
};

TEST_F(UnixServerTest, staleSocketFileIsReplaced)
{
    const std::string path = m_dir.file("stale.sock");
    int s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, path, false), 0);
    close(s); // the file stays behind, with nobody listening
    ASSERT_TRUE(vorn_test::exists(path));

    // The last argument true lets a leftover socket file with no listener behind it be replaced.
    ASSERT_EQ(sys_unix_server_open(&s, path, true), 0);
    m_fds.add(s);
    EXPECT_TRUE(connects(path));
}

TEST_F(UnixServerTest, liveListenerAndOtherFilesAreLeftAlone)
{
    const std::string live = m_dir.file("live.sock");
    int s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, live, false), 0);
    m_fds.add(s);
    int t = 5;
    // A path with a live listener is refused, even with the same arguments that first made it.
    EXPECT_EQ(sys_unix_server_open(&t, live, false), EADDRINUSE);
    EXPECT_EQ(t, -1);
    EXPECT_TRUE(connects(live)) << "the first listener still owns its path";

    const std::string plain = m_dir.file("data.txt");
    std::ofstream(plain) << "keep me";
    // A regular file at the path is refused and its content is kept.
    EXPECT_EQ(sys_unix_server_open(&t, plain, false), EADDRINUSE);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(vorn_test::read_file(plain), "keep me");
}

TEST_F(UnixServerTest, pathMustFitTheAddressField)
{
    const std::string base = m_dir.file("");
    // 107 bytes fit with the terminating 0; 108 and more do not, and are not cut.
    const std::string fits = base + std::string(107 - base.size(), 'f');
    // These two lengths must be refused outright, not shortened to fit.
    const std::string too_long = base + std::string(108 - base.size(), 'g');
    const std::string far_too_long = base + std::string(200, 'h');
    int s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, fits, false), 0);
    m_fds.add(s);
    EXPECT_TRUE(connects(fits));
    for (const std::string* p : {&too_long, &far_too_long}) {
        SCOPED_TRACE(p->size());
        s = 5;
        EXPECT_EQ(sys_unix_server_open(&s, *p, false), SYS_ERROR_EINVAL);
        EXPECT_EQ(s, -1);
    }
    size_t files = 0;
    // Only the socket file made under the fitting name may be in the directory.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base))
        ++files;
    EXPECT_EQ(files, 1u) << "no file made under a cut name";
    s = 5;
    // An empty path is also rejected as invalid.
    EXPECT_EQ(sys_unix_server_open(&s, "", false), SYS_ERROR_EINVAL);
    EXPECT_EQ(s, -1);
}

// ---- wake-up pair ----

TEST_F(NetTest, pipePairCarriesBytesBothWaysAndReadsElevenWhenEmpty)
{
    int w = -1;
    int r = -1;
    // The last argument false gives non-blocking ends, so reading either empty end reports
    // EWOULDBLOCK.
    ASSERT_EQ(sys_tcp_pipe_open(&w, &r, false), 0);
    m_fds.add(w);
    m_fds.add(r);
    char buf[8];
    int n = -1;
    EXPECT_EQ(sys_read(r, buf, sizeof buf, &n), SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(sys_read(w, buf, sizeof buf, &n), SYS_ERROR_EWOULDBLOCK);

    // The literal holds two zero bytes, but the length 1 sends only the first.
    ASSERT_EQ(sys_write(w, "\0", 1, &n), 0);
    int ready = 0;
    ASSERT_EQ(sys_poll1_complete(r, POLLIN, &ready, kWaitMs), 0);
    ASSERT_EQ(ready & POLLIN, POLLIN);
    ASSERT_EQ(sys_read(r, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 1);
    // The pair carries bytes in the other direction too.
    ASSERT_EQ(sys_write(r, "ok", 2, &n), 0);
    ASSERT_EQ(sys_poll1_complete(w, POLLIN, &ready, kWaitMs), 0);
    ASSERT_EQ(sys_read(w, buf, sizeof buf, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ok");

    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    for (int fd : {w, r}) {
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
    }

    int bw = -1;
    int br = -1;
    // With true, both ends of the pair are blocking.
    ASSERT_EQ(sys_tcp_pipe_open(&bw, &br, true), 0);
    m_fds.add(bw);
    m_fds.add(br);
    bool blocking = false;
    ASSERT_EQ(sys_so_get_blocking(bw, &blocking), 0);
    EXPECT_TRUE(blocking);
    ASSERT_EQ(sys_so_get_blocking(br, &blocking), 0);
    EXPECT_TRUE(blocking);
}

// What the pipe's listener looked like, and the foreign connection a test made to it.
std::atomic<int> g_foreign{-1};
// Starts at 1, which is neither kLoopback nor 0, so the listener check fails if the hook never
// ran.
std::atomic<unsigned int> g_listener_ip{1};

std::string listening_address_of(unsigned short port)
{
    // /proc/net/tcp: "sl local_address rem_address st ..." with hex addresses; st 0A is LISTEN.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    // The buffer holds a colon, four hex digits and the terminator; for port 8080 want is ":1F90",
    // and a line whose local field is "0100007F:1F90" yields "0100007F".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string sl, local, remote, st;
        is >> sl >> local >> remote >> st;
        // Only the 0A state counts, so a connection that merely uses the port is not taken for the
        // listener.
        if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    // An empty result means no listener was found, which connect_foreign records as 0.
    return "";
}

// Called as the pipe's hook while its listener is open, so this connection arrives before the
// pipe's own.
void connect_foreign(unsigned short port)
{
    const std::string addr = listening_address_of(port);
    // Only that exact text is recorded as the loopback listener; any other address, or none found,
    // records 0.
    g_listener_ip = addr == "0100007F" ? kLoopback : 0;
    int s = -1;
    // On failure g_foreign stays -1, which the case's ASSERT reports.
    if (sys_tcp_connect(&s, kLoopback, port, kWaitMs, 0, 0) == 0)
        g_foreign = s;
}

TEST_F(NetTest, pipePairRefusesAForeignConnection)
{
    Detail::g_pipe_listen_hook = &connect_foreign;
    int w = -1;
    int r = -1;
    ASSERT_EQ(sys_tcp_pipe_open(&w, &r, false), 0);
    // The hook is cleared at once so that no later pipe in this case calls it again; TearDown
    // clears it as well.
    Detail::g_pipe_listen_hook = nullptr;
    m_fds.add(w);
    m_fds.add(r);
    const int foreign = g_foreign.load();
    ASSERT_GE(foreign, 0) << "the foreign client reached the listener first";
    m_fds.add(foreign);
    EXPECT_EQ(g_listener_ip.load(), kLoopback) << "the listener is on 127.0.0.1 only";

    // The accepted end is the pipe's own connecting socket, not the foreign one.
    unsigned int own_ip = 0;
    unsigned short own_port = 0;
    unsigned int peer_ip = 0;
    unsigned short peer_port = 0;
    ASSERT_EQ(sys_getsockname(w, &own_ip, &own_port), 0);
    // The accepted end's peer must be the pipe's own connecting socket, not the foreign client.
    ASSERT_EQ(sys_getpeername(r, &peer_ip, &peer_port), 0);
    EXPECT_EQ(peer_ip, own_ip);
    EXPECT_EQ(peer_port, own_port);

    // The foreign client finds its connection closed.
    int ready = 0;
    ASSERT_EQ(sys_poll1_complete(foreign, POLLIN, &ready, kWaitMs), 0);
    char c;
    int n = -1;
    const int rc = sys_read(foreign, &c, 1, &n);
    // Either end of stream or a reset counts as closed, depending on how the library closed the
    // foreign connection.
    EXPECT_TRUE(rc == SYS_ERROR_ECLOSED || rc == ECONNRESET) << rc;
    EXPECT_TRUE(has_text(Recorder::take(), "sys_tcp_pipe_open closed a foreign connection from"));

    int written = 0;
    // After rejecting the stranger, the pair still carries bytes from w to r.
    ASSERT_EQ(sys_write(w, "k", 1, &written), 0);
    ASSERT_EQ(sys_poll1_complete(r, POLLIN, &ready, kWaitMs), 0);
    ASSERT_EQ(sys_read(r, &c, 1, &n), 0);
    EXPECT_EQ(c, 'k');
}

} // namespace
