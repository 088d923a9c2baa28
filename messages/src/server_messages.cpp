/*
 * Defines the text of every response code and builds the replay server's outgoing multiparts frame
 * by frame. A message's constructors run in layers: the base fixes the version/type byte and reads
 * the clock, the middle class appends the routing-id or topic frame, and the leaf appends the
 * header, its body frames and then recounts the size. send_message drains the frames from the
 * front onto a socket, so a message fully sent once holds nothing more. add_one_time_topic appends
 * after whatever is already there, so it only lines up with the protocol after the constructor
 * that takes a port.
 */
#include "server_messages.h"

#include "MD_Message.h"

#include <boost/uuid/uuid_io.hpp>

#include <chrono>

namespace qmx {

const std::string ServerMessage::OK = "OK";

// Same text as SubscribePermissionResponse::SUBSCRIBE_FAIL but a separate object; a peer sees only
// the text, not which reply class defined it.
const std::string SubscribeActionResponse::SUBSCRIBE_FAIL = "SUBSCRIBE_FAIL";
const std::string SubscribeActionResponse::SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED =
    "SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED";
const std::string SubscribeActionResponse::SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED =
    "SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED";
// The protocol's text carries the trailing semicolon; peers compare it byte for byte.
const std::string SubscribeActionResponse::SUBSCRIBE_FAIL_ONLY_LEVEL2_SUPPORTED =
    "SUBSCRIBE_FAIL_ONLY_LEVEL2_SUPPORTED;";

const std::string RequestResponse::REQUEST_FAIL_NO_CONNECTION = "REQUEST_FAIL_NO_CONNECTION";
const std::string RequestResponse::REQUEST_FAIL_CANNOT_DECRYPT = "REQUEST_FAIL_CANNOT_DECRYPT";
const std::string RequestResponse::REQUEST_FAIL_INVALID_REQUEST = "REQUEST_FAIL_INVALID_REQUEST";

const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL = "SUBSCRIBE_FAIL";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_ENTITLEMENT =
    "SUBSCRIBE_FAIL_ENTITLEMENT";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_SNAPSHOT = "SUBSCRIBE_FAIL_SNAPSHOT";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_INVALID_PRODUCT =
    "SUBSCRIBE_FAIL_INVALID_PRODUCT";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_CANNED_NOT_SUPPORTED =
    "SUBSCRIBE_FAIL_CANNED_NOT_SUPPORTED";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED =
    "SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_LEVEL2_NOT_SUPPORTED =
    "SUBSCRIBE_FAIL_LEVEL2_NOT_SUPPORTED";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_SYMBOL_REQUIRED =
    "SUBSCRIBE_FAIL_SYMBOL_REQUIRED";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_OVER_SYMBOL_LIMIT =
    "SUBSCRIBE_FAIL_OVER_SYMBOL_LIMIT";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_IDC_ERROR =
    "SUBSCRIBE_FAIL_IDC_ERROR";
const std::string SubscribePermissionResponse::SUBSCRIBE_FAIL_IDC_TIMEOUT =
    "SUBSCRIBE_FAIL_IDC_TIMEOUT";

const std::string LoginResponseCodes::LOGIN_FAIL = "LOGIN_FAIL";
const std::string LoginResponseCodes::LOGIN_FAIL_OVER_CONNECTION_LIMIT =
    "LOGIN_FAIL_OVER_CONNECTION_LIMIT";
const std::string LogoutResponseCodes::LOGOUT_FAIL = "LOGOUT_FAIL";
const std::string UnsubscribeActionResponseCodes::UNSUBSCRIBE_FAIL = "UNSUBSCRIBE_FAIL";
const std::string RecoveryPermissionResponseCodes::RECOVERY_FAIL = "RECOVERY_FAIL";
const std::string RecoveryPermissionResponseCodes::RECOVERY_FAIL_ENTITLEMENT =
    "RECOVERY_FAIL_ENTITLEMENT";
const std::string RecoveryPermissionResponseCodes::RECOVERY_FAIL_INVALID_PRODUCT =
    "RECOVERY_FAIL_INVALID_PRODUCT";
// Same text as RecoveryPermissionResponseCodes::RECOVERY_FAIL; only the reply kind it travels in
// tells them apart.
const std::string RecoveryActionResponseCodes::RECOVERY_FAIL = "RECOVERY_FAIL";
const std::string RecoveryActionResponseCodes::RECOVERY_FAIL_ALREADY_SUBSCRIBED =
    "RECOVERY_FAIL_ALREADY_SUBSCRIBED";
const std::string ConfigurationResponseCodes::NOT_FOUND = "NOT_FOUND";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL = "SNAPSHOT_FAIL";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_ENTITLEMENT =
    "SNAPSHOT_FAIL_ENTITLEMENT";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_INVALID_PRODUCT =
    "SNAPSHOT_FAIL_INVALID_PRODUCT";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_CANNED_NOT_SUPPORTED =
    "SNAPSHOT_FAIL_CANNED_NOT_SUPPORTED";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED =
    "SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_SYMBOL_REQUIRED =
    "SNAPSHOT_FAIL_SYMBOL_REQUIRED";
const std::string SnapshotPermissionResponseCodes::SNAPSHOT_FAIL_OVER_SYMBOL_LIMIT =
    "SNAPSHOT_FAIL_OVER_SYMBOL_LIMIT";
const std::string SnapshotActionResponseCodes::SNAPSHOT_FAIL = "SNAPSHOT_FAIL";
const std::string SnapshotActionResponseCodes::SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED =
    "SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED";
const std::string SnapshotActionResponseCodes::SNAPSHOT_FAIL_MODE_MISMATCH =
    "SNAPSHOT_FAIL_MODE_MISMATCH";
// The protocol's text carries the leading semicolon; peers compare it byte for byte.
const std::string SnapshotActionResponseCodes::SNAPSHOT_FAIL_TOPIC_ALREADY_USED =
    ";SNAPSHOT_FAIL_TOPIC_ALREADY_USED";
const std::string LogLineResponseCodes::ACK = "ACK";
const std::string SnapshotErrorCodes::SNAPSHOT_REQUEST_FAILED = "SNAPSHOT_REQUEST_FAILED";

// ---- ServerMessage ----

ServerMessage::ServerMessage(uint8_t msg_type)
    : m_version_msg_type(static_cast<uint8_t>(PROTOCOL_VERSION << 4 | msg_type)),
      m_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count())
{
}

