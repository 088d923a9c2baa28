/*
 * Builds and reads the multipart ZeroMQ messages passed between replay threads. The ReplayMessage
 * constructor writes the one-byte header as the first frame, and later frames hold either text or
 * fixed-width values copied as raw in-memory bytes. Each static reader first checks the frame
 * count and frame widths and returns false on any mismatch, so it never reads past a frame.
 * send_message sends the frames one at a time and keeps a refused frame so that the caller can
 * send again.
 */
#include "replay_messages.h"

#include <cstring>

namespace replay {
namespace {

// Reads a fixed-width frame as its in-memory bytes; a frame of another width is refused
// rather than read past its end.
template <class T>
bool read_frame(const zmq::multipart_t& msg, size_t frame, size_t frame_count, T& out)
{
    // The whole message must have exactly frame_count frames, so a message of another kind that
    // has a frame of the right width at that position is still refused.
    if (msg.size() != frame_count)
        return false;
    const zmq::message_t& part = msg[frame];
    if (part.size() != sizeof(T))
        return false;
    std::memcpy(&out, part.data(), sizeof(T));
    return true;
}

// The value's bytes go in as they sit in memory, and read_frame copies them back the same way.
// Sender and receiver must therefore agree on the type's width and byte order.
template <class T>
void add_value(zmq::multipart_t& msg, T value)
{
    msg.addmem(&value, sizeof value);
}

} // namespace

ReplayMessage::ReplayMessage(uint8_t header)
{
    add_value(m_message, header);
}

bool ReplayMessage::send_message(zmq::socket_t& socket, int flags)
{
    // multipart_t::send would report an empty message as sent, and on a would-block it drops
    // the frame it tried; here a refused first frame goes back, so the caller can retry. Once
    // the first frame is queued ZeroMQ takes the rest of the message as well.
    if (m_message.empty())
        return false;
    // A caller's ZMQ_SNDMORE is cleared, because the loop sets the more-flag of each frame itself
    // from whether frames remain.
    flags &= ~ZMQ_SNDMORE;
    while (!m_message.empty()) {
        zmq::message_t part = m_message.pop();
        const int more = m_message.empty() ? 0 : ZMQ_SNDMORE;
        if (!socket.send(part, static_cast<zmq::send_flags>(flags | more))) {
            // The frame goes back to the front of the message, so a retry starts with the same
            // frame.
            m_message.push(std::move(part));
            return false;
        }
    }
    return true;
}

MessageRaw::MessageRaw(const std::string& json, const unsigned index) : ProcessMessage(MSG_RAW)
{
    m_message.addmem(json.data(), json.size());
    add_value(m_message, static_cast<uint32_t>(index));
}

MessageRaw::MessageRaw(const std::string& lines, const std::vector<uint32_t>& sizes,
                       const unsigned index, uint32_t batch)
    : ProcessMessage(MSG_RAW)
{
    m_message.addmem(lines.data(), lines.size());
    // Layout of the frame: [index][batch][one size per line], each a uint32_t. For example, three
    // lines of 10, 20 and 5 bytes give a 20-byte frame beside a 35-byte text frame.
    zmq::message_t positions((2 + sizes.size()) * sizeof(uint32_t));
    const uint32_t head[] = {static_cast<uint32_t>(index), batch};
    std::memcpy(positions.data(), head, sizeof head);
    if (!sizes.empty())
        std::memcpy(positions.data<char>() + sizeof head, sizes.data(),
                    sizes.size() * sizeof(uint32_t));
    m_message.add(std::move(positions));
}

bool MessageRaw::run(const zmq::multipart_t& msg, uint32_t& first, uint32_t& batch,
                     std::vector<uint32_t>& sizes)
{
    if (msg.size() != COUNT)
        return false;
    const zmq::message_t& positions = msg[INDEX];
    constexpr size_t HEAD = 2 * sizeof(uint32_t);
    // At least one line size must follow the two-word head, and the frame must hold whole words.
    if (positions.size() <= HEAD || positions.size() % sizeof(uint32_t) != 0)
        return false;
    sizes.resize((positions.size() - HEAD) / sizeof(uint32_t));
    std::memcpy(sizes.data(), positions.data<char>() + HEAD, sizes.size() * sizeof(uint32_t));
    // The sum is kept in 64 bits so that many large sizes cannot wrap around to equal the text
    // frame's length.
    uint64_t total = 0;
    for (const uint32_t size : sizes)
        total += size;
    if (total != msg[JSON].size())
        return false;
    std::memcpy(&first, positions.data(), sizeof first);
    std::memcpy(&batch, positions.data<char>() + sizeof first, sizeof batch);
    return true;
}

MessageFiltered::MessageFiltered() : ProcessMessage(MSG_FILTERED) {}

bool MessageFiltered::index(const zmq::multipart_t& msg, unsigned& index)
{
    uint32_t value = 0;
    if (!read_frame(msg, INDEX, COUNT, value))
        return false;
    index = value;
    return true;
}

bool MessageFiltered::lines(const zmq::multipart_t& msg, size_t& count)
{
    // After the header frame, each line takes LINE_FRAMES frames. For example, 1 + 3·LINE_FRAMES
    // frames make 3 lines.
    if (msg.size() < COUNT || (msg.size() - 1) % LINE_FRAMES != 0)
        return false;
    count = (msg.size() - 1) / LINE_FRAMES;
    return true;
}

bool MessageFiltered::line_index(const zmq::multipart_t& msg, size_t line, unsigned& index,
                                 uint32_t* batch)
{
    const size_t frame = INDEX + line * LINE_FRAMES;
    if (frame >= msg.size())
        return false;
    const zmq::message_t& part = msg[frame];
    // A 4-byte frame holds only the index. An 8-byte frame also holds a batch after it, and batch
    // is left untouched when the frame has no batch.
    if (part.size() != sizeof(uint32_t) && part.size() != 2 * sizeof(uint32_t))
        return false;
    uint32_t value = 0;
    std::memcpy(&value, part.data(), sizeof value);
    index = value;
    if (batch != nullptr && part.size() == 2 * sizeof(uint32_t))
        std::memcpy(batch, part.data<char>() + sizeof value, sizeof *batch);
    return true;
}

QueueInfo::QueueInfo(const unsigned size, bool is_last) : ProcessMessage(QUEUE_INFO)
{
    add_value(m_message, static_cast<uint32_t>(size));
    // The flag travels as one byte, and is_last reads any non-zero byte as true.
    add_value(m_message, static_cast<uint8_t>(is_last ? 1 : 0));
}

bool QueueInfo::queue_size(const zmq::multipart_t& msg, unsigned& size)
{
    uint32_t value = 0;
    if (!read_frame(msg, SIZE, COUNT, value))
        return false;
    size = value;
    return true;
}

bool QueueInfo::is_last(const zmq::multipart_t& msg, bool& last)
{
    uint8_t value = 0;
    if (!read_frame(msg, IS_LAST, COUNT, value))
        return false;
    last = value != 0;
    return true;
}

} // namespace replay
