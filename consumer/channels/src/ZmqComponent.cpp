/*
 * Gives each component a thread running a ZeroMQ poll loop with an inproc ROUTER control socket,
 * and lets other threads send it requests. start launches run, which binds the control socket,
 * calls the subclass's init and registers handlers, then opens a latch that start waits on, so
 * start-up errors reach start's caller. Requests go out through issue_request on the caller's own
 * socket as [async flag, type, arguments]; on_control_message answers on the component thread with
 * [code, description, extra frames], which issue_request turns back into an Error and a reply.
 * stop clears the running flag, wakes the poller and joins the thread, which closes its sockets as
 * it leaves.
 */
#include "private/ZmqComponent.h"

#include "private/RequestFrames.h"

#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Korvane::Datafeed {

namespace {

// dump_frames prints only the size of any frame longer than this.
constexpr size_t LARGEST_PRINTED_FRAME = 999;
// After a poll that threw, the loop waits this long before it polls again, so a poller that
// keeps failing does not spin the thread.
constexpr auto FAILED_POLL_PAUSE = std::chrono::milliseconds(100);

// Disconnects the requester from a component's control address when the request is over, on
// every path out of issue_request: a DEALER left connected to two components would share its
// later requests between them.
class DisconnectGuard {
public:
    DisconnectGuard(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address)
        : m_socket(socket), m_address(address)
    {
    }
    ~DisconnectGuard()
    {
        try {
            m_socket->disconnect(m_address);
        } catch (const zmq::error_t& e) {
            VORN_ERROR("Unable to disconnect requester from " << m_address << ": " << e.what());
        }
    }
    DisconnectGuard(const DisconnectGuard&) = delete;
    DisconnectGuard& operator=(const DisconnectGuard&) = delete;

private:
    // These are references, not copies, so the socket and address must outlive the guard; in
    // issue_request they are its own parameter and a member.
    const std::shared_ptr<qmx::ISocket>& m_socket;
    const std::string& m_address;
};

// Converts seconds to the int milliseconds that ZeroMQ takes: 0 selects DEFAULT_REQUEST_TIMEOUT, 5
// gives 5000, and anything above INT32_MAX ms, e.g. 4000000 s, is clamped to INT32_MAX.
int timeout_ms(unsigned timeout_sec)
{
    const auto bound = timeout_sec == 0 ? ZmqComponent::DEFAULT_REQUEST_TIMEOUT
                                        : std::chrono::seconds(timeout_sec);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    // ZeroMQ takes the bound as a C int.
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Sends and receives share one bound, so a requester waits at most that long for either step.
void set_bound(const std::shared_ptr<qmx::ISocket>& socket, int ms)
{
    socket->setsockopt(ZMQ_RCVTIMEO, &ms, sizeof ms);
    socket->setsockopt(ZMQ_SNDTIMEO, &ms, sizeof ms);
}

// The bound of the requester socket; a socket never given one gets the default, since ZeroMQ's
// own default is to wait for ever.
int ensure_bound(const std::shared_ptr<qmx::ISocket>& socket)
{
    // ZeroMQ reports -1 when there is no receive timeout. Only the receive timeout is read, but
    // both bounds are set together.
    int ms = -1;
    size_t length = sizeof ms;
    socket->getsockopt(ZMQ_RCVTIMEO, &ms, &length);
    if (ms < 0) {
        ms = timeout_ms(0);
        set_bound(socket, ms);
    }
    return ms;
}

} // namespace

// m_id_text (the name followed by the id) names the poller, the poll items and the inproc control
// address, so each component id gets its own control address.
ZmqComponent::ZmqComponent(const std::string& name, boost::uuids::uuid id, const SocketFactorySet& factories)
    : m_id_text(name + boost::uuids::to_string(id)),
      m_id(id),
      m_factories(factories),
      m_poller(std::make_shared<qmx::Poller>(m_id_text + "Poller", m_factories.poll_factory,
                                             MAX_READS_PER_EVENT, m_factories.socket_factory)),
      m_control_address("inproc://" + m_id_text + "ControlAddress")
{
}

ZmqComponent::~ZmqComponent()
{
    // Ends the component thread first, then stops the monitor and waits for its thread, which
    // holds its own references to the monitor and the watched socket.
    stop();
    if (m_monitor)
        m_monitor->stop();
    if (m_monitor_thread.joinable()) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Waiting for monitor thread to end");
        m_monitor_thread.join();
    }
}

