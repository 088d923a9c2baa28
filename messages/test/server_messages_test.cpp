// The server messages as built: every frame byte for byte, the header, sending and the
// frames kept when a send would block.

#include "messages_test_support.h"
#include "server_messages.h"

#include "MD_FieldMap.h"
#include "MD_MsgT.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using messages_test::bytes;

// Sixteen consecutive bytes from first, so ids made from different first bytes differ: 0x10 gives
// 10 11 ... 1F.
boost::uuids::uuid uuid_of(unsigned char first)
{
    boost::uuids::uuid id{};
    for (unsigned char i = 0; i < 16; ++i)
        id.data[i] = static_cast<unsigned char>(first + i);
    return id;
}

std::string raw(const boost::uuids::uuid& id)
{
    // The 16 raw bytes, as an id frame carries them.
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

// The header a message of that first byte and time must carry.
std::string header(unsigned char first, int64_t time)
{
    // One leading byte, then eight time bytes, most significant first. 0x0102030405060708 gives 01
    // 02 ... 08, and -1 gives eight 0xFF.
    std::string out(1, static_cast<char>(first));
    // Shifts 56 down to 0 give eight bytes; the char cast keeps the low byte of each shifted
    // value.
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>(static_cast<uint64_t>(time) >> shift);
    return out;
}

// Sends the message over an in-process PAIR, which keeps every frame: the frames as built.
std::vector<std::string> frames_of(qmx::ServerMessage& message)
{
    // A context of its own for each call; inproc endpoints are scoped to their context, so the
    // fixed name cannot clash with another call.
    zmq::context_t context;
    zmq::socket_t out(context, zmq::socket_type::pair);
    zmq::socket_t in(context, zmq::socket_type::pair);
    out.bind("inproc://frames");
    in.connect("inproc://frames");
    // Flag 0 makes the send blocking, and the test fails if send_message reports false.
    EXPECT_TRUE(message.send_message(out, 0));
    // Receives every part of the one multipart message that was sent.
    zmq::multipart_t received(in);
    std::vector<std::string> result;
    for (const zmq::message_t& frame : received)
        result.push_back(frame.to_string());
    return result;
}

size_t total(const std::vector<std::string>& parts)
{
    // The sum of all frame lengths, which msg_size is expected to equal.
    size_t n = 0;
    for (const std::string& part : parts)
        n += part.size();
    return n;
}

// Exposes the header writer at a chosen time.
class HeaderAt : public qmx::ServerMessage {
public:
    // Sets the protected time stamp before write_header, so the header carries a chosen time
    // instead of the construction time; calculate_message_size then counts the lone 9-byte header
    // frame.
    HeaderAt(uint8_t type, int64_t time) : ServerMessage(type)
    {
        m_timestamp = time;
        write_header();
        calculate_message_size();
    }
};

// The expected first byte is 0x10 plus the type, with protocol_version 1; a type of 15 gives 0x1F.
TEST(ServerMessageHeaderTest, shouldPutVersionAndTypeFirstThenTheTimeBigEndian)
{
    struct Case {
        uint8_t type;
        int64_t time;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 1, bytes({0x10, 0, 0, 0, 0, 0, 0, 0, 1})},
        {2, 1, bytes({0x12, 0, 0, 0, 0, 0, 0, 0, 1})},
        {5, 0x0102030405060708, bytes({0x15, 1, 2, 3, 4, 5, 6, 7, 8})},
        {15, -1, bytes({0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        // Labels each case by its expected bytes in failure output.
        SCOPED_TRACE(c.expected);
        HeaderAt message(c.type, c.time);
        EXPECT_EQ(message.protocol_version(), 1);
        EXPECT_EQ(message.msg_type(), c.type);
        EXPECT_EQ(message.msg_size(), 9u);
        EXPECT_EQ(frames_of(message), std::vector<std::string>{c.expected});
    }
}

class ServerMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test reloads the field map from the source tree, so nameToId resolves BID_SIZE and
        // VENDOR_SYMBOL.
        MD::MD_FieldMap::reload_text(std::string(TICKWIRE_SOURCE_DIR) + "/etc/field_map.txt");
    }

    const boost::uuids::uuid m_client = uuid_of(0x10);
    // Any bytes: the reply echoes the frame, it does not re-encode an id.
    const std::string m_request_bytes = "request id of 23 bytes!";
    // Built from m_request_bytes; the replies must return these same bytes as their third frame.
    const zmq::message_t m_request{m_request_bytes.data(), m_request_bytes.size()};
    // Any text: the reply carries the key as one frame, unchanged.
    const std::string m_key = "c_id:x | r_id:y";
};

TEST_F(ServerMessageTest, shouldFrameAStreamingUpdateAsTopicHeaderAndEncodedMessage)
{
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    MD::MsgT market(false);
    ASSERT_TRUE(market.addInt(fields.nameToId("BID_SIZE"), 41));
    ASSERT_TRUE(market.addString(fields.nameToId("VENDOR_SYMBOL"), MD::MD_Message::String{"IBM", 3}));
    // The market message's encoded bytes, expected unchanged as the last frame.
    const std::string encoded(reinterpret_cast<const char*>(market.getBinary()), market.getSize());

    qmx::StreamingUpdate update("7|EQ|US|", market);
    EXPECT_EQ(update.msg_type(), qmx::ServerMessage::MD_STREAMING_UPDATE);
    // Three frames: the topic, a header whose first byte is 0x10, and the encoded message.
    const std::vector<std::string> expected = {"7|EQ|US|", header(0x10, update.timestamp()), encoded};
    EXPECT_EQ(update.msg_size(), total(expected));
    EXPECT_EQ(frames_of(update), expected);
    // The topic "7|EQ|US|" is 8 bytes and the header 9.
    EXPECT_EQ(expected[0].size(), 8u);
    EXPECT_EQ(expected[1].size(), 9u);
}

TEST_F(ServerMessageTest, shouldFrameARequestResponseWithTheRequestFrameCopied)
{
    qmx::RequestResponse reply(m_client, m_request, qmx::RequestResponse::REQUEST_FAIL_INVALID_REQUEST, m_key);
    // Five frames: the client id, the header, the echoed request, the status as text and the key.
    const std::vector<std::string> expected = {raw(m_client), header(0x13, reply.timestamp()), m_request_bytes,
                                               "REQUEST_FAIL_INVALID_REQUEST", m_key};
    EXPECT_EQ(reply.msg_size(), total(expected));
    EXPECT_EQ(frames_of(reply), expected);
}

TEST_F(ServerMessageTest, shouldFrameARefusedPermissionWithoutPortOrOneTimeTopic)
{
    qmx::SubscribePermissionResponse reply(m_client, m_request,
                                           qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL_INVALID_PRODUCT,
                                           m_key, "7|eq|");
    // A refusal ends at the topic, with no port, IV or one-time topic frames.
    const std::vector<std::string> expected = {raw(m_client), header(0x12, reply.timestamp()), m_request_bytes,
                                               "SUBSCRIBE_FAIL_INVALID_PRODUCT", m_key, "7|eq|"};
    EXPECT_EQ(reply.msg_size(), total(expected));
    EXPECT_EQ(frames_of(reply), expected);
}

TEST_F(ServerMessageTest, shouldFrameAGrantWithThePortInHostOrderAnEmptyIvAndTheOneTimeTopic)
{
    const std::string ott = "0f8e7d6c-5b4a-4938-a726-150403020100";
    qmx::SubscribePermissionResponse reply(m_client, m_request, qmx::ServerMessage::OK, m_key, "7|EQ", 9001);
    reply.add_one_time_topic(ott);
    // Port 9001 is 0x2329, expected as the two bytes 0x29 0x23, low byte first. An empty IV frame
    // and the one-time topic follow.
    const std::vector<std::string> expected = {raw(m_client), header(0x12, reply.timestamp()), m_request_bytes,
                                               "OK", m_key, "7|EQ", bytes({0x29, 0x23}), "", ott};
    EXPECT_EQ(reply.msg_size(), total(expected));
    EXPECT_EQ(frames_of(reply), expected);
}

TEST_F(ServerMessageTest, shouldFrameASubscribeActionResponse)
{
    const std::string ott = "0f8e7d6c-5b4a-4938-a726-150403020100";
    qmx::SubscribeActionResponse reply(m_client, ott, qmx::SubscribeActionResponse::SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED,
                                       m_key, "7|EQ|");
    // The one-time topic takes the third frame, where the request replies echo the request.
    const std::vector<std::string> expected = {raw(m_client), header(0x15, reply.timestamp()), ott,
                                               "SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED", m_key, "7|EQ|"};
    EXPECT_EQ(reply.msg_size(), total(expected));
    EXPECT_EQ(frames_of(reply), expected);
}

TEST_F(ServerMessageTest, shouldStampEachMessageWithItsConstructionTime)
{
    // Nanoseconds since the epoch on the system clock; the stamp must fall between the readings
    // taken just before and after construction.
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    qmx::RequestResponse reply(m_client, m_request, qmx::ServerMessage::OK, m_key);
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, reply.timestamp());
    EXPECT_LE(reply.timestamp(), after);
}

