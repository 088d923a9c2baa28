/*
 * Exercises the PostOffice bus: first the Message datagram's encoding, size limit, decoding and
 * printed form, then the running engine. The Bus fixture gives each test a fresh UDP port and
 * counts datagrams through BusTrace. A test can therefore mark(), post, wait with handled() until
 * the reader has read its datagrams, and only then call dispatch(). Deliveries land in Inbox
 * objects, and BusSniffer watches or injects raw traffic on the port. A hook stalls the reader to
 * test moving the bus, and the last test spawns a second process on the same bus.
 */
#include "vorn_PostOffice.h"

#include "vorn_Logger.h"
#include "vorn_PostOffice_internal.h"
#include "vorn_bus_support.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Handed to posix_spawn so the peer process inherits this process's environment.
extern char** environ;

namespace {

using vorn::PostOffice;
using vorn_test::BusTrace;
using vorn_test::BusSniffer;
using vorn_test::Delivery;
using vorn_test::Inbox;
using vorn_test::Recorder;
using vorn_test::kBusGroup;
using vorn_test::own_pid;
using vorn_test::wait_until;

using Message = PostOffice::Message;

// Expected wire bytes of example(). The first test compares its encoding against them byte for
// byte, and other tests decode them as a known-good datagram.
const unsigned char kExample[42] = {
    0x00, 0x01, 0x2A, 0x00, 0x03, 0x38, 0x31, 0x32, 0x00, 0x03, 0x63, 0x74, 0x6C, 0x00,
    0x03, 0x39, 0x39, 0x39, 0x00, 0x0F, 0x4C, 0x4F, 0x47, 0x47, 0x45, 0x52, 0x2E, 0x53,
    0x45, 0x56, 0x45, 0x52, 0x49, 0x54, 0x59, 0x00, 0x05, 0x44, 0x45, 0x42, 0x55, 0x47};

Message example()
{
    return Message{"*", "812", "ctl", "999", "LOGGER.SEVERITY", "DEBUG"};
}

// Prints through Message's stream operator, so two messages compare field by field as one string.
std::string fields(const Message& m)
{
    std::ostringstream os;
    os << m;
    return os.str();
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

// ---- the datagram ----

TEST(PostOfficeDatagram, exampleEncodesToItsFortyTwoBytesAndPrints)
{
    unsigned char buf[Message::MAX_SIZE];
    int n = 0;
    ASSERT_EQ(example().encode(buf, Message::MAX_SIZE, &n), 0);
    // n reports how many bytes were written into buf.
    ASSERT_EQ(n, 42);
    EXPECT_EQ(std::memcmp(buf, kExample, 42), 0);
    EXPECT_EQ(fields(example()), "*:812|ctl:999[LOGGER.SEVERITY] DEBUG");

    // Decoding the expected bytes must give back the same fields as the message that produced
    // them.
    Message back;
    ASSERT_EQ(back.decode(kExample, 42), 0);
    EXPECT_EQ(fields(back), fields(example()));
}

TEST(PostOfficeDatagram, sizeLimitCountsTheLengthPrefixes)
{
    vorn::Logger::set_log_sink(&Recorder::sink);
    Recorder::take();
    // Five one-byte strings cost 3 bytes each with their two-byte prefixes, and the body costs
    // 4983 plus 2. That makes 15 + 4985 = 5000, the largest datagram that encodes.
    Message m{"a", "b", "c", "d", "e", std::string(4988 - 5, 'x')};
    unsigned char buf[Message::MAX_SIZE];
    int n = 0;
    ASSERT_EQ(m.encode(buf, Message::MAX_SIZE, &n), 0);
    EXPECT_EQ(n, 5000);
    Message back;
    EXPECT_EQ(back.decode(buf, n), 0);
    EXPECT_EQ(back.body, m.body);

    m.body += 'x';
    // A sentinel: a refused encode must leave n as it was.
    n = -7;
    EXPECT_EQ(m.encode(buf, Message::MAX_SIZE, &n), -1);
    EXPECT_EQ(n, -7);
    EXPECT_TRUE(logged("Unable to write message of size:5001m: a:b|c:d[e] xxx"));
    vorn::Logger::set_log_sink(vorn::log_write_default);

    // Six empty strings encode as six zero prefixes, 12 bytes in all, and print as the bare
    // separators.
    Message empty;
    ASSERT_EQ(empty.encode(buf, Message::MAX_SIZE, &n), 0);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 12), std::string(12, '\0'));
    EXPECT_EQ(back.decode(buf, 12), 0);
    EXPECT_EQ(fields(back), ":|:[] ");
}

