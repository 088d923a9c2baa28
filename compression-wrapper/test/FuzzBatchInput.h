// How a fuzz input becomes a batch: byte 0 is the length of the metadata frame, the bytes after
// it the metadata frame (cut to what is there), and the rest the compressed block. The identity
// frame is fixed. Shared by the fuzz target and the writer of its seeds.
#pragma once

#include <zmq_addon.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmx_test {

inline zmq::multipart_t batch_from_fuzz_input(const uint8_t* data, size_t size)
{
    zmq::multipart_t batch;
    batch.addstr("fuzz");
    if (size == 0) {
        batch.addmem(nullptr, 0);
        batch.addmem(nullptr, 0);
        return batch;
    }
    size_t metadata_length = data[0];
    if (metadata_length > size - 1)
        metadata_length = size - 1;
    batch.addmem(data + 1, metadata_length);
    batch.addmem(data + 1 + metadata_length, size - 1 - metadata_length);
    return batch;
}

inline std::vector<uint8_t> fuzz_input_from_batch(const std::vector<uint8_t>& metadata, const std::vector<uint8_t>& block)
{
    std::vector<uint8_t> input;
    input.push_back(static_cast<uint8_t>(metadata.size()));
    input.insert(input.end(), metadata.begin(), metadata.end());
    input.insert(input.end(), block.begin(), block.end());
    return input;
}

} // namespace qmx_test
