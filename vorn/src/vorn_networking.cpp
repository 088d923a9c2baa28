/*
 * Wraps POSIX sockets, pipes and descriptor flags in sys_* calls that return 0 or an error number,
 * and report the bytes moved through an optional count pointer. A single transfer makes one system
 * call. The complete variants loop; the timed ones wait for readiness through sys_poll1_complete
 * before each step, and that call retries sys_poll1 across interrupts within the time left. The
 * set-up calls build UDP, broadcast, multicast, TCP and local-socket endpoints from shared steps
 * that log a failure and close the half-made socket. sys_tcp_pipe_open combines server open,
 * connect and accept into a connected loopback pair.
 */
#include "vorn_networking.h"

#include "vorn_log.h"
#include "vorn_networking_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace vorn {

// sys_socklen_t values are passed where socklen_t is expected, so the two must match in size.
static_assert(sizeof(sys_socklen_t) == sizeof(socklen_t));
// sys_poll hands the caller's array to poll() as it is.
static_assert(sizeof(sys_poll_sock_t) == sizeof(pollfd));
// With the size check above, these let sys_poll reinterpret the caller's array as pollfd entries,
// field by field.
static_assert(offsetof(sys_poll_sock_t, sock) == offsetof(pollfd, fd));
static_assert(offsetof(sys_poll_sock_t, events) == offsetof(pollfd, events));
static_assert(offsetof(sys_poll_sock_t, events_ready) == offsetof(pollfd, revents));

namespace Detail {
// Null unless a caller installs one; sys_tcp_pipe_open calls it with the listener's port just
// before connecting.
std::atomic<PipeListenHook> g_pipe_listen_hook{nullptr};
} // namespace Detail

namespace {

// One buffer that is seen both as the generic address the socket calls take and as the IPv4 form
// the helpers read.
union sock_address {
    sockaddr sa;
    sockaddr_in sa_in;
};
using sock_address_t = sock_address;

constexpr socklen_t kInetLen = sizeof(sockaddr_in); // 16

// Never 0, so a failed call that left errno at 0 still reports failure, as -1.
int last_error()
{
    return sys_get_socket_errno(-1);
}

// Every count pointer is optional.
void set_count(int* count, int value)
{
    if (count != nullptr)
        *count = value;
}

// A negative size is refused before any call: nothing moved.
int refuse_size(int* count)
{
    set_count(count, 0);
    return SYS_ERROR_EINVAL;
}

sock_address_t inet_address(unsigned int ip, unsigned short port)
{
    sock_address_t a;
    std::memset(&a, 0, sizeof a);
    a.sa_in.sin_family = AF_INET;
    a.sa_in.sin_addr.s_addr = htonl(ip);
    a.sa_in.sin_port = htons(port);
    return a;
}

// Sets an int-valued option and maps a failure to an error number through last_error.
int set_int_option(sys_socket_t sock, int level, int name, int value)
{
    if (setsockopt(sock, level, name, &value, sizeof value) != 0)
        return last_error();
    return 0;
}

// *value is written only on success.
int get_int_option(sys_socket_t sock, int level, int name, int* value)
{
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(sock, level, name, &v, &len) != 0)
        return last_error();
    *value = v;
    return 0;
}

// Steps of the complete loops: one call that moves what is left.
using ReadFn = int (*)(sys_socket_t, void*, int, int*);
using WriteFn = int (*)(sys_socket_t, const void*, int, int*);

// Exactly one of reader and writer is given. Each round waits up to max_inactivity_ms for
// readiness, so the limit bounds every idle gap, not the whole transfer, and interrupted or
// would-block steps are retried. Any other failure returns with the bytes moved so far: 100 asked,
// 60 moved, then silence gives count 60 and ETIMEDOUT.
int complete_timed(sys_socket_t sock, char* pos, int nbytes, int* count, int max_inactivity_ms,
                   int awaited, ReadFn reader, WriteFn writer)
{
    // Nothing asked means nothing to wait for, so this is success at once; a negative size is
    // EINVAL.
    if (nbytes < 1) {
        set_count(count, 0);
        return nbytes < 0 ? SYS_ERROR_EINVAL : 0;
    }
    int left = nbytes;
    for (;;) {
        int ready = 0;
        int rc = sys_poll1_complete(sock, awaited, &ready, max_inactivity_ms);
        if (rc != 0) {
            set_count(count, nbytes - left);
            return rc;
        }
        // sys_poll1 reports a socket error as the awaited events, so only a real timeout leaves
        // them clear.
        if ((ready & awaited) == 0) {
            set_count(count, nbytes - left);
            return SYS_ERROR_ETIMEDOUT;
        }
        int moved = 0;
        // A reader that hits end of stream returns ECLOSED, which ends the loop as a failure.
        rc = reader != nullptr ? reader(sock, pos, left, &moved) : writer(sock, pos, left, &moved);
        if (rc == 0) {
            left -= moved;
            pos += moved;
            if (left == 0) {
                set_count(count, nbytes);
                return 0;
            }
        } else if (rc != SYS_ERROR_EINTR && rc != SYS_ERROR_EWOULDBLOCK) {
            set_count(count, nbytes - left);
            return rc;
        }
    }
}

