#pragma once

#include "private/ChannelOptions.h"
#include "private/IDataQueue.h"
#include "private/Message.h"
#include "private/MessageHandlerMap.h"
#include "private/MessageParser.h"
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

// Receives the snapshots that the application asks for apart from any subscription: an XSUB on
// the server's snapshot endpoint, subscribed to the one-time topic of each granted snapshot
// request. Images are decoded into records and queued for the collector (this is the
// out-of-band snapshot data source); the channel counts them per one-time topic and hands the
// engine the SNAPSHOT_COMPLETE or SNAPSHOT_ERROR that ends a request with the number it
// received.
//
// Server messages are parsed like the publishers' (topic frame, then the header): type 1 an
// image whose topic frame is the one-time topic, a separator byte and the image's topic; types
// 2 and 3 the end of a request. Anything else is logged and dropped.
//
// Requests: 0 connect [address], 1 disconnect [address], 2 subscribe [one-time topic],
// 3 unsubscribe [one-time topic]. Unsubscribing is how the engine abandons a request: its count
// is forgotten with it.
//
// Threads: the component thread owns the XSUB, the parser and the counts and calls the
// server-message callback; the collector's thread takes the records (get_fd, swap); a monitor
// thread reports the XSUB's connection state.
class OutOfBandSnapshotChannel : public ZmqComponent, public IDataQueue {
public:
    // The one-time topic in front of every image's topic, and the separator after it.
    static constexpr size_t ONE_TIME_TOPIC_LENGTH = 36;

    using Demux = MessageDemux<zmq::multipart_t&, ServerMessages::StreamingType, std::shared_ptr<ServerMessage>>;

    // Opens no socket and no pipe. Throws std::invalid_argument without a timer manager.
    explicit OutOfBandSnapshotChannel(const ChannelOptions& options);
    ~OutOfBandSnapshotChannel() override;

    int get_fd() const override;
    bool swap(std::queue<std::unique_ptr<Message>>& out) override;

protected:
    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

private:
    void handle_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update);
    void handle_final_message(const std::shared_ptr<FinalSnapshotMessage>& message);
    void handle_bad_message_type(const std::shared_ptr<ServerMessage>& message);
    Error connect_server(const std::string& address);
    Error disconnect_server(const std::string& address);

    ServerMessageCallback m_server_message_callback;
    ConnectionCallback m_connection_callback;
    std::shared_ptr<qmx::ISocket> m_sub_socket;
    std::thread m_monitor_thread;
    std::shared_ptr<qmx::ISocketMonitor> m_monitor;
    // Images received so far, by the one-time topic of their request. Touched on the component
    // thread only.
    std::map<std::string, unsigned int> m_image_counts;
    NotifyQueue<std::unique_ptr<Message>> m_notify_queue;
    // The channel's own pools: records it decodes give their storage back here.
    MD::MD_Message::Allocator m_allocator;
    std::shared_ptr<Demux> m_demux;
    std::string m_current_one_time_topic;
    ZmqOptions m_socket_options;
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
};

} // namespace Korvane::Datafeed
