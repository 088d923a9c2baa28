/*
 * Tests of ZmqDecompressor, the relay that takes a three-frame batch (identity, metadata, LZ4
 * block), decompresses the block, splits the packed bytes into messages and sends each one out on
 * the in-process address its owner's PAIR socket connects to. RelayTest builds the relay on a
 * Poller with a ZeroMQ socket factory, calls handle_decompression directly and drains what reaches
 * the owner without waiting. The cases cover the statistics, dropped metadata, dropped blocks and
 * cut messages, the bounds on announced sizes and on the buffer kept between batches. With
 * FaultySocket, they also cover how refused or interrupted frame sends are kept from merging two
 * messages.
 */
#include "ZmqDecompressor.h"

#include "BatchBuilder.h"
#include "Lz4Compressor.h"
#include "TestSupport.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>

using qmx_test::Frames;
using qmx_test::frames_of;

namespace {

// A relay on a poller, with the owner's PAIR connected to it as the subscriber channel does.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The poller and the relay get the same factory as the owner, so all their sockets share
        // the one context that in-process connections need.
        m_poller = std::make_shared<qmx::Poller>("SubPoller", m_polls, 1000, m_sockets);
        m_relay = std::make_unique<qmx::ZmqDecompressor>(m_sockets, m_poller, std::make_shared<qmx::Lz4Compressor>());
        m_owner = m_sockets->create_shared(ZMQ_PAIR);
        // In ZeroMQ a high-water mark of 0 means no limit, so the relay's sends are not refused
        // while messages queue up before relay() drains them.
        int zero = 0;
        m_owner->setsockopt(ZMQ_SNDHWM, &zero, sizeof(zero));
        m_owner->setsockopt(ZMQ_RCVHWM, &zero, sizeof(zero));
        m_owner->connect(m_relay->get_address());
    }
    void TearDown() override
    {
        m_owner->close();
        m_relay.reset();
        m_poller.reset();
    }

    // Hands the batch to the relay's handler directly and collects what came back on the
    // owner's side; the in-process transport delivers a send at once.
    std::vector<Frames> relay(zmq::multipart_t batch)
    {
        // Calling the handler directly, instead of going through the poller, means every message
        // it sent is already queued when it returns.
        m_relay->handle_decompression(batch);
        std::vector<Frames> received;
        zmq::multipart_t message;
        // With ZMQ_DONTWAIT the loop ends at the first empty read instead of blocking.
        while (m_owner->recv(message, ZMQ_DONTWAIT))
            received.push_back(frames_of(message));
        return received;
    }

    std::shared_ptr<qmx::ISocketFactory> m_sockets = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    std::shared_ptr<qmx::IPollFactory> m_polls = std::make_shared<qmx::ZmqPollFactory>();
    std::shared_ptr<qmx::Poller> m_poller;
    std::unique_ptr<qmx::ZmqDecompressor> m_relay;
    std::shared_ptr<qmx::ISocket> m_owner;
};

// The 9-byte frame holds embedded zero bytes, so it is built with an explicit length rather than
// from a C string.
const std::vector<Frames> TWO_MESSAGES = {{"AAPL|", std::string("\x10\0\0\0\0\0\0\0\1", 9)},
                                          {"MSFT|", std::string(300, 'b')}};

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

