// The worker fed by a stand-in subscriber (an in-process PUB of the test's own): decoding into
// records, MSG_GENESIS, snapshot hold-back and completion, server messages and requests; and the
// hold-back queue on its own.

#include "ChannelTestSupport.h"

#include "private/ChannelFrames.h"
#include "private/MessageQueue.h"
#include "private/ServerMessages.h"
#include "private/Worker.h"

#include "LockingUuidGenerator.h"
#include "MD_FieldMap.h"
#include "MD_mInt.h"
#include "TimerManager.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;
using tickwire_test::wait_until;

namespace {

constexpr MD::MD_Message::FieldID PRICE = 22;

std::string header(uint8_t version_and_type, int64_t timestamp)
{
    std::string frame(1, static_cast<char>(version_and_type));
    const auto ns = static_cast<uint64_t>(timestamp);
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((ns >> shift) & 0xFF);
    return frame;
}

std::string bytes_of(const boost::uuids::uuid& id)
{
    return std::string(reinterpret_cast<const char*>(&*id.begin()), id.size());
}

std::string time_frame(uint64_t ns)
{
    return std::string(reinterpret_cast<const char*>(&ns), sizeof ns);
}

void load_field_map(bool with_genesis)
{
    char path[] = "/tmp/worker-field-map-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream out(path);
    out << "PRODUCT 4 INT\nSECURITY_TYPE 13129 STRING\nISO_CODE 17 STRING\nVENDOR_SYMBOL 1010 STRING\n"
           "PRICE 22 DOUBLE\n";
    if (with_genesis)
        out << "MSG_GENESIS 1409 INT64\n";
    out.close();
    MD::MD_FieldMap::reload_text(path);
    unlink(path);
}

// Encoded market data with a price and, when given, the generation time the server wrote.
std::string encoded(double price, std::optional<int64_t> genesis = std::nullopt)
{
    MD::mInt m{MD::MD_Message::Allocator()};
    EXPECT_TRUE(m.addDouble(PRICE, price));
    if (genesis) {
        EXPECT_TRUE(m.addInt64(Worker::MSG_GENESIS, *genesis));
    }
    return std::string(reinterpret_cast<const char*>(m.getBinary()), m.getSize());
}

// An image: its own topic fields and MSG_GENESIS, as the server sends them.
std::string image(double price, int64_t genesis, const std::string& symbol, const std::string& iso)
{
    MD::mInt m{MD::MD_Message::Allocator()};
    EXPECT_TRUE(m.addDouble(PRICE, price));
    EXPECT_TRUE(m.addInt64(Worker::MSG_GENESIS, genesis));
    EXPECT_TRUE(m.addString(Worker::VENDOR_SYMBOL, symbol));
    EXPECT_TRUE(m.addString(Worker::ISO_CODE, iso));
    return std::string(reinterpret_cast<const char*>(m.getBinary()), m.getSize());
}

const std::string OTT = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct Delivered {
    std::string topic;
    double price = 0;
    std::optional<int64_t> genesis;
    int64_t server_time = 0;
    int64_t receive_time = 0;
    std::string symbol, iso;
};

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest()
    {
        load_field_map(true);
        NotifyQueueLimits::s_message_limit = 1;
        // Loopback TCP rather than in-process: an in-process frame above ZeroMQ's small-message
        // size is handed over by pointer inside libzmq, which ThreadSanitizer cannot see.
        pub = channel_test::make_socket(factories, ZMQ_PUB);
        pub->bind("tcp://127.0.0.1:*");
        char endpoint[256];
        size_t length = sizeof endpoint;
        pub->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        pub_address = endpoint;
        ZmqComponent::set_request_timeout(requester, 60);
        worker = std::make_shared<Worker>(
            [this](std::shared_ptr<const ServerMessage> message) {
                std::lock_guard lock(mutex);
                server_messages.push_back(std::move(message));
            },
            [this](const std::string& topic, unsigned count, const Error& error) {
                std::lock_guard lock(mutex);
                completions.push_back({topic, count, error});
            },
            id, 0, factories, nullptr, timers);
        worker->start();
        EXPECT_EQ(worker->connect(requester, pub_address), Error::NoError);
        // The SUB's subscription reaches the PUB asynchronously: probe until one arrives.
        EXPECT_TRUE(wait_until([&] {
            live("1|EQ|US|PROBE|", 1.0, 5);
            return !take(true).empty();
        }));
        // A loaded machine sends several probes before the first comes back. The rest are taken
        // here: a late one would be held under a test's pending snapshot of 1|EQ| (one more
        // update for its queue to drop), or be decoded while a test changes the field map.
        EXPECT_TRUE(flush().empty());
    }

