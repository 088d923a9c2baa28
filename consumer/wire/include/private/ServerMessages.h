#pragma once

#include <boost/uuid/uuid.hpp>
#include <zmq.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zmq {
class multipart_t;
}

// The header frame that every server message carries, 9 bytes on the wire:
//   byte 0      high nibble protocol version, low nibble message type (0x1F: version 1, type 15)
//   bytes 1..8  send time, int64 nanoseconds since the Unix epoch, big-endian
// It is the only big-endian integer of the protocol; counts and ports in later frames travel in
// host byte order.
struct MsgHeader {
    uint8_t version = 0;
    uint8_t type = 0;
    int64_t timestamp = 0;
};

namespace Korvane::Datafeed {

namespace ServerMessages {

// The channel a multipart came on. It fixes where the header frame lies: the streaming and
// recovery channels put a topic frame first, the control channel starts with the header.
enum Source : int {
    STREAMING = 0, // publisher ports and the out-of-band snapshot channel; header in frame 1
    CONTROL = 1,   // control channel (DEALER: no envelope); header in frame 0
    RECOVERY = 2,  // recovery channel; header in frame 1
};

// Header types of each source; -1 means "not of this source".
enum StreamingType : int {
    NOT_STREAMING = -1,
    STREAMING_UPDATE = 0, // market data; read by the worker directly, never built into an object
    SNAPSHOT_UPDATE = 1,
    SNAPSHOT_COMPLETE = 2,
    SNAPSHOT_ERROR = 3,
};

enum ControlType : int {
    NOT_CONTROL = -1,
    LOGIN_RESPONSE = 0,
    LOGOUT_RESPONSE = 1,
    SUBSCRIBE_PERMISSION_RESPONSE = 2,
    REQUEST_RESPONSE = 3,
    FORCE_DISCONNECT = 4,
    SUBSCRIBE_RESPONSE = 5,
    UNSUBSCRIBE_RESPONSE = 6,
    RECOVERY_PERMISSION_RESPONSE = 7,
    RECOVERY_RESPONSE = 8,
    CONFIGURATION_RESPONSE = 9,
    // 10 is the server's log-line acknowledgement; the consumer builds nothing for it.
    SNAPSHOT_PERMISSION_RESPONSE = 11, // no printable name: prints as "11"
    SNAPSHOT_RESPONSE = 12,            // no printable name: prints as "12"
    HEARTBEAT = 15,
};

enum RecoveryType : int {
    NOT_RECOVERY = -1,
    RECOVERY_UPDATE = 0, // read by the recovery channel directly, never built into an object
    RECOVERY_COMPLETE = 1,
};

} // namespace ServerMessages

// The parsed form of one server message. Objects are built by `build` on the receiving channel's
// thread, which alone may still change them (the counts of what it received) while it holds
// the only reference. From then on they are handed between threads read-only, as
// std::shared_ptr<const ServerMessage>: every getter is const, so receivers pick the class from
// get_source() and get_type() and cast to a const class (std::dynamic_pointer_cast<const T>).
//
// Parsing never throws on bad input: a frame that is missing or too short is logged at ERROR by
// the frame reader that met it and `build` returns null. Frame numbers used by the classes are
// absolute indexes into the received multipart, header frame included. Frames beyond those a
// class reads are ignored, as are bytes beyond the width a fixed-size read needs.
class ServerMessage {
public:
    // Printable type names per source, filled once at library load.
    static const std::map<ServerMessages::StreamingType, std::string> STREAMING_TYPE_NAMES;
    static const std::map<ServerMessages::ControlType, std::string> CONTROL_TYPE_NAMES;
    static const std::map<ServerMessages::RecoveryType, std::string> RECOVERY_TYPE_NAMES;

    ServerMessage(ServerMessages::Source source, uint8_t version, uint8_t type, int64_t timestamp);
    virtual ~ServerMessage() = 0;

