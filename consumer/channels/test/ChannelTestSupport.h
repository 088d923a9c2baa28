#pragma once

// Shared by the channel tests: the ZeroMQ factories of one consumer and a requester socket
// standing in for the engine's command socket.

#include "tickwire/Error.h"
#include "private/SocketFactorySet.h"

#include "ISocket.h"
#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace channel_test {

inline Korvane::Datafeed::SocketFactorySet make_factories()
{
    Korvane::Datafeed::SocketFactorySet factories;
    factories.socket_factory = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<qmx::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<qmx::ZmqMonitorFactory>();
    return factories;
}

// A socket of the test's own, with linger 0 so that closing it never waits for a peer.
inline std::shared_ptr<qmx::ISocket> make_socket(const Korvane::Datafeed::SocketFactorySet& factories,
                                                 int type)
{
    auto socket = factories.socket_factory->create_shared(type);
    const int linger = 0;
    socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    return socket;
}

inline std::vector<std::string> frames_of(const zmq::multipart_t& message)
{
    std::vector<std::string> frames;
    for (size_t i = 0; i < message.size(); ++i)
        frames.push_back(message[i].to_string());
    return frames;
}

inline std::string int32_bytes(int32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// What a request of `type` to a stopped component gets: no reply within the bound (code 14); or,
// while ZeroMQ has not yet closed the component's socket on a thread of its own, its control
// address still takes the connection and the send, which no one reads, times out (code 7).
inline void expect_stopped_component_failure(const Korvane::Datafeed::Error& result, int type,
                                             const std::string& id_text)
{
    using Korvane::Datafeed::Error;
    const std::string type_text = std::to_string(type);
    if (result.code() == Error::PROTOCOL_ERROR) {
        EXPECT_EQ(result.description(), "Unable to send " + type_text + " request");
        return;
    }
    EXPECT_EQ(result.code(), Error::TIMED_OUT);
    EXPECT_NE(result.description().find("No reply to " + type_text + " request from " + id_text), std::string::npos)
        << result.description();
}

} // namespace channel_test