TEST(ServerMessageKeyTest, shouldJoinBothIdsAsLowerCaseText)
{
    boost::uuids::uuid connection{};
    boost::uuids::uuid request{};
    for (int i = 0; i < 16; ++i) {
        connection.data[i] = static_cast<unsigned char>(0xA0 + i);
        request.data[i] = static_cast<unsigned char>(i);
    }
    // Both ids in lower-case 8-4-4-4-12 hex form, connection id first, joined by " | ".
    EXPECT_EQ(qmx::ServerMessage::response_key(connection, request),
              "c_id:a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf | r_id:00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST_F(ServerMessageTest, shouldSendNothingOnceItsFramesAreGone)
{
    zmq::context_t context;
    zmq::socket_t out(context, zmq::socket_type::pair);
    zmq::socket_t in(context, zmq::socket_type::pair);
    out.bind("inproc://twice");
    in.connect("inproc://twice");
    qmx::RequestResponse reply(m_client, m_request, qmx::ServerMessage::OK, m_key);
    // The first send uses up the frames. The second has nothing left to send, returns false and
    // delivers nothing.
    EXPECT_TRUE(reply.send_message(out, 0));
    EXPECT_FALSE(reply.send_message(out, 0));
    zmq::multipart_t received(in);
    // Exactly one five-frame message arrives.
    EXPECT_EQ(received.size(), 5u);
}

TEST_F(ServerMessageTest, shouldKeepEveryFrameWhenTheSendWouldBlock)
{
    zmq::context_t context;
    zmq::socket_t out(context, zmq::socket_type::push);
    out.bind("inproc://blocked");
    qmx::SubscribeActionResponse reply(m_client, "ott", qmx::ServerMessage::OK, m_key, "7|");
    // No peer yet: a PUSH socket cannot queue, so the first frame would block.
    EXPECT_FALSE(reply.send_message(out, ZMQ_DONTWAIT));

    // A peer is connected, and the same message is sent again; this can only succeed if the
    // refused non-blocking send kept all its frames.
    zmq::socket_t in(context, zmq::socket_type::pull);
    in.connect("inproc://blocked");
    // The bound side learns of its new peer asynchronously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sent = false;
    // Retries every millisecond for up to 20 s until the send goes through.
    while (!(sent = reply.send_message(out, ZMQ_DONTWAIT)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sent);
    zmq::multipart_t received(in);
    std::vector<std::string> texts;
    for (const zmq::message_t& frame : received)
        texts.push_back(frame.to_string());
    // All six frames arrive intact, header included, so the blocked attempt dropped none.
    EXPECT_EQ(texts, (std::vector<std::string>{raw(m_client), header(0x15, reply.timestamp()), "ott", "OK", m_key, "7|"}));
}

} // namespace
