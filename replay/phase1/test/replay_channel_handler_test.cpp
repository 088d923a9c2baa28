// The replay threads' base class (start, stop, join, names, the stop endpoint) and the frames
// of the Phase 1 inter-thread messages.

#include "channel_handler.h"
#include "qmx_tools.h"
#include "replay_messages.h"
#include "replay_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using replay_test::LogRecorder;
using replay_test::wait_until;
using namespace std::chrono_literals;

// A thread that counts the messages arriving on a PULL socket, in the shape every replay
// thread has. A message "fail" stands for a ZeroMQ error while handling one message.
class CountingHandler : public replay::ChannelHandler {
public:
    // Hands the name and context to the base together with 1000, and keeps the inbound address and
    // the poll timeout for the body. A negative timeout such as -1ms makes zmq::poll wait with no
    // limit, so only the stop endpoint can wake the thread. A positive timeout makes the loop come
    // back and check m_keep_running after each wait.
    CountingHandler(std::string name, std::shared_ptr<zmq::context_t> context,
                    std::string inbound, std::chrono::milliseconds poll_timeout)
        : ChannelHandler(std::move(name), std::move(context), 1000),
          m_inbound(std::move(inbound)),
          m_poll_timeout(poll_timeout)
    {
    }
    // Stopping here, in the derived destructor, joins the body before the members it reads
    // (m_inbound, m_poll_timeout and the counters) are destroyed;
    // shouldStopARunningThreadWhenDestroyed depends on it.
    ~CountingHandler() override { stop(); }

    // The naming test reads the name the base gave the running thread through this handle, with
    // pthread_getname_np.
    pthread_t native_handle() { return m_thread.native_handle(); }

    // Written by the body thread and read by the test thread through wait_until, so they are
    // atomics. Only messages that pass the "fail" check are counted here.
    std::atomic<int> received{0};
    // Counts each pass of the loop, before its wait.
    std::atomic<int> polls{0};
    // Set as the body's very last step, so a true value means the sockets are closed and the
    // ending line is logged.
    std::atomic<bool> ended{false};

protected:
    // Indexes into the items array below; the order of the enumerators must match the order of the
    // poll items.
    enum Items { INBOUND = 0, SHUTDOWN = 1 };

    // Follows the shape the base expects of a body: log the start, bind the sockets, poll until
    // stopped, close the sockets, log the end.
    void channel_thread() override
    {
        log_thread_started();
        // The PULL socket is bound on the handler's own context; send_text connects PUSH sockets
        // from the test to this address.
        zmq::socket_t inbound(*m_inproc_context, zmq::socket_type::pull);
        inbound.bind(m_inbound);
        zmq::socket_t shutdown;
        // Binds the stop endpoint whose address get_shutdown_address reports; stop() signals the
        // thread through it.
        bind_shutdown_socket(shutdown);
        // Both sockets are polled in one call, so a thread blocked waiting for input still wakes
        // when stop() signals.
        zmq::pollitem_t items[] = {{inbound.handle(), 0, ZMQ_POLLIN, 0},
                                   {shutdown.handle(), 0, ZMQ_POLLIN, 0}};
        // With a positive timeout this flag ends the loop even if no stop signal arrives; with
        // -1ms the loop only ends through the break below.
        while (m_keep_running) {
            try {
                ++polls;
                // Blocks for up to m_poll_timeout, or with no limit when it is negative.
                zmq::poll(items, 2, m_poll_timeout);
                // The shutdown socket is checked first, so a stop ends the loop even when inbound
                // messages are waiting in the same pass.
                if (items[SHUTDOWN].revents & ZMQ_POLLIN)
                    break;
                if (items[INBOUND].revents & ZMQ_POLLIN) {
                    zmq::message_t msg;
                    (void)inbound.recv(msg, zmq::recv_flags::none);
                    // "fail" simulates a ZeroMQ error. The code sets errno to EPROTO just before
                    // throwing, so zmq::error_t picks up that error number for its text.
                    if (msg.to_string_view() == "fail") {
                        errno = EPROTO;
                        throw zmq::error_t();
                    }
                    // The count comes after the "fail" check, so a failed message is never
                    // counted. The failure test sends "fail" and "after" and waits for exactly 1.
                    ++received;
                }
            } catch (const zmq::error_t& e) {
                // The message is logged and the loop continues, so one bad message does not end
                // the thread; the test expects "Filter 0: Failed to receive msg due to ZMQ
                // exception: " at error level.
                log_zmq_failure(e);
            }
        }
        // Both sockets are closed before the ending line, so that line is only logged once the
        // sockets are gone.
        inbound.close();
        shutdown.close();
        log_thread_ending();
        // Set last so that a test reading it after stop() knows the whole body ran to its end.
        ended = true;
    }

private:
    // The address the PULL socket binds, unique per handler so that handlers sharing a context do
    // not collide.
    std::string m_inbound;
    // How long each poll waits. A negative value means no limit.
    std::chrono::milliseconds m_poll_timeout;
};