    ~WorkerTest() override
    {
        worker.reset();
        NotifyQueueLimits::s_message_limit = 100;
    }

    void send(const std::vector<std::string>& frames)
    {
        zmq::multipart_t message;
        message.addstr(bytes_of(id));
        for (const std::string& frame : frames)
            message.addstr(frame);
        message.addstr(time_frame(receive_time));
        ASSERT_TRUE(pub->send(message, 0));
    }

    void live(const std::string& topic, double price, int64_t send_time,
              std::optional<int64_t> genesis = std::nullopt, uint8_t version = 1)
    {
        send({topic, header(static_cast<uint8_t>(version << 4), send_time), encoded(price, genesis)});
    }

    void snapshot(const std::string& topic, const std::string& data, const std::string& ott = OTT)
    {
        send({ott, header(0x11, 7), std::string(16, 'r'), ott + "|" + topic, data});
    }

    // What the notify queue holds now, drained without waiting.
    std::vector<Delivered> take(bool with_probes = false)
    {
        std::vector<Delivered> out;
        pollfd entry{worker->get_fd(), POLLIN, 0};
        if (::poll(&entry, 1, 10) <= 0)
            return out;
        RecordBatch records;
        worker->swap(records);
        for (; !records.empty(); records.pop()) {
            const Message& r = *records.front();
            Delivered d;
            d.topic = r.topic;
            r.message->getDouble(PRICE, d.price);
            int64_t genesis = 0;
            if (r.message->getInt64(Worker::MSG_GENESIS, genesis))
                d.genesis = genesis;
            d.server_time = r.server_time;
            d.receive_time = r.receive_time;
            r.message->getString(Worker::VENDOR_SYMBOL, d.symbol);
            r.message->getString(Worker::ISO_CODE, d.iso);
            if (with_probes || d.topic.find("PROBE") == std::string::npos)
                out.push_back(d);
        }
        return out;
    }

    // Every record up to and including a sentinel update sent now; since the worker handles its
    // input in order, nothing sent before is still on its way then.
    std::vector<Delivered> flush()
    {
        live("1|ZZ|US|SENTINEL|", 0.0, 1);
        std::vector<Delivered> all;
        EXPECT_TRUE(wait_until([&] {
            for (auto& d : take())
                all.push_back(d);
            return !all.empty() && all.back().topic == "1|ZZ|US|SENTINEL|";
        }));
        if (!all.empty())
            all.pop_back();
        return all;
    }

    static std::vector<double> prices(const std::vector<Delivered>& records)
    {
        std::vector<double> out;
        for (const auto& d : records)
            out.push_back(d.price);
        return out;
    }

    struct Completion {
        std::string topic;
        unsigned count;
        Error error;
    };

    Completion complete(const std::string& ott = OTT)
    {
        size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = completions.size();
        }
        EXPECT_EQ(worker->snapshot_complete(requester, ott), Error::NoError);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return completions.size() > before;
        }));
        std::lock_guard lock(mutex);
        return completions.empty() ? Completion{} : completions.back();
    }

    tickwire_test::LogRecorder log;
    qmx::LockingUuidGenerator uuids;
    SocketFactorySet factories = channel_test::make_factories();
    std::shared_ptr<qmx::TimerManager> timers = std::make_shared<qmx::TimerManager>();
    std::string pub_address;
    std::shared_ptr<qmx::ISocket> pub;
    std::shared_ptr<qmx::ISocket> requester = channel_test::make_socket(factories, ZMQ_DEALER);
    boost::uuids::uuid id = uuids.get_uuid();
    uint64_t receive_time = 123456789;
    std::mutex mutex;
    std::vector<std::shared_ptr<const ServerMessage>> server_messages;
    std::vector<Completion> completions;
    std::shared_ptr<Worker> worker;
};

std::unique_ptr<Message> record_with(const std::string& topic)
{
    auto r = std::make_unique<Message>();
    r->topic = topic;
    return r;
}

} // namespace

