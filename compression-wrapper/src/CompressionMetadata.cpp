#include "ICompressor.h"

namespace qmx {

namespace {

// The metadata frame is little-endian on the wire whatever the host's order.
void put_le64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

} // namespace

// The length test uses size() of the most derived class, so a derived object never writes half
// of itself.
bool GenericMetadata::serialize(uint8_t* out, size_t len) const
{
    if (len < size())
        return false;
    put_le64(out, static_cast<uint64_t>(oldest_timestamp));
    return true;
}

bool GenericMetadata::deserialize(const uint8_t* in, size_t len)
{
    if (len < size())
        return false;
    oldest_timestamp = static_cast<int64_t>(get_le64(in));
    return true;
}

bool Lz4Metadata::serialize(uint8_t* out, size_t len) const
{
    return GenericMetadata::serialize(out, len) && serialize_self(out + GenericMetadata::size(), len - GenericMetadata::size());
}

bool Lz4Metadata::deserialize(const uint8_t* in, size_t len)
{
    return GenericMetadata::deserialize(in, len) &&
           deserialize_self(in + GenericMetadata::size(), len - GenericMetadata::size());
}

bool Lz4Metadata::serialize_self(uint8_t* out, size_t len) const
{
    if (len < size_self())
        return false;
    put_le64(out, uncompressed_size);
    return true;
}

bool Lz4Metadata::deserialize_self(const uint8_t* in, size_t len)
{
    if (len < size_self())
        return false;
    uncompressed_size = get_le64(in);
    return true;
}

} // namespace qmx
