// The consumer's public interface and its engine: options, the operation family in both forms,
// command completion and time-outs, callback threads, replay-mode answers, the configuration
// file, logging and teardown.

#include "private/Command.h"
#include "private/FEConsumerImpl.h"
#include "private/Worker.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include "MD_Message.h"

#include "ConsumerDirectoryTest.h"
#include "ConsumerTestSinks.h"

#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"
#include "vorn_log.h"
#include "vorn_string_utils.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using namespace std::chrono_literals;
using tickwire_test::TempDir;
using tickwire_test::wait_until;

namespace {

// Each test runs in a directory of its own: the consumer reads ./etc/tickwire.cfg.
class ConsumerTest : public ConsumerDirectoryTest {
protected:
    void SetUp() override
    {
        ConsumerDirectoryTest::SetUp();
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
    }

    void TearDown() override
    {
        FEConsumer::disable_verbose_logging();
        vorn::Logger::log_level(vorn::VORN_LOG_INFO);
        ConsumerDirectoryTest::TearDown();
    }
};

SocketFactorySet make_factories()
{
    SocketFactorySet factories;
    factories.socket_factory = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<qmx::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<qmx::ZmqMonitorFactory>();
    return factories;
}

// An engine whose CONNECT handler waits at a gate and whose SUBSCRIBE handler leaves its
// command waiting for an answer, as a request to the server does.
class GatedEngine : public FEConsumerImpl {
public:
    GatedEngine() : FEConsumerImpl(FEConsumerOptions(), make_factories()) {}
    ~GatedEngine() override
    {
        open_gate();
        teardown();
    }

    void open_gate()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

    bool wait_until_in_connect()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [this] { return m_connects > 0; });
    }

    std::atomic<int> subscribes{0};
    std::atomic<int> connects_done{0};

    std::vector<boost::uuids::uuid> subscribe_ids()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribe_ids;
    }
    std::function<void(const std::shared_ptr<Command>&)> on_connect;
    // Past the gate, the engine's own CONNECT handler runs.
    bool connect_for_real = false;

protected:
    void handle_connect(std::shared_ptr<Command> command) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_connects;
        m_cv.notify_all();
        m_cv.wait_for(lock, 20s, [this] { return m_open; });
        lock.unlock();
        if (connect_for_real) {
            FEConsumerImpl::handle_connect(command);
            ++connects_done;
            return;
        }
        if (on_connect)
            on_connect(command);
        command->error = Error(Error::UNHANDLED_REQUEST, "held");
        ++connects_done;
    }

    void handle_subscribe(std::shared_ptr<Command> command) override
    {
        ++subscribes;
        command->results["Topic"] = "A|";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribe_ids.push_back(command->id);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_connects = 0;
    std::vector<boost::uuids::uuid> m_subscribe_ids;
};

} // namespace

// ---- options ----

TEST(ConsumerOptions, defaultRecordSetsOnlyTheDataChannelHeartbeats)
{
    const FEConsumerOptions options;
    int value = -7;
    bool flag = true;
    EXPECT_FALSE(options.get_worker_count(value));
    EXPECT_FALSE(options.get_enable_compression(flag));
    EXPECT_FALSE(options.get_high_watermark(value));
    EXPECT_FALSE(options.get_data_channel_heartbeat_ttl(value));
    EXPECT_EQ(-7, value);
    EXPECT_TRUE(flag);
    ASSERT_TRUE(options.get_data_channel_heartbeat_interval(value));
    EXPECT_EQ(5000, value);
    ASSERT_TRUE(options.get_data_channel_heartbeat_timeout(value));
    EXPECT_EQ(15000, value);
    FEConsumerOptions::Mode mode = FEConsumerOptions::REPLAY;
    ASSERT_TRUE(options.get_mode(mode));
    EXPECT_EQ(0, mode);
    std::string host = "kept";
    EXPECT_FALSE(options.get_replay_host(host));
    EXPECT_EQ("kept", host);

    std::ostringstream text;
    text << options;
    EXPECT_EQ("Worker Count: <Not set>\nEnable Compression: <Not set>\nHigh Watermark: <Not set>\n"
              "Data Channel Heartbeat Interval: 5000\nData Channel Heartbeat Timeout: 15000\n"
              "Data Channel Heartbeat TTL: <Not set>",
              text.str());
}

TEST(ConsumerOptions, replayHostIsStoredOnlyWithReplayMode)
{
    FEConsumerOptions options;
    std::string host;
    options.set_mode(FEConsumerOptions::REPLAY, "");
    EXPECT_FALSE(options.get_replay_host(host));
    options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:7000").set_mode(FEConsumerOptions::LIVE, "tcp://x:1");
    FEConsumerOptions::Mode mode = FEConsumerOptions::REPLAY;
    options.get_mode(mode);
    EXPECT_EQ(FEConsumerOptions::LIVE, mode);
    ASSERT_TRUE(options.get_replay_host(host));
    EXPECT_EQ("tcp://127.0.0.1:7000", host);
}

TEST(ConsumerOptions, copiesAreDeepAndSelfAssignmentKeepsEverything)
{
    FEConsumerOptions options;
    options.set_worker_count(0).set_enable_compression(true).set_high_watermark(10).set_data_channel_heartbeat_ttl(9);
    const FEConsumerOptions copy(options);
    options.set_worker_count(4);
    int value = -1;
    ASSERT_TRUE(copy.get_worker_count(value));
    EXPECT_EQ(0, value);

    FEConsumerOptions& alias = options;
    options = alias;
    ASSERT_TRUE(options.get_worker_count(value));
    EXPECT_EQ(4, value);
    ASSERT_TRUE(options.get_data_channel_heartbeat_interval(value));
    EXPECT_EQ(5000, value);
    std::ostringstream text;
    text << options;
    EXPECT_NE(std::string::npos, text.str().find("Enable Compression: true\nHigh Watermark: 10\n"));
    EXPECT_NE(std::string::npos, text.str().find("Data Channel Heartbeat TTL: 9"));
}

// ---- the operation family ----

