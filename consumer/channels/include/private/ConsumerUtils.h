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

// The most of a text from a server (a response key, a reason, a reply) that a log line quotes:
// such texts are a few dozen bytes when they are what they should be, and a line built around
// megabytes of them would only flood the log.
constexpr size_t MAX_LOGGED_SERVER_TEXT = 256;

// text as a log line quotes it: whole up to MAX_LOGGED_SERVER_TEXT bytes, else its first
// MAX_LOGGED_SERVER_TEXT bytes followed by "... (<size> bytes)".
std::string log_excerpt(const std::string& text);

enum class FileReadResult {
    READ,    // contents hold the whole file
    ABSENT,  // there is no file to read (or it cannot be opened): the caller goes on without it
    REFUSED, // not a regular file, or larger than the limit: an ERROR line says which
};

// Reads a small local file of the consumer's (a configuration or override file) whole, and
// never blocks: anything but a regular file (a FIFO, a device, a directory) is refused without
// being read, and so is a file of more than limit bytes. contents is empty unless READ.
FileReadResult read_small_file(const std::string& path, size_t limit, std::string& contents);

// Sends the XSUB subscription message, one frame: [1 to subscribe, 0 to unsubscribe][topic],
// without blocking. `channel` names the channel in the log line of success ("Recovery channel",
// ...), `id` is its uuid text. Not queued: Error 10; a ZeroMQ error: Error 8; both logged.
Error send_subscription(qmx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& channel, const std::string& id);

} // namespace Korvane::Datafeed::ConsumerUtils
