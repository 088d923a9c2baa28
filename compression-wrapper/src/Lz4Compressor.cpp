#include "Lz4Compressor.h"

#include "vorn_log.h"

#include <lz4.h>

#include <cstdint>
#include <limits>

namespace qmx {

namespace {

// Each byte of an LZ4 block expands to at most 255 bytes (a match length is extended 255 at a
// time), so a larger announced size cannot be honest and would only make us allocate it.
constexpr uint64_t MAX_EXPANSION = 255;
constexpr uint64_t MAX_BLOCK_SIZE = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

} // namespace

std::shared_ptr<ICompressionMetadata> Lz4Compressor::create_metadata()
{
    return std::make_shared<Lz4Metadata>();
}

int Lz4Compressor::compress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data, size_t size,
                            std::vector<uint8_t>& out)
{
    auto* lz4_metadata = dynamic_cast<Lz4Metadata*>(metadata.get());
    if (lz4_metadata == nullptr)
        return BAD_METADATA;
    if (size > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
        return CODEC_FAILED;
    const int bound = LZ4_compressBound(static_cast<int>(size));
    out.resize(static_cast<size_t>(bound));
    const int written = LZ4_compress_fast(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                          static_cast<int>(size), bound, m_acceleration);
    if (written <= 0)
        return CODEC_FAILED;
    out.resize(static_cast<size_t>(written));
    lz4_metadata->set_uncompressed_size(size);
    return SUCCESS;
}

int Lz4Compressor::decompress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data, size_t size,
                              std::vector<uint8_t>& out)
{
    auto* lz4_metadata = dynamic_cast<Lz4Metadata*>(metadata.get());
    if (lz4_metadata == nullptr)
        return BAD_METADATA;
    const uint64_t expected = lz4_metadata->get_uncompressed_size();
    // Checked before anything is allocated: the size comes from the wire.
    if (size > MAX_BLOCK_SIZE || expected > MAX_UNCOMPRESSED_SIZE || expected > MAX_EXPANSION * size) {
        VORN_ERROR("Refusing LZ4 block of " << size << " bytes that announces " << expected
                                            << " uncompressed bytes");
        return CODEC_FAILED;
    }
    out.resize(static_cast<size_t>(expected));
    if (expected == 0)
        return SUCCESS;
    const int target = static_cast<int>(expected);
    // Decodes at most target bytes: a block holding more is cut there.
    const int decoded = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(data),
                                                    reinterpret_cast<char*>(out.data()), static_cast<int>(size),
                                                    target, target);
    if (decoded < 0 || decoded < target)
        return CODEC_FAILED;
    return SUCCESS;
}

} // namespace qmx
