#pragma once

// The baseline of a stream benchmark: a plain XPUB (no drop) to an XSUB over loopback TCP, in one
// process, sending given frames [topic][9-byte header][body] with nothing else to do. The sender
// stamps each header with the wall clock just before it sends, as the replay server stamps its
// own, and the receiver reads the stamp and the sequence field of each body, so its work per
// message matches a plain client of the server.

#include "latency_histogram.h"
#include "stream_client.h"

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

struct RawFrame {
    std::string topic;
    std::string body;
};

struct RawResult {
    // Messages per second from the first received to the last.
    double rate = 0;
    // Wall clock at receipt minus the header's send time.
    LatencyHistogram latency;
};

inline RawResult raw_stream(const std::vector<RawFrame>& frames, uint64_t count, int hwm,
                            uint16_t sequence_field)
{
    RawResult result;
    if (frames.empty() || count == 0)
        return result;
    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::xpub);
    pub.set(zmq::sockopt::xpub_nodrop, 1);
    pub.set(zmq::sockopt::sndhwm, 5 * hwm);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:*");
    zmq::socket_t sub(context, zmq::socket_type::xsub);
    sub.set(zmq::sockopt::rcvhwm, hwm);
    sub.set(zmq::sockopt::linger, 0);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    sub.send(zmq::str_buffer("\x01"));
    receive(pub); // the subscription has arrived
    std::thread sender([&] {
        unsigned char header[HEADER_SIZE] = {0x10};
        try {
            for (uint64_t n = 0; n < count; ++n) {
                const RawFrame& f = frames[n % frames.size()];
                stamp_header(header, wall_ns());
                pub.send(zmq::buffer(f.topic), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore);
                pub.send(zmq::buffer(f.body), zmq::send_flags::none);
            }
        } catch (const zmq::error_t&) {
            // The context was shut down because the receiver gave up.
        }
    });
    std::chrono::steady_clock::time_point first;
    int64_t sequence_sum = 0;
    try {
        for (uint64_t n = 0; n < count; ++n) {
            zmq::multipart_t msg = n == 0 ? receive(sub) : zmq::multipart_t(sub);
            if (n == 0)
                first = std::chrono::steady_clock::now();
            if (msg.size() == 3) {
                result.latency.record(wall_ns() - header_send_time(msg[1]));
                sequence_sum += int_field(msg[2], sequence_field);
            }
        }
    } catch (...) {
        // The sender may wait on a full queue: closing the context below releases it.
        context.shutdown();
        sender.join();
        throw;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    sender.join();
    benchmark::DoNotOptimize(sequence_sum);
    result.rate = static_cast<double>(count) / seconds;
    return result;
}

} // namespace bench_support