TEST_F(RelayTest, shouldUnpackABatchIntoTheExactMessagesAndCountThem)
{
    EXPECT_EQ(relay(qmx_test::make_batch(TWO_MESSAGES)), TWO_MESSAGES);
    // One batch came in and two messages went out: the packed count counts batches, the unpacked
    // count counts messages.
    EXPECT_EQ(m_relay->get_packed_message_count(), 1u);
    EXPECT_EQ(m_relay->get_unpacked_message_count(), 2u);
    // Unpacked bytes count frame payloads only: 5 + 9 + 5 + 300 = 319.
    EXPECT_EQ(m_relay->get_unpacked_bytes_count(), 5u + 9u + 5u + 300u);
    // Decompressed bytes also count the framing: 319 + 2 count bytes + 4 × 2 length bytes = 329.
    EXPECT_EQ(m_relay->get_decompressed_bytes_count(), qmx_test::pack(TWO_MESSAGES).size());
    EXPECT_GT(m_relay->get_compressed_bytes_count(), 0u);
    EXPECT_FLOAT_EQ(m_relay->get_messages_per_batch_average(), 2.0f);
    // The packing ratio is decompressed over unpacked bytes, here 329 / 319.
    EXPECT_FLOAT_EQ(m_relay->get_packing_ratio(), float(m_relay->get_decompressed_bytes_count()) /
                                                     float(m_relay->get_unpacked_bytes_count()));

    m_relay->reset_stats();
    EXPECT_EQ(m_relay->get_packed_message_count(), 0u);
    EXPECT_EQ(m_relay->get_compressed_bytes_count(), 0u);
    // After a reset no bytes have been counted, and the compression ratio is expected to be NaN
    // rather than a number.
    EXPECT_TRUE(std::isnan(m_relay->get_compression_ratio()));
}

TEST_F(RelayTest, shouldRelayBatchesThroughItsPollerLikeTheSubscriberChannel)
{
    std::vector<Frames> received;
    // The owner is registered on the same poller, so one poll loop both feeds batches to the relay
    // and collects the messages it sends back.
    m_poller->add_socket("owner", m_owner,
                         qmx::Poller::MessageHandler([&](zmq::multipart_t& m) { received.push_back(frames_of(m)); }));
    ASSERT_TRUE(m_owner->send(qmx_test::make_batch(TWO_MESSAGES), 0));
    ASSERT_TRUE(m_owner->send(qmx_test::make_batch({{"third"}}), 0));
    // The test keeps polling until all three messages have arrived, because the batches and the
    // results pass through the same loop.
    ASSERT_TRUE(qmx_test::wait_until([&] {
        m_poller->poll(100);
        return received.size() == 3;
    }));
    EXPECT_EQ(received, (std::vector<Frames>{TWO_MESSAGES[0], TWO_MESSAGES[1], {"third"}}));
    EXPECT_EQ(m_relay->get_address().rfind("inproc://ZmqDecompressor", 0), 0u);
    EXPECT_EQ(m_relay->get_address().size(), std::string("inproc://ZmqDecompressor").size() + 36);
}

