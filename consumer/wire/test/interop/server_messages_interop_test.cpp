// The replay server's side of the wire against the consumer's: requests the consumer writes are
// decoded by the server's readers, and every reply and streaming update the server writes is
// read back field by field by the consumer's parser. The two sides meet only on real sockets.

#include "server_messages.h"
#include "toolkit_messages.h"

#include "private/JsonMessages.h"
#include "private/RequestFrames.h"
#include "private/ServerMessages.h"

#include "EncryptionWrapper.h"
#include "MD_FieldMap.h"
#include "MD_mInt.h"

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace consumer = Korvane::Datafeed;
using consumer::ServerMessages::CONTROL;

boost::uuids::uuid uuid_of(unsigned char first)
{
    boost::uuids::uuid id{};
    for (unsigned char i = 0; i < 16; ++i)
        id.data[i] = static_cast<unsigned char>(first + i);
    return id;
}

// Receives one multipart, failing the test after the deadline instead of hanging.
zmq::multipart_t receive(zmq::socket_t& socket)
{
    // Waits up to 20 seconds for input; on timeout the returned multipart is empty, so callers'
    // size checks fail rather than block.
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, std::chrono::seconds(20));
    zmq::multipart_t message;
    EXPECT_TRUE(item.revents & ZMQ_POLLIN) << "nothing arrived";
    if (item.revents & ZMQ_POLLIN)
        message.recv(socket);
    return message;
}

// A consumer's control DEALER, whose routing id is its connection id, talking to a server's
// control ROUTER.
class ControlChannelInteropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With router_mandatory set, a send to a routing id the ROUTER has not yet seen fails
        // instead of being silently dropped, so a reply to an unknown consumer shows up as a
        // failed send.
        m_router.set(zmq::sockopt::router_mandatory, 1);
        m_router.bind("inproc://control");
        // The routing id must be set before connect, because it is applied only to connections
        // made after it is set; the ROUTER then sees m_connection as the first frame of each
        // request.
        m_dealer.set(zmq::sockopt::routing_id,
                     zmq::const_buffer(m_connection.data, m_connection.size()));
        m_dealer.connect("inproc://control");
    }

    // What the server's control thread sees of one consumer request: both ids and the body.
    std::unique_ptr<qmx::ToolkitMessage> serve(const consumer::JsonMessages::JsonMessage& request,
                                               const qmx::EncryptionWrapper* encryption = nullptr)
    {
        // The consumer's own code builds the frames, plain or encrypted, so the server readers
        // below decode exactly what a real consumer would send; an encryption result code other
        // than 0 fails the test.
        zmq::multipart_t frames;
        if (encryption == nullptr)
            consumer::JsonMessages::plain_request_frames(request, m_request_id, frames);
        else
            EXPECT_TRUE(consumer::JsonMessages::encrypted_request_frames(request, m_request_id,
                                                                        *encryption, frames)
                            .code() == 0);
        frames.send(m_dealer);

        // The ROUTER prepends the dealer's routing id, and the total must match the server's
        // expected frame count; returning nullptr when frames are short lets the caller's
        // ASSERT_NE stop the test.
        m_received = receive(m_router);
        EXPECT_EQ(m_received.size(), qmx::ToolkitMessage::FRAME_COUNT);
        if (m_received.size() < qmx::ToolkitMessage::FRAME_COUNT)
            return nullptr;
        boost::uuids::uuid connection{};
        boost::uuids::uuid request_id{};
        // Both ids are read back from the server's view of the frames and must equal the ids the
        // consumer sent.
        EXPECT_TRUE(qmx::ToolkitMessageFactory::read_connection_id(m_received, connection));
        EXPECT_TRUE(qmx::ToolkitMessageFactory::read_request_id(m_received, request_id));
        EXPECT_EQ(connection, m_connection);
        EXPECT_EQ(request_id, m_request_id);
        if (encryption == nullptr)
            return qmx::ToolkitMessageFactory::read_toolkit_message(m_received, m_received[1],
                                                                    connection);
        return qmx::ToolkitMessageFactory::read_toolkit_message(m_received, m_received[1],
                                                                *encryption, connection);
    }

    // Sends a server reply and has the consumer parse what arrives.
    template <class Parsed>
    std::shared_ptr<Parsed> round_trip(qmx::ServerMessage& reply)
    {
        // The reply leaves through the ROUTER and arrives on the dealer. The consumer parses it on
        // the control channel, and dynamic_pointer_cast yields null if the parsed class is not the
        // one expected, which EXPECT_NE then reports.
        EXPECT_TRUE(reply.send_message(m_router, 0));
        zmq::multipart_t in = receive(m_dealer);
        auto parsed = std::dynamic_pointer_cast<Parsed>(consumer::ServerMessage::build(in, CONTROL));
        EXPECT_NE(parsed, nullptr);
        if (parsed) {
            // Replies carry version 1, and the type and timestamp must match what the server
            // object holds.
            EXPECT_EQ(parsed->get_version(), 1);
            EXPECT_EQ(parsed->get_type(), reply.msg_type());
            EXPECT_EQ(parsed->get_timestamp(), reply.timestamp());
        }
        return parsed;
    }

    // The context is declared before the sockets, so members are destroyed in reverse order and
    // the sockets close before the context is terminated; the other order would leave the context
    // waiting on open sockets.
    zmq::context_t m_context;
    zmq::socket_t m_router{m_context, zmq::socket_type::router};
    zmq::socket_t m_dealer{m_context, zmq::socket_type::dealer};
    // uuid_of fills the bytes 0x30..0x3F here and 0x90..0x9F for the request id, so the two ids
    // never coincide and a swapped id fails the equality checks.
    const boost::uuids::uuid m_connection = uuid_of(0x30);
    const boost::uuids::uuid m_request_id = uuid_of(0x90);
    zmq::multipart_t m_received;
};