TEST(PostOfficeDatagram, malformedDatagramsAreRefusedAndLeaveNoFieldsBehind)
{
    std::string good(reinterpret_cast<const char*>(kExample), 42);
    // The complete example followed by one more short string.
    const std::string seventh = good + std::string("\x00\x01Z", 3);
    std::string short_body = good;
    short_body.pop_back(); // the body's prefix says 5, four bytes follow
    // The first five strings of the example, whole: the sixth is missing.
    const std::string five_strings = good.substr(0, 35);
    std::string overrun = good;
    overrun[0] = 0x7F;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"seventh string", seventh},
        {"body cut short", short_body},
        {"only five strings", five_strings},
        {"empty datagram", std::string()},
        {"one byte", std::string("\x00", 1)},
        {"prefix overruns", overrun},
        {"over the maximum", std::string(5001, '\0')},
    };
    // The sink is moved to the recorder for the loop and restored after it, because decode reports
    // each refusal through the log.
    vorn::Logger::set_log_sink(&Recorder::sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        // Loads real fields first, so a failed decode that kept any of them would show in the
        // printed form.
        ASSERT_EQ(m.decode(kExample, 42), 0);
        EXPECT_EQ(m.decode(c.bytes.data(), static_cast<int>(c.bytes.size())), -1);
        // None of the previous datagram's fields may be mistaken for this one's.
        EXPECT_EQ(fields(m), ":|:[] ");
        EXPECT_TRUE(logged("PostOfffice: decode msg: "));
    }
    vorn::Logger::set_log_sink(vorn::log_write_default);
}

// ---- the engine ----

// Each test has a bus port of its own. Runs the reader as the engine does and collects what
// subscriptions receive.
class Bus : public ::testing::Test {
protected:
    // Order matters: the recorder is emptied before anything logs, and the counters are read only
    // after the port is set, so the test's own traffic is counted from them.
    void SetUp() override
    {
        BusTrace::install();
        Recorder::take();
        m_port = vorn_test::free_udp_port();
        ASSERT_EQ(PostOffice::set_listen_address(kBusGroup, m_port), 0);
        m_start_reads = BusTrace::reads();
        m_start_sends = BusTrace::sends();
        m_start_raw = BusSniffer::raw_sent();
    }
    void TearDown() override
    {
        // Everything this test sent to its bus is read before the next test counts anew. A
        // test that moved the bus leaves what was queued on the old socket unread.
        if (!m_moved) {
            // Expects one read for each datagram sent since SetUp, whether by the engine or raw by
            // a sniffer. Example: from a start of 10 reads, 4 engine sends and 2 raw sends wait
            // for 16 reads.
            EXPECT_TRUE(BusTrace::wait_reads(m_start_reads + BusTrace::sends() - m_start_sends +
                                             BusSniffer::raw_sent() - m_start_raw));
        }
        // Subscriptions the helpers recorded and the test did not give back.
        for (unsigned int id : m_subs)
            PostOffice::unsubscribe(id);
        // Restored for the next test, in case this one turned internal handling off.
        PostOffice::set_internal_message_handing(true);
        vorn::Detail::g_reader_wait_hook = nullptr;
        BusTrace::remove();
    }

    // Counts from now: see handled() and sent().
    void mark()
    {
        m_reads = BusTrace::reads();
        m_sends = BusTrace::sends();
    }
    // Whether the reader has read and handled n datagrams since mark().
    bool handled(size_t n) { return BusTrace::wait_reads(m_reads + n); }
    // Datagrams the engine has sent since mark().
    size_t sent() { return BusTrace::sends() - m_sends; }

    unsigned int subscribe(const std::string& pattern, Inbox* inbox, bool sends_reply = true,
                           bool mtsafe = true, const std::string& help = "")
    {
        // Pre-set so that a failed subscribe shows in the returned id; every id is recorded for
        // TearDown.
        unsigned int id = 0xFFFFFFFFu;
        EXPECT_EQ(PostOffice::subscribe(pattern, help, &Inbox::on_message, inbox, &id,
                                        sends_reply, mtsafe),
                  0);
        m_subs.push_back(id);
        return id;
    }
    void unsubscribe(unsigned int id)
    {
        EXPECT_EQ(PostOffice::unsubscribe(id), 0);
        // Dropped from m_subs so TearDown does not unsubscribe it a second time.
        m_subs.erase(std::remove(m_subs.begin(), m_subs.end(), id), m_subs.end());
    }
    static std::string app_name()
    {
        // The source of an answer to this process is its own address.
        Inbox& in = vorn_test::new_inbox();
        unsigned int id = 0;
        EXPECT_EQ(PostOffice::subscribe("%TEST.WHOAMI", "", &Inbox::on_message, &in, &id, true,
                                        true),
                  0);
        EXPECT_EQ(PostOffice::post("", "%TEST.WHOAMI", ""), 0);
        const Delivery d = in.take("%TEST.WHOAMI");
        PostOffice::unsubscribe(id);
        // from reads pid:app; everything after the first colon is this process's name as the
        // engine spells it.
        return d.from.substr(d.from.find(':') + 1);
    }