    ServerMessages::Source get_source() const { return source; }
    uint8_t get_type() const { return type; }
    // 1 selects the protocol-version-1 topic fields of the data record.
    uint8_t get_version() const { return version; }
    // Server send time in nanoseconds since the epoch; construction time for a local message.
    int64_t get_timestamp() const { return timestamp; }

    // Fills the object from a multipart whose header is already parsed. Takes version, type and
    // time stamp from the header, then reads the class's frames in order and stops at the first
    // that cannot be read, returning false (earlier fields may then be filled).
    virtual bool parse(const MsgHeader& header, zmq::multipart_t& message);
    // Debug text of the fields, each subclass appending its own to its base's.
    virtual std::string members_string() const;

    // The parsed message of the class for the source and header type, or null for a missing or
    // malformed header, a type the source does not build, or a frame that does not read. Never
    // changes the multipart, except that a snapshot update takes over the bytes of its frame 4.
    // Throws only when ZeroMQ itself fails to move those bytes (zmq::error_t).
    static std::shared_ptr<ServerMessage> build(zmq::multipart_t& message,
                                                ServerMessages::Source source);

    // 1 for STREAMING and RECOVERY, 0 for every other value.
    static unsigned get_header_frame_index(ServerMessages::Source source);
    // False, with an ERROR line, for a frame shorter than 9 bytes; longer frames are accepted and
    // the bytes after the ninth ignored.
    static bool parse_header_frame(MsgHeader& out, const zmq::message_t& frame);

    static std::shared_ptr<ServerMessage> build_control(const MsgHeader& header,
                                                        zmq::multipart_t& message);
    static std::shared_ptr<ServerMessage> build_streaming(const MsgHeader& header,
                                                          zmq::multipart_t& message);
    static std::shared_ptr<ServerMessage> build_recovery(const MsgHeader& header,
                                                         zmq::multipart_t& message);

    // A fresh T (its constructor without arguments) filled by its parse, or null when the parse
    // fails.
    template <class T>
    static std::shared_ptr<T> build_type(const MsgHeader& header, zmq::multipart_t& message)
    {
        auto built = std::make_shared<T>();
        if (!built->parse(header, message))
            return nullptr;
        return built;
    }

    // Name of the type for the source, the type in decimal where the source's map has no name,
    // "<Unknown Source>" for a source other than 0 to 2.
    static std::string to_string(unsigned char type, ServerMessages::Source source);
    // Name from the matching map, else the value in decimal.
    static std::string to_string(ServerMessages::StreamingType type);
    static std::string to_string(ServerMessages::ControlType type);
    static std::string to_string(ServerMessages::RecoveryType type);

protected:
    // Wall-clock nanoseconds since the epoch: the time stamp of a message made locally.
    static int64_t now_ns();

private:
    ServerMessages::Source source;
    uint8_t version;
    uint8_t type;
    int64_t timestamp;
};

// "{" + members_string() + " }"
std::ostream& operator<<(std::ostream& os, const ServerMessage& message);

// ---------------------------------------------------------------------------------------------
// Control channel. Frame 0 is the header; answers to requests carry the request id in frame 1
// (16 raw bytes), the response code in frame 2 and a response key in frame 3.

// A control answer that reports success or failure. The code is "OK" for success and an
// upper-case failure text otherwise; the key is free text for people that goes with it (the
// replay server sends "c_id:<connection id> | r_id:<request id>"), never parsed.
class ErrorableResponse : public ServerMessage {
public:
    explicit ErrorableResponse(uint8_t type);
    ErrorableResponse(uint8_t type, const std::string& code, const std::string& key);
    ~ErrorableResponse() override = 0;

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;

