// Loopback sockets for tests that play a TCP peer: always on a port the system picks, so that
// tests can run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tickwire_test {

// A TCP socket bound to 127.0.0.1, listening when backlog is above 0. Returns the descriptor
// and sets port, or adds a test failure and returns -1.
inline int bind_loopback(uint16_t& port, int backlog = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port the system just handed out and nothing listens on any more, or 0 (with a test
// failure). For a server started as a process of its own, which must be told its port.
inline uint16_t free_loopback_port()
{
    uint16_t port = 0;
    const int fd = bind_loopback(port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

} // namespace tickwire_test
