// The server messages the replay server writes: the streaming update of its publisher ports and
// the three replies of its control port. Each constructor builds the complete multipart, frame
// by frame; the sender hands it to a socket with send_message and drops the object.
//
// Every message carries a 9-byte header frame:
//   byte 0      high nibble protocol version (always 1), low nibble message type
//   bytes 1..8  construction time, int64 nanoseconds since the Unix epoch, big-endian
// It is the only big-endian integer of the protocol; the port of a permission reply travels in
// host byte order (little-endian on every target of both deliverables).
//
// A control reply starts with the client's 16-byte connection id, which is its routing id at
// the server's ROUTER; the ROUTER consumes that frame, so the client receives the header first.
// A streaming update starts with its topic, on which subscribers filter.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <zmq_addon.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace MD {
class MD_Message;
}

namespace qmx {

class ServerMessage {
public:
    static constexpr uint8_t PROTOCOL_VERSION = 1;
    static constexpr size_t HEADER_SIZE = 9;

    // Streaming types.
    static constexpr uint8_t MD_STREAMING_UPDATE = 0;
    static constexpr uint8_t MD_SNAPSHOT_UPDATE = 1;
    static constexpr uint8_t MD_SNAPSHOT_COMPLETE = 2;
    static constexpr uint8_t MD_SNAPSHOT_ERROR = 3;
    // Recovery types.
    static constexpr uint8_t RECOVERY_UPDATE = 0;
    static constexpr uint8_t RECOVERY_COMPLETE = 1;
    // Control types.
    static constexpr uint8_t CTL_LOGIN_RESPONSE = 0;
    static constexpr uint8_t CTL_LOGOUT_RESPONSE = 1;
    static constexpr uint8_t CTL_SUBSCRIBE_PERMISSION_RESPONSE = 2;
    static constexpr uint8_t CTL_REQUEST_RESPONSE = 3;
    static constexpr uint8_t CTL_FORCE_DISCONNECT = 4;
    static constexpr uint8_t CTL_SUBSCRIBE_ACTION_RESPONSE = 5;
    static constexpr uint8_t CTL_UNSUBSCRIBE_ACTION_RESPONSE = 6;
    static constexpr uint8_t CTL_RECOVERY_PERMISSION_RESPONSE = 7;
    static constexpr uint8_t CTL_RECOVERY_ACTION_RESPONSE = 8;
    static constexpr uint8_t CTL_CONFIGURATION_RESPONSE = 9;
    static constexpr uint8_t CTL_LOG_LINE_RESPONSE = 10;
    static constexpr uint8_t CTL_SNAPSHOT_PERMISSION_RESPONSE = 11;
    static constexpr uint8_t CTL_SNAPSHOT_ACTION_RESPONSE = 12;
    static constexpr uint8_t CTL_RESERVED2 = 13;
    static constexpr uint8_t CTL_RESERVED1 = 14;
    static constexpr uint8_t CTL_HEARTBEAT = 15;

    // The success code of every reply.
    static const std::string OK;

    virtual ~ServerMessage();

    // A message owns its frames until they are sent.
    ServerMessage(const ServerMessage&) = delete;
    ServerMessage& operator=(const ServerMessage&) = delete;

    // Sends the frames in order, all but the last with "more". False without sending when no
    // frame was built, and false when the socket would block: the frames not yet sent stay in
    // the message and are freed with it. Any other failure throws zmq::error_t.
    bool send_message(zmq::socket_t& socket, int flags);

    uint8_t protocol_version() const { return m_version_msg_type >> 4; }
    uint8_t msg_type() const { return m_version_msg_type & 0x0F; }
    int64_t timestamp() const { return m_timestamp; }
    // The bytes of all frames as last counted; the routing or topic frame is included.
    size_t msg_size() const { return m_message_size; }

    // The response key of the replay server's replies: "c_id:<connection id> | r_id:<request
    // id>", both as 36-character lower-case UUID text. Free text for people; nobody parses it.
    static std::string response_key(const boost::uuids::uuid& connection_id,
                                     const boost::uuids::uuid& request_id);

protected:
    // Version and type of the header; the time is read from the system clock now.
    explicit ServerMessage(uint8_t msg_type);

    // Appends the 9-byte header frame.
    void write_header();
    // Counts the bytes of the frames built so far.
    void calculate_message_size();

    zmq::multipart_t m_message;
    uint8_t m_version_msg_type;
    int64_t m_timestamp;
    size_t m_message_size = 0;
};

// Messages of the publisher ports: the topic frame first.
class MarketDataMessage : public ServerMessage {
protected:
    MarketDataMessage(uint8_t msg_type, const std::string& topic);
};

// [topic][header 0x10][the message's encoded bytes, copied]
class StreamingUpdate : public MarketDataMessage {
public:
    StreamingUpdate(const std::string& topic, const MD::MD_Message& message);

protected:
    void write_streaming_header();
};

// Replies of the control port: the originator's 16-byte routing id first.
class ControlChannelMessage : public ServerMessage {
protected:
    ControlChannelMessage(uint8_t msg_type, const boost::uuids::uuid& originator);
};

// [originator][header 0x15][topic requested][code][key][real topic]
// The replay server puts the one-time topic into the frame of the topic requested.
class SubscribeActionResponse : public ControlChannelMessage {
public:
    static const std::string SUBSCRIBE_FAIL;
    static const std::string SUBSCRIBE_FAIL_ALREADY_SUBSCRIBED;
    static const std::string SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED;
    static const std::string SUBSCRIBE_FAIL_ONLY_LEVEL2_SUPPORTED;

