// The subscriber channel against a test XPUB on loopback: worker choice by topic hash, the
// frames a worker receives, compressed batches, malformed messages and the requests.

#include "ChannelTestSupport.h"

#include "../../../compression-wrapper/test/BatchBuilder.h"

#include "private/ChannelFrames.h"
#include "private/DropCounter.h"
#include "private/RelayBatch.h"
#include "private/Subscriber.h"

#include "LockingUuidGenerator.h"

#include <boost/uuid/uuid_io.hpp>

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using channel_test::frames_of;
using tickwire_test::wait_until;

namespace {

std::string header(uint8_t version_and_type, int64_t timestamp = 42)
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

// How next() shows a withdrawal: [worker id][WITHDRAWAL][one-time topic].
const std::string WITHDRAWAL = "<withdrawal>";

constexpr uint8_t STREAMING = 0x10;
constexpr uint8_t SNAPSHOT_UPDATE = 0x11;
constexpr uint8_t SNAPSHOT_COMPLETE = 0x12;

class SubscriberTest : public ::testing::Test {
protected:
    SubscriberTest()
    {
        server = channel_test::make_socket(factories, ZMQ_XPUB);
        // Only a wait for what must come: far above what it takes on a loaded machine.
        const int wait_ms = 60000;
        server->setsockopt(ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
        // Every message a test sends reaches the subscriber, however slowly it reads (a
        // listener takes its mark when it binds).
        const int unlimited = 0;
        server->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof unlimited);
        server->bind("tcp://127.0.0.1:*");
        char endpoint[256];
        size_t length = sizeof endpoint;
        server->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &length);
        const std::string address(endpoint);
        const size_t colon = address.rfind(':');
        host = address.substr(0, colon);
        port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
        ZmqComponent::set_request_timeout(requester, 60);
    }

    ~SubscriberTest() override
    {
        for (auto& worker : workers)
            worker->close();
        subscriber.reset();
    }

    // A subscriber over `count` workers, each stood in for by a SUB on the subscriber's PUB that
    // takes only its own id, connected to the server with everything subscribed.
    void start(size_t count, bool compression = false, ZmqOptions options = {},
               std::shared_ptr<DropCounter> drops = nullptr, std::shared_ptr<const AwaitedMarkers> awaited = nullptr,
               bool drop_unheld = false)
    {
        for (size_t i = 0; i < count; ++i)
            worker_ids.push_back(uuids.get_uuid());
        compressed = compression;
        subscriber = std::make_shared<Subscriber>([this](bool up) { on_connection(up); }, uuids.get_uuid(),
                                                  port, worker_ids, 0, compression, factories, nullptr, options,
                                                  std::move(drops), drop_unheld, std::move(awaited));
        subscriber->start();
        for (size_t i = 0; i < count; ++i) {
            auto worker = channel_test::make_socket(factories, ZMQ_SUB);
            const std::string id = bytes_of(worker_ids[i]);
            worker->setsockopt(ZMQ_SUBSCRIBE, id.data(), id.size());
            const int wait_ms = 60000;
            worker->setsockopt(ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
            worker->connect(subscriber->pub_address());
            workers.push_back(worker);
        }
        ASSERT_EQ(subscriber->connect(requester, host), Error::NoError);
        ASSERT_EQ(subscriber->subscribe(requester, ""), Error::NoError);
        zmq::message_t subscription;
        ASSERT_TRUE(server->recv(subscription, 0));
        ASSERT_EQ(std::string(1, '\x01'), subscription.to_string());
        // In-process subscriptions reach the PUB asynchronously: publish probes, which go to
        // every worker, until each has one, and skip probes when reading later.
        std::vector<bool> seen(count, false);
        ASSERT_TRUE(wait_until([&] {
            if (compressed) {
                auto batch = qmx_test::make_batch({{"probe", header(SNAPSHOT_COMPLETE)}});
                publish(batch);
            } else {
                publish({"probe", header(SNAPSHOT_COMPLETE)});
            }
            for (size_t i = 0; i < count; ++i)
                if (next(i, ZMQ_DONTWAIT))
                    seen[i] = true;
            return std::find(seen.begin(), seen.end(), false) == seen.end();
        }));
    }

    void publish(const std::vector<std::string>& frames)
    {
        zmq::multipart_t message;
        for (const std::string& frame : frames)
            message.addstr(frame);
        ASSERT_TRUE(server->send(message, 0));
    }

    void publish(zmq::multipart_t& message) { ASSERT_TRUE(server->send(message, 0)); }

    // The next message relayed to worker i, as [worker id][its frames][receive time], unpacked
    // from the batches the worker's socket receives; none when nothing came in time.
    std::optional<std::vector<std::string>> next(size_t i, int flags = 0)
    {
        if (unpacked.size() < workers.size())
            unpacked.resize(workers.size());
        if (unpacked[i].empty()) {
            zmq::multipart_t message;
            if (!workers[i]->recv(message, flags))
                return std::nullopt;
            RelayBatch* batch = message.size() == 2 ? RelayBatch::from_frame(message[1]) : nullptr;
            if (batch == nullptr) {
                ADD_FAILURE() << "a worker received something other than a batch: " << message.str();
                unpacked[i].push_back(frames_of(message));
            } else {
                // Late probes from start() are not what a test counts.
                bool probes_only = true;
                for (size_t m = 0; m < batch->size(); ++m)
                    probes_only = probes_only && batch->frame_count(m) > 0 && batch->frames(m)[0].to_string() == "probe";
                if (!probes_only)
                    ++receives;
                largest_batch = std::max(largest_batch, batch->size());
                for (size_t m = 0; m < batch->size(); ++m) {
                    if (batch->withdrawal()) {
                        unpacked[i].push_back({message[0].to_string(), WITHDRAWAL, batch->frames(m)[0].to_string()});
                        continue;
                    }
                    std::vector<std::string> frames{message[0].to_string()};
                    for (size_t f = 0; f < batch->frame_count(m); ++f)
                        frames.push_back(batch->frames(m)[f].to_string());
                    const uint64_t time = batch->receive_time(m);
                    frames.emplace_back(reinterpret_cast<const char*>(&time), sizeof time);
                    unpacked[i].push_back(std::move(frames));
                }
            }
        }
        auto frames = std::move(unpacked[i].front());
        unpacked[i].pop_front();
        return frames;
    }

    // The next message of worker i other than a probe; empty after the receive time-out.
    std::vector<std::string> receive(size_t i)
    {
        for (;;) {
            auto frames = next(i);
            if (!frames)
                return {};
            if (frames->size() < 2 || (*frames)[1] != "probe")
                return *frames;
        }
    }

    std::vector<std::deque<std::vector<std::string>>> unpacked;
    // Batches received by all workers that held more than probes, and the most messages one held.
    size_t receives = 0;
    size_t largest_batch = 0;

    // Sends a SNAPSHOT_COMPLETE "end" marker and collects each worker's messages before it.
    std::vector<std::vector<std::vector<std::string>>> collect()
    {
        if (compressed) {
            auto batch = qmx_test::make_batch({{"end", header(SNAPSHOT_COMPLETE)}});
            publish(batch);
        } else {
            publish({"end", header(SNAPSHOT_COMPLETE)});
        }
        std::vector<std::vector<std::vector<std::string>>> all(workers.size());
        for (size_t i = 0; i < workers.size(); ++i) {
            for (;;) {
                auto frames = receive(i);
                EXPECT_FALSE(frames.empty()) << "worker " << i << " got no end marker";
                if (frames.empty() || frames[1] == "end")
                    break;
                all[i].push_back(frames);
            }
        }
        return all;
    }

    tickwire_test::LogRecorder log;
    qmx::LockingUuidGenerator uuids;
    SocketFactorySet factories = channel_test::make_factories();
    std::shared_ptr<qmx::ISocket> server;
    std::string host;
    unsigned short port = 0;
    std::shared_ptr<qmx::ISocket> requester = channel_test::make_socket(factories, ZMQ_DEALER);
    std::vector<boost::uuids::uuid> worker_ids;
    std::vector<std::shared_ptr<qmx::ISocket>> workers;
    void on_connection(bool up)
    {
        std::lock_guard lock(mutex);
        connection.push_back(up);
    }
    std::vector<bool> connection_states()
    {
        std::lock_guard lock(mutex);
        return connection;
    }
    std::mutex mutex;
    std::vector<bool> connection;
    bool compressed = false;
    std::shared_ptr<Subscriber> subscriber;
};

} // namespace