// Loops until all nbytes have moved, with no readiness wait. A return of 0 is the peer's end of
// stream and gives ECLOSED with the partial count. An interrupted call is repeated, and a
// would-block on a non-blocking descriptor is returned as an error.
template <class Call>
int complete_untimed(char* pos, int nbytes, int* count, Call call)
{
    if (nbytes < 0)
        return refuse_size(count);
    int left = nbytes;
    while (left > 0) {
        const ssize_t r = call(pos, static_cast<size_t>(left));
        if (r > 0) {
            pos += r;
            left -= static_cast<int>(r);
        } else if (r == 0) {
            set_count(count, nbytes - left);
            return SYS_ERROR_ECLOSED;
        } else if (errno == EINTR) {
            errno = 0;
        } else {
            set_count(count, nbytes - left);
            return last_error();
        }
    }
    set_count(count, nbytes);
    return 0;
}

// Result of a call that moved r bytes, or failed with r below 0.
int counted_result(ssize_t r, int* count)
{
    if (r < 0) {
        set_count(count, 0);
        return last_error();
    }
    set_count(count, static_cast<int>(r));
    return 0;
}

// Result of one stream transfer call that returned r for a request of nbytes: 0 bytes for a
// non-empty request is the peer's end of stream.
int one_transfer_result(ssize_t r, int nbytes, int* count)
{
    // A zero-byte request that moves nothing succeeds; sys_tcp_connect relies on this for its
    // empty probe write.
    if (r == 0 && nbytes != 0) {
        set_count(count, 0);
        return SYS_ERROR_ECLOSED;
    }
    return counted_result(r, count);
}

// Writes the IPv4 address and port of a peer or sender where the caller asked for them.
void report_address(const sock_address& from, unsigned int* ip, unsigned short* port)
{
    if (ip != nullptr)
        *ip = ntohl(from.sa_in.sin_addr.s_addr);
    if (port != nullptr)
        *port = ntohs(from.sa_in.sin_port);
}

// Both outputs are required, unlike in report_address; query is getsockname or getpeername.
int address_of(int (*query)(int, sockaddr*, socklen_t*), sys_socket_t sock, unsigned int* ip,
               unsigned short* port)
{
    if (ip == nullptr || port == nullptr)
        return SYS_ERROR_EINVAL;
    sock_address_t a;
    std::memset(&a, 0, sizeof a);
    socklen_t len = kInetLen;
    if (query(sock, &a.sa, &len) != 0)
        return last_error();
    // Another family's address would be cut to 16 bytes and read as garbage.
    if (a.sa.sa_family != AF_INET)
        return SYS_ERROR_EINVAL;
    report_address(a, ip, port);
    return 0;
}

// cmd is F_GETFL or F_GETFD; *flags is written only on success.
int get_fd_flags(sys_socket_t fd, int get_cmd, int* flags)
{
    const int f = fcntl(fd, get_cmd);
    if (f == -1)
        return last_error();
    *flags = f;
    return 0;
}

// Sets or clears one bit of the flags that get_cmd reads and set_cmd writes; the other bits
// stay as they are.
int change_fd_flag(sys_socket_t fd, int get_cmd, int set_cmd, int bit, bool on)
{
    int flags = 0;
    const int e = get_fd_flags(fd, get_cmd, &flags);
    if (e != 0)
        return e;
    if (fcntl(fd, set_cmd, on ? (flags | bit) : (flags & ~bit)) == -1)
        return last_error();
    return 0;
}

// *on is left as it was when the flags cannot be read.
int test_fd_flag(sys_socket_t fd, int get_cmd, int bit, bool* on)
{
    int flags = 0;
    const int e = get_fd_flags(fd, get_cmd, &flags);
    if (e == 0)
        *on = (flags & bit) != 0;
    return e;
}

// One data byte of value 0 with room for one descriptor in an SCM_RIGHTS control message.
struct DescriptorMessage {
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr mh;

