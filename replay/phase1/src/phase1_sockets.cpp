/*
 * Wraps ZeroMQ poll, receive and send so that a signal interrupting a wait is never an error: poll
 * waits again, a receive reports no message, and a send either never blocks or waits only while
 * the shutdown socket stays quiet.
 */
#include "phase1_sockets.h"

#include <cerrno>

namespace replay::phase1 {

void poll(zmq::pollitem_t* items, size_t count)
{
    for (;;) {
        try {
            zmq::poll(items, count, std::chrono::milliseconds(-1));
            return;
        } catch (const zmq::error_t& e) {
            // Only an interrupting signal restarts the wait; any other failure goes to the caller.
            if (e.num() != EINTR)
                throw;
        }
    }
}

bool recv_within(zmq::socket_t& socket, zmq::multipart_t& msg)
{
    try {
        return msg.recv(socket);
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR)
            throw;
        // An interrupted receive looks like a time-out, so the thread checks its stop flag again.
        return false;
    }
}

bool send_unless_stopped(zmq::socket_t& socket, ReplayMessage& msg, zmq::socket_t& shutdown)
{
    if (msg.msg_frames() == 0)
        return true; // nothing to send, and nothing to wait for
    while (!msg.send_message(socket, ZMQ_DONTWAIT)) {
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLOUT, 0},
                                   {shutdown.handle(), 0, ZMQ_POLLIN, 0}};
        poll(items, 2);
        // When both became ready in one poll, stopping wins and the message stays unsent.
        if (items[1].revents & ZMQ_POLLIN)
            return false;
    }
    return true;
}

bool send_now(zmq::socket_t& socket, zmq::multipart_t& msg)
{
    ReplayMessage wrapped;
    wrapped.m_message = std::move(msg);
    return wrapped.send_message(socket, ZMQ_DONTWAIT);
}

} // namespace replay::phase1