    unsigned short m_port = 0;
    std::vector<unsigned int> m_subs;
    size_t m_reads = 0;
    size_t m_sends = 0;
    size_t m_start_reads = 0;
    size_t m_start_sends = 0;
    size_t m_start_raw = 0;
    // Set by tests that move the bus, whose leftover datagrams on the old socket are never read.
    bool m_moved = false;
    Inbox& m_inbox = vorn_test::new_inbox();
};

TEST_F(Bus, listenAddressIsReportedOnceTheBusIsOpen)
{
    // Pre-set to 1 so the check can see whether the call overwrote them.
    unsigned int ip = 1;
    unsigned short port = 1;
    PostOffice::get_listen_address(&ip, &port);
    if (ip == 0) { // a process that has not opened its bus yet
        EXPECT_EQ(port, 0);
    }
    // Subscribing opens the bus, after which the address set in SetUp is reported.
    subscribe("TEST.OPEN", &m_inbox);
    PostOffice::get_listen_address(&ip, &port);
    EXPECT_EQ(ip, kBusGroup);
    EXPECT_EQ(port, m_port);
}

TEST_F(Bus, heartbeatToSelfIsAnsweredAlive)
{
    subscribe("%REPLY.>", &m_inbox);
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    const Delivery d = m_inbox.take("%REPLY.ACK._HEARTBEAT");
    // The test treats a sid of 0xFFFFFFFFu as nothing delivered.
    ASSERT_NE(d.sid, 0xFFFFFFFFu);
    EXPECT_EQ(d.body, "I am alive\n");
    // The answer comes from this process's own pid and name.
    EXPECT_EQ(d.from, own_pid() + ":" + app_name());
}

TEST_F(Bus, helpListsEverySubscriptionWithItsFlags)
{
    ASSERT_EQ(PostOffice::set_application_name("HelpTool"), 0);
    subscribe("%REPLY.>", &m_inbox, true, true, "replies");
    subscribe("logger.*", &m_inbox, true, true, "line one\nline two");
    subscribe("A.VERY.LONG.PATTERN.OVER.TWENTY", &m_inbox, false, false, "long");
    ASSERT_EQ(PostOffice::post("", "_help", ""), 0);
    const Delivery d = m_inbox.take("%REPLY.ACK._HELP");
    ASSERT_NE(d.sid, 0xFFFFFFFFu);
    // The name comes back lowercased and patterns uppercased. Each pattern is padded to 21 columns
    // (8 characters plus 13 spaces here), and a longer one gets a single space, followed by its
    // flags and help text.
    EXPECT_EQ(d.body, "Application [helptool] with pid [" + own_pid() +
                          "] subscribed to subjects: \n"
                          "%REPLY.>             <reply: true mt: true>\nreplies\n"
                          "LOGGER.*             <reply: true mt: true>\nline one\nline two\n"
                          "A.VERY.LONG.PATTERN.OVER.TWENTY <reply: false mt: false>\nlong\n");
    // The log line pads the pattern to fewer columns than the reply does.
    EXPECT_TRUE(logged("PO:LOGGER.*        <reply: true mt: true>\nline one\nline two"));
}

TEST_F(Bus, internalSubjectsGoUnansweredWhenHandlingIsOff)
{
    subscribe("%REPLY.>", &m_inbox);
    ASSERT_EQ(PostOffice::set_internal_message_handing(false), 0);
    mark();
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    ASSERT_EQ(PostOffice::post("", "_NOSUCH", "x"), 0);
    ASSERT_TRUE(handled(2));
    // With handling off, neither internal subject draws an answer, not even the unknown one.
    EXPECT_EQ(sent(), 2u) << "the two posts, and no answer";
    EXPECT_FALSE(logged("Unknown internal message"));

    ASSERT_EQ(PostOffice::set_internal_message_handing(true), 0);
    // Lowercase here, but uppercase in the reply subject and text.
    ASSERT_EQ(PostOffice::post("", "_nosuch", "x"), 0);
    const Delivery d = m_inbox.take("%REPLY.ACK._NOSUCH");
    const std::string who = own_pid() + ":" + app_name();
    // The reply repeats the subject, the body and the sender's pid:app.
    EXPECT_EQ(d.body, "PO: Unknown internal message: _NOSUCH,x from " + who + "\n");
    EXPECT_TRUE(logged("PO: Unknown internal message: _NOSUCH,x from " + who));
}