// Every session operation answers through the command machinery in both forms: out of turn
// (nothing authenticated, connected or logged in) with code 8, and with code 1 where the
// operation is not built yet.
TEST_F(ConsumerTest, everyOperationAnswersInBlockingAndAsyncForm)
{
    FEConsumer consumer(0, 1);
    EventSink sink;
    consumer.event_cb(&EventSink::on_event, &sink);
    // Every call is answered, none is meant to time out: a loaded machine's slow answer must not
    // be taken for none.
    consumer.timeout_sec(60);
    struct Case {
        const char* name;
        Event::EventType type;
        int code;
        std::function<Error()> blocking;
        std::function<void()> async;
    };
    std::string contents;
    const std::vector<Case> cases = {
        {"stop", Event::STOP, 0, [&] { return consumer.stop(); }, [&] { consumer.stop_async(); }},
        {"authenticate", Event::AUTHENTICATE, 8,
         [&] { return consumer.authenticate("h", "u", "s", "k", "key", "1", "p", false); },
         [&] { consumer.authenticate_async("h", "u", "s", "k", "key", "1", "p", false); }},
        {"authenticate without serial", Event::AUTHENTICATE, 8,
         [&] { return consumer.authenticate("h", "u", "k", "key", "1", "p", true); },
         [&] { consumer.authenticate_async("h", "u", "k", "key", "1", "p", true); }},
        {"connect", Event::CONNECT, 8, [&] { return consumer.connect(); }, [&] { consumer.connect_async(); }},
        {"log_in", Event::LOGIN, 8, [&] { return consumer.log_in(true); }, [&] { consumer.log_in_async(false); }},
        {"subscribe", Event::SUBSCRIBE, 8,
         [&] { return consumer.subscribe("a|b", FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME); },
         [&] { consumer.subscribe_async("a|b", FEConsumer::NO_SNAPSHOT, FEConsumer::DELAYED); }},
        {"unsubscribe", Event::UNSUBSCRIBE, 8, [&] { return consumer.unsubscribe("a|b"); },
         [&] { consumer.unsubscribe_async("a|b"); }},
        {"disconnect", Event::DISCONNECT, 8, [&] { return consumer.disconnect(); },
         [&] { consumer.disconnect_async(); }},
        {"request_file", Event::REQUEST_FILE, 8, [&] { return consumer.request_file("fields.xml", contents); },
         [&] { consumer.request_file_async("fields.xml"); }},
        {"recover", Event::RECOVER, 8, [&] { return consumer.recover("a|b", 1, 2, FEConsumer::CANNED); },
         [&] { consumer.recover_async("a|b", 1, 2, FEConsumer::CANNED); }},
        {"request_snapshot", Event::REQUEST_SNAPSHOT, 8,
         [&] { return consumer.request_snapshot("a|b", FEConsumer::REAL_TIME); },
         [&] { consumer.request_snapshot_async("a|b", FEConsumer::REAL_TIME); }},
    };
    size_t expected_events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Error blocking = c.blocking();
        EXPECT_EQ(c.code, blocking.code()) << blocking.description();
        EXPECT_EQ(0u, sink.count() - expected_events) << "a blocking call raises no event";
        c.async();
        ++expected_events;
        ASSERT_TRUE(sink.wait_for_count(expected_events));
        const Event event = sink.at(expected_events - 1);
        EXPECT_EQ(c.type, event.type());
        EXPECT_EQ(c.code, event.error().code());
        EXPECT_EQ(blocking, event.error());
    }
    EXPECT_EQ(Error::NoError, consumer.stop());
}

// Topics and prefixes are refused before anything is recorded or sent when they are unsafe to
// carry in a JSON request or a log line (control characters, NUL, bytes that are not UTF-8), too
// large for the tables they key, or hold an empty part, which no recorded topic has. Valid UTF-8
// is a legitimate symbol. Out of turn (not logged in) an accepted topic is refused for that
// instead, so the text shows which check answered.
TEST_F(ConsumerTest, unsafeOrMalformedTopicsAndPrefixesAreRefusedInEveryFormAndUtf8IsAccepted)
{
    FEConsumer consumer(0, 1);
    EventSink sink;
    consumer.event_cb(&EventSink::on_event, &sink);
    // Every call is answered with its refusal, none is meant to time out.
    consumer.timeout_sec(60);
    const auto control = [](const char* character, int position) {
        return std::string("Topic holds the control character ") + character + " at position " +
               std::to_string(position);
    };
    const auto not_utf8 = [](int position, const char* byte) {
        return "Topic holds a byte sequence that is not valid UTF-8 at position " + std::to_string(position) +
               ", beginning " + byte;
    };
    const auto empty_part = [](int position) {
        return "Topic has an empty part at position " + std::to_string(position) + ": parts are separated by one \"|\"";
    };
    const std::string euro = "\xe2\x82\xac";
    std::string longest_utf8;
    while (longest_utf8.size() + euro.size() <= 1024)
        longest_utf8 += euro;
    longest_utf8.resize(1024, 'A');
    struct Input {
        const char* name;
        std::string topic;
        std::string refusal; // empty: the topic itself is accepted
    };
    const std::vector<Input> inputs = {
        {"NUL inside", std::string("A\0B|", 4), control("U+0000", 1)},
        {"line feed", "A|\n", control("U+000A", 2)},
        {"escape", "A|\x1b[2J|", control("U+001B", 2)},
        {"DEL", "A|\x7f", control("U+007F", 2)},
        {"C1 control in UTF-8", "A|\xc2\x85|", control("U+0085", 2)},
        {"byte that begins nothing", "A|\xff|", not_utf8(2, "0xff")},
        {"lone continuation byte", "A|\x80|", not_utf8(2, "0x80")},
        {"overlong two bytes", "A|\xc0\xaf|", not_utf8(2, "0xc0")},
        {"overlong three bytes", "A|\xe0\x80\xaf|", not_utf8(2, "0xe0")},
        {"overlong four bytes", "A|\xf0\x80\x80\xaf|", not_utf8(2, "0xf0")},
        {"surrogate", "A|\xed\xa0\x80|", not_utf8(2, "0xed")},
        {"above U+10FFFF", "A|\xf4\x90\x80\x80|", not_utf8(2, "0xf4")},
        {"truncated at the end", "A|\xe2\x82", not_utf8(2, "0xe2")},
        {"truncated before a bar", "A|\xe2\x82|B|", not_utf8(2, "0xe2")},
        {"empty last part", "2|FUT|US|XRZ6||", empty_part(14)},
        {"empty inner part", "3||FX|", empty_part(2)},
        {"empty first part", "|1|EQ|", empty_part(0)},
        {"bar alone", "|", empty_part(0)},
        {"empty", "", "Topic must not be empty"},
        {"one byte too long", std::string(1025, 'A'), "Topic is 1025 bytes long, longer than the 1024 allowed"},
        {"16 MB", std::string(16 << 20, 'A'), "Topic is 16777216 bytes long, longer than the 1024 allowed"},
        {"longest", std::string(1024, 'A'), ""},
        {"longest in UTF-8", longest_utf8, ""},
        {"blank and punctuation", "1|EQ|US|A B-C.D\"E\\|", ""},
        {"UTF-8 of two, three and four bytes", "4|eq|de|M\xc3\xbcnchen" + euro + "\xf0\x9f\x93\x88|", ""},
        {"highest code point and U+FFFD", "4|EQ|\xf4\x8f\xbf\xbf|\xef\xbf\xbd|", ""},
        {"without the final bar", "1|EQ|US|IBM", ""},
    };
    struct Operation {
        const char* name;
        Event::EventType type;
        std::function<Error(const std::string&)> blocking;
        std::function<void(const std::string&)> async;
        const char* out_of_turn;
    };
    const std::vector<Operation> operations = {
        {"subscribe", Event::SUBSCRIBE,
         [&](const std::string& t) { return consumer.subscribe(t, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME); },
         [&](const std::string& t) { consumer.subscribe_async(t, FEConsumer::SNAPSHOT, FEConsumer::REAL_TIME); },
         "Must be logged in before subscribing"},
        {"unsubscribe", Event::UNSUBSCRIBE, [&](const std::string& t) { return consumer.unsubscribe(t); },
         [&](const std::string& t) { consumer.unsubscribe_async(t); }, "Cannot unsubscribe from "},
        {"recover", Event::RECOVER,
         [&](const std::string& t) { return consumer.recover(t, 1, 2, FEConsumer::REAL_TIME); },
         [&](const std::string& t) { consumer.recover_async(t, 1, 2, FEConsumer::REAL_TIME); }, nullptr},
        {"request_snapshot", Event::REQUEST_SNAPSHOT,
         [&](const std::string& t) { return consumer.request_snapshot(t, FEConsumer::REAL_TIME); },
         [&](const std::string& t) { consumer.request_snapshot_async(t, FEConsumer::REAL_TIME); }, nullptr},
    };
    size_t events = 0;
    for (const Operation& operation : operations)
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(operation.name) + ", " + input.name);
            const Error blocking = operation.blocking(input.topic);
            operation.async(input.topic);
            ASSERT_TRUE(sink.wait_for_count(++events));
            const Event event = sink.at(events - 1);
            EXPECT_EQ(operation.type, event.type());
            EXPECT_EQ(blocking, event.error());
            EXPECT_EQ(Error::INVALID_ARGUMENT, blocking.code());
            if (!input.refusal.empty()) {
                EXPECT_EQ(input.refusal, blocking.description());
            } else {
                EXPECT_EQ(std::string::npos, blocking.description().find("Topic "));
                if (operation.out_of_turn) {
                    EXPECT_EQ(0u, blocking.description().find(operation.out_of_turn)) << blocking.description();
                }
            }
        }

    // Prefixes follow the same rules, except that one may end inside a part ("1|E") and that
    // "" is the prefix of every topic.
    int fd = -1;
    auto callback = [](const std::string&, MD::MD_Message&, void*) {};
    std::vector<Input> prefixes = inputs;
    prefixes.push_back({"partial part", "1|E", ""});
    prefixes.push_back({"partial UTF-8 symbol", "4|EQ|DE|M\xc3\xbc", ""});
    for (const Input& input : prefixes) {
        SCOPED_TRACE(std::string("register_callback, ") + input.name);
        const Error error = consumer.register_callback(input.topic, callback, nullptr, fd);
        if (input.refusal.empty() || input.topic.empty()) { // "" is the prefix of every topic
            EXPECT_EQ(Error::NoError, error);
            EXPECT_EQ(Error::NoError, consumer.unregister_callback(input.topic));
            continue;
        }
        std::string refusal = input.refusal;
        refusal.replace(0, 5, "Topic prefix");
        EXPECT_EQ(Error(Error::INVALID_ARGUMENT, refusal), error);
        EXPECT_EQ(Error::ITEM_NOT_FOUND, consumer.get_notify_socket(input.topic, fd).code());
    }
}

