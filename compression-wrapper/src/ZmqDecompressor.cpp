#include "ZmqDecompressor.h"

#include "vorn_log.h"

namespace qmx {

LockingUuidGenerator ZmqDecompressor::s_id_generator;

ZmqDecompressor::ZmqDecompressor(const std::shared_ptr<ISocketFactory>& socket_factory,
                                 const std::shared_ptr<Poller>& poller, const std::shared_ptr<ICompressor>& compressor)
    : m_poller(poller),
      m_compressor(compressor),
      m_metadata(compressor->create_metadata()),
      m_address("inproc://ZmqDecompressor" + s_id_generator.get_uuid_string())
{
    m_socket = socket_factory->create_shared(ZMQ_PAIR);
    m_socket->bind(m_address);
    m_poller->add_socket(m_address, m_socket,
                         Poller::MessageHandler([this](zmq::multipart_t& batch) { handle_decompression(batch); }));
}

ZmqDecompressor::~ZmqDecompressor()
{
    // Unregistered first: the poller's item holds this object's handler and the socket's handle,
    // and a poll after the close would hand ZeroMQ a freed socket.
    m_poller->remove_socket(m_socket);
    m_socket->close();
}

namespace {

// Where the next message of a packed batch lies once its frame count and every frame length
// have been checked against the bytes that are left.
struct PackedMessage {
    const uint8_t* first_frame;   // the length field of its first frame
    unsigned frame_count;
    uint64_t frame_bytes;         // the sum of its frame lengths
};

// Checks the message that starts at p; on success fills message and returns the offset behind
// it, else logs why the message is dropped and returns 0 (a message is at least 1 byte long).
size_t check_message(const uint8_t* data, size_t end, size_t p, PackedMessage& message)
{
    const size_t first_byte = p;
    message.frame_count = data[p++];
    message.first_frame = data + p;
    message.frame_bytes = 0;
    for (unsigned frame = 0; frame < message.frame_count; ++frame) {
        // Every length is checked against what is left before it is trusted.
        if (end - p < 2) {
            VORN_ERROR("Dropping message at offset " << first_byte << " of a packed batch of " << end
                                                     << " bytes: the length of frame " << frame + 1 << " of "
                                                     << message.frame_count << " is cut off");
            return 0;
        }
        const size_t length = static_cast<size_t>(data[p]) | (static_cast<size_t>(data[p + 1]) << 8);
        p += 2;
        if (end - p < length) {
            VORN_ERROR("Dropping message at offset " << first_byte << " of a packed batch of " << end
                                                     << " bytes: frame " << frame + 1 << " of " << message.frame_count
                                                     << " needs " << length << " bytes, " << end - p << " are left");
            return 0;
        }
        message.frame_bytes += length;
        p += length;
    }
    return p;
}

// Calls emit(frame bytes, frame length, last) for each frame of a checked message.
template <class Emit>
void for_each_frame(const PackedMessage& message, Emit&& emit)
{
    const uint8_t* p = message.first_frame;
    for (unsigned frame = 0; frame < message.frame_count; ++frame) {
        const size_t length = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
        if (!emit(p + 2, length, frame + 1 == message.frame_count))
            return;
        p += 2 + length;
    }
}

// Batches beyond this keep no buffer between batches.
constexpr size_t MAX_KEPT_BUFFER = 4 * 1024 * 1024;

// Gives a large decoding buffer back when the batch is done with it, on every way out: a
// refused or failed batch must not keep what it made us allocate until a good one comes.
class BufferTrim {
public:
    explicit BufferTrim(std::vector<uint8_t>& buffer) : m_buffer(buffer) {}
    ~BufferTrim()
    {
        if (m_buffer.capacity() > MAX_KEPT_BUFFER)
            std::vector<uint8_t>().swap(m_buffer);
    }
    BufferTrim(const BufferTrim&) = delete;
    BufferTrim& operator=(const BufferTrim&) = delete;

private:
    std::vector<uint8_t>& m_buffer;
};

// Once a socket has taken a frame sent with ZMQ_SNDMORE, ZeroMQ holds an open message and joins
// whatever is sent next to it; a message cannot be withdrawn. So the frames of a message whose
// send stopped part-way wait in `tail`, and go out before any frame of a later message: that
// message arrives late, but whole, and never merged with another.
bool finish_open_message(ISocket& socket, std::vector<zmq::message_t>& tail)
{
    while (!tail.empty()) {
        // Removed only once taken: a refusal or an exception leaves it first in line.
        if (!socket.send(tail.front(), tail.size() == 1 ? 0 : ZMQ_SNDMORE))
            return false;
        tail.erase(tail.begin());
    }
    return true;
}

// Copies the frames of message from index `first` on into tail.
void keep_tail(const PackedMessage& message, unsigned first, std::vector<zmq::message_t>& tail)
{
    unsigned index = 0;
    for_each_frame(message, [&](const uint8_t* bytes, size_t length, bool) {
        if (index++ >= first)
            tail.emplace_back(bytes, length);
        return true;
    });
    VORN_ERROR("Unable to send frame " << first + 1 << " of " << message.frame_count
                                       << " of a message; its remaining frames go out before any later message");
}

// True when the message went out whole. False when nothing of it was sent (an earlier message
// is still open, or its first frame was refused), or when its tail now waits in `tail`.
// A ZeroMQ exception passes through, with the tail kept the same way.
bool send_message(ISocket& socket, std::vector<zmq::message_t>& tail, const PackedMessage& message)
{
    if (message.frame_count == 0)
        return true;
    if (!finish_open_message(socket, tail))
        return false;
    unsigned sent = 0;
    bool ok = true;
    try {
        // Each frame is copied straight from the decoded bytes, so a batch costs no
        // intermediate message objects.
        for_each_frame(message, [&](const uint8_t* bytes, size_t length, bool last) {
            zmq::message_t frame(bytes, length);
            ok = socket.send(frame, last ? 0 : ZMQ_SNDMORE);
            sent += ok ? 1 : 0;
            return ok;
        });
    } catch (...) {
        if (sent > 0)
            keep_tail(message, sent, tail);
        throw;
    }
    if (!ok && sent > 0)
        keep_tail(message, sent, tail);
    return ok;
}

} // namespace

void ZmqDecompressor::handle_decompression(zmq::multipart_t& batch)
{
    // Identity, metadata and block: anything shorter is not a batch.
    if (batch.size() <= 2)
        return;
    const zmq::message_t& metadata = batch[1];
    if (!m_metadata->deserialize(metadata.data<uint8_t>(), metadata.size())) {
        VORN_ERROR("Unable to deserialize metadata");
        return;
    }
    zmq::message_t& block = batch[2];
    m_compressed_bytes_count.fetch_add(block.size());

    BufferTrim trim(m_packed);
    const int code = decompress(block, m_packed);
    if (code != 0) {
        VORN_ERROR("Error " << code << ": unable to decompress message with identity " << batch[0].to_string_view());
        return;
    }
    m_decompressed_bytes_count.fetch_add(m_packed.size());

    // Each message is sent as soon as it has been checked whole.
    const uint8_t* const data = m_packed.data();
    const size_t end = m_packed.size();
    uint64_t messages = 0;
    size_t p = 0;
    while (p < end) {
        PackedMessage message;
        const size_t next = check_message(data, end, p, message);
        if (next == 0)
            break;
        p = next;
        ++messages;
        m_unpacked_bytes_count.fetch_add(message.frame_bytes);
        if (!send_message(*m_socket, m_open_tail, message))
            VORN_ERROR("Unable to send message");
    }
    m_packed_message_count.fetch_add(1);
    m_unpacked_message_count.fetch_add(messages);
}

int ZmqDecompressor::decompress(zmq::message_t& frame, std::vector<uint8_t>& out)
{
    return m_compressor->decompress(m_metadata, frame.data<uint8_t>(), frame.size(), out);
}

void ZmqDecompressor::unpack(std::vector<uint8_t>& packed, std::vector<zmq::multipart_t>& messages)
{
    messages.clear();
    const uint8_t* const data = packed.data();
    const size_t end = packed.size();
    size_t p = 0;
    while (p < end) {
        PackedMessage message;
        const size_t next = check_message(data, end, p, message);
        if (next == 0)
            return;
        p = next;
        zmq::multipart_t& out = messages.emplace_back();
        for_each_frame(message, [&](const uint8_t* bytes, size_t length, bool) {
            out.addmem(bytes, length);
            return true;
        });
        m_unpacked_bytes_count.fetch_add(message.frame_bytes);
    }
}

float ZmqDecompressor::get_compression_ratio() const
{
    return static_cast<float>(m_compressed_bytes_count.load()) / static_cast<float>(m_decompressed_bytes_count.load());
}

float ZmqDecompressor::get_packing_ratio() const
{
    return static_cast<float>(m_decompressed_bytes_count.load()) / static_cast<float>(m_unpacked_bytes_count.load());
}

float ZmqDecompressor::get_overall_ratio() const
{
    return static_cast<float>(m_compressed_bytes_count.load()) / static_cast<float>(m_unpacked_bytes_count.load());
}

float ZmqDecompressor::get_messages_per_batch_average() const
{
    return static_cast<float>(m_unpacked_message_count.load()) / static_cast<float>(m_packed_message_count.load());
}

void ZmqDecompressor::reset_stats()
{
    m_compressed_bytes_count.store(0);
    m_decompressed_bytes_count.store(0);
    m_unpacked_bytes_count.store(0);
    m_packed_message_count.store(0);
    m_unpacked_message_count.store(0);
}

} // namespace qmx