TEST(MessageQueueTest, shouldKeepTheNewestRecordsAndHandBackTheOldest)
{
    struct Case {
        unsigned capacity;
        std::vector<std::string> in;
        std::vector<std::string> handed_back;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {0, {"a", "b"}, {"a"}, {"b"}},
        {3, {"a", "b", "c", "d"}, {"a"}, {"b", "c", "d"}},
        {3, {"a", "b"}, {}, {"a", "b"}},
        {2, {"a", "b", "c", "d", "e"}, {"a", "b", "c"}, {"d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        MessageQueue queue(c.capacity);
        std::vector<std::string> handed_back;
        for (const std::string& topic : c.in) {
            auto r = record_with(topic);
            queue.enqueue(r);
            if (r)
                handed_back.push_back(r->topic);
        }
        EXPECT_EQ(c.handed_back, handed_back);
        EXPECT_EQ(c.handed_back.size(), queue.dropped());
        std::vector<std::string> kept;
        std::unique_ptr<Message> out;
        while (queue.dequeue(out))
            kept.push_back(out->topic);
        EXPECT_EQ(c.kept, kept);
        EXPECT_FALSE(queue.dequeue(out));
    }
}

TEST(MessageQueueTest, shouldKeepEachRecordsGenerationTimeAndTheImageTimes)
{
    MessageQueue queue(4);
    auto a = record_with("a");
    queue.enqueue(a, 90);
    auto b = record_with("b");
    queue.enqueue(b);
    std::unique_ptr<Message> out;
    std::optional<int64_t> genesis;
    ASSERT_TRUE(queue.dequeue(out, genesis));
    EXPECT_EQ(std::optional<int64_t>(90), genesis);
    ASSERT_TRUE(queue.dequeue(out, genesis));
    EXPECT_FALSE(genesis);
    EXPECT_EQ(-1, queue.get_last_timestamp("ABC-US"));
    queue.set_last_timestamp("ABC-US", 100);
    queue.set_last_timestamp("ABC-US", 110);
    EXPECT_EQ(110, queue.get_last_timestamp("ABC-US"));
    queue.received_snapshot();
    EXPECT_EQ(1, queue.snapshots_received());
}

TEST_F(WorkerTest, shouldDecodeALiveUpdateWithTopicFieldsAndStampTheSendTime)
{
    // The server wrote a generation time of its own; the record carries the send time.
    live("1|EQ|US|ABC|", 101.5, 5000, 77);
    const auto got = flush();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("1|EQ|US|ABC|", got[0].topic);
    EXPECT_EQ(101.5, got[0].price);
    EXPECT_EQ(std::optional<int64_t>(5000), got[0].genesis);
    EXPECT_EQ(5000, got[0].server_time);
    EXPECT_EQ(static_cast<int64_t>(receive_time), got[0].receive_time);
    EXPECT_EQ("ABC", got[0].symbol);
    EXPECT_EQ("US", got[0].iso);
}

TEST_F(WorkerTest, shouldDropUndecodableAndMalformedMessagesAndKeepRunning)
{
    send({"1|EQ|US|ABC|", header(0x10, 5), "not market data"});
    live("1|EQ|US|ABC|", 1.0, 5, std::nullopt, 2); // only version 1 topics split
    send({"1|EQ|US|ABC|", ""});                     // too few frames for an update
    send({"1|EQ|US|ABC|", "", "x"});                 // empty header
    send({"1|EQ|US|ABC|", std::string("\x10\x01", 2), encoded(2.0)}); // short header: time 0
    const auto got = flush();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2.0, got[0].price);
    EXPECT_EQ(0, got[0].server_time);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Failed to parse data as MD_Message"));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, "Cannot parse message topic: 1|EQ|US|ABC|"));
}

TEST_F(WorkerTest, shouldHoldUpdatesCoveredByAPendingSnapshotOnly)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|US|", 100), Error::NoError);
    live("1|EQ|US|ABC|", 1.0, 10, 10);
    live("1|EQ|GB|ABC|", 2.0, 10, 10);
    live("2|EQ|US|ABC|", 3.0, 10, 10);
    live("1|FX|US|EUR|", 4.0, 10, 10);
    EXPECT_EQ((std::vector<double>{2.0, 3.0, 4.0}), prices(flush()));
    const auto completion = complete();
    EXPECT_EQ(Error::NoError, completion.error);
    EXPECT_EQ("1|EQ|US|", completion.topic);
    EXPECT_EQ(0u, completion.count);
    EXPECT_EQ((std::vector<double>{1.0}), prices(flush()));
    // After completion updates go straight through again.
    live("1|EQ|US|ABC|", 5.0, 10, 10);
    EXPECT_EQ((std::vector<double>{5.0}), prices(flush()));
}