TEST_F(ControlChannelInteropTest, shouldDecodeTheConsumersClearSubscribeRequest)
{
    const consumer::JsonMessages::SubscribeRequest request("7|eq|us|ibm", 0, 0, false);
    auto decoded = serve(request);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->message_type(), qmx::ToolkitMessage::SUBSCRIBE_REQUEST);
    // Requests the consumer writes decode as protocol version 2, while the replies checked in
    // round_trip carry version 1.
    EXPECT_EQ(decoded->protocol_version(), 2);
    EXPECT_EQ(decoded->get_value("topic"), "7|eq|us|ibm");
    EXPECT_EQ(decoded->connection_id(), m_connection);
}

TEST_F(ControlChannelInteropTest, shouldDecodeTheConsumersEncryptedRequests)
{
    // Both sides hold the same session object with a fixed 32-byte key, so this covers the
    // encrypted framing and decryption rather than any key exchange. Serving a second request with
    // the same session shows it handles more than one message.
    const qmx::EncryptionWrapper session(qmx::EncryptionWrapper::key_type(32, 0xC3));
    const consumer::JsonMessages::SubscribeRequest subscribe("7|EQ|", 1, 0, true);
    auto decoded = serve(subscribe, &session);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->message_type(), qmx::ToolkitMessage::SUBSCRIBE_REQUEST);
    EXPECT_EQ(decoded->get_value("topic"), "7|EQ|");

    const consumer::JsonMessages::Heartbeat heartbeat;
    decoded = serve(heartbeat, &session);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->message_type(), qmx::ToolkitMessage::HEARTBEAT);
}

