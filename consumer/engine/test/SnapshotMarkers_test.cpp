// The end of a subscription snapshot when one Worker was never told of it: the engine asks each
// Worker to hold the topic's updates, and a Worker whose request was lost still relays the
// server's marker, so the snapshot ends with it instead of at its time-out. The engine is built
// on sockets whose command socket loses that one request, against the fake of the live service.

#include "private/FEConsumerImpl.h"
#include "private/SocketFactorySet.h"
#include "private/Worker.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"

#include "ConsumerDirectoryTest.h"
#include "ConsumerTestSinks.h"
#include "FakeLiveServer.h"
#include "ISocket.h"
#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using tickwire_test::FakeLiveServer;

namespace {

// A socket that passes everything on, except that the request to set a pending snapshot that it
// sends to the control address `victim` is lost: the send fails, as when the Worker cannot be
// reached. An adapter still, so that it can be polled and watched like the others.
class LosingSocket : public qmx::ZmqSocketAdapter {
public:
    LosingSocket(zmq::context_t& context, int type, std::shared_ptr<std::string> victim, std::atomic<int>& lost)
        : ZmqSocketAdapter(context, type), m_victim(std::move(victim)), m_lost(lost)
    {
    }

    using ZmqSocketAdapter::send;

    void connect(const std::string& address) override
    {
        m_address = address;
        ZmqSocketAdapter::connect(address);
    }
    bool send(zmq::message_t&& message, int flags) override { return send(message, flags); }
    bool send(zmq::message_t& message, int flags) override
    {
        // A request is [async flag][type][arguments]: the flag waits here until the type shows
        // whether the request is the one to lose.
        if (m_frame == 0 && (flags & ZMQ_SNDMORE) != 0) {
            m_flag.emplace(message.data(), message.size());
            m_frame = 1;
            return true;
        }
        if (m_frame == 1) {
            m_frame = (flags & ZMQ_SNDMORE) != 0 ? 2 : 0;
            int32_t type = -1;
            if (message.size() == sizeof type)
                std::memcpy(&type, message.data(), sizeof type);
            zmq::message_t flag = std::move(*m_flag);
            m_flag.reset();
            if (type == 6 && m_address == *m_victim) {
                ++m_lost;
                m_frame = 0;
                return false;
            }
            if (!ZmqSocketAdapter::send(flag, ZMQ_SNDMORE))
                return false;
            return ZmqSocketAdapter::send(message, flags);
        }
        if ((flags & ZMQ_SNDMORE) == 0)
            m_frame = 0;
        return ZmqSocketAdapter::send(message, flags);
    }

private:
    std::shared_ptr<std::string> m_victim;
    std::atomic<int>& m_lost;
    std::string m_address;
    int m_frame = 0;
    std::optional<zmq::message_t> m_flag;
};

// The consumer's sockets, all from one context as in-process addresses need; its DEALERs (the
// engine's command socket among them) are LosingSockets.
class LosingFactory : public qmx::ISocketFactory {
public:
    LosingFactory(std::shared_ptr<std::string> victim, std::atomic<int>& lost)
        : m_victim(std::move(victim)), m_lost(lost)
    {
        (void)zmq_ctx_set(m_context.handle(), ZMQ_BLOCKY, 0);
    }

    std::unique_ptr<qmx::ISocket> create_unique(int type) override
    {
        return std::make_unique<qmx::ZmqSocketAdapter>(m_context, type);
    }
    std::shared_ptr<qmx::ISocket> create_shared(int type) override
    {
        if (type == ZMQ_DEALER)
            return std::make_shared<LosingSocket>(m_context, type, m_victim, m_lost);
        return std::make_shared<qmx::ZmqSocketAdapter>(m_context, type);
    }

private:
    zmq::context_t m_context;
    std::shared_ptr<std::string> m_victim;
    std::atomic<int>& m_lost;
};

class SnapshotMarkersTest : public ConsumerDirectoryTest {
protected:
    void SetUp() override
    {
        ConsumerDirectoryTest::SetUp();
        if (HasFatalFailure())
            return;
        MD::MD_FieldMap::reload_text(m_dir.write("fields.txt", "TOPIC_NUMBER 4 INT\n"
                                                               "ISO_CODE 17 STRING\n"
                                                               "VENDOR_SYMBOL 1010 STRING\n"
                                                               "TOPIC_PART2 13129 STRING\n"
                                                               "MSG_GENESIS 1409 INT64\n"));
        m_server = std::make_unique<FakeLiveServer>();
        if (!m_server->skip_reason().empty())
            GTEST_SKIP() << m_server->skip_reason();
    }

