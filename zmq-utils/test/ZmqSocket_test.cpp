/*
 * Tests ZmqSocketAdapter, the ISocket multipart defaults, peekstr, ZmqSocketAdapterFactory and
 * ZmqPoll. open_pair joins two real PAIR sockets over inproc or loopback TCP, and recv_within or
 * wait_until turns nonblocking receives into receives with a deadline. RecordingSocket overrides
 * only the single-frame send, so the multipart send ISocket builds on top of it can be watched
 * frame by frame, including a frame that fails. The tests pin these rules: would-block gives false
 * or 0, closed sockets and bad arguments throw zmq::error_t, multipart sends set SNDMORE on every
 * frame but the last, and poll runs handlers in item order.
 */
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <atomic>
#include <stdexcept>
#include <thread>

using qmx_test::frames_of;
using qmx_test::make_message;

namespace {

// A connected PAIR over the given transport: "inproc" or "tcp" (loopback, port from the system).
struct Pair {
    // a is always the bound side and b the connecting side.
    std::shared_ptr<qmx::ISocket> a;
    std::shared_ptr<qmx::ISocket> b;
};

Pair open_pair(qmx::ISocketFactory& factory, const std::string& transport)
{
    static int counter = 0;
    Pair p{factory.create_shared(ZMQ_PAIR), factory.create_shared(ZMQ_PAIR)};
    std::string endpoint;
    if (transport == "inproc") {
        endpoint = "inproc://socket-test-" + std::to_string(++counter);
        p.a->bind(endpoint);
    } else {
        // Any other transport string goes to loopback TCP on a port the system picks.
        endpoint = qmx_test::bind_loopback(*p.a);
    }
    // Over TCP the connection finishes in the background, which is why receives in these tests use
    // a deadline.
    p.b->connect(endpoint);
    return p;
}

// Blocking receive with a deadline, so a lost message fails the test instead of hanging it.
bool recv_within(qmx::ISocket& socket, zmq::multipart_t& message)
{
    bool got = false;
    // The assignment keeps the last result of recv. wait_until stops once it is true, and on
    // timeout got stays false.
    qmx_test::wait_until([&] { return got = socket.recv(message, ZMQ_DONTWAIT); });
    return got;
}

// Records every frame sent through the message slot; the send numbered fail_at would block.
class RecordingSocket : public qmx_test::FakeSocket {
public:
    using FakeSocket::send;

    // fail_at is the zero-based index of the send that fails, compared with the number of frames
    // already recorded. -1 never matches, and it is reset after firing so only one send fails.
    int fail_at = -1;
    std::vector<std::pair<std::string, int>> sent;

    bool send(zmq::message_t& message, int flags) override
    {
        // For example, with fail_at 1 the first frame is recorded at size 0, and the second finds
        // size 1, so it returns false without being recorded.
        if (static_cast<int>(sent.size()) == fail_at) {
            fail_at = -1;
            return false;
        }
        // The flags are kept exactly as passed, so a test can see the SNDMORE that the multipart
        // send adds.
        sent.emplace_back(message.to_string(), flags);
        return true;
    }
};

} // namespace

TEST(ZmqSocketAdapter, shouldCarryMultipartMessagesWholeOverInprocAndLoopback)
{
    qmx::ZmqSocketAdapterFactory factory(1, 1023);
    for (const std::string transport : {"inproc", "tcp"}) {
        // The same checks run over both transports, and SCOPED_TRACE names the one that failed.
        SCOPED_TRACE(transport);
        Pair p = open_pair(factory, transport);
        // A frame with a NUL byte and an empty last frame show that frames are carried by length,
        // not as C strings.
        zmq::multipart_t out = make_message({"topic", std::string("\0\1\2", 3), ""});
        ASSERT_TRUE(p.b->send(out, 0));
        // A successful multipart send empties the message it was given.
        EXPECT_TRUE(out.empty());

        zmq::multipart_t in;
        ASSERT_TRUE(recv_within(*p.a, in));
        EXPECT_EQ(frames_of(in), (std::vector<std::string>{"topic", std::string("\0\1\2", 3), ""}));

        // Back the other way through the single-frame forms.
        ASSERT_TRUE(p.a->send(zmq::message_t(std::string("pong"))));
        zmq::message_t reply;
        ASSERT_TRUE(qmx_test::wait_until([&] { return p.b->recv(reply, ZMQ_DONTWAIT); }));
        EXPECT_EQ(reply.to_string(), "pong");
        p.a->close();
        p.b->close();
    }
}