// A body whose socket cannot be made: the process cannot finish its phase.
class BrokenHandler : public replay::ChannelHandler {
public:
    using ChannelHandler::ChannelHandler;
    // In the death test the process ends before this destructor can run. Elsewhere it joins a
    // thread that has already returned.
    ~BrokenHandler() override { stop(); }

protected:
    // Binding to an unknown transport throws zmq::error_t out of the body, which does not catch
    // it. The death test expects the process to exit with code 1 and print "Broken thread cannot
    // run: ".
    void channel_thread() override
    {
        zmq::socket_t s(*m_inproc_context, zmq::socket_type::pair);
        s.bind("no-such-transport://x");
    }
};

// A body that ends by itself, its stop endpoint already closed when stop() comes.
class ShortLivedHandler : public replay::ChannelHandler {
public:
    using ChannelHandler::ChannelHandler;
    // Stops a thread that has normally already returned by itself.
    ~ShortLivedHandler() override { stop(); }
    std::atomic<bool> ended{false};

protected:
    // Binds the stop endpoint and closes it again without polling. A later stop() therefore meets
    // a finished thread and a stop endpoint nobody reads, and it must still return.
    void channel_thread() override
    {
        zmq::socket_t shutdown;
        bind_shutdown_socket(shutdown);
        shutdown.close();
        // Set after the close, so once the test sees true, the endpoint is already gone.
        ended = true;
    }
};

// A context with zero I/O threads, which the inproc transport these tests use does not need. It is
// shared because the handlers take a shared_ptr.
std::shared_ptr<zmq::context_t> make_context()
{
    return std::make_shared<zmq::context_t>(0);
}

// Stops the handler on another thread, so that a stop that never returns fails the test
// instead of hanging it.
void stop_within_deadline(replay::ChannelHandler& handler)
{
    // stop() runs on its own thread so the test can give up waiting for it. The future of
    // std::async blocks in its destructor until the task ends, so a hung stop could not be
    // abandoned just by returning.
    auto done = std::async(std::launch::async, [&] { handler.stop(); });
    if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "stop() did not return";
        // _Exit skips destructors, including the future's blocking one, so the run ends with the
        // failure reported instead of hanging.
        std::_Exit(1);
    }
    // Rethrows any exception that stop() threw on the other thread.
    done.get();
}

// Each call makes its own PUSH socket, connects it to the handler's bound PULL address and sends
// one text.
void send_text(zmq::context_t& context, const std::string& address, const std::string& text)
{
    zmq::socket_t push(context, zmq::socket_type::push);
    push.connect(address);
    (void)push.send(zmq::buffer(text), zmq::send_flags::none);
}