    void TearDown() override
    {
        m_engine.reset();
        m_server.reset();
        ConsumerDirectoryTest::TearDown();
    }

    std::string image(int number, const std::string& symbol)
    {
        std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
        EXPECT_TRUE(message->addInt(4, number));
        EXPECT_TRUE(message->addString(1010, symbol));
        EXPECT_TRUE(message->addInt64(1409, 1000 + number));
        return std::string(reinterpret_cast<const char*>(message->getBinary()), message->getSize());
    }

    std::unique_ptr<FakeLiveServer> m_server;
    EventSink m_events;
    std::unique_ptr<FEConsumerImpl> m_engine;
};

} // namespace

TEST_F(SnapshotMarkersTest, aSnapshotEndsWithItsMarkerAlsoOnAWorkerThatWasNeverToldOfIt)
{
    auto victim = std::make_shared<std::string>();
    std::atomic<int> lost{0};
    SocketFactorySet factories;
    factories.socket_factory = std::make_shared<LosingFactory>(victim, lost);
    factories.poll_factory = std::make_shared<qmx::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<qmx::ZmqMonitorFactory>();
    FEConsumerOptions options;
    options.set_worker_count(2);
    m_engine = std::make_unique<FEConsumerImpl>(options, factories);
    ASSERT_EQ(2u, m_engine->workers().size());
    *victim = "inproc://" + m_engine->workers()[1]->id_text() + "ControlAddress";
    m_engine->set_event_handler(&EventSink::on_event, &m_events);
    // Every command here must succeed, on a loaded machine too; the lost request fails at once.
    m_engine->timeout_sec(60);
    // Far beyond the wait below: a snapshot that ends, ends with its marker.
    m_engine->snapshot_timeout_sec(120);

    m_server->snapshot_data("7|EQ|USD|AAA|", {image(1, "AAA")});
    m_server->snapshot_data("7|EQ|USD|BBB|", {image(2, "BBB")});
    ASSERT_EQ(Error::NoError,
              m_engine->authenticate(m_server->auth_host(), FakeLiveServer::k_user, FakeLiveServer::k_serial,
                                     FakeLiveServer::k_key_id, FakeLiveServer::k_key, "0", m_dir.path().string(), true,
                                     false));
    const Error connected = m_engine->connect(false);
    ASSERT_EQ(Error::NoError, connected) << connected.description();
    ASSERT_EQ(Error::NoError, m_engine->log_in(false, false));
    ASSERT_EQ(Error::NoError, m_engine->subscribe("7|EQ|", FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME, false));
    EXPECT_EQ(1, lost.load());
    EXPECT_EQ(1u, LogLines::count_awaited(1, "Could not set pending snapshots for topic "));

    const auto ended = [&] { return m_events.of_type(Event::SNAPSHOT_COMPLETE); };
    EXPECT_TRUE(tickwire_test::wait_until([&] { return !ended().empty(); }, 30s));
    const std::vector<Event> events = ended();
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        for (const auto& line : LogLines::lines)
            lines += "\n" + line.second;
    }
    ASSERT_EQ(1u, events.size()) << lines;
    EXPECT_EQ("7|EQ|", events[0].get_value("Topic"));
    // Both images counted by the Worker that held the updates, whichever Worker delivered them;
    // the other one reports that it was not waiting.
    const Error& error = events[0].error();
    EXPECT_EQ(Error::INVALID_ARGUMENT, error.code()) << error.description();
    EXPECT_NE(std::string::npos, error.description().find(" not found in map")) << error.description();
    EXPECT_EQ(std::string::npos, error.description().find("timed out")) << error.description();
}