    DescriptorMessage()
    {
        std::memset(control, 0, sizeof control);
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
    }
    // Copying is refused because iov and mh point into this object's own data and control; a copy
    // would still point at the original.
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// The socket made by a set-up step is closed and forgotten when a later step fails.
int fail_closing(sys_socket_t* sock, int err)
{
    sys_close_socket(*sock);
    *sock = SYS_INVALID_SOCKET;
    return err;
}

// Makes an IPv4 socket and stores it in *sock; a failure is logged after text and returned,
// and *sock stays as it was.
int new_inet_socket(sys_socket_t* sock, int type, int protocol, const char* text)
{
    // On failure *sock is untouched, so callers have nothing to close.
    const sys_socket_t s = socket(AF_INET, type, protocol);
    if (s == -1) {
        const int e = last_error();
        VORN_ERROR(text << e);
        return e;
    }
    *sock = s;
    return 0;
}

// Turns on one SOL_SOCKET option of the socket being set up in *sock; a failure is logged after
// text, closes the socket and is returned.
int enable_option(sys_socket_t* sock, int name, const char* text)
{
    // Every option turned on here takes the int value 1.
    const int e = set_int_option(*sock, SOL_SOCKET, name, 1);
    if (e == 0)
        return 0;
    VORN_ERROR(text << e);
    return fail_closing(sock, e);
}

// Only positive sizes are applied. A refused size is logged at debug level and the socket is kept.
void set_buffer_sizes(sys_socket_t sock, int send_size, int recv_size)
{
    if (send_size > 0) {
        const int e = sys_so_set_send_size(sock, send_size);
        if (e != 0)
            VORN_CATDEBUG(DEB_APP, "set_send_sockopt() failed size: " << send_size << " e:" << e);
    }
    if (recv_size > 0) {
        const int e = sys_so_set_recv_size(sock, recv_size);
        if (e != 0)
            VORN_CATDEBUG(DEB_APP, "set_recv_sockopt() failed size: " << recv_size << " e:" << e);
    }
}

// Steps run in this order: socket, SO_REUSEADDR when asked, SO_BROADCAST when asked, then bind to
// ip and port. The first failure stops the chain, and a failure after the socket exists leaves
// *sock invalid.
int udp_open_bound(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                   bool broadcast, const char* socket_text, const char* reuse_text,
                   const char* bind_text)
{
    int e = new_inet_socket(sock, SOCK_DGRAM, 0, socket_text);
    if (e == 0 && reuse_flag)
        e = enable_option(sock, SO_REUSEADDR, reuse_text);
    if (e == 0 && broadcast)
        e = enable_option(sock, SO_BROADCAST, "sys_bcast_open() SO_BROADCAST errno:");
    if (e != 0)
        return e;
    // ip and port are in host order; INADDR_ANY binds every local address.
    const sock_address_t a = inet_address(ip, port);
    if (bind(*sock, &a.sa, kInetLen) != 0) {
        e = last_error();
        VORN_ERROR(bind_text << port << ") errno:" << e);
        return fail_closing(sock, e);
    }
    return 0;
}

// Both addresses are in host order; option is IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP.
int mcast_membership(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip, int option,
                     const char* text)
{
    ip_mreq req;
    std::memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = htonl(mcast_ip);
    req.imr_interface.s_addr = htonl(iface_ip);
    if (setsockopt(sock, IPPROTO_IP, option, &req, sizeof req) == 0)
        return 0;
    const int e = last_error();
    VORN_ERROR(text << sys_ip_to_string(mcast_ip) << "-" << sys_ip_to_string(iface_ip)
                    << " fd=" << sock << "errno:" << e);
    return e;
}

// Whether path names a socket file that nobody listens on any more: only such a file may be
// removed to make room, anything else at the path belongs to someone.
bool is_stale_socket_file(const std::string& path, const sockaddr_un& addr)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link pointing at a socket is left alone.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    // A throwaway stream socket probes whether anyone still accepts on the path; it is closed
    // whatever the answer.
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe == -1)
        return false;
    // Only a refused connection marks the file stale. A successful connect means someone listens,
    // and any other error leaves the file in place.
    const bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                         errno == ECONNREFUSED;
    close(probe);
    return refused;
}

} // namespace

int sys_get_socket_errno(int default_error)
{
    return errno != 0 ? errno : default_error;
}

void sys_set_socket_errno(int err)
{
    errno = err;
}

// ---- transfers ----

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read)
{
    if (nbytes < 0)
        return refuse_size(bytes_read);
    // One read call: fewer bytes than asked is success with the smaller count.
    return one_transfer_result(read(sock, bytes, static_cast<size_t>(nbytes)), nbytes, bytes_read);
}

int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written)
{
    if (nbytes < 0)
        return refuse_size(bytes_written);
    return one_transfer_result(write(sock, bytes, static_cast<size_t>(nbytes)), nbytes,
                               bytes_written);
}

int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written)
{
    if (nbytes < 0)
        return refuse_size(bytes_written);
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    return one_transfer_result(send(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL),
                               nbytes, bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read)
{
    return complete_untimed(static_cast<char*>(bytes), nbytes, bytes_read,
                            [sock](char* p, size_t n) { return read(sock, p, n); });
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written)
{
    // The const_cast only lets the write share the char* loop; the lambda reads the bytes and
    // never changes them.
    return complete_untimed(const_cast<char*>(static_cast<const char*>(bytes)), nbytes,
                            bytes_written,
                            [sock](const char* p, size_t n) { return write(sock, p, n); });
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms)
{
    return complete_timed(sock, static_cast<char*>(bytes), nbytes, bytes_read, max_inactivity_ms,
                          POLLIN, &sys_read, nullptr);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms)
{
    return complete_timed(sock, const_cast<char*>(static_cast<const char*>(bytes)), nbytes,
                          bytes_written, max_inactivity_ms, POLLOUT, nullptr, &sys_write);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                              int* bytes_written, int max_inactivity_ms)
{
    return complete_timed(sock, const_cast<char*>(static_cast<const char*>(bytes)), nbytes,
                          bytes_written, max_inactivity_ms, POLLOUT, nullptr, &sys_write_socket);
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                 unsigned int* from_ip, unsigned short* from_port)
{
    if (nbytes < 0)
        return refuse_size(bytes_read);
    sock_address_t from;
    std::memset(&from, 0, sizeof from);
    // The sender's address is read as IPv4, in at most 16 bytes.
    socklen_t len = kInetLen;
    const int e = counted_result(
        recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0, &from.sa, &len), bytes_read);
    if (e == 0)
        report_address(from, from_ip, from_port);
    return e;
}

