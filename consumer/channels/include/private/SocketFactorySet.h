#pragma once

#include "IPoll.h"
#include "ISocket.h"
#include "ISocketMonitor.h"

#include <memory>

namespace Korvane::Datafeed {

// The three factories of the messaging layer, carried from the public constructor into the
// engine and from there into every channel component. Copies share the factories, so every
// socket of one consumer lives on the one ZeroMQ context of the socket factory.
struct SocketFactorySet {
    std::shared_ptr<qmx::ISocketFactory> socket_factory;
    std::shared_ptr<qmx::IPollFactory> poll_factory;
    std::shared_ptr<qmx::ISocketMonitorFactory> monitor_factory;
};

} // namespace Korvane::Datafeed
