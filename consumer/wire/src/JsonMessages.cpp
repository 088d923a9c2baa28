/*
 * Builds and reads the JSON control messages exchanged with peers. JsonMessage writes the common
 * header members: type, protocol version and UTC timestamp. Each subclass first calls its base's
 * serialize or deserialize step, then adds its own fields, mostly through a per-class table of
 * member names and member pointers. json_string renders the document compactly. parse rejects any
 * text that is not a JSON object and otherwise copies whichever known members are present with the
 * expected type, leaving every other field as it was. Numeric settings given to constructors are
 * turned into text when the message is built.
 */
#include "private/JsonMessages.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <ctime>
#include <utility>

namespace Korvane::Datafeed::JsonMessages {

namespace {

// A string value is copied up to its first NUL, as the peers read C strings.
void add_string(rapidjson::Document& doc, const char* name, const std::string& value)
{
    auto& alloc = doc.GetAllocator();
    // The Value constructor copies the text into the document's allocator, so value need not
    // outlive the call. StringRef only refers to the name, so names must outlive the document, as
    // the string literals in the tables do.
    doc.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), alloc), alloc);
}

// Copies a string member when it exists and is a JSON string; anything else keeps the field.
bool read_json_string(const rapidjson::Value& object, const char* name, std::string& out)
{
    const auto member = object.FindMember(name);
    // A member of another type, such as the number 5 where a string is expected, counts as absent
    // and out keeps its value.
    if (member == object.MemberEnd() || !member->value.IsString()) return false;
    out = member->value.GetString();
    return true;
}

// Maps the numeric data mode to its wire text. Any value outside 0 to 2 gives an empty string,
// which is still sent as an empty member.
std::string data_mode_text(int data_mode)
{
    switch (data_mode) {
    case 0: return "RT";
    case 1: return "DL";
    case 2: return "CANNED";
    default: return "";
    }
}

// Only a mode of 1 asks for a snapshot; every other value, including 2 or a negative one, is sent
// as "N".
std::string snapshot_required_text(int snapshot_mode) { return snapshot_mode == 1 ? "Y" : "N"; }

// A class's own string members in the order they are written. One table serves writing and
// reading, so the two directions cannot drift apart.
template <class Message>
using StringMember = std::pair<const char*, std::string Message::*>;

// Writes the entries in table order through their member pointers, so the JSON key order after the
// header follows the table.
template <class Message, size_t N>
void write_members(const Message& message, const StringMember<Message> (&members)[N],
                   rapidjson::Document& doc)
{
    for (const auto& [name, field] : members) add_string(doc, name, message.*field);
}

// Reads each entry on its own: a missing or non-string key leaves just that field untouched, so a
// partial reply never clears fields set earlier.
template <class Message, size_t N>
void read_members(Message& message, const StringMember<Message> (&members)[N],
                  const rapidjson::Document& doc)
{
    for (const auto& [name, field] : members) read_json_string(doc, name, message.*field);
}

} // namespace

// ---- JsonMessage ----

JsonMessage::JsonMessage(const std::string& type)
    : message_type(type), protocol_version(PROTOCOL_VERSION), message_timestamp(generate_timestamp())
{
}

// Produces a compact UTC stamp in the form YYYYMMDDTHHMMSS, normally 15 characters plus the
// terminator, which fits the 16-byte buffer. If conversion or formatting fails, the stamp is
// empty.
std::string JsonMessage::generate_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[16] = {};
    // Reentrant: messages are built on several engine threads at once.
    if (gmtime_r(&now, &utc) == nullptr) return "";
    if (std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc) == 0) return "";
    return text;
}

// Because each override runs its base step first, the header members come before the class's own.
// The writer emits JSON without any whitespace.
std::string JsonMessage::json_string() const
{
    rapidjson::Document doc;
    doc.SetObject();
    serialize_fields_to_doc(doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

Error JsonMessage::parse(const std::string& text)
{
    // Parsing reads the text through c_str, so anything after an embedded NUL is not seen.
    rapidjson::Document doc;
    // Iterative parsing keeps the stack flat: a reply nested a million levels deep is an
    // error to report, not a reason to overflow the thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    // Well-formed JSON that is not an object, such as [1,2], is rejected just like malformed text,
    // and the whole input goes into the description.
    if (doc.HasParseError() || !doc.IsObject())
        return Error(Error::INVALID_ARGUMENT, "Could not parse json message: " + text);
    // Returns success even when none of the expected members were present; the fields then keep
    // the values they held before parsing.
    deserialize_doc_to_fields(doc);
    return Error::NoError;
}

void JsonMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    add_string(doc, "message_type", message_type);
    // The version is written as a JSON integer, the only header member that is not a string.
    doc.AddMember("protocol_version", rapidjson::Value(protocol_version), doc.GetAllocator());
    add_string(doc, "message_timestamp", message_timestamp);
}

void JsonMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    read_json_string(doc, "message_type", message_type);
    const auto version = doc.FindMember("protocol_version");
    // A version that is not an integer, such as "1" as a string or 1.5, leaves protocol_version
    // unchanged.
    if (version != doc.MemberEnd() && version->value.IsInt()) protocol_version = version->value.GetInt();
    read_json_string(doc, "message_timestamp", message_timestamp);
}