void ZmqComponent::start()
{
    // A second start is only logged; it neither restarts the component nor throws.
    if (m_thread.joinable()) {
        VORN_ERROR(m_id_text << " was started already");
        return;
    }
    // The body owns the token and drops it as it returns, before the thread can be joined and
    // its id handed to a thread made later.
    auto alive = std::make_shared<int>(0);
    m_thread_alive = alive;
    m_thread = std::thread([this, alive = std::move(alive)] { run(); });
    {
        std::unique_lock<std::mutex> lock(m_start_mutex);
        // Blocks until run opens the latch, on success or failure. The mutex also makes
        // m_start_error, which the thread sets before opening the latch, visible here.
        m_start_condition.wait(lock, [this] { return m_start_count == 0; });
    }
    // On a start-up failure the thread returns right after opening the latch, so this join only
    // waits for that. The exception from init or the socket setup is then thrown to start's
    // caller.
    if (m_start_error) {
        m_running.store(false);
        m_thread.join();
        std::rethrow_exception(m_start_error);
    }
}

void ZmqComponent::stop()
{
    request_stop();
    join();
}

void ZmqComponent::request_stop()
{
    m_running.store(false);
    // After the flag: a poll woken before it would only start the next one.
    m_poller->interrupt();
}

void ZmqComponent::join()
{
    // Nothing to do for a component that was never started, or that is already joined or detached.
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Joining itself would throw; the thread is leaving its loop anyway.
        VORN_ERROR(m_id_text << " cannot wait for its own thread; detaching it");
        m_thread.detach();
        return;
    }
    m_thread.join();
}

// Counts the latch down once, never below zero, and wakes every waiter in start after the lock is
// released.
void ZmqComponent::open_start_latch()
{
    {
        std::lock_guard<std::mutex> lock(m_start_mutex);
        if (m_start_count > 0)
            --m_start_count;
    }
    m_start_condition.notify_all();
}

void ZmqComponent::run()
{
    try {
        // The control socket is created and bound on the component thread, which is the only
        // thread that reads, writes or closes it afterwards.
        m_control_socket = m_factories.socket_factory->create_shared(ZMQ_ROUTER);
        // Replies to a requester that has gone are worth nothing at shutdown.
        const int linger = 0;
        m_control_socket->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
        m_control_socket->setsockopt(ZMQ_ROUTING_ID, m_control_address);
        m_control_socket->bind(m_control_address);
        // init runs here on the component thread, after the bind and before the control handler is
        // registered; an exception from it or from the socket setup ends start-up.
        init();
        register_poll_item(m_id_text + "ControlSocket", m_control_socket,
                           [this](zmq::multipart_t& request) { on_control_message(request); });
    } catch (const std::exception& e) {
        VORN_ERROR(m_id_text << " could not start: " << e.what());
        m_start_error = std::current_exception();
    } catch (...) {
        VORN_ERROR(m_id_text << " could not start: unknown exception");
        m_start_error = std::current_exception();
    }
    // On failure the sockets are closed and the latch is still opened, or start would wait for
    // ever; the thread then returns without polling.
    if (m_start_error) {
        close_all_sockets();
        open_start_latch();
        return;
    }
    open_start_latch();

    while (m_running.load()) {
        try {
            // POLL_TIMEOUT_MS bounds each poll, so a cleared m_running is seen within that time
            // even if no interrupt arrives.
            m_poller->poll(POLL_TIMEOUT_MS);
        } catch (const std::exception& e) {
            VORN_ERROR(m_id_text << " failed to poll: " << e.what());
            std::this_thread::sleep_for(FAILED_POLL_PAUSE);
        }
        // after_poll runs after every poll, including one that threw.
        after_poll();
    }

    // The sockets are closed on the thread that used them, once the loop has seen m_running
    // cleared.
    close_all_sockets();
}

