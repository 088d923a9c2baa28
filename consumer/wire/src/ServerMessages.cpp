/*
 * Decodes multipart messages from the control, streaming and recovery channels into typed
 * ServerMessage objects and renders them as log text. build finds the header frame (frame 0 on
 * control, frame 1 elsewhere), splits its first byte into version and type and its next eight
 * bytes into a big-endian timestamp, then picks the concrete class by source and type and hands
 * the message to build_type. Each parse calls its base class's parse before reading its own frames
 * by absolute index, so the chain stops at the first false. members_string follows the same
 * base-first order to build the text operator<< prints.
 */
#include "private/ServerMessages.h"

#include "EncryptionWrapper.h"
#include "vorn_log.h"

#include <boost/core/demangle.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstring>
#include <ostream>
#include <typeinfo>

namespace Korvane::Datafeed {

namespace {

using namespace ServerMessages;

// Success is this exact text in a response-code frame; any other text is a failure code.
const std::string NO_ERR = "OK";
// The request id of a message that answers no request.
const boost::uuids::uuid NIL_UUID = {};

// One byte holding version and type plus an eight-byte timestamp; parse_header_frame rejects a
// shorter header frame and ignores any bytes past this.
constexpr size_t HEADER_SIZE = 9;

// Frame readers. Each takes an absolute frame index, logs at ERROR what it could not read and
// leaves its output unchanged on failure, so a parse can stop at the first false.

bool index_within_bounds(const zmq::multipart_t& message, unsigned long index)
{
    // Frames count from 0, so a five-frame message accepts indexes 0 to 4 and rejects 5.
    if (index < message.size())
        return true;
    VORN_ERROR("Index " << index << " is out of bounds for message of size " << message.size());
    return false;
}

// Fixed-width values: the first sizeof(T) bytes of the frame, further bytes ignored. The
// integers are the protocol's host-byte-order fields (counts and ports), so no swap is done.
template <class T>
bool read_fixed(const zmq::multipart_t& message, unsigned long index, T& out)
{
    if (!index_within_bounds(message, index))
        return false;
    const zmq::message_t& frame = message[index];
    // A longer frame passes: a four-byte frame read as uint16_t yields only its first two bytes,
    // and a uuid frame with trailing bytes yields its first 16.
    if (frame.size() < sizeof(T)) {
        VORN_ERROR("Size of type " << boost::core::demangle(typeid(T).name()) << " ("
                                   << sizeof(T) << ") is larger than size of frame " << index
                                   << " (" << frame.size() << ")");
        return false;
    }
    // A byte copy rather than a pointer cast keeps the read valid whatever the alignment of the
    // frame's buffer.
    std::memcpy(&out, frame.data(), sizeof(T));
    return true;
}

bool read_frame(const zmq::multipart_t& message, unsigned long index, boost::uuids::uuid& out)
{
    // RFC 4122 byte order: the 16 bytes as they appear in the id's text.
    return read_fixed(message, index, out);
}

bool read_frame(const zmq::multipart_t& message, unsigned long index, uint32_t& out)
{
    return read_fixed(message, index, out);
}

bool read_frame(const zmq::multipart_t& message, unsigned long index, uint16_t& out)
{
    return read_fixed(message, index, out);
}

// Text frames are taken whole: no terminator, any byte value, empty allowed.
bool read_frame(const zmq::multipart_t& message, unsigned long index, std::string& out)
{
    if (!index_within_bounds(message, index))
        return false;
    const zmq::message_t& frame = message[index];
    // The explicit length keeps embedded zero bytes and needs no terminator in the frame.
    out.assign(frame.data<char>(), frame.size());
    return true;
}

bool read_frame(const zmq::multipart_t& message, unsigned long index,
                std::vector<unsigned char>& out)
{
    if (!index_within_bounds(message, index))
        return false;
    const zmq::message_t& frame = message[index];
    const auto* bytes = frame.data<unsigned char>();
    // Copies the bytes, so the vector stays valid after the multipart is destroyed.
    out.assign(bytes, bytes + frame.size());
    return true;
}

std::string hex(const std::vector<unsigned char>& bytes)
{
    // Used only to show IV and one-time topic bytes in log text.
    return qmx::EncryptionWrapper::bytes_to_hex(bytes);
}

// Formats one log field as a blank, the name and the value in brackets: field("topic", "abc")
// gives " topic [abc]". The reserve counts the four added characters, the blank, the " [" pair and
// the closing bracket.
std::string field(const char* name, const std::string& value)
{
    std::string text;
    text.reserve(std::strlen(name) + value.size() + 4);
    text += ' ';
    text += name;
    text += " [";
    text += value;
    text += ']';
    return text;
}

std::string field(const char* name, const boost::uuids::uuid& id)
{
    // Shown in the 36-character hyphenated form.
    return field(name, boost::uuids::to_string(id));
}

// The IV and the one-time topic of a grant, two byte-vector frames in a row that only an "OK"
// answer carries.
bool read_iv_and_one_time_topic(const zmq::multipart_t& message, unsigned long iv_index,
                                std::vector<unsigned char>& iv,
                                std::vector<unsigned char>& one_time_topic)
{
    // The && reads frame iv_index + 1 only once the IV frame exists; if the second read fails, iv
    // is already filled while one_time_topic keeps its old value.
    return read_frame(message, iv_index, iv) && read_frame(message, iv_index + 1, one_time_topic);
}

std::string iv_and_one_time_topic_text(const std::vector<unsigned char>& iv,
                                       const std::vector<unsigned char>& one_time_topic)
{
    return field("iv", hex(iv)) + field("one time topic", hex(one_time_topic));
}

// Code and key, then the frames that every answer has, then only for "OK" the rest: a refusal
// needs no more than its first five frames.
template <class Response>
bool parse_in_two_stages(Response& response, const MsgHeader& header, zmq::multipart_t& message)
{
    // The base parse is named explicitly because Response::parse is the caller of this template,
    // and calling it again would recurse without end. Both steps must succeed before the response
    // code is looked at.
    if (!response.ErrorableResponse::parse(header, message) ||
        !response.parse_always(header, message))
        return false;
    // A refusal returns true here without reading further: a SubscribePermissionResponse with code
    // "DENIED" is complete at five frames, while one with "OK" also needs frames 5 to 7.
    return response.has_error() || response.parse_on_no_error(header, message);
}

bool is_hex_digit(char c)
{
    // ASCII hex digits in either case; no locale is consulted.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly the 8-4-4-4-12 text form: no braces, blanks or anything after it.
bool is_uuid_text(const std::string& text)
{
    // 36 is 32 hex digits plus four hyphens.
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Hyphens at 8, 13, 18 and 23 leave digit groups of 8, 4, 4, 4 and 12; every other
        // position must be a hex digit.
        const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i]))
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ServerMessage

const std::map<StreamingType, std::string> ServerMessage::STREAMING_TYPE_NAMES = {
    {NOT_STREAMING, "NOT_STREAMING"},
    {STREAMING_UPDATE, "STREAMING_UPDATE"},
    {SNAPSHOT_UPDATE, "SNAPSHOT_UPDATE"},
    {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {SNAPSHOT_ERROR, "SNAPSHOT_ERROR"},
};

const std::map<ControlType, std::string> ServerMessage::CONTROL_TYPE_NAMES = {
    {NOT_CONTROL, "NOT_CONTROL"},
    {LOGIN_RESPONSE, "LOGIN_RESPONSE"},
    {LOGOUT_RESPONSE, "LOGOUT_RESPONSE"},
    {SUBSCRIBE_PERMISSION_RESPONSE, "SUBSCRIBE_PERMISSION_RESPONSE"},
    {REQUEST_RESPONSE, "REQUEST_RESPONSE"},
    {FORCE_DISCONNECT, "FORCE_DISCONNECT"},
    {SUBSCRIBE_RESPONSE, "SUBSCRIBE_RESPONSE"},
    {UNSUBSCRIBE_RESPONSE, "UNSUBSCRIBE_RESPONSE"},
    {RECOVERY_PERMISSION_RESPONSE, "RECOVERY_PERMISSION_RESPONSE"},
    {RECOVERY_RESPONSE, "RECOVERY_RESPONSE"},
    {CONFIGURATION_RESPONSE, "CONFIGURATION_RESPONSE"},
    {HEARTBEAT, "HEARTBEAT"},
};

const std::map<RecoveryType, std::string> ServerMessage::RECOVERY_TYPE_NAMES = {
    {NOT_RECOVERY, "NOT_RECOVERY"},
    {RECOVERY_UPDATE, "RECOVERY_UPDATE"},
    {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
};

ServerMessage::ServerMessage(Source source, uint8_t version, uint8_t type, int64_t timestamp)
    : source(source), version(version), type(type), timestamp(timestamp)
{
}

ServerMessage::~ServerMessage() = default;

// Stamps messages built locally; a parsed message has this replaced by its header's timestamp in
// parse.
int64_t ServerMessage::now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies the header values over those set by the constructor and reads no frame, so every subclass
// can call it first and still report only its own frame failures.
bool ServerMessage::parse(const MsgHeader& header, zmq::multipart_t&)
{
    version = header.version;
    type = header.type;
    timestamp = header.timestamp;
    return true;
}

// First link of the members_string chain: each subclass appends its fields after this text, and
// operator<< wraps the whole in braces.
std::string ServerMessage::members_string() const
{
    std::string text = " version [" + std::to_string(version) + "]";
    switch (source) {
    case CONTROL:
        text += " control";
        break;
    case STREAMING:
        text += " streaming";
        break;
    case RECOVERY:
        text += " recovery";
        break;
    }
    // The type number is named through the enum of this message's own source.
    text += " type [" + to_string(type, source) + "]";
    text += " timestamp [" + std::to_string(timestamp) + "]";
    return text;
}

unsigned ServerMessage::get_header_frame_index(Source source)
{
    // Streaming and recovery messages put their topic in frame 0, which moves the header to frame
    // 1; control messages start with the header.
    return source == STREAMING || source == RECOVERY ? 1 : 0;
}

bool ServerMessage::parse_header_frame(MsgHeader& out, const zmq::message_t& frame)
{
    // Reading the bytes as unsigned lets the shifts below see values 0 to 255 with no sign
    // extension.
    const auto* bytes = frame.data<unsigned char>();
    size_t read = 0;
    // A frame of 1 to 8 bytes still sets version, type and a zero timestamp before failing, so out
    // is partly written; the log reports read as 1 then, and 0 for an empty frame.
    if (frame.size() >= 1) {
        // High nibble is the version, low nibble the type: a first byte of 0x1A gives version 1
        // and type 10.
        out.version = bytes[0] >> 4;
        out.type = bytes[0] & 0x0F;
        out.timestamp = 0;
        read = 1;
        if (frame.size() >= HEADER_SIZE) {
            // Most significant byte first; assembled unsigned so no bit reaches the sign early.
            uint64_t ns = 0;
            // Bytes 1 to 8 in order: 00 00 00 00 00 00 01 00 give 256.
            for (size_t i = 1; i < HEADER_SIZE; ++i) ns = (ns << 8) | bytes[i];
            out.timestamp = static_cast<int64_t>(ns);
            return true;
        }
    }
    VORN_ERROR("Received message with malformed header: frame length [" << frame.size()
                                                                        << "] read [" << read
                                                                        << "] expected to read ["
                                                                        << HEADER_SIZE << "]");
    return false;
}

// Returns null for any message it cannot decode; a missing or malformed header and an unknown
// control or recovery type are logged first.
std::shared_ptr<ServerMessage> ServerMessage::build(zmq::multipart_t& message, Source source)
{
    const unsigned header_index = get_header_frame_index(source);
    // Checked here because parse_header_frame takes a frame and cannot test the index itself.
    if (header_index >= message.size()) {
        VORN_ERROR("Received message without header: " << message.str());
        return nullptr;
    }
    MsgHeader header;
    // A malformed header has already been logged by parse_header_frame.
    if (!parse_header_frame(header, message[header_index]))
        return nullptr;
    // Any version is accepted: the frames of a type do not depend on it.
    switch (source) {
    case CONTROL:
        return build_control(header, message);
    case STREAMING:
        return build_streaming(header, message);
    case RECOVERY:
        return build_recovery(header, message);
    }
    // Reached for a source value the switch does not list.
    return nullptr;
}

std::shared_ptr<ServerMessage> ServerMessage::build_control(const MsgHeader& header,
                                                            zmq::multipart_t& message)
{
    // The type comes from four bits, so values 0 to 15 arrive; each listed value builds one class
    // and any other is logged and dropped.
    switch (header.type) {
    case LOGIN_RESPONSE:
        return build_type<LoginResponse>(header, message);
    case LOGOUT_RESPONSE:
        return build_type<LogoutResponse>(header, message);
    case SUBSCRIBE_PERMISSION_RESPONSE:
        return build_type<SubscribePermissionResponse>(header, message);
    case REQUEST_RESPONSE:
        return build_type<RequestResponse>(header, message);
    case FORCE_DISCONNECT:
        return build_type<ForceDisconnect>(header, message);
    case SUBSCRIBE_RESPONSE:
        return build_type<SubscribeResponse>(header, message);
    case UNSUBSCRIBE_RESPONSE:
        return build_type<UnsubscribeResponse>(header, message);
    case RECOVERY_PERMISSION_RESPONSE:
        return build_type<RecoveryPermissionResponse>(header, message);
    case RECOVERY_RESPONSE:
        return build_type<RecoveryResponse>(header, message);
    case CONFIGURATION_RESPONSE:
        return build_type<ConfigurationResponse>(header, message);
    case SNAPSHOT_PERMISSION_RESPONSE:
        return build_type<SnapshotPermissionResponse>(header, message);
    case SNAPSHOT_RESPONSE:
        return build_type<SnapshotResponse>(header, message);
    case HEARTBEAT:
        return build_type<Heartbeat>(header, message);
    }
    // The cast prints the type as a number; a uint8_t on its own would stream as a character.
    VORN_ERROR("Received control message with unknown type " << unsigned(header.type));
    return nullptr;
}

std::shared_ptr<ServerMessage> ServerMessage::build_streaming(const MsgHeader& header,
                                                              zmq::multipart_t& message)
{
    switch (header.type) {
    case SNAPSHOT_UPDATE:
        return build_type<SnapshotUpdate>(header, message);
    case SNAPSHOT_COMPLETE:
        return build_type<SnapshotComplete>(header, message);
    case SNAPSHOT_ERROR:
        return build_type<SnapshotError>(header, message);
    }
    // Market-data updates (type 0) are decoded by the worker straight from their frames; other
    // types are not sent on these channels. Both are dropped without noise.
    return nullptr;
}

std::shared_ptr<ServerMessage> ServerMessage::build_recovery(const MsgHeader& header,
                                                             zmq::multipart_t& message)
{
    // RECOVERY_COMPLETE is the only recovery type built; all others are logged and dropped.
    if (header.type == RECOVERY_COMPLETE)
        return build_type<RecoveryComplete>(header, message);
    VORN_ERROR("Received recovery message with unknown type " << unsigned(header.type));
    return nullptr;
}

std::string ServerMessage::to_string(unsigned char type, Source source)
{
    // The same four-bit value names different types per channel, so the source picks which enum it
    // is cast to; to_string(3, CONTROL) and to_string(3, STREAMING) look up different tables.
    switch (source) {
    case CONTROL:
        return to_string(static_cast<ControlType>(type));
    case RECOVERY:
        return to_string(static_cast<RecoveryType>(type));
    case STREAMING:
        return to_string(static_cast<StreamingType>(type));
    }
    return "<Unknown Source>";
}

namespace {
template <class Enum>
std::string name_or_number(const std::map<Enum, std::string>& names, Enum value)
{
    const auto it = names.find(value);
    // An unnamed value prints as its decimal number, so a type missing from its table still shows
    // in logs.
    return it != names.end() ? it->second : std::to_string(static_cast<int>(value));
}
} // namespace

std::string ServerMessage::to_string(StreamingType type)
{
    return name_or_number(STREAMING_TYPE_NAMES, type);
}

std::string ServerMessage::to_string(ControlType type)
{
    return name_or_number(CONTROL_TYPE_NAMES, type);
}

std::string ServerMessage::to_string(RecoveryType type)
{
    return name_or_number(RECOVERY_TYPE_NAMES, type);
}

std::ostream& operator<<(std::ostream& os, const ServerMessage& message)
{
    // Every field starts with a blank, giving text such as "{ version [1] control type [HEARTBEAT]
    // timestamp [...] request id [...] timed out [0] }".
    return os << "{" << message.members_string() << " }";
}

// ---------------------------------------------------------------------------------------------
// Control channel

ErrorableResponse::ErrorableResponse(uint8_t type) : ServerMessage(CONTROL, 1, type, now_ns())
{
}

// Locally built answers take version 1 and the current time, as the one-argument constructor does.
ErrorableResponse::ErrorableResponse(uint8_t type, const std::string& code, const std::string& key)
    : ServerMessage(CONTROL, 1, type, now_ns()), response_code(code), response_key(key)
{
}

ErrorableResponse::~ErrorableResponse() = default;

bool ErrorableResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frame 0 is the header; frames 2 and 3 carry code and key in every answer built on this
    // class, leaving frame 1 and frames from 4 on to each subclass.
    return ServerMessage::parse(header, message) && read_frame(message, 2, response_code) &&
           read_frame(message, 3, response_key);
}

std::string ErrorableResponse::members_string() const
{
    return ServerMessage::members_string() + field("response code", response_code) +
           field("response key", response_key);
}

bool ErrorableResponse::has_error() const
{
    // Only the exact text "OK" is success: an empty code or "ok" counts as an error.
    return response_code != NO_ERR;
}

LoginResponse::LoginResponse() : LoginResponse(NIL_UUID) {}

LoginResponse::LoginResponse(boost::uuids::uuid request_id)
    : ErrorableResponse(LOGIN_RESPONSE), request_id(request_id)
{
}

bool LoginResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frames 2 and 3 are read first, so request_id is only taken from a message of at least four
    // frames.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, request_id);
}

std::string LoginResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("request id", request_id);
}