ServerMessage::~ServerMessage() = default;

void ServerMessage::write_header()
{
    // Byte 0 is the version/type byte fixed by the constructor, e.g. version 1 with type 3 gives
    // 0x13.
    unsigned char header[HEADER_SIZE];
    header[0] = m_version_msg_type;
    // The send time is the protocol's one big-endian integer.
    const auto time = static_cast<uint64_t>(m_timestamp);
    // Shifts by 56, 48, …, 0, so the most significant byte goes first: the time 0x0102030405060708
    // becomes bytes 01 02 03 04 05 06 07 08. Going through uint64_t makes the right shift well
    // defined even for a negative time.
    for (size_t i = 0; i < 8; ++i)
        header[1 + i] = static_cast<unsigned char>(time >> (56 - 8 * i));
    // addmem copies the nine bytes into a new frame, so the local array may go out of scope.
    m_message.addmem(header, sizeof header);
}

void ServerMessage::calculate_message_size()
{
    // Sums every frame, routing id or topic included. A RequestResponse with a 16-byte request id,
    // code "OK" and an 85-character key counts 16 + 9 + 16 + 2 + 85 = 128. Sending does not
    // recount, so after a send msg_size still reports the built size.
    size_t size = 0;
    for (const zmq::message_t& frame : m_message)
        size += frame.size();
    m_message_size = size;
}

bool ServerMessage::send_message(zmq::socket_t& socket, int flags)
{
    // A message already sent in full is also empty here, so a second call returns false without
    // touching the socket.
    if (m_message.empty())
        return false;
    // The caller's ZMQ_SNDMORE is stripped so that only this loop decides "more"; otherwise the
    // last frame would carry it and the peer would join the next message onto this one. Any other
    // flag, such as non-blocking, applies to every frame.
    const int base = flags & ~ZMQ_SNDMORE;
    while (!m_message.empty()) {
        // pop takes the front frame, keeping the wire order: routing id or topic first, then the
        // header.
        zmq::message_t frame = m_message.pop();
        // Decided after the pop: the frame just taken is the last one exactly when nothing
        // remains.
        const int more = m_message.empty() ? 0 : ZMQ_SNDMORE;
        // cppzmq's send returns an empty result for a would-block and throws zmq::error_t for any
        // other failure. On the empty result, push puts the frame back at the front (add would
        // append), ahead of the unsent rest.
        if (!socket.send(frame, static_cast<zmq::send_flags>(base | more))) {
            // Would block: ZeroMQ left the frame untouched; it goes back with the unsent rest.
            m_message.push(std::move(frame));
            return false;
        }
    }
    return true;
}

std::string ServerMessage::response_key(const boost::uuids::uuid& connection_id,
                                        const boost::uuids::uuid& request_id)
{
    // boost's to_string gives 36 lower-case hyphenated characters, so the key is always 5 + 36 + 8
    // + 36 = 85 characters long.
    return "c_id:" + boost::uuids::to_string(connection_id) +
           " | r_id:" + boost::uuids::to_string(request_id);
}

// ---- Publisher port messages ----