TEST_F(WorkerTest, shouldReleaseOnlyHeldUpdatesNewerThanTheImageByTheServersGenerationTime)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    // Send times far above the image's time: comparing the stamped time would let all pass.
    live("1|EQ|US|ABC|", 90.0, 1000, 90);
    snapshot("1|EQ|US|ABC|", image(1.0, 100, "ABC", "US"));
    live("1|EQ|US|ABC|", 100.0, 1000, 100);
    live("1|EQ|US|ABC|", 101.0, 1000, 101);
    live("1|EQ|GB|XYZ|", 7.0, 1000, 5);  // no image of XYZ-GB: passes
    live("1|EQ|GB|NOG|", 8.0, 1000);     // the server wrote no generation time
    const auto images = flush();
    ASSERT_EQ(1u, images.size()); // the image at once, with its own MSG_GENESIS
    EXPECT_EQ(std::optional<int64_t>(100), images[0].genesis);
    const auto completion = complete();
    EXPECT_EQ(Error::NoError, completion.error);
    EXPECT_EQ(1u, completion.count);
    const auto released = flush();
    EXPECT_EQ((std::vector<double>{101.0, 7.0}), prices(released));
    for (const auto& d : released)
        EXPECT_EQ(std::optional<int64_t>(1000), d.genesis);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, "Queued message for 1|EQ| missing MSG_GENESIS"));
}

TEST_F(WorkerTest, shouldCountButDropImagesMissingAField)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    MD::mInt no_genesis{MD::MD_Message::Allocator()};
    ASSERT_TRUE(no_genesis.addDouble(PRICE, 1.0));
    snapshot("1|EQ|US|ABC|", std::string(reinterpret_cast<const char*>(no_genesis.getBinary()), no_genesis.getSize()));
    snapshot("1|EQ|US|DEF|", image(2.0, 100, "DEF", "US"));
    snapshot("1|EQ|US|GHI|", "not market data"); // not counted
    snapshot("1|EQ|US|JKL|", image(3.0, 100, "JKL", "US"), "another-one-time-topic-of-36-chars..."); // not pending
    send({OTT, header(0x11, 7), std::string(16, 'r'), "too short", image(4.0, 1, "A", "B")});
    EXPECT_EQ((std::vector<double>{2.0}), prices(flush()));
    EXPECT_EQ(2u, complete().count);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, "Snapshot message for 1|EQ| missing MSG_GENESIS"));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR,
                             "contained subscribed topic with too few characters: expected at least 36, actual: 9"));
}

TEST_F(WorkerTest, shouldWarnOnceWithTheNumberOfHeldUpdatesAFullQueueDropped)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 2), Error::NoError);
    for (int i = 1; i <= 5; ++i)
        live("1|EQ|US|ABC|", i, 1000, i);
    EXPECT_TRUE(flush().empty());
    complete();
    EXPECT_EQ((std::vector<double>{4.0, 5.0}), prices(flush()));
    // Logged on the worker's thread, which may hand it over after the records have come.
    const std::string dropped = "Snapshot queue for 1|EQ| was full: 3 held updates were dropped";
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, dropped));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, dropped));
}

TEST_F(WorkerTest, shouldPassSnapshotMarkersToTheEngineAndReleaseHeldUpdatesAfterAnError)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    live("1|EQ|US|ABC|", 1.0, 1000, 50);
    send({OTT, header(0x13, 7), std::string(16, 'r'), OTT, "no such topic"});
    send({OTT, header(0x12, 7), std::string(16, 'r'), OTT, std::string("\x00\x00\x00\x00", 4)});
    send({OTT, header(0x19, 7), "x"});
    EXPECT_TRUE(flush().empty());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(2u, server_messages.size());
        EXPECT_NE(nullptr, std::dynamic_pointer_cast<const SnapshotError>(server_messages[0]));
        EXPECT_NE(nullptr, std::dynamic_pointer_cast<const SnapshotComplete>(server_messages[1]));
    }
    // After a snapshot error the engine completes the snapshot: held updates go out.
    EXPECT_EQ(Error::NoError, complete().error);
    EXPECT_EQ((std::vector<double>{1.0}), prices(flush()));
}