// Works like the plain form and also gives the arrival time. That is the kernel's SCM_TIMESTAMP
// when the socket has it on (see sys_so_set_timestamp), otherwise the time of return, or 0 if that
// clock read fails.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                 unsigned int* from_ip, unsigned short* from_port, sys_time_t* sec,
                 unsigned int* usecs)
{
    if (nbytes < 0)
        return refuse_size(bytes_read);
    sock_address_t from;
    std::memset(&from, 0, sizeof from);
    iovec iov{bytes, static_cast<size_t>(nbytes)};
    // Room for one control message carrying a timeval: 16 bytes of header, 16 of data.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = &from.sa;
    mh.msg_namelen = kInetLen;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    // A receive failure returns before any output but the count, which is set to 0.
    const int e = counted_result(recvmsg(sock, &mh, 0), bytes_read);
    if (e != 0)
        return e;
    report_address(from, from_ip, from_port);

    sys_time_t s = 0;
    unsigned int us = 0;
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        // Only a control message holding exactly one timeval is taken; others are skipped.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
            timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            s = tv.tv_sec;
            us = static_cast<unsigned int>(tv.tv_usec);
            stamped = true;
            break;
        }
    }
    if (!stamped) {
        timeval now{};
        if (gettimeofday(&now, nullptr) == 0) {
            s = now.tv_sec;
            us = static_cast<unsigned int>(now.tv_usec);
        }
    }
    if (sec != nullptr)
        *sec = s;
    if (usecs != nullptr)
        *usecs = us;
    return 0;
}

int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
               unsigned int to_ip, unsigned short to_port)
{
    if (nbytes < 0)
        return refuse_size(bytes_written);
    // The destination is built from a host-order ip and port, so callers never convert.
    const sock_address_t to = inet_address(to_ip, to_port);
    return counted_result(sendto(sock, bytes, static_cast<size_t>(nbytes), 0, &to.sa, kInetLen),
                          bytes_written);
}

// The message is one data byte of value 0 with one SCM_RIGHTS control message carrying the
// descriptor.
int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s)
{
    DescriptorMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The descriptor travels in the control data; the data byte only gives sendmsg something to
    // carry.
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    // errno is cleared so that a send that moves anything but the one byte, without setting errno,
    // reports -1.
    errno = 0;
    if (sendmsg(unix_sock, &m.mh, 0) != 1)
        return last_error();
    return 0;
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s)
{
    DescriptorMessage m;
    errno = 0;
    // Anything but one byte, including the peer's end of stream (0), is a failure.
    if (recvmsg(unix_sock, &m.mh, 0) != 1)
        return last_error();
    const cmsghdr* c = CMSG_FIRSTHDR(&m.mh);
    // The descriptor is taken only from a single SCM_RIGHTS message of exactly one int; otherwise
    // *s is set invalid and EINVAL returned.
    if (m.mh.msg_controllen >= sizeof(cmsghdr) && c != nullptr &&
        c->cmsg_len == CMSG_LEN(sizeof(int)) && c->cmsg_level == SOL_SOCKET &&
        c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(s, CMSG_DATA(c), sizeof *s);
        return 0;
    }
    *s = SYS_INVALID_SOCKET;
    return SYS_ERROR_EINVAL;
}

// ---- descriptors, pipes, addresses ----

int sys_close_socket(sys_socket_t sock)
{
    // Closing an invalid socket is a successful no-op, so cleanup paths close without checking.
    if (sock == SYS_INVALID_SOCKET)
        return 0;
    if (close(sock) != 0)
        return last_error();
    return 0;
}

// Both ends get the same blocking mode. If either setting fails, both ends are closed and *r and
// *w stay untouched. The selectable argument is ignored.
int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool /*selectable*/, bool should_block)
{
    int fds[2];
    if (pipe(fds) != 0)
        return last_error();
    for (const int fd : fds) {
        const int e = sys_so_set_blocking(fd, should_block);
        if (e != 0) {
            close(fds[0]);
            close(fds[1]);
            return e;
        }
    }
    *r = fds[0];
    *w = fds[1];
    return 0;
}

int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool /*selectable*/)
{
    const int re = sys_close_socket(read_desc);
    const int we = sys_close_socket(write_desc);
    if (re == 0 && we == 0)
        return 0;
    // Both errors go into one value, the read end's in the high 16 bits and the write end's in the
    // low; re 9 and we 0 give 589824.
    return (re << 16) | we;
}

int sys_getsockname(sys_socket_t sock, unsigned int* local_address, unsigned short* local_port)
{
    return address_of(&getsockname, sock, local_address, local_port);
}

int sys_getpeername(sys_socket_t sock, unsigned int* peer_address, unsigned short* peer_port)
{
    return address_of(&getpeername, sock, peer_address, peer_port);
}

// ---- socket options ----

int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip)
{
    in_addr a;
    a.s_addr = htonl(iface_ip);
    // iface_ip, in host order, picks the interface for outgoing multicast.
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
        return last_error();
    return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip)
{
    in_addr a{};
    socklen_t len = sizeof a;
    if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0)
        return last_error();
    *iface_ip = ntohl(a.s_addr);
    return 0;
}

int sys_so_get_so_error(sys_socket_t sock, int* error)
{
    return get_int_option(sock, SOL_SOCKET, SO_ERROR, error);
}

