// The socket layer of the consumer: every ZeroMQ socket and context is reached through these
// interfaces so that channels can be handed another implementation.
//
// One rule for every operation: a send or receive that would block (EAGAIN) yields false or 0;
// every other ZeroMQ failure throws zmq::error_t, which the owning thread's loop catches.
#pragma once

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace qmx {

class ISocket {
public:
    virtual ~ISocket() = default;

    virtual void close() = 0;
    virtual void setsockopt(int option, const void* value, size_t length) = 0;
    virtual void getsockopt(int option, void* value, size_t* length) = 0;
    virtual void bind(const std::string& address) = 0;
    virtual void unbind(const std::string& address) = 0;
    virtual void connect(const std::string& address) = 0;
    virtual void disconnect(const std::string& address) = 0;
    // True until close(); says nothing about peers.
    virtual bool connected() = 0;
    // Bytes queued, or 0 when the send would block.
    virtual size_t send(const void* data, size_t length, int flags) = 0;
    // True once ZeroMQ has taken the message's content.
    virtual bool send(zmq::message_t& message, int flags) = 0;
    virtual bool send(zmq::message_t&& message, int flags) = 0;
    // The size of the message received, which may exceed length (only length bytes are
    // copied); 0 when it would block, and also for an empty message.
    virtual size_t recv(void* buffer, size_t length, int flags) = 0;
    virtual bool recv(zmq::message_t* message, int flags) = 0;
    virtual bool recv(zmq::message_t& message, int flags) = 0;
    // Clears message first, then receives every frame of one ZeroMQ message.
    virtual bool recv(zmq::multipart_t& message, int flags) = 0;

    void setsockopt(int option, const std::string& value);
    bool send(zmq::message_t& message);
    bool send(zmq::message_t&& message);
    // Takes the frames out one by one; ZMQ_SNDMORE is added on all but the last whatever the
    // caller's flags say. On a frame that would block that frame is dropped, the later ones stay
    // in the message, and the result is false. An empty message sends nothing and is true.
    bool send(zmq::multipart_t& message, int flags);
    bool send(zmq::multipart_t&& message, int flags);
    size_t recv(void* buffer, size_t length);
    bool recv(zmq::message_t& message);
    bool recv(zmq::multipart_t& message);
};

class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;
    // type is a ZeroMQ socket type number.
    virtual std::unique_ptr<ISocket> create_unique(int type) = 0;
    virtual std::shared_ptr<ISocket> create_shared(int type) = 0;
};

// A copy of all bytes of frame index (zero bytes included). The frame must exist.
std::string peekstr(const zmq::multipart_t& message, size_t index);

} // namespace qmx