TEST(TopicHash, shouldMatchTheFixedVectorsAndPickWorkersByIt)
{
    EXPECT_EQ(0x7887670f6731e86cULL, ChannelFrames::topic_hash("A", 1));
    EXPECT_EQ(0u, ChannelFrames::topic_hash("", 0));
    struct Case {
        size_t workers;
        size_t index;
    };
    const zmq::message_t a("A", 1);
    for (const Case& c : std::vector<Case>{{2, 0}, {3, 1}, {4, 0}}) {
        SCOPED_TRACE(c.workers);
        EXPECT_EQ(c.index, Subscriber::worker_index(0, a, c.workers));
    }
    EXPECT_EQ(0u, Subscriber::worker_index(0, zmq::message_t(), 3));
}

TEST(TopicHash, shouldHashASnapshotUpdateOnlyPastItsOneTimeTopicWhenATopicFollows)
{
    const std::string one_time(36, 'x');
    const std::string with_separator = one_time + "|";
    const std::string with_topic = with_separator + "A";
    const zmq::message_t frame37(with_separator.data(), with_separator.size());
    const zmq::message_t frame38(with_topic.data(), with_topic.size());
    const uint64_t all37 = ChannelFrames::topic_hash(with_separator.data(), with_separator.size());
    for (size_t workers : {2u, 3u, 5u, 7u}) {
        SCOPED_TRACE(workers);
        EXPECT_EQ(all37 % workers, Subscriber::worker_index(1, frame37, workers));
        EXPECT_EQ(ChannelFrames::topic_hash("A", 1) % workers, Subscriber::worker_index(1, frame38, workers));
        // A live update is hashed over its whole topic frame.
        EXPECT_EQ(ChannelFrames::topic_hash(with_topic.data(), with_topic.size()) % workers,
                  Subscriber::worker_index(0, frame38, workers));
    }
}