    SubscribeActionResponse(const boost::uuids::uuid& originator,
                            const std::string& topic_requested, const std::string& response_code,
                            const std::string& response_key, const std::string& real_topic);
};

// [originator][header 0x13][request id, byte copy][code][key]
class RequestResponse : public ControlChannelMessage {
public:
    static const std::string REQUEST_FAIL_NO_CONNECTION;
    static const std::string REQUEST_FAIL_CANNOT_DECRYPT;
    static const std::string REQUEST_FAIL_INVALID_REQUEST;

    RequestResponse(const boost::uuids::uuid& originator, const zmq::message_t& request_id,
                    const std::string& response_code, const std::string& response_key);
};

// [originator][header 0x12][request id, byte copy][code][key][subscribed topic]
// and, for a grant, [port, 2 bytes host order][empty: the IV slot][one-time topic]
class SubscribePermissionResponse : public ControlChannelMessage {
public:
    static const std::string SUBSCRIBE_FAIL;
    static const std::string SUBSCRIBE_FAIL_ENTITLEMENT;
    static const std::string SUBSCRIBE_FAIL_SNAPSHOT;
    static const std::string SUBSCRIBE_FAIL_INVALID_PRODUCT;
    static const std::string SUBSCRIBE_FAIL_CANNED_NOT_SUPPORTED;
    static const std::string SUBSCRIBE_FAIL_DELAYED_NOT_SUPPORTED;
    static const std::string SUBSCRIBE_FAIL_LEVEL2_NOT_SUPPORTED;
    static const std::string SUBSCRIBE_FAIL_SYMBOL_REQUIRED;
    static const std::string SUBSCRIBE_FAIL_OVER_SYMBOL_LIMIT;
    static const std::string SUBSCRIBE_FAIL_IDC_ERROR;
    static const std::string SUBSCRIBE_FAIL_IDC_TIMEOUT;

    // A refusal: no port, no one-time topic.
    SubscribePermissionResponse(const boost::uuids::uuid& originator,
                                const zmq::message_t& request_id,
                                const std::string& response_code,
                                const std::string& response_key,
                                const std::string& subscribed_topic);
    // A grant on one port; add_one_time_topic follows.
    SubscribePermissionResponse(const boost::uuids::uuid& originator,
                                const zmq::message_t& request_id,
                                const std::string& response_code,
                                const std::string& response_key,
                                const std::string& subscribed_topic, const uint16_t& port);

    // Appends the empty IV slot (the live service encrypts the one-time topic; the replay server
    // sends it in clear) and the one-time topic. Called once, after the constructor with port.
    void add_one_time_topic(const std::string& one_time_topic);

protected:
    void write_body(const zmq::message_t& request_id, const std::string& response_code,
                    const std::string& response_key, const std::string& subscribed_topic);
};

// Codes of the reply kinds the replay server never writes, kept with the rest of the protocol's
// vocabulary; one group per kind.
struct LoginResponseCodes {
    static const std::string LOGIN_FAIL;
    static const std::string LOGIN_FAIL_OVER_CONNECTION_LIMIT;
};
struct LogoutResponseCodes {
    static const std::string LOGOUT_FAIL;
};
struct UnsubscribeActionResponseCodes {
    static const std::string UNSUBSCRIBE_FAIL;
};
struct RecoveryPermissionResponseCodes {
    static const std::string RECOVERY_FAIL;
    static const std::string RECOVERY_FAIL_ENTITLEMENT;
    static const std::string RECOVERY_FAIL_INVALID_PRODUCT;
};
struct RecoveryActionResponseCodes {
    static const std::string RECOVERY_FAIL;
    static const std::string RECOVERY_FAIL_ALREADY_SUBSCRIBED;
};
struct ConfigurationResponseCodes {
    static const std::string NOT_FOUND;
};
struct SnapshotPermissionResponseCodes {
    static const std::string SNAPSHOT_FAIL;
    static const std::string SNAPSHOT_FAIL_ENTITLEMENT;
    static const std::string SNAPSHOT_FAIL_INVALID_PRODUCT;
    static const std::string SNAPSHOT_FAIL_CANNED_NOT_SUPPORTED;
    static const std::string SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED;
    static const std::string SNAPSHOT_FAIL_SYMBOL_REQUIRED;
    static const std::string SNAPSHOT_FAIL_OVER_SYMBOL_LIMIT;
};
struct SnapshotActionResponseCodes {
    static const std::string SNAPSHOT_FAIL;
    static const std::string SNAPSHOT_FAIL_DELAYED_NOT_SUPPORTED;
    static const std::string SNAPSHOT_FAIL_MODE_MISMATCH;
    static const std::string SNAPSHOT_FAIL_TOPIC_ALREADY_USED;
};
struct LogLineResponseCodes {
    static const std::string ACK;
};
struct SnapshotErrorCodes {
    static const std::string SNAPSHOT_REQUEST_FAILED;
};

} // namespace qmx