TEST(ZmqSocketAdapter, shouldReturnFalseOrZeroWhenAnOperationWouldBlock)
{
    qmx::ZmqSocketAdapterFactory factory;
    // A DEALER with no peer has nowhere to queue a message.
    auto dealer = factory.create_shared(ZMQ_DEALER);
    zmq::message_t message(std::string("x"));
    EXPECT_FALSE(dealer->send(message, ZMQ_DONTWAIT));
    // The buffer send reports would-block as 0 bytes rather than throwing.
    EXPECT_EQ(dealer->send("abc", 3, ZMQ_DONTWAIT), 0u);
    zmq::multipart_t multipart = make_message({"a", "b"});
    EXPECT_FALSE(dealer->send(multipart, ZMQ_DONTWAIT));

    char buffer[8];
    // Each of the four receive forms reports an empty queue under ZMQ_DONTWAIT as 0 or false.
    EXPECT_EQ(dealer->recv(buffer, sizeof(buffer), ZMQ_DONTWAIT), 0u);
    EXPECT_FALSE(dealer->recv(message, ZMQ_DONTWAIT));
    EXPECT_FALSE(dealer->recv(&message, ZMQ_DONTWAIT));
    EXPECT_FALSE(dealer->recv(multipart, ZMQ_DONTWAIT));
    dealer->close();
}

TEST(ZmqSocketAdapter, shouldReportFullSizeOfALongerMessageButCopyOnlyTheBuffer)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p = open_pair(factory, "inproc");
    const std::string body(25, 'q');
    // The buffer send returns the number of bytes sent, here 25.
    ASSERT_EQ(p.b->send(body.data(), body.size(), 0), 25u);
    char buffer[16];
    std::memset(buffer, '-', sizeof(buffer));
    // The return value is the full 25-byte length, but only 10 bytes are copied, so buffer[10]
    // keeps its '-'.
    EXPECT_EQ(p.a->recv(buffer, 10), 25u);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'q'));
    EXPECT_EQ(buffer[10], '-');

    // An empty message also gives 0.
    ASSERT_EQ(p.b->send("", 0, 0), 0u);
    // With a blocking receive, 0 here means an empty message. Under ZMQ_DONTWAIT, 0 can also mean
    // nothing was waiting.
    EXPECT_EQ(p.a->recv(buffer, 10), 0u);
    p.a->close();
    p.b->close();
}

TEST(ZmqSocketAdapter, shouldBeConnectedUntilClosedAndThrowAfterwards)
{
    qmx::ZmqSocketAdapterFactory factory;
    auto socket = factory.create_shared(ZMQ_PUB);
    EXPECT_TRUE(socket->connected());
    socket->close();
    EXPECT_FALSE(socket->connected());
    // A second close neither throws nor changes the state.
    socket->close();   // harmless
    try {
        socket->bind("inproc://closed");
        FAIL() << "bind on a closed socket did not throw";
    } catch (const zmq::error_t& e) {
        // After close, every call reaches ZeroMQ with no socket and fails with ENOTSOCK.
        EXPECT_EQ(e.num(), ENOTSOCK);
    }
    zmq::message_t message;
    EXPECT_THROW(socket->send(message, ZMQ_DONTWAIT), zmq::error_t);
    EXPECT_THROW(socket->recv(message, ZMQ_DONTWAIT), zmq::error_t);
}

