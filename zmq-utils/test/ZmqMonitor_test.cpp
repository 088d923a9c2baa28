/*
 * Tests ZmqMonitor against real ZeroMQ sockets. A watcher thread calls start() on a socket, which
 * blocks for the whole watch and feeds the socket's events to the callbacks registered beforehand;
 * stop() followed by join ends the watch. Most tests wait for on_monitor_started before they
 * connect, so the connect only happens once monitoring is in place. The other tests pin down
 * attach() on the owner thread, refusing sockets the monitor cannot watch, a stop that comes
 * before start, and either order of shutdown between the monitor and the socket it watches.
 */
#include "ZmqMonitor.h"
#include "ZmqSocketAdapter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// One recorded callback. slot is the name given to EventLog::slot, so a test can tell which of
// several registered callbacks fired; event is the ZeroMQ event number and address is the endpoint
// text that came with it.
struct Seen {
    std::string slot;
    uint16_t event;
    std::string address;
};

// Events as the callbacks saw them.
class EventLog {
public:
    // The callback captures this, so the log must outlive the watch. Each test declares its
    // EventLog before the monitor, so the log is destroyed after it.
    qmx::ISocketMonitor::EventCallback slot(const std::string& name)
    {
        return [this, name](const qmx::ISocketMonitor::Event& e, const std::string& address) {
            // Callbacks run on the watcher thread while the test thread reads through has() and
            // all(), so every access takes the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.push_back({name, e.event, address});
        };
    }
    // Linear scan under the lock. It turns true once any event with that number has come through
    // that slot, which lets wait_until poll it while the watcher keeps appending.
    bool has(const std::string& name, uint16_t event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Seen& s : m_seen)
            if (s.slot == name && s.event == event)
                return true;
        return false;
    }
    std::vector<Seen> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can iterate without holding the lock while callbacks go on
        // appending.
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// A fresh socket factory for each test, built with the same arguments the other transport tests
// use.
class ZmqMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<qmx::ISocketFactory> m_sockets = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
};

} // namespace

TEST_F(ZmqMonitorTest, shouldReportConnectHandshakeAndDisconnectOverLoopback)
{
    auto server = m_sockets->create_shared(ZMQ_ROUTER);
    // A real loopback TCP link, so the client gets a connect, a handshake and, once the server
    // closes, a disconnect.
    const std::string endpoint = qmx_test::bind_loopback(*server);
    auto client = m_sockets->create_shared(ZMQ_DEALER);

    EventLog log;
    std::atomic<bool> started{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    // The setters return the monitor, so they chain. The unknown slot receives events that have no
    // slot of their own, such as the handshake events below.
    monitor->on_monitor_started([&] { started = true; })
        .on_event_connected(log.slot("connected"))
        .on_event_disconnected(log.slot("disconnected"))
        .on_event_unknown(log.slot("unknown"));
    // start blocks until stop, so it needs its own thread. The connect waits for started so that
    // no event comes before monitoring is set up.
    std::thread watching([&] { monitor->start(client); });
    ASSERT_TRUE(qmx_test::wait_until([&] { return started.load(); }));

    client->connect(endpoint);
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has("connected", ZMQ_EVENT_CONNECTED); }));
    // cppzmq has handlers of its own for the handshake events; they arrive as unknown.
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has("unknown", ZMQ_EVENT_HANDSHAKE_SUCCEEDED); }));
    for (const Seen& s : log.all()) {
        if (s.slot == "connected") {
            // The connected callback gets the exact endpoint string the client dialled, which is
            // the one bind_loopback returned.
            EXPECT_EQ(s.address, endpoint);
        }
    }

    // Closing the server drops the TCP link, and the client's monitor reports this as
    // DISCONNECTED.
    server->close();
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has("disconnected", ZMQ_EVENT_DISCONNECTED); }));

    // start returns only after stop. The client is closed only once the watcher thread has been
    // joined.
    monitor->stop();
    watching.join();
    client->close();
}

TEST_F(ZmqMonitorTest, shouldKeepEventsFromAttachOnTheOwnerThreadForAWatcherThatStartsLater)
{
    auto server = m_sockets->create_shared(ZMQ_ROUTER);
    const std::string endpoint = qmx_test::bind_loopback(*server);
    auto client = m_sockets->create_shared(ZMQ_DEALER);
    EventLog log;
    std::atomic<bool> started{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    monitor->on_monitor_started([&] { started = true; }).on_event_connected(log.slot("connected"));

    // Attached and connected here, on the socket's thread, before any watcher thread exists.
    ASSERT_TRUE(monitor->attach(client));
    // attach calls the started callback before it returns, as the load right after it shows, so no
    // wait is needed here.
    EXPECT_TRUE(started.load());
    client->connect(endpoint);

    // The CONNECTED event caused by the connect above, made before this thread existed, must still
    // reach the callback once start runs.
    std::thread watching([&] { monitor->start(client); });
    EXPECT_TRUE(qmx_test::wait_until([&] { return log.has("connected", ZMQ_EVENT_CONNECTED); }));
    monitor->stop();
    watching.join();
    client->close();
    server->close();
}

TEST_F(ZmqMonitorTest, shouldRefuseToAttachToASocketItCannotWatch)
{
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    // Both a null socket and a socket of another implementation make attach return false rather
    // than throw.
    EXPECT_FALSE(monitor->attach(nullptr));
    EXPECT_FALSE(monitor->attach(std::make_shared<qmx_test::FakeSocket>()));
}

TEST_F(ZmqMonitorTest, shouldConsumeEventsThatHaveNoCallbackAndKeepOnlyTheLastSetter)
{
    auto server = m_sockets->create_shared(ZMQ_ROUTER);
    const std::string endpoint = qmx_test::bind_loopback(*server);
    auto client = m_sockets->create_shared(ZMQ_DEALER);
    EventLog log;
    std::atomic<bool> started{false};
    auto monitor = std::make_shared<qmx::ZmqMonitor>();
    // The callbacks are set through the interface reference on a directly built ZmqMonitor. No
    // disconnected or unknown callback is set, and the watch must still deliver CONNECTED.
    qmx::ISocketMonitor& watcher = *monitor;
    watcher.on_monitor_started([&] { started = true; });
    watcher.on_event_connected(log.slot("replaced"));
    // This second setter replaces the first, so the "replaced" slot must never see the event.
    watcher.on_event_connected(log.slot("connected"));
    std::thread watching([&] { monitor->start(client); });
    ASSERT_TRUE(qmx_test::wait_until([&] { return started.load(); }));
    client->connect(endpoint);
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has("connected", ZMQ_EVENT_CONNECTED); }));
    EXPECT_FALSE(log.has("replaced", ZMQ_EVENT_CONNECTED));
    monitor->stop();
    watching.join();
    client->close();
    server->close();
}

