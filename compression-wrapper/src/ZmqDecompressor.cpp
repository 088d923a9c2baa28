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
    m_socket->close();
}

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

    std::vector<uint8_t> packed;
    const int code = decompress(block, packed);
    if (code != 0) {
        VORN_ERROR("Error " << code << ": unable to decompress message with identity " << batch[0].to_string_view());
        return;
    }
    m_decompressed_bytes_count.fetch_add(packed.size());

    std::vector<zmq::multipart_t> messages;
    unpack(packed, messages);
    m_packed_message_count.fetch_add(1);
    m_unpacked_message_count.fetch_add(messages.size());

    for (zmq::multipart_t& message : messages) {
        if (!m_socket->send(message, 0))
            VORN_ERROR("Unable to send message");
    }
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
        const size_t first_byte = p;
        const unsigned frame_count = data[p++];
        zmq::multipart_t message;
        uint64_t message_bytes = 0;
        for (unsigned frame = 0; frame < frame_count; ++frame) {
            // Every length is checked against what is left before it is trusted.
            if (end - p < 2) {
                VORN_ERROR("Dropping message at offset " << first_byte << " of a packed batch of " << end
                                                         << " bytes: the length of frame " << frame + 1 << " of "
                                                         << frame_count << " is cut off");
                return;
            }
            const size_t length = static_cast<size_t>(data[p]) | (static_cast<size_t>(data[p + 1]) << 8);
            p += 2;
            if (end - p < length) {
                VORN_ERROR("Dropping message at offset " << first_byte << " of a packed batch of " << end
                                                         << " bytes: frame " << frame + 1 << " of " << frame_count
                                                         << " needs " << length << " bytes, " << end - p
                                                         << " are left");
                return;
            }
            message.addmem(data + p, length);
            message_bytes += length;
            p += length;
        }
        m_unpacked_bytes_count.fetch_add(message_bytes);
        messages.push_back(std::move(message));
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