    // True unless the code is exactly the two bytes "OK".
    bool has_error() const;
    const std::string& get_response_code() const { return response_code; }
    const std::string& get_response_key() const { return response_key; }
    // "<code>: <key>", the text of a refusal as the application is told it.
    std::string refusal_text() const { return response_code + ": " + response_key; }

private:
    std::string response_code;
    std::string response_key;
};

// Type 0: [header][request id][code][key]
class LoginResponse : public ErrorableResponse {
public:
    LoginResponse();
    explicit LoginResponse(boost::uuids::uuid request_id);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }

private:
    boost::uuids::uuid request_id;
};

// Type 1: [header][request id][code][key]
class LogoutResponse : public ErrorableResponse {
public:
    LogoutResponse();
    explicit LogoutResponse(boost::uuids::uuid request_id);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }

private:
    boost::uuids::uuid request_id;
};

// Type 2, one per publisher port that will carry the topic:
//   [header][request id][code][key][topic][port, "OK" only][IV, "OK" only][one-time topic, "OK" only]
// The port is a uint16 in host byte order. From the live service the one-time topic is cipher
// text under the session key and the IV; the replay server sends an empty IV and plain text.
class SubscribePermissionResponse : public ErrorableResponse {
public:
    SubscribePermissionResponse();
    SubscribePermissionResponse(boost::uuids::uuid request_id, const std::string& topic,
                                uint16_t port, const std::string& identity,
                                const std::vector<unsigned char>& iv,
                                const std::vector<unsigned char>& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    // Frames every answer has; false without a log of its own for fewer than 5 frames.
    bool parse_always(const MsgHeader& header, const zmq::multipart_t& message);
    // Frames only an "OK" answer has.
    bool parse_on_no_error(const MsgHeader& header, const zmq::multipart_t& message);

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_topic() const { return topic; }
    uint16_t get_port() const { return port; }
    // Carried by no frame: empty after parse.
    const std::string& get_identity() const { return identity; }
    const std::vector<unsigned char>& get_iv() const { return iv; }
    const std::vector<unsigned char>& get_one_time_topic() const { return one_time_topic; }

private:
    boost::uuids::uuid request_id;
    std::string topic;
    uint16_t port = 0;
    std::string identity;
    std::vector<unsigned char> iv;
    std::vector<unsigned char> one_time_topic;
};

// Type 3, the general answer to a request: [header][request id][code][key]
class RequestResponse : public ErrorableResponse {
public:
    // The one failure code the consumer compares with rather than only passing on: the request
    // reached a server that knows no connection for it.
    static const std::string REQUEST_FAIL_NO_CONNECTION;

    RequestResponse();
    explicit RequestResponse(boost::uuids::uuid request_id);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }

private:
    boost::uuids::uuid request_id;
};

