// Looking at the descriptors the consumer's queues signal on, without reading them.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

namespace tickwire_test {

// Bytes waiting to be read on a socket.
inline int bytes_pending(int fd)
{
    int n = -1;
    EXPECT_EQ(0, ioctl(fd, FIONREAD, &n));
    return n;
}

inline bool readable_within(int fd, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
}

} // namespace tickwire_test
