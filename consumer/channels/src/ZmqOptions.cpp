#include "private/ZmqOptions.h"

#include "ISocket.h"

namespace Korvane::Datafeed {

namespace {

void set_int(const std::shared_ptr<qmx::ISocket>& socket, int option, int32_t value)
{
    // ZeroMQ reads every one of these options as a C int.
    const int as_int = value;
    socket->setsockopt(option, &as_int, sizeof as_int);
}

} // namespace

void ZmqOptions::apply(const std::shared_ptr<qmx::ISocket>& socket) const
{
    if (high_watermark) {
        set_int(socket, ZMQ_RCVHWM, *high_watermark);
        set_int(socket, ZMQ_SNDHWM, *high_watermark);
    }
    if (heartbeat_interval_ms)
        set_int(socket, ZMQ_HEARTBEAT_IVL, *heartbeat_interval_ms);
    if (heartbeat_timeout_ms) {
        set_int(socket, ZMQ_HEARTBEAT_TIMEOUT, *heartbeat_timeout_ms);
        set_int(socket, ZMQ_TCP_MAXRT, *heartbeat_timeout_ms);
    }
    if (heartbeat_ttl_ms)
        set_int(socket, ZMQ_HEARTBEAT_TTL, *heartbeat_ttl_ms);
    if (max_frame_size) {
        // ZeroMQ reads this one as an int64_t.
        const int64_t bound = *max_frame_size;
        socket->setsockopt(ZMQ_MAXMSGSIZE, &bound, sizeof bound);
    }
}

} // namespace Korvane::Datafeed