// The Worker polls with no timeout, so only the stop signal can wake it. The test also checks the
// four fixed log lines, the two lines with the thread id, and their order.
TEST(ReplayChannelHandler, shouldWakeAThreadBlockedInItsPollAndJoinIt)
{
    LogRecorder log;
    auto context = make_context();
    const std::string inbound = qmx_tools::unique_ipc_address("inproc://");
    // -1ms: the poll never times out.
    CountingHandler handler("Worker", context, inbound, -1ms);
    handler.start();

    send_text(*context, inbound, "one");
    send_text(*context, inbound, "two");
    // Waiting for both messages shows the thread has reached its loop before stop() is called.
    ASSERT_TRUE(wait_until([&] { return handler.received == 2; }));

    stop_within_deadline(handler);
    EXPECT_TRUE(handler.ended);

    std::vector<std::string> texts;
    for (const auto& line : log.snapshot())
        texts.push_back(line.text);
    using ::testing::ContainsRegex;
    // IsSupersetOf ignores order and allows other lines; the order that matters is checked
    // separately at the end.
    EXPECT_THAT(texts, ::testing::IsSupersetOf({
                           std::string("Starting Worker thread."),
                           std::string("Worker Done."),
                           std::string("Shutting down the Worker channel thread"),
                           std::string("Worker channel thread is shut down"),
                       }));
    // The thread id is printed as decimal digits inside square brackets.
    EXPECT_THAT(texts, ::testing::Contains(ContainsRegex(
                           "^Worker Thread is started, thread id is \\[[0-9]+\\]$")));
    EXPECT_THAT(texts, ::testing::Contains(ContainsRegex(
                           "^Worker Thread is ending, thread id is \\[[0-9]+\\]$")));
    // The shut-down line comes after the thread's own last line.
    const auto pos = [&](const std::string& prefix) {
        // rfind with position 0 only matches at the start, so this finds the first line that
        // begins with prefix.
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].rfind(prefix, 0) == 0)
                return i;
        // A missing line yields texts.size(). A missing ending line then makes the comparison
        // below fail.
        return texts.size();
    };
    EXPECT_LT(pos("Worker Thread is ending"), pos("Worker channel thread is shut down"));
}

// With a 5ms timeout the loop wakes on its own and checks m_keep_running, so this exercises stop()
// racing with the body's start rather than a blocked poll.
TEST(ReplayChannelHandler, shouldStopAThreadThatPollsWithATimeOutRightAfterStart)
{
    auto context = make_context();
    CountingHandler handler("Quick", context, qmx_tools::unique_ipc_address("inproc://"), 5ms);
    handler.start();
    // Possibly before the body has bound its stop socket: an in-process connect may come first.
    stop_within_deadline(handler);
    EXPECT_TRUE(handler.ended);
}

// stop() before start() and a second stop() must both be silent; the recorder must stay empty.
TEST(ReplayChannelHandler, shouldDoNothingWhenStoppedBeforeStartOrTwice)
{
    LogRecorder log;
    auto context = make_context();
    CountingHandler idle("Idle", context, qmx_tools::unique_ipc_address("inproc://"), -1ms);
    idle.stop();
    idle.stop();
    EXPECT_TRUE(log.snapshot().empty());

    CountingHandler worker("Twice", context, qmx_tools::unique_ipc_address("inproc://"), -1ms);
    worker.start();
    stop_within_deadline(worker);
    // The first stop's lines are cleared, so only what the second stop logs is checked.
    log.clear();
    worker.stop();
    EXPECT_TRUE(log.snapshot().empty());
}

// The thread has ended and its stop endpoint is closed before stop() is called.
TEST(ReplayChannelHandler, shouldReturnFromStopWhenTheThreadHasAlreadyEnded)
{
    auto context = make_context();
    // The third argument, 1, is passed to the base as it stands.
    ShortLivedHandler handler("Gone", context, 1);
    handler.start();
    // Waiting here makes sure the body has closed its stop endpoint before stop() comes.
    ASSERT_TRUE(wait_until([&] { return handler.ended.load(); }));
    stop_within_deadline(handler);
}