void ZmqComponent::close_all_sockets()
{
    // The monitor is told here, on the way out of the component thread, so that its thread ends
    // while the consumer's other components stop too, not when the destructor comes to it.
    if (m_monitor)
        m_monitor->stop();
    // Any exception while closing is logged and swallowed, so the thread still ends normally.
    try {
        if (m_control_socket)
            m_control_socket->close();
        close_sockets();
    } catch (const std::exception& e) {
        VORN_ERROR(m_id_text << " could not close its sockets: " << e.what());
    }
}

void ZmqComponent::watch_connection(const std::shared_ptr<qmx::ISocket>& socket,
                                    std::function<void(bool)> connection_callback)
{
    // Called from init on the component thread, so attach happens on the thread that owns the
    // socket; only start runs on the new monitor thread.
    m_monitor = m_factories.monitor_factory->create_shared();
    set_monitor_callbacks(m_monitor, std::move(connection_callback));
    bool watched = false;
    try {
        watched = m_monitor->attach(socket);
    } catch (const std::exception& e) {
        VORN_ERROR("Failed to start monitor: " << e.what());
    }
    // Without watching, the monitor thread would have to set it up on a socket this thread owns.
    if (!watched) {
        VORN_ERROR(m_id_text << ": connection events of the socket cannot be watched");
        return;
    }
    // The thread holds its own copies of the monitor and socket pointers, so neither is freed
    // while start runs; the destructor joins it.
    m_monitor_thread = std::thread([monitor = m_monitor, socket] {
        try {
            monitor->start(socket);
        } catch (const std::exception& e) {
            VORN_ERROR("Failed to start monitor: " << e.what());
        }
    });
}

void ZmqComponent::register_poll_item(const std::string& name, std::shared_ptr<qmx::ISocket> socket,
                                      std::function<void(zmq::multipart_t&)> handler)
{
    if (!handler) {
        // The poller refuses an empty handler with its own ERROR line.
        m_poller->add_socket(name, std::move(socket), std::move(handler));
        return;
    }
    // The poller catches only ZeroMQ's errors; anything else would end the component thread
    // because of one bad message.
    auto guarded = [this, name, handler = std::move(handler)](zmq::multipart_t& message) {
        try {
            handler(message);
        } catch (const std::exception& e) {
            VORN_ERROR(m_id_text << ": error in handler for " << name << ", message dropped: " << e.what());
        } catch (...) {
            VORN_ERROR(m_id_text << ": error in handler for " << name << ", message dropped: unknown exception");
        }
    };
    m_poller->add_socket(name, std::move(socket), qmx::Poller::MessageHandler(std::move(guarded)));
}

void ZmqComponent::unregister_poll_item(std::shared_ptr<qmx::ISocket> socket)
{
    m_poller->remove_socket(std::move(socket));
}

void ZmqComponent::set_monitor_callbacks(std::shared_ptr<qmx::ISocketMonitor>& monitor,
                                         std::function<void(bool)> connection_callback)
{
    // A connected event reports true; disconnected and closed events both report false. Each
    // lambda holds its own copy of the callback.
    monitor
        ->on_event_connected([connection_callback](const qmx::ISocketMonitor::Event&, const std::string&) {
            connection_callback(true);
        })
        .on_event_disconnected([connection_callback](const qmx::ISocketMonitor::Event&, const std::string&) {
            connection_callback(false);
        })
        .on_event_closed([connection_callback](const qmx::ISocketMonitor::Event&, const std::string&) {
            connection_callback(false);
        });
}

void ZmqComponent::set_request_timeout(const std::shared_ptr<qmx::ISocket>& requester, unsigned timeout_sec)
{
    // Once set, the bound is left alone by ensure_bound, so it holds for later issue_request calls
    // on that socket; 0 selects the default.
    set_bound(requester, timeout_ms(timeout_sec));
}