LogoutResponse::LogoutResponse() : LogoutResponse(NIL_UUID) {}

LogoutResponse::LogoutResponse(boost::uuids::uuid request_id)
    : ErrorableResponse(LOGOUT_RESPONSE), request_id(request_id)
{
}

bool LogoutResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Same frames as LoginResponse: code and key at 2 and 3, request id at 1.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, request_id);
}

std::string LogoutResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("request id", request_id);
}

SubscribePermissionResponse::SubscribePermissionResponse()
    : ErrorableResponse(SUBSCRIBE_PERMISSION_RESPONSE), request_id(NIL_UUID)
{
}

SubscribePermissionResponse::SubscribePermissionResponse(
    boost::uuids::uuid request_id, const std::string& topic, uint16_t port,
    const std::string& identity, const std::vector<unsigned char>& iv,
    const std::vector<unsigned char>& one_time_topic)
    : ErrorableResponse(SUBSCRIBE_PERMISSION_RESPONSE), request_id(request_id), topic(topic),
      port(port), identity(identity), iv(iv), one_time_topic(one_time_topic)
{
}

bool SubscribePermissionResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    return parse_in_two_stages(*this, header, message);
}

bool SubscribePermissionResponse::parse_always(const MsgHeader&, const zmq::multipart_t& message)
{
    // Reading code and key has already logged a multipart of fewer than 4 frames; one of exactly
    // 4 is refused here without a line of its own.
    if (message.size() < 5)
        return false;
    // Frame 1 is the request id and frame 4 the subscribed topic, present in grants and refusals
    // alike.
    return read_frame(message, 1, request_id) && read_frame(message, 4, topic);
}

