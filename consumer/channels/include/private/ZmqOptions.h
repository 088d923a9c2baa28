#pragma once

#include "Lz4Compressor.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace qmx {
class ISocket;
}

namespace Korvane::Datafeed {

// The largest frame each kind of the consumer's network sockets takes from a server
// (ZMQ_MAXMSGSIZE). ZeroMQ reads the size a frame announces before anything else of it and drops
// the connection of a peer that announces more, so an oversized frame costs no memory here.
//
// The control channel carries ids, codes, keys and topics of a few dozen bytes each, and the
// contents of a file the consumer asked for, of which the field map is the one it asks for: at
// most 65,536 field ids at a few dozen bytes a line.
constexpr int64_t MAX_DOWNLOADED_FILE_SIZE = 8 * 1024 * 1024;
constexpr int64_t MAX_CONTROL_FRAME_SIZE = MAX_DOWNLOADED_FILE_SIZE;
// The data channels carry single market-data messages and compressed batches; the largest frame
// is the LZ4 block of a batch announcing the most the relay unpacks, when its content did not
// compress (LZ4 then adds 1/255 of the input and 16 bytes).
constexpr int64_t MAX_DATA_FRAME_SIZE = static_cast<int64_t>(qmx::Lz4Compressor::MAX_UNCOMPRESSED_SIZE +
                                                             qmx::Lz4Compressor::MAX_UNCOMPRESSED_SIZE / 255 + 16);

// The socket settings that the consumer options give the channels' network sockets. A setting
// the options leave unset stays unset here and is not applied, so ZeroMQ's own default holds.
struct ZmqOptions {
    std::optional<int32_t> high_watermark;
    std::optional<int32_t> heartbeat_interval_ms;
    std::optional<int32_t> heartbeat_timeout_ms;
    std::optional<int32_t> heartbeat_ttl_ms;
    // Not a consumer option: each channel sets the bound of its own kind before it applies these.
    std::optional<int64_t> max_frame_size;

    // Sets each present setting on the socket: the high-water mark both ways, the ZMTP
    // heartbeat interval, the heartbeat time-out (also as the TCP retransmission limit, so a
    // dead peer is noticed by the kernel as soon as by ZMTP), the heartbeat time-to-live and the
    // largest frame taken from a peer.
    // A refused option throws the messaging layer's zmq::error_t.
    void apply(const std::shared_ptr<qmx::ISocket>& socket) const;
};

} // namespace Korvane::Datafeed