TEST(ChannelHeader, shouldReadShortHeadersQuietlyWithSendTimeZero)
{
    tickwire_test::LogRecorder log;
    struct Case {
        std::string frame;
        bool ok;
        uint8_t version, type;
        int64_t time;
    };
    const std::vector<Case> cases{
        {"", false, 0, 0, 0},
        {std::string(1, '\x13'), true, 1, 3, 0},
        {std::string("\x21\x01\x02\x03\x04", 5), true, 2, 1, 0},
        {std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8), true, 1, 0, 0},
        {header(0x10, 0x0102030405060708), true, 1, 0, 0x0102030405060708},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.size());
        MsgHeader h;
        h.timestamp = 99;
        const zmq::message_t frame(c.frame.data(), c.frame.size());
        ASSERT_EQ(c.ok, ChannelFrames::read_header(frame, h));
        if (c.ok) {
            EXPECT_EQ(c.version, h.version);
            EXPECT_EQ(c.type, h.type);
            EXPECT_EQ(c.time, h.timestamp);
        }
    }
    EXPECT_EQ(0u, log.count(vorn::VORN_LOG_ERROR));
}

TEST_F(SubscriberTest, shouldDeliverAPlainMessageToTheChosenWorkerWithIdAndReceiveTime)
{
    start(3);
    const auto before = ChannelFrames::now_ns();
    publish({"A", header(STREAMING, 7), "data"});
    const size_t chosen = 1; // "A" goes to index 1 of 3
    const auto frames = receive(chosen);
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(bytes_of(worker_ids[chosen]), frames[0]);
    EXPECT_EQ("A", frames[1]);
    EXPECT_EQ(header(STREAMING, 7), frames[2]);
    EXPECT_EQ("data", frames[3]);
    ASSERT_EQ(8u, frames[4].size());
    uint64_t received = 0;
    std::memcpy(&received, frames[4].data(), 8);
    EXPECT_GE(received, before);
    EXPECT_LE(received, ChannelFrames::now_ns());
    const auto rest = collect();
    for (const auto& worker : rest)
        EXPECT_TRUE(worker.empty());
}

TEST_F(SubscriberTest, shouldRouteEveryTopicToItsHashedWorkerAndSnapshotCompleteToAll)
{
    start(4);
    const std::vector<std::string> topics{"1|EQ|US|ABC|", "1|EQ|GB|XYZ|", "1|FX|US|EUR|", "A", "", "B"};
    for (const std::string& topic : topics)
        publish({topic, header(STREAMING), "data"});
    const std::string image_topic = std::string(36, 'o') + "|" + "1|EQ|US|ABC|";
    publish({image_topic, header(SNAPSHOT_UPDATE), "request", image_topic, "image"});
    publish({"final", header(SNAPSHOT_COMPLETE), "x"});
    const auto got = collect();
    std::vector<std::vector<std::string>> expected(4);
    for (const std::string& topic : topics)
        expected[ChannelFrames::topic_hash(topic.data(), topic.size()) % 4].push_back(topic);
    expected[ChannelFrames::topic_hash("1|EQ|US|ABC|", 12) % 4].push_back(image_topic);
    for (auto& list : expected)
        list.push_back("final");
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> topics_got;
        for (const auto& frames : got[i]) {
            EXPECT_EQ(bytes_of(worker_ids[i]), frames[0]);
            topics_got.push_back(frames[1]);
        }
        EXPECT_EQ(expected[i], topics_got);
    }
}

TEST_F(SubscriberTest, shouldUnpackCompressedBatchesAndRouteEachMessage)
{
    start(2, true);
    // The probes went through as batches are not readable: they came uncompressed; from here
    // on every message is a batch.
    auto batch = qmx_test::make_batch({{"A", header(STREAMING), "one"}, {"B", header(STREAMING), "two"}});
    publish(batch);
    zmq::multipart_t corrupt;
    corrupt.addstr("publisher");
    corrupt.addstr("not metadata");
    corrupt.addstr("not lz4");
    publish(corrupt);
    auto end = qmx_test::make_batch({{"end", header(SNAPSHOT_COMPLETE)}});
    auto after = qmx_test::make_batch({{"A", header(STREAMING), "three"}});
    publish(after);
    publish(end);
    std::vector<std::vector<std::string>> got(2);
    for (size_t i = 0; i < 2; ++i) {
        for (;;) {
            auto frames = receive(i);
            ASSERT_FALSE(frames.empty());
            if (frames[1] == "end")
                break;
            got[i].push_back(frames[3]);
        }
    }
    std::vector<std::vector<std::string>> expected(2);
    expected[ChannelFrames::topic_hash("A", 1) % 2].push_back("one");
    expected[ChannelFrames::topic_hash("B", 1) % 2].push_back("two");
    expected[ChannelFrames::topic_hash("A", 1) % 2].push_back("three");
    EXPECT_EQ(expected, got);
}

TEST_F(SubscriberTest, shouldDropMessagesWithTooFewFramesOrAnEmptyHeader)
{
    start(1);
    publish({"lonely"});
    publish({"A", ""});
    publish({"A", std::string("\x10\x01\x02\x03\x04", 5), "short header"});
    const auto got = collect();
    ASSERT_EQ(1u, got[0].size());
    EXPECT_EQ("short header", got[0][0][3]);
}

