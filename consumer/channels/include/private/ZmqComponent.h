#pragma once

#include "private/JsonMessages.h"
#include "private/SocketFactorySet.h"
#include "tickwire/Error.h"

#include "ISocket.h"
#include "ISocketMonitor.h"
#include "Poller.h"

#include <boost/uuid/uuid.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {
class EncryptionWrapper;
}

namespace Korvane::Datafeed {

// The base of every channel of the consumer: a thread of its own that polls the channel's
// sockets and an in-process ROUTER at the component's control address through which the
// engine's command thread sends it requests.
//
// A request, as the requester's DEALER sends it (the ROUTER sees the requester's identity in
// front):   [async flag, 1 byte: 0 wants a reply][type, int32 host order][the type's frames]
// A reply, sent only when the flag is 0:   [code, int32 host order][description][frames the
// handler pushed]. Numbers travel in host byte order: both ends live in one process.
class ZmqComponent {
public:
    // The numbers are fixed: they travel in the type frame.
    enum RequestType : int32_t {
        CONNECT = 0,              // [address][16-byte uuid]
        DISCONNECT = 1,           // [address]
        SUBSCRIBE = 2,            // [topic][int32 number][text], optionally [granted topic]
        UNSUBSCRIBE = 3,          // [topic][int32 number]
        ENCRYPTED_REQUEST = 4,    // [request id][IV][cipher text]
        SNAPSHOT_COMPLETE = 5,    // [one-time topic], the only asynchronous request
        SET_PENDING_SNAP = 6,     // [one-time topic][topic][uint32 capacity]
        UNSET_PENDING_SNAP = 7,   // [one-time topic]
        RESERVED = 8,             // no sender, no handler
        UNENCRYPTED_REQUEST = 9,  // [request id][empty frame][JSON text]
    };

    // How long a synchronous request waits for its reply when the requester's socket was given
    // no bound of its own, and when the engine's time-out is 0 ("no limit" for commands): a
    // component answers within one turn of its loop, so a longer silence means it is gone.
    static constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT{30};
    // How long one turn of the component's loop waits; it bounds how long a stop takes.
    static constexpr long POLL_TIMEOUT_MS = 1000;
    // Messages read from one ready socket before the poller looks at the others again.
    static constexpr size_t MAX_READS_PER_EVENT = 1000;

    // name is the class name ("ControlChannel", ...); the id text is name + the uuid's text.
    // Creates the poller; opens no socket and starts no thread.
    ZmqComponent(const std::string& name, boost::uuids::uuid id, const SocketFactorySet& factories);
    // Stops and joins the thread. Concrete components call stop() first in their own
    // destructors, so that the thread has ended before their members go.
    virtual ~ZmqComponent();

    // The thread and the poller's handlers hold this pointer.
    ZmqComponent(const ZmqComponent&) = delete;
    ZmqComponent& operator=(const ZmqComponent&) = delete;

    // Starts the thread and returns once it has bound the control address, run init() and
    // registered the control socket, so a request sent right after start() finds the ROUTER.
    // A failure of that set-up (a ZeroMQ error, an exception of init) ends the thread and is
    // rethrown here. Called once; a second call logs an ERROR and does nothing.
    void start();
    // request_stop() then join(). Does nothing when no thread runs; may be called twice.
    void stop();
    // Clears the running flag and wakes the poll without waiting: the thread leaves its loop
    // once the handlers of that poll have run. A consumer tells every component first and then
    // joins them, so that the components wind down together.
    void request_stop();
    // Waits for the thread to end (after request_stop). Never joins from the thread itself.
    void join();
    // Stops all components of a range (shared pointers, empty ones skipped), then joins them.
    template <class Range>
    static void stop_all(const Range& components)
    {
        for (const auto& component : components)
            if (component)
                component->request_stop();
        for (const auto& component : components)
            if (component)
                component->join();
    }

    boost::uuids::uuid get_id() const { return m_id; }
    const std::string& id_text() const { return m_id_text; }
    std::thread::id thread_id() const { return m_thread.get_id(); }
    // Expires when the component thread's body has returned: an id alone may belong to a later
    // thread once this one has been joined.
    std::weak_ptr<const void> thread_alive() const { return m_thread_alive; }
    const std::string& control_address() const { return m_control_address; }

    // Adds a socket and its handler to the poller; the handler then runs on the component
    // thread for each message read. A handler that throws loses that message only: the error
    // is logged and the thread goes on with the next.
    void register_poll_item(const std::string& name, std::shared_ptr<qmx::ISocket> socket,
                            std::function<void(zmq::multipart_t&)> handler);
    void unregister_poll_item(std::shared_ptr<qmx::ISocket> socket);

    // Reports the connection state of socket to connection_callback from a monitor thread of
    // the component's. Call from init, on the socket's own thread and before its first connect:
    // ZeroMQ reports a connection only to a monitor that watched the socket before it
    // connected, and the first connect comes as a request right after start() returns. The
    // monitor is told to stop with the component's sockets and joined when the component goes.
    void watch_connection(const std::shared_ptr<qmx::ISocket>& socket, std::function<void(bool)> connection_callback);