Error ZmqComponent::handle_control_message(zmq::multipart_t&, zmq::multipart_t&)
{
    // A component that does not override this answers every request with NoError and no extra
    // frames.
    return Error::NoError;
}

Error ZmqComponent::wrong_args(int32_t type, size_t frames)
{
    // For example, a command sent with only its type frame is reported as "Wrong number of args to
    // <type>: 1".
    return Error(Error::INVALID_ARGUMENT,
                 "Wrong number of args to " + std::to_string(type) + ": " + std::to_string(frames));
}

bool ZmqComponent::read_request_type(const zmq::multipart_t& request, int32_t& type)
{
    // The type frame must be exactly 4 bytes. It is copied in host byte order, which both ends
    // share because the control address is inproc.
    if (request.empty() || request[0].size() != sizeof(int32_t))
        return false;
    std::memcpy(&type, request[0].data(), sizeof type);
    return true;
}

// Renders frames for log lines. Each frame starts on a new line with its size as "[NNN] ", and a
// frame over 999 bytes shows only that size. A frame whose bytes all lie in 0x20–0x7F is written
// as text; any other frame is written as two lowercase hex digits per byte, e.g. bytes 0x01 0xAB
// become "01ab".
std::string ZmqComponent::dump_frames(const zmq::multipart_t& frames)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
        const zmq::message_t& frame = frames[i];
        const size_t size = frame.size();
        char head[32];
        // %03zu pads the size to three digits, e.g. a 5-byte frame gives "[005] ". An empty frame
        // gives only this header, since no byte fails the printable test.
        std::snprintf(head, sizeof head, "\n[%03zu] ", size);
        out += head;
        if (size > LARGEST_PRINTED_FRAME) {
            out += "... (too big to print)";
            continue;
        }
        const auto* bytes = frame.data<unsigned char>();
        bool printable = true;
        for (size_t b = 0; b < size && printable; ++b)
            printable = bytes[b] >= 0x20 && bytes[b] <= 0x7F;
        if (printable) {
            out.append(reinterpret_cast<const char*>(bytes), size);
        } else {
            for (size_t b = 0; b < size; ++b) {
                out += HEX[bytes[b] >> 4];
                out += HEX[bytes[b] & 0x0F];
            }
        }
    }
    return out;
}

void ZmqComponent::on_control_message(zmq::multipart_t& request)
{
    // Only issue_request writes to a control address, so these two frames are always there; a
    // request without them cannot be answered and is dropped.
    if (request.size() < 2) {
        VORN_ERROR("Control message without async flag sent to " << m_id_text << ", dropped");
        return;
    }
    // The ROUTER puts the requester's identity in front; it is kept to route the reply back.
    zmq::message_t identity = request.pop();
    zmq::message_t flag = request.pop();
    if (flag.size() != 1) {
        VORN_ERROR("Invalid async flag of " << flag.size() << " bytes sent to " << m_id_text
                                            << ", request dropped, request contents:" << dump_frames(request));
        return;
    }
    // A flag of 0 asks for a reply; issue_request sends 1 for async requests, which get no reply.
    const bool reply_wanted = *flag.data<uint8_t>() == 0;

    zmq::multipart_t reply;
    Error result = Error::NoError;
    // What remains is [type, arguments...] as issue_request sent them; a request with nothing
    // after the flag is a protocol error.
    if (request.empty()) {
        result = Error(Error::PROTOCOL_ERROR, "Empty control message sent to " + m_id_text);
    } else {
        try {
            result = handle_control_message(request, reply);
        } catch (const std::exception& e) {
            result = Error(Error::PROTOCOL_ERROR, "Exception handling control message: " + std::string(e.what()));
            // A handler that threw may already have added frames; they are dropped so the reply
            // carries only the error.
            reply.clear();
        } catch (...) {
            result = Error(Error::PROTOCOL_ERROR, "Exception handling control message: unknown exception");
            reply.clear();
        }
    }

    // Errors are logged even for async requests, whose caller never sees them.
    if (result != Error::NoError) {
        VORN_ERROR("Error " << static_cast<int>(result.code()) << " for " << m_id_text
                            << " trying to process control message: " << result.description()
                            << ", request contents:" << dump_frames(request));
    }

    if (!reply_wanted)
        return;
    // pushstr and pushtyp add at the front, so the frames sent are [identity, code, description,
    // handler's frames...]; the ROUTER uses and strips the identity.
    reply.pushstr(result.description());
    reply.pushtyp<int32_t>(static_cast<int32_t>(result.code()));
    reply.push(std::move(identity));
    // A ROUTER drops a reply to a requester that has gone instead of blocking.
    (void)m_control_socket->send(reply, 0);
}