// A marker that ends no snapshot pending here still goes to the engine, which may wait for it
// all the same (this Worker's pending snapshot may never have been set) or says why it does not.
// A server can send markers as fast as the network carries them, so only a few such markers may
// wait for the engine at a time; the rest are dropped and counted, while those that end a pending
// snapshot always go on.
TEST_F(WorkerTest, shouldPassMarkersNoPendingSnapshotWaitsForWhileFewWaitForTheEngine)
{
    const std::string ended = "1a2b3c4d-0000-4000-8000-000000000001";
    const std::string unset = "1a2b3c4d-0000-4000-8000-000000000002";
    const std::string unknown = "1a2b3c4d-0000-4000-8000-000000000003";
    ASSERT_EQ(worker->set_pending_snap(requester, ended, "1|EQ|", 100), Error::NoError);
    EXPECT_EQ(Error::NoError, complete(ended).error);
    ASSERT_EQ(worker->set_pending_snap(requester, unset, "2|EQ|", 100), Error::NoError);
    ASSERT_EQ(worker->unset_pending_snap(requester, unset), Error::NoError);
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "3|EQ|", 100), Error::NoError);

    const auto marker = [](const std::string& ott, uint8_t type) -> std::vector<std::string> {
        const std::string last = type == 0x12 ? std::string("\x00\x00\x00\x00", 4) : "refused";
        return {ott, header(type, 7), std::string(16, 'r'), ott, last};
    };
    const auto taken = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<const ServerMessage>> out;
        out.swap(server_messages);
        return out;
    };
    struct Case {
        const char* why;
        std::string ott;
        uint8_t type;
    };
    const std::vector<Case> cases{
        {"snapshot completed", ended, 0x12},
        {"snapshot completed, error", ended, 0x13},
        {"pending snapshot unset", unset, 0x12},
        {"never pending here", unknown, 0x12},
        {"never pending here, error", unknown, 0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        send(marker(c.ott, c.type));
        EXPECT_TRUE(flush().empty());
        const auto passed = taken();
        ASSERT_EQ(1u, passed.size());
        const auto* final_message = dynamic_cast<const FinalSnapshotMessage*>(passed[0].get());
        ASSERT_NE(nullptr, final_message);
        EXPECT_EQ(c.ott, final_message->get_one_time_topic());
    }

    // The engine holds as many as may wait: one more is dropped, with a WARN for the first of the
    // burst and the rest counted; one that ends the pending snapshot still goes on.
    // In rounds the test's PUB socket holds without dropping any.
    const auto send_many = [&](const std::string& ott, size_t count) {
        for (size_t sent = 0; sent < count; ++sent) {
            send(marker(ott, 0x12));
            if (sent % 256 == 255) {
                EXPECT_TRUE(flush().empty());
            }
        }
        EXPECT_TRUE(flush().empty());
    };
    std::vector<std::shared_ptr<const ServerMessage>> held;
    send_many(unknown, Worker::MAX_UNAWAITED_MARKERS_WAITING);
    held = taken();
    ASSERT_EQ(Worker::MAX_UNAWAITED_MARKERS_WAITING, held.size());
    send(marker(unknown, 0x12));
    send(marker(ended, 0x13));
    send(marker(OTT, 0x12));
    EXPECT_TRUE(flush().empty());
    {
        const auto passed = taken();
        ASSERT_EQ(1u, passed.size());
        EXPECT_EQ(OTT, dynamic_cast<const FinalSnapshotMessage&>(*passed[0]).get_one_time_topic());
    }
    const std::string first_drop = "dropped a snapshot marker for one time topic " + unknown +
                                   ", which no pending snapshot waits for: 1024 such markers are "
                                   "already waiting for the engine";
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, first_drop));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, first_drop));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, "snapshot marker"));

    // Once the engine lets them go, markers pass again; the burst's count comes with the first
    // drop after a quiet second.
    held.clear();
    send(marker(unknown, 0x12));
    EXPECT_TRUE(flush().empty());
    EXPECT_EQ(1u, taken().size());
    send_many(unknown, Worker::MAX_UNAWAITED_MARKERS_WAITING);
    held = taken();
    std::this_thread::sleep_for(EventBurst::QUIET);
    send(marker(unknown, 0x12));
    EXPECT_TRUE(flush().empty());
    EXPECT_TRUE(taken().empty());
    const std::string burst = "dropped 1 more snapshot markers that no pending snapshot waits for";
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, burst));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, burst));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, "dropped a snapshot marker for one time topic ", 2));
    EXPECT_EQ(2u, log.count(vorn::VORN_LOG_WARN, "dropped a snapshot marker for one time topic "));
}

