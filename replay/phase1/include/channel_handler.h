// Base of every worker thread of the replay server.
//
// A handler owns its thread, its name and a private in-process stop endpoint. The threads share
// one in-process ZeroMQ context per phase and talk only through sockets in it. A derived class
// writes the thread body, channel_thread(), which follows one pattern:
//
//     void MyHandler::channel_thread()
//     {
//         log_thread_started();
//         zmq::socket_t inbound(*m_inproc_context, zmq::socket_type::pull);
//         inbound.bind(m_inbound_address);
//         zmq::socket_t shutdown;
//         bind_shutdown_socket(shutdown);
//         zmq::pollitem_t items[] = {{inbound.handle(), 0, ZMQ_POLLIN, 0},
//                                    {shutdown.handle(), 0, ZMQ_POLLIN, 0}};
//         while (m_keep_running) {
//             try {
//                 zmq::poll(items, 2, std::chrono::milliseconds(-1));
//                 if (items[SHUTDOWN].revents & ZMQ_POLLIN)
//                     break;                       // the stop frame is left unread
//                 if (items[INBOUND].revents & ZMQ_POLLIN)
//                     handle(inbound);
//             } catch (const zmq::error_t& e) {
//                 log_zmq_failure(e);              // one message lost, the loop goes on
//             }
//         }
//         inbound.close();
//         shutdown.close();
//         log_thread_ending();
//     }
//
//     MyHandler::~MyHandler() { stop(); }        // before the members the body uses go
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace zmq {
class context_t;
class socket_t;
} // namespace zmq

namespace replay {

class ChannelHandler {
public:
    ChannelHandler(std::string channel_name, std::shared_ptr<zmq::context_t> inproc_context,
                   int hwm);

    // A handler owns a running thread bound to this object.
    ChannelHandler(const ChannelHandler&) = delete;
    ChannelHandler& operator=(const ChannelHandler&) = delete;

    // Stops the thread as stop() does. A derived class must call stop() in its own destructor:
    // by the time this one runs, the derived members that the body uses are gone.
    virtual ~ChannelHandler();

    // Starts the thread, named after the handler. Called once per handler.
    virtual void start();
    // Wakes the thread through its stop endpoint and joins it; nothing happens when the
    // handler is not running. A ZeroMQ failure while signalling throws zmq::error_t and leaves
    // the thread unjoined (the destructor joins it).
    virtual void stop();

    const std::string& get_channel_name() const { return m_channel_name; }
    const std::string& get_shutdown_address() const { return m_shutdown_address; }

protected:
    // The thread body.
    virtual void channel_thread() = 0;

    // Creates socket as a PAIR in the in-process context and binds it to the stop endpoint;
    // it becomes readable when stop() is called. Throws zmq::error_t on failure.
    void bind_shutdown_socket(zmq::socket_t& socket);

    // The lines that open and close every thread body.
    void log_thread_started() const;
    void log_thread_ending() const;
    // ERROR "<name>: Failed to receive msg due to ZMQ exception: <what>".
    void log_zmq_failure(const std::exception& e) const;

    std::string m_channel_name;
    std::shared_ptr<zmq::context_t> m_inproc_context;
    std::string m_shutdown_address;
    int m_hwm;
    std::thread m_thread;
    // Written by the owner, read by the thread after every poll.
    std::atomic<bool> m_keep_running{false};
};

} // namespace replay
