/*
 * Resolves host names, service names and host:port text to IPv4 addresses and ports in host byte
 * order, and opens TCP connections through SOCKS 4/4a and SOCKS 5 proxies. Host look-ups use the
 * reentrant resolver calls and grow their buffer while the resolver reports ERANGE. Each SOCKS
 * client checks its input and connects to the proxy. It then builds each message in a TmpBuffer,
 * sends it whole and reads replies of exact length. An AutoSocket closes the socket on any failure
 * after the connection is made. Errors come back as errno-style numbers, with 0 for success.
 */
#include "vorn_resolver.h"

#include "vorn_TmpBuffer.h"
#include "vorn_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorn {

namespace {

constexpr int kEinval = 22;
constexpr int kEnomem = 12;
constexpr int kEacces = 13;
constexpr int kErange = 34;
constexpr int kEnametoolong = 36;

// The host look-up buffer stops growing here: a host record beyond it is not plausible.
constexpr size_t kMaxHostBuffer = 16000000;

// SOCKS 4 reply codes (byte 1 of the 8-byte reply).
constexpr unsigned char kSocks4Granted = 90;
constexpr unsigned char kSocks4Rejected = 91;

// errno for each SOCKS 5 reply code 0 to 8; codes above 8 are unassigned (-1).
constexpr int SOCKS_ERROR_TABLE[9] = {
    0,
    -1,  // general server failure
    1,   // connection not allowed by ruleset: not permitted (EPERM), unlike refused credentials
    101, // network unreachable
    113, // host unreachable
    111, // connection refused
    110, // TTL expired
    95,  // command not supported
    97,  // address type not supported
};

int errno_or_minus_one()
{
    return errno != 0 ? errno : -1;
}

// Closes the caller's proxy connection unless the handshake completed, so that no failure
// leaves a half-negotiated connection behind.
class AutoSocket {
public:
    // Holds the caller's socket variable. On destruction it closes that socket and sets it to
    // SYS_INVALID_SOCKET, unless dismiss was called first.
    explicit AutoSocket(sys_socket_t* sock) : m_sock(sock) {}
    ~AutoSocket()
    {
        if (m_sock != nullptr) {
            sys_close_socket(*m_sock);
            *m_sock = SYS_INVALID_SOCKET;
        }
    }
    AutoSocket(const AutoSocket&) = delete;
    AutoSocket& operator=(const AutoSocket&) = delete;
    void dismiss() { m_sock = nullptr; }

private:
    sys_socket_t* m_sock;
};

// Maps the resolver's h_errno codes to fixed errno-style values; any other code is returned
// unchanged.
int host_error_to_errno(int h_err)
{
    switch (h_err) {
    case HOST_NOT_FOUND:
        return 2;
    case TRY_AGAIN:
        return 11;
    case NO_RECOVERY:
        return 12;
    case NO_DATA:
        return 61;
    default:
        return h_err;
    }
}

// Takes only the first address, and only from an IPv4 record with 4-byte addresses. The memcpy
// avoids an unaligned read, and ntohl turns the value into host order.
int first_address(const hostent* hp, unsigned int* ip_address)
{
    if (hp->h_addrtype != AF_INET || hp->h_length != 4 || hp->h_addr_list == nullptr ||
        hp->h_addr_list[0] == nullptr)
        return 61; // no IPv4 address
    uint32_t net = 0;
    std::memcpy(&net, hp->h_addr_list[0], 4);
    *ip_address = ntohl(net);
    return 0;
}

int sys_gethostbyname(const char* host_string, unsigned int* ip_address)
{
    TmpBuffer<512> buf;
    for (;;) {
        hostent ret{};
        hostent* hp = nullptr;
        int h_err = 0;
        errno = 0;
        const int s_error =
            gethostbyname_r(host_string, &ret, reinterpret_cast<char*>(buf.data()),
                            buf.capacity(), &hp, &h_err);
        // Success is a set result pointer with no error. A null pointer with an h_errno code is a
        // resolver answer, such as not found.
        if (hp != nullptr && s_error == 0)
            return first_address(hp, ip_address);
        if (hp == nullptr && s_error == 0 && h_err != 0)
            return host_error_to_errno(h_err);
        // The remaining combinations should not arise. One is logged, and a result pointer is
        // still used if present.
        if (!((hp != nullptr && s_error == 0) || (hp == nullptr && (s_error != 0 || h_err != 0)))) {
            VORN_ERROR("Assertion Failed: (hp && !s_error) || (!hp && (s_error || h_error))");
            if (hp != nullptr)
                return first_address(hp, ip_address);
        }
        // ERANGE means the buffer was too small, so it grows 16-fold and the call repeats until
        // the capacity already exceeds kMaxHostBuffer. Example: a capacity of 2,097,152 still
        // grows to 33,554,432; an ERANGE at that size returns ERANGE.
        if (s_error == kErange) {
            if (buf.capacity() > kMaxHostBuffer)
                return kErange;
            try {
                buf.reserve(16 * buf.capacity());
            } catch (const std::bad_alloc&) {
                // A failed allocation becomes ENOMEM instead of an exception.
                return kEnomem;
            }
            continue;
        }
        return s_error != 0 ? s_error : -1;
    }
}

// s_port is stored in network order. The 256-byte buffer holds the entry's strings. A failed call
// returns its own code, and a missing entry returns errno or -1.
int sys_getservbyname(const char* name, const char* protocol, unsigned short* port)
{
    servent entry{};
    servent* found = nullptr;
    char buf[256];
    errno = 0;
    const int rc = getservbyname_r(name, protocol, &entry, buf, sizeof buf, &found);
    if (rc != 0)
        return rc;
    if (found == nullptr)
        return errno_or_minus_one();
    *port = ntohs(static_cast<uint16_t>(entry.s_port));
    return 0;
}

// A port given as a number: decimal digits only, at most 65535. A text such as "80abc" or
// "70000" would otherwise name some other port.
int parse_decimal_port(const char* s, unsigned short* port)
{
    // Example: "080" gives 80. "", "8a" and "65536" give EINVAL, the last as soon as the running
    // value passes 65535.
    if (*s == '\0')
        return kEinval;
    unsigned long v = 0;
    for (const char* p = s; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return kEinval;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 65535)
            return kEinval;
    }
    *port = static_cast<unsigned short>(v);
    return 0;
}

