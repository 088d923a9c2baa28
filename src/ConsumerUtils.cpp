/*
 * Turns bytes into lowercase hex text for logging, and sends XSUB subscribe or unsubscribe frames
 * on a socket. send_subscription builds a one-frame message and sends it without blocking. A
 * thrown socket error maps to INVALID_ARGUMENT and a false send maps to CONNECTION_ERROR, and both
 * are logged. The topic is always logged in hex, so topics holding non-printable bytes stay
 * readable.
 */
#include "private/ConsumerUtils.h"

#include "ISocket.h"
#include "vorn_log.h"

#include <cstring>

namespace Korvane::Datafeed::ConsumerUtils {

std::string bytes_to_hex(const unsigned char* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7" and 0x05 becomes "05".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string bytes_to_hex(const std::string& bytes)
{
    // The bytes are read as unsigned, so a byte such as 0xFF shifts to 15 rather than to a
    // negative index.
    return bytes_to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Error send_subscription(qmx::ISocket& socket, bool subscribe, const std::string& topic,
                        const std::string& channel, const std::string& id)
{
    const std::string verb = subscribe ? "subscribe to" : "unsubscribe from";
    const std::string shown = bytes_to_hex(topic);
    const std::string failure = "Unable to " + verb + " " + shown + ": ";
    // The XSUB convention: the first byte says subscribe (1) or unsubscribe (0), the rest is
    // the topic as the publisher matches it.
    zmq::message_t frame(topic.size() + 1);
    // For example, subscribing to "AB|" builds the four bytes 01 41 42 7C, and an empty topic
    // gives only the single flag byte.
    auto* bytes = frame.data<unsigned char>();
    bytes[0] = subscribe ? 1 : 0;
    if (!topic.empty())
        std::memcpy(bytes + 1, topic.data(), topic.size());
    bool sent = false;
    try {
        sent = socket.send(frame, ZMQ_DONTWAIT);
    } catch (const zmq::error_t& e) {
        VORN_ERROR(failure << e.what());
        return Error(Error::INVALID_ARGUMENT, failure + e.what());
    }
    if (!sent) {
        const std::string text = failure + "Failed to send subscription message to server";
        VORN_ERROR(text);
        return Error(Error::CONNECTION_ERROR, text);
    }
    VORN_CATDEBUG(vorn::DEB_TRACE, channel << " " << id << " " << (subscribe ? "subscribing to" : "unsubscribing from")
                                           << " " << shown);
    return Error::NoError;
}


} // namespace Korvane::Datafeed::ConsumerUtils