// ---- EndpointsRequest / EndpointsResponse ----

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request") {}

void EndpointsRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    // The flag is written only when true, so a request with it false carries no such member.
    // Reading that request leaves the field as it was.
    if (inhouse_request) doc.AddMember("inhouse_request", true, doc.GetAllocator());
}

void EndpointsRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    const auto flag = doc.FindMember("inhouse_request");
    if (flag != doc.MemberEnd() && flag->value.IsBool()) inhouse_request = flag->value.GetBool();
}

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}

// These members are written in this order, after the header members.
const StringMember<EndpointsResponse> ENDPOINTS_RESPONSE_MEMBERS[] = {
    {"broadcast_host", &EndpointsResponse::broadcast_host},
    {"broadcast_control", &EndpointsResponse::broadcast_control},
    {"broadcast_recovery", &EndpointsResponse::broadcast_recovery},
    {"broadcast_snapshot", &EndpointsResponse::broadcast_snapshot},
    {"otp_auth_host", &EndpointsResponse::otp_auth_host},
    {"otp_auth_service", &EndpointsResponse::otp_auth_service},
    {"brel_auth_host", &EndpointsResponse::brel_auth_host},
    {"brel_auth_service", &EndpointsResponse::brel_auth_service},
};

void EndpointsResponse::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, ENDPOINTS_RESPONSE_MEMBERS, doc);
}

void EndpointsResponse::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, ENDPOINTS_RESPONSE_MEMBERS, doc);
}

// ---- Requests without members of their own ----

LoginRequest::LoginRequest() : JsonMessage("login_request") {}
// Each of these inherits the base steps unchanged, so it serializes to just message_type,
// protocol_version and message_timestamp.
LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}
Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}

// ---- SubscribeRequest / UnsubscribeRequest ----

SubscribeRequest::SubscribeRequest() : SubscribeRequest("", 0, 2, false) {}

// The texts are fixed here. snapshot_mode 1 gives "Y", data_mode 0 gives "RT" and compress true
// gives "Y". The default constructor's arguments yield an empty topic with "N", "CANNED" and "N".
SubscribeRequest::SubscribeRequest(const std::string& topic_, int snapshot_mode, int data_mode_,
                                   bool compress_)
    : JsonMessage("subscribe_request"),
      topic(topic_),
      snapshot_required(snapshot_required_text(snapshot_mode)),
      data_mode(data_mode_text(data_mode_)),
      compress(compress_ ? "Y" : "N")
{
}

// Reading a subscribe request restores these four as text; they are not turned back into the
// numbers the constructor took.
const StringMember<SubscribeRequest> SUBSCRIBE_REQUEST_MEMBERS[] = {
    {"topic", &SubscribeRequest::topic},
    {"snapshot_required", &SubscribeRequest::snapshot_required},
    {"data_mode", &SubscribeRequest::data_mode},
    {"compress", &SubscribeRequest::compress},
};

void SubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, SUBSCRIBE_REQUEST_MEMBERS, doc);
}

void SubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, SUBSCRIBE_REQUEST_MEMBERS, doc);
}

UnsubscribeRequest::UnsubscribeRequest(const std::string& topic_)
    : JsonMessage("unsubscribe_request"), topic(topic_)
{
}

const StringMember<UnsubscribeRequest> UNSUBSCRIBE_REQUEST_MEMBERS[] = {
    {"topic", &UnsubscribeRequest::topic},
};

void UnsubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, UNSUBSCRIBE_REQUEST_MEMBERS, doc);
}

void UnsubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, UNSUBSCRIBE_REQUEST_MEMBERS, doc);
}

// ---- Key exchange ----

PublicKeyMessage::PublicKeyMessage() : JsonMessage("public_key") {}

// The error member is written whatever it holds, so every serialized public_key message carries
// both keys.
PublicKeyMessage::PublicKeyMessage(const std::string& key) : JsonMessage("public_key"), public_key(key) {}

const StringMember<PublicKeyMessage> PUBLIC_KEY_MESSAGE_MEMBERS[] = {
    {"public_key", &PublicKeyMessage::public_key},
    {"error", &PublicKeyMessage::error},
};

void PublicKeyMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, PUBLIC_KEY_MESSAGE_MEMBERS, doc);
}

void PublicKeyMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, PUBLIC_KEY_MESSAGE_MEMBERS, doc);
}

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}

const StringMember<KeyExchangeComplete> KEY_EXCHANGE_COMPLETE_MEMBERS[] = {
    {"error", &KeyExchangeComplete::error},
};

void KeyExchangeComplete::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, KEY_EXCHANGE_COMPLETE_MEMBERS, doc);
}

void KeyExchangeComplete::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, KEY_EXCHANGE_COMPLETE_MEMBERS, doc);
}