TEST_F(SubscriberTest, shouldAnswerBadRequestsWithTheirErrors)
{
    start(1);
    zmq::multipart_t request, reply;
    EXPECT_EQ(Error(Error::INVALID_ARGUMENT, "Wrong number of args to 2: 1"),
              subscriber->issue_request(requester, ZmqComponent::SUBSCRIBE, request, reply, false));
    zmq::multipart_t unknown;
    unknown.addstr("x");
    EXPECT_EQ(Error(Error::UNHANDLED_REQUEST, "Unknown request type: 5"),
              subscriber->issue_request(requester, ZmqComponent::SNAPSHOT_COMPLETE, unknown, reply, false));
    zmq::multipart_t bad_connect;
    bad_connect.addstr("not an endpoint");
    const Error refused = subscriber->issue_request(requester, ZmqComponent::CONNECT, bad_connect, reply, false);
    EXPECT_EQ(Error::CONNECTION_ERROR, refused.code());
    EXPECT_EQ("Can not connect to not an endpoint:" + std::to_string(port), refused.description());
}

TEST_F(SubscriberTest, shouldForwardUnsubscribeAndTellFalseAfterADisconnect)
{
    start(1);
    ASSERT_EQ(subscriber->subscribe(requester, "T"), Error::NoError);
    zmq::message_t message;
    ASSERT_TRUE(server->recv(message, 0));
    EXPECT_EQ(std::string("\x01T", 2), message.to_string());
    ASSERT_EQ(subscriber->unsubscribe(requester, "T", -1), Error::NoError);
    ASSERT_TRUE(server->recv(message, 0));
    EXPECT_EQ(std::string("\x00T", 2), message.to_string());
    ASSERT_EQ(subscriber->disconnect(requester, host), Error::NoError);
    // The disconnect request reports false itself, on the component thread, before it replies.
    const auto states = connection_states();
    ASSERT_FALSE(states.empty());
    EXPECT_FALSE(states.back());
}

// A frame larger than the biggest compressed batch ends the publisher's connection as soon as
// its size is announced, before any of it is read: nothing of it reaches a worker, and the
// connection is reported lost.
TEST_F(SubscriberTest, shouldDropAPublisherThatSendsAFrameLargerThanTheBiggestBatch)
{
    start(1);
    ASSERT_TRUE(wait_until([&] {
        const auto states = connection_states();
        return !states.empty() && states.back();
    }));
    publish({"A", header(STREAMING, 7), std::string(static_cast<size_t>(MAX_DATA_FRAME_SIZE) + 1, 'x')});
    ASSERT_TRUE(wait_until([&] {
        const auto states = connection_states();
        return !states.empty() && !states.back();
    }));
    while (const auto frames = next(0, ZMQ_DONTWAIT))
        EXPECT_EQ("probe", frames->size() > 1 ? (*frames)[1] : "") << "a message came through";
}

// What one read of the socket finds travels in batches: a compressed batch of 200 messages is
// unpacked in one go, so its messages reach the worker in order, in full batches of the limit and
// never more, not one receive per message.
TEST_F(SubscriberTest, shouldRelayWhatOneReadFindsInOrderInBatchesOfAtMostTheLimit)
{
    start(2, true);
    receives = 0;
    largest_batch = 0;
    constexpr size_t COUNT = 200;
    std::vector<qmx_test::Frames> messages;
    for (size_t n = 0; n < COUNT; ++n)
        messages.push_back({"T", header(STREAMING), std::to_string(n)});
    messages.push_back({"end", header(SNAPSHOT_COMPLETE)});
    auto batch = qmx_test::make_batch(messages);
    publish(batch);
    const size_t chosen = ChannelFrames::topic_hash("T", 1) % 2;
    for (size_t n = 0; n < COUNT; ++n) {
        const auto frames = receive(chosen);
        ASSERT_EQ(5u, frames.size()) << "message " << n;
        ASSERT_EQ(std::to_string(n), frames[3]);
    }
    EXPECT_EQ("end", receive(chosen).at(1));
    EXPECT_EQ("end", receive(1 - chosen).at(1));
    EXPECT_EQ(RelayBatch::MAX_MESSAGES, largest_batch);
    EXPECT_LE(receives, COUNT / 16) << "largest batch " << largest_batch;
}