// Runs on the caller's thread with the caller's socket. Unless async is set, it waits until the
// component thread has answered or the bound runs out.
Error ZmqComponent::issue_request(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                                  zmq::multipart_t& request, zmq::multipart_t& reply, bool async)
{
    const std::string type_text = std::to_string(static_cast<int32_t>(type));
    try {
        // The bound is set before connect, so even the first request on a socket cannot wait for
        // ever; bound_ms is kept for the timeout message.
        const int bound_ms = ensure_bound(socket);
        socket->connect(m_control_address);
        // Declared after connect, so the disconnect runs only once connect has succeeded. It then
        // runs on every return and on a ZeroMQ exception.
        DisconnectGuard guard(socket, m_control_address);

        zmq::multipart_t message;
        message.addtyp<uint8_t>(async ? 1 : 0);
        message.addtyp<int32_t>(static_cast<int32_t>(type));
        // Frames are moved out of request, which is left empty once this loop has run.
        while (!request.empty())
            message.add(request.pop());
        if (!socket->send(message, 0))
            return Error(Error::PROTOCOL_ERROR, "Unable to send " + type_text + " request");
        // An async request reports only that it was sent; the guard disconnects straight away, and
        // the component's result is only logged.
        if (async)
            return Error::NoError;

        zmq::multipart_t answer;
        if (!socket->recv(answer, 0)) {
            return Error(Error::TIMED_OUT, "No reply to " + type_text + " request from " + m_id_text +
                                               " within " + std::to_string(bound_ms) + " ms");
        }
        if (answer.size() < 2)
            return Error(Error::UNHANDLED_REQUEST, "Too few frames returned by " + m_id_text);
        zmq::message_t code_frame = answer.pop();
        int32_t code = 0;
        // Only on_control_message answers, and it always writes 4 bytes; a shorter frame is
        // read as far as it goes.
        std::memcpy(&code, code_frame.data(), std::min(code_frame.size(), sizeof code));
        const std::string description = answer.popstr();
        // reply is cleared and then takes the frames after code and description, such as the
        // uint32 count of an unsubscribe answer.
        reply.clear();
        while (!answer.empty())
            reply.add(answer.pop());
        // The component's code and description become this call's result, so a handler's error
        // reaches the caller unchanged.
        return Error(static_cast<Error::ErrorCode>(code), description);
    } catch (const zmq::error_t& e) {
        // Only ZeroMQ errors are caught; any other exception propagates to the caller.
        return Error(Error::PROTOCOL_ERROR, "Unable to issue " + type_text + " request: " + e.what());
    }
}

Error ZmqComponent::issue_request(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                                  zmq::multipart_t& request)
{
    zmq::multipart_t reply;
    return issue_request(socket, type, request, reply, false);
}

Error ZmqComponent::issue_request_async(const std::shared_ptr<qmx::ISocket>& socket, RequestType type,
                                        zmq::multipart_t& request)
{
    zmq::multipart_t reply;
    // The call does not wait for the component; the result says only whether the send worked.
    return issue_request(socket, type, request, reply, true);
}

Error ZmqComponent::connect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address)
{
    return connect(socket, address, boost::uuids::uuid{});
}

Error ZmqComponent::connect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address,
                            boost::uuids::uuid id)
{
    zmq::multipart_t request;
    request.addstr(address);
    request.addmem(id.data, id.size());
    return issue_request(socket, CONNECT, request);
}

