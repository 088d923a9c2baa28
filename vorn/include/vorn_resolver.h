// Name resolution (host and service names to IPv4 addresses and ports, and back) and TCP
// connections through SOCKS 4, 4a and 5 proxies.
//
// Error convention as in vorn_networking.h: 0, or an error number (errno, -1 when errno was 0);
// 22 for a bad argument. Addresses and ports are in host byte order. A host:port text names
// the host by a dotted address or a name, the port by a number or a service name.
#pragma once

#include "vorn_networking.h"

#include <string>

namespace vorn {

// ---- names ----

// A dotted address without look-up, else the host's first IPv4 address. A failed look-up
// leaves *ip_address alone and gives 2 (unknown host), 11 (try again), 12 (resolver failure),
// 61 (no address) or the look-up's own error.
int sys_name_to_ip(const char* host_string, unsigned int* ip_address);
unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip);

// A decimal port (only digits, at most 65535; anything else is 22), or a service name looked
// up as "name/protocol", else under "tcp" and then "udp". *port is written on success only.
// A service text of more than 255 characters is refused with 36 (ENAMETOOLONG).
int sys_name_to_port(const char* port_string, unsigned short* port);
unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port);

// "host:port", or "host" with def_port (not 0; without a port and def_port 0 the result is -1
// and nothing is written). Each part that resolved is written; the host's error comes first.
// A text of more than 511 characters is refused with 36 (ENAMETOOLONG), nothing written.
int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port);

// The host name, always terminated within namelen bytes. On failure (a logged ERROR) name
// holds as much of "localhost" as fits.
int sys_gethostname(char* name, int namelen);
// The host name, or "localhost" when it cannot be had.
std::string sys_gethostname();

// The connected peer's host name (its dotted address when it has no name) and port. A
// failure of the name look-up itself comes back as the look-up's own (EAI_*) code.
int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port);
// "host:port" of the peer, or an empty text (with a WARN line).
std::string sys_get_peer_hostname_port(sys_socket_t sock);

// ---- SOCKS clients ----

constexpr unsigned char SOCKS_PROTOCOL_4 = 4;
constexpr unsigned char SOCKS_PROTOCOL_5 = 5;
constexpr unsigned char SOCKS_CMD_TCP_CONNECT = 1;
constexpr unsigned char SOCKS_AUTH_METHOD_NONE = 0;
constexpr unsigned char SOCKS_AUTH_METHOD_UPASS = 2;
constexpr unsigned char SOCKS_AUTH_NOT_ACCEPTABLE = 255;
constexpr unsigned char SOCKS_AUTH_PROTOCOL = 1;
constexpr unsigned char SOCKS_SUCCESS = 0;
constexpr unsigned char SOCKS_ATYP_IPV4 = 1;
constexpr unsigned char SOCKS_ATYP_DOMAINNAME = 3;
constexpr unsigned char SOCKS_ATYP_IPV6 = 4;

// Each connects *sock to the proxy (a blocking TCP connection) and asks it for a connection to
// dest_addr; 0 leaves *sock connected to the destination through the proxy. Every wait for the
// proxy is bounded by max_inactivity_ms (0 checks once, a negative value waits without limit).
// Once the proxy connection exists, every failure closes it and sets *sock to -1. Results: 22
// for missing or bad arguments, the connect or transfer error, and:
//
// SOCKS 4: the destination port must be a decimal number; a destination host that does not
// resolve here is sent for the proxy to resolve (4a). -1 when the proxy refuses.
int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms);
// SOCKS 5: user name and password are offered only when both are given and not empty (each at
// most 255 bytes). 13 when the proxy accepts no offered authentication or refuses the
// credentials. A refused connection gives 1 (not allowed), 101, 113, 111, 110, 95 or 97 for
// reply codes 2 to 8, -1 for the others. A destination that does not resolve here goes to the
// proxy by name (at most 255 bytes). *bound_addr, when not null, receives the proxy's bound
// address as "a.b.c.d:port", "name:port", "[ipv6]:port", or "unknown" for another address type.
int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr);
// Version 4 uses sys_tcp_connect_socks4 (pass and bound_addr unused), any other version 5.
int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass,
                          int max_inactivity_ms, std::string* bound_addr);

} // namespace vorn
