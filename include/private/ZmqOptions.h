#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qmx {
class ISocket;
}

namespace Korvane::Datafeed {

// The socket settings that the consumer options give the channels' network sockets. A setting
// the options leave unset stays unset here and is not applied, so ZeroMQ's own default holds.
struct ZmqOptions {
    std::optional<int32_t> high_watermark;
    std::optional<int32_t> heartbeat_interval_ms;
    std::optional<int32_t> heartbeat_timeout_ms;
    std::optional<int32_t> heartbeat_ttl_ms;

    // Sets each present setting on the socket: the high-water mark both ways, the ZMTP
    // heartbeat interval, the heartbeat time-out (also as the TCP retransmission limit, so a
    // dead peer is noticed by the kernel as soon as by ZMTP) and the heartbeat time-to-live.
    // A refused option throws the messaging layer's zmq::error_t.
    void apply(const std::shared_ptr<qmx::ISocket>& socket) const;
};

} // namespace Korvane::Datafeed
