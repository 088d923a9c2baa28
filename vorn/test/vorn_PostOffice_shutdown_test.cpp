// Shutting the post office down is for good, so each case needs a process of its own (ctest
// runs every case in one); a case that finds the post office already shut down skips.
#include "vorn_PostOffice.h"

#include "vorn_Logger.h"
#include "vorn_PostOffice_internal.h"
#include "vorn_bus_support.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <string>

namespace {

using vorn::PostOffice;
using vorn_test::BusTrace;
using vorn_test::Inbox;
using vorn_test::Recorder;
using vorn_test::kBusGroup;
using vorn_test::wait_until;

// Raised before the first shutdown, so every later case in the same process skips in SetUp.
bool g_shut_down = false;
// Atomic because the reader thread writes it through the hook while the test thread reads it.
std::atomic<vorn::sys_socket_t> g_reader_sock{-1};

// Installed as the reader's wait hook; it keeps the last socket the reader was about to wait on.
void note_reader_socket(vorn::sys_socket_t sock)
{
    g_reader_sock = sock;
}

// Recorder::take empties the record, so each call sees only the lines logged since the previous
// take.
bool logged(const std::string& text)
{
    for (const auto& s : Recorder::take())
        if (s.msg.find(text) != std::string::npos)
            return true;
    return false;
}

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked first, before anything touches an engine that is already shut down.
        if (g_shut_down)
            GTEST_SKIP() << "the post office of this process is shut down already";
        BusTrace::install();
        // Drops lines left over from earlier cases.
        Recorder::take();
        // Each case sets a fresh port before the engine opens its bus.
        ASSERT_EQ(PostOffice::set_listen_address(kBusGroup, vorn_test::free_udp_port()), 0);
        vorn::Detail::g_reader_wait_hook = &note_reader_socket;
    }
    void TearDown() override
    {
        // Cleared so that no later code runs this file's hook.
        vorn::Detail::g_reader_wait_hook = nullptr;
        BusTrace::remove();
    }
    void shut_down()
    {
        // The flag goes up before the call, so later cases skip even if this shutdown fails.
        g_shut_down = true;
        EXPECT_EQ(PostOffice::shutdown(), 0);
    }
    Inbox& m_inbox = vorn_test::new_inbox();
};

TEST_F(Shutdown, everyOperationIsRefusedOnceCleanedUp)
{
    unsigned int id = 0;
    // The heartbeat round trip proves the reader is running and has already waited on the bus
    // socket, which fills g_reader_sock.
    ASSERT_EQ(PostOffice::subscribe("%REPLY.>", "", &Inbox::on_message, &m_inbox, &id, true, true),
              0);
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    ASSERT_NE(m_inbox.take("%REPLY.ACK._HEARTBEAT").sid, 0xFFFFFFFFu);
    const vorn::sys_socket_t bus = g_reader_sock.load();
    ASSERT_GE(bus, 0);
    ASSERT_EQ(PostOffice::unsubscribe(id), 0);

    // Trace level, so that shutdown's trace line is recorded.
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    Recorder::take();
    shut_down();
    EXPECT_TRUE(logged("cat:TRACE PostOffice is shutting down..."));
    // The reader wakes, sees the shutdown and closes the socket it waited on.
    EXPECT_TRUE(wait_until([&] { return fcntl(bus, F_GETFD) == -1 && errno == EBADF; }));

    // Every call runs while the array is initialized, before the take below collects what they
    // logged. The unsubscribe call uses the id given back earlier, so its line names that id as
    // invalid.
    const struct {
        const char* name;
        int result;
        std::string line;
    } cases[] = {
        {"post", PostOffice::post("", "TEST.X", ""), "PostOffice: shutdown called, post() ignored"},
        {"reply", PostOffice::reply("", "TEST.X", ""), "PostOffice: shutdown called, post() ignored"},
        {"set_application_name", PostOffice::set_application_name("x"),
         "PostOffice: shutdown called, set_app_name ignored"},
        {"set_listen_address", PostOffice::set_listen_address(kBusGroup, 1),
         "PostOffice: shutdown called, set_listen_address ignored"},
        {"set_internal_message_handing", PostOffice::set_internal_message_handing(false),
         "PostOffice: shutdown called, set_internal_message_handling ignored"},
        {"subscribe",
         PostOffice::subscribe("A", "", &Inbox::on_message, &m_inbox, &id, true, true),
         "PostOffice: shutdown called, subscribe ignored"},
        {"unsubscribe", PostOffice::unsubscribe(id),
         "PostOffice: cleaned up invalid subid:" + std::to_string(id)},
        {"dispatch", PostOffice::dispatch(0), "PostOffice: shutdown called, dispatch ignored"},
    };
    const auto seen = Recorder::take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refused call returns -1 and logs its own line at error level, matched exactly.
        EXPECT_EQ(c.result, -1);
        bool found = false;
        for (const auto& s : seen)
            found = found || (s.level == vorn::VORN_LOG_ERROR && s.msg == c.line);
        EXPECT_TRUE(found) << c.line;
    }
    // Pre-set to values the calls must overwrite: after shutdown the notify socket reads -1 and
    // the listen address reads 0.
    vorn::sys_socket_t ns = 5;
    EXPECT_EQ(PostOffice::get_notify_socket(&ns), -1);
    EXPECT_EQ(ns, -1);
    unsigned int ip = 1;
    unsigned short port = 1;
    PostOffice::get_listen_address(&ip, &port);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0);

    Recorder::take();
    // A second shutdown still returns 0 and only notes at trace level that it ran already.
    // vorn_shutdown_postoffice answers the same way.
    EXPECT_EQ(PostOffice::shutdown(), 0);
    EXPECT_TRUE(logged("cat:TRACE PostOffice: shutdown called already"));
    EXPECT_EQ(vorn_shutdown_postoffice(), 0);
    vorn::Logger::clear_debug();
}

