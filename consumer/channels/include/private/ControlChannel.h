#pragma once

#include "private/ChannelOptions.h"
#include "private/ZmqComponent.h"
#include "private/ZmqOptions.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace qmx {
class TimerManager;
}

namespace Korvane::Datafeed {

// The consumer's one connection to the server's control port: a DEALER whose routing id is the
// session's connection id. It forwards the engine's requests to the server frame for frame,
// hands every server message to the engine, and when the server stays silent for the heartbeat
// time-out hands it one locally made Heartbeat marked as timed out.
//
// Requests: 0 connect [address][connection id], 1 disconnect [address], 4 encrypted and 9
// unencrypted request [request id][IV or empty][body], forwarded without blocking.
//
// Threads: the component thread owns the DEALER; a monitor thread reports its connection state
// to the connection callback; the timer manager's thread runs the heartbeat time-out, so the
// server-message callback is called from the component thread and from the timer thread.
class ControlChannel : public ZmqComponent {
public:
    // The queues of the DEALER hold this many messages each way, whatever the options say.
    static constexpr int32_t HIGH_WATERMARK = 10000;
    static constexpr std::chrono::seconds DEFAULT_HEARTBEAT_TIMEOUT{30};

    // Opens no socket. Throws std::invalid_argument without a timer manager.
    explicit ControlChannel(const ChannelOptions& options);
    ~ControlChannel() override;

    // Takes effect at the next re-arm of the timer (a server message or a connect).
    void set_heartbeat_timeout(std::chrono::seconds timeout);
    std::chrono::seconds get_heartbeat_timeout() const;
    // Milliseconds since the Unix epoch at which the server was last heard; 0 before that.
    int64_t get_last_message_time() const;

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    // What a timer handler may reach. The channel clears `channel` under `mutex` before its
    // members go, so a handler already queued on the timer thread finds nothing to call.
    struct HeartbeatGuard {
        std::mutex mutex;
        ControlChannel* channel = nullptr;
        // Bumped at every arm and cancel: a wait that completed just as the timer was re-armed
        // is stale and must not report a time-out.
        std::atomic<uint64_t> generation{0};
    };

    Error connect_server(const std::string& address, const std::string& routing_id);
    Error disconnect_server(const std::string& address);
    Error forward(int32_t type, zmq::multipart_t& request);
    void on_server_message(zmq::multipart_t& message);
    void reset_heartbeat_timer();
    void cancel_heartbeat_timer();
    void handle_heartbeat_timeout();

    ConnectionCallback m_connection_callback;
    ServerMessageCallback m_server_message_callback;
    std::shared_ptr<qmx::ISocket> m_server_socket;
    ZmqOptions m_socket_options;
    // Declared before the timer: the manager must outlive every timer made from it.
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
    std::shared_ptr<boost::asio::steady_timer> m_heartbeat_timer;
    std::shared_ptr<HeartbeatGuard> m_heartbeat_guard;
    // Written by engine threads, read by the component thread when it arms the timer.
    std::atomic<int64_t> m_heartbeat_timeout_sec{DEFAULT_HEARTBEAT_TIMEOUT.count()};
    // Written by the component thread, read by engine threads.
    std::atomic<int64_t> m_last_message_time_ms{0};
};

} // namespace Korvane::Datafeed