// Type 5, sent once every port has taken the subscription:
//   [header][one-time topic][code][key][topic]
class SubscribeResponse : public ErrorableResponse {
public:
    SubscribeResponse();
    SubscribeResponse(const std::string& topic, const std::string& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    const std::string& get_topic() const { return topic; }
    const std::string& get_one_time_topic() const { return one_time_topic; }

private:
    std::string topic;
    std::string one_time_topic;
};

// Type 6: [header][one-time topic][code][key][topic]
class UnsubscribeResponse : public ErrorableResponse {
public:
    UnsubscribeResponse();
    UnsubscribeResponse(const std::string& topic, const std::string& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    const std::string& get_topic() const { return topic; }
    const std::string& get_one_time_topic() const { return one_time_topic; }

private:
    std::string topic;
    std::string one_time_topic;
};

// Type 7: [header][request id][code][key][topic][IV, "OK" only][one-time topic, "OK" only]
class RecoveryPermissionResponse : public ErrorableResponse {
public:
    RecoveryPermissionResponse();
    RecoveryPermissionResponse(boost::uuids::uuid request_id, const std::string& topic,
                               const std::vector<unsigned char>& iv,
                               const std::vector<unsigned char>& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    bool parse_always(const MsgHeader& header, const zmq::multipart_t& message);
    bool parse_on_no_error(const MsgHeader& header, const zmq::multipart_t& message);

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_topic() const { return topic; }
    const std::vector<unsigned char>& get_iv() const { return iv; }
    const std::vector<unsigned char>& get_one_time_topic() const { return one_time_topic; }

private:
    boost::uuids::uuid request_id;
    std::string topic;
    std::vector<unsigned char> iv;
    std::vector<unsigned char> one_time_topic;
};

// Type 8: [header][request id][code][key][topic]
class RecoveryResponse : public ErrorableResponse {
public:
    RecoveryResponse();
    RecoveryResponse(boost::uuids::uuid request_id, const std::string& topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_topic() const { return topic; }

private:
    boost::uuids::uuid request_id;
    std::string topic;
};

// Type 9: [header][request id][code][key][description][file contents, "OK" only]
class ConfigurationResponse : public ErrorableResponse {
public:
    ConfigurationResponse();
    ConfigurationResponse(boost::uuids::uuid request_id, const std::string& description,
                          const std::string& text);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    bool parse_always(const MsgHeader& header, const zmq::multipart_t& message);
    bool parse_on_no_error(const MsgHeader& header, const zmq::multipart_t& message);

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_description() const { return description; }
    const std::string& get_text() const { return text; }

private:
    boost::uuids::uuid request_id;
    std::string description;
    std::string text;
};

// Type 11: [header][request id][code][key][topic][IV, "OK" only][one-time topic, "OK" only]
class SnapshotPermissionResponse : public ErrorableResponse {
public:
    SnapshotPermissionResponse();
    SnapshotPermissionResponse(boost::uuids::uuid request_id, const std::string& topic,
                               const std::vector<unsigned char>& iv,
                               const std::vector<unsigned char>& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    bool parse_always(const MsgHeader& header, const zmq::multipart_t& message);
    bool parse_on_no_error(const MsgHeader& header, const zmq::multipart_t& message);

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_topic() const { return topic; }
    const std::vector<unsigned char>& get_iv() const { return iv; }
    const std::vector<unsigned char>& get_one_time_topic() const { return one_time_topic; }

private:
    boost::uuids::uuid request_id;
    std::string topic;
    std::vector<unsigned char> iv;
    std::vector<unsigned char> one_time_topic;
};

// Type 12: [header][request id][code][key][topic]
class SnapshotResponse : public ErrorableResponse {
public:
    SnapshotResponse();
    SnapshotResponse(boost::uuids::uuid request_id, const std::string& topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_topic() const { return topic; }

private:
    boost::uuids::uuid request_id;
    std::string topic;
};

// Type 4, unsolicited: [header][reason]. The engine also makes one itself when renewing its
// login fails, and handles it like a received one.
class ForceDisconnect : public ServerMessage {
public:
    ForceDisconnect();
    explicit ForceDisconnect(const std::string& reason);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    const std::string& get_reason() const { return reason; }

private:
    std::string reason;
};

// Type 15, the answer to a heartbeat request: [header][request id]. The timed-out flag never
// comes from the wire: it is set only on the heartbeat the control channel makes itself when
// the server stayed silent past the heartbeat time-out.
class Heartbeat : public ServerMessage {
public:
    Heartbeat();
    explicit Heartbeat(bool timed_out);
    Heartbeat(boost::uuids::uuid request_id, bool timed_out);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    boost::uuids::uuid get_request_id() const { return request_id; }
    bool timed_out() const { return is_timed_out; }

private:
    boost::uuids::uuid request_id;
    bool is_timed_out = false;
};

// ---------------------------------------------------------------------------------------------
// Streaming, snapshot and recovery channels. Frame 0 is a topic, frame 1 the header.
//
// An id-prefixed topic (snapshot update subject, out-of-band snapshot topic, recovery update
// topic) is a 36-character UUID text, one separator byte, then the real topic; its readers need
// more than 36 bytes and take the topic from byte 37 on.

class MessageWithTopic : public ServerMessage {
public:
    MessageWithTopic(ServerMessages::Source source, uint8_t type);
    MessageWithTopic(ServerMessages::Source source, uint8_t version, uint8_t type,
                     int64_t timestamp, const std::string& topic);
    ~MessageWithTopic() override = 0;

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    // Frame 0.
    const std::string& get_topic() const { return topic; }

private:
    std::string topic;
};

// Streaming type 1: [topic][header][request id][subject][encoded market-data message]
// The market-data bytes stay in the ZeroMQ message that carried them: parse moves frame 4 into
// the object (the frame in the multipart becomes empty), so no copy is made.
class SnapshotUpdate : public MessageWithTopic {
public:
    SnapshotUpdate();
    // Takes over the message's bytes; the argument is left empty.
    SnapshotUpdate(boost::uuids::uuid request_id, const std::string& subject,
                   zmq::message_t&& message);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_subject() const { return subject; }
    const zmq::message_t& get_message_binary() const { return message_binary; }
    zmq::message_t& get_message_binary() { return message_binary; }

private:
    boost::uuids::uuid request_id;
    std::string subject;
    zmq::message_t message_binary;
};

// The message that ends a snapshot, successfully or not:
//   [topic][header][request id][one-time topic][type-specific frame 4]
// The actual count is what the receiving channel counted for the one-time topic; it is set
// before the object is shared (a shared message is const) and never printed.
class FinalSnapshotMessage : public MessageWithTopic {
public:
    explicit FinalSnapshotMessage(uint8_t type);
    FinalSnapshotMessage(uint8_t type, boost::uuids::uuid request_id,
                         const std::string& one_time_topic);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;