// However stop() meets the body (not yet bound, bound and polling, or already gone after
// seeing the flag), it returns: the stop signal never waits for a peer.
TEST(ReplayChannelHandler, shouldStopRightAfterStartWhateverTheBodyHasReached)
{
    auto context = make_context();
    // 300 rounds of start followed at once by stop, so stop() lands at different points of the
    // body's start-up.
    for (int i = 0; i < 300; ++i) {
        // A fresh address each round, so no bind depends on the previous handler having released
        // its address.
        CountingHandler handler("Race", context, qmx_tools::unique_ipc_address("inproc://"),
                                -1ms);
        handler.start();
        stop_within_deadline(handler);
        ASSERT_TRUE(handler.ended);
    }
}

TEST(ReplayChannelHandler, shouldLogAZeroMqFailureOfOneMessageAndGoOn)
{
    LogRecorder log;
    auto context = make_context();
    const std::string inbound = qmx_tools::unique_ipc_address("inproc://");
    CountingHandler handler("Filter 0", context, inbound, -1ms);
    handler.start();
    send_text(*context, inbound, "fail");
    send_text(*context, inbound, "after");
    // "fail" is never counted, so a count of 1 means "after" was handled: the loop survived the
    // exception.
    ASSERT_TRUE(wait_until([&] { return handler.received == 1; }));
    EXPECT_TRUE(log.has(vorn::VORN_LOG_ERROR,
                        "Filter 0: Failed to receive msg due to ZMQ exception: "));
    stop_within_deadline(handler);
}

// The handler lives inside the async task. Leaving the lambda runs its destructor, which must stop
// and join the thread blocked in its poll for the task to finish.
TEST(ReplayChannelHandler, shouldStopARunningThreadWhenDestroyed)
{
    auto context = make_context();
    const std::string inbound = qmx_tools::unique_ipc_address("inproc://");
    auto done = std::async(std::launch::async, [&] {
        CountingHandler handler("Dropped", context, inbound, -1ms);
        handler.start();
        send_text(*context, inbound, "x");
        // The result is ignored: the point is only that the scope ends while the thread is
        // running.
        wait_until([&] { return handler.received == 1; });
    });
    // If the destructor hung, the task would not be ready within 20 seconds.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

TEST(ReplayChannelHandler, shouldNameTheThreadUnlessTheNameIsTooLong)
{
    auto context = make_context();
    // The test thread's own name. 16 bytes is the Linux limit for a thread name, terminating NUL
    // included.
    char own[16] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), own, sizeof own), 0);

    struct NameCase {
        std::string name;
        std::string expected;
    };
    // A 16-character name does not fit the 16-byte limit, so naming fails. The handler's thread
    // then keeps the name inherited from the thread that created it, which is the test thread's
    // name read above.
    const std::vector<NameCase> cases = {
        {"Publisher 1", "Publisher 1"},
        {"Control Channel", "Control Channel"}, // 15 characters, the most the platform takes
        {"File Market Data", own},              // 16: refused, the inherited name stays
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountingHandler handler(c.name, context, qmx_tools::unique_ipc_address("inproc://"),
                                -1ms);
        handler.start();
        char name[16] = {};
        // The name is read while the thread runs, before stop().
        ASSERT_EQ(pthread_getname_np(handler.native_handle(), name, sizeof name), 0);
        EXPECT_EQ(std::string(name), c.expected);
        stop_within_deadline(handler);
    }
}

// Two handlers with the same name must still get different stop endpoints, and both addresses
// exist before start().
TEST(ReplayChannelHandler, shouldGiveEveryHandlerItsOwnStopEndpoint)
{
    auto context = make_context();
    CountingHandler a("Same", context, "inproc://a", -1ms);
    CountingHandler b("Same", context, "inproc://b", -1ms);
    EXPECT_NE(a.get_shutdown_address(), b.get_shutdown_address());
    EXPECT_THAT(a.get_shutdown_address(), ::testing::StartsWith("inproc://"));
}

