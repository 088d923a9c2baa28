/*
 * Exercises Poller over real ZeroMQ sockets: the poller builds its wait from a poll factory, reads
 * ready sockets in bursts up to a message limit, and hands each message, or the socket itself, to
 * a handler. The fixture makes PAIR connections on the in-process transport and closes every
 * socket it made in TearDown. Test doubles make reads or waits fail, or count the waits, so the
 * tests can check logging, sleeping, and sockets added or removed from other threads or from
 * inside handlers.
 */
#include "Poller.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using qmx_test::make_message;

namespace {

class PollerTest : public ::testing::Test {
protected:
    // 1 and 1023 set the context's I/O thread count and socket limit; the factory also gives every
    // socket it makes a linger of 0.
    std::shared_ptr<qmx::ISocketFactory> m_sockets = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    std::shared_ptr<qmx::IPollFactory> m_polls = std::make_shared<qmx::ZmqPollFactory>();
    // Every socket made through socket(), closed in TearDown.
    std::vector<std::shared_ptr<qmx::ISocket>> m_open;
    int m_endpoints = 0;

    // A PAIR connection without queue limits: {the end to poll, the end to send from}.
    std::pair<std::shared_ptr<qmx::ISocket>, std::shared_ptr<qmx::ISocket>> pair(int type_in = ZMQ_PAIR,
                                                                                   int type_out = ZMQ_PAIR)
    {
        auto in = socket(type_in);
        auto out = socket(type_out);
        const std::string endpoint = "inproc://poller-test-" + std::to_string(++m_endpoints);
        in->bind(endpoint);
        out->connect(endpoint);
        return {in, out};
    }

    std::shared_ptr<qmx::ISocket> socket(int type)
    {
        auto s = m_sockets->create_shared(type);
        // A high-water mark of 0 means no queue limit, so a test can queue 2500 messages without a
        // send blocking or failing.
        int zero = 0;
        s->setsockopt(ZMQ_SNDHWM, &zero, sizeof(zero));
        s->setsockopt(ZMQ_RCVHWM, &zero, sizeof(zero));
        m_open.push_back(s);
        return s;
    }

    void TearDown() override
    {
        for (auto& s : m_open)
            s->close();
    }
};

// A socket whose every receive fails as ZeroMQ would for a broken socket.
class FailingReadSocket : public qmx::ZmqSocketAdapter {
public:
    using ZmqSocketAdapter::ZmqSocketAdapter;
    using ZmqSocketAdapter::recv;
    // This is the overload that ZmqSocketAdapter's multipart recv calls for each frame, so every
    // multipart read fails with EFAULT.
    bool recv(zmq::message_t&, int) override { throw zmq::error_t(EFAULT); }
};

// A wait that always fails.
class FailingPoll : public qmx::IPoll {
public:
    bool set_poll_items(std::vector<qmx::PollItem>&) override { return true; }
    // EINTR lets the test compare the logged text with zmq_strerror(EINTR).
    int poll(long) override { throw zmq::error_t(EINTR); }
};
class FailingPollFactory : public qmx::IPollFactory {
public:
    std::shared_ptr<qmx::IPoll> create_shared() const override { return std::make_shared<FailingPoll>(); }
};

} // namespace

// Before the first poll the poller lists no names; the first poll adds its own socket named Event
// Socket, and a poll with nothing ready returns 0.
TEST_F(PollerTest, shouldStartItsEventSocketOnTheFirstPoll)
{
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    EXPECT_EQ(poller.get_names(), "");
    EXPECT_EQ(poller.poll(0), 0);
    EXPECT_EQ(poller.get_names(), "Event Socket");
    EXPECT_EQ(poller.poll(0), 0);
}

TEST_F(PollerTest, shouldDestroyAPollerThatNeverPolled)
{
    auto [in, out] = pair();
    qmx::Poller poller("Idle", m_polls, 1000, m_sockets);
    poller.add_socket("data", in, qmx::Poller::MessageHandler([](zmq::multipart_t&) {}));
}

TEST_F(PollerTest, shouldReadAReadySocketInBurstsOfTheLimit)
{
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    size_t handled = 0;
    poller.add_socket("data", in, qmx::Poller::MessageHandler([&](zmq::multipart_t& m) {
        // Each message is two frames: the topic and a number.
        EXPECT_EQ(m.size(), 2u);
        ++handled;
    }));
    for (int i = 0; i < 2500; ++i)
        ASSERT_TRUE(out->send(make_message({"topic", std::to_string(i)}), 0));

    std::vector<size_t> per_pass;
    // With a limit of 1000, the 2500 queued messages take three passes of 1000, 1000 and 500; the
    // cap of ten passes keeps a fault from hanging the test.
    while (handled < 2500 && per_pass.size() < 10) {
        const size_t before = handled;
        poller.poll(1000);
        per_pass.push_back(handled - before);
    }
    EXPECT_EQ(per_pass, (std::vector<size_t>{1000, 1000, 500}));
}