    boost::uuids::uuid get_request_id() const { return request_id; }
    const std::string& get_one_time_topic() const { return one_time_topic; }
    uint32_t get_actual_message_count() const { return actual_message_count; }
    void set_actual_message_count(uint32_t count) { actual_message_count = count; }

private:
    boost::uuids::uuid request_id;
    std::string one_time_topic;
    uint32_t actual_message_count = 0;
};

// Streaming type 2; frame 4 is the server's image count, uint32 in host byte order.
class SnapshotComplete : public FinalSnapshotMessage {
public:
    SnapshotComplete();
    SnapshotComplete(boost::uuids::uuid request_id, const std::string& one_time_topic,
                     uint32_t message_count);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    uint32_t get_message_count() const { return message_count; }

private:
    uint32_t message_count = 0;
};

// Streaming type 3; frame 4 is the error text. The engine also makes one itself when a
// snapshot request times out.
class SnapshotError : public FinalSnapshotMessage {
public:
    SnapshotError();
    SnapshotError(boost::uuids::uuid request_id, const std::string& one_time_topic,
                  const std::string& error_message);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;
    const std::string& get_error_message() const { return error_message; }

private:
    std::string error_message;
};

// Recovery type 1: [recovery id][header][expected message count, uint32 host byte order]
// Frame 0 must be exactly a 36-character UUID text (hex digits of either case, hyphens at 8,
// 13, 18 and 23): the id under which the recovery channel counted the updates.
class RecoveryComplete : public MessageWithTopic {
public:
    RecoveryComplete();
    RecoveryComplete(const std::string& topic, uint32_t expected_message_count);

    bool parse(const MsgHeader& header, zmq::multipart_t& message) override;
    std::string members_string() const override;

    uint32_t get_expected_message_count() const { return expected_message_count; }
    uint32_t get_actual_message_count() const { return actual_message_count; }
    void set_actual_message_count(uint32_t count) { actual_message_count = count; }
    bool received_all_messages() const { return actual_message_count == expected_message_count; }

private:
    uint32_t expected_message_count = 0;
    uint32_t actual_message_count = 0;
};

} // namespace Korvane::Datafeed