TEST_F(ControlChannelInteropTest, shouldHaveTheConsumerReadBackEveryFieldOfAGrant)
{
    auto decoded = serve(consumer::JsonMessages::SubscribeRequest("7|eq", 0, 0, false));
    ASSERT_NE(decoded, nullptr);
    // The request frame is taken from the decoded request, so the reply echoes the consumer's own
    // request id; the parsed reply's request id must then equal m_request_id.
    zmq::message_t request_frame;
    decoded->get_request_id(request_frame);
    const std::string key = qmx::ServerMessage::response_key(m_connection, m_request_id);
    const std::string ott = "6f1c2b3a-4d5e-4f60-8172-8394a5b6c7d8";

    qmx::SubscribePermissionResponse grant(m_connection, request_frame, qmx::ServerMessage::OK,
                                           key, decoded->get_value("topic"), 9001);
    // The consumer returns the one-time topic as a byte sequence, which is why it is rebuilt as a
    // string before comparing.
    grant.add_one_time_topic(ott);
    auto parsed = round_trip<consumer::SubscribePermissionResponse>(grant);
    ASSERT_NE(parsed, nullptr);
    EXPECT_FALSE(parsed->has_error());
    EXPECT_EQ(parsed->get_request_id(), m_request_id);
    EXPECT_EQ(parsed->get_response_code(), "OK");
    EXPECT_EQ(parsed->get_response_key(), key);
    EXPECT_EQ(parsed->get_topic(), "7|eq");
    EXPECT_EQ(parsed->get_port(), 9001);
    // No IV is expected back on this clear-session reply.
    EXPECT_TRUE(parsed->get_iv().empty());
    EXPECT_EQ(std::string(parsed->get_one_time_topic().begin(), parsed->get_one_time_topic().end()),
              ott);
}

TEST_F(ControlChannelInteropTest, shouldHaveTheConsumerReadBackEveryFieldOfEachRefusal)
{
    auto decoded = serve(consumer::JsonMessages::SubscribeRequest("9|NONE|", 0, 0, false));
    ASSERT_NE(decoded, nullptr);
    zmq::message_t request_frame;
    decoded->get_request_id(request_frame);
    const std::string key = qmx::ServerMessage::response_key(m_connection, m_request_id);

    // A refusal built without a port reads back as port 0 with an empty one-time topic, and
    // has_error is set.
    qmx::SubscribePermissionResponse refusal(
        m_connection, request_frame, qmx::SubscribePermissionResponse::SUBSCRIBE_FAIL_INVALID_PRODUCT,
        key, "9|NONE|");
    auto permission = round_trip<consumer::SubscribePermissionResponse>(refusal);
    ASSERT_NE(permission, nullptr);
    EXPECT_TRUE(permission->has_error());
    EXPECT_EQ(permission->get_request_id(), m_request_id);
    EXPECT_EQ(permission->get_response_code(), "SUBSCRIBE_FAIL_INVALID_PRODUCT");
    EXPECT_EQ(permission->get_response_key(), key);
    EXPECT_EQ(permission->get_topic(), "9|NONE|");
    EXPECT_EQ(permission->get_port(), 0);
    EXPECT_TRUE(permission->get_one_time_topic().empty());

    // A second reply class goes through the same round trip, with the same request id and response
    // key.
    qmx::RequestResponse invalid(m_connection, request_frame,
                                 qmx::RequestResponse::REQUEST_FAIL_INVALID_REQUEST, key);
    auto response = round_trip<consumer::RequestResponse>(invalid);
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(response->has_error());
    EXPECT_EQ(response->get_request_id(), m_request_id);
    EXPECT_EQ(response->get_response_code(), "REQUEST_FAIL_INVALID_REQUEST");
    EXPECT_EQ(response->get_response_key(), key);
}