TEST_F(Bus, postRefusesBadAddressesAndOversizedMessages)
{
    subscribe("TEST.OPEN", &m_inbox);
    mark();
    // The address "abc" is refused with 22 and the arguments are logged. A 5000-byte body cannot
    // fit into 5000 bytes together with its headers.
    EXPECT_EQ(PostOffice::post("abc", "TEST.X", "body"), 22);
    EXPECT_TRUE(logged("PostOffice: Invalid argument in post: abc, TEST.X, body"));
    EXPECT_EQ(PostOffice::post("", "TEST.BIG", std::string(5000, 'b')), -1);
    EXPECT_TRUE(logged("Unable to write message of size:"));
    // Neither refusal reaches the socket.
    EXPECT_EQ(sent(), 0u);
}

TEST_F(Bus, postFillsAddressesAndKeepsCase)
{
    BusSniffer sniffer(m_port);
    ASSERT_EQ(PostOffice::set_application_name("MiXed"), 0);
    const struct {
        const char* to;
        const char* dest_pid;
        const char* dest_app;
    } cases[] = {
        {"12:ab:c", "12", "ab:c"},
        {"*:Tool", "*", "Tool"},
        {":x", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        ASSERT_EQ(PostOffice::post(c.to, "Test.Case", "Body"), 0);
        Message m;
        ASSERT_TRUE(sniffer.next("Test.Case", &m));
        EXPECT_EQ(m.dest_pid, c.dest_pid);
        EXPECT_EQ(m.dest_app, c.dest_app);
        EXPECT_EQ(m.src_pid, own_pid());
        // The source name goes out lowercased, while the subject and body keep their case.
        EXPECT_EQ(m.src_app, "mixed");
        EXPECT_EQ(m.body, "Body");
    }
    // An empty address means this process: its own pid and name.
    ASSERT_EQ(PostOffice::post("", "Test.Self", ""), 0);
    Message m;
    ASSERT_TRUE(sniffer.next("Test.Self", &m));
    EXPECT_EQ(m.dest_pid, own_pid());
    EXPECT_EQ(m.dest_app, "mixed");
}

TEST_F(Bus, acceptanceByProcessIdOrApplicationName)
{
    BusSniffer sniffer(m_port);
    ASSERT_EQ(PostOffice::set_application_name("MyTool"), 0);
    subscribe("TEST.ACCEPT", &m_inbox, true, false);
    const int pid = getpid();
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", pid);
    char octal[32];
    std::snprintf(octal, sizeof octal, "0%o", pid);
    const struct {
        std::string dest_pid;
        std::string dest_app;
        bool accepted;
    } cases[] = {
        {own_pid(), "other", true},
        {hex, "", true},
        {" " + own_pid(), "x", true},
        {own_pid() + "abc", "x", true},
        {octal, "x", true},
        {"0" + own_pid(), "x", pid < 8}, // read as octal
        {"", "mytool", false},
        {std::to_string(pid + 1), "mytool", false},
        {"*", "MYTOOL", true},
        {"*", "mytool", true},
        {"*x", "*", true},
        {"*", "*anything", true},
        {"*", "othertool", false},
    };
    mark();
    for (size_t i = 0; i < std::size(cases); ++i)
        sniffer.send(Message{cases[i].dest_app, cases[i].dest_pid, "peer", "1",
                             "TEST.ACCEPT", std::to_string(i)});
    ASSERT_TRUE(handled(std::size(cases)));
    // The subscription is not mtsafe, so accepted deliveries wait in the queue until this
    // dispatch.
    ASSERT_EQ(PostOffice::dispatch(0), 0);
    std::vector<bool> got(std::size(cases), false);
    for (const Delivery& d : m_inbox.all())
        got[std::stoul(d.body)] = true;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("dest_pid '" + cases[i].dest_pid + "' dest_app '" + cases[i].dest_app + "'");
        EXPECT_EQ(got[i], cases[i].accepted);
    }
    // The refused datagrams were only read, so nothing was sent in answer to them.
    EXPECT_EQ(sent(), 0u) << "a message not accepted draws no refusal";
}

