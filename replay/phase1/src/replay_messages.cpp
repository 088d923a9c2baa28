#include "replay_messages.h"

#if defined(__SANITIZE_THREAD__)
#define REPLAY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REPLAY_TSAN 1
#endif
#endif
#if defined(REPLAY_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>

namespace replay {
namespace {

// Reads a fixed-width frame as its in-memory bytes; a frame of another width is refused
// rather than read past its end.
template <class T>
bool read_frame(const zmq::multipart_t& msg, size_t frame, size_t frame_count, T& out)
{
    if (msg.size() != frame_count)
        return false;
    const zmq::message_t& part = msg[frame];
    if (part.size() != sizeof(T))
        return false;
    std::memcpy(&out, part.data(), sizeof(T));
    return true;
}

template <class T>
void add_value(zmq::multipart_t& msg, T value)
{
    msg.addmem(&value, sizeof value);
}

// ThreadSanitizer cannot see libzmq hand a message from one thread to the next (its queues
// synchronise in code not built for it). A run of raw lines and a packed run are written by
// project code rather than inside a frame's constructor (the raw lines by the kernel's read),
// so their hand-over is told to the sanitizer here: the File thread and a Filter release once
// they have written a whole run, a Filter and the collector acquire before reading one.
[[maybe_unused]] char g_run_hand_over;

void run_handed_over()
{
#if defined(REPLAY_TSAN)
    __tsan_release(&g_run_hand_over);
#endif
}

void run_taken_over()
{
#if defined(REPLAY_TSAN)
    __tsan_acquire(&g_run_hand_over);
#endif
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
    flags &= ~ZMQ_SNDMORE;
    while (!m_message.empty()) {
        zmq::message_t part = m_message.pop();
        const int more = m_message.empty() ? 0 : ZMQ_SNDMORE;
        if (!socket.send(part, static_cast<zmq::send_flags>(flags | more))) {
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
    : MessageRaw(zmq::message_t(lines.data(), lines.size()),
                 zmq::message_t(positions_size(sizes.size())))
{
    write_positions(m_message[INDEX].data<char>(), sizes, index, batch);
}

MessageRaw::MessageRaw(zmq::message_t lines, zmq::message_t positions) : ProcessMessage(MSG_RAW)
{
    m_message.add(std::move(lines));
    m_message.add(std::move(positions));
    // The File thread wrote both frames' bytes outside a frame's constructor.
    run_handed_over();
}

void MessageRaw::write_positions(char* to, const std::vector<uint32_t>& sizes,
                                 const unsigned index, uint32_t batch, LineOrigin origin)
{
    const uint32_t head[] = {static_cast<uint32_t>(index), batch,
                             static_cast<uint32_t>(origin.line),
                             static_cast<uint32_t>(origin.line >> 32),
                             static_cast<uint32_t>(origin.file.size())};
    static_assert(sizeof head == POSITIONS_HEAD);
    std::memcpy(to, head, sizeof head);
    to += sizeof head;
    if (!sizes.empty())
        std::memcpy(to, sizes.data(), sizes.size() * sizeof(uint32_t));
    to += sizes.size() * sizeof(uint32_t);
    if (!origin.file.empty())
        std::memcpy(to, origin.file.data(), origin.file.size());
}

bool MessageRaw::run(const zmq::multipart_t& msg, uint32_t& first, uint32_t& batch,
                     std::vector<uint32_t>& sizes, LineOrigin* origin)
{
    run_taken_over();
    if (msg.size() != COUNT)
        return false;
    const zmq::message_t& positions = msg[INDEX];
    const char* const data = positions.data<char>();
    uint32_t head[POSITIONS_HEAD / sizeof(uint32_t)] = {};
    if (positions.size() < POSITIONS_HEAD + sizeof(uint32_t))
        return false;
    std::memcpy(head, data, sizeof head);
    const size_t file_size = head[4];
    const size_t table = positions.size() - POSITIONS_HEAD;
    if (file_size > table || (table - file_size) % sizeof(uint32_t) != 0 ||
        table - file_size == 0)
        return false;
    sizes.resize((table - file_size) / sizeof(uint32_t));
    std::memcpy(sizes.data(), data + POSITIONS_HEAD, sizes.size() * sizeof(uint32_t));
    uint64_t total = 0;
    for (const uint32_t size : sizes)
        total += size;
    if (total != msg[JSON].size())
        return false;
    first = head[0];
    batch = head[1];
    if (origin != nullptr)
        *origin = LineOrigin{{data + positions.size() - file_size, file_size},
                         head[2] | uint64_t{head[3]} << 32};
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
    if (part.size() != sizeof(uint32_t) && part.size() != 2 * sizeof(uint32_t))
        return false;
    uint32_t value = 0;
    std::memcpy(&value, part.data(), sizeof value);
    index = value;
    if (batch != nullptr && part.size() == 2 * sizeof(uint32_t))
        std::memcpy(batch, part.data<char>() + sizeof value, sizeof *batch);
    return true;
}

bool MessageFiltered::run(const zmq::multipart_t& msg, Run& out)
{
    run_taken_over();
    if (msg.size() != RUN_COUNT || msg[HEADER].size() != 1 ||
        *msg[HEADER].data<uint8_t>() != MSG_FILTERED)
        return false;
    const zmq::message_t& frame = msg[RUN];
    const char* const data = frame.data<char>();
    const size_t size = frame.size();
    constexpr size_t WORD = sizeof(uint32_t);
    if (size < 4 * WORD)
        return false;
    Run run;
    std::memcpy(&run.first, data, WORD);
    std::memcpy(&run.batch, data + WORD, WORD);
    std::memcpy(&run.lines, data + 2 * WORD, WORD);
    std::memcpy(&run.topics, data + 3 * WORD, WORD);
    if (run.lines == 0 || run.topics == 0)
        return false;
    // Counted in 64 bits: a frame of hostile counts must not wrap around to a small size.
    const uint64_t tables = (4 + uint64_t{run.topics} + 2 * uint64_t{run.lines}) * WORD;
    if (tables > size)
        return false;
    run.m_topic_sizes = data + 4 * WORD;
    run.m_line_table = run.m_topic_sizes + run.topics * WORD;
    uint64_t texts = 0;
    for (uint32_t t = 0; t < run.topics; ++t)
        texts += run.topic_size(t);
    uint64_t bytes = 0;
    for (uint32_t line = 0; line < run.lines; ++line) {
        if (run.line_topic(line) >= run.topics || run.line_size(line) == 0)
            return false;
        bytes += run.line_size(line);
    }
    const zmq::message_t& messages = msg[BYTES];
    if (tables + texts != size || BYTES_HEAD + bytes != messages.size())
        return false;
    run.m_topic_texts = data + tables;
    run.m_messages = messages.data<char>() + BYTES_HEAD;
    out = run;
    return true;
}

namespace {

// A BYTES frame's head points at a holder of the block its messages lie in, which the frame
// deletes when it is closed, and repeats that pointer mixed with HEAD_MARK, so that a frame
// made otherwise is not taken for one by chance.
using BlockHolder = std::shared_ptr<char>;
constexpr uintptr_t HEAD_MARK = 0x5eed'b17e'0f11'ed00;

void release_block(void*, void* holder)
{
    delete static_cast<BlockHolder*>(holder);
}

} // namespace

zmq::message_t MessageFiltered::bytes_frame(std::shared_ptr<char> block, char* data, size_t size)
{
    auto holder = std::make_unique<BlockHolder>(std::move(block));
    BlockHolder* const raw = holder.get();
    const uintptr_t head[] = {reinterpret_cast<uintptr_t>(raw),
                              reinterpret_cast<uintptr_t>(raw) ^ HEAD_MARK};
    static_assert(sizeof head == BYTES_HEAD);
    std::memcpy(data - BYTES_HEAD, head, sizeof head);
    zmq::message_t frame(data - BYTES_HEAD, BYTES_HEAD + size, release_block, raw);
    (void)holder.release(); // the frame deletes it now
    run_handed_over();
    return frame;
}

std::shared_ptr<const char> MessageFiltered::take_bytes(const zmq::multipart_t& msg)
{
    Run run;
    if (!MessageFiltered::run(msg, run))
        return nullptr;
    return take_bytes(msg, run);
}

std::shared_ptr<const char> MessageFiltered::take_bytes(const zmq::multipart_t& msg, const Run&)
{
    // Only bytes_frame() makes BYTES frames, and only the Filters call it.
    const char* const frame = msg[BYTES].data<char>();
    uintptr_t head[2] = {};
    std::memcpy(head, frame, sizeof head);
    if (head[0] == 0 || (head[0] ^ HEAD_MARK) != head[1])
        return nullptr;
    const auto* holder = reinterpret_cast<const BlockHolder*>(head[0]);
    if (!*holder)
        return nullptr;
    return std::shared_ptr<const char>(*holder, frame + BYTES_HEAD);
}

QueueInfo::QueueInfo(const unsigned size, bool is_last) : ProcessMessage(QUEUE_INFO)
{
    add_value(m_message, static_cast<uint32_t>(size));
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