// With a high-water mark of N, the relay to a worker that takes nothing holds at least N
// messages (and at most one batch more) and drops the rest, every one of them counted and
// reported once the drops pause.
TEST_F(SubscriberTest, shouldHoldAtLeastTheMarkForAWorkerAndCountAndReportEveryMessageDroppedBeyondIt)
{
    constexpr int MARK = 10;
    constexpr size_t COUNT = 300;
    ZmqOptions options;
    options.high_watermark = MARK;
    auto drops = std::make_shared<DropCounter>();
    // A loaded machine can leave more probes of start() on their way to a worker than the mark
    // holds, which would drop a plain marker behind them: the sync marker below passes every
    // mark, as one that a pending snapshot waits for does.
    auto awaited = std::make_shared<AwaitedMarkers>();
    awaited->add("sync");
    // A second worker takes the message that shows when the subscriber has read all the others.
    start(2, false, options, drops, awaited);
    const size_t full = ChannelFrames::topic_hash("T", 1) % 2;
    std::string other_topic = "U";
    while (ChannelFrames::topic_hash(other_topic.data(), other_topic.size()) % 2 == full)
        other_topic += "U";
    // Past every probe of start(): the relays hold nothing now. A loaded machine may have let a
    // probe be dropped; its report is waited for, and left out of what follows.
    publish({"sync", header(SNAPSHOT_COMPLETE)});
    ASSERT_EQ("sync", receive(0).at(1));
    ASSERT_EQ("sync", receive(1).at(1));
    const auto reported_count = [&](const std::vector<std::string>& lines) {
        uint64_t sum = 0;
        for (const std::string& line : lines)
            sum += std::strtoull(line.c_str() + std::strlen("Dropped "), nullptr, 10);
        return sum;
    };
    ASSERT_TRUE(wait_until([&] { return reported_count(log.texts(vorn::VORN_LOG_WARN)) == drops->total(); }));
    const uint64_t probes_dropped = drops->total();
    const size_t probe_lines = log.texts(vorn::VORN_LOG_WARN).size();

    for (size_t n = 0; n < COUNT; ++n)
        publish({"T", header(STREAMING), std::to_string(n)});
    // One connection, read in order: once this has come, every message before it has been read,
    // and relayed or dropped by the end of the same turn of the loop, before any report of it.
    publish({other_topic, header(STREAMING), "last"});
    ASSERT_EQ("last", receive(1 - full).at(3));
    const std::string warning = "records for the relay from " + subscriber->id_text() + " to Worker" +
                                boost::uuids::to_string(worker_ids[full]) + " at its queue's bound of " +
                                std::to_string(MARK) + "; ";
    ASSERT_TRUE(wait_until([&] {
        const std::string all_reported = "; " + std::to_string(drops->total()) + " dropped there in all";
        const std::vector<std::string> lines = log.texts(vorn::VORN_LOG_WARN);
        return !lines.empty() && lines.back().size() >= all_reported.size() &&
               lines.back().compare(lines.back().size() - all_reported.size(), all_reported.size(), all_reported) == 0;
    })) << drops->total() << " dropped; " << ::testing::PrintToString(log.texts(vorn::VORN_LOG_WARN));

    // The worker takes what the relay held: the first messages, in order.
    size_t held = 0;
    while (const auto frames = next(full, ZMQ_DONTWAIT)) {
        ASSERT_EQ(std::to_string(held), frames->at(3));
        ++held;
    }
    EXPECT_GE(held, static_cast<size_t>(MARK));
    EXPECT_LE(held, MARK + RelayBatch::MAX_MESSAGES);
    const uint64_t dropped = drops->total() - probes_dropped;
    EXPECT_EQ(COUNT, held + dropped);
    // One line for the burst. Only a pause of half a second in the test's own sending (a loaded
    // machine) splits it; then each part has its line, and together they report every drop once.
    const std::vector<std::string> all_lines = log.texts(vorn::VORN_LOG_WARN);
    const std::vector<std::string> lines(all_lines.begin() + static_cast<std::ptrdiff_t>(probe_lines), all_lines.end());
    uint64_t reported = 0;
    for (size_t i = 0; i < probe_lines; ++i)
        if (all_lines[i].find(warning) != std::string::npos)
            reported += std::strtoull(all_lines[i].c_str() + std::strlen("Dropped "), nullptr, 10);
    std::vector<std::string> expected;
    for (const std::string& line : lines) {
        const uint64_t count = std::strtoull(line.c_str() + std::strlen("Dropped "), nullptr, 10);
        reported += count;
        expected.push_back("Dropped " + std::to_string(count) + " " + warning + std::to_string(reported) +
                           " dropped there in all");
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, lines);
    EXPECT_EQ(dropped, reported_count(lines));

    // Taken empty, the relay passes messages again.
    publish({"T", header(STREAMING), "after"});
    EXPECT_EQ("after", receive(full).at(3));
    EXPECT_EQ(probes_dropped + dropped, drops->total());
}

namespace {

// A snapshot marker [topic][header][request id][one-time topic][image count].
std::vector<std::string> marker(const std::string& one_time_topic)
{
    return {"7|EQ|", header(SNAPSHOT_COMPLETE), std::string(16, 'r'), one_time_topic, std::string(4, '\0')};
}

const std::string AWAITED = "11111111-2222-3333-4444-555555555555";
const std::string UNAWAITED = "99999999-2222-3333-4444-555555555555";

} // namespace

