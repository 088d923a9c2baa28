#pragma once

// Reading the frames that the data channels (subscriber, worker, recovery) pass along: the
// server's header frame, the receive time a subscriber appends, and the topic hash that picks a
// worker. Header-only so that every channel reads them the one way.

#include "private/ServerMessages.h"

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace Korvane::Datafeed::ChannelFrames {

// Byte 0 is version and type; bytes 1 to 8 the send time, big-endian.
constexpr size_t HEADER_SIZE = 9;

// Reads a header frame. A frame of 1 to 8 bytes still gives version and type with send time 0:
// servers that stamp no time send a short header, and that is not worth a log line per
// message. False, without a log line, only for an empty frame.
inline bool read_header(const zmq::message_t& frame, MsgHeader& out)
{
    if (frame.size() == 0)
        return false;
    const auto* bytes = frame.data<unsigned char>();
    out.version = bytes[0] >> 4;
    out.type = bytes[0] & 0x0F;
    uint64_t ns = 0;
    if (frame.size() >= HEADER_SIZE) {
        // Assembled unsigned so that no bit reaches the sign early.
        for (size_t i = 1; i < HEADER_SIZE; ++i)
            ns = (ns << 8) | bytes[i];
    }
    out.timestamp = static_cast<int64_t>(ns);
    return true;
}

// Nanoseconds since the Unix epoch on the system clock, as receive times are kept.
inline uint64_t now_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The receive time frame travels inside the process only, so in host byte order. A frame of
// another size gives 0 (time unknown).
inline uint64_t read_receive_time(const zmq::message_t& frame)
{
    uint64_t value = 0;
    if (frame.size() == sizeof value)
        std::memcpy(&value, frame.data(), sizeof value);
    return value;
}

// The worker choice: Boost's hash_range over the bytes as unsigned char, seed 0, 64-bit. Fixed
// here rather than taken from Boost so that a Boost upgrade cannot move topics between workers
// (a snapshot image and the live updates of its topic must meet in one worker).
inline uint64_t topic_hash(const void* data, size_t size)
{
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t h = 0;
    for (size_t i = 0; i < size; ++i) {
        uint64_t k = bytes[i];
        k *= m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
        h += 0xe6546b64;
    }
    return h;
}

// A snapshot update's topic frame: the 36-character one-time topic, one separator byte, then
// the topic. A frame of 37 bytes or fewer carries no topic past the separator.
constexpr size_t ONE_TIME_TOPIC_SIZE = 36;
constexpr size_t SNAPSHOT_TOPIC_OFFSET = ONE_TIME_TOPIC_SIZE + 1;

} // namespace Korvane::Datafeed::ChannelFrames