TEST_F(Bus, subjectsMatchInAnyCaseAndBodiesKeepTheirs)
{
    subscribe("test.lower.*", &m_inbox);
    ASSERT_EQ(PostOffice::post("", "Test.Lower.Print", "MiXeD body"), 0);
    // The delivered subject is uppercased, while the body keeps its mixed case.
    const Delivery d = m_inbox.take("TEST.LOWER.PRINT");
    ASSERT_NE(d.sid, 0xFFFFFFFFu);
    EXPECT_EQ(d.body, "MiXeD body");
    EXPECT_EQ(d.from, own_pid() + ":" + app_name());
}

TEST_F(Bus, messageMatchingTwoSubscriptionsIsDeliveredTwiceInRegistrationOrder)
{
    const unsigned int first = subscribe("TEST.TWICE.>", &m_inbox, true, false);
    const unsigned int second = subscribe("TEST.*.ONE", &m_inbox, true, false);
    mark();
    // Matches both TEST.TWICE.> and TEST.*.ONE.
    ASSERT_EQ(PostOffice::post("", "TEST.TWICE.ONE", "b"), 0);
    ASSERT_TRUE(handled(1));
    EXPECT_TRUE(m_inbox.all().empty()) << "synchronous deliveries wait for dispatch";
    ASSERT_EQ(PostOffice::dispatch(0), 0);
    const auto got = m_inbox.all();
    ASSERT_EQ(got.size(), 2u);
    // Delivered in the order the subscriptions were made, not in the order of their patterns'
    // specificity.
    EXPECT_EQ(got[0].sid, first);
    EXPECT_EQ(got[1].sid, second);
}

TEST_F(Bus, refusalsFollowSubscriptionsAndNeverAnswerReplies)
{
    Inbox& replies = vorn_test::new_inbox();
    subscribe("%REPLY.>", &replies, true, false);
    subscribe("TEST.QUIET", &m_inbox, false, false);
    subscribe("TEST.QUIET", &m_inbox, false, false);
    subscribe("TEST.ANSWERS", &m_inbox, true, false);

    mark();
    ASSERT_EQ(PostOffice::post("", "TEST.QUIET", "q"), 0);
    ASSERT_EQ(PostOffice::post("", "TEST.ANSWERS", "a"), 0);
    ASSERT_EQ(PostOffice::post("", "TEST.NOBODY", "n"), 0);
    ASSERT_EQ(PostOffice::post("", "%TEST.NOBODY", "n"), 0);
    // Four posts and the three refusals they draw.
    ASSERT_TRUE(handled(7));
    EXPECT_EQ(sent(), 7u);
    ASSERT_EQ(PostOffice::dispatch(0), 0);

    EXPECT_EQ(m_inbox.count("TEST.QUIET"), 2u);
    // The subscription with sends_reply on is delivered to and draws no refusal.
    EXPECT_EQ(m_inbox.count("TEST.ANSWERS"), 1u);
    const auto got = replies.all();
    std::vector<std::string> naks;
    for (const Delivery& d : got)
        naks.push_back(d.subject + "|" + d.body);
    // Each TEST.QUIET subscription with sends_reply off yields its own empty NAK. Only an ordinary
    // subject without subscribers gets the error text, while %TEST.NOBODY gets nothing. The NAKs,
    // themselves %REPLY subjects, draw no refusal in turn.
    EXPECT_THAT(naks, ::testing::UnorderedElementsAre(
                          "%REPLY.NAK.TEST.QUIET|", "%REPLY.NAK.TEST.QUIET|",
                          "%REPLY.NAK.TEST.NOBODY|ERROR: No subscriptions for this subject"));
}

TEST_F(Bus, subscriptionIdsAreReusedLatestFirst)
{
    // Freed ids are reused like a stack. a is freed and taken by C. Then c (which is a) and b are
    // freed, so D takes b, the last one freed, and E takes a.
    const unsigned int a = subscribe("TEST.A", &m_inbox);
    const unsigned int b = subscribe("TEST.B", &m_inbox);
    EXPECT_NE(a, b);
    unsubscribe(a);
    const unsigned int c = subscribe("TEST.C", &m_inbox);
    EXPECT_EQ(c, a);
    unsubscribe(c);
    unsubscribe(b);
    EXPECT_EQ(subscribe("TEST.D", &m_inbox), b);
    EXPECT_EQ(subscribe("TEST.E", &m_inbox), a);

    // A subscription without a callback would fail at its first delivery.
    unsigned int none = 77;
    // Refused with 22 before an id is handed out, so none keeps its old value.
    EXPECT_EQ(PostOffice::subscribe("TEST.F", "", nullptr, nullptr, &none, true, true), 22);
    EXPECT_EQ(none, 77u);

    Recorder::take();
    // Unknown and already freed ids return 22 without logging anything.
    EXPECT_EQ(PostOffice::unsubscribe(100000), 22);
    EXPECT_EQ(PostOffice::unsubscribe(c), 0);
    m_subs.erase(std::remove(m_subs.begin(), m_subs.end(), c), m_subs.end());
    EXPECT_EQ(PostOffice::unsubscribe(c), 22) << "given back already";
    EXPECT_TRUE(Recorder::take().empty());
}

