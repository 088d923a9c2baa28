#pragma once

// Shared by the tests of the recovery and out-of-band snapshot channels: a test XPUB standing in
// for the server's endpoint, the frames it sends, a reader of a channel's data queue, and a
// record of what the channel hands the engine.

#include "ChannelTestSupport.h"
#include "RecordTestSupport.h"

#include "private/IDataQueue.h"
#include "private/Message.h"
#include "private/ServerMessages.h"

#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

namespace channel_test {

using record_test::PRICE;
using record_test::load_field_map;
using record_test::encoded;

// Bytes that name no encoding.
inline std::string undecodable()
{
    return std::string("\x63junk", 5);
}

// A header frame: version and type in byte 0, then as many bytes of the big-endian send time as
// fit in `size` bytes (9 is the full header).
inline std::string header(uint8_t version, uint8_t type, size_t size = 9, int64_t timestamp = 42)
{
    std::string frame(1, static_cast<char>((version << 4) | (type & 0x0F)));
    const auto ns = static_cast<uint64_t>(timestamp);
    for (int shift = 56; shift >= 0 && frame.size() < size; shift -= 8)
        frame += static_cast<char>((ns >> shift) & 0xFF);
    return frame;
}

inline std::string uint32_bytes(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A one-time topic: 36 characters of uuid text.
inline std::string one_time_topic(char fill)
{
    std::string text(36, fill);
    for (size_t dash : {8u, 13u, 18u, 23u})
        text[dash] = '-';
    return text;
}

// The server's end: an XPUB on a free loopback port that reports every subscription and
// unsubscription it receives.
class TestXpub {
public:
    explicit TestXpub(const Korvane::Datafeed::SocketFactorySet& factories)
        : m_socket(make_socket(factories, ZMQ_XPUB))
    {
        const int verboser = 1;
        m_socket->setsockopt(ZMQ_XPUB_VERBOSER, &verboser, sizeof verboser);
        const int wait_ms = 100;
        m_socket->setsockopt(ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        m_socket->bind("tcp://127.0.0.1:*");
        char endpoint[256];
        size_t length = sizeof endpoint;
        m_socket->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        m_address = endpoint;
    }

    const std::string& address() const { return m_address; }

    // Waits for the subscription (subscribe true) or unsubscription of exactly that topic,
    // skipping others; false after the deadline.
    bool expect(bool subscribe, const std::string& topic,
                std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const std::string wanted = std::string(1, subscribe ? '\1' : '\0') + topic;
        return tickwire_test::wait_until(
            [&] {
                zmq::message_t message;
                return m_socket->recv(message, 0) && message.to_string() == wanted;
            },
            limit);
    }

    void send(const std::vector<std::string>& frames)
    {
        zmq::multipart_t message;
        for (const std::string& frame : frames)
            message.addstr(frame);
        ASSERT_TRUE(m_socket->send(message, 0));
    }

private:
    std::shared_ptr<qmx::ISocket> m_socket;
    std::string m_address;
};

// Takes records from a channel's data queue as the collector would: waits on its descriptor,
// then swaps. Returns once `count` records came, or at the deadline with what came.
inline std::vector<std::unique_ptr<Korvane::Datafeed::Message>> take_records(
    Korvane::Datafeed::IDataQueue& queue, size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    std::vector<std::unique_ptr<Korvane::Datafeed::Message>> records;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{queue.get_fd(), POLLIN, 0};
        if (poll(&entry, 1, 50) != 1)
            continue;
        Korvane::Datafeed::RecordBatch batch;
        queue.swap(batch);
        for (; !batch.empty(); batch.pop())
            records.push_back(std::move(batch.front()));
    }
    return records;
}

// Whether the descriptor of the queue becomes readable within the time.
inline bool queue_signals(Korvane::Datafeed::IDataQueue& queue, std::chrono::milliseconds limit)
{
    pollfd entry{queue.get_fd(), POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

inline double price_of(const Korvane::Datafeed::Message& record)
{
    double price = 0;
    EXPECT_TRUE(record.message && record.message->getDouble(PRICE, price));
    return price;
}

// What the engine would receive from a channel.
class EngineRecorder {
public:
    void on_message(std::shared_ptr<const Korvane::Datafeed::ServerMessage> message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(message));
    }
    void on_connection(bool up)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection.push_back(up);
    }
    std::vector<std::shared_ptr<const Korvane::Datafeed::ServerMessage>> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<bool> connection() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }
    // Waits for the n-th message (1-based) and returns it cast to T; null at the deadline or
    // when it is of another class.
    template <class T>
    std::shared_ptr<const T> wait_for_message(size_t n)
    {
        if (!tickwire_test::wait_until([&] { return messages().size() >= n; }))
            return nullptr;
        return std::dynamic_pointer_cast<const T>(messages()[n - 1]);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const Korvane::Datafeed::ServerMessage>> m_messages;
    std::vector<bool> m_connection;
};

} // namespace channel_test

#include "ZmqSocketAdapter.h"

#include <atomic>

namespace channel_test {

// A ZeroMQ socket that remembers the last linger set on it through the socket interface.
class LingerRecordingSocket : public qmx::ZmqSocketAdapter {
public:
    LingerRecordingSocket(zmq::context_t& context, int type, std::shared_ptr<std::atomic<int>> linger)
        : ZmqSocketAdapter(context, type), m_linger(std::move(linger))
    {
    }
    using ZmqSocketAdapter::setsockopt;
    void setsockopt(int option, const void* value, size_t length) override
    {
        ZmqSocketAdapter::setsockopt(option, value, length);
        if (option == ZMQ_LINGER && length == sizeof(int))
            m_linger->store(*static_cast<const int*>(value));
    }

private:
    std::shared_ptr<std::atomic<int>> m_linger;
};

// Makes sockets that start with ZeroMQ's own default linger (-1: a closed socket keeps what it
// has not sent, and the context's end waits for it), as a factory other than the library's may,
// and records the linger that the channel sets on its XSUB.
class DefaultLingerFactory : public qmx::ISocketFactory {
public:
    DefaultLingerFactory()
    {
        // Only so that the test's own teardown cannot hang; each socket is set back to -1 below.
        (void)zmq_ctx_set(m_context.handle(), ZMQ_BLOCKY, 0);
    }
    std::unique_ptr<qmx::ISocket> create_unique(int type) override
    {
        return std::unique_ptr<qmx::ISocket>(make(type));
    }
    std::shared_ptr<qmx::ISocket> create_shared(int type) override { return std::shared_ptr<qmx::ISocket>(make(type)); }

    // -2 until the channel sets a linger on its XSUB.
    std::shared_ptr<std::atomic<int>> xsub_linger = std::make_shared<std::atomic<int>>(-2);

private:
    LingerRecordingSocket* make(int type)
    {
        auto* socket = new LingerRecordingSocket(
            m_context, type, type == ZMQ_XSUB ? xsub_linger : std::make_shared<std::atomic<int>>(0));
        const int forever = -1;
        socket->ZmqSocketAdapter::setsockopt(ZMQ_LINGER, &forever, sizeof forever);
        return socket;
    }

    zmq::context_t m_context;
};

} // namespace channel_test