int sys_so_set_ttl(sys_socket_t sock, int ttl)
{
    // Only the low eight bits reach the socket, so 300 becomes 44.
    const unsigned char v = static_cast<unsigned char>(ttl & 0xFF);
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0)
        return last_error();
    return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl)
{
    unsigned char v = 0;
    // The option is read as one byte, the way it is set.
    socklen_t len = sizeof v;
    if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) != 0)
        return last_error();
    *ttl = v;
    return 0;
}

int sys_so_set_recv_size(sys_socket_t sock, int size)
{
    return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_get_recv_size(sys_socket_t sock, int* size)
{
    return get_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_send_size(sys_socket_t sock, int size)
{
    return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_get_send_size(sys_socket_t sock, int* size)
{
    return get_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives)
{
    return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives)
{
    int v = 0;
    const int e = get_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
    if (e == 0)
        *send_keepalives = v != 0;
    return e;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss)
{
    // Any value below 32 other than 0 becomes 32, negatives included; 10 gives 32.
    if (mss != 0 && mss < 32)
        mss = 32;
    return set_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss)
{
    return get_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_set_timestamp(sys_socket_t sock)
{
    const int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one) != 0)
        return last_error();
    return 0;
}

int sys_so_set_blocking(sys_socket_t sock, bool should_block)
{
    // should_block true clears O_NONBLOCK, false sets it.
    return change_fd_flag(sock, F_GETFL, F_SETFL, O_NONBLOCK, !should_block);
}

int sys_so_get_blocking(sys_socket_t sock, bool* block_mode)
{
    bool non_blocking = false;
    // The descriptor blocks exactly when O_NONBLOCK is clear.
    const int e = test_fd_flag(sock, F_GETFL, O_NONBLOCK, &non_blocking);
    if (e == 0)
        *block_mode = !non_blocking;
    return e;
}

int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close)
{
    // should_close true sets FD_CLOEXEC, so the descriptor is closed across exec.
    return change_fd_flag(sock, F_GETFD, F_SETFD, FD_CLOEXEC, should_close);
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode)
{
    return test_fd_flag(sock, F_GETFD, FD_CLOEXEC, close_mode);
}

// ---- polling ----

int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms)
{
    pollfd p;
    p.fd = sock1;
    p.events = static_cast<short>(events_of_interest);
    p.revents = 0;
    // A failed poll, an interrupt included, reports no events and returns errno.
    if (poll(&p, 1, max_wait_time_in_ms) < 0) {
        *events_ready = 0;
        return last_error();
    }
    short ready = p.revents;
    // On POLLERR the asked events are added, so a caller waiting to read or write goes on to that
    // call and gets the socket's own error.
    if ((ready & POLLERR) != 0)
        ready = static_cast<short>(ready | events_of_interest);
    *events_ready = ready;
    return 0;
}

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms)
{
    if (n_socks < 0) {
        *n_socks_ready = 0;
        return SYS_ERROR_EINVAL;
    }
    // A timeout yields n 0 with every events_ready 0, which counts as success here; callers look
    // at the events.
    const int n = poll(reinterpret_cast<pollfd*>(socks), static_cast<nfds_t>(n_socks),
                       max_wait_time_in_ms);
    if (n < 0) {
        *n_socks_ready = 0;
        return last_error();
    }
    // Each entry in error also shows its asked events, as in sys_poll1.
    for (int i = 0; i < n_socks; ++i) {
        if ((socks[i].events_ready & POLLERR) != 0)
            socks[i].events_ready = static_cast<short>(socks[i].events_ready | socks[i].events);
    }
    *n_socks_ready = n;
    return 0;
}

// Like sys_poll1, except that an interrupt does not end the wait early.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms)
{
    // Zero, or a negative wait (poll's wait-forever), has no deadline to keep, so interrupts are
    // simply retried.
    if (max_wait_time_in_ms <= 0) {
        for (;;) {
            const int rc = sys_poll1(sock, events_of_interest, events_ready, max_wait_time_in_ms);
            if (rc != SYS_ERROR_EINTR)
                return rc;
        }
    }
    // Wall-clock time at millisecond resolution; a failed read gives 0.
    auto read_clock = [](long& s, int& ms) {
        timeval tv{};
        if (gettimeofday(&tv, nullptr) != 0) {
            s = 0;
            ms = 0;
            return;
        }
        s = tv.tv_sec;
        ms = static_cast<int>(tv.tv_usec / 1000);
    };
    long before_s = 0;
    int before_ms = 0;
    read_clock(before_s, before_ms);
    int remaining = max_wait_time_in_ms;
    // Each interrupt costs only the time it used: with 500 ms asked and an interrupt after 200,
    // the next poll waits 300.
    while (remaining > 0) {
        const int rc = sys_poll1(sock, events_of_interest, events_ready, remaining);
        if (rc != SYS_ERROR_EINTR)
            return rc;
        long now_s = 0;
        int now_ms = 0;
        read_clock(now_s, now_ms);
        const int elapsed = static_cast<int>((now_s - before_s) * 1000 + now_ms - before_ms);
        if (elapsed >= 0) {
            remaining -= elapsed;
            // The time is used up: return 0 with events_ready 0, which callers read as a timeout.
            if (remaining < 1)
                return 0;
        } else {
            // A backward clock step leaves remaining unchanged.
            VORN_WARN("time went backwards by " << -elapsed << " ms");
        }
        before_s = now_s;
        before_ms = now_ms;
    }
    return 0;
}