Error ZmqComponent::disconnect(const std::shared_ptr<qmx::ISocket>& socket, const std::string& address)
{
    zmq::multipart_t request;
    request.addstr(address);
    return issue_request(socket, DISCONNECT, request);
}

Error ZmqComponent::subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic)
{
    return subscribe(socket, topic, -1, std::string());
}

namespace {

// Frames: [topic, int32 number, text]; the five-argument subscribe appends granted_topic as a
// fourth frame.
zmq::multipart_t subscribe_request(const std::string& topic, int number, const std::string& text)
{
    zmq::multipart_t request;
    request.addstr(topic);
    request.addtyp<int32_t>(number);
    request.addstr(text);
    return request;
}

} // namespace

Error ZmqComponent::subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic,
                              int number, const std::string& text)
{
    zmq::multipart_t request = subscribe_request(topic, number, text);
    return issue_request(socket, SUBSCRIBE, request);
}

Error ZmqComponent::subscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic,
                              int number, const std::string& text, const std::string& granted_topic)
{
    zmq::multipart_t request = subscribe_request(topic, number, text);
    request.addstr(granted_topic);
    return issue_request(socket, SUBSCRIBE, request);
}

Error ZmqComponent::unsubscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic,
                                int number)
{
    zmq::multipart_t reply;
    return unsubscribe(socket, topic, number, reply);
}

Error ZmqComponent::unsubscribe(const std::shared_ptr<qmx::ISocket>& socket, const std::string& topic, int number,
                                zmq::multipart_t& reply)
{
    zmq::multipart_t request;
    request.addstr(topic);
    request.addtyp<int32_t>(number);
    // Frames: [topic, int32 number]; reply receives any frames the component adds after code and
    // description.
    return issue_request(socket, UNSUBSCRIBE, request, reply, false);
}

Error ZmqComponent::encrypted_request(const std::shared_ptr<qmx::ISocket>& socket,
                                      boost::uuids::uuid request_id,
                                      const JsonMessages::JsonMessage& message,
                                      const qmx::EncryptionWrapper& encryption)
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "Sending message to server: " << message.json_string());
    zmq::multipart_t request;
    // If the frames cannot be built, nothing is sent and that error is returned.
    const Error encrypted = JsonMessages::encrypted_request_frames(message, request_id, encryption, request);
    if (encrypted != Error::NoError)
        return encrypted;
    return issue_request(socket, ENCRYPTED_REQUEST, request);
}

Error ZmqComponent::snapshot_complete(const std::shared_ptr<qmx::ISocket>& socket,
                                      const std::string& one_time_topic)
{
    zmq::multipart_t request;
    request.addstr(one_time_topic);
    // Sent async, so the caller does not wait, and a failure in the component is only logged
    // there.
    return issue_request_async(socket, SNAPSHOT_COMPLETE, request);
}

Error ZmqComponent::set_pending_snap(const std::shared_ptr<qmx::ISocket>& socket,
                                     const std::string& one_time_topic, const std::string& topic,
                                     unsigned capacity)
{
    zmq::multipart_t request;
    request.addstr(one_time_topic);
    request.addstr(topic);
    // Frames: [one_time_topic, topic, uint32 capacity].
    request.addtyp<uint32_t>(capacity);
    return issue_request(socket, SET_PENDING_SNAP, request);
}

Error ZmqComponent::unset_pending_snap(const std::shared_ptr<qmx::ISocket>& socket,
                                       const std::string& one_time_topic)
{
    zmq::multipart_t request;
    request.addstr(one_time_topic);
    return issue_request(socket, UNSET_PENDING_SNAP, request);
}

Error ZmqComponent::unencrypted_request(const std::shared_ptr<qmx::ISocket>& socket,
                                        boost::uuids::uuid request_id,
                                        const JsonMessages::JsonMessage& message)
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "Sending message to server: " << message.json_string());
    zmq::multipart_t request;
    JsonMessages::plain_request_frames(message, request_id, request);
    return issue_request(socket, UNENCRYPTED_REQUEST, request);
}

} // namespace Korvane::Datafeed