TEST(ReplayChannelHandler, shouldMakeUniqueAddressesFromVersion4Uuids)
{
    const std::string address = qmx_tools::unique_ipc_address("inproc://");
    // Version 4 UUID layout: the third group starts with 4, and the fourth starts with 8, 9, a or
    // b.
    EXPECT_THAT(address, ::testing::MatchesRegex("inproc://[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                 "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_NE(address, qmx_tools::unique_ipc_address("inproc://"));
}

// Ending the process from a worker thread is tested in a child process. The process must exit with
// code 1 and write the expected text to stderr.
TEST(ReplayChannelHandlerDeathTest, shouldEndTheProcessWhenAThreadCannotMakeItsSockets)
{
    // The threadsafe style runs the statement in a freshly executed copy of the test binary
    // instead of a forked one, as gtest advises when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto context = make_context();
            BrokenHandler handler("Broken", context, 1);
            handler.start();
            std::this_thread::sleep_for(20s); // the thread ends the process first
        },
        ::testing::ExitedWithCode(1), "Broken thread cannot run: ");
}

// Frames of the Phase 1 messages.

std::vector<std::string> frames(const replay::ReplayMessage& msg)
{
    // Copies each of the msg_frames() frames into a string, byte for byte, so a frame can be
    // compared with bytes({...}).
    std::vector<std::string> out;
    for (size_t i = 0; i < msg.msg_frames(); ++i)
        out.push_back(msg.message()[i].to_string());
    return out;
}

std::string bytes(std::initializer_list<unsigned char> b)
{
    // Builds a string from raw byte values. Zero bytes stay in, which a string literal would cut
    // off.
    return std::string(b.begin(), b.end());
}

TEST(ReplayMessages, shouldLayOutTheFramesOfEachPhase1Message)
{
    // MessageRaw: a type byte of 1, the text, then the index in four bytes, least significant
    // first: 7 gives 07 00 00 00.
    EXPECT_THAT(frames(replay::MessageRaw("ab", 7)),
                ::testing::ElementsAre(bytes({1}), "ab", bytes({7, 0, 0, 0})));
    // QueueInfo: a type byte of 3, the size in four bytes, and one byte for the last flag. The
    // size 0x01020304 is laid out as 04 03 02 01.
    EXPECT_THAT(frames(replay::QueueInfo(0, true)),
                ::testing::ElementsAre(bytes({3}), bytes({0, 0, 0, 0}), bytes({1})));
    EXPECT_THAT(frames(replay::QueueInfo(0x01020304, false)),
                ::testing::ElementsAre(bytes({3}), bytes({4, 3, 2, 1}), bytes({0})));
    // A default MessageFiltered holds only its type byte. A default QueueInfo holds no frames at
    // all.
    EXPECT_THAT(frames(replay::MessageFiltered()), ::testing::ElementsAre(bytes({2})));
    EXPECT_EQ(replay::QueueInfo().msg_frames(), 0u);
    // COUNT is the frame count of a complete message of each kind; MessageFiltered has four.
    EXPECT_EQ(replay::MessageRaw::COUNT, 3u);
    EXPECT_EQ(replay::MessageFiltered::COUNT, 4u);
    EXPECT_EQ(replay::QueueInfo::COUNT, 3u);
}

