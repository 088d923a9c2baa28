// A client's control request as the replay server reads it off its control ROUTER.
//
// A request arrives as four frames (more are ignored):
//   [0 connection id: the client's 16-byte routing id]
//   [1 request id: 16 bytes, echoed in every answer]
//   [2 IV: 16 bytes for an encrypted body, empty in clear]
//   [3 JSON body: AES-256-CBC cipher text, or the JSON text in clear]
// Decoding never throws on bad input: a body that does not pass its checks is logged at ERROR
// and the readers return null.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <rapidjson/fwd.h>
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zmq {
class multipart_t;
}

namespace qmx {

class EncryptionWrapper;

class ToolkitMessage {
public:
    // Frame indexes of a request as the ROUTER delivers it.
    static constexpr uint16_t CONNECTION_ID_FRAME = 0;
    static constexpr uint16_t REQ_ID_FRAME = 1;
    static constexpr uint16_t IV_FRAME = 2;
    static constexpr uint16_t ENCRYPTED_DATA_FRAME = 3;
    static constexpr uint16_t FRAME_COUNT = 4; // least number of frames of a request

    // Message types, selected by the body's "message_type".
    static constexpr uint8_t LOGIN_REQUEST = 0;
    static constexpr uint8_t LOGOUT_REQUEST = 1;
    static constexpr uint8_t SUBSCRIBE_REQUEST = 2;
    static constexpr uint8_t UNSUBSCRIBE_REQUEST = 3;
    static constexpr uint8_t TIME_RECOVERY_REQUEST = 4;
    static constexpr uint8_t SEQ_RECOVERY_REQUEST = 5; // never produced by decoding
    static constexpr uint8_t CONFIGURATION_REQUEST = 6;
    static constexpr uint8_t LOG_LINE_REQUEST = 7; // never produced by decoding
    static constexpr uint8_t SNAPSHOT_REQUEST = 8;
    static constexpr uint8_t HEARTBEAT = 15;
    static constexpr uint8_t INVALID = 255;

    // Largest age of a request's time stamp; a stale request may be a replay of an old one.
    static constexpr int64_t MAX_AGE_MICROSECONDS = 30000000;

    // Copies both ids; the type stays INVALID until a body decodes. A failure of ZeroMQ to copy
    // the request-id frame throws zmq::error_t.
    ToolkitMessage(const boost::uuids::uuid& connection_id, const zmq::message_t& request_id);
    ~ToolkitMessage();

    // Owns its parsed document and a ZeroMQ message; neither copies safely by value.
    ToolkitMessage(const ToolkitMessage&) = delete;
    ToolkitMessage& operator=(const ToolkitMessage&) = delete;

    // Parses and checks a request body: a JSON object with an unsigned 32-bit
    // "protocol_version", string "message_type" and "message_timestamp" (ISO basic UTC,
    // at most 30 s old; any time ahead passes) and the members its type requires. True when it
    // is a valid request; on false one ERROR line quotes the body.
    bool decode_json_string(const std::string& json_string);

    // The named member of the body when it is a JSON string (up to a first NUL), else "".
    std::string get_value(const std::string& name) const;

    const boost::uuids::uuid& connection_id() const { return m_connection_id; }
    uint8_t protocol_version() const { return m_protocol_version; }
    uint8_t message_type() const { return m_message_type; }
    uint64_t timestamp() const { return m_timestamp; }
    // A copy of the kept request-id frame; the message keeps its own.
    void get_request_id(zmq::message_t& out) const;

private:
    boost::uuids::uuid m_connection_id;
    std::unique_ptr<rapidjson::Document> m_document;
    uint8_t m_protocol_version = 0;
    uint8_t m_message_type = INVALID;
    // Kept for a request's time stamp; decoding checks the stamp but does not store it.
    uint64_t m_timestamp = 0;
    zmq::message_t m_request_id;
};

// The readers of a request, all static.
class ToolkitMessageFactory {
public:
    ToolkitMessageFactory() = delete;

    // Copies the 16 bytes of frame frame_id into id. A frame of another size, or a missing
    // frame, is refused with a WARN line and false; id is then unchanged.
    static bool read_guid(const zmq::multipart_t& message, boost::uuids::uuid& id,
                          uint16_t frame_id);
    static bool read_connection_id(const zmq::multipart_t& message,
                                   boost::uuids::uuid& connection_id);
    static bool read_request_id(const zmq::multipart_t& message, boost::uuids::uuid& request_id);

    // The clear-text reader: frame 3 is the JSON text, frame 2 is not read. Null for fewer
    // than 4 frames or a body that does not decode to a known type.
    static std::unique_ptr<ToolkitMessage> read_toolkit_message(
        const zmq::multipart_t& message, const zmq::message_t& request_id,
        const boost::uuids::uuid& connection_id);
    // The encrypted reader: frame 2 is the IV, frame 3 the cipher text under the wrapper's key.
    static std::unique_ptr<ToolkitMessage> read_toolkit_message(
        const zmq::multipart_t& message, const zmq::message_t& request_id,
        const EncryptionWrapper& wrapper, const boost::uuids::uuid& connection_id);

    // The decrypted text; a failure is logged at ERROR and yields what the wrapper left (empty
    // text), which then fails to decode.
    static std::string decrypt_message(const EncryptionWrapper& wrapper,
                                       const std::vector<uint8_t>& initialization_vector,
                                       const std::vector<uint8_t>& message);
};

// Reads a member of a JSON object into out; true when the object has a member of exactly that
// name of the matching JSON type, out unchanged otherwise. Only the string case exists: the
// text is taken up to its first NUL character.
template <class T>
bool read_json_value(const rapidjson::Value& object, const std::string& name, T& out);

template <>
bool read_json_value<std::string>(const rapidjson::Value& object, const std::string& name,
                                  std::string& out);

} // namespace qmx