TEST_F(PollerTest, shouldReadOneMessagePerPassFromAReplySocket)
{
    auto rep = socket(ZMQ_REP);
    const std::string endpoint = "inproc://poller-rep";
    rep->bind(endpoint);
    std::vector<std::shared_ptr<qmx::ISocket>> requesters;
    for (int i = 0; i < 3; ++i) {
        requesters.push_back(socket(ZMQ_REQ));
        requesters.back()->connect(endpoint);
        ASSERT_TRUE(requesters.back()->send(make_message({"req"}), 0));
    }
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    int handled = 0;
    poller.add_socket("rep", rep, qmx::Poller::MessageHandler([&](zmq::multipart_t&) {
        ++handled;
        // A REP socket takes no new request until it has replied, so the handler replies; the test
        // expects one request handled per pass although three are queued.
        rep->send(make_message({"rep"}), 0);
    }));
    for (int pass = 1; pass <= 3; ++pass) {
        poller.poll(1000);
        EXPECT_EQ(handled, pass);
    }
}

TEST_F(PollerTest, shouldTakeASocketAddedDuringAPassIntoTheNextPoll)
{
    auto [a_in, a_out] = pair();
    auto [b_in, b_out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    int b_handled = 0;
    poller.add_socket("a", a_in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) {
        // Registered from inside a handler, as a relay does: it waits for the next poll.
        poller.add_socket("b", b_in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++b_handled; }));
        b_out->send(make_message({"for b"}), 0);
    }));
    ASSERT_TRUE(a_out->send(make_message({"for a"}), 0));
    // Only a was ready; b was registered during the pass, so its message is read on the next poll.
    EXPECT_EQ(poller.poll(1000), 1);
    EXPECT_EQ(b_handled, 0);
    EXPECT_EQ(poller.poll(1000), 1);
    EXPECT_EQ(b_handled, 1);
}

TEST_F(PollerTest, shouldStopPollingARemovedSocket)
{
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    int handled = 0;
    poller.add_socket("data", in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++handled; }));
    EXPECT_TRUE(poller.remove_socket(in));
    // A second removal of the same socket finds nothing and returns false.
    EXPECT_FALSE(poller.remove_socket(in));
    ASSERT_TRUE(out->send(make_message({"x"}), 0));
    EXPECT_EQ(poller.poll(0), 0);
    EXPECT_EQ(handled, 0);
    // Only the poller's own socket is left in the wait.
    EXPECT_EQ(poller.get_names(), "Event Socket");
}

TEST_F(PollerTest, shouldKeepTwoItemsButOneNameForASocketAddedTwice)
{
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1, m_sockets);
    std::vector<std::string> calls;
    poller.add_socket("first", in, qmx::Poller::MessageHandler([&](zmq::multipart_t& m) {
        calls.push_back("first:" + m.peekstr(0));
    }));
    poller.add_socket("second", in, qmx::Poller::MessageHandler([&](zmq::multipart_t& m) {
        calls.push_back("second:" + m.peekstr(0));
    }));
    // Names are kept per socket, so the second add replaces the first name while both items stay
    // in the wait.
    EXPECT_EQ(poller.get_names(), "second");
    ASSERT_TRUE(out->send(make_message({"1"}), 0));
    ASSERT_TRUE(out->send(make_message({"2"}), 0));
    ASSERT_TRUE(out->send(make_message({"3"}), 0));
    poller.poll(1000);
    // With a limit of one message per burst, each item takes what the one before left.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "second:2"}));

    calls.clear();
    // One removal leaves the item added second, which then reads the third message.
    EXPECT_TRUE(poller.remove_socket(in));
    poller.poll(1000);
    EXPECT_EQ(calls, std::vector<std::string>{"second:3"});
}

TEST_F(PollerTest, shouldHandTheSocketItselfToASocketHandler)
{
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    std::shared_ptr<qmx::ISocket> seen;
    poller.add_socket("raw", in, qmx::Poller::SocketHandler([&](std::shared_ptr<qmx::ISocket> s) {
        seen = s;
        zmq::multipart_t m;
        // The handler reads the message itself; ZeroMQ keeps reporting the socket as ready while a
        // message stays queued.
        s->recv(m, ZMQ_DONTWAIT);
    }));
    ASSERT_TRUE(out->send(make_message({"x"}), 0));
    EXPECT_EQ(poller.poll(1000), 1);
    EXPECT_EQ(seen, in);
}