TEST_F(ZmqMonitorTest, shouldReturnFromStartSoonAfterStopWithoutEvents)
{
    auto socket = m_sockets->create_shared(ZMQ_PAIR);
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    monitor->on_monitor_started([&] { started = true; });
    std::thread watching([&] {
        monitor->start(socket);
        returned = true;
    });
    ASSERT_TRUE(qmx_test::wait_until([&] { return started.load(); }));
    monitor->stop();
    // With no event arriving, stop alone must wake start. The 30-second deadline only keeps a hang
    // from blocking the run.
    EXPECT_TRUE(qmx_test::wait_until([&] { return returned.load(); }, std::chrono::seconds(30)));
    watching.join();
    socket->close();
}

TEST_F(ZmqMonitorTest, shouldHonourAStopThatCameBeforeStart)
{
    auto socket = m_sockets->create_shared(ZMQ_PAIR);
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    monitor->on_monitor_started([&] { started = true; });
    // stop comes before any start. start must then return without ever reaching the started
    // callback.
    monitor->stop();
    std::thread watching([&] {
        monitor->start(socket);
        returned = true;
    });
    EXPECT_TRUE(qmx_test::wait_until([&] { return returned.load(); }, std::chrono::seconds(30)));
    watching.join();
    EXPECT_FALSE(started.load());
    socket->close();
}

TEST_F(ZmqMonitorTest, shouldRefuseSocketsItCannotWatch)
{
    qmx_test::LogCapture log;
    auto monitor = std::make_shared<qmx::ZmqMonitor>();
    bool started = false;
    monitor->on_monitor_started([&] { started = true; });
    monitor->start(nullptr);
    monitor->start(std::make_shared<qmx_test::FakeSocket>());
    EXPECT_FALSE(started);
    // Each refused socket logs this error once and never calls started, so two refusals give a
    // count of 2.
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR, "Cannot start ZmqMonitor with socket of the given type"), 2u);
}

TEST_F(ZmqMonitorTest, shouldGiveEveryMonitorAnAddressOfItsOwn)
{
    qmx::ZmqMonitor a;
    qmx::ZmqMonitor b;
    EXPECT_EQ(a.get_address().rfind("inproc://", 0), 0u);
    EXPECT_EQ(a.get_address().size(), std::string("inproc://").size() + 36);
    EXPECT_NE(a.get_address(), b.get_address());
}

TEST_F(ZmqMonitorTest, shouldLetTheOwnerCloseTheWatchedSocketWhileTheMonitorRuns)
{
    // The consumer's order of shutdown: the channel closes its socket on its own thread, then
    // stops and joins the monitor thread, then drops the monitor.
    auto server = m_sockets->create_shared(ZMQ_ROUTER);
    const std::string endpoint = qmx_test::bind_loopback(*server);
    auto client = m_sockets->create_shared(ZMQ_DEALER);
    EventLog log;
    std::atomic<bool> started{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    monitor->on_monitor_started([&] { started = true; }).on_event_connected(log.slot("connected"));
    std::thread watching([&] { monitor->start(client); });
    ASSERT_TRUE(qmx_test::wait_until([&] { return started.load(); }));
    client->connect(endpoint);
    ASSERT_TRUE(qmx_test::wait_until([&] { return log.has("connected", ZMQ_EVENT_CONNECTED); }));
    // The socket is closed while the watcher still runs. stop and join must then finish without
    // the monitor touching the closed handle.
    client->close();
    client.reset();
    monitor->stop();
    watching.join();
    monitor.reset();
    server->close();
}

TEST_F(ZmqMonitorTest, shouldLetAMonitorGoBeforeTheSocketItWatched)
{
    auto socket = m_sockets->create_shared(ZMQ_DEALER);
    std::atomic<bool> started{false};
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    monitor->on_monitor_started([&] { started = true; });
    std::thread watching([&] { monitor->start(socket); });
    ASSERT_TRUE(qmx_test::wait_until([&] { return started.load(); }));
    monitor->stop();
    watching.join();
    monitor.reset();
    // Closing afterwards must not reach back into the destroyed monitor.
    socket->close();
}

TEST_F(ZmqMonitorTest, shouldThrowWhenMonitoringCannotBeSetUp)
{
    auto socket = m_sockets->create_shared(ZMQ_DEALER);
    socket->close();
    auto monitor = qmx::ZmqMonitorFactory().create_shared();
    bool started = false;
    monitor->on_monitor_started([&] { started = true; });
    // Monitoring cannot be set up on a socket that is already closed, so start throws zmq::error_t
    // before it calls started.
    EXPECT_THROW(monitor->start(socket), zmq::error_t);
    EXPECT_FALSE(started);
}
