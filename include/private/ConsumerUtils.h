#pragma once

#include "tickwire/Error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qmx {
class ISocket;
class ISocketMonitor;
} // namespace qmx

namespace Korvane::Datafeed::ConsumerUtils {

// Lower-case hexadecimal, two digits a byte: topics of the data channels are shown this way in
// log lines and error texts, so a topic holding control bytes cannot garble a log line.
std::string bytes_to_hex(const unsigned char* bytes, size_t length);
std::string bytes_to_hex(const std::string& bytes);

// Sends the XSUB subscription message, one frame: [1 to subscribe, 0 to unsubscribe][topic],
// without blocking. `channel` names the channel in the log line of success ("Recovery channel",
// ...), `id` is its uuid text. Not queued: Error 10; a ZeroMQ error: Error 8; both logged.
Error send_subscription(qmx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& channel, const std::string& id);

// Sets up the watching of socket on the calling thread, which must own the socket, then starts
// a thread that runs monitor->start(socket) until the monitor is stopped and returns it. ZeroMQ
// reports a connection only to a monitor that watched the socket before it connected, and a
// channel's first connect comes as a request right after start(), so a channel calls this from
// init. When the socket cannot be watched it logs an ERROR naming `owner` and returns no thread.
std::thread start_socket_monitor(const std::shared_ptr<qmx::ISocketMonitor>& monitor,
                                 const std::shared_ptr<qmx::ISocket>& socket, const std::string& owner);

} // namespace Korvane::Datafeed::ConsumerUtils