// Prefixes are taken in the normal form of the topics they are matched against, so the prefix
// in any case, with or without its final "|", names the same callback.
TEST_F(ConsumerTest, callbackPrefixesAreTakenInTheCaseOfTopicsAndStillMatchByteByByte)
{
    FEConsumer consumer(0, 1);
    auto callback = [](const std::string&, MD::MD_Message&, void*) {};
    int fd = -1;
    ASSERT_EQ(Error::NoError, consumer.register_callback("1|eq", callback, nullptr, fd));
    int found = -1;
    EXPECT_EQ(Error::NoError, consumer.get_notify_socket("1|EQ", found));
    EXPECT_EQ(fd, found);
    EXPECT_EQ(Error::ITEM_NOT_FOUND, consumer.get_notify_socket("1|EQ|", found).code());
    const Error again = consumer.register_callback("1|Eq", callback, nullptr, fd);
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Callback for [1|EQ] already registered for source [0]"), again);
    EXPECT_EQ(Error::NoError, consumer.unregister_callback("1|EQ"));
    EXPECT_EQ(Error::ITEM_NOT_FOUND, consumer.get_notify_socket("1|eq", found).code());
}

// Code written against the interface takes the notify-queue limit operations as members; this
// test compiles only while they are.
TEST_F(ConsumerTest, notifyQueueLimitsAreMembersAndApplyToEveryConsumerOfTheProcess)
{
    void (FEConsumer::*set_messages)(unsigned long) = &FEConsumer::set_notify_queue_message_limit;
    unsigned long (FEConsumer::*get_messages)() = &FEConsumer::get_notify_queue_message_limit;
    void (FEConsumer::*set_time)(int) = &FEConsumer::set_notify_queue_time_limit_ms;
    int (FEConsumer::*get_time)() = &FEConsumer::get_notify_queue_time_limit_ms;
    FEConsumer first(0, 1);
    FEConsumer second(0, 1);
    const unsigned long messages = (first.*get_messages)();
    const int time = (first.*get_time)();
    (first.*set_messages)(7);
    (first.*set_time)(3);
    EXPECT_EQ(7u, (second.*get_messages)());
    EXPECT_EQ(3, (second.*get_time)());
    (second.*set_messages)(messages);
    (second.*set_time)(time);
    EXPECT_EQ(messages, first.get_notify_queue_message_limit());
    EXPECT_EQ(time, first.get_notify_queue_time_limit_ms());
}

TEST_F(ConsumerTest, eventsGoToTheHandlerCurrentWhenTheCallWasMade)
{
    FEConsumer consumer(0, 1);
    EventSink first, second;
    consumer.event_cb(&EventSink::on_event, &first);
    consumer.stop_async();
    consumer.event_cb(&EventSink::on_event, &second);
    consumer.stop_async();
    ASSERT_TRUE(first.wait_for_count(1));
    ASSERT_TRUE(second.wait_for_count(1));
    EXPECT_EQ(Error::NoError, consumer.stop());
    EXPECT_EQ(1u, first.count());
    EXPECT_EQ(1u, second.count());
    EXPECT_EQ(Event::STOP, first.at(0).type());
    EXPECT_EQ(Error::NoError, first.at(0).error());

    // A null callback drops the events; the closure-less form gives a null closure.
    consumer.event_cb(nullptr);
    consumer.stop_async();
    EXPECT_EQ(Error::NoError, consumer.stop());
    EXPECT_EQ(1u, second.count());
}

TEST_F(ConsumerTest, eventCallbackMayMakeBlockingCalls)
{
    FEConsumer consumer(0, 1);
    struct Context {
        FEConsumer* consumer;
        std::atomic<int> code{-1};
        std::atomic<bool> done{false};
    } context{&consumer};
    consumer.event_cb(
        [](const Event& event, void* closure) {
            auto* c = static_cast<Context*>(closure);
            if (event.type() != Event::STOP || c->done)
                return;
            c->code = c->consumer->stop().code();
            c->done = true;
        },
        &context);
    consumer.stop_async();
    ASSERT_TRUE(wait_until([&] { return context.done.load(); }));
    EXPECT_EQ(0, context.code.load());
}

TEST_F(ConsumerTest, blockingCallsOnCallbackThreadsAreRefusedWithCode8)
{
    GatedEngine engine;
    engine.open_gate();
    Error on_command_thread;
    engine.on_connect = [&](const std::shared_ptr<Command>&) { on_command_thread = engine.stop(false); };
    EXPECT_EQ(1, engine.connect(false).code());
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Can not call synchronous FEConsumer methods from callback threads"),
              on_command_thread);
    EXPECT_TRUE(Command::s_callback_threads.contains(engine.command_thread_id()));
    EXPECT_TRUE(Command::s_callback_threads.contains(engine.control_thread_id()));
    EXPECT_FALSE(Command::s_callback_threads.contains(engine.event_thread_id()));
    EXPECT_FALSE(Command::s_callback_threads.contains(std::this_thread::get_id()));
}

