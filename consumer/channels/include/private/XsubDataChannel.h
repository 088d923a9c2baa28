#pragma once

#include "private/ChannelOptions.h"
#include "private/IDataQueue.h"
#include "private/Message.h"
#include "private/NotifyQueue.h"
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

// What the recovery and the out-of-band snapshot channels share: an XSUB on one server
// endpoint, subscribed to the one-time topic of each granted request, whose messages the
// subclass decodes into records for the collector (get_fd, swap) and counts per one-time topic.
//
// Requests: 0 connect [address], 1 disconnect [address], 2 subscribe [one-time topic],
// 3 unsubscribe [one-time topic]. Unsubscribing is how the engine ends a request, however it
// ended: the subclass forgets that topic's count with it, and the reply carries the count
// forgotten (uint32, host order) after the description.
//
// Threads: the component thread owns the XSUB and calls the subclass's handlers; the
// collector's thread takes the records; a monitor thread reports the XSUB's connection state.
// A subclass's destructor calls stop() first, since the component thread calls into it.
class XsubDataChannel : public ZmqComponent, public IDataQueue {
public:
    // The one-time topic in front of every message's topic, and the separator after it.
    static constexpr size_t ONE_TIME_TOPIC_LENGTH = 36;

    // The names a channel goes by: the component's ("RecoveryChannel"), in log lines
    // ("Recovery channel"), its socket's poll item ("RecoverySocket") and its notify queue's
    // ("recovery").
    struct Names {
        const char* component;
        const char* channel;
        const char* socket;
        const char* queue;
    };

    ~XsubDataChannel() override;

    int get_fd() const override;
    bool swap(RecordBatch& out) override;

    // Requester side: unsubscribes the one-time topic of a request that has ended, so that the
    // server stops sending it and a reconnect does not subscribe it again. `received` gets the
    // number of messages counted for it that no end message has reported yet (0 on failure).
    Error withdraw(const std::shared_ptr<qmx::ISocket>& socket, const std::string& one_time_topic,
                   unsigned& received);

protected:
    // Opens no socket and no pipe. Throws std::invalid_argument without a timer manager.
    XsubDataChannel(const Names& names, const ChannelOptions& options);

    void init() override;
    void close_sockets() override;
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    // One message from the XSUB, on the component thread.
    virtual void on_data_message(zmq::multipart_t& message) = 0;
    // The engine ended the request of this one-time topic: the count of its messages so far,
    // which is forgotten.
    virtual unsigned forget(const std::string& one_time_topic) = 0;
    // Takes the count of a one-time topic out of counts: 0 when it has none.
    static unsigned take_count(std::map<std::string, unsigned>& counts, const std::string& one_time_topic);

    ServerMessageCallback m_server_message_callback;
    NotifyQueue<std::unique_ptr<Message>> m_notify_queue;
    // The channel's own pools: records it decodes give their storage back here.
    // Private pools of this thread's decoded messages, made together so that each message
    // counts one shared reference for both.
    MD::MD_Message::Allocator m_allocator;

private:
    Error connect_server(const std::string& address);
    Error disconnect_server(const std::string& address);

    Names m_names;
    ConnectionCallback m_connection_callback;
    std::shared_ptr<qmx::TimerManager> m_timer_manager;
    ZmqOptions m_socket_options;
    std::shared_ptr<qmx::ISocket> m_sub_socket;
};

} // namespace Korvane::Datafeed