TEST_F(Bus, notifySocketAnnouncesWaitingDeliveriesAndDispatchDrainsIt)
{
    vorn::sys_socket_t ns = -1;
    // dispatch(0) returns 0 at once when nothing is queued.
    ASSERT_EQ(PostOffice::dispatch(0), 0) << "nothing waiting";
    ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
    vorn::sys_socket_t again = -2;
    ASSERT_EQ(PostOffice::get_notify_socket(&again), 0);
    // The notify socket is created once; asking again returns the same descriptor.
    EXPECT_EQ(again, ns);
    ASSERT_EQ(PostOffice::dispatch(0), 0) << "reads the notify socket empty";

    const unsigned int keep = subscribe("TEST.SYNC.KEEP", &m_inbox, true, false);
    const unsigned int drop = subscribe("TEST.SYNC.DROP", &m_inbox, true, false);
    mark();
    for (const char* body : {"1", "2", "3"})
        ASSERT_EQ(PostOffice::post("", "TEST.SYNC.KEEP", body), 0);
    ASSERT_EQ(PostOffice::post("", "TEST.SYNC.DROP", "x"), 0);
    ASSERT_TRUE(handled(4));

    int ready = 0;
    // The notify socket turns readable once the reader has queued synchronous deliveries.
    ASSERT_EQ(vorn::sys_poll1_complete(ns, POLLIN, &ready, 20000), 0);
    EXPECT_EQ(ready & POLLIN, POLLIN);
    // Its queued delivery is discarded, so dispatch hands out only the three TEST.SYNC.KEEP
    // messages.
    unsubscribe(drop); // its waiting delivery goes with it
    ASSERT_EQ(PostOffice::dispatch(0), 0);
    const auto got = m_inbox.all();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sid, keep);
        EXPECT_EQ(got[i].body, std::to_string(i + 1)) << "arrival order";
    }
    // After dispatch the socket holds no more wake-ups, so a poll with a zero timeout reports
    // nothing.
    ASSERT_EQ(vorn::sys_poll1(ns, POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, 0) << "drained";
}

TEST_F(Bus, badDatagramIsDroppedWithoutRedeliveringThePreviousOne)
{
    BusSniffer sniffer(m_port);
    subscribe("%TEST.GOOD", &m_inbox, true, false);
    subscribe("%TEST.BAD", &m_inbox, true, false);
    mark();
    sniffer.send(Message{"*", "*", "peer", "1", "%TEST.GOOD", "once"});
    const std::string five_strings =
        std::string("\x00\x01*\x00\x01*\x00\x04peer\x00\x01\x31\x00\x09%TEST.BAD", 26);
    // This and the empty datagram below are the two bad packets the count expects; neither may
    // deliver %TEST.GOOD a second time.
    sniffer.send_raw(five_strings.data(), static_cast<int>(five_strings.size()));
    sniffer.send_raw("", 0);
    ASSERT_TRUE(handled(3));
    ASSERT_EQ(PostOffice::dispatch(0), 0);
    // Only the good datagram was delivered.
    EXPECT_EQ(m_inbox.all().size(), 1u);
    EXPECT_EQ(m_inbox.count("%TEST.GOOD"), 1u);
    const auto seen = Recorder::take();
    size_t bad = 0;
    for (const auto& s : seen)
        if (s.level == vorn::VORN_LOG_WARN && s.msg.rfind("PO: Bad packet from ", 0) == 0)
            ++bad;
    EXPECT_EQ(bad, 2u);
}

TEST_F(Bus, movingTheBusReopensItOnTheNewPort)
{
    // Moving the bus leaves the old socket's datagrams unread, so TearDown skips its read count.
    m_moved = true;
    subscribe("%REPLY.>", &m_inbox);
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    ASSERT_NE(m_inbox.take("%REPLY.ACK._HEARTBEAT").sid, 0xFFFFFFFFu);

    const unsigned short next = vorn_test::free_udp_port();
    Recorder::take();
    // Moving after the reader started is logged, yet it still takes effect at once, as the
    // reported address and the next heartbeat show.
    ASSERT_EQ(PostOffice::set_listen_address(kBusGroup, next), 0);
    EXPECT_TRUE(logged("set_listen_address called after PostOffice thread started"));
    unsigned int ip = 0;
    unsigned short port = 0;
    PostOffice::get_listen_address(&ip, &port);
    EXPECT_EQ(ip, kBusGroup);
    EXPECT_EQ(port, next);

    BusSniffer sniffer(next);
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    ASSERT_NE(m_inbox.take("%REPLY.ACK._HEARTBEAT").sid, 0xFFFFFFFFu);
    Message m;
    // The ACK goes out on the new port, where the sniffer sees it.
    EXPECT_TRUE(sniffer.next("%REPLY.ACK._HEARTBEAT", &m));
}