TEST_F(PollerTest, shouldRefuseEmptyHandlersWithAnErrorLine)
{
    qmx_test::LogCapture log;
    auto [in, out] = pair();
    qmx::Poller poller("Chan1Poller", m_polls, 1000, m_sockets);
    poller.add_socket("m", in, qmx::Poller::MessageHandler());
    poller.add_socket("s", in, qmx::Poller::SocketHandler());
    // Both adds are refused, so nothing is registered; the event socket is absent too, because no
    // poll has run.
    EXPECT_EQ(poller.get_names(), "");
    EXPECT_TRUE(log.has_error("[Chan1Poller] Cannot add socket to poller with null MessageHandler"));
    EXPECT_TRUE(log.has_error("[Chan1Poller] Cannot add socket to poller with null SocketHandler"));
}

TEST_F(PollerTest, shouldLogAZmqErrorOfAHandlerAndGoOnWithTheBurst)
{
    qmx_test::LogCapture log;
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    std::vector<std::string> seen;
    poller.add_socket("data", in, qmx::Poller::MessageHandler([&](zmq::multipart_t& m) {
        seen.push_back(m.peekstr(0));
        // Only the first message throws; the test expects the error logged with the handler's name
        // and the other two messages still handled in the same burst.
        if (seen.size() == 1)
            throw zmq::error_t(EAGAIN);
    }));
    for (const char* body : {"1", "2", "3"})
        ASSERT_TRUE(out->send(make_message({body}), 0));
    poller.poll(1000);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(log.has_error(std::string("[P] Error in handler for data: ") + zmq_strerror(EAGAIN)));
}

TEST_F(PollerTest, shouldLogAFailedReadAndStillServeTheOtherReadySockets)
{
    qmx_test::LogCapture log;
    zmq::context_t context;   // outlives the sockets below
    // broken and feeder use their own context, not the fixture's factory.
    auto broken = std::make_shared<FailingReadSocket>(context, ZMQ_PAIR);
    auto feeder = std::make_shared<qmx::ZmqSocketAdapter>(context, ZMQ_PAIR);
    broken->bind("inproc://broken");
    feeder->connect("inproc://broken");
    auto [in, out] = pair();

    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    int good = 0;
    poller.add_socket("broken", broken, qmx::Poller::MessageHandler([](zmq::multipart_t&) {}));
    poller.add_socket("good", in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++good; }));
    ASSERT_TRUE(feeder->send(make_message({"x"}), 0));
    ASSERT_TRUE(out->send(make_message({"y"}), 0));
    // wait_until polls repeatedly until good has been served, although broken fails every read.
    ASSERT_TRUE(qmx_test::wait_until([&] {
        poller.poll(100);
        return good == 1;
    }));
    EXPECT_TRUE(log.has_error(std::string("[P] Error reading from broken: ") + zmq_strerror(EFAULT)));
    // Removed and closed here because TearDown only closes sockets made through socket().
    poller.remove_socket(broken);
    broken->close();
    feeder->close();
}

TEST_F(PollerTest, shouldLogAFailedWaitSleepAndReturnMinusOne)
{
    qmx_test::LogCapture log;
    std::shared_ptr<qmx::IPollFactory> failing = std::make_shared<FailingPollFactory>();
    qmx::Poller poller("P", failing, 1000, m_sockets);
    auto [in, out] = pair();
    poller.add_socket("data", in, qmx::Poller::MessageHandler([](zmq::multipart_t&) {}));
    const auto start = std::chrono::steady_clock::now();
    // The failed wait still sleeps for its timeout, 30 ms here, and poll then returns -1.
    EXPECT_EQ(poller.poll(30), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    const std::string names = poller.get_names();
    // Exactly one error line is expected, naming the sockets in the wait as get_names lists them.
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR, "[P] Error polling sockets (" + names + "): " + zmq_strerror(EINTR)), 1u);
}

TEST_F(PollerTest, shouldAcceptChangesFromAnotherThreadWhilePolling)
{
    auto [in, out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    std::atomic<int> handled{0};
    std::atomic<bool> stop{false};
    // A short timeout of 10 ms lets the loop notice stop soon after it is set.
    std::thread polling([&] {
        while (!stop.load())
            poller.poll(10);
    });
    // The socket is added and removed on the test thread while the other thread keeps polling.
    poller.add_socket("data", in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++handled; }));
    ASSERT_TRUE(out->send(make_message({"x"}), 0));
    EXPECT_TRUE(qmx_test::wait_until([&] { return handled.load() == 1; }));
    EXPECT_TRUE(poller.remove_socket(in));
    stop = true;
    polling.join();
}

