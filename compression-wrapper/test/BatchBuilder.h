// Builds compressed batches the way the live service sends them, for tests, the fuzz seeds and
// the benchmarks.
#pragma once

#include "Lz4Compressor.h"

#include <zmq_addon.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmx_test {

using Frames = std::vector<std::string>;

// Messages back to back: a frame count byte, then each frame as a 16-bit little-endian length
// and its bytes.
inline std::vector<uint8_t> pack(const std::vector<Frames>& messages)
{
    std::vector<uint8_t> packed;
    for (const Frames& message : messages) {
        packed.push_back(static_cast<uint8_t>(message.size()));
        for (const std::string& frame : message) {
            packed.push_back(static_cast<uint8_t>(frame.size() & 0xFF));
            packed.push_back(static_cast<uint8_t>(frame.size() >> 8));
            packed.insert(packed.end(), frame.begin(), frame.end());
        }
    }
    return packed;
}

inline std::vector<uint8_t> metadata_bytes(uint64_t uncompressed_size, int64_t oldest_timestamp = 0)
{
    qmx::Lz4Metadata metadata;
    metadata.set_uncompressed_size(uncompressed_size);
    metadata.set_oldest_timestamp(oldest_timestamp);
    std::vector<uint8_t> bytes(metadata.size());
    metadata.serialize(bytes.data(), bytes.size());
    return bytes;
}

// The LZ4 block of data, with the metadata that announces its size.
inline std::vector<uint8_t> compress(const std::vector<uint8_t>& data, std::vector<uint8_t>* metadata = nullptr)
{
    qmx::Lz4Compressor compressor;
    auto meta = compressor.create_metadata();
    std::vector<uint8_t> block;
    if (compressor.compress(meta, data.data(), data.size(), block) != 0)
        throw std::runtime_error("compression failed");
    if (metadata != nullptr) {
        metadata->resize(meta->size());
        meta->serialize(metadata->data(), metadata->size());
    }
    return block;
}

inline zmq::multipart_t make_batch(const std::string& identity, const std::vector<uint8_t>& metadata,
                                   const std::vector<uint8_t>& block)
{
    zmq::multipart_t batch;
    batch.addstr(identity);
    batch.addmem(metadata.data(), metadata.size());
    batch.addmem(block.data(), block.size());
    return batch;
}

// A well-formed batch of messages.
inline zmq::multipart_t make_batch(const std::vector<Frames>& messages, const std::string& identity = "publisher-1")
{
    std::vector<uint8_t> metadata;
    const std::vector<uint8_t> block = compress(pack(messages), &metadata);
    return make_batch(identity, metadata, block);
}

} // namespace qmx_test