    // CONNECTED reports true, DISCONNECTED and CLOSED report false, on the monitor's thread.
    static void set_monitor_callbacks(std::shared_ptr<qmx::ISocketMonitor>& monitor,
                                      std::function<void(bool)> connection_callback);

    // Bounds every later synchronous request sent on the requester socket: timeout_sec seconds,
    // or DEFAULT_REQUEST_TIMEOUT when it is 0. Call on the thread that owns the socket.
    static void set_request_timeout(const std::shared_ptr<qmx::ISocket>& requester, unsigned timeout_sec);

    // The requester side, run on the requester's thread with its own DEALER against this
    // component. The request's frames are moved out. A synchronous request waits at most the
    // socket's bound (set_request_timeout, else DEFAULT_REQUEST_TIMEOUT) and then returns code
    // 14; the socket is disconnected from this component again on every path. On success of a
    // synchronous request, reply receives the frames after the description.
    Error issue_request(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                        zmq::multipart_t& request, zmq::multipart_t& reply, bool async);
    Error issue_request(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                        zmq::multipart_t& request);
    Error issue_request_async(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                              zmq::multipart_t& request);

    // Sender operations; each builds its frames and sends them synchronously, except
    // snapshot_complete.
    Error connect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address);
    Error connect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address,
                  boost::uuids::uuid id);
    Error disconnect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address);
    Error subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic);
    Error subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic,
                    int number, const std::string& text);
    // A one-time topic with the topic it grants.
    Error subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic,
                    int number, const std::string& text, const std::string& granted_topic);
    Error unsubscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic, int number);
    // Likewise, with the frames the component put in its reply.
    Error unsubscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic, int number,
                      zmq::multipart_t& reply);
    Error encrypted_request(const std::shared_ptr<qmx::ISocket>& socket, boost::uuids::uuid request_id,
                            const JsonMessages::JsonMessage& message,
                            const qmx::EncryptionWrapper& encryption);
    Error snapshot_complete(const std::shared_ptr<qmx::ISocket>& socket, const std::string& one_time_topic);
    Error set_pending_snap(const std::shared_ptr<qmx::ISocket>& socket, const std::string& one_time_topic,
                           const std::string& topic, unsigned capacity);
    Error unset_pending_snap(const std::shared_ptr<qmx::ISocket>& socket, const std::string& one_time_topic);
    Error unencrypted_request(const std::shared_ptr<qmx::ISocket>& socket, boost::uuids::uuid request_id,
                              const JsonMessages::JsonMessage& message);

    // The frames of a request as its ERROR line shows them: per frame a line break, the size in
    // at least three zero-padded digits in brackets, a blank and the content, which is
    // "... (too big to print)" above 999 bytes, nothing for an empty frame, the characters
    // when every byte lies in 0x20..0x7F, else two lower-case hex digits a byte.
    static std::string dump_frames(const zmq::multipart_t& frames);

    // The int32 of a request's type frame (frame 0); false when the frame is missing or not
    // 4 bytes.
    static bool read_request_type(const zmq::multipart_t& request, int32_t& type);
    // The answer to a request of this type that came with too few frames.
    static Error wrong_args(int32_t type, size_t frames);

protected:
    // Component thread: make, configure, connect or bind and register the channel's sockets.
    virtual void init() = 0;
    // Component thread, after the loop: close the channel's sockets. Also runs after a failed
    // set-up, so it must cope with sockets that were never made.
    virtual void close_sockets() = 0;
    // Component thread, after every turn of the loop (at least once a poll time-out): for what a
    // channel does when its traffic pauses. Nothing by default.
    virtual void after_poll() {}
    // Component thread: one request, type frame first. Returns the outcome; may push reply
    // frames. An exception thrown here is answered as code 7 and logged like any error.
    virtual Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& reply);

    const SocketFactorySet& factories() const { return m_factories; }
    // The component thread's poller, for helpers that put sockets of their own on it.
    const std::shared_ptr<qmx::Poller>& poller() const { return m_poller; }

private:
    void run();
    void open_start_latch();
    void close_all_sockets();
    void on_control_message(zmq::multipart_t& request);

    std::string m_id_text;
    boost::uuids::uuid m_id;
    SocketFactorySet m_factories;
    std::shared_ptr<qmx::Poller> m_poller;
    std::atomic<bool> m_running{true};
    uint64_t m_start_count = 1;
    std::condition_variable m_start_condition;
    std::mutex m_start_mutex;
    std::string m_control_address;
    std::shared_ptr<qmx::ISocket> m_control_socket;
    // Set by the thread before it opens the latch when its set-up failed.
    std::exception_ptr m_start_error;
    std::shared_ptr<qmx::ISocketMonitor> m_monitor;
    std::thread m_monitor_thread;
    std::weak_ptr<const void> m_thread_alive;
    std::thread m_thread;
};

} // namespace Korvane::Datafeed