bool SubscribePermissionResponse::parse_on_no_error(const MsgHeader&,
                                                    const zmq::multipart_t& message)
{
    // Frame 5 is the port, a host-order uint16_t from its first two bytes, followed by IV at 6 and
    // one-time topic at 7, so a grant has at least eight frames.
    return read_frame(message, 5, port) &&
           read_iv_and_one_time_topic(message, 6, iv, one_time_topic);
}

std::string SubscribePermissionResponse::members_string() const
{
    std::string text = ErrorableResponse::members_string() + field("request id", request_id) +
                       field("subscribed topic", topic);
    // A refusal leaves port, iv and one_time_topic as constructed, so they are left out of the
    // text.
    if (!has_error())
        text += field("port", std::to_string(port)) +
                iv_and_one_time_topic_text(iv, one_time_topic);
    return text;
}

const std::string RequestResponse::REQUEST_FAIL_NO_CONNECTION = "REQUEST_FAIL_NO_CONNECTION";

RequestResponse::RequestResponse() : RequestResponse(NIL_UUID) {}

RequestResponse::RequestResponse(boost::uuids::uuid request_id)
    : ErrorableResponse(REQUEST_RESPONSE), request_id(request_id)
{
}

bool RequestResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Request id at 1; this answer carries nothing beyond code and key.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, request_id);
}