// Without a mark, a server repeating markers that no pending snapshot waits for gets at most
// MAX_UNAWAITED_MARKERS_RELAYED of them on their way to each worker that takes nothing; the rest
// are dropped, the first with a WARN that names its one-time topic, the others counted. A marker
// that a pending snapshot waits for still reaches every worker behind them.
TEST_F(SubscriberTest, shouldBoundTheMarkersNoPendingSnapshotWaitsForAndRelayTheAwaitedOnesAll)
{
    constexpr size_t COUNT = 3 * Subscriber::MAX_UNAWAITED_MARKERS_RELAYED;
    auto awaited = std::make_shared<AwaitedMarkers>();
    awaited->add(AWAITED);
    start(2, false, {}, nullptr, awaited);
    publish({"sync", header(SNAPSHOT_COMPLETE)});
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ("sync", receive(i).at(1));

    for (size_t n = 0; n < COUNT; ++n)
        publish(marker(UNAWAITED));
    publish(marker(AWAITED));
    // Worker 1 is read first: once its awaited marker is there, the subscriber has handled every
    // marker, and worker 0, which has taken nothing so far, shows the bound exactly.
    for (const size_t i : {1, 0}) {
        SCOPED_TRACE("worker " + std::to_string(i));
        size_t unawaited = 0;
        for (;;) {
            const std::vector<std::string> frames = receive(i);
            ASSERT_EQ(7u, frames.size()) << "after " << unawaited << " unawaited markers";
            if (frames[4] == AWAITED)
                break;
            ++unawaited;
        }
        EXPECT_GE(unawaited, Subscriber::MAX_UNAWAITED_MARKERS_RELAYED);
        // Worker 1 takes them while they come, and a reader quick enough takes every one in time:
        // only worker 0 has certainly fallen behind.
        EXPECT_LE(unawaited, COUNT);
        if (i == 0) {
            EXPECT_EQ(Subscriber::MAX_UNAWAITED_MARKERS_RELAYED, unawaited);
        }
    }
    const std::string first_drop =
        "dropped a snapshot marker for one time topic " + UNAWAITED + ", which no pending snapshot waits for";
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_WARN, first_drop));
    EXPECT_EQ(1u, log.count(vorn::VORN_LOG_WARN, first_drop));

    // Taken, they make room for more.
    publish(marker(UNAWAITED));
    EXPECT_EQ(UNAWAITED, receive(0).at(4));
}

// With a mark, a marker that a pending snapshot waits for passes the relay to a worker that has
// taken nothing of what the mark let through: dropped, it would hold its topic's updates until
// the snapshot's time-out. Every other message is still delivered or counted as dropped.
TEST_F(SubscriberTest, shouldRelayAMarkerAPendingSnapshotWaitsForPastTheMark)
{
    constexpr int MARK = 10;
    constexpr size_t COUNT = 300;
    ZmqOptions options;
    options.high_watermark = MARK;
    auto drops = std::make_shared<DropCounter>();
    auto awaited = std::make_shared<AwaitedMarkers>();
    awaited->add(AWAITED);
    // Behind the probes of start(), however many a loaded machine left on their way: it passes
    // the mark.
    awaited->add("sync");
    // The updates go to one worker, which takes nothing until the subscriber has handled the
    // awaited marker: its relay is full by then however fast the machine. The other worker gets
    // only the markers, and its copy of the awaited one shows when that is, since a marker is
    // staged for every worker in one go and one connection is read in order.
    start(2, false, options, drops, awaited);
    const size_t full = ChannelFrames::topic_hash("T", 1) % 2;
    const size_t idle = 1 - full;
    publish({"sync", header(SNAPSHOT_COMPLETE)});
    ASSERT_EQ("sync", receive(0).at(1));
    ASSERT_EQ("sync", receive(1).at(1));
    // A loaded machine may have let a probe of start() be dropped: not what is counted here.
    const uint64_t probes_dropped = drops->total();

    for (size_t n = 0; n < COUNT; ++n)
        publish({"T", header(STREAMING), std::to_string(n)});
    publish(marker(UNAWAITED));
    publish(marker(AWAITED));
    EXPECT_EQ(UNAWAITED, receive(idle).at(4));
    ASSERT_EQ(AWAITED, receive(idle).at(4));
    // What the mark let through is still held, so the relay dropped the rest of the updates.
    const uint64_t dropped = drops->total() - probes_dropped;
    ASSERT_GT(dropped, 0u);

    size_t received = 0;
    for (;;) {
        const std::vector<std::string> frames = receive(full);
        ASSERT_FALSE(frames.empty()) << "the awaited marker was dropped";
        ++received;
        if (frames.size() == 7 && frames[4] == AWAITED)
            break;
    }
    EXPECT_GE(received, static_cast<size_t>(MARK) + 1);
    // The drops were all counted before the idle worker's copy of the marker went out.
    EXPECT_EQ(dropped, drops->total() - probes_dropped);
    EXPECT_EQ(COUNT + 2, received + dropped);
}

// The end of a pending snapshot goes to every worker behind what was relayed to it before, and
// past the mark, which has dropped most of what the busy worker was sent.
TEST_F(SubscriberTest, shouldRelayTheEndOfAPendingSnapshotToEveryWorkerBehindWhatCameBeforeAndPastTheMark)
{
    ZmqOptions options;
    options.high_watermark = 10;
    // A loaded machine can leave more probes of start() on their way to the idle worker than the
    // mark holds, which would drop its "sync": they are taken first, behind a marker that passes
    // every mark, as one that a pending snapshot waits for does.
    auto awaited = std::make_shared<AwaitedMarkers>();
    awaited->add("settled");
    start(2, false, options, nullptr, awaited);
    publish({"settled", header(SNAPSHOT_COMPLETE)});
    ASSERT_EQ("settled", receive(0).at(1));
    ASSERT_EQ("settled", receive(1).at(1));
    const size_t busy = Subscriber::worker_index(0, zmq::message_t("A", 1), 2);
    const size_t idle = 1 - busy;
    for (int n = 0; n < 300; ++n)
        publish({"A", header(STREAMING), std::to_string(n)});
    publish({"sync", header(SNAPSHOT_COMPLETE)});
    // The idle worker's copy of the marker: everything before it was relayed or dropped.
    ASSERT_EQ("sync", receive(idle).at(1));
    ASSERT_EQ(Error::NoError, subscriber->unset_pending_snap(requester, "W1"));
    EXPECT_EQ((std::vector<std::string>{bytes_of(worker_ids[idle]), WITHDRAWAL, "W1"}), receive(idle));

    size_t updates = 0;
    std::vector<std::string> frames;
    for (;;) {
        frames = receive(busy);
        ASSERT_FALSE(frames.empty()) << "the withdrawal never came";
        if (frames.at(1) == WITHDRAWAL)
            break;
        updates += frames.at(1) == "A" ? 1 : 0;
    }
    EXPECT_EQ("W1", frames.at(2));
    EXPECT_GT(updates, 0u);
    // Nothing that was relayed before comes after it.
    for (const auto& rest : collect())
        EXPECT_TRUE(rest.empty());
}