TEST(ZmqSocketAdapter, shouldThrowForBadAddressesAndOptions)
{
    qmx::ZmqSocketAdapterFactory factory;
    auto socket = factory.create_shared(ZMQ_PAIR);
    EXPECT_THROW(socket->connect("nonsense://x"), zmq::error_t);
    EXPECT_THROW(socket->bind("tcp://127.0.0.1:notaport"), zmq::error_t);
    int value = 1;
    // An option number ZeroMQ does not accept throws, like the bad addresses above and the unbind
    // of an endpoint never bound.
    EXPECT_THROW(socket->setsockopt(-12345, &value, sizeof(value)), zmq::error_t);
    EXPECT_THROW(socket->unbind("inproc://never-bound"), zmq::error_t);

    // The text form sets the option to the text's bytes.
    auto dealer = factory.create_shared(ZMQ_DEALER);
    // The std::string form passes all four bytes, including the NUL, and getsockopt reads back a
    // size of 4.
    dealer->setsockopt(ZMQ_ROUTING_ID, std::string("id\0x", 4));
    char id[16];
    size_t size = sizeof(id);
    dealer->getsockopt(ZMQ_ROUTING_ID, id, &size);
    EXPECT_EQ(std::string(id, size), std::string("id\0x", 4));
    socket->close();
    dealer->close();
}

TEST(ZmqSocketAdapter, shouldSendMoreOnEveryFrameButTheLastWhateverTheCallerAsked)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p = open_pair(factory, "inproc");
    zmq::multipart_t out = make_message({"1", "2", "3"});
    // The caller's SNDMORE is dropped on the last frame, so "3" ends the message and "next" starts
    // a new one.
    ASSERT_TRUE(p.b->send(out, ZMQ_SNDMORE));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(p.b->send(make_message({"next"}), 0));

    std::vector<std::pair<std::string, bool>> seen;
    for (int i = 0; i < 4; ++i) {
        zmq::message_t frame;
        ASSERT_TRUE(p.a->recv(frame));
        seen.emplace_back(frame.to_string(), frame.more());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1", true}, {"2", true}, {"3", false}, {"next", false}}));

    // An empty multipart sends nothing and succeeds.
    zmq::multipart_t empty;
    // An empty multipart sends nothing and still returns true, as the failed nonblocking receive
    // shows.
    EXPECT_TRUE(p.b->send(empty, 0));
    zmq::message_t none;
    EXPECT_FALSE(p.a->recv(none, ZMQ_DONTWAIT));
    p.a->close();
    p.b->close();
}

TEST(ISocket, shouldStopAMultipartSendAtTheFrameThatWouldBlock)
{
    RecordingSocket socket;
    // The second frame fails. The multipart send must stop there and return false without trying
    // "third".
    socket.fail_at = 1;
    zmq::multipart_t message = make_message({"first", "second", "third"});
    EXPECT_FALSE(socket.send(message, ZMQ_DONTWAIT));
    ASSERT_EQ(socket.sent.size(), 1u);
    // The first frame carries the caller's flags plus SNDMORE.
    EXPECT_EQ(socket.sent[0], std::make_pair(std::string("first"), ZMQ_DONTWAIT | ZMQ_SNDMORE));
    // The frame that would block is gone; the one after it is still there.
    EXPECT_EQ(frames_of(message), std::vector<std::string>{"third"});
}

TEST(ZmqSocketAdapter, shouldDiscardOldFramesWhenReceivingIntoAUsedMultipart)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p = open_pair(factory, "inproc");
    ASSERT_TRUE(p.b->send(make_message({"new"}), 0));
    zmq::multipart_t in = make_message({"old", "older"});
    // Receiving into a multipart that already holds frames replaces them and does not append.
    ASSERT_TRUE(p.a->recv(in));
    EXPECT_EQ(frames_of(in), std::vector<std::string>{"new"});
    p.a->close();
    p.b->close();
}