std::string RequestResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("request id", request_id);
}

SubscribeResponse::SubscribeResponse() : ErrorableResponse(SUBSCRIBE_RESPONSE) {}

SubscribeResponse::SubscribeResponse(const std::string& topic, const std::string& one_time_topic)
    : ErrorableResponse(SUBSCRIBE_RESPONSE), topic(topic), one_time_topic(one_time_topic)
{
}

bool SubscribeResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Here frame 1 is the one-time topic rather than a request id and frame 4 the topic; both are
    // read whatever the response code.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, one_time_topic) &&
           read_frame(message, 4, topic);
}

std::string SubscribeResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("topic", topic) +
           field("one time topic", one_time_topic);
}

UnsubscribeResponse::UnsubscribeResponse() : ErrorableResponse(UNSUBSCRIBE_RESPONSE) {}

UnsubscribeResponse::UnsubscribeResponse(const std::string& topic,
                                         const std::string& one_time_topic)
    : ErrorableResponse(UNSUBSCRIBE_RESPONSE), topic(topic), one_time_topic(one_time_topic)
{
}

bool UnsubscribeResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Same frame layout as SubscribeResponse: one-time topic at 1, topic at 4.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, one_time_topic) &&
           read_frame(message, 4, topic);
}

std::string UnsubscribeResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("topic", topic) +
           field("one time topic", one_time_topic);
}