// ---- printing ----

unsigned int sys_ip_to_string(unsigned int ip, char* dest)
{
    const int n = std::snprintf(dest, 16, "%i.%i.%i.%i", static_cast<int>((ip >> 24) & 0xFF),
                                static_cast<int>((ip >> 16) & 0xFF),
                                static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
    return n > 0 ? static_cast<unsigned int>(n) : 0;
}

unsigned int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest)
{
    const int n = std::snprintf(dest, 22, "%i.%i.%i.%i:%i", static_cast<int>((ip >> 24) & 0xFF),
                                static_cast<int>((ip >> 16) & 0xFF),
                                static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF),
                                static_cast<int>(port));
    return n > 0 ? static_cast<unsigned int>(n) : 0;
}

std::string sys_ip_to_string(unsigned int ip)
{
    // 24 bytes, more than the 16 or 22 the formatters write.
    char buf[24];
    return std::string(buf, sys_ip_to_string(ip, buf));
}

std::string sys_ip_port_to_string(unsigned int ip, unsigned short port)
{
    char buf[24];
    return std::string(buf, sys_ip_port_to_string(ip, port, buf));
}

std::ostream& operator<<(std::ostream& os, const ip_address& val)
{
    // Port 0 prints the address alone.
    return os << (val.port != 0 ? sys_ip_port_to_string(val.addr, val.port)
                                : sys_ip_to_string(val.addr));
}

// ---- ready sockets ----

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag)
{
    return udp_open_bound(sock, INADDR_ANY, port, reuse_flag, false,
                          "socket() in sys_udp_open() errno:", "sys_udp_open() SO_REUSEADDR errno:",
                          "sys_udp_open() bind(");
}

int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag)
{
    // The same steps as sys_udp_open, but bound to the given local ip.
    return udp_open_bound(sock, ip, port, reuse_flag, false, "sys_udp_open socket() errno:",
                          "sys_udp_open SO_REUSEADDR errno:", "sys_udp_open bind(");
}

int sys_bcast_open(sys_socket_t* sock)
{
    const int e = new_inet_socket(sock, SOCK_DGRAM, 0, "socket() in sys_bcast_open() errno:");
    if (e != 0)
        return e;
    return enable_option(sock, SO_BROADCAST, "sys_bcast_open() SO_BROADCAST errno:");
}

int sys_bcast_open(sys_socket_t* sock, unsigned short port, bool reuse_flag)
{
    // sys_udp_open's steps, with SO_BROADCAST turned on before the bind.
    return udp_open_bound(sock, INADDR_ANY, port, reuse_flag, true,
                          "socket() in sys_udp_open() errno:", "sys_udp_open() SO_REUSEADDR errno:",
                          "sys_udp_open() bind(");
}

int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip)
{
    return mcast_membership(sock, mcast_ip, iface_ip, IP_ADD_MEMBERSHIP, "sys_mcast_join() join ");
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip)
{
    return mcast_membership(sock, mcast_ip, iface_ip, IP_DROP_MEMBERSHIP,
                            "sys_mcast_unjoin() unjoin ");
}

// ip is the local address to listen on, in host order. Port 0 lets the system pick a port, which
// allocate_ephemeral_port reads back. Buffer sizes are applied before bind and listen.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size)
{
    int e = new_inet_socket(sock, SOCK_STREAM, IPPROTO_TCP, "sys_tcp_server_open socket() errno:");
    if (e != 0)
        return e;
    const sys_socket_t s = *sock;
    set_buffer_sizes(s, send_size, recv_size);
    if (reuse_flag) {
        e = enable_option(sock, SO_REUSEADDR, "sys_tcp_server_open() SO_REUSEADDR errno:");
        if (e != 0)
            return e;
    }
    const sock_address_t a = inet_address(ip, port);
    if (bind(s, &a.sa, kInetLen) != 0) {
        e = last_error();
        VORN_ERROR("sys_tcp_server_open bind(" << ip_address(ip, port) << ") errno:" << e);
        return fail_closing(sock, e);
    }
    // A socket that does not listen would be handed out as a listener that never accepts.
    if (listen(s, 128) != 0) {
        e = last_error();
        VORN_ERROR("sys_tcp_server_open listen(" << ip_address(ip, port) << ") errno:" << e);
        return fail_closing(sock, e);
    }
    return 0;
}

int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port)
{
    sock_address_t peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t len = kInetLen;
    // *new_sock is written even on failure, as -1.
    const sys_socket_t s = accept(sock, &peer.sa, &len);
    *new_sock = s;
    if (s == -1)
        return last_error();
    // A failure to turn off Nagle's delay is only warned about; the connection is kept.
    if (set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0)
        VORN_WARN("Error setting TCP_NODELAY for accepted tcp socket " << s << " errno:"
                                                                       << last_error());
    // The peer outputs are optional; each is written in host order.
    report_address(peer, peer_ip, peer_port);
    return 0;
}