using SocksBuffer = TmpBuffer<256>;

// The count of bytes sent is discarded; only the result code is passed on.
int send_buffer(sys_socket_t sock, const SocksBuffer& b, int max_inactivity_ms)
{
    int sent = 0;
    return sys_write_socket_complete(sock, b.data(), static_cast<int>(b.size()), &sent,
                                     max_inactivity_ms);
}

// The count of bytes read is discarded; a nonzero result is passed on as the error.
int read_exact(sys_socket_t sock, unsigned char* dest, int n, int max_inactivity_ms)
{
    int got = 0;
    return sys_read_complete(sock, dest, n, &got, max_inactivity_ms);
}

// Writes big-endian (network order): 0x1F90 becomes the bytes 0x1F, 0x90.
void append_u16(SocksBuffer& b, unsigned int v)
{
    b.append(static_cast<unsigned char>((v >> 8) & 0xFF));
    b.append(static_cast<unsigned char>(v & 0xFF));
}

void append_u32(SocksBuffer& b, unsigned int v)
{
    append_u16(b, v >> 16);
    append_u16(b, v & 0xFFFF);
}

void append_text(SocksBuffer& b, const char* s, size_t n)
{
    if (n != 0)
        b.append(s, n);
}

// Reads big-endian, the inverse of append_u16 and append_u32.
unsigned int u16_at(const unsigned char* p)
{
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

unsigned int u32_at(const unsigned char* p)
{
    return (u16_at(p) << 16) | u16_at(p + 2);
}

// proxy_addr must carry its port: with a default port of 0, text without ':' fails with -1.
int connect_to_proxy(sys_socket_t* sock, const char* proxy_addr, int max_inactivity_ms)
{
    unsigned int ip = 0;
    unsigned short port = 0;
    int rc = sys_parse_ip_port(proxy_addr, &ip, &port, 0);
    if (rc != 0) {
        VORN_ERROR("Could not determine SOCKS proxy server address");
        return rc;
    }
    rc = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
    if (rc != 0)
        VORN_ERROR("Couldn't connect to SOCKS server, err: " << rc);
    return rc;
}

bool addresses_given(const char* proxy_addr, const char* dest_addr)
{
    if (proxy_addr == nullptr) {
        VORN_ERROR("SOCKS proxy server address not specified");
        return false;
    }
    if (dest_addr == nullptr) {
        VORN_ERROR("SOCKS destination address not specified");
        return false;
    }
    return true;
}

int socks4_connect(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                   const char* uname, int max_inactivity_ms)
{
    if (!addresses_given(proxy_addr, dest_addr))
        return kEinval;
    // dest_addr is host:port, and the host is everything before the first ':'.
    const char* colon = std::strchr(dest_addr, ':');
    if (colon == nullptr) {
        VORN_ERROR("Destination port not specified");
        return kEinval;
    }
    unsigned short port = 0;
    if (parse_decimal_port(colon + 1, &port) != 0) {
        VORN_ERROR("Invalid destination port " << (colon + 1));
        return kEinval;
    }
    const std::string host(dest_addr, static_cast<size_t>(colon - dest_addr));
    unsigned int ip = 0;
    // A host we cannot resolve goes to the proxy by name (the 4a form).
    const bool proxy_resolves = sys_name_to_ip(host.c_str(), &ip) != 0;

    int rc = connect_to_proxy(sock, proxy_addr, max_inactivity_ms);
    if (rc != 0)
        return rc;
    // From here on, any return before dismiss closes the socket.
    AutoSocket guard(sock);

    SocksBuffer b;
    // Request layout: version, command, port in two bytes, address in four, a user id ending in a
    // NUL byte, then in the 4a form the host name and a NUL. Example: port 80 in the 4a form gives
    // 00 50 00 00 00 01.
    b.append(SOCKS_PROTOCOL_4);
    b.append(SOCKS_CMD_TCP_CONNECT);
    append_u16(b, port);
    // 0.0.0.x with x not 0 tells a 4a proxy that a host name follows the user name.
    append_u32(b, proxy_resolves ? 1u : ip);
    if (uname != nullptr)
        append_text(b, uname, std::strlen(uname));
    b.append(static_cast<unsigned char>(0));
    if (proxy_resolves) {
        append_text(b, host.data(), host.size());
        b.append(static_cast<unsigned char>(0));
    }
    rc = send_buffer(*sock, b, max_inactivity_ms);
    if (rc != 0)
        return rc;
    unsigned char reply[8];
    // The reply is always eight bytes; only its second byte, the status, is used.
    rc = read_exact(*sock, reply, sizeof reply, max_inactivity_ms);
    if (rc != 0)
        return rc;
    if (reply[1] == kSocks4Granted) {
        guard.dismiss();
        return 0;
    }
    // Any status other than granted or rejected is reported with the identd message.
    if (reply[1] == kSocks4Rejected)
        VORN_ERROR("SOCKS request rejected");
    else
        VORN_ERROR("SOCKS gateway requires identd");
    return -1;
}

// The bound address that follows a successful SOCKS 5 reply head, read whole whatever its
// type, so that the destination's first bytes are not taken for part of it.
int read_bound_address(sys_socket_t sock, unsigned char atyp, int max_inactivity_ms,
                       std::string* bound_addr)
{
    // 258 bytes fit the longest field: a 255-byte name plus its 2-byte port.
    unsigned char a[258];
    std::string text;
    int rc = 0;
    if (atyp == SOCKS_ATYP_IPV4) {
        rc = read_exact(sock, a, 6, max_inactivity_ms);
        if (rc != 0)
            return rc;
        // Four address bytes, then the port, all big-endian.
        text = sys_ip_port_to_string(u32_at(a), static_cast<unsigned short>(u16_at(a + 4)));
    } else if (atyp == SOCKS_ATYP_DOMAINNAME) {
        unsigned char n = 0;
        rc = read_exact(sock, &n, 1, max_inactivity_ms);
        if (rc != 0)
            return rc;
        // A length byte of 0 still reads the 2 port bytes and gives ":port".
        rc = read_exact(sock, a, n + 2, max_inactivity_ms);
        if (rc != 0)
            return rc;
        text.assign(reinterpret_cast<const char*>(a), n);
        text += ":" + std::to_string(u16_at(a + n));
    } else if (atyp == SOCKS_ATYP_IPV6) {
        rc = read_exact(sock, a, 18, max_inactivity_ms);
        if (rc != 0)
            return rc;
        char buf[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, a, buf, sizeof buf) == nullptr)
            buf[0] = '\0';
        // IPv6 is shown in brackets; an address that will not format leaves the brackets empty.
        text = std::string("[") + buf + "]:" + std::to_string(u16_at(a + 16));
    } else {
        VORN_WARN("Cannot determine SOCKS server's bound address");
        text = "unknown";
    }
    if (bound_addr != nullptr)
        *bound_addr = text;
    return 0;
}

