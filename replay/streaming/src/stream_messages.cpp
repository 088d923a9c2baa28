/*
 * Builds and reads the ZeroMQ multipart messages of the streaming protocol. SubscribeComplete
 * passes its kind to the StreamMessage base and adds the topic as a frame. SubscribeTopics lays
 * out a routing-id frame as decimal text, then a one-byte header frame, then one frame of topics
 * joined by the list delimiter. The static readers check the frame count against COUNT before
 * indexing a frame, and they write their output only on success.
 */
#include "stream_messages.h"

#include <vorn_log.h>

#include <limits>

namespace replay {
namespace {

// The rules of a lexical cast to uint16_t: an optional sign, then decimal digits; a minus
// wraps modulo 65536, as the cast does.
bool parse_port(const std::string& text, uint16_t& port)
{
    size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    // An empty text, or a sign with no digits after it, is refused.
    if (at == text.size())
        return false;
    uint32_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // The check runs after each digit, so value stays below 65536 * 10 and the uint32_t never
        // wraps; "70000" is refused at its fifth digit.
        if (value > std::numeric_limits<uint16_t>::max())
            return false;
    }
    // A minus maps through 65536 - value: "-1" gives 65535, and "-0" gives 65536, which the cast
    // turns into 0.
    port = static_cast<uint16_t>(negative ? 0x10000u - value : value);
    return true;
}

} // namespace

SubscribeComplete::SubscribeComplete(const std::string& one_time_topic)
    : StreamMessage(SUBSCRIBE_COMPLETE)
{
    m_message.addstr(one_time_topic);
}

bool SubscribeComplete::id_port(const zmq::multipart_t& msg, uint16_t& port)
{
    if (msg.size() != COUNT)
        return false;
    const std::string text = msg[ID].to_string();
    uint16_t value = 0;
    if (!parse_port(text, value)) {
        VORN_ERROR("Error casting publisher routing id:" << text << " to uint16_t");
        return false;
    }
    port = value;
    return true;
}

bool SubscribeComplete::topic(const zmq::multipart_t& msg, std::string& topic)
{
    if (msg.size() != COUNT)
        return false;
    topic = msg[TOPIC].to_string();
    return true;
}

SubscribeTopics::SubscribeTopics(uint16_t routing_id,
                                 const std::unordered_set<std::string>& topics)
{
    m_message.addstr(std::to_string(routing_id));
    const uint8_t header = SUBSCRIBE_TOPICS;
    m_message.addmem(&header, sizeof header);
    // The topics appear in the unordered set's iteration order, so their order in the joined text
    // is unspecified.
    std::string joined;
    bool first = true;
    for (const std::string& topic : topics) {
        if (!first)
            joined += message::TOPIC_LIST_DELIM;
        joined += topic;
        first = false;
    }
    m_message.addstr(joined);
}

bool SubscribeTopics::topics(const zmq::multipart_t& msg, std::vector<std::string>& topics)
{
    if (msg.size() != COUNT)
        return false;
    const std::string text = msg[TOPIC].to_string();
    std::vector<std::string> pieces;
    size_t start = 0;
    // Each delimiter ends a piece, so an empty frame yields one empty topic and a trailing
    // delimiter yields a trailing empty one; the result then replaces topics whole.
    for (;;) {
        const size_t end = text.find(message::TOPIC_LIST_DELIM, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + message::TOPIC_LIST_DELIM.size();
    }
    topics = std::move(pieces);
    return true;
}

} // namespace replay
