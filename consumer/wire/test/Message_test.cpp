// The data record: topic and data assignment, ownership of the decoded message, and the
// protocol-version-1 topic fields written into it.

#include "RecordTestSupport.h"
#include "private/Message.h"

#include "MD_FieldMap.h"
#include "MD_Optimizer.h"
#include "MD_mInt.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Korvane::Datafeed::Message;

namespace {

using record_test::PRICE;

// Field 4 as an integer, the three parts as strings, and one field of the data itself.
class MessageRecord : public ::testing::Test {
protected:
    // Loads the field map once for the suite, so the topic field ids used below resolve to their
    // types.
    static void SetUpTestSuite() { record_test::load_field_map(); }

    // Encoded bytes of a message holding a price and, optionally, stale topic fields.
    static std::string encoded(bool with_stale_fields)
    {
        // The stale fields let the tests check that populate_topic_fields replaces values; the
        // symbol is longer than "IBM", so replacing it must shrink it.
        MD::mInt m{MD::MD_Message::Allocator()};
        EXPECT_TRUE(m.addDouble(PRICE, 101.25));
        if (with_stale_fields) {
            EXPECT_TRUE(m.addInt(Message::FIELD_TOPIC_NUMBER, 9));
            EXPECT_TRUE(m.addString(Message::FIELD_VENDOR_SYMBOL, "a much longer old symbol"));
        }
        // Copies the encoded bytes out, because m and its storage go away when this function
        // returns.
        return std::string(reinterpret_cast<const char*>(m.getBinary()), m.getSize());
    }

    // Topic from counted text, then data decoded with the shared suite allocator; the decode is
    // expected to succeed.
    static std::unique_ptr<Message> record(const std::string& topic, const std::string& bytes)
    {
        auto r = std::make_unique<Message>();
        r->assign_topic(topic.data(), topic.size());
        zmq::message_t frame(bytes.data(), bytes.size());
        EXPECT_TRUE(r->assign_data(frame, m_allocator));
        return r;
    }

    // Used to compare a message's encoded bytes before and after a call that must not change them.
    static std::string bytes_of(const Message& r)
    {
        return std::string(reinterpret_cast<const char*>(r.message->getBinary()), r.message->getSize());
    }

    static inline MD::MD_Message::Allocator m_allocator;
};

} // namespace

TEST_F(MessageRecord, shouldStartEmpty)
{
    Message r;
    EXPECT_EQ("", r.topic);
    EXPECT_EQ(0, r.server_time);
    EXPECT_EQ(0, r.receive_time);
    EXPECT_EQ(nullptr, r.message);
    // Nothing to write the fields into.
    r.assign_topic("123|EQ|US|IBM|", 14);
    EXPECT_FALSE(r.populate_topic_fields(1));
}

TEST_F(MessageRecord, shouldTakeTopicFromFrameOrCountedText)
{
    Message r;
    // The embedded NUL is kept because the length comes from the frame size, not from a
    // terminator.
    const std::string with_nul("AB\0C|", 5);
    zmq::message_t frame(with_nul.data(), with_nul.size());
    r.assign_topic(frame);
    EXPECT_EQ(with_nul, r.topic);
    // A snapshot topic without its 36-character request id and separator.
    const std::string snapshot = std::string(36, 'u') + "|123|EQ|US|IBM|";
    // The snapshot text is 36 + 15 = 51 characters; skipping 37 leaves the 14 characters
    // "123|EQ|US|IBM|".
    r.assign_topic(snapshot.data() + 37, snapshot.size() - 37);
    EXPECT_EQ("123|EQ|US|IBM|", r.topic);
}

TEST_F(MessageRecord, shouldDecodeDataAndDropPreviousMessageOnBadFrame)
{
    auto r = record("1|A|B|C|", encoded(false));
    ASSERT_NE(nullptr, r->message);
    double price = 0;
    EXPECT_TRUE(r->message->getDouble(PRICE, price));
    EXPECT_EQ(101.25, price);

    // Covers a junk frame and an empty one. Each failure must null out the message decoded before
    // it, and a good frame is decoded again so the next case starts from a decoded message.
    for (const std::string& bad : {std::string("\x63junk", 5), std::string()}) {
        SCOPED_TRACE(bad.size());
        zmq::message_t frame(bad.data(), bad.size());
        EXPECT_FALSE(r->assign_data(frame, m_allocator));
        EXPECT_EQ(nullptr, r->message);
        const std::string good = encoded(false);
        // assign_data also accepts a temporary frame.
        ASSERT_TRUE(r->assign_data(zmq::message_t(good.data(), good.size()), m_allocator));
    }
}

