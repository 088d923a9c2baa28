// ZeroMQ frees a socket some time after zmq_close, so any call on its handle afterwards is a
// use after free that may or may not crash. This program replaces three ZeroMQ entry points to
// record which handles were closed, and refuses (and records) monitoring calls on them.
#include "ZmqMonitor.h"
#include "ZmqSocketAdapter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::mutex g_mutex;
std::set<void*> g_closed;
int g_monitor_calls_on_closed = 0;
int g_monitoring_switched_off = 0;   // calls without an address on an open socket

template <class Fn>
Fn real(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" void* zmq_socket(void* context, int type)
{
    static auto next = real<void* (*)(void*, int)>("zmq_socket");
    void* socket = next(context, type);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_closed.erase(socket);   // a new socket may reuse a freed address
    return socket;
}

extern "C" int zmq_close(void* socket)
{
    static auto next = real<int (*)(void*)>("zmq_close");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_closed.insert(socket);
    }
    return next(socket);
}

extern "C" int zmq_socket_monitor(void* socket, const char* address, int events)
{
    static auto next = real<int (*)(void*, const char*, int)>("zmq_socket_monitor");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (socket != nullptr && g_closed.count(socket) != 0) {
            ++g_monitor_calls_on_closed;
            errno = ENOTSOCK;
            return -1;
        }
        if (socket != nullptr && address == nullptr)
            ++g_monitoring_switched_off;
    }
    return next(socket, address, events);
}

namespace {

int monitor_calls_on_closed()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_monitor_calls_on_closed;
}

int monitoring_switched_off()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_monitoring_switched_off;
}

// Runs a monitor on its own thread over socket until finish() is called.
class MonitorThread {
public:
    explicit MonitorThread(std::shared_ptr<qmx::ISocket> socket)
        : m_monitor(qmx::ZmqMonitorFactory().create_shared())
    {
        m_monitor->on_monitor_started([this] { m_started = true; });
        m_thread = std::thread([this, socket] { m_monitor->start(socket); });
        EXPECT_TRUE(qmx_test::wait_until([this] { return m_started.load(); }));
    }
    void finish()
    {
        m_monitor->stop();
        m_thread.join();
        m_monitor.reset();
    }

private:
    std::shared_ptr<qmx::ISocketMonitor> m_monitor;
    std::atomic<bool> m_started{false};
    std::thread m_thread;
};

} // namespace

TEST(ZmqMonitorClosedSocket, shouldNeverTouchAWatchedSocketAfterItsOwnerClosedIt)
{
    const int before = monitor_calls_on_closed();
    qmx::ZmqSocketAdapterFactory factory(1, 1023);
    auto server = factory.create_shared(ZMQ_ROUTER);
    const std::string endpoint = qmx_test::bind_loopback(*server);
    auto client = factory.create_shared(ZMQ_DEALER);
    MonitorThread monitor(client);
    client->connect(endpoint);
    client->close();
    monitor.finish();
    EXPECT_EQ(monitor_calls_on_closed(), before);
    server->close();
}

TEST(ZmqMonitorClosedSocket, shouldSwitchMonitoringOffWhenTheMonitorGoesFirst)
{
    const int before = monitor_calls_on_closed();
    const int switched_off = monitoring_switched_off();
    qmx::ZmqSocketAdapterFactory factory(1, 1023);
    auto socket = factory.create_shared(ZMQ_DEALER);
    MonitorThread monitor(socket);
    monitor.finish();
    // The monitor's own socket is gone, so ZeroMQ must stop sending events to its address.
    EXPECT_EQ(monitoring_switched_off(), switched_off + 1);
    socket->close();
    EXPECT_EQ(monitor_calls_on_closed(), before);
    EXPECT_EQ(monitoring_switched_off(), switched_off + 1);
}
