// The relay that turns compressed batches back into messages. It is an in-process PAIR endpoint
// on its owner's poller: the owner connects a PAIR of its own to get_address() (with both
// high-water marks 0, since both ends are served by the one poller thread), forwards each batch
// to it, and receives every unpacked message back on that connection.
//
// A batch is a multipart: frame 0 an identity (shown only in error lines), frame 1 the
// compression metadata, frame 2 the compressed block; later frames are ignored. The packed
// batch is messages back to back, each a frame count N (1 byte) and N frames of a 16-bit
// little-endian length and that many bytes.
#pragma once

#include "ICompressor.h"
#include "ISocket.h"
#include "LockingUuidGenerator.h"
#include "Poller.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmx {

class ZmqDecompressor {
public:
    // Binds its PAIR socket and registers it on poller. ZeroMQ failures leave as zmq::error_t.
    ZmqDecompressor(const std::shared_ptr<ISocketFactory>& socket_factory, const std::shared_ptr<Poller>& poller,
                    const std::shared_ptr<ICompressor>& compressor);
    // Unregisters and closes the PAIR socket; the poller may go on polling its other sockets.
    ~ZmqDecompressor();

    ZmqDecompressor(const ZmqDecompressor&) = delete;
    ZmqDecompressor& operator=(const ZmqDecompressor&) = delete;

    const std::string& get_address() const { return m_address; }

    // One received batch: unpacks it and sends its messages back; unreadable batches are logged
    // at ERROR and dropped, messages of 2 frames or fewer ignored. A message whose send fails
    // after its first frame was taken is finished before anything else is sent (see the .cpp),
    // so no two messages ever reach the owner as one.
    void handle_decompression(zmq::multipart_t& batch);
    int decompress(zmq::message_t& frame, std::vector<uint8_t>& out);
    // Splits a packed batch into messages. A message cut short by the end of the batch is
    // dropped with an ERROR line; the complete ones before it are kept.
    void unpack(std::vector<uint8_t>& packed, std::vector<zmq::multipart_t>& messages);

    // Statistics; atomic, so any thread may read or reset them.
    uint64_t get_compressed_bytes_count() const { return m_compressed_bytes_count.load(); }
    uint64_t get_decompressed_bytes_count() const { return m_decompressed_bytes_count.load(); }
    uint64_t get_unpacked_bytes_count() const { return m_unpacked_bytes_count.load(); }
    uint64_t get_packed_message_count() const { return m_packed_message_count.load(); }
    uint64_t get_unpacked_message_count() const { return m_unpacked_message_count.load(); }
    // Each reads its two counters one after the other; a zero denominator gives infinity or NaN.
    float get_compression_ratio() const;
    float get_packing_ratio() const;
    float get_overall_ratio() const;
    float get_messages_per_batch_average() const;
    void reset_stats();

    // Bytes held between batches for decoding; a large batch's buffer is given back after it,
    // whether it was unpacked or refused.
    size_t get_buffer_capacity() const { return m_packed.capacity(); }

private:
    static LockingUuidGenerator s_id_generator;

    std::shared_ptr<Poller> m_poller;
    std::shared_ptr<ICompressor> m_compressor;
    std::shared_ptr<ICompressionMetadata> m_metadata;   // reused for every batch
    std::string m_address;
    std::shared_ptr<ISocket> m_socket;
    std::vector<uint8_t> m_packed;   // the decoded batch, reused from batch to batch
    // The frames not yet sent of a message whose first frames the socket already took.
    std::vector<zmq::message_t> m_open_tail;

    std::atomic<uint64_t> m_compressed_bytes_count{0};
    std::atomic<uint64_t> m_decompressed_bytes_count{0};
    std::atomic<uint64_t> m_unpacked_bytes_count{0};
    std::atomic<uint64_t> m_packed_message_count{0};
    std::atomic<uint64_t> m_unpacked_message_count{0};
};

} // namespace qmx