// A subscriber that drops what no grant holds takes the updates of the granted topic and the
// images of its one-time topic until the one-time topic is unsubscribed, and nothing else; an
// image too short to name a one-time topic goes on for the worker to report.
TEST_F(SubscriberTest, shouldTakeOnlyTheUpdatesAndImagesOfWhatItsGrantsHold)
{
    const std::string held = "11111111-2222-3333-4444-555555555555";
    const std::string other = "99999999-2222-3333-4444-555555555555";
    start(1, false, {}, nullptr, nullptr, true);
    ASSERT_EQ(subscriber->subscribe(requester, held, -1, "", "7|EQ|"), Error::NoError);
    const auto send_all = [&] {
        publish({"7|EQ|US|A|", header(STREAMING), "update"});
        publish({"7|FX|US|B|", header(STREAMING), "other update"});
        publish({held + "|7|EQ|US|A|", header(SNAPSHOT_UPDATE), "r", held + "|7|EQ|US|A|", "image"});
        publish({other + "|7|EQ|US|A|", header(SNAPSHOT_UPDATE), "r", other + "|7|EQ|US|A|", "other image"});
        publish({"short", header(SNAPSHOT_UPDATE), "r", "short", "short image"});
    };
    const auto payloads = [](const std::vector<std::vector<std::string>>& messages) {
        std::vector<std::string> out;
        for (const auto& frames : messages)
            out.push_back(frames.at(frames.size() - 2));
        return out;
    };
    send_all();
    EXPECT_EQ((std::vector<std::string>{"update", "image", "short image"}), payloads(collect().at(0)));
    ASSERT_EQ(subscriber->unsubscribe(requester, held, -1), Error::NoError);
    send_all();
    EXPECT_EQ((std::vector<std::string>{"short image"}), payloads(collect().at(0)));
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "updates of topics that no subscription holds"));
}

namespace {

// What a subscriber that drops what no grant holds keeps of the updates of a topic, as the test
// grants and releases topics.
struct HeldModel {
    // One-time topic -> the topic it grants.
    std::map<std::string, std::string> grants;

    std::set<std::string> held() const
    {
        std::set<std::string> topics;
        for (const auto& [one_time_topic, granted] : grants)
            topics.insert(granted);
        return topics;
    }

    static bool keeps(const std::set<std::string>& held, const std::string& topic)
    {
        for (size_t length = 0; length <= topic.size(); ++length)
            if (held.count(topic.substr(0, length)) != 0)
                return true;
        return false;
    }
};

} // namespace