int socks5_connect(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                   const char* uname, const char* pass, int max_inactivity_ms,
                   std::string* bound_addr)
{
    if (!addresses_given(proxy_addr, dest_addr))
        return kEinval;
    // Credentials count only when both are non-empty; otherwise only the no-authentication method
    // is offered.
    const bool creds = uname != nullptr && pass != nullptr && *uname != '\0' && *pass != '\0';
    const size_t ulen = creds ? std::strlen(uname) : 0;
    const size_t plen = creds ? std::strlen(pass) : 0;
    if (creds && (ulen > 255 || plen > 255)) {
        VORN_ERROR("SOCKS usernames/passwords cannot exceed 255 characters");
        return kEinval;
    }

    // The destination part of the request, checked before any connection is made.
    SocksBuffer dest;
    unsigned int ip = 0;
    unsigned short port = 0;
    // sys_parse_ip_port also resolves names, so a destination that resolves locally is sent as an
    // IPv4 address. Only text it cannot resolve goes as a name for the proxy to resolve.
    if (sys_parse_ip_port(dest_addr, &ip, &port, 0) == 0) {
        dest.append(SOCKS_ATYP_IPV4);
        append_u32(dest, ip);
    } else {
        const char* colon = std::strchr(dest_addr, ':');
        if (colon == nullptr) {
            VORN_ERROR("Cannot connect to SOCKS server without port specified");
            return kEinval;
        }
        const size_t host_len = static_cast<size_t>(colon - dest_addr);
        // The name's length travels in one byte.
        if (host_len > 255) {
            VORN_ERROR("SOCKS destination host names cannot exceed 255 characters");
            return kEinval;
        }
        // The port may be a number or a service name.
        const int rc = sys_name_to_port(colon + 1, &port);
        if (rc != 0) {
            VORN_ERROR("Could not determine SOCKS destination port " << (colon + 1));
            return rc;
        }
        dest.append(SOCKS_ATYP_DOMAINNAME);
        dest.append(static_cast<unsigned char>(host_len));
        append_text(dest, dest_addr, host_len);
    }
    append_u16(dest, port);

    int rc = connect_to_proxy(sock, proxy_addr, max_inactivity_ms);
    if (rc != 0)
        return rc;
    AutoSocket guard(sock);

    SocksBuffer b;
    // Greeting: version, the count of methods, then the methods offered.
    b.append(SOCKS_PROTOCOL_5);
    b.append(static_cast<unsigned char>(creds ? 2 : 1));
    b.append(SOCKS_AUTH_METHOD_NONE);
    if (creds)
        b.append(SOCKS_AUTH_METHOD_UPASS);
    rc = send_buffer(*sock, b, max_inactivity_ms);
    if (rc != 0)
        return rc;
    unsigned char reply[4];
    // The method reply is two bytes: version and the chosen method.
    rc = read_exact(*sock, reply, 2, max_inactivity_ms);
    if (rc != 0)
        return rc;

    const unsigned char method = reply[1];
    if (method == SOCKS_AUTH_NOT_ACCEPTABLE) {
        VORN_ERROR("Specified authentication method(s) unacceptable");
        return kEacces;
    }
    if (method == SOCKS_AUTH_METHOD_UPASS) {
        if (!creds) {
            VORN_ERROR("Server requires authentication but none supplied.");
            return kEacces;
        }
        // Username/password exchange: sub-version, then the length-prefixed user and the
        // length-prefixed password. The 255 limit checked earlier keeps each length within its
        // byte. Any status other than success gives EACCES.
        b.clear();
        b.append(SOCKS_AUTH_PROTOCOL);
        b.append(static_cast<unsigned char>(ulen));
        append_text(b, uname, ulen);
        b.append(static_cast<unsigned char>(plen));
        append_text(b, pass, plen);
        rc = send_buffer(*sock, b, max_inactivity_ms);
        if (rc != 0)
            return rc;
        rc = read_exact(*sock, reply, 2, max_inactivity_ms);
        if (rc != 0)
            return rc;
        if (reply[1] != SOCKS_SUCCESS)
            return kEacces;
    }

    b.clear();
    // Request: version, CONNECT, a reserved zero byte, then the destination built above.
    b.append(SOCKS_PROTOCOL_5);
    b.append(SOCKS_CMD_TCP_CONNECT);
    b.append(static_cast<unsigned char>(0));
    b.append(dest.data(), dest.size());
    rc = send_buffer(*sock, b, max_inactivity_ms);
    if (rc != 0)
        return rc;
    // Reply head: version, status, reserved byte and address type; a bound address of that type
    // follows.
    rc = read_exact(*sock, reply, 4, max_inactivity_ms);
    if (rc != 0)
        return rc;
    if (reply[1] != SOCKS_SUCCESS)
        return reply[1] < 9 ? SOCKS_ERROR_TABLE[reply[1]] : -1;
    rc = read_bound_address(*sock, reply[3], max_inactivity_ms, bound_addr);
    if (rc != 0)
        return rc;
    // On success the socket stays open for the caller's traffic with the destination.
    guard.dismiss();
    return 0;
}

} // namespace

