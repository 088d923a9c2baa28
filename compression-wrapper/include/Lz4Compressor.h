// Batches compressed as one block of the LZ4 block format.
#pragma once

#include "ICompressor.h"

namespace qmx {

class Lz4Compressor : public ICompressor {
public:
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
    // there. A block that yields less, a malformed block, and an announced size the block could
    // not hold (see the .cpp) give CODEC_FAILED.
    int decompress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data, size_t size,
                   std::vector<uint8_t>& out) override;

private:
    int m_acceleration = 1;
};

} // namespace qmx
