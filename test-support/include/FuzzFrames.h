#pragma once

// The byte form in which the server-message fuzz target receives a multipart, shared with the
// test that keeps its seed corpus in step with the unit tests' messages:
//   byte 0       frame count (taken modulo 16)
//   each frame   a length byte and that many bytes; a length byte 255 is followed by a 2-byte
//                little-endian length instead, so frames of up to 65535 bytes can be reached
// Input that ends early gives fewer or shorter frames rather than being refused, so every byte
// string is a multipart.

#include <zmq_addon.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_frames {

inline std::string encode(const std::vector<std::string>& frames)
{
    std::string out(1, static_cast<char>(frames.size() % 16));
    for (const std::string& frame : frames) {
        if (frame.size() < 255) {
            out += static_cast<char>(frame.size());
        } else {
            out += static_cast<char>(255);
            out += static_cast<char>(frame.size() & 0xFF);
            out += static_cast<char>((frame.size() >> 8) & 0xFF);
        }
        out += frame;
    }
    return out;
}

inline zmq::multipart_t decode(const uint8_t* data, size_t size)
{
    zmq::multipart_t message;
    if (size == 0)
        return message;
    const size_t count = data[0] % 16;
    size_t pos = 1;
    for (size_t i = 0; i < count && pos < size; ++i) {
        size_t length = data[pos++];
        if (length == 255) {
            length = 0;
            if (pos < size)
                length = data[pos++];
            if (pos < size)
                length |= static_cast<size_t>(data[pos++]) << 8;
        }
        if (length > size - pos)
            length = size - pos;
        message.addmem(data + pos, length);
        pos += length;
    }
    return message;
}

} // namespace fuzz_frames