TEST_F(MessageRecord, shouldGiveStorageBackToPoolsWhenDestroyed)
{
    // A private allocator, so that no other record's storage changes the free counts. Destroying
    // the record returns exactly one data buffer and one offsets entry.
    MD::MD_Message::Allocator own;
    const std::string bytes = encoded(false);
    auto r = std::make_unique<Message>();
    zmq::message_t frame(bytes.data(), bytes.size());
    ASSERT_TRUE(r->assign_data(frame, own));
    const size_t free_buffers = own.data_container->freeCount();
    const size_t free_indexes = own.offsets_container->freeCount();
    r.reset();
    EXPECT_EQ(free_buffers + 1, own.data_container->freeCount());
    EXPECT_EQ(free_indexes + 1, own.offsets_container->freeCount());
}

TEST_F(MessageRecord, shouldWriteTopicFieldsForVersionOne)
{
    // Runs once into a message without topic fields and once over stale ones.
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "replacing stale values" : "into a message without them");
        auto r = record("123|EQ|US|IBM|", encoded(stale));
        // For version 1, "123|EQ|US|IBM|" splits into topic number 123, part2 "EQ", ISO code "US"
        // and symbol "IBM". The price field must survive.
        ASSERT_TRUE(r->populate_topic_fields(1));
        int number = 0;
        std::string part2, iso, symbol;
        EXPECT_TRUE(r->message->getInt(Message::FIELD_TOPIC_NUMBER, number));
        EXPECT_TRUE(r->message->getString(Message::FIELD_TOPIC_PART2, part2));
        EXPECT_TRUE(r->message->getString(Message::FIELD_ISO_CODE, iso));
        EXPECT_TRUE(r->message->getString(Message::FIELD_VENDOR_SYMBOL, symbol));
        EXPECT_EQ(123, number);
        EXPECT_EQ("EQ", part2);
        EXPECT_EQ("US", iso);
        EXPECT_EQ("IBM", symbol);
        double price = 0;
        EXPECT_TRUE(r->message->getDouble(PRICE, price));
        EXPECT_EQ(101.25, price);
    }
}

TEST_F(MessageRecord, shouldLeaveMessageUntouchedWhenFieldsCannotBeWritten)
{
    struct Case {
        const char* name;
        std::string topic;
        uint8_t version;
    };
    // Failures include versions other than 1, topics with fewer than four bar-ended parts, and a
    // 70000-character part too long for a field. In every case the encoded bytes must be
    // unchanged, so nothing is partly written.
    const std::vector<Case> cases = {
        {"version 2", "123|EQ|US|IBM|", 2},
        {"version 0", "123|EQ|US|IBM|", 0},
        {"two bars", "123|EQ|US", 1},
        {"no bar", "123", 1},
        {"part longer than a field holds", "1|" + std::string(70000, 'X') + "|US|IBM|", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record(c.topic, encoded(true));
        const std::string before = bytes_of(*r);
        EXPECT_FALSE(r->populate_topic_fields(c.version));
        EXPECT_EQ(before, bytes_of(*r));
    }
}

// Records are made on a channel's thread and dropped on the application's: the dropping thread's
// records reach the shared list (in groups while it runs, the rest when it ends), and the making
// thread takes them from there instead of the heap.
TEST(MessageRecordPool, shouldBringRecordsDroppedOnAnotherThreadBackToTheMaker)
{
    constexpr size_t COUNT = 200;
    std::vector<std::unique_ptr<Message>> made;
    for (size_t i = 0; i < COUNT; ++i)
        made.push_back(std::make_unique<Message>());
    std::vector<const void*> addresses;
    for (const auto& record : made)
        addresses.push_back(record.get());
    // Other tests may already have pooled records, so the check below uses a lower bound, not an
    // exact count.
    const size_t before = Message::pooled_count();
    std::thread dropper([&made] { made.clear(); });
    // Joining waits for the thread to end, the point at which the records it has not yet passed on
    // reach the shared list.
    dropper.join();
    EXPECT_GE(Message::pooled_count(), before + COUNT);
    std::vector<std::unique_ptr<Message>> again;
    size_t reused = 0;
    for (size_t i = 0; i < COUNT; ++i) {
        again.push_back(std::make_unique<Message>());
        reused += std::find(addresses.begin(), addresses.end(), again.back().get()) != addresses.end();
        // A record from the list starts as a new one does.
        EXPECT_TRUE(again.back()->topic.empty());
        EXPECT_EQ(nullptr, again.back()->message);
    }
    // Every one of the 200 new records must be one of the dropped addresses, so none came from the
    // heap.
    EXPECT_EQ(COUNT, reused);
}