// Holds the reader at the point where it is about to wait, once.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
// The hold flags are read and written only under g_hold_mutex; g_held_on keeps the socket the
// reader was about to wait on.
bool g_hold = false;
bool g_reader_held = false;
vorn::sys_socket_t g_held_on = -1;

// Reader-side hook. When armed, it records the socket, wakes the test, and blocks until the test
// disarms it. With g_hold false it returns at once, so later waits pass straight through.
void hold_reader(vorn::sys_socket_t sock)
{
    std::unique_lock<std::mutex> lk(g_hold_mutex);
    if (!g_hold)
        return;
    g_reader_held = true;
    g_held_on = sock;
    g_hold_cv.notify_all();
    g_hold_cv.wait(lk, [] { return !g_hold; });
}

TEST_F(Bus, readerNeverWaitsOnADescriptorThatMovingTheBusClosed)
{
    m_moved = true;
    subscribe("%REPLY.>", &m_inbox);
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    ASSERT_NE(m_inbox.take("%REPLY.ACK._HEARTBEAT").sid, 0xFFFFFFFFu);

    // Catch the reader between choosing its socket and waiting on it.
    {
        std::lock_guard<std::mutex> g(g_hold_mutex);
        g_hold = true;
        g_reader_held = false;
    }
    vorn::Detail::g_reader_wait_hook = &hold_reader;
    // The reader is already inside a wait; this heartbeat wakes it so that it comes round to the
    // hook.
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0); // ends the current wait
    vorn::sys_socket_t old_sock = -1;
    {
        std::unique_lock<std::mutex> lk(g_hold_mutex);
        // Bounded at 20 seconds, so a reader that never reaches the hook fails the test instead of
        // hanging it.
        ASSERT_TRUE(g_hold_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_reader_held; }));
        old_sock = g_held_on;
    }
    // Moves the bus while the reader is held with the old descriptor in hand.
    ASSERT_EQ(PostOffice::set_listen_address(kBusGroup, vorn_test::free_udp_port()), 0);

    // The old number must not be free for the next socket while the reader is about to wait on
    // it: otherwise the reader would take this socket's datagrams.
    vorn::sys_socket_t mine = -1;
    // Port 0 lets the system choose; only the descriptor number matters here.
    ASSERT_EQ(vorn::sys_udp_bind(&mine, vorn_test::kLoopback, 0, false), 0);
    // The old descriptor is still open, so a new socket cannot be given its number.
    EXPECT_NE(mine, old_sock);
    {
        std::lock_guard<std::mutex> g(g_hold_mutex);
        g_hold = false;
    }
    g_hold_cv.notify_all();

    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(vorn::sys_getsockname(mine, &ip, &port), 0);
    int n = 0;
    // Sent after the reader is released, so if the two descriptors were the same, the reader could
    // take this datagram before the read below.
    ASSERT_EQ(vorn::sys_sendto(mine, "own", 3, &n, vorn_test::kLoopback, port), 0);
    int ready = 0;
    ASSERT_EQ(vorn::sys_poll1_complete(mine, POLLIN, &ready, 20000), 0);
    char buf[8];
    ASSERT_EQ(vorn::sys_read(mine, buf, sizeof buf, &n), 0);
    // The datagram came back intact, so this socket received its own traffic.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "own");
    vorn::sys_close_socket(mine);

    // The reader closes the old socket itself and carries on with the new one.
    EXPECT_TRUE(wait_until([&] { return fcntl(old_sock, F_GETFD) == -1 && errno == EBADF; }));
    // Clears earlier deliveries so take() sees only the heartbeat answered through the new socket.
    m_inbox.clear();
    ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
    EXPECT_NE(m_inbox.take("%REPLY.ACK._HEARTBEAT").sid, 0xFFFFFFFFu);
}