// Thousands of grants come and go one request at a time: a topic stays held while any one-time
// topic grants it (or a prefix of it), through a second grant of the same topic, the release of
// one of two, a grant moved to another topic, and a topic granted again after its last release.
// Every update is kept or dropped exactly as the grants of the moment say. Short one-time topics
// keep the frames within what ThreadSanitizer sees libzmq hand over.
TEST_F(SubscriberTest, shouldDropExactlyWhatNoGrantHoldsAsThousandsOfGrantsComeAndGo)
{
    constexpr size_t COUNT = 3000;
    const auto topic = [](size_t k) { return "7|EQ|G" + std::to_string(k % 4) + "|S" + std::to_string(k) + "|"; };
    const auto first = [](size_t k) { return "a" + std::to_string(k); };
    const auto second = [](size_t k) { return "b" + std::to_string(k); };
    const std::string group_prefix = "7|EQ|G1|";
    // Not ending in a separator: a byte prefix of the topics of group 2 whose number starts with 1.
    const std::string byte_prefix = "7|EQ|G2|S1";
    auto drops = std::make_shared<DropCounter>();
    start(1, false, {}, drops, nullptr, true);

    HeldModel model;
    size_t requests = 0;
    const auto settle = [&] {
        // The server reads the subscriptions the subscriber forwards, so that they never fill the
        // way to it.
        zmq::message_t subscription;
        while (server->recv(subscription, ZMQ_DONTWAIT)) {
        }
    };
    const auto grant = [&](const std::string& one_time_topic, const std::string& granted) {
        ASSERT_EQ(Error::NoError, subscriber->subscribe(requester, one_time_topic, -1, "", granted)) << one_time_topic;
        model.grants[one_time_topic] = granted;
        if (++requests % 256 == 0)
            settle();
    };
    const auto release = [&](const std::string& one_time_topic) {
        ASSERT_EQ(Error::NoError, subscriber->unsubscribe(requester, one_time_topic, -1)) << one_time_topic;
        model.grants.erase(one_time_topic);
        if (++requests % 256 == 0)
            settle();
    };
    // Every topic, and for some of them a topic they are a prefix of, their own prefix without
    // the separator and a topic of another market, in rounds the relay takes whole.
    const auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        settle();
        std::vector<std::string> sent;
        for (size_t k = 0; k < COUNT; ++k) {
            sent.push_back(topic(k));
            if (k % 10 == 0) {
                sent.push_back(topic(k) + "X|");
                sent.push_back(topic(k).substr(0, topic(k).size() - 1));
                sent.push_back("7|FX|S" + std::to_string(k) + "|");
            }
        }
        const std::set<std::string> held = model.held();
        std::vector<std::string> expected;
        std::vector<std::string> kept;
        constexpr size_t ROUND = 400;
        for (size_t begin = 0; begin < sent.size(); begin += ROUND) {
            for (size_t i = begin; i < std::min(begin + ROUND, sent.size()); ++i) {
                publish({sent[i], header(STREAMING), "update"});
                if (HeldModel::keeps(held, sent[i]))
                    expected.push_back(sent[i]);
            }
            const auto collected = collect();
            for (const auto& frames : collected.at(0))
                kept.push_back(frames.at(1));
        }
        EXPECT_TRUE(expected == kept) << expected.size() << " expected in the order sent, " << kept.size() << " kept";
        // A few of what differs, rather than thousands of lines.
        std::sort(expected.begin(), expected.end());
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), kept.begin(), kept.end(), std::back_inserter(missing));
        std::vector<std::string> extra;
        std::set_difference(kept.begin(), kept.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        missing.resize(std::min<size_t>(missing.size(), 5));
        extra.resize(std::min<size_t>(extra.size(), 5));
        EXPECT_EQ(std::vector<std::string>{}, missing) << "dropped though held (at most 5 shown)";
        EXPECT_EQ(std::vector<std::string>{}, extra) << "kept though no grant holds them (at most 5 shown)";
    };

    for (size_t k = 0; k < COUNT; ++k) {
        grant(first(k), topic(k));
        if (k % 3 == 0)
            grant(second(k), topic(k));
    }
    grant("p", group_prefix);
    grant("q", byte_prefix);
    check("every topic held, a third of them twice, and two prefixes of others");

    for (size_t k = 0; k < COUNT; ++k) {
        if (k % 3 == 0)
            release(second(k));
        else if (k % 3 == 1)
            release(first(k));
    }
    check("one of two grants released, and the only grant of others");

    for (size_t k = 0; k < COUNT; k += 3)
        release(first(k));
    release("p");
    check("the other grant released too, and a prefix");

    for (size_t k = 0; k < COUNT; ++k) {
        if (k % 3 == 1) {
            grant(first(k), topic(k));
        } else if (k % 3 == 2 && k % 2 == 0) {
            grant(second(k), topic(k));
            grant(first(k), topic(k) + "X|");
        }
    }
    check("granted again after the last release, and a grant moved to a longer topic");

    const std::map<std::string, std::string> left = model.grants;
    for (const auto& [one_time_topic, granted] : left)
        release(one_time_topic);
    check("every grant released");
    EXPECT_TRUE(model.grants.empty());
    EXPECT_EQ(0u, drops->total());
    EXPECT_TRUE(log.wait_for(vorn::VORN_LOG_INFO, "updates of topics that no subscription holds"));
}

// The images of a one-time topic are taken while it is held, whatever else grants its topic: of
// two grants of one topic, the released one's images are dropped and the other's kept.
TEST_F(SubscriberTest, shouldTakeTheImagesOfAOneTimeTopicOnlyWhileItIsHeldWhateverElseGrantsItsTopic)
{
    const std::string one = "11111111-2222-3333-4444-555555555555";
    const std::string two = "22222222-2222-3333-4444-555555555555";
    start(1, false, {}, nullptr, nullptr, true);
    ASSERT_EQ(subscriber->subscribe(requester, one, -1, "", "7|EQ|"), Error::NoError);
    ASSERT_EQ(subscriber->subscribe(requester, two, -1, "", "7|EQ|"), Error::NoError);
    const auto send_all = [&] {
        publish({"7|EQ|US|A|", header(STREAMING), "update"});
        for (const std::string& one_time_topic : {one, two})
            publish({one_time_topic + "|7|EQ|US|A|", header(SNAPSHOT_UPDATE), "r", one_time_topic + "|7|EQ|US|A|",
                     "image " + one_time_topic.substr(0, 1)});
    };
    const auto payloads = [](const std::vector<std::vector<std::string>>& messages) {
        std::vector<std::string> out;
        for (const auto& frames : messages)
            out.push_back(frames.at(frames.size() - 2));
        return out;
    };
    send_all();
    EXPECT_EQ((std::vector<std::string>{"update", "image 1", "image 2"}), payloads(collect().at(0)));
    ASSERT_EQ(subscriber->unsubscribe(requester, one, -1), Error::NoError);
    send_all();
    EXPECT_EQ((std::vector<std::string>{"update", "image 2"}), payloads(collect().at(0)));
    ASSERT_EQ(subscriber->unsubscribe(requester, two, -1), Error::NoError);
    send_all();
    EXPECT_EQ((std::vector<std::string>{}), payloads(collect().at(0)));
}
