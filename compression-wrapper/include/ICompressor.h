// Compression of batches of messages, and the metadata frame that travels in front of a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qmx {

class ICompressionMetadata {
public:
    virtual ~ICompressionMetadata() = default;
    // The serialised length.
    virtual size_t size() const = 0;
    // False, leaving out untouched, when len is shorter than size().
    virtual bool serialize(uint8_t* out, size_t len) const = 0;
    // False, leaving the object unchanged, when len is shorter than size(); bytes past size()
    // are ignored.
    virtual bool deserialize(const uint8_t* in, size_t len) = 0;
};

// Bytes 0-7: oldest_timestamp, signed 64-bit little-endian.
class GenericMetadata : public ICompressionMetadata {
public:
    void set_oldest_timestamp(int64_t timestamp) { oldest_timestamp = timestamp; }
    int64_t get_oldest_timestamp() const { return oldest_timestamp; }

    size_t size() const override { return 8; }
    bool serialize(uint8_t* out, size_t len) const override;
    bool deserialize(const uint8_t* in, size_t len) override;

protected:
    int64_t oldest_timestamp = 0;
};

// Bytes 8-15: uncompressed_size, unsigned 64-bit little-endian, the length of the packed batch.
class Lz4Metadata : public GenericMetadata {
public:
    void set_uncompressed_size(size_t size) { uncompressed_size = size; }
    uint64_t get_uncompressed_size() const { return uncompressed_size; }

    size_t size() const override { return GenericMetadata::size() + size_self(); }
    bool serialize(uint8_t* out, size_t len) const override;
    bool deserialize(const uint8_t* in, size_t len) override;

    size_t size_self() const { return 8; }
    bool serialize_self(uint8_t* out, size_t len) const;
    bool deserialize_self(const uint8_t* in, size_t len);

protected:
    uint64_t uncompressed_size = 0;
};

class ICompressor {
public:
    // Results of compress and decompress.
    static constexpr int SUCCESS = 0;
    static constexpr int CODEC_FAILED = -1;    // malformed or refused data; retrying cannot help
    static constexpr int BAD_METADATA = -2;    // metadata missing or of another compressor

    virtual ~ICompressor() = default;
    virtual std::shared_ptr<ICompressionMetadata> create_metadata() = 0;
    virtual int compress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data,
                         size_t size, std::vector<uint8_t>& out) = 0;
    virtual int decompress(const std::shared_ptr<ICompressionMetadata>& metadata, const uint8_t* data,
                           size_t size, std::vector<uint8_t>& out) = 0;
};

} // namespace qmx