// ---- time-outs and completion ----

TEST_F(ConsumerTest, blockingCallTimesOutWithCode14AndItsQueuedSuccessorIsNeverRun)
{
    GatedEngine engine;
    engine.timeout_sec(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in CONNECT"), engine.connect(false));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_TRUE(engine.wait_until_in_connect());

    // Queued behind the held CONNECT, this one times out before its turn comes.
    EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in SUBSCRIBE"),
              engine.subscribe("a|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME, false));
    // The stop must succeed, however long a loaded machine takes to finish the connect first.
    engine.timeout_sec(60);
    engine.open_gate();
    EXPECT_EQ(Error::NoError, engine.stop(false));
    EXPECT_EQ(0, engine.subscribes.load()) << "a timed-out command was still run";
    EXPECT_EQ(0u, engine.pending_command_count());
}

// A blocking connect whose handler is still at work when its time-out comes returns then, with
// a small margin, rather than waiting for the handler; what the handler then sets up is undone
// by the command thread, and the session ends disconnected.
TEST_F(ConsumerTest, blockingConnectReturnsAtItsTimeOutAndTheSessionEndsDisconnected)
{
    GatedEngine engine;
    engine.connect_for_real = true;
    // Nothing listens at the control endpoint: the connection never comes up.
    uint16_t port = 0;
    const int fd = tickwire_test::bind_loopback(port);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(Error::NoError, engine.session().set_hosts("tcp://127.0.0.1:" + std::to_string(port)));
    engine.session().set_connection_id(Command::generate_uuid());
    engine.session().set_authenticated(true);
    engine.timeout_sec(1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in CONNECT"), engine.connect(false));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    // The handler is held until after the call returns: a connect that waited for it would not
    // return at all, so the bound only has to stay far above the time-out and its margin.
    EXPECT_LT(took, 10s);
    // Only now does the handler go on, and connect the control channel.
    ASSERT_TRUE(engine.wait_until_in_connect());
    // The stop must succeed, however long a loaded machine takes to undo the connect first.
    engine.timeout_sec(60);
    engine.open_gate();
    ASSERT_TRUE(wait_until([&] { return engine.connects_done.load() == 1; }));
    EXPECT_EQ(Error::NoError, engine.stop(false));
    EXPECT_FALSE(engine.connected());
    EXPECT_FALSE(engine.session().is_connected());
}

TEST_F(ConsumerTest, asyncCommandWithoutAnswerRaisesOneTimeOutEventAndLeavesThePendingTable)
{
    GatedEngine engine;
    engine.open_gate();
    EventSink sink;
    engine.set_event_handler(&EventSink::on_event, &sink);
    engine.timeout_sec(1);
    EXPECT_EQ(Error::NoError, engine.subscribe("a|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME, true));
    ASSERT_TRUE(sink.wait_for_count(1));
    const Event event = sink.at(0);
    EXPECT_EQ(Event::SUBSCRIBE, event.type());
    EXPECT_EQ(Error(Error::TIMED_OUT, "Timed out in SUBSCRIBE"), event.error());
    EXPECT_EQ(0u, engine.pending_command_count());
}

TEST_F(ConsumerTest, answeredCommandCompletesOnceAndLateDuplicatesFindNothing)
{
    GatedEngine engine;
    engine.open_gate();
    EventSink sink;
    engine.set_event_handler(&EventSink::on_event, &sink);
    // The subscribe's time-out has to come after the answer below, on a loaded machine too, and
    // is waited out at the end; the stop must succeed.
    constexpr auto SUBSCRIBE_TIMEOUT = 10s;
    engine.timeout_sec(10);
    const auto subscribed = std::chrono::steady_clock::now();
    EXPECT_EQ(Error::NoError, engine.subscribe("a|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME, true));
    engine.timeout_sec(60);
    EXPECT_EQ(Error::NoError, engine.stop(false));
    const std::vector<boost::uuids::uuid> ids = engine.subscribe_ids();
    ASSERT_EQ(1u, ids.size());
    ASSERT_EQ(1u, engine.pending_command_count());

    Command answer;
    answer.results["Extra"] = "x";
    EXPECT_TRUE(engine.signal_pending_command(ids[0], answer));
    EXPECT_EQ(0u, engine.pending_command_count()) << "a completed command stays pending";
    answer.error = Error(Error::REQUEST_FAILED, "late");
    EXPECT_FALSE(engine.signal_pending_command(ids[0], answer)) << "a duplicate answer completed it again";

    ASSERT_TRUE(sink.wait_for_count(1));
    const Event event = sink.at(0);
    EXPECT_EQ(Event::SUBSCRIBE, event.type());
    EXPECT_EQ(Error::NoError, event.error());
    EXPECT_EQ("A|", event.get_value("topic"));
    EXPECT_EQ("x", event.get_value("extra"));
    // Its time-out falls due after the answer: it must not add a second outcome.
    const auto past_due = std::chrono::duration_cast<std::chrono::milliseconds>(
        subscribed + SUBSCRIBE_TIMEOUT + 500ms - std::chrono::steady_clock::now());
    EXPECT_FALSE(sink.wait_for_count(2, std::max(0ms, past_due)));
}

TEST_F(ConsumerTest, timeoutZeroWaitsWithoutLimit)
{
    GatedEngine engine;
    engine.timeout_sec(0);
    EventSink sink;
    engine.set_event_handler(&EventSink::on_event, &sink);
    std::atomic<bool> returned{false};
    Error result(Error::PROTOCOL_ERROR, "unset");
    std::thread caller([&] {
        result = engine.connect(false);
        returned = true;
    });
    ASSERT_TRUE(engine.wait_until_in_connect());
    EXPECT_EQ(Error::NoError, engine.subscribe("a|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME, true));
    // Well past what a time-out of 1 s would allow, nothing has timed out.
    EXPECT_FALSE(wait_until([&] { return returned.load() || sink.count() > 0; }, 1500ms));
    engine.open_gate();
    caller.join();
    EXPECT_EQ(1, result.code());
    EXPECT_EQ(Error::NoError, engine.stop(false));
    EXPECT_EQ(0u, sink.count()) << "the subscribe waits for its answer without limit";
}

// ---- replay mode ----

TEST_F(ConsumerTest, replayModeAnswersWhatAReplayServerDoesNotServe)
{
    FEConsumerOptions options;
    options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:1");
    FEConsumer consumer(options);
    EventSink sink;
    consumer.event_cb(&EventSink::on_event, &sink);
    std::string contents = "untouched";
    const std::vector<std::pair<Error, std::string>> cases = {
        {consumer.authenticate("h", "u", "s", "k", "key", "1", "p", false), "Replay Mode does not use authentication"},
        {consumer.authenticate("h", "u", "k", "key", "1", "p", false), "Replay Mode does not use authentication"},
        {consumer.log_in(false), "Replay Mode does not use login"},
        {consumer.unsubscribe("a|"), "Replay Mode does not currently support unsubscribe"},
        {consumer.disconnect(), "Replay Mode does not use disconnect"},
        {consumer.stop(), "Replay Mode does not currently support stop"},
        {consumer.request_file("f", contents), "Replay Mode does not currently support request_file"},
        {consumer.recover("a|", 1, 2, FEConsumer::REAL_TIME), "Replay Mode does not currently support recover"},
        {consumer.request_snapshot("a|", FEConsumer::REAL_TIME),
         "Replay Mode does not currently support request_snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(Error(Error::NO_ERROR, c.second), c.first);
    }
    EXPECT_EQ("untouched", contents);
    EXPECT_EQ(0u, consumer.max_snapshot_queue_size());
    consumer.heartbeat_interval_sec(3);
    consumer.heartbeat_timeout_sec(9);
    EXPECT_EQ(0u, consumer.heartbeat_interval_sec());
    EXPECT_EQ(0u, consumer.heartbeat_timeout_sec());
    EXPECT_TRUE(LogLines::wait_for("Can't set heartbeat interval. Replay Mode does not support heartbeats"));
    EXPECT_TRUE(LogLines::wait_for("Can't set heartbeat timeout. Replay Mode does not support heartbeats"));
    EXPECT_TRUE(LogLines::wait_for("Replay Mode does not support stop, returning default value of 0"));

    consumer.authenticate_async("h", "u", "s", "k", "key", "1", "p", false);
    consumer.log_in_async(true);
    consumer.disconnect_async();
    consumer.stop_async();
    consumer.request_file_async("f");
    consumer.recover_async("a|", 1, 2, FEConsumer::REAL_TIME);
    consumer.request_snapshot_async("a|", FEConsumer::REAL_TIME);
    // Unguarded: its command is queued, and its event is the first and only one.
    consumer.unsubscribe_async("a|");
    ASSERT_TRUE(sink.wait_for_count(1));
    EXPECT_EQ(Event::UNSUBSCRIBE, sink.at(0).type());
    consumer.subscribe_async("a|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_TRUE(sink.wait_for_count(2));
    EXPECT_EQ(Event::SUBSCRIBE, sink.at(1).type());
    EXPECT_TRUE(LogLines::wait_for("Replay Mode does not support stop_async"));
}

// ---- heartbeat settings ----

// Out-of-range settings are corrected with a warning, never refused; the interval stays below
// the time-out whichever is set first.
TEST_F(ConsumerTest, heartbeatSettingsAreCorrectedIntoRange)
{
    FEConsumer consumer(0, 1);
    EXPECT_EQ(5u, consumer.heartbeat_interval_sec());
    EXPECT_EQ(30u, consumer.heartbeat_timeout_sec());
    struct Case {
        const char* name;
        std::function<void()> set;
        unsigned interval;
        unsigned timeout;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"interval 0", [&] { consumer.heartbeat_interval_sec(0); }, 1, 30,
         {"Heartbeat interval duration must not be less than 1 second"}},
        {"interval equal to the time-out", [&] { consumer.heartbeat_interval_sec(30); }, 29, 30,
         {"New heartbeat interval duration must be less than timeout duration of 30, setting interval to maximum "
          "value of 29"}},
        {"interval in range", [&] { consumer.heartbeat_interval_sec(5); }, 5, 30, {}},
        {"time-out 1 with interval 5", [&] { consumer.heartbeat_timeout_sec(1); }, 5, 6,
         {"Heartbeat timeout duration must not be less than 2 seconds",
          "New heartbeat timeout duration must be greater than interval duration of 5, setting timeout to minimum "
          "value of 6"}},
        {"time-out equal to the interval", [&] { consumer.heartbeat_timeout_sec(5); }, 5, 6,
         {"New heartbeat timeout duration must be greater than interval duration of 5, setting timeout to minimum "
          "value of 6"}},
        {"both shortest", [&] { consumer.heartbeat_interval_sec(1); consumer.heartbeat_timeout_sec(2); }, 1, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::clear();
        c.set();
        EXPECT_EQ(c.interval, consumer.heartbeat_interval_sec());
        EXPECT_EQ(c.timeout, consumer.heartbeat_timeout_sec());
        std::vector<std::string> warnings;
        {
            std::lock_guard<std::mutex> lock(LogLines::mutex);
            for (const auto& line : LogLines::lines)
                if (line.first == vorn::VORN_LOG_WARN)
                    warnings.push_back(line.second);
        }
        EXPECT_EQ(c.warnings, warnings);
    }
}

// ---- configuration file ----

TEST_F(ConsumerTest, configurationFileSetsTheInhouseFlag)
{
    struct Case {
        const char* name;
        const char* content; // null: no file
        bool inhouse;
        const char* logged;  // null: nothing logged about it
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, false, nullptr},
        {"true", "[FEConsumer]\ninhouse=true\n", true, "Inhouse flag is set to : true"},
        {"flat name", "FEConsumer.inhouse=1\n", true, "Inhouse flag is set to : true"},
        {"empty", "", false, "Inhouse flag is set to : false"},
        {"undeclared", "other=5\n[x]\ny=z\n", false, "Inhouse flag is set to : false"},
        {"not a bool", "FEConsumer.inhouse=maybe\n", false, "Can't parse config file ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        if (c.content)
            dir.write("etc/tickwire.cfg", c.content);
        LogLines::clear();
        GatedEngine engine;
        EXPECT_EQ(c.inhouse, engine.inhouse());
        if (c.logged) {
            EXPECT_TRUE(LogLines::wait_for(c.logged));
        } else {
            EXPECT_FALSE(LogLines::any_contains("Inhouse flag"));
        }
        if (std::string(c.name) == "not a bool") {
            EXPECT_TRUE(LogLines::wait_for("Inhouse flag is set to : false"));
        }
    }
}

// The constructor reads ./etc/tickwire.cfg: what is not a small regular file is refused with an
// ERROR line, without waiting on it or reading it, and the consumer is built with the defaults.
TEST_F(ConsumerTest, aConfigurationFileThatIsNotASmallRegularFileIsRefusedWithoutBlocking)
{
    for (const HostileFile& file : hostile_files()) {
        SCOPED_TRACE(file.kind);
        TempDir dir;
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        std::filesystem::create_directories(dir.file("etc"));
        const std::string path = dir.file("etc/tickwire.cfg");
        ASSERT_TRUE(file.make(path));
        LogLines::clear();
        auto building = std::async(std::launch::async, [] { return std::make_unique<FEConsumer>(0, 1); });
        // A read that blocked on the file would never end: the wait only has to outlast a loaded machine.
        const bool built_in_time = building.wait_for(60s) == std::future_status::ready;
        if (!built_in_time)
            release_fifo_reader(path);
        EXPECT_TRUE(built_in_time);
        std::unique_ptr<FEConsumer> consumer = building.get();
        EXPECT_EQ(1u, LogLines::count_awaited(1, std::string("Ignoring ./etc/tickwire.cfg: ") + file.why));
        EXPECT_FALSE(LogLines::any_contains("Inhouse flag"));
    }
}

TEST_F(ConsumerTest, workerCountFallsBackToOne)
{
    for (int count : {-3, 0, 1, 3}) {
        SCOPED_TRACE(count);
        FEConsumerOptions options;
        options.set_worker_count(count);
        FEConsumerImpl engine(options, make_factories());
        const size_t expected = count > 0 ? static_cast<size_t>(count) : 1u;
        EXPECT_EQ(expected, engine.worker_count());
        // Each worker runs and is a callback thread, so a blocking call from it is refused.
        ASSERT_EQ(expected, engine.workers().size());
        for (const auto& worker : engine.workers())
            EXPECT_TRUE(Command::s_callback_threads.contains(worker->thread_id()));
    }
}

// ---- logging ----

namespace {
std::atomic<int> f_calls{0}, g_calls{0};
void logging_f(const LogMessage*, size_t count) { f_calls += static_cast<int>(count); }
void logging_g(const LogMessage*, size_t count) { g_calls += static_cast<int>(count); }
} // namespace

TEST_F(ConsumerTest, loggingCallbackReceivesRecordsUntilRemoved)
{
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    LogLines::clear();
    VORN_WARN("a warning " << 1);
    VORN_RAW("raw text");
    {
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        ASSERT_EQ(2u, LogLines::lines.size());
        EXPECT_EQ(3, LogLines::lines[0].first);
        EXPECT_EQ("a warning 1", LogLines::lines[0].second);
        EXPECT_EQ(0, LogLines::lines[1].first);
    }
    FEConsumer::set_logging_callback(&logging_f);
    VORN_INFO("to f");
    FEConsumer::set_logging_callback(&logging_g);
    VORN_INFO("to g");
    FEConsumer::set_logging_callback(nullptr);
    VORN_INFO("to the log itself");
    EXPECT_EQ(1, f_calls.load());
    EXPECT_EQ(1, g_calls.load());
    EXPECT_EQ(nullptr, FEConsumerImpl::get_logging_callback());
}

TEST_F(ConsumerTest, verboseLoggingSwitchesTraceLinesOnAndOff)
{
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    FEConsumer consumer(0, 1);
    FEConsumer::enable_verbose_logging();
    EXPECT_TRUE(LogLines::wait_for("Debug set for category: "));
    consumer.timeout_sec(7);
    EXPECT_TRUE(LogLines::wait_for("cat:TRACE timeout_sec(7)"));
    FEConsumer::disable_verbose_logging();
    EXPECT_EQ(0u, vorn::g_logDebugFlags.load());
    consumer.timeout_sec(8);
    EXPECT_FALSE(LogLines::any_contains("timeout_sec(8)"));
}

// The delivery settings run on the caller's thread and write their trace lines as the
// session operations do.
TEST_F(ConsumerTest, deliverySettingsWriteTraceLinesWithVerboseLogging)
{
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    FEConsumer consumer(0, 1);
    FEConsumer::enable_verbose_logging();
    auto callback = [](const std::string&, MD::MD_Message&, void*) {};
    const FEConsumer::DataCallback pointer = callback;
    int closure = 0;
    int fd = -4;
    ASSERT_EQ(Error::NoError, consumer.register_callback("1|eq", pointer, &closure, FEConsumer::RECOVERY, fd));
    const unsigned long messages = consumer.get_notify_queue_message_limit();
    const int time = consumer.get_notify_queue_time_limit_ms();
    consumer.set_notify_queue_message_limit(messages);
    consumer.set_notify_queue_time_limit_ms(time);
    consumer.enable_latency_tracking(60);
    consumer.disable_latency_tracking();
    const int registered = fd;
    EXPECT_EQ(Error::NoError, consumer.unregister_callback("1|eq", FEConsumer::RECOVERY));
    consumer.unregister_callback(registered);
    std::ostringstream expected_register;
    expected_register << "cat:TRACE register_callback(\"1|eq\", " << reinterpret_cast<const void*>(pointer) << ", "
                      << static_cast<void*>(&closure) << ", 1, -4)";
    const std::vector<std::string> lines = {
        expected_register.str(),
        "cat:TRACE set_notify_queue_message_limit(" + std::to_string(messages) + ")",
        "cat:TRACE set_notify_queue_time_limit_ms(" + std::to_string(time) + ")",
        "cat:TRACE enable_latency_tracking(60)",
        "cat:TRACE disable_latency_tracking()",
        "cat:TRACE unregister_callback(\"1|eq\", 1)",
        "cat:TRACE unregister_callback(" + std::to_string(registered) + ")",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(wait_until([&] { return LogLines::count(line) == 1; }));
    }
}

// A call shows in the trace whatever becomes of it, also when its topic is refused.
TEST_F(ConsumerTest, callsRefusedForTheirTopicStillWriteTheirTraceLine)
{
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    FEConsumer consumer(0, 1);
    EventSink sink;
    consumer.event_cb(&EventSink::on_event, &sink);
    FEConsumer::enable_verbose_logging();
    const std::string too_long(1025, 'a');
    auto callback = [](const std::string&, MD::MD_Message&, void*) {};
    int fd = -3;
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.subscribe("", FEConsumer::SNAPSHOT, FEConsumer::DELAYED).code());
    consumer.subscribe_async(too_long, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.unsubscribe("").code());
    consumer.unsubscribe_async(too_long);
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.recover("", 1, 2, FEConsumer::CANNED).code());
    consumer.recover_async(too_long, 3, 4, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.request_snapshot("", FEConsumer::DELAYED).code());
    consumer.request_snapshot_async(too_long, FEConsumer::REAL_TIME);
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.register_callback(too_long, callback, nullptr, fd).code());
    EXPECT_TRUE(sink.wait_for_count(4));
    const std::vector<std::string> lines = {
        "cat:TRACE subscribe(\"\", 1, 1, 0, ",
        "cat:TRACE subscribe(\"" + too_long + "\", 0, 0, 1, ",
        "cat:TRACE unsubscribe(\"\", 0, ",
        "cat:TRACE unsubscribe(\"" + too_long + "\", 1, ",
        "cat:TRACE recover(\"\", 1, 2, 2, 0, ",
        "cat:TRACE recover(\"" + too_long + "\", 3, 4, 0, 1, ",
        "cat:TRACE request_snapshot(\"\", 1, 0, ",
        "cat:TRACE request_snapshot(\"" + too_long + "\", 0, 1, ",
        "cat:TRACE register_callback(\"" + too_long + "\", ",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_TRUE(wait_until([&] { return LogLines::count(line) == 1; }));
    }
}

// A topic or prefix goes into its call's trace line escaped: a control character or a byte that
// is not UTF-8 as \x and two hex digits, a backslash doubled, so that a refused topic can
// neither forge a line of the log nor pass for another; valid UTF-8 is written as it is.
TEST_F(ConsumerTest, topicsAreWrittenEscapedIntoTheirTraceLines)
{
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    // Outlives the consumer, whose event thread hands it the refusals.
    EventSink sink;
    FEConsumer consumer(0, 1);
    consumer.event_cb(&EventSink::on_event, &sink);
    FEConsumer::enable_verbose_logging();
    struct Case {
        const char* name;
        std::string topic;
        std::string shown;
        bool unsafe; // the topic as it is would garble the log
    };
    const std::vector<Case> cases = {
        {"line feed", "1|EQ|\n2024-01-01 ERROR forged|", "1|EQ|\\x0a2024-01-01 ERROR forged|", true},
        {"carriage return and escape", "2|EQ|\r\x1b[2J|", "2|EQ|\\x0d\\x1b[2J|", true},
        {"NUL", std::string("3|E\0Q|", 6), "3|E\\x00Q|", true},
        {"C1 control", "4|EQ|\xc2\x85|", "4|EQ|\\xc2\\x85|", true},
        {"not UTF-8", "5|EQ|\xff\xe2\x82|", "5|EQ|\\xff\\xe2\\x82|", true},
        {"backslash", "6|EQ|A\\x0a|", "6|EQ|A\\\\x0a|", false},
        {"UTF-8", "7|eq|M\xc3\xbcnchen\xe2\x82\xac|", "7|eq|M\xc3\xbcnchen\xe2\x82\xac|", false},
    };
    auto callback = [](const std::string&, MD::MD_Message&, void*) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::clear();
        consumer.subscribe_async(c.topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        consumer.unsubscribe_async(c.topic);
        consumer.recover_async(c.topic, 1, 2, FEConsumer::REAL_TIME);
        consumer.request_snapshot_async(c.topic, FEConsumer::REAL_TIME);
        int fd = -1;
        (void)consumer.register_callback(c.topic, callback, nullptr, fd);
        (void)consumer.unregister_callback(c.topic, FEConsumer::LIVE_DATA);
        // The calls wrote their lines before this one.
        VORN_INFO("case done: " << c.name);
        ASSERT_TRUE(wait_until([&] { return LogLines::any_contains(std::string("case done: ") + c.name); }));
        for (const std::string call : {"subscribe", "unsubscribe", "recover", "request_snapshot", "register_callback",
                                       "unregister_callback"})
            EXPECT_EQ(1u, LogLines::count_awaited(1, "cat:TRACE " + call + "(\"" + c.shown + "\", ")) << call;
        if (!c.unsafe)
            continue;
        std::lock_guard<std::mutex> lock(LogLines::mutex);
        for (const auto& line : LogLines::lines)
            EXPECT_EQ(std::string::npos, line.second.find(c.topic)) << line.second;
    }
}

// The latency report keeps its plain form where nothing can be dropped; only a consumer with a
// high-water mark ends it with the count of what its bounds dropped.
TEST_F(ConsumerTest, theLatencyReportEndsWithTheDropCountOnlyWhenAHighWaterMarkIsSet)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<FEConsumer>()> make;
        const char* ending;
    };
    const std::vector<Case> cases = {
        {"mark unset", [] { return std::make_unique<FEConsumer>(0, 1); }, "] Callback Time [0]"},
        {"mark 0", [] { return std::make_unique<FEConsumer>(0, 1, 0); }, "] Callback Time [0]"},
        {"mark 100", [] { return std::make_unique<FEConsumer>(0, 1, 100); }, "] Callback Time [0] Dropped [0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::clear();
        const std::unique_ptr<FEConsumer> consumer = c.make();
        consumer->enable_latency_tracking(1);
        std::string report;
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(LogLines::mutex);
            for (const auto& line : LogLines::lines)
                if (line.second.find("Latencies (ms):") != std::string::npos)
                    report = line.second;
            return !report.empty();
        }));
        const std::string ending = c.ending;
        ASSERT_GE(report.size(), ending.size());
        EXPECT_EQ(ending, report.substr(report.size() - ending.size())) << report;
    }
}

TEST_F(ConsumerTest, logOpensInTheWorkingDirectoryAndReportsFailures)
{
    FEConsumer::set_logging_callback(nullptr);
    EXPECT_EQ(Error::NoError, FEConsumer::log_open(m_dir.file("consumer.log"), false));
    VORN_INFO("into the file");
    FEConsumer::log_close();
    EXPECT_NE(std::string::npos, tickwire_test::read_file(m_dir.file("consumer.log")).find("into the file"));

    const std::string missing = m_dir.file("no/such/dir/x.log");
    const Error failed = FEConsumer::log_open(missing, true);
    EXPECT_EQ(Error::REQUEST_FAILED, failed.code());
    EXPECT_EQ("Error " + std::to_string(ENOENT) + ": Unable to open log at " + missing + ": No such file or directory",
              failed.description());
}

// The null device is the log's way out as it stands, in either mode: never moved or removed.
TEST_F(ConsumerTest, logOpensTheNullDeviceAsItStandsInEitherMode)
{
    struct stat before {};
    ASSERT_EQ(0, ::lstat("/dev/null", &before));
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "fresh");
        const Error e = FEConsumer::log_open("/dev/null", append);
        EXPECT_EQ(Error::NoError, e) << e.description();
        VORN_INFO("into the null device");
        FEConsumer::log_close();
        struct stat after {};
        ASSERT_EQ(0, ::lstat("/dev/null", &after));
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(before.st_rdev, after.st_rdev);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_FALSE(std::filesystem::exists("/dev/null.old"));
    }
}

// A fresh log_open moves aside only a log file, a regular file or a link to one; with anything
// else at the path, or anything but a log file at the path followed by ".old", it fails with code
// 13, says what stands where in words and leaves the directory as it was.
TEST_F(ConsumerTest, freshLogOpenMovesAsideOnlyALogFile)
{
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        int rc;             // 0, or the error number in the description
        const char* after;  // on success: the entries besides the new log
        const char* why;    // on a refusal: what stands at which name, as "x.log is a directory"
    } cases[] = {
        {"a regular file", [](const fs::path& d) { std::ofstream(d / "x.log") << "previous"; }, 0,
         "x.log.old: previous\n", nullptr},
        {"a link to a regular file",
         [](const fs::path& d) {
             std::ofstream(d / "target") << "previous";
             fs::create_symlink("target", d / "x.log");
         },
         0, "target: previous\nx.log.old -> target\n", nullptr},
        {"a directory with a file in it",
         [](const fs::path& d) {
             fs::create_directory(d / "x.log");
             std::ofstream(d / "x.log" / "keep.txt") << "keep";
         },
         EISDIR, nullptr, "x.log is a directory"},
        {"a directory at the roll-over name",
         [](const fs::path& d) {
             std::ofstream(d / "x.log") << "previous";
             fs::create_directory(d / "x.log.old");
         },
         EISDIR, nullptr, "x.log.old is a directory"},
        // Opened as it stands, as a device is, but never waited on for a reader.
        {"a FIFO that no process reads",
         [](const fs::path& d) { ASSERT_EQ(0, mkfifo((d / "x.log").c_str(), 0600)); }, ENXIO, nullptr,
         "x.log is a FIFO that no process reads"},
        {"a link to a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::create_directory_symlink("sub", d / "x.log");
         },
         EISDIR, nullptr, "x.log is a directory"},
        {"a dangling link", [](const fs::path& d) { fs::create_symlink("missing", d / "x.log"); }, EEXIST,
         nullptr, "x.log is a link that leads nowhere"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_dir.path() / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        c.arrange(dir);
        const std::string path = (dir / "x.log").string();
        const std::string before = tickwire_test::tree(dir);

        const Error e = FEConsumer::log_open(path, false);
        if (c.rc == 0) {
            EXPECT_EQ(Error::NoError, e) << e.description();
            FEConsumer::log_close();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            fs::remove(path);
            EXPECT_EQ(c.after, tickwire_test::tree(dir));
        } else {
            EXPECT_EQ(Error::REQUEST_FAILED, e.code());
            EXPECT_EQ("Error " + std::to_string(c.rc) + ": Unable to open log at " + path + ": " + (dir / c.why).string(),
                      e.description());
            EXPECT_EQ(before, tickwire_test::tree(dir));
        }
    }
    FEConsumer::log_close();
}

TEST_F(ConsumerTest, oneTimePasswordKeyNeverReachesATraceLineInClear)
{
    vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    FEConsumer::enable_verbose_logging();
    FEConsumer consumer(0, 1);
    const std::string key = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    EXPECT_EQ(Error::INVALID_ARGUMENT, consumer.authenticate("host", "user", "serial", "keyid", key, "17", "path", false).code());
    EXPECT_TRUE(LogLines::wait_for("authenticate(\"host\", \"user\", \"serial\", \"keyid\", \"" +
                                   vorn::mask_secret(key) + "\", \"17\", \"path\", 0, 0, "));
    EXPECT_FALSE(LogLines::any_contains(key));
    EXPECT_FALSE(LogLines::any_contains(key.substr(8, 24)));
}

// ---- delivery ----

namespace {

std::atomic<int> g_interruptions{0};

void count_interruption(int) { g_interruptions.fetch_add(1); }

void ignore_data(const std::string&, MD::MD_Message&, void*) {}

} // namespace

// An application that handles SIGINT itself, as a command-line consumer does for Ctrl-C, finds
// its dispatch back as from a wait that ran out, free to look at what its handler set.
TEST_F(ConsumerTest, dispatchInterruptedByAHandledSignalReturnsAsAWaitThatRanOut)
{
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, as a handler that is to end a wait must be installed.
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGINT, &action, &previous));
    g_interruptions.store(0);

    FEConsumer consumer(0, 1);
    int fd = -1;
    ASSERT_EQ(Error::NoError, consumer.register_callback("", &ignore_data, nullptr, fd));
    std::atomic<bool> returned{false};
    Error result;
    std::chrono::steady_clock::duration took{};
    std::thread dispatcher([&] {
        const auto start = std::chrono::steady_clock::now();
        result = consumer.dispatch(60000);
        took = std::chrono::steady_clock::now() - start;
        returned.store(true);
    });
    // A signal that lands before the thread waits only runs the handler: it is sent again
    // until the wait has ended.
    const bool ended = wait_until([&] {
        if (!returned.load())
            pthread_kill(dispatcher.native_handle(), SIGINT);
        return returned.load();
    }, 20s);
    dispatcher.join();
    sigaction(SIGINT, &previous, nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(Error::NoError, result) << result.code() << ": " << result.description();
    EXPECT_LT(took, 20s);
    EXPECT_LE(1, g_interruptions.load());
}