RecoveryPermissionResponse::RecoveryPermissionResponse()
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE), request_id(NIL_UUID)
{
}

RecoveryPermissionResponse::RecoveryPermissionResponse(
    boost::uuids::uuid request_id, const std::string& topic, const std::vector<unsigned char>& iv,
    const std::vector<unsigned char>& one_time_topic)
    : ErrorableResponse(RECOVERY_PERMISSION_RESPONSE), request_id(request_id), topic(topic),
      iv(iv), one_time_topic(one_time_topic)
{
}

bool RecoveryPermissionResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    return parse_in_two_stages(*this, header, message);
}

bool RecoveryPermissionResponse::parse_always(const MsgHeader&, const zmq::multipart_t& message)
{
    // No size check precedes these reads: a four-frame message fails at index 4 inside read_frame,
    // which logs it.
    return read_frame(message, 1, request_id) && read_frame(message, 4, topic);
}

bool RecoveryPermissionResponse::parse_on_no_error(const MsgHeader&,
                                                   const zmq::multipart_t& message)
{
    // This grant has no port, so IV and one-time topic sit at frames 5 and 6.
    return read_iv_and_one_time_topic(message, 5, iv, one_time_topic);
}

std::string RecoveryPermissionResponse::members_string() const
{
    std::string text = ErrorableResponse::members_string() + field("request id", request_id) +
                       field("topic", topic);
    if (!has_error())
        text += iv_and_one_time_topic_text(iv, one_time_topic);
    return text;
}