// Each static reader returns true and writes its output only when the message has exactly the
// shape of its kind.
TEST(ReplayMessages, shouldReadFramesOnlyFromMessagesOfTheirShape)
{
    const replay::QueueInfo info(12, true);
    unsigned size = 0;
    bool last = false;
    EXPECT_TRUE(replay::QueueInfo::queue_size(info.message(), size));
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(replay::QueueInfo::is_last(info.message(), last));
    EXPECT_TRUE(last);

    replay::MessageFiltered filtered;
    unsigned index = 99;
    // With only its header, a MessageFiltered has no index frame to read.
    EXPECT_FALSE(replay::MessageFiltered::index(filtered.message(), index));
    filtered.message().addstr("1|EQ|US|X|");
    // A one-byte message frame and then the index in host byte order complete the four frames
    // index() reads.
    filtered.message().addstr("\x06");
    uint32_t nine = 9;
    filtered.message().addmem(&nine, sizeof nine);
    EXPECT_TRUE(replay::MessageFiltered::index(filtered.message(), index));
    EXPECT_EQ(index, 9u);

    struct Bad {
        const char* name;
        zmq::multipart_t msg;
    };
    std::vector<Bad> bad;
    // Each bad shape must make queue_size return false and leave size at its 77 sentinel.
    bad.push_back({"no frames", {}});
    {
        zmq::multipart_t m;
        m.addtyp<uint8_t>(3);
        m.addstr("xy"); // two bytes where four belong
        m.addtyp<uint8_t>(1);
        bad.push_back({"narrow size frame", std::move(m)});
    }
    {
        // clone copies the frames before the temporary QueueInfo is destroyed at the end of the
        // statement.
        zmq::multipart_t m = replay::QueueInfo(5, true).message().clone();
        m.addtyp<uint8_t>(0);
        bad.push_back({"one frame too many", std::move(m)});
    }
    for (Bad& b : bad) {
        SCOPED_TRACE(b.name);
        size = 77;
        EXPECT_FALSE(replay::QueueInfo::queue_size(b.msg, size));
        EXPECT_EQ(size, 77u);
    }
}

// Sending moves the frames out of the message: afterwards msg_frames() is 0, and the peer receives
// all three frames as one multipart message.
TEST(ReplayMessages, shouldSendEveryFrameAsOneMessage)
{
    zmq::context_t context(0);
    zmq::socket_t in(context, zmq::socket_type::pair);
    in.bind("inproc://frames");
    zmq::socket_t out(context, zmq::socket_type::pair);
    out.connect("inproc://frames");

    replay::MessageRaw raw("{\"a\":1}", 3);
    ASSERT_TRUE(raw.send_message(out, 0));
    EXPECT_EQ(raw.msg_frames(), 0u);

    replay::ReplayMessage received;
    ASSERT_TRUE(received.message().recv(in));
    EXPECT_THAT(frames(received),
                ::testing::ElementsAre(bytes({1}), "{\"a\":1}", bytes({3, 0, 0, 0})));

    replay::QueueInfo empty;
    // A message with no frames is not sent, and send_message returns false.
    EXPECT_FALSE(empty.send_message(out, 0));
}

// A non-blocking send that cannot proceed must not consume any frame, so the same message can be
// sent again.
TEST(ReplayMessages, shouldKeepTheWholeMessageWhenASendWouldBlock)
{
    zmq::context_t context(0);
    // A PUSH socket without any peer cannot take a message.
    zmq::socket_t out(context, zmq::socket_type::push);
    out.bind("inproc://nobody");
    replay::QueueInfo info(4, false);
    // With no peer, ZMQ_DONTWAIT makes the send fail at once instead of blocking.
    EXPECT_FALSE(info.send_message(out, ZMQ_DONTWAIT));
    EXPECT_THAT(frames(info), ::testing::ElementsAre(bytes({3}), bytes({4, 0, 0, 0}), bytes({0})));

    zmq::socket_t in(context, zmq::socket_type::pull);
    in.connect("inproc://nobody");
    // After a peer connects, the same QueueInfo sends all three frames with a blocking send.
    ASSERT_TRUE(info.send_message(out, 0));
    replay::ReplayMessage received;
    ASSERT_TRUE(received.message().recv(in));
    EXPECT_EQ(received.msg_frames(), 3u);
}

} // namespace