// The engine counts every Worker's copy of a snapshot's end marker, so a Worker whose own pending
// snapshot could not be set still hands on the marker of a snapshot another Worker awaits: never
// dropped for the bound on markers no pending snapshot waits for, however many of those wait.
TEST_F(WorkerTest, shouldPassMarkersASnapshotPendingOnAnotherWorkerAwaitsPastTheBound)
{
    auto awaited = std::make_shared<AwaitedMarkers>();
    worker.reset();
    // A fresh id, as the library gives every Worker: the control endpoint named after the old
    // one may still be bound while ZeroMQ closes it on a thread of its own.
    id = uuids.get_uuid();
    worker = std::make_shared<Worker>(
        [this](std::shared_ptr<const ServerMessage> message) {
            std::lock_guard lock(mutex);
            server_messages.push_back(std::move(message));
        },
        [](const std::string&, unsigned, const Error&) {}, id, 0, factories, nullptr, timers, nullptr, awaited);
    worker->start();
    ASSERT_EQ(Error::NoError, worker->connect(requester, pub_address));
    ASSERT_TRUE(wait_until([&] {
        live("1|EQ|US|PROBE|", 1.0, 5);
        return !take(true).empty();
    }));
    const std::string unknown = "1a2b3c4d-0000-4000-8000-000000000003";
    const std::string elsewhere = "1a2b3c4d-0000-4000-8000-000000000004";
    // As another Worker with the snapshot pending shows it.
    awaited->add(elsewhere);
    const auto marker = [](const std::string& ott) -> std::vector<std::string> {
        return {ott, header(0x12, 7), std::string(16, 'r'), ott, std::string("\x00\x00\x00\x00", 4)};
    };
    const auto taken = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<const ServerMessage>> out;
        out.swap(server_messages);
        return out;
    };
    // In rounds the test's PUB socket holds without dropping any.
    for (size_t sent = 0; sent < Worker::MAX_UNAWAITED_MARKERS_WAITING; ++sent) {
        send(marker(unknown));
        if (sent % 256 == 255) {
            EXPECT_TRUE(flush().empty());
        }
    }
    EXPECT_TRUE(flush().empty());
    const auto held = taken();
    ASSERT_EQ(Worker::MAX_UNAWAITED_MARKERS_WAITING, held.size());

    send(marker(unknown));
    send(marker(elsewhere));
    EXPECT_TRUE(flush().empty());
    const auto passed = taken();
    ASSERT_EQ(1u, passed.size());
    EXPECT_EQ(elsewhere, dynamic_cast<const FinalSnapshotMessage&>(*passed[0]).get_one_time_topic());
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, "dropped a snapshot marker for one time topic " + unknown));
}

TEST_F(WorkerTest, shouldReportSnapshotCompletionErrorsToTheCallback)
{
    // The engine finds the snapshot by the one-time topic when the Worker knows no topic.
    auto unknown = complete("unknown");
    EXPECT_EQ("unknown", unknown.topic);
    EXPECT_EQ(0u, unknown.count);
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "One time topic unknown not found in map"), unknown.error);
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    EXPECT_EQ(Error::NoError, complete().error);
    auto again = complete();
    EXPECT_EQ("1|EQ|", again.topic);
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Topic 1|EQ| was not waiting on snapshots"), again.error);
}

TEST_F(WorkerTest, shouldReplacePendingSnapshotsAndAliasesWithAWarning)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    live("1|EQ|US|ABC|", 1.0, 1000, 50);
    // Data and requests come on different sockets: let the update be held before going on.
    EXPECT_TRUE(flush().empty());
    ASSERT_EQ(worker->set_pending_snap(requester, "second", "1|EQ|", 100), Error::NoError);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, "Worker was already pending snapshots for topic 1|EQ|"));
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|FX|", 100), Error::NoError);
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN,
                             "One time topic " + OTT +
                                 " already existed as an alias for 1|EQ|, but will be updated to 1|FX|"));
    EXPECT_EQ(Error::NoError, complete("second").error);
    EXPECT_TRUE(flush().empty()); // the update held under the replaced snapshot is gone
    ASSERT_EQ(worker->unset_pending_snap(requester, OTT), Error::NoError);
    ASSERT_EQ(worker->unset_pending_snap(requester, "never set"), Error::NoError);
    live("1|FX|US|EUR|", 2.0, 1000, 50);
    EXPECT_EQ((std::vector<double>{2.0}), prices(flush()));
}

// The end of a snapshot whose topic was set pending again since, under another one-time topic,
// reaches the Worker late (a withdrawal travels behind the data) and must not end the new one:
// its updates are still held until it completes.
TEST_F(WorkerTest, shouldLeaveASnapshotSetAgainUnderAnotherOneTimeTopicToItsOwnEnd)
{
    ASSERT_EQ(worker->set_pending_snap(requester, OTT, "1|EQ|", 100), Error::NoError);
    ASSERT_EQ(worker->set_pending_snap(requester, "second", "1|EQ|", 100), Error::NoError);
    ASSERT_EQ(worker->unset_pending_snap(requester, OTT), Error::NoError);
    live("1|EQ|US|ABC|", 1.0, 1000, 50);
    EXPECT_TRUE(flush().empty());
    const auto completion = complete("second");
    EXPECT_EQ(Error::NoError, completion.error);
    EXPECT_EQ("1|EQ|", completion.topic);
    EXPECT_EQ((std::vector<double>{1.0}), prices(flush()));
}