TEST(Peekstr, shouldCopyEveryByteOfTheFrameAndLeaveTheMessage)
{
    zmq::multipart_t message = make_message({"a", std::string("b\0c", 3)});
    // peekstr copies frame 1 in full, NUL included, and leaves both frames in the message.
    EXPECT_EQ(qmx::peekstr(message, 1), std::string("b\0c", 3));
    EXPECT_EQ(message.size(), 2u);
}

TEST(ZmqSocketAdapterFactory, shouldRefuseSocketsBeyondItsLimitAndUnknownTypes)
{
    // The consumer's limit is 1023; a small one shows the same rule cheaply.
    qmx::ZmqSocketAdapterFactory factory(1, 4);
    std::vector<std::unique_ptr<qmx::ISocket>> open;
    for (int i = 0; i < 4; ++i)
        open.push_back(factory.create_unique(ZMQ_PAIR));
    try {
        factory.create_shared(ZMQ_PAIR);
        FAIL() << "socket beyond the limit was opened";
    } catch (const zmq::error_t& e) {
        EXPECT_EQ(e.num(), EMFILE);
    }
    // Closed before the vector destroys them.
    for (auto& s : open)
        s->close();

    // An unknown socket type throws rather than giving a socket.
    EXPECT_THROW(factory.create_shared(12345), zmq::error_t);
}

TEST(ZmqSocketAdapterFactory, shouldGiveItsSocketsALingerOfZeroUnlessTheCallerSetsAnother)
{
    qmx::ZmqSocketAdapterFactory factory(1, 1023);
    for (const int set : {-2, 0, 250, -1}) {
        SCOPED_TRACE(set);
        auto socket = factory.create_unique(ZMQ_PUSH);
        // When set is -2 the option is left alone, and the factory's 0 must read back. 0, 250 and
        // -1 are written and must read back unchanged.
        if (set != -2)
            socket->setsockopt(ZMQ_LINGER, &set, sizeof(set));
        int linger = 12345;
        size_t size = sizeof(linger);
        socket->getsockopt(ZMQ_LINGER, &linger, &size);
        EXPECT_EQ(linger, set == -2 ? 0 : set);
    }
}

// A socket closed with messages queued for a peer that never takes them: destroying the
// factory must still return.
TEST(ZmqSocketAdapterFactory, shouldNotWaitForUnsentMessagesWhenDestroyed)
{
    // A port that was free a moment ago and has no listener now.
    std::string endpoint;
    {
        // The probe factory and its listener are destroyed at the end of this block, so the port
        // is left with no listener.
        qmx::ZmqSocketAdapterFactory probe;
        auto listener = probe.create_unique(ZMQ_PULL);
        endpoint = qmx_test::bind_loopback(*listener);
    }
    auto factory = std::make_unique<qmx::ZmqSocketAdapterFactory>(1, 1023);
    {
        auto push = factory->create_unique(ZMQ_PUSH);
        push->connect(endpoint);
        // Queued in the pipe that connect made, waiting for a peer.
        ASSERT_TRUE(push->send(make_message({"never delivered"}), ZMQ_DONTWAIT));
        // Closed while the message is still queued. The linger of 0 the factory gives is what
        // should let termination drop it.
        push->close();
    }
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    // The factory moves into the thread so the test can give up if destruction blocks. The flag is
    // shared so it outlives a detached thread.
    std::thread destroyer([destroyed, f = std::move(factory)]() mutable {
        f.reset();
        *destroyed = true;
    });
    const bool returned = qmx_test::wait_until([&] { return destroyed->load(); });
    if (!returned) {
        // Left blocked in the context's termination; the test process ends around it.
        destroyer.detach();
        FAIL() << "destroying the factory waited for the unsent message";
    }
    destroyer.join();
}