namespace {

// The client socket before its connect: buffer sizes, non-blocking when asked, no Nagle delay.
// A failure is logged after the caller's texts and returned, with nothing left open.
int prepare_tcp_client(sys_socket_t* sock, int send_size, int recv_size, bool non_blocking,
                       const char* socket_text, const char* blocking_text)
{
    const int made = new_inet_socket(sock, SOCK_STREAM, IPPROTO_TCP, socket_text);
    if (made != 0)
        return made;
    const sys_socket_t s = *sock;
    set_buffer_sizes(s, send_size, recv_size);
    if (non_blocking) {
        const int e = sys_so_set_blocking(s, false);
        if (e != 0) {
            VORN_ERROR(blocking_text << e);
            return fail_closing(sock, e);
        }
    }
    // Turning off Nagle's delay is best effort here too: a failure is warned about and the socket
    // kept.
    if (set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0)
        VORN_WARN("Error setting TCP_NODELAY for connected tcp socket " << s << " errno:"
                                                                        << last_error());
    return 0;
}

} // namespace

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size)
{
    // A positive max_wait_ms turns on a non-blocking connect that waits at most that long and then
    // returns the socket to blocking. Otherwise connect blocks for as long as the system lets it.
    const bool bounded = max_wait_ms > 0;
    const int prepared = prepare_tcp_client(sock, send_size, recv_size, bounded,
                                            "socket() in sys_tcp_connect errno: ",
                                            "sys_so_set_blocking() in sys_tcp_connect errno:");
    if (prepared != 0)
        return prepared;
    const sys_socket_t s = *sock;
    const sock_address_t a = inet_address(ip_address, port);
    // errno is cleared so that a failed connect that leaves it 0 reports -1.
    errno = 0;
    if (connect(s, &a.sa, kInetLen) == 0) {
        if (!bounded)
            return 0;
    } else {
        const int e = last_error();
        // Only a bounded connect may still be in progress; every other failure closes the socket
        // and leaves *sock invalid.
        if (!bounded || e != SYS_ERROR_EINPROGRESS)
            return fail_closing(sock, e);
    }

    int ready = 0;
    int e = sys_poll1_complete(s, POLLPRI | POLLOUT, &ready, max_wait_ms);
    if (e != 0) {
        VORN_ERROR("sys_poll1_complete() in sys_tcp_connect errno: " << e);
        return fail_closing(sock, e);
    }
    // sys_poll1 adds the asked events on POLLERR, so a failed connection shows POLLPRI.
    if ((ready & POLLPRI) != 0) {
        int so_error = 0;
        e = sys_so_get_so_error(s, &so_error);
        if (e != 0) {
            VORN_ERROR("sys_so_get_so_error() in sys_tcp_connect errno: " << e);
        } else if (so_error == 0) {
            VORN_ERROR("OS reported no error on socket, set to -1");
            // A socket that signals an error but holds none still fails, as -1.
            e = -1;
        } else {
            e = so_error;
        }
        return fail_closing(sock, e);
    }
    // Neither an error nor writability within max_wait_ms means the connect timed out.
    if ((ready & POLLOUT) == 0)
        return fail_closing(sock, SYS_ERROR_ETIMEDOUT);
    int written = 0;
    // An empty send on the new connection; a failure here closes the socket rather than hand it
    // out.
    e = sys_write_socket(s, "", 0, &written);
    if (e != 0)
        return fail_closing(sock, e);
    // A failure to restore blocking mode is only warned about, and the connected socket is
    // returned non-blocking.
    e = sys_so_set_blocking(s, true);
    if (e != 0)
        VORN_WARN("sys_so_set_blocking() in sys_tcp_connect errno: "
                  << e << " Could not set socket to blocking after connect.");
    return 0;
}

// Starts the connect and returns at once with the socket left non-blocking; success may mean the
// connect is still in progress.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size)
{
    int e = prepare_tcp_client(sock, send_size, recv_size, true,
                               "sys_tcp_connect_async socket() errno:",
                               "sys_so_set_blocking() in sys_tcp_connect_async errno:");
    if (e != 0)
        return e;
    const sys_socket_t s = *sock;
    const sock_address_t a = inet_address(ip_address, port);
    errno = 0;
    if (connect(s, &a.sa, kInetLen) != 0) {
        e = last_error();
        if (e != SYS_ERROR_EINPROGRESS)
            return fail_closing(sock, e);
    }
    return 0;
}

int allocate_ephemeral_port(unsigned short* port_out)
{
    sys_socket_t s = SYS_INVALID_SOCKET;
    // Port 0 makes the system pick a free port; the listener is closed once its port is read.
    int e = sys_tcp_server_open(&s, 0, true, INADDR_ANY, 0, 0);
    if (e != 0) {
        VORN_ERROR("sys_tcp_server_open() in allocate_ephemeral errno:" << e);
        return e;
    }
    unsigned int ip = 0;
    unsigned short port = 0;
    // Read before the close, while the port is still bound to this socket.
    e = sys_getsockname(s, &ip, &port);
    sys_close_socket(s);
    if (e != 0) {
        VORN_ERROR("sys_getsockname() in allocatate_ephemeral errno:" << e);
        return e;
    }
    *port_out = port;
    return 0;
}