TEST_F(WorkerTest, shouldAnswerBadRequestsWithTheirErrors)
{
    zmq::multipart_t reply;
    struct Case {
        ZmqComponent::RequestType type;
        std::vector<std::string> args;
        Error expected;
    };
    const std::vector<Case> cases{
        {ZmqComponent::CONNECT, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 0: 1")},
        {ZmqComponent::SET_PENDING_SNAP, {"o", "t"}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 6: 3")},
        {ZmqComponent::UNSET_PENDING_SNAP, {}, Error(Error::INVALID_ARGUMENT, "Wrong number of args to 7: 1")},
        {ZmqComponent::SUBSCRIBE, {"x"}, Error(Error::UNHANDLED_REQUEST, "Unknown request type: 2")},
        {ZmqComponent::CONNECT, {"bad endpoint"}, Error(Error::CONNECTION_ERROR, "Worker unable to connect to bad endpoint")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        zmq::multipart_t request;
        for (const std::string& arg : c.args)
            request.addstr(arg);
        EXPECT_EQ(c.expected, worker->issue_request(requester, c.type, request, reply, false));
    }
}

TEST_F(WorkerTest, shouldReportOnceWhenTheFieldMapCannotHoldMsgGenesis)
{
    load_field_map(false);
    live("1|EQ|US|ABC|", 1.0, 1000);
    live("1|EQ|US|DEF|", 2.0, 1000);
    const auto got = flush();
    load_field_map(true);
    EXPECT_EQ((std::vector<double>{1.0, 2.0}), prices(got));
    const std::string no_field = "The field map defines no field 1409 of those the consumer writes";
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_ERROR, no_field));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_ERROR, no_field));
}

TEST_F(WorkerTest, shouldHoldAtMostItsHighWaterMarkOfRecordsForTheCollectorAndCountTheRest)
{
    constexpr int HWM = 5;
    worker.reset();
    // A fresh id, as the library gives every Worker: the control endpoint named after the old
    // one may still be bound while ZeroMQ closes it on a thread of its own.
    id = uuids.get_uuid();
    auto drops = std::make_shared<DropCounter>();
    worker = std::make_shared<Worker>([](std::shared_ptr<const ServerMessage>) {},
                                      [](const std::string&, unsigned, const Error&) {}, id, HWM, factories, nullptr,
                                      timers, drops);
    worker->start();
    ASSERT_EQ(Error::NoError, worker->connect(requester, pub_address));
    ASSERT_TRUE(wait_until([&] {
        live("1|EQ|US|PROBE|", 1.0, 5);
        return !take(true).empty();
    }));
    // The SUB socket's own high-water mark may drop some first: updates go out until the
    // worker's queue has dropped one.
    ASSERT_TRUE(wait_until([&] {
        live("1|EQ|US|AAA|", 2.0, 5);
        return drops->total() > 0;
    }));
    RecordBatch records;
    worker->swap(records);
    EXPECT_EQ(static_cast<size_t>(HWM), records.size());
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, "records for Worker" + boost::uuids::to_string(id) +
                                                      " at its queue's bound of " + std::to_string(HWM)));
}

TEST(BundledFieldMaps, shouldDefineMsgGenesisAsInt64)
{
    for (const char* file : {"/etc/field_map.txt", "/data/sample_field_map.txt"}) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(TICKWIRE_SOURCE_DIR) + file);
        ASSERT_TRUE(in);
        std::string name, type;
        int id = 0;
        bool found = false;
        while (in >> name >> id >> type)
            found = found || (name == "MSG_GENESIS" && id == 1409 && type == "INT64");
        EXPECT_TRUE(found);
    }
}

namespace {

// The snapshots pending on a Worker as the test sets, completes and unsets them, and which
// one-time topics are awaited: those that name a topic whose snapshot is pending. A one-time topic
// names its topic until it is unset; a snapshot set again under another one-time topic ends only
// by that one.
struct PendingModel {
    std::map<std::string, std::string> aliases;
    std::set<std::string> pending;
    std::map<std::string, std::string> owners;

    void set(const std::string& one_time_topic, const std::string& topic)
    {
        pending.insert(topic);
        owners[topic] = one_time_topic;
        aliases[one_time_topic] = topic;
    }

    void complete(const std::string& one_time_topic)
    {
        const auto alias = aliases.find(one_time_topic);
        if (alias == aliases.end())
            return;
        pending.erase(alias->second);
        owners.erase(alias->second);
    }

    void unset(const std::string& one_time_topic)
    {
        const auto alias = aliases.find(one_time_topic);
        if (alias == aliases.end())
            return;
        const auto owner = owners.find(alias->second);
        if (owner == owners.end() || owner->second == one_time_topic) {
            pending.erase(alias->second);
            if (owner != owners.end())
                owners.erase(owner);
        }
        aliases.erase(alias);
    }

