#pragma once

#include "private/ChannelOptions.h"
#include "private/IDataQueue.h"
#include "private/Message.h"
#include "private/NotifyQueue.h"
#include "private/ServerMessages.h"
#include "private/ZmqComponent.h"
#include "private/ZmqOptions.h"

#include "MD_Message.h"

#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>

namespace qmx {
class TimerManager;
}

namespace Korvane::Datafeed {

// Receives the data that the server replays for a recovery request: an XSUB on the server's
// recovery endpoint, subscribed to the one-time topic of each granted recovery. Updates are
// decoded into records and queued for the collector (this is the recovery data source); the
// channel counts them per one-time topic and hands the engine each RECOVERY_COMPLETE with the
// number it received, so the engine can compare it with the number the server announced.
//
// Server messages: [one-time topic, separator byte, topic][header][payload]; the header's low
// nibble is 0 for an update (payload: the encoded market-data message) and 1 for the end of a
// recovery (payload: the server's count, uint32).
//
// Requests: 0 connect [address], 1 disconnect [address], 2 subscribe [one-time topic],
// 3 unsubscribe [one-time topic]. Unsubscribing is how the engine abandons a recovery: its
// count is forgotten with it.
//
// Threads: the component thread owns the XSUB and the counts and calls the server-message
// callback; the collector's thread takes the records (get_fd, swap); a monitor thread reports
// the XSUB's connection state.
class RecoveryChannel : public ZmqComponent, public IDataQueue {
public:
    // The one-time topic in front of every update's topic, and the separator after it.
    static constexpr size_t ONE_TIME_TOPIC_LENGTH = 36;

    // Opens no socket and no pipe. Throws std::invalid_argument without a timer manager.
    explicit RecoveryChannel(const ChannelOptions& options);
    ~RecoveryChannel() override;

    int get_fd() const override;
    bool swap(std::queue<std::unique_ptr<Message>>& out) override;

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    void on_recovery_message(zmq::multipart_t& message);
    void on_update(zmq::multipart_t& message);
    void on_complete(zmq::multipart_t& message);
    Error connect_server(const std::string& address);
    Error disconnect_server(const std::string& address);

    ServerMessageCallback m_server_message_callback;
    ConnectionCallback m_connection_callback;
    std::shared_ptr<qmx::ISocket> m_sub_socket;
    std::thread m_monitor_thread;
    std::shared_ptr<qmx::ISocketMonitor> m_monitor;
    // Updates received so far, by the one-time topic of their recovery. Touched on the
    // component thread only.
    std::map<std::string, unsigned int> m_message_counts;
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
    NotifyQueue<std::unique_ptr<Message>> m_notify_queue;
    ZmqOptions m_socket_options;
    // The channel's own pools: records it decodes give their storage back here.
    MD::MD_Message::Allocator m_allocator;
    MsgHeader m_header;
};

} // namespace Korvane::Datafeed