// port is a filesystem path, not a number. *sock stays invalid unless every step succeeds, and
// each failure after the socket is made closes it.
int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag)
{
    *sock = SYS_INVALID_SOCKET;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit the address field with its terminating 0: a cut path would create (and
    // on a retry remove) some other file than the one asked for. An empty path would name no
    // file at all.
    if (port.empty() || port.size() >= sizeof addr.sun_path ||
        port.find('\0') != std::string::npos) {
        VORN_ERROR("sys_unix_server_open path of " << port.size()
                                                   << " bytes does not fit the local address ("
                                                   << sizeof addr.sun_path - 1
                                                   << " at most): " << port);
        return SYS_ERROR_EINVAL;
    }
    // The path fits with room to spare and addr was zeroed, so the path stays terminated.
    std::memcpy(addr.sun_path, port.data(), port.size());

    const sys_socket_t s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        const int e = last_error();
        VORN_ERROR("sys_tcp_server_open socket() errno:" << e);
        return e;
    }
    if (reuse_flag) {
        const int e = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
        if (e != 0) {
            VORN_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << e);
            close(s);
            return e;
        }
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    if (bind(s, sa, sizeof addr) != 0) {
        int e = last_error();
        // A socket file left by a process that is gone blocks the path; only that is removed.
        if (e == EADDRINUSE && is_stale_socket_file(port, addr)) {
            unlink(port.c_str());
            // One more bind after the stale file is removed; if it fails, the failure is final.
            e = bind(s, sa, sizeof addr) == 0 ? 0 : last_error();
        }
        if (e != 0) {
            VORN_ERROR("sys_unix_server_open bind(" << port << ") errno:" << e);
            close(s);
            return e;
        }
    }
    // Backlog 128, as for TCP servers.
    if (listen(s, 128) != 0) {
        const int e = last_error();
        VORN_ERROR("sys_unix_server_open listen(" << port << ") errno:" << e);
        close(s);
        return e;
    }
    *sock = s;
    return 0;
}

int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block)
{
    constexpr unsigned int kLoopback = 0x7F000001;
    constexpr int kAcceptWaitMs = 1000;
    *sock1 = SYS_INVALID_SOCKET;
    *sock2 = SYS_INVALID_SOCKET;

    sys_socket_t listener = SYS_INVALID_SOCKET;
    int e = sys_tcp_server_open(&listener, 0, true, kLoopback, 0, 0);
    if (e != 0) {
        VORN_ERROR("sys_tcp_server_open() in sys_tcp_pipe_open errno:" << e);
        return e;
    }
    sys_socket_t connected = SYS_INVALID_SOCKET;
    sys_socket_t accepted = SYS_INVALID_SOCKET;
    unsigned int ip = 0;
    unsigned short listen_port = 0;
    unsigned short own_port = 0;
    unsigned int own_ip = 0;
    e = sys_getsockname(listener, &ip, &listen_port);
    if (e != 0) {
        VORN_ERROR("sys_getsockname() in sys_tcp_pipe_open errno:" << e);
    } else if ((e = sys_so_set_blocking(listener, false)) != 0) {
        VORN_ERROR("sys_so_set_blocking() in sys_tcp_pipe_open errno:" << e);
    } else {
        if (Detail::PipeListenHook hook = Detail::g_pipe_listen_hook.load())
            hook(listen_port);
        // -1 makes a plain blocking connect; the listen backlog lets it complete before accept.
        e = sys_tcp_connect(&connected, kLoopback, listen_port, -1, 0, 0);
        if (e != 0)
            VORN_ERROR("sys_tcp_connect() in sys_tcp_pipe_open errno:" << e);
        else if ((e = sys_getsockname(connected, &own_ip, &own_port)) != 0)
            VORN_ERROR("sys_getsockname() in sys_tcp_pipe_open errno:" << e);
    }

    // Whoever else reaches the listener in the meantime is no end of this pipe: only the
    // connection whose peer is our own connecting socket is kept.
    if (e == 0) {
        // One second in all, shared by every foreign connection closed on the way.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptWaitMs);
        for (;;) {
            unsigned int peer_ip = 0;
            unsigned short peer_port = 0;
            sys_socket_t s = SYS_INVALID_SOCKET;
            e = sys_tcp_accept(listener, &s, &peer_ip, &peer_port);
            if (e == 0) {
                // own_ip and own_port are the connecting socket's local address, read back after
                // connect.
                if (peer_ip == own_ip && peer_port == own_port) {
                    accepted = s;
                    break;
                }
                VORN_WARN("sys_tcp_pipe_open closed a foreign connection from "
                          << ip_address(peer_ip, peer_port));
                sys_close_socket(s);
                continue;
            }
            // Nothing pending, an interrupt, or a client that left before accept: wait and retry.
            // Anything else ends the loop.
            if (e != SYS_ERROR_EWOULDBLOCK && e != SYS_ERROR_EINTR && e != ECONNABORTED)
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                e = SYS_ERROR_ETIMEDOUT;
                break;
            }
            int ready = 0;
            // The poll result is not checked; the next accept attempt tells.
            sys_poll1(listener, POLLIN, &ready, static_cast<int>(left));
        }
        if (e != 0) {
            VORN_ERROR("sys_tcp_accept() in sys_tcp_pipe_open errno:" << e);
            // The connected end is closed so that a failure leaves no end open.
            sys_close_socket(connected);
        }
    } else {
        sys_close_socket(connected);
    }
    sys_close_socket(listener);
    if (e != 0)
        return e;

    // Both ends take the asked blocking mode here, whatever mode they got during setup.
    sys_so_set_blocking(connected, should_block);
    sys_so_set_blocking(accepted, should_block);
    *sock1 = connected;
    *sock2 = accepted;
    return 0;
}

} // namespace vorn