TEST_F(Shutdown, subscriptionsKeepTheEngineUntilTheLastIsGone)
{
    unsigned int a = 0;
    unsigned int b = 0;
    ASSERT_EQ(PostOffice::subscribe("TEST.A", "", &Inbox::on_message, &m_inbox, &a, true, true), 0);
    ASSERT_EQ(PostOffice::subscribe("TEST.B", "", &Inbox::on_message, &m_inbox, &b, true, false),
              0);
    vorn::sys_socket_t ns = -1;
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    shut_down();
    // Shutdown closes the notify socket even though subscriptions remain.
    EXPECT_TRUE(wait_until([&] { return fcntl(ns, F_GETFD) == -1 && errno == EBADF; }))
        << "the notify socket is closed";

    // The bus stays closed; the engine itself is still there.
    EXPECT_EQ(PostOffice::post("", "TEST.A", ""), -1);
    // Succeeds while either subscription remains.
    EXPECT_EQ(PostOffice::set_application_name("still"), 0);
    EXPECT_EQ(PostOffice::dispatch(0), 0);
    EXPECT_EQ(PostOffice::unsubscribe(a), 0);
    // After a is gone, b alone still holds the engine.
    EXPECT_EQ(PostOffice::set_application_name("still"), 0);
    EXPECT_EQ(PostOffice::unsubscribe(b), 0);
    // The last subscription took the engine with it.
    EXPECT_EQ(PostOffice::set_application_name("gone"), -1);
    // Giving b back a second time now fails with -1.
    EXPECT_EQ(PostOffice::unsubscribe(b), -1);
}

unsigned int g_calls = 0;

// Counts its calls, raises the skip flag, and shuts down from inside the callback that dispatch is
// running.
void shuts_down(unsigned, const std::string&, const std::string&, const std::string&, void*)
{
    ++g_calls;
    g_shut_down = true;
    PostOffice::shutdown();
}

TEST_F(Shutdown, callbackThatShutsDownEndsDispatch)
{
    unsigned int id = 0;
    // Not mtsafe, so both deliveries wait in the queue until dispatch.
    ASSERT_EQ(PostOffice::subscribe("TEST.STOP", "", &shuts_down, nullptr, &id, true, false), 0);
    const size_t reads = BusTrace::reads();
    ASSERT_EQ(PostOffice::post("", "TEST.STOP", "1"), 0);
    ASSERT_EQ(PostOffice::post("", "TEST.STOP", "2"), 0);
    // Waits until the reader has read both posts, so the queue holds two deliveries before
    // dispatch starts.
    ASSERT_TRUE(BusTrace::wait_reads(reads + 2));
    Recorder::take();
    // The first callback shuts down, and dispatch stops there and returns -1.
    EXPECT_EQ(PostOffice::dispatch(0), -1);
    EXPECT_EQ(g_calls, 1u) << "the rest of the queue is left";
    EXPECT_TRUE(logged("PostOffice: shutdown called during dispatch"));
}

} // namespace