RecoveryResponse::RecoveryResponse() : RecoveryResponse(NIL_UUID, std::string()) {}

RecoveryResponse::RecoveryResponse(boost::uuids::uuid request_id, const std::string& topic)
    : ErrorableResponse(RECOVERY_RESPONSE), request_id(request_id), topic(topic)
{
}

bool RecoveryResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Code and key at 2 and 3, then request id at 1 and topic at 4, all read whatever the code
    // says.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, request_id) &&
           read_frame(message, 4, topic);
}

std::string RecoveryResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("request id", request_id) +
           field("topic", topic);
}

ConfigurationResponse::ConfigurationResponse()
    : ConfigurationResponse(NIL_UUID, std::string(), std::string())
{
}

ConfigurationResponse::ConfigurationResponse(boost::uuids::uuid request_id,
                                             const std::string& description,
                                             const std::string& text)
    : ErrorableResponse(CONFIGURATION_RESPONSE), request_id(request_id), description(description),
      text(text)
{
}

bool ConfigurationResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    return parse_in_two_stages(*this, header, message);
}

bool ConfigurationResponse::parse_always(const MsgHeader&, const zmq::multipart_t& message)
{
    // The description at frame 4 is present in refusals as well as in grants.
    return read_frame(message, 1, request_id) && read_frame(message, 4, description);
}

bool ConfigurationResponse::parse_on_no_error(const MsgHeader&, const zmq::multipart_t& message)
{
    // Only an "OK" answer carries the configuration text, at frame 5.
    return read_frame(message, 5, text);
}

std::string ConfigurationResponse::members_string() const
{
    std::string result = ErrorableResponse::members_string() + field("request id", request_id) +
                         field("description", description);
    if (!has_error())
        result += field("text", text);
    return result;
}

SnapshotPermissionResponse::SnapshotPermissionResponse()
    : ErrorableResponse(SNAPSHOT_PERMISSION_RESPONSE), request_id(NIL_UUID)
{
}

SnapshotPermissionResponse::SnapshotPermissionResponse(
    boost::uuids::uuid request_id, const std::string& topic, const std::vector<unsigned char>& iv,
    const std::vector<unsigned char>& one_time_topic)
    : ErrorableResponse(SNAPSHOT_PERMISSION_RESPONSE), request_id(request_id), topic(topic),
      iv(iv), one_time_topic(one_time_topic)
{
}

bool SnapshotPermissionResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    return parse_in_two_stages(*this, header, message);
}