// ---- teardown ----

TEST_F(ConsumerTest, destroyingAConsumerWithWorkQueuedReturnsPromptly)
{
    const auto start = std::chrono::steady_clock::now();
    EventSink sink;
    {
        FEConsumer consumer(0, 2);
        consumer.event_cb(&EventSink::on_event, &sink);
        consumer.timeout_sec(1);
        for (int i = 0; i < 2000; ++i) {
            consumer.subscribe_async("topic" + std::to_string(i) + "|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
            consumer.stop_async();
        }
    }
    // Waiting out the commands' time-outs one by one would take 2000 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ConsumerTest, destroyingAnEngineWithCommandsWaitingForAnswersReleasesTheirTimers)
{
    const auto start = std::chrono::steady_clock::now();
    {
        GatedEngine engine;
        engine.open_gate();
        engine.timeout_sec(300);
        for (int i = 0; i < 50; ++i)
            engine.subscribe("t" + std::to_string(i) + "|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME, true);
        ASSERT_TRUE(wait_until([&] { return engine.pending_command_count() == 50; }));
    }
    // Far below the commands' time-out, which a teardown that waited for their timers would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Consumer options out of range are corrected with a warning before anything is built: ZeroMQ
// would refuse them with an exception of its own out of the constructor, or the workers would
// use up the process's descriptors.
TEST_F(ConsumerTest, optionsOutOfRangeAreCorrectedWithAWarningAndTheConsumerIsBuilt)
{
    struct Case {
        const char* name;
        FEConsumerOptions::Mode mode;
        std::function<void(FEConsumerOptions&)> set;
        std::vector<std::string> warnings;
        std::vector<std::string> shown; // in the start-up line's list of options
    };
    const std::vector<Case> cases = {
        {"below range", FEConsumerOptions::LIVE,
         [](FEConsumerOptions& o) {
             o.set_worker_count(-1)
                 .set_high_watermark(-5)
                 .set_data_channel_heartbeat_interval(-1)
                 .set_data_channel_heartbeat_timeout(-100)
                 .set_data_channel_heartbeat_ttl(-1000);
         },
         {"Worker count -1 is out of range (1 to 64), using 1",
          "High watermark -5 is out of range (0 to 2147483647), using 0",
          "Data channel heartbeat interval -1 is out of range (0 to 2147483647), using 0",
          "Data channel heartbeat timeout -100 is out of range (0 to 2147483647), using 0",
          "Data channel heartbeat ttl -1000 is out of range (0 to 6553599), using 0"},
         {"Worker Count: 1\n", "High Watermark: 0\n", "Data Channel Heartbeat Interval: 0\n",
          "Data Channel Heartbeat Timeout: 0\n", "Data Channel Heartbeat TTL: 0"}},
        {"above range, replay mode", FEConsumerOptions::REPLAY,
         [](FEConsumerOptions& o) { o.set_worker_count(1000).set_data_channel_heartbeat_ttl(6553600); },
         {"Worker count 1000 is out of range (1 to 64), using 64",
          "Data channel heartbeat ttl 6553600 is out of range (0 to 6553599), using 6553599"},
         {"Worker Count: 64\n", "Data Channel Heartbeat TTL: 6553599"}},
        {"at the bounds", FEConsumerOptions::LIVE,
         [](FEConsumerOptions& o) { o.set_worker_count(1).set_high_watermark(0).set_data_channel_heartbeat_ttl(6553599); },
         {},
         {"Worker Count: 1\n", "High Watermark: 0\n", "Data Channel Heartbeat TTL: 6553599"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines::clear();
        FEConsumerOptions options;
        options.set_mode(c.mode, "tcp://127.0.0.1:1");
        c.set(options);
        std::ostringstream given;
        given << options;
        std::unique_ptr<FEConsumer> consumer;
        try {
            consumer = std::make_unique<FEConsumer>(options);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "constructor threw: " << e.what();
            continue;
        }
        // The start-up line comes last; an earlier test may have left the logger writing on a
        // thread of its own.
        for (const std::string& shown : c.shown)
            EXPECT_TRUE(wait_until([&] { return LogLines::count(shown) == 1; })) << shown;
        EXPECT_EQ(c.warnings.size(), LogLines::count("out of range"));
        for (const std::string& warning : c.warnings)
            EXPECT_EQ(1u, LogLines::count_awaited(1, warning)) << warning;
        // The application's record keeps what it set.
        std::ostringstream after;
        after << options;
        EXPECT_EQ(given.str(), after.str());
    }
}
