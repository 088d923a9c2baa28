/*
 * Default overloads of the socket interface, each reducing to the flag-taking virtual send, recv
 * or setsockopt that an implementation supplies; a multipart send pops and sends its frames one at
 * a time.
 */
#include "ISocket.h"

namespace qmx {

void ISocket::setsockopt(int option, const std::string& value)
{
    setsockopt(option, value.data(), value.size());
}

bool ISocket::send(zmq::message_t& message)
{
    return send(message, 0);
}

bool ISocket::send(zmq::message_t&& message)
{
    return send(message, 0);
}

bool ISocket::send(zmq::multipart_t& message, int flags)
{
    // Any ZMQ_SNDMORE from the caller is dropped so that only frames before the last carry it:
    // three frames go out as flags|SNDMORE, flags|SNDMORE, flags.
    flags &= ~ZMQ_SNDMORE;
    while (!message.empty()) {
        zmq::message_t frame = message.pop();
        const int frame_flags = message.empty() ? flags : (flags | ZMQ_SNDMORE);
        // A failed frame ends the send and returns false with the remaining frames left in
        // message; an empty message sends nothing and returns true.
        if (!send(frame, frame_flags))
            return false;
    }
    return true;
}

bool ISocket::send(zmq::multipart_t&& message, int flags)
{
    return send(message, flags);
}

size_t ISocket::recv(void* buffer, size_t length)
{
    return recv(buffer, length, 0);
}

bool ISocket::recv(zmq::message_t& message)
{
    return recv(message, 0);
}

bool ISocket::recv(zmq::multipart_t& message)
{
    return recv(message, 0);
}

std::string peekstr(const zmq::multipart_t& message, size_t index)
{
    const zmq::message_t& frame = message[index];
    return std::string(frame.data<char>(), frame.size());
}

} // namespace qmx
