#pragma once

#include "tickwire/Error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qmx {
class ISocket;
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

} // namespace Korvane::Datafeed::ConsumerUtils