// A handler object behind a MailBox.
class Recording : public PostOffice::MessageVirtualCB {
public:
    // Keeps the closure it was handed and files the message in its Inbox with sid 0.
    void on_message(const std::string& from, const std::string& subject, const std::string& body,
                    void* closure) override
    {
        m_closure = closure;
        Inbox::on_message(0, from, subject, body, &m_inbox);
    }
    Inbox& m_inbox = vorn_test::new_inbox();
    // Atomic because it may be written on the engine's thread while the test reads it.
    std::atomic<void*> m_closure{nullptr};
};

TEST_F(Bus, mailBoxHandsMessagesToItsObjectAndUnsubscribesOnClear)
{
    Recording handler;
    PostOffice::MailBox box(&handler);
    // MailBox::on_message is the callback and the box is its closure; the new id is written
    // straight into box.sub_id.
    ASSERT_EQ(PostOffice::subscribe("TEST.MAILBOX", "", &PostOffice::MailBox::on_message, &box,
                                    &box.sub_id, true, true),
              0);
    ASSERT_EQ(PostOffice::post("", "TEST.MAILBOX", "letter"), 0);
    const Delivery d = handler.m_inbox.take("TEST.MAILBOX");
    EXPECT_EQ(d.body, "letter");
    // The handler receives the box itself as its closure.
    EXPECT_EQ(handler.m_closure.load(), &box);
    const unsigned int id = box.sub_id;
    box.clear();
    // clear unsubscribes and resets sub_id.
    EXPECT_EQ(box.sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);
    // The id was given back by clear, so the engine no longer knows it.
    EXPECT_EQ(PostOffice::unsubscribe(id), 22);
}

// ---- a second process on the bus ----

class Peer {
public:
    // Spawns the peer program with the bus port and this process's pid as its arguments.
    Peer(unsigned short port)
    {
        const std::string p = std::to_string(port);
        const std::string parent = own_pid();
        char* argv[] = {const_cast<char*>(VORN_PO_PEER), const_cast<char*>(p.c_str()),
                        const_cast<char*>(parent.c_str()), nullptr};
        // A failed spawn leaves m_pid at -1, so the destructor does not try to kill it.
        EXPECT_EQ(posix_spawn(&m_pid, VORN_PO_PEER, nullptr, nullptr, argv, environ), 0);
    }
    ~Peer()
    {
        // A peer still running at the end is killed and reaped, so no child outlives the test.
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Waits for the peer to exit; its exit status, or -1 after the time limit.
    int wait_exit()
    {
        int status = 0;
        // WNOHANG keeps each poll from blocking; wait_until retries until the child has exited or
        // the time runs out.
        const bool done = wait_until([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; });
        if (!done)
            return -1;
        m_reaped = true;
        // A peer ended by a signal also yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

TEST_F(Bus, twoProcessesOnOneBusBothReceiveAPost)
{
    Inbox& replies = vorn_test::new_inbox();
    subscribe("%REPLY.>", &replies);
    subscribe("%TEST.READY", &m_inbox);
    subscribe("TEST.>", &m_inbox);
    Peer peer(m_port);
    // The peer announces itself on %TEST.READY, and waiting for that keeps the test from posting
    // before the peer listens.
    const Delivery ready = m_inbox.take("%TEST.READY");
    ASSERT_NE(ready.sid, 0xFFFFFFFFu) << "the peer came up";
    // The sender is the peer's own pid with its lowercased name.
    EXPECT_EQ(ready.from, std::to_string(peer.pid()) + ":peer");

    // *:* reaches both processes: this one delivers TEST.HELLO to itself, and the peer answers
    // with an ACK.
    ASSERT_EQ(PostOffice::post("*:*", "TEST.HELLO", "hi"), 0);
    EXPECT_EQ(m_inbox.take("TEST.HELLO").body, "hi");
    const Delivery answer = replies.take("%REPLY.ACK.TEST.HELLO");
    EXPECT_EQ(answer.body, "peer got hi");
    EXPECT_EQ(answer.from, std::to_string(peer.pid()) + ":peer");

    // Addressed by name: only the peer answers the heartbeat.
    ASSERT_EQ(PostOffice::post("*:PEER", "_HEARTBEAT", ""), 0);
    const Delivery alive = replies.take("%REPLY.ACK._HEARTBEAT");
    EXPECT_EQ(alive.body, "I am alive\n");
    // Answers are sent from the address the heartbeat named, not from the peer's pid.
    EXPECT_EQ(alive.from, "*:peer") << "the engine answers from the address it was sent to";

    // Addressed to the peer's pid, so only the peer acts on it and then exits.
    ASSERT_EQ(PostOffice::post(std::to_string(peer.pid()) + ":x", "TEST.QUIT", ""), 0);
    EXPECT_EQ(peer.wait_exit(), 0);
}

} // namespace
