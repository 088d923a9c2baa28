// Socket, pipe and poll layer of the runtime library: thin wrappers over the platform calls with
// one error convention, and the calls that deliver a ready socket (UDP, multicast, TCP client
// and server, local listener, loopback wake-up pair).
//
// Error convention of every int result below: 0 is success; otherwise the errno of the failing
// platform call, or -1 when errno was 0. 22 stands for a bad argument, 32 for a transfer that
// asked for bytes and moved none (the peer has closed). Counts come back through out-parameters,
// written in every case (the bytes moved so far). Every IPv4 address and port is in host byte
// order (127.0.0.1 is 0x7F000001); nothing here throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

namespace vorn {

using sys_socket_t = int;
constexpr sys_socket_t SYS_INVALID_SOCKET = -1;
using sys_socklen_t = unsigned int; // the platform's socklen_t
using sys_optlen_t = sys_socklen_t;
using sys_time_t = time_t;

// Has the layout of the platform's pollfd, so an array of these goes to poll() unchanged.
struct sys_poll_sock_t {
    sys_socket_t sock;
    short events;       // asked for
    short events_ready; // reported
};

// An IPv4 address and port to be printed: "a.b.c.d:port", or "a.b.c.d" when port is 0.
struct ip_address {
    uint32_t addr;
    uint16_t port;
    ip_address(unsigned int address, unsigned short prt) : addr(address), port(prt) {}
};
std::ostream& operator<<(std::ostream& os, const ip_address& val);

constexpr int SYS_ERROR_EINTR = 4;
constexpr int SYS_ERROR_EWOULDBLOCK = 11;
constexpr int SYS_ERROR_EACCESS = 13;
constexpr int SYS_ERROR_EINVAL = 22;
constexpr int SYS_ERROR_ECLOSED = 32;
constexpr int SYS_ERROR_ETIMEDOUT = 110;
constexpr int SYS_ERROR_EINPROGRESS = 115;

// errno, or default_error when errno is 0.
int sys_get_socket_errno(int default_error);
void sys_set_socket_errno(int err);

// ---- transfers ----

// One read() / write() / send(MSG_NOSIGNAL). Moving nothing for a non-empty request is 32.
// sys_write_socket never raises SIGPIPE on a closed peer; sys_write may.
int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);

// Loop until nbytes moved, retrying interrupted calls. They never wait for readiness: on a
// non-blocking descriptor they end with 11 as soon as it has no data or no room.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);

// Wait for readiness, then transfer, until nbytes moved. A wait of more than max_inactivity_ms
// without progress ends the transfer with 110; the limit applies to each wait, not the whole.
// Meant for non-blocking descriptors: on a blocking one, a single call may itself wait for as
// long as the peer takes.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms);
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms);
int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                              int* bytes_written, int max_inactivity_ms);

// One datagram; from_ip and from_port are written when not null. An empty datagram is count 0
// with result 0.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                 unsigned int* from_ip, unsigned short* from_port);
// The same with the time of arrival: the kernel's stamp when sys_so_set_timestamp was called on
// the socket, else the wall-clock time of the call.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                 unsigned int* from_ip, unsigned short* from_port, sys_time_t* sec,
                 unsigned int* usecs);
int sys_sendto(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
               unsigned int to_ip, unsigned short to_port);

// Descriptor passing over a connected local stream socket. Receiving a message without a
// well-formed descriptor gives 22 with *s = -1.
int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);

// ---- descriptors, pipes, addresses ----

// -1 is accepted and does nothing.
int sys_close_socket(sys_socket_t sock);
// Both ends blocking or both non-blocking. selectable has no effect here: a pipe can always be
// polled.
int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block);
// 0, or (read end's error << 16) | write end's error.
int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable);
// Written on success only; 22 for a socket that is not IPv4.
int sys_getsockname(sys_socket_t sock, unsigned int* local_address, unsigned short* local_port);
int sys_getpeername(sys_socket_t sock, unsigned int* peer_address, unsigned short* peer_port);

// ---- socket options: one platform call each; get forms write only on success ----

int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip);
int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip);
int sys_so_get_so_error(sys_socket_t sock, int* error);
// Only the low 8 bits of ttl are passed.
int sys_so_set_ttl(sys_socket_t sock, int ttl);
int sys_so_get_ttl(sys_socket_t sock, int* ttl);
int sys_so_set_recv_size(sys_socket_t sock, int size);
int sys_so_get_recv_size(sys_socket_t sock, int* size);
int sys_so_set_send_size(sys_socket_t sock, int size);
int sys_so_get_send_size(sys_socket_t sock, int* size);
int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
// A non-zero mss below 32 is raised to 32 (the platform may still refuse it).
int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);
int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
// Receive time stamps on; there is no call to switch them off.
int sys_so_set_timestamp(sys_socket_t sock);
// These two work on any descriptor.
int sys_so_set_blocking(sys_socket_t sock, bool should_block);
int sys_so_get_blocking(sys_socket_t sock, bool* block_mode);
int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode);

// ---- polling: a wait of 0 checks once, a negative wait has no limit ----

// events_ready is always written; when the platform reports POLLERR the asked events are added
// to it, so a descriptor in error counts as ready. An interrupted call returns 4.
int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms);
int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms);
// sys_poll1 resumed after interruptions until the whole wait is used.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms);

// ---- printing ----

// dest needs room for 16 (22 with the port) bytes; the result is the number of characters.
unsigned int sys_ip_to_string(unsigned int ip, char* dest);
unsigned int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest);
std::string sys_ip_to_string(unsigned int ip);
std::string sys_ip_port_to_string(unsigned int ip, unsigned short port);

// ---- ready sockets: *sock is -1 after any failure that followed socket() ----

// UDP bound to INADDR_ANY (or ip) and port; port 0 lets the system choose.
int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag);
// UDP allowed to broadcast: unbound, or bound to INADDR_ANY and port.
int sys_bcast_open(sys_socket_t* sock);
int sys_bcast_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
// Never close the socket, whatever the outcome.
int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);
int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);

// A listening TCP socket (backlog 128). send_size/recv_size above 0 set the buffer sizes.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size);
// The accepted connection gets TCP_NODELAY. peer_ip and peer_port may be null.
int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port);
// A connected, blocking TCP socket with TCP_NODELAY. max_wait_ms above 0 bounds the attempt
// (110 when it runs out); 0 or less makes a plain blocking connect.
int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                    int max_wait_ms, int send_size, int recv_size);
// A non-blocking TCP socket whose connection is made or under way; the caller waits for it to
// become writable and reads SO_ERROR.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                          int send_size, int recv_size);
// A port that was free when probed; nothing holds it afterwards.
int allocate_ephemeral_port(unsigned short* port_out);
// A listening local stream socket at the path `port`. A path that does not fit the address
// (more than 107 bytes) or is empty is refused with 22. An existing file at the path is removed
// only when it is a socket that nobody listens on.
int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag);
// Two ends of one loopback TCP connection: *sock1 the connecting end, *sock2 the accepted one,
// both with the blocking mode asked for. The listener is on 127.0.0.1 only and pairs with its
// own connecting socket alone; any other connection that reaches it is closed.
int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);

} // namespace vorn