MarketDataMessage::MarketDataMessage(uint8_t msg_type, const std::string& topic)
    : ServerMessage(msg_type)
{
    // addstr copies the string's bytes without a terminating NUL. SUB sockets filter on a prefix
    // of this first frame.
    m_message.addstr(topic);
}

StreamingUpdate::StreamingUpdate(const std::string& topic, const MD::MD_Message& message)
    : MarketDataMessage(MD_STREAMING_UPDATE, topic)
{
    // The order topic, header, payload is the frame order subscribers read, so the header must
    // come after the topic frame written by the base constructor.
    write_streaming_header();
    // Copies getSize() bytes starting at getBinary(); the MD_Message is not referenced once the
    // constructor returns.
    m_message.addmem(message.getBinary(), message.getSize());
    // For the topic "ABC" and a 100-byte payload this counts 3 + 9 + 100 = 112.
    calculate_message_size();
}

void StreamingUpdate::write_streaming_header()
{
    // Only the common header; its type byte was set to MD_STREAMING_UPDATE at construction.
    write_header();
}

// ---- Control port replies ----

ControlChannelMessage::ControlChannelMessage(uint8_t msg_type,
                                             const boost::uuids::uuid& originator)
    : ServerMessage(msg_type)
{
    // The raw 16 bytes of the uuid, not its text form, because the ROUTER routes on the exact
    // bytes of a routing id.
    m_message.addmem(originator.data, originator.size());
}

SubscribeActionResponse::SubscribeActionResponse(const boost::uuids::uuid& originator,
                                                 const std::string& topic_requested,
                                                 const std::string& response_code,
                                                 const std::string& response_key,
                                                 const std::string& real_topic)
    : ControlChannelMessage(CTL_SUBSCRIBE_ACTION_RESPONSE, originator)
{
    // Each leaf writes the header itself, after the originator frame the base constructor added
    // and before any body frame.
    write_header();
    m_message.addstr(topic_requested);
    m_message.addstr(response_code);
    m_message.addstr(response_key);
    m_message.addstr(real_topic);
    calculate_message_size();
}

RequestResponse::RequestResponse(const boost::uuids::uuid& originator,
                                 const zmq::message_t& request_id,
                                 const std::string& response_code,
                                 const std::string& response_key)
    : ControlChannelMessage(CTL_REQUEST_RESPONSE, originator)
{
    write_header();
    // Echoed byte for byte: the client matches its pending request on these bytes.
    m_message.addmem(request_id.data(), request_id.size());
    m_message.addstr(response_code);
    m_message.addstr(response_key);
    calculate_message_size();
}

SubscribePermissionResponse::SubscribePermissionResponse(const boost::uuids::uuid& originator,
                                                         const zmq::message_t& request_id,
                                                         const std::string& response_code,
                                                         const std::string& response_key,
                                                         const std::string& subscribed_topic)
    : ControlChannelMessage(CTL_SUBSCRIBE_PERMISSION_RESPONSE, originator)
{
    // The body is shared with the grant constructor, so a refusal and a grant have the same first
    // six frames and differ only in what follows.
    write_body(request_id, response_code, response_key, subscribed_topic);
    calculate_message_size();
}

SubscribePermissionResponse::SubscribePermissionResponse(const boost::uuids::uuid& originator,
                                                         const zmq::message_t& request_id,
                                                         const std::string& response_code,
                                                         const std::string& response_key,
                                                         const std::string& subscribed_topic,
                                                         const uint16_t& port)
    : ControlChannelMessage(CTL_SUBSCRIBE_PERMISSION_RESPONSE, originator)
{
    write_body(request_id, response_code, response_key, subscribed_topic);
    // Host byte order, as the consumer reads it.
    m_message.addmem(&port, sizeof port);
    // The count now includes the 2-byte port; add_one_time_topic recounts again once it appends
    // its frames.
    calculate_message_size();
}

void SubscribePermissionResponse::write_body(const zmq::message_t& request_id,
                                             const std::string& response_code,
                                             const std::string& response_key,
                                             const std::string& subscribed_topic)
{
    write_header();
    // Byte copy of whatever size the request-id frame has, as in RequestResponse.
    m_message.addmem(request_id.data(), request_id.size());
    m_message.addstr(response_code);
    m_message.addstr(response_key);
    m_message.addstr(subscribed_topic);
}

void SubscribePermissionResponse::add_one_time_topic(const std::string& one_time_topic)
{
    // A zero-byte frame holds the IV slot's place, so the one-time topic stays the last frame, at
    // the same position as in an encrypted grant.
    m_message.add(zmq::message_t());
    m_message.addstr(one_time_topic);
    // Recounted because the size counted by the constructor no longer includes these two frames;
    // the empty slot adds 0 bytes and the topic adds its length.
    calculate_message_size();
}

} // namespace qmx