bool SnapshotPermissionResponse::parse_always(const MsgHeader&, const zmq::multipart_t& message)
{
    // Same layout as RecoveryPermissionResponse: request id at 1 and topic at 4, then for "OK" IV
    // and one-time topic at 5 and 6.
    return read_frame(message, 1, request_id) && read_frame(message, 4, topic);
}

bool SnapshotPermissionResponse::parse_on_no_error(const MsgHeader&,
                                                   const zmq::multipart_t& message)
{
    return read_iv_and_one_time_topic(message, 5, iv, one_time_topic);
}

std::string SnapshotPermissionResponse::members_string() const
{
    std::string text = ErrorableResponse::members_string() + field("request id", request_id) +
                       field("topic", topic);
    if (!has_error())
        text += iv_and_one_time_topic_text(iv, one_time_topic);
    return text;
}

SnapshotResponse::SnapshotResponse() : SnapshotResponse(NIL_UUID, std::string()) {}

SnapshotResponse::SnapshotResponse(boost::uuids::uuid request_id, const std::string& topic)
    : ErrorableResponse(SNAPSHOT_RESPONSE), request_id(request_id), topic(topic)
{
}

bool SnapshotResponse::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frame layout as RecoveryResponse, read in full whatever the code.
    return ErrorableResponse::parse(header, message) && read_frame(message, 1, request_id) &&
           read_frame(message, 4, topic);
}

std::string SnapshotResponse::members_string() const
{
    return ErrorableResponse::members_string() + field("request id", request_id) +
           field("topic", topic);
}

ForceDisconnect::ForceDisconnect() : ForceDisconnect(std::string()) {}

ForceDisconnect::ForceDisconnect(const std::string& reason)
    : ServerMessage(CONTROL, 1, FORCE_DISCONNECT, now_ns()), reason(reason)
{
}

bool ForceDisconnect::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Has no response code, so frame 1 is the reason text; a disconnect without that frame fails
    // to parse.
    return ServerMessage::parse(header, message) && read_frame(message, 1, reason);
}

std::string ForceDisconnect::members_string() const
{
    return ServerMessage::members_string() + field("reason", reason);
}

Heartbeat::Heartbeat() : Heartbeat(NIL_UUID, false) {}

// A heartbeat built from a timeout flag alone carries the nil request id.
Heartbeat::Heartbeat(bool timed_out) : Heartbeat(NIL_UUID, timed_out) {}

Heartbeat::Heartbeat(boost::uuids::uuid request_id, bool timed_out)
    : ServerMessage(CONTROL, 1, HEARTBEAT, now_ns()), request_id(request_id),
      is_timed_out(timed_out)
{
}

bool Heartbeat::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Only request_id comes from the wire; parse never sets is_timed_out, which keeps its
    // constructed value.
    return ServerMessage::parse(header, message) && read_frame(message, 1, request_id);
}

std::string Heartbeat::members_string() const
{
    return ServerMessage::members_string() + field("request id", request_id) +
           field("timed out", is_timed_out ? "1" : "0");
}

// ---------------------------------------------------------------------------------------------
// Streaming, snapshot and recovery channels

MessageWithTopic::MessageWithTopic(Source source, uint8_t type)
    : ServerMessage(source, 1, type, now_ns())
{
}

// Sets topic directly; the two-argument form leaves it empty until parse.
MessageWithTopic::MessageWithTopic(Source source, uint8_t version, uint8_t type,
                                   int64_t timestamp, const std::string& topic)
    : ServerMessage(source, version, type, timestamp), topic(topic)
{
}

MessageWithTopic::~MessageWithTopic() = default;

bool MessageWithTopic::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // The topic frame is why headers on these channels sit at frame 1.
    return ServerMessage::parse(header, message) && read_frame(message, 0, topic);
}

std::string MessageWithTopic::members_string() const
{
    return ServerMessage::members_string() + field("topic", topic);
}

SnapshotUpdate::SnapshotUpdate() : MessageWithTopic(STREAMING, SNAPSHOT_UPDATE), request_id(NIL_UUID)
{
}

SnapshotUpdate::SnapshotUpdate(boost::uuids::uuid request_id, const std::string& subject,
                               zmq::message_t&& message)
    : MessageWithTopic(STREAMING, SNAPSHOT_UPDATE), request_id(request_id), subject(subject),
      message_binary(std::move(message))
{
}