TEST_F(ControlChannelInteropTest, shouldHaveTheConsumerReadBackEveryFieldOfASubscribeResponse)
{
    // The routing id must be known to the ROUTER before it can answer.
    ASSERT_NE(serve(consumer::JsonMessages::SubscribeRequest("7|EQ|", 0, 0, false)), nullptr);
    const std::string key = qmx::ServerMessage::response_key(m_connection, m_request_id);
    const std::string ott = "6f1c2b3a-4d5e-4f60-8172-8394a5b6c7d8";
    // has_error is true only when the code differs from "OK", which covers both one success and
    // one failure. SCOPED_TRACE labels any failure with the code being tried.
    for (const std::string& code : {qmx::ServerMessage::OK,
                                    qmx::SubscribeActionResponse::SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED}) {
        SCOPED_TRACE(code);
        // This reply is built from the one-time topic string rather than a request frame, and the
        // consumer hands the topic back as a string.
        qmx::SubscribeActionResponse reply(m_connection, ott, code, key, "7|EQ|");
        auto parsed = round_trip<consumer::SubscribeResponse>(reply);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->has_error(), code != "OK");
        EXPECT_EQ(parsed->get_one_time_topic(), ott);
        EXPECT_EQ(parsed->get_response_code(), code);
        EXPECT_EQ(parsed->get_response_key(), key);
        EXPECT_EQ(parsed->get_topic(), "7|EQ|");
    }
}

// A subscriber of a publisher port receives [topic][header][mInt bytes].
TEST(StreamingInteropTest, shouldDeliverTopicHeaderAndADecodableMarketDataMessage)
{
    // Field ids are looked up by name in the field map from the source tree, so the test follows
    // whatever numbers that map assigns.
    MD::MD_FieldMap::reload_text(std::string(TICKWIRE_SOURCE_DIR) + "/etc/field_map.txt");
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    const uint16_t seq = fields.findByName("QVD_SEQ_NUM")->id;
    const uint16_t symbol = fields.findByName("VENDOR_SYMBOL")->id;
    const uint16_t bid = fields.findByName("BID_PRICE")->id;

    MD::mInt market(MD::MD_Message::Allocator{});
    ASSERT_TRUE(market.addString(symbol, MD::MD_Message::String{"IBM", 3}));
    ASSERT_TRUE(market.addDouble(bid, 131.25));
    ASSERT_TRUE(market.updateInt(seq, 41));

    zmq::context_t context;
    // An XPUB socket receives each subscription as a single-frame message. Waiting for that
    // message ensures the update is not sent before the subscription is in place, which would drop
    // it.
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.bind("inproc://publisher");
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.connect("inproc://publisher");
    subscriber.set(zmq::sockopt::subscribe, "7|EQ|");
    // The subscription has reached the publisher once it shows up there.
    ASSERT_EQ(receive(publisher).size(), 1u);

    // The topic "7|EQ|US|IBM|" begins with the subscribed prefix "7|EQ|", so SUB prefix matching
    // delivers it. It arrives as three frames: topic, header and encoded message.
    qmx::StreamingUpdate update("7|EQ|US|IBM|", market);
    ASSERT_TRUE(update.send_message(publisher, 0));
    zmq::multipart_t in = receive(subscriber);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].to_string(), "7|EQ|US|IBM|");

    MsgHeader header;
    // The consumer's header parser must see version 1, the streaming-update type and the sender's
    // timestamp.
    ASSERT_TRUE(consumer::ServerMessage::parse_header_frame(header, in[1]));
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.type, consumer::ServerMessages::STREAMING_UPDATE);
    EXPECT_EQ(header.timestamp, update.timestamp());

    // The message is rebuilt from the raw bytes of the third frame. Sequence starts at -1 and
    // price at 0, so a getter that reports success without writing fails the value checks.
    const MD::mInt received(in[2].data<unsigned char>(), static_cast<uint32_t>(in[2].size()));
    int sequence = -1;
    double price = 0;
    MD::MD_Message::String text;
    EXPECT_TRUE(received.getInt(seq, sequence));
    EXPECT_EQ(sequence, 41);
    EXPECT_TRUE(received.getDouble(bid, price));
    EXPECT_EQ(price, 131.25);
    ASSERT_TRUE(received.getString(symbol, text));
    EXPECT_EQ(std::string(text.ptr, text.size), "IBM");
}

} // namespace