TEST_F(RelayTest, shouldIgnoreMessagesOfTwoFramesOrFewer)
{
    qmx_test::LogCapture log;
    zmq::multipart_t two = qmx_test::make_batch(TWO_MESSAGES);
    // remove() drops the last frame, the block. A message of two frames must be ignored silently:
    // it adds to no count and writes no log line.
    two.remove();
    EXPECT_TRUE(relay(std::move(two)).empty());
    EXPECT_EQ(m_relay->get_compressed_bytes_count(), 0u);
    EXPECT_EQ(m_relay->get_packed_message_count(), 0u);
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(RelayTest, shouldReadTheFirstSixteenBytesOfTheMetadataFrameOrDropTheBatch)
{
    const std::vector<uint8_t> packed = qmx_test::pack(TWO_MESSAGES);
    std::vector<uint8_t> metadata;
    const std::vector<uint8_t> block = qmx_test::compress(packed, &metadata);
    // 15 bytes is one short of the 16-byte Lz4Metadata. 20 bytes pads with 0xAB, to show that
    // bytes past the first 16 are ignored.
    for (size_t length : {15u, 16u, 20u}) {
        SCOPED_TRACE(length);
        qmx_test::LogCapture log;
        std::vector<uint8_t> frame = metadata;
        frame.resize(length, 0xAB);
        const auto received = relay(qmx_test::make_batch("id", frame, block));
        if (length < 16) {
            EXPECT_TRUE(received.empty());
            EXPECT_TRUE(log.has_error("Unable to deserialize metadata"));
        } else {
            EXPECT_EQ(received, TWO_MESSAGES);
        }
    }
    // Only the 16- and 20-byte frames led to a decoded batch, so two batches are counted.
    EXPECT_EQ(m_relay->get_packed_message_count(), 2u);
}

TEST_F(RelayTest, shouldDropBatchesWhoseBlockCannotBeDecodedWithTheCodeAndIdentity)
{
    const std::vector<uint8_t> packed = qmx_test::pack(TWO_MESSAGES);
    const std::vector<uint8_t> block = qmx_test::compress(packed);
    struct Case {
        const char* name;
        std::vector<uint8_t> metadata;
        std::vector<uint8_t> block;
    };
    // Four different decode failures, all of which must be reported with code -1 and the batch's
    // identity. 2^33 is the case caught by the size bounds before any decoding.
    const Case cases[] = {
        {"announces more than the block holds", qmx_test::metadata_bytes(packed.size() + 1), block},
        {"malformed block", qmx_test::metadata_bytes(40), {0xF0, 0xFF, 0xFF, 0x01, 0x02}},
        {"block cut in transit", qmx_test::metadata_bytes(packed.size()),
         std::vector<uint8_t>(block.begin(), block.begin() + block.size() / 2)},
        {"announces more than any block of its length could hold", qmx_test::metadata_bytes(uint64_t(1) << 33), block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmx_test::LogCapture log;
        EXPECT_TRUE(relay(qmx_test::make_batch("feed-7", c.metadata, c.block)).empty());
        EXPECT_TRUE(log.has_error("Error -1: unable to decompress message with identity feed-7"));
    }
    // A batch whose block fails to decode is not counted as a packed message.
    EXPECT_EQ(m_relay->get_packed_message_count(), 0u);
}

TEST_F(RelayTest, shouldDeliverNothingForAnEmptyBatch)
{
    std::vector<uint8_t> metadata;
    // Compressing zero bytes still gives valid metadata and a block, so the batch decodes and
    // counts as one packed message holding no messages.
    const std::vector<uint8_t> block = qmx_test::compress({}, &metadata);
    EXPECT_TRUE(relay(qmx_test::make_batch("id", metadata, block)).empty());
    EXPECT_EQ(m_relay->get_packed_message_count(), 1u);
    EXPECT_EQ(m_relay->get_unpacked_message_count(), 0u);
}

TEST_F(RelayTest, shouldSendNothingForAMessageWithoutFrames)
{
    // A message with a frame count of 0 is counted among the unpacked messages, but nothing is
    // sent for it.
    const std::vector<Frames> messages = {{}, {"after"}};
    EXPECT_EQ(relay(qmx_test::make_batch(messages)), std::vector<Frames>{{"after"}});
    EXPECT_EQ(m_relay->get_unpacked_message_count(), 2u);
}

TEST_F(RelayTest, shouldDropAMessageCutShortAndKeepTheCompleteOnesBeforeIt)
{
    // Packed sizes are 9 bytes for "one"/"1", 9 bytes for "two"/"2" and 18 bytes for the third
    // message (1 + 2 + 5 + 2 + 8), 36 bytes in all.
    std::vector<uint8_t> whole = qmx_test::pack({{"one", "1"}, {"two", "2"}, {"three", "cut here"}});
    struct Case {
        const char* name;
        size_t keep;   // bytes of the packed batch that remain
        const char* error;
    };
    // Keeping 33 bytes leaves 5 of "cut here". Keeping 27 bytes ends one byte into the second
    // length. Keeping 19 bytes leaves only the third message's count byte. Frames are numbered
    // from 1.
    const Case cases[] = {
        {"last frame runs past the end", whole.size() - 3, "frame 2 of 2 needs 8 bytes, 5 are left"},
        {"length of a frame cut off", whole.size() - 8 - 1, "the length of frame 2 of 2 is cut off"},
        {"only the frame count left", 1 + 2 + 3 + 2 + 1 + 1 + 2 + 3 + 2 + 1 + 1, "the length of frame 1 of 2 is cut off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmx_test::LogCapture log;
        // The stats are reset for each case, so the counts checked belong to this batch alone.
        m_relay->reset_stats();
        std::vector<uint8_t> packed(whole.begin(), whole.begin() + c.keep);
        std::vector<uint8_t> metadata;
        const std::vector<uint8_t> block = qmx_test::compress(packed, &metadata);
        EXPECT_EQ(relay(qmx_test::make_batch("id", metadata, block)), (std::vector<Frames>{{"one", "1"}, {"two", "2"}}));
        EXPECT_TRUE(log.has_error(c.error));
        EXPECT_EQ(m_relay->get_unpacked_message_count(), 2u);
        // 3 + 1 + 3 + 1 = 8 payload bytes from the two whole messages. The cut message adds
        // nothing.
        EXPECT_EQ(m_relay->get_unpacked_bytes_count(), 8u);
    }
}

TEST_F(RelayTest, shouldUnpackOnlyTheAnnouncedPartOfALargerBlock)
{
    const std::vector<uint8_t> packed = qmx_test::pack({{"first"}, {"second", "message"}});
    const std::vector<uint8_t> block = qmx_test::compress(packed);
    // The first message packs to a count byte, a 2-byte length and 5 bytes.
    const size_t first_size = 1 + 2 + 5;
    {
        SCOPED_TRACE("cut on a message boundary");
        qmx_test::LogCapture log;
        // Announcing 8 bytes decodes exactly the first message, so the second one is never seen
        // and no error is logged.
        EXPECT_EQ(relay(qmx_test::make_batch("id", qmx_test::metadata_bytes(first_size), block)),
                  std::vector<Frames>{{"first"}});
        EXPECT_TRUE(log.snapshot().empty());
    }
    {
        SCOPED_TRACE("cut inside a message");
        qmx_test::LogCapture log;
        // 13 bytes reach 5 bytes into the second message (its count byte, its length and 2 bytes
        // of "second"). That message, which starts at offset 8, is dropped.
        EXPECT_EQ(relay(qmx_test::make_batch("id", qmx_test::metadata_bytes(first_size + 5), block)),
                  std::vector<Frames>{{"first"}});
        EXPECT_TRUE(log.has_error("Dropping message at offset 8"));
    }
}

TEST_F(RelayTest, shouldKeepRelayingAfterABadBatch)
{
    // A 5-byte metadata frame is below the 16 bytes needed, so this batch is dropped, and the next
    // one must still be relayed.
    EXPECT_TRUE(relay(qmx_test::make_batch("id", bytes("short"), bytes("x"))).empty());
    EXPECT_EQ(relay(qmx_test::make_batch(TWO_MESSAGES)), TWO_MESSAGES);
}

TEST_F(RelayTest, shouldSplitAPackedBatchIntoMessagesUpToACutOne)
{
    qmx_test::LogCapture log;
    std::vector<uint8_t> packed = qmx_test::pack({{"a", "bb"}, {}, {"ccc"}, {"cut", "off"}});
    // pop_back removes the last byte of "off", leaving 2 of its 3 bytes.
    packed.pop_back();
    std::vector<zmq::multipart_t> messages(3);   // replaced, not appended to
    m_relay->unpack(packed, messages);
    std::vector<Frames> got;
    for (const auto& m : messages)
        got.push_back(frames_of(m));
    EXPECT_EQ(got, (std::vector<Frames>{{"a", "bb"}, {}, {"ccc"}}));
    // 1 + 2 + 0 + 3 = 6 bytes from the three complete messages; the frames of the cut message are
    // not counted.
    EXPECT_EQ(m_relay->get_unpacked_bytes_count(), 6u);
    EXPECT_TRUE(log.has_error("frame 2 of 2 needs 3 bytes, 2 are left"));
}

TEST_F(RelayTest, shouldLeaveItsPollerUsableWhenDestroyed)
{
    // After a poll, the relay's socket appears among the poller's names under its address.
    // Destroying the relay must remove it and leave a poll that finds nothing to do.
    const std::string address = m_relay->get_address();
    m_poller->poll(0);
    EXPECT_NE(m_poller->get_names().find(address), std::string::npos);
    m_relay.reset();
    EXPECT_EQ(m_poller->get_names().find(address), std::string::npos);
    EXPECT_EQ(m_poller->poll(0), 0);
}

namespace {

// The most memory the process has ever held, in bytes: a buffer that was zero-filled shows here
// even when it was freed since.
uint64_t peak_resident_bytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux, ru_maxrss is given in kilobytes, hence the multiplication by 1024.
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// A batch of many messages, large enough to need a buffer beyond what the relay keeps.
std::vector<Frames> many_messages(size_t count)
{
    std::vector<Frames> messages;
    for (size_t i = 0; i < count; ++i)
        messages.push_back({"TOPIC" + std::to_string(i) + "|", std::string(60000, static_cast<char>('a' + i % 26))});
    return messages;
}

// The largest buffer capacity the relay may keep between batches.
constexpr size_t KEPT_BUFFER_BOUND = 4 * 1024 * 1024;

} // namespace

TEST_F(RelayTest, shouldRefuseABatchAnnouncingAHugeSizeWithoutAllocatingIt)
{
    // 2^31 - 1 bytes behind a block just large enough for LZ4's highest ratio to allow them.
    const uint64_t announced = uint64_t(std::numeric_limits<int32_t>::max());
    // The block holds 8,421,505 zero bytes, so 255 times its length covers the announcement; only
    // the size bound can refuse it.
    const std::vector<uint8_t> block(announced / 255 + 1, 0);
    zmq::multipart_t hostile = qmx_test::make_batch("feed-9", qmx_test::metadata_bytes(announced), block);

    // A good batch is relayed first, so the memory the relay needs for ordinary work is already
    // counted in the peak before the measurement starts.
    EXPECT_EQ(relay(qmx_test::make_batch(TWO_MESSAGES)), TWO_MESSAGES);
    qmx_test::LogCapture log;
    const uint64_t peak_before = peak_resident_bytes();
    EXPECT_TRUE(relay(std::move(hostile)).empty());
    // Zero-filling the announced size would have added 2 GiB.
    EXPECT_LT(peak_resident_bytes() - peak_before, uint64_t(256) << 20);
    // Refusing the batch must also leave the kept buffer within its bound.
    EXPECT_LE(m_relay->get_buffer_capacity(), KEPT_BUFFER_BOUND);
    EXPECT_TRUE(log.has_error("Error -1: unable to decompress message with identity feed-9"));
    EXPECT_EQ(relay(qmx_test::make_batch({{"after"}})), std::vector<Frames>{{"after"}});
}

TEST_F(RelayTest, shouldGiveBackALargeBufferAfterEveryBatchThatNeededOne)
{
    // Below the size bound, so decoding starts: the buffer is made, then the block fails.
    const uint64_t announced = 48 * 1024 * 1024;
    // 48 MiB / 255 + 1 = 197,380 zero bytes passes the ratio check. Zeros are not a valid block
    // for that size, so the buffer is made and decoding then fails.
    const std::vector<uint8_t> zeros_block(announced / 255 + 1, 0);
    const std::vector<Frames> large = many_messages(150);
    struct Case {
        const char* name;
        zmq::multipart_t batch;
        std::vector<Frames> delivered;
    };
    Case cases[] = {
        {"a malformed block announcing 48 MiB", qmx_test::make_batch("id", qmx_test::metadata_bytes(announced), zeros_block),
         {}},
        {"a good batch of 9 MB", qmx_test::make_batch(large), large},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay(std::move(c.batch)), c.delivered);
        // Whether the large buffer was made for a failure or for a good batch, it must not be
        // kept, and a small batch afterwards must still be relayed.
        EXPECT_LE(m_relay->get_buffer_capacity(), KEPT_BUFFER_BOUND);
        EXPECT_EQ(relay(qmx_test::make_batch(TWO_MESSAGES)), TWO_MESSAGES);
    }
}

namespace {

// A relay socket that refuses, or fails with EINTR, the frame sends it is told to, counting
// every frame offered to it from 1.
class FaultySocket : public qmx::ZmqSocketAdapter {
public:
    // REFUSE makes send return false. INTERRUPT throws zmq::error_t with EINTR, as an interrupted
    // call would.
    enum class Fault { REFUSE, INTERRUPT };
    using ZmqSocketAdapter::ZmqSocketAdapter;
    using ISocket::send;

    bool send(zmq::message_t& message, int flags) override
    {
        // offered counts every frame, whether it is faulted or not, so the keys of faults name
        // sends in order, starting from 1.
        const auto fault = faults.find(++offered);
        if (fault == faults.end())
            return ZmqSocketAdapter::send(message, flags);
        if (fault->second == Fault::INTERRUPT)
            throw zmq::error_t(EINTR);
        return false;
    }
    // Moved messages go through the same counter and the same faults.
    bool send(zmq::message_t&& message, int flags) override { return send(message, flags); }

    std::map<int, Fault> faults;
    int offered = 0;
};

// Makes the relay's socket a FaultySocket; every socket shares one context, as in-process
// connections need.
class FaultySocketFactory : public qmx::ISocketFactory {
public:
    std::unique_ptr<qmx::ISocket> create_unique(int type) override
    {
        // Sockets made unique, such as the owner's in RelaySend, are plain adapters.
        return std::make_unique<qmx::ZmqSocketAdapter>(m_context, type);
    }
    std::shared_ptr<qmx::ISocket> create_shared(int type) override
    {
        // Each shared socket is a FaultySocket, and the latest one is kept in last so the test can
        // set its faults.
        last = std::make_shared<FaultySocket>(m_context, type);
        return last;
    }

    std::shared_ptr<FaultySocket> last;

private:
    // One default-constructed context serves every socket this factory makes.
    zmq::context_t m_context;
};

} // namespace

TEST(RelaySend, shouldNeverLetAMessageCutShortMergeWithTheNextOne)
{
    using Fault = FaultySocket::Fault;
    const std::vector<Frames> first_batch = {{"m1", "a", "b"}, {"m2", "c", "d"}};
    const std::vector<Frames> second_batch = {{"m3", "e", "f"}};
    struct Case {
        const char* name;
        std::map<int, Fault> faults;   // by the number of the frame offered
        std::vector<Frames> received;
    };
    const Case cases[] = {
        // m1's tail goes out before m2 begins.
        {"second frame refused once", {{2, Fault::REFUSE}}, {first_batch[0], first_batch[1], second_batch[0]}},
        // The exception leaves the first batch (m2 is lost with it); m1's tail precedes m3.
        {"second frame interrupted", {{2, Fault::INTERRUPT}}, {first_batch[0], second_batch[0]}},
        // The tail is refused again when m2 would start, so m2 is dropped rather than appended.
        {"second frame and its retry refused", {{2, Fault::REFUSE}, {3, Fault::REFUSE}},
         {first_batch[0], second_batch[0]}},
        // Nothing of m1 was taken, so nothing is owed: m1 is dropped, m2 follows on its own.
        {"first frame refused", {{1, Fault::REFUSE}}, {first_batch[1], second_batch[0]}},
    };
    // Each case gets a fresh factory, poller and relay, so offered starts again from 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = std::make_shared<FaultySocketFactory>();
        std::shared_ptr<qmx::ISocketFactory> factory = sockets;
        std::shared_ptr<qmx::IPollFactory> polls = std::make_shared<qmx::ZmqPollFactory>();
        auto poller = std::make_shared<qmx::Poller>("SubPoller", polls, 1000, factory);
        auto relay = std::make_unique<qmx::ZmqDecompressor>(factory, poller, std::make_shared<qmx::Lz4Compressor>());
        // The faults are set once the relay is built, on the socket the factory made most
        // recently.
        sockets->last->faults = c.faults;
        auto owner = sockets->create_unique(ZMQ_PAIR);
        owner->connect(relay->get_address());

        qmx_test::LogCapture log;
        // Two batches are sent, so the received list shows whether what the first batch left
        // behind joins the second batch's message.
        for (const auto* batch : {&first_batch, &second_batch}) {
            zmq::multipart_t compressed = qmx_test::make_batch(*batch);
            // As the poller would: a ZeroMQ error of the handler is caught and the loop goes on.
            try {
                relay->handle_decompression(compressed);
            } catch (const zmq::error_t& e) {
                // EINTR is the only error expected to escape the handler.
                EXPECT_EQ(e.num(), EINTR);
            }
        }
        std::vector<Frames> received;
        zmq::multipart_t message;
        // All frames are drained only after both batches, so any merge of frames shows up as a
        // wrong message in the comparison.
        while (owner->recv(message, ZMQ_DONTWAIT))
            received.push_back(frames_of(message));
        EXPECT_EQ(received, c.received);
        owner->close();
        relay.reset();
        poller.reset();
    }
}