bool SnapshotUpdate::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frames are topic at 0, header at 1, request id at 2, subject at 3 and image at 4; index 4 is
    // checked here because message[4] below is reached without a read_frame helper.
    if (!MessageWithTopic::parse(header, message) || !read_frame(message, 2, request_id) ||
        !read_frame(message, 3, subject) || !index_within_bounds(message, 4))
        return false;
    // The image can be large: hand its buffer over instead of copying it. Throws zmq::error_t
    // only if ZeroMQ itself fails the move.
    message_binary.move(message[4]);
    // Frame 4 of the caller's multipart is left empty after the move.
    return true;
}

std::string SnapshotUpdate::members_string() const
{
    return MessageWithTopic::members_string() + field("request id", request_id) +
           field("subject", subject) + field("message binary", message_binary.str());
}

FinalSnapshotMessage::FinalSnapshotMessage(uint8_t type)
    : FinalSnapshotMessage(type, NIL_UUID, std::string())
{
}

// Both snapshot endings are built on the streaming source, as their header arrives there with the
// topic in frame 0.
FinalSnapshotMessage::FinalSnapshotMessage(uint8_t type, boost::uuids::uuid request_id,
                                           const std::string& one_time_topic)
    : MessageWithTopic(STREAMING, type), request_id(request_id), one_time_topic(one_time_topic)
{
}

bool FinalSnapshotMessage::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Shared by SnapshotComplete and SnapshotError: request id at 2 and one-time topic at 3 after
    // the topic at 0; each subclass then reads its own frame 4.
    return MessageWithTopic::parse(header, message) && read_frame(message, 2, request_id) &&
           read_frame(message, 3, one_time_topic);
}

std::string FinalSnapshotMessage::members_string() const
{
    return MessageWithTopic::members_string() + field("request id", request_id) +
           field("one time topic", one_time_topic);
}

SnapshotComplete::SnapshotComplete() : FinalSnapshotMessage(SNAPSHOT_COMPLETE) {}

SnapshotComplete::SnapshotComplete(boost::uuids::uuid request_id,
                                   const std::string& one_time_topic, uint32_t message_count)
    : FinalSnapshotMessage(SNAPSHOT_COMPLETE, request_id, one_time_topic),
      message_count(message_count)
{
}

bool SnapshotComplete::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frame 4 is a host-order uint32_t count taken from its first four bytes.
    return FinalSnapshotMessage::parse(header, message) && read_frame(message, 4, message_count);
}

std::string SnapshotComplete::members_string() const
{
    return FinalSnapshotMessage::members_string() +
           field("message count", std::to_string(message_count));
}

SnapshotError::SnapshotError() : FinalSnapshotMessage(SNAPSHOT_ERROR) {}

SnapshotError::SnapshotError(boost::uuids::uuid request_id, const std::string& one_time_topic,
                             const std::string& error_message)
    : FinalSnapshotMessage(SNAPSHOT_ERROR, request_id, one_time_topic),
      error_message(error_message)
{
}

bool SnapshotError::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // Frame 4 is taken whole as the error text and may be empty.
    return FinalSnapshotMessage::parse(header, message) && read_frame(message, 4, error_message);
}

std::string SnapshotError::members_string() const
{
    return FinalSnapshotMessage::members_string() + field("error message", error_message);
}

RecoveryComplete::RecoveryComplete() : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE) {}

RecoveryComplete::RecoveryComplete(const std::string& topic, uint32_t expected_message_count)
    : MessageWithTopic(RECOVERY, 1, RECOVERY_COMPLETE, now_ns(), topic),
      expected_message_count(expected_message_count)
{
}

bool RecoveryComplete::parse(const MsgHeader& header, zmq::multipart_t& message)
{
    // A topic such as the id wrapped in braces, or written with a trailing blank, fails the check
    // below after the base has already filled topic, version and type.
    if (!MessageWithTopic::parse(header, message))
        return false;
    // The recovery channel counts updates under this id; anything but the bare text form would
    // never match its counter.
    if (!is_uuid_text(get_topic())) {
        VORN_ERROR("RecoveryComplete topic " << get_topic() << " is not a valid uuid");
        return false;
    }
    // The count sits at frame 2, right after the header at frame 1, read as a host-order uint32_t.
    return read_frame(message, 2, expected_message_count);
}

std::string RecoveryComplete::members_string() const
{
    // actual_message_count is set neither by parse nor by the constructors here, so the text shows
    // whatever the object holds when logged.
    return MessageWithTopic::members_string() +
           field("expected message count", std::to_string(expected_message_count)) +
           field("actual message count", std::to_string(actual_message_count));
}

} // namespace Korvane::Datafeed