namespace {

// A ZeroMQ wait that counts how often it was entered, so a test can tell that the polling
// thread has taken over its set and is (about to be) waiting on it.
class CountingPoll : public qmx::ZmqPoll {
public:
    explicit CountingPoll(std::atomic<int>& waits) : m_waits(waits) {}
    int poll(long timeout_ms) override
    {
        // Counted before the wait, so the count rises as soon as the thread enters it.
        ++m_waits;
        return ZmqPoll::poll(timeout_ms);
    }

private:
    std::atomic<int>& m_waits;
};
class CountingPollFactory : public qmx::IPollFactory {
public:
    std::shared_ptr<qmx::IPoll> create_shared() const override { return std::make_shared<CountingPoll>(waits); }
    // Mutable because create_shared is const and hands each poll a reference to this counter.
    mutable std::atomic<int> waits{0};
};

} // namespace

// The owner of a relay unregisters its socket and closes it from its own thread while the
// channel's thread is inside the wait with that socket.
TEST_F(PollerTest, shouldLetAnotherThreadCloseASocketAsSoonAsItIsRemovedFromAWaitingPoll)
{
    qmx_test::LogCapture log;
    auto counting = std::make_shared<CountingPollFactory>();
    std::shared_ptr<qmx::IPollFactory> polls = counting;
    auto [gone_in, gone_out] = pair();
    auto [live_in, live_out] = pair();
    qmx::Poller poller("P", polls, 1000, m_sockets);
    std::atomic<int> live{0};
    poller.add_socket("gone", gone_in, qmx::Poller::MessageHandler([](zmq::multipart_t&) {}));
    poller.add_socket("live", live_in, qmx::Poller::MessageHandler([&](zmq::multipart_t&) { ++live; }));
    std::atomic<bool> stop{false};
    std::thread polling([&] {
        while (!stop.load())
            poller.poll(2000);
    });
    ASSERT_TRUE(live_out->send(make_message({"1"}), 0));
    ASSERT_TRUE(qmx_test::wait_until([&] { return live.load() == 1; }));
    // The pass after that one holds "gone" in its wait.
    ASSERT_TRUE(qmx_test::wait_until([&] { return counting->waits.load() == 2; }));

    // The test expects that closing gone right after its removal logs no error and that live is
    // still served.
    EXPECT_TRUE(poller.remove_socket(gone_in));
    gone_in->close();
    ASSERT_TRUE(live_out->send(make_message({"2"}), 0));
    EXPECT_TRUE(qmx_test::wait_until([&] { return live.load() == 2; }));

    stop = true;
    // The message ends a wait of up to 2000 ms, so the thread sees stop and join returns promptly.
    ASSERT_TRUE(live_out->send(make_message({"wake"}), 0));
    polling.join();
    // gtest streams texts()[0] only when the count check fails, and then at least one error
    // exists.
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u) << log.texts(vorn::VORN_LOG_ERROR)[0];
}

// A handler on the polling thread removes and closes a socket whose turn in the same pass is
// still to come, or its own socket in the middle of a burst.
TEST_F(PollerTest, shouldNeitherReadNorCallTheHandlerOfASocketRemovedEarlierInTheSamePass)
{
    qmx_test::LogCapture log;
    auto [a_in, a_out] = pair();
    auto [b_in, b_out] = pair();
    qmx::Poller poller("P", m_polls, 1000, m_sockets);
    int b_calls = 0;
    int a_messages = 0;
    // a and b are copied into the handler, which removes and closes both sockets on its first
    // message.
    poller.add_socket("a", a_in, qmx::Poller::MessageHandler([&, a = a_in, b = b_in](zmq::multipart_t&) {
        ++a_messages;
        EXPECT_TRUE(poller.remove_socket(b));
        b->close();
        EXPECT_TRUE(poller.remove_socket(a));
        a->close();
    }));
    poller.add_socket("b", b_in, qmx::Poller::SocketHandler([&](std::shared_ptr<qmx::ISocket>) { ++b_calls; }));
    for (const char* body : {"1", "2", "3"})
        ASSERT_TRUE(a_out->send(make_message({body}), 0));
    ASSERT_TRUE(b_out->send(make_message({"b"}), 0));

    EXPECT_EQ(poller.poll(1000), 2);   // both were ready in this pass
    // Only one of a's three messages is handled, because a's socket is removed in the middle of
    // its burst.
    EXPECT_EQ(a_messages, 1);
    // b was ready in the same pass but was removed before its turn, so its handler never runs.
    EXPECT_EQ(b_calls, 0);
    EXPECT_EQ(log.count(vorn::VORN_LOG_ERROR), 0u) << log.texts(vorn::VORN_LOG_ERROR)[0];
    // Both sockets are gone, so a poll with no timeout finds nothing ready.
    EXPECT_EQ(poller.poll(0), 0);
    EXPECT_EQ(poller.get_names(), "Event Socket");
}