    bool awaited(const std::string& one_time_topic) const
    {
        const auto alias = aliases.find(one_time_topic);
        return alias != aliases.end() && pending.count(alias->second) != 0;
    }
};

} // namespace

// With thousands of snapshots set, completed, unset and set again in mixed order (one set again
// under another one-time topic and ended late by the first, one moved to another topic, one
// completed and set again under another), the one-time topics the Worker shows as awaited to the
// subscribers are exactly those that name a topic whose snapshot is pending, as awaits() has it;
// a Worker that goes leaves none.
TEST_F(WorkerTest, shouldShowExactlyTheOneTimeTopicsOfPendingSnapshotsAsAwaitedThroughThousandsOfChanges)
{
    constexpr size_t COUNT = 3000;
    auto awaited = std::make_shared<AwaitedMarkers>();
    worker = std::make_shared<Worker>(
        nullptr,
        [this](const std::string& topic, unsigned count, const Error& error) {
            std::lock_guard lock(mutex);
            completions.push_back({topic, count, error});
        },
        uuids.get_uuid(), 0, factories, nullptr, timers, nullptr, awaited);
    worker->start();
    const auto first = [](size_t k) { return "o" + std::to_string(k); };
    const auto second = [](size_t k) { return "r" + std::to_string(k); };
    const auto topic = [](size_t k) { return "1|EQ|S" + std::to_string(k) + "|"; };
    PendingModel model;
    const auto set = [&](const std::string& one_time_topic, const std::string& pending_topic) {
        ASSERT_EQ(Error::NoError, worker->set_pending_snap(requester, one_time_topic, pending_topic, 10));
        model.set(one_time_topic, pending_topic);
    };
    const auto end = [&](const std::string& one_time_topic) {
        // Sent without waiting for an answer: handled once its callback came.
        complete(one_time_topic);
        model.complete(one_time_topic);
    };
    const auto unset = [&](const std::string& one_time_topic) {
        ASSERT_EQ(Error::NoError, worker->unset_pending_snap(requester, one_time_topic));
        model.unset(one_time_topic);
    };
    const auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        size_t expected = 0;
        std::vector<std::string> wrong;
        for (size_t k = 0; k < COUNT; ++k) {
            for (const std::string& one_time_topic : {first(k), second(k)}) {
                expected += model.awaited(one_time_topic) ? 1 : 0;
                if (model.awaited(one_time_topic) != awaited->awaited(one_time_topic))
                    wrong.push_back(one_time_topic + (model.awaited(one_time_topic) ? " missing" : " shown"));
            }
        }
        EXPECT_GT(expected, 0u);
        EXPECT_EQ(0u, wrong.size()) << "first: " << (wrong.empty() ? "" : wrong.front());
    };

    for (size_t k = 0; k < COUNT; ++k)
        set(first(k), topic(k));
    check("every snapshot set");

    for (size_t k = 0; k < COUNT; ++k) {
        switch (k % 4) {
        case 0:
            end(first(k));
            // The completed one-time topic names the topic until it is unset: its snapshot
            // pending again makes it awaited again.
            if (k % 8 == 0)
                set(second(k), topic(k));
            break;
        case 1:
            unset(first(k));
            break;
        case 2:
            set(second(k), topic(k));
            break;
        default:
            break;
        }
    }
    check("completed, unset, set again under another one-time topic");

    for (size_t k = COUNT; k-- > 0;) {
        if (k % 4 == 2)
            unset(first(k));
        else if (k % 4 == 0)
            set(first(k), topic(k));
        else if (k % 8 == 3)
            set(first(k), topic(k) + "M|");
        else if (k % 8 == 7)
            end(first(k));
    }
    check("ended late by the first one-time topic, set again after completing, moved to another topic");

    for (size_t k = 0; k < COUNT; ++k) {
        if (k % 2 == 0)
            end(first(k));
        else
            unset(first(k));
        if (k % 3 == 0)
            unset(second(k));
    }
    check("a mix of ends");

    for (size_t k = 0; k < COUNT; ++k) {
        unset(first(k));
        unset(second(k));
    }
    for (size_t k = 0; k < COUNT; ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(awaited->awaited(first(k)));
        ASSERT_FALSE(awaited->awaited(second(k)));
    }

    for (size_t k = 0; k < 100; ++k)
        set(first(k), topic(k));
    check("set again");
    worker.reset();
    for (size_t k = 0; k < 100; ++k)
        ASSERT_FALSE(awaited->awaited(first(k))) << k;
}