// ---- Authentication ----

EncryptedMessage::EncryptedMessage(const std::string& type, const std::string& iv_,
                                   const std::string& payload_)
    : JsonMessage(type), iv(iv_), payload(payload_)
{
}

const StringMember<EncryptedMessage> ENCRYPTED_MESSAGE_MEMBERS[] = {
    {"iv", &EncryptedMessage::iv},
    {"payload", &EncryptedMessage::payload},
};

void EncryptedMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, ENCRYPTED_MESSAGE_MEMBERS, doc);
}

void EncryptedMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, ENCRYPTED_MESSAGE_MEMBERS, doc);
}

// Builds on EncryptedMessage with a fixed message type and passes iv and payload through to it.
AuthenticationRequest::AuthenticationRequest(const std::string& iv_, const std::string& payload_)
    : EncryptedMessage("authentication_request", iv_, payload_)
{
}

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}

// A reply is read field by field, so a response carrying only error leaves connection_id and
// expire_time as they were.
const StringMember<AuthenticationResponse> AUTHENTICATION_RESPONSE_MEMBERS[] = {
    {"error", &AuthenticationResponse::error},
    {"connection_id", &AuthenticationResponse::connection_id},
    {"expire_time", &AuthenticationResponse::expire_time},
};

void AuthenticationResponse::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, AUTHENTICATION_RESPONSE_MEMBERS, doc);
}

void AuthenticationResponse::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, AUTHENTICATION_RESPONSE_MEMBERS, doc);
}

// ---- File, recovery and snapshot requests ----

ConfigurationRequest::ConfigurationRequest(const std::string& file_name)
    : JsonMessage("configuration_request"), key(file_name)
{
}

// The file name given to the constructor is sent under the JSON key "key".
const StringMember<ConfigurationRequest> CONFIGURATION_REQUEST_MEMBERS[] = {
    {"key", &ConfigurationRequest::key},
};

void ConfigurationRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, CONFIGURATION_REQUEST_MEMBERS, doc);
}

void ConfigurationRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, CONFIGURATION_REQUEST_MEMBERS, doc);
}

// The bounds are sent as decimal text, so a start of 1500 becomes "1500". data_mode goes through
// the same mapping as subscriptions, so an unknown mode sends an empty string.
TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic_, int64_t start, int64_t end,
                                         int data_mode_)
    : JsonMessage("time_recovery_request"),
      topic(topic_),
      start_epoch(std::to_string(start)),
      end_epoch(std::to_string(end)),
      data_mode(data_mode_text(data_mode_))
{
}

const StringMember<TimeRecoveryRequest> TIME_RECOVERY_REQUEST_MEMBERS[] = {
    {"topic", &TimeRecoveryRequest::topic},
    {"start_epoch", &TimeRecoveryRequest::start_epoch},
    {"end_epoch", &TimeRecoveryRequest::end_epoch},
    {"data_mode", &TimeRecoveryRequest::data_mode},
};

void TimeRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, TIME_RECOVERY_REQUEST_MEMBERS, doc);
}

void TimeRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, TIME_RECOVERY_REQUEST_MEMBERS, doc);
}

// The sequence bounds become decimal text, so a begin of -1 is sent as "-1". No order between
// begin and end is checked here.
SequenceRecoveryRequest::SequenceRecoveryRequest(const std::string& topic_, const std::string& auth_token_,
                                                 int32_t begin, int32_t end)
    : JsonMessage("sequence_recovery_request"),
      topic(topic_),
      auth_token(auth_token_),
      begin_seq(std::to_string(begin)),
      end_seq(std::to_string(end))
{
}

const StringMember<SequenceRecoveryRequest> SEQUENCE_RECOVERY_REQUEST_MEMBERS[] = {
    {"topic", &SequenceRecoveryRequest::topic},
    {"auth_token", &SequenceRecoveryRequest::auth_token},
    {"begin_seq", &SequenceRecoveryRequest::begin_seq},
    {"end_seq", &SequenceRecoveryRequest::end_seq},
};

void SequenceRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, SEQUENCE_RECOVERY_REQUEST_MEMBERS, doc);
}

void SequenceRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, SEQUENCE_RECOVERY_REQUEST_MEMBERS, doc);
}

// Uses the same data_mode mapping as the other requests; besides the header, only topic and data
// mode are sent.
SnapshotRequest::SnapshotRequest(const std::string& topic_, int data_mode_)
    : JsonMessage("snapshot_request"), topic(topic_), data_mode(data_mode_text(data_mode_))
{
}

const StringMember<SnapshotRequest> SNAPSHOT_REQUEST_MEMBERS[] = {
    {"topic", &SnapshotRequest::topic},
    {"data_mode", &SnapshotRequest::data_mode},
};

void SnapshotRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    write_members(*this, SNAPSHOT_REQUEST_MEMBERS, doc);
}

void SnapshotRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_members(*this, SNAPSHOT_REQUEST_MEMBERS, doc);
}

} // namespace Korvane::Datafeed::JsonMessages