// ---- names ----

int sys_name_to_ip(const char* host_string, unsigned int* ip_address)
{
    if (host_string == nullptr || ip_address == nullptr)
        return kEinval;
    // 255.255.255.255 reads as INADDR_NONE too; the look-up below gives it back unchanged.
    const in_addr_t a = inet_addr(host_string);
    // Text that inet_addr accepts as a dotted address is used directly, in host byte order;
    // anything else goes to the resolver.
    if (a != INADDR_NONE) {
        *ip_address = ntohl(a);
        return 0;
    }
    return sys_gethostbyname(host_string, ip_address);
}

// Any failure, a null host included, gives default_ip.
unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip)
{
    unsigned int ip = 0;
    return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

int sys_name_to_port(const char* port_string, unsigned short* port)
{
    if (port_string == nullptr || port == nullptr)
        return kEinval;
    // A leading digit means a number, so "80abc" is rejected instead of being looked up as a name.
    if (*port_string >= '0' && *port_string <= '9')
        return parse_decimal_port(port_string, port);
    char buf[256];
    // Cut short, a name would look up another service.
    if (strnlen(port_string, sizeof buf) == sizeof buf)
        return kEnametoolong;
    std::strncpy(buf, port_string, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    // name/protocol looks up only that protocol. A bare name tries tcp, then udp.
    char* slash = std::strchr(buf, '/');
    if (slash != nullptr) {
        *slash = '\0';
        return sys_getservbyname(buf, slash + 1, port);
    }
    if (sys_getservbyname(buf, "tcp", port) == 0)
        return 0;
    // When tcp fails, the udp result is returned, success or error.
    return sys_getservbyname(buf, "udp", port);
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port)
{
    unsigned short port = 0;
    return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port)
{
    if (input_string == nullptr || ip == nullptr || port == nullptr)
        return kEinval;
    char buf[512];
    // Cut short, the text would resolve another (shorter) host or service, and write it.
    if (strnlen(input_string, sizeof buf) == sizeof buf)
        return kEnametoolong;
    std::strncpy(buf, input_string, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    // Example: "host:http" resolves both parts. Both look-ups run even when one fails, and an
    // address error takes precedence over a port error.
    char* colon = std::strchr(buf, ':');
    if (colon != nullptr) {
        *colon = '\0';
        const int port_err = sys_name_to_port(colon + 1, port);
        const int addr_err = sys_name_to_ip(buf, ip);
        return addr_err != 0 ? addr_err : port_err;
    }
    // Without ':' the default port is used; a default of 0 makes the call fail with -1 before any
    // look-up.
    if (def_port == 0)
        return -1;
    *port = def_port;
    return sys_name_to_ip(buf, ip);
}

int sys_gethostname(char* name, int namelen)
{
    // A non-positive length gives EINVAL. On failure the buffer gets "localhost", cut to fit, and
    // the error is returned.
    if (name == nullptr || namelen <= 0)
        return kEinval;
    const size_t len = static_cast<size_t>(namelen);
    errno = 0;
    if (gethostname(name, len) == 0) {
        // The platform need not terminate a name that just fits.
        name[len - 1] = '\0';
        return 0;
    }
    const int err = errno_or_minus_one();
    VORN_ERROR("sys_gethostname() errno: " << err);
    std::strncpy(name, "localhost", len);
    name[len - 1] = '\0';
    return err;
}

std::string sys_gethostname()
{
    char buf[512];
    // The result code is dropped, so a failure yields "localhost".
    sys_gethostname(buf, sizeof buf);
    return buf;
}

int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    errno = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return errno_or_minus_one();
    // Only IPv4 peers are handled; any other family gives EINVAL.
    if (addr.sin_family != AF_INET)
        return kEinval;
    char host[1025];
    // Without flags, getnameinfo falls back to the numeric address when the peer has no name.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host,
                               sizeof host, nullptr, 0, 0);
    if (rc != 0)
        return rc;
    if (peer_hostname != nullptr)
        *peer_hostname = host;
    if (peer_port != nullptr)
        *peer_port = ntohs(addr.sin_port);
    return 0;
}

std::string sys_get_peer_hostname_port(sys_socket_t sock)
{
    std::string host;
    unsigned short port = 0;
    const int rc = sys_getpeername(sock, &host, &port);
    // Any failure is logged and gives an empty string.
    if (rc != 0) {
        VORN_WARN("sys_getpeername() err = " << rc);
        return std::string();
    }
    return host + ":" + std::to_string(port);
}

// ---- SOCKS clients ----

int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms)
{
    if (sock == nullptr)
        return kEinval;
    // Message buffers allocate, so running out of memory becomes ENOMEM instead of an exception.
    try {
        return socks4_connect(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    } catch (const std::bad_alloc&) {
        return kEnomem;
    }
}

int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr)
{
    if (sock == nullptr)
        return kEinval;
    try {
        return socks5_connect(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                              bound_addr);
    } catch (const std::bad_alloc&) {
        return kEnomem;
    }
}

int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass,
                          int max_inactivity_ms, std::string* bound_addr)
{
    // Any version other than 4 uses SOCKS 5.
    if (version == SOCKS_PROTOCOL_4)
        return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                                  bound_addr);
}

} // namespace vorn
