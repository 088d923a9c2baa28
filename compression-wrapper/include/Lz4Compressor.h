// Batches compressed as one block of the LZ4 block format.
#pragma once

#include "ICompressor.h"

namespace qmx {

class Lz4Compressor : public ICompressor {
public:
    // The most a batch may announce as its uncompressed size: 64 MiB. A packed message is at
    // most 1 + 255 * (2 + 65535) bytes, just under 16 MiB, so this holds four of the largest
    // messages the format can carry, while a batch of market data packs what a publisher
    // gathered in a moment and stays far below it. The size is read from the wire and the
    // buffer is made before decoding, so without a bound one batch could make us allocate and
    // zero-fill up to 2 GiB.
    static constexpr uint64_t MAX_UNCOMPRESSED_SIZE = 64 * 1024 * 1024;

    Lz4Compressor() = default;

    // LZ4's speed-up: 1 is its default; larger trades ratio for speed.
    void set_acceleration(int acceleration) { m_acceleration = acceleration; }
    int get_acceleration() const { return m_acceleration; }

    // A new Lz4Metadata.
    std::shared_ptr<ICompressionMetadata> create_metadata() override;
    // Compresses size bytes into out and records size as the uncompressed size; the oldest
    // timestamp is left to the caller.
    int compress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data, size_t size,
                 std::vector<uint8_t>& out) override;
    // Decodes exactly the metadata's uncompressed size into out; a block holding more is cut
    // there. A block that yields less, a malformed block, an announced size above
    // MAX_UNCOMPRESSED_SIZE and one the block could not hold (see the .cpp) give CODEC_FAILED;
    // the last two are refused before out is touched.
    int decompress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data, size_t size,
                   std::vector<uint8_t>& out) override;

private:
    int m_acceleration = 1;
};

} // namespace qmx