TEST(ZmqPoll, shouldRunTheHandlersOfReadyItemsInOrderAndCountThem)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p1 = open_pair(factory, "inproc");
    Pair p2 = open_pair(factory, "inproc");
    std::vector<std::string> calls;
    auto drain = [&](const std::string& name) {
        return [&calls, name](std::shared_ptr<qmx::ISocket> s) {
            zmq::multipart_t m;
            while (s->recv(m, ZMQ_DONTWAIT))
                calls.push_back(name);
        };
    };
    std::vector<qmx::PollItem> items{{p1.a, drain("one")}, {p2.a, drain("two")}};
    auto poll = qmx::ZmqPollFactory().create_shared();
    ASSERT_TRUE(poll->set_poll_items(items));
    // With nothing ready, poll(0) returns 0 at once.
    EXPECT_EQ(poll->poll(0), 0);

    ASSERT_TRUE(p2.b->send(make_message({"x"}), 0));
    ASSERT_TRUE(p1.b->send(make_message({"y"}), 0));
    // The return value counts ready items, here 2. Handlers run in item order even though p2
    // received first.
    EXPECT_EQ(poll->poll(1000), 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"one", "two"}));
    for (Pair* p : {&p1, &p2}) {
        p->a->close();
        p->b->close();
    }
}

TEST(ZmqPoll, shouldPollOnlyTheItemsBeforeOneItCannotPoll)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p = open_pair(factory, "inproc");
    auto other = std::make_shared<RecordingSocket>();
    int first = 0;
    auto count_first = [&](std::shared_ptr<qmx::ISocket> s) {
        zmq::multipart_t m;
        while (s->recv(m, ZMQ_DONTWAIT))
            ++first;
    };
    auto never = [](std::shared_ptr<qmx::ISocket>) { FAIL() << "item past the end was polled"; };

    // Two kinds of item poll cannot handle: an empty pointer and a socket of another
    // implementation.
    for (std::shared_ptr<qmx::ISocket> bad : {std::shared_ptr<qmx::ISocket>(), std::shared_ptr<qmx::ISocket>(other)}) {
        SCOPED_TRACE(bad ? "other implementation" : "empty socket");
        std::vector<qmx::PollItem> items{{p.a, count_first}, {bad, never}, {p.a, never}};
        qmx::ZmqPoll poll;
        // set_poll_items returns false at the bad item but keeps the items before it. The third
        // item repeats p.a and must not be polled either.
        EXPECT_FALSE(poll.set_poll_items(items));
        ASSERT_TRUE(p.b->send(make_message({"x"}), 0));
        first = 0;
        // Only the first item is polled, so one ready item and one message drained.
        EXPECT_EQ(poll.poll(1000), 1);
        EXPECT_EQ(first, 1);
    }
    p.a->close();
    p.b->close();
}

TEST(ZmqPoll, shouldLeaveAPassAtAThrowingHandler)
{
    qmx::ZmqSocketAdapterFactory factory;
    Pair p1 = open_pair(factory, "inproc");
    Pair p2 = open_pair(factory, "inproc");
    bool second_ran = false;
    std::vector<qmx::PollItem> items{
        {p1.a, [](std::shared_ptr<qmx::ISocket>) { throw std::runtime_error("boom"); }},
        {p2.a, [&](std::shared_ptr<qmx::ISocket>) { second_ran = true; }}};
    qmx::ZmqPoll poll;
    ASSERT_TRUE(poll.set_poll_items(items));
    ASSERT_TRUE(p1.b->send(make_message({"x"}), 0));
    ASSERT_TRUE(p2.b->send(make_message({"y"}), 0));
    // The exception leaves poll, and the second handler does not run even though its socket was
    // ready.
    EXPECT_THROW(poll.poll(1000), std::runtime_error);
    EXPECT_FALSE(second_ran);

    // An item without a handler is a programming error that surfaces at once.
    std::vector<qmx::PollItem> no_handler{{p2.a, nullptr}};
    // set_poll_items accepts an empty handler. It fails only when poll calls it.
    ASSERT_TRUE(poll.set_poll_items(no_handler));
    EXPECT_THROW(poll.poll(1000), std::bad_function_call);
    for (Pair* p : {&p1, &p2}) {
        p->a->close();
        p->b->close();
    }
}
