/*
 * Builds and reads the JSON messages exchanged with the server, using rapidjson. JsonMessage
 * carries the type, protocol version and a UTC timestamp set at construction. json_string makes a
 * fresh document, lets the virtual serialize_fields_to_doc fill it and writes it compactly; parse
 * checks that the text is a JSON object and hands it to the virtual deserialize_doc_to_fields.
 * Each subclass first calls its base's version and then adds or reads its own members, so every
 * message carries the three common fields. Numeric arguments are stored as text before
 * serialising, and reading never clears a field the document lacks.
 */
#include "private/JsonMessages.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>

namespace Korvane::Datafeed::JsonMessages {

namespace {

// A string value is copied up to its first NUL, as the peers read C strings.
void add_string(rapidjson::Document& doc, const char* name, const std::string& value)
{
    // The name is referenced, not copied, so it must outlive the document; every caller here
    // passes a literal. The value is copied through the document's allocator.
    auto& alloc = doc.GetAllocator();
    doc.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), alloc), alloc);
}

// Copies a string member when it exists and is a JSON string; anything else keeps the field.
bool read_json_string(const rapidjson::Value& object, const char* name, std::string& out)
{
    const auto member = object.FindMember(name);
    // A missing member, or one holding a number, bool or null, returns false and leaves out
    // unchanged; the callers here ignore the result.
    if (member == object.MemberEnd() || !member->value.IsString()) return false;
    out = member->value.GetString();
    return true;
}

std::string data_mode_text(int data_mode)
{
    // Codes outside 0 to 2 give an empty string, which is then sent as an empty data_mode.
    switch (data_mode) {
    case 0: return "RT";
    case 1: return "DL";
    case 2: return "CANNED";
    default: return "";
    }
}

// Only mode 1 asks for a snapshot; 0, 2 or any other value gives "N".
std::string snapshot_required_text(int snapshot_mode) { return snapshot_mode == 1 ? "Y" : "N"; }

} // namespace

// ---- JsonMessage ----

JsonMessage::JsonMessage(const std::string& type)
    : message_type(type), protocol_version(PROTOCOL_VERSION), message_timestamp(generate_timestamp())
{
}

std::string JsonMessage::generate_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Sixteen bytes fit the fifteen characters of yyyymmddThhmmss plus the terminating NUL.
    char text[16] = {};
    // Reentrant: messages are built on several engine threads at once.
    if (gmtime_r(&now, &utc) == nullptr) return "";
    // strftime returns 0 when the text does not fit, and then an empty timestamp is sent rather
    // than a partial one.
    if (std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc) == 0) return "";
    return text;
}

std::string JsonMessage::json_string() const
{
    rapidjson::Document doc;
    doc.SetObject();
    // The call is virtual, so a subclass's fields land in the same object after the common three.
    serialize_fields_to_doc(doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // The string is built from the buffer's size, not from a C string, so the result is exactly
    // the writer's output.
    return std::string(buffer.GetString(), buffer.GetSize());
}

Error JsonMessage::parse(const std::string& text)
{
    rapidjson::Document doc;
    // Iterative parsing keeps the stack flat: a reply nested a million levels deep is an
    // error to report, not a reason to overflow the thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    // Valid JSON that is not an object, such as an array or a bare number, is rejected too. On
    // error no field is touched, and the message quotes the whole input.
    if (doc.HasParseError() || !doc.IsObject())
        return Error(Error::INVALID_ARGUMENT, "Could not parse json message: " + text);
    // Fields absent from the text keep their current values, including the timestamp set at
    // construction.
    deserialize_doc_to_fields(doc);
    return Error::NoError;
}

void JsonMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    add_string(doc, "message_type", message_type);
    // The version is written as a JSON number, while the other common fields are strings.
    doc.AddMember("protocol_version", rapidjson::Value(protocol_version), doc.GetAllocator());
    add_string(doc, "message_timestamp", message_timestamp);
}

void JsonMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    read_json_string(doc, "message_type", message_type);
    const auto version = doc.FindMember("protocol_version");
    // A version given as text or as a fraction fails IsInt and is ignored, so the current value
    // stays.
    if (version != doc.MemberEnd() && version->value.IsInt()) protocol_version = version->value.GetInt();
    read_json_string(doc, "message_timestamp", message_timestamp);
}

// ---- EndpointsRequest / EndpointsResponse ----

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request") {}

void EndpointsRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    // The flag appears only when true; a reader that finds it absent keeps its own value.
    if (inhouse_request) doc.AddMember("inhouse_request", true, doc.GetAllocator());
}

void EndpointsRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    const auto flag = doc.FindMember("inhouse_request");
    // Only a JSON bool is accepted; a string such as "true" leaves the flag as it was.
    if (flag != doc.MemberEnd() && flag->value.IsBool()) inhouse_request = flag->value.GetBool();
}

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}

void EndpointsResponse::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    // All eight endpoint strings are written, even when empty.
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "broadcast_host", broadcast_host);
    add_string(doc, "broadcast_control", broadcast_control);
    add_string(doc, "broadcast_recovery", broadcast_recovery);
    add_string(doc, "broadcast_snapshot", broadcast_snapshot);
    add_string(doc, "otp_auth_host", otp_auth_host);
    add_string(doc, "otp_auth_service", otp_auth_service);
    add_string(doc, "brel_auth_host", brel_auth_host);
    add_string(doc, "brel_auth_service", brel_auth_service);
}

void EndpointsResponse::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    // Each endpoint is read on its own, so a reply naming only some of them leaves the rest as
    // they were.
    read_json_string(doc, "broadcast_host", broadcast_host);
    read_json_string(doc, "broadcast_control", broadcast_control);
    read_json_string(doc, "broadcast_recovery", broadcast_recovery);
    read_json_string(doc, "broadcast_snapshot", broadcast_snapshot);
    read_json_string(doc, "otp_auth_host", otp_auth_host);
    read_json_string(doc, "otp_auth_service", otp_auth_service);
    read_json_string(doc, "brel_auth_host", brel_auth_host);
    read_json_string(doc, "brel_auth_service", brel_auth_service);
}

// ---- Requests without members of their own ----

LoginRequest::LoginRequest() : JsonMessage("login_request") {}
// Like the login request and the heartbeat, this message serialises only the type, version and
// timestamp inherited from JsonMessage.
LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}
Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}

// ---- SubscribeRequest / UnsubscribeRequest ----

SubscribeRequest::SubscribeRequest() : SubscribeRequest("", 0, 2, false) {}

// The arguments become the wire's text. For example, snapshot mode 1, data mode 0 and compress
// true give snapshot_required "Y", data_mode "RT" and compress "Y". The default constructor's 0, 2
// and false give "N", "CANNED" and "N".
SubscribeRequest::SubscribeRequest(const std::string& topic_, int snapshot_mode, int data_mode_,
                                   bool compress_)
    : JsonMessage("subscribe_request"),
      topic(topic_),
      snapshot_required(snapshot_required_text(snapshot_mode)),
      data_mode(data_mode_text(data_mode_)),
      compress(compress_ ? "Y" : "N")
{
}

// The four request fields follow the common three, and all are strings, even the yes-or-no ones.
void SubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "topic", topic);
    add_string(doc, "snapshot_required", snapshot_required);
    add_string(doc, "data_mode", data_mode);
    add_string(doc, "compress", compress);
}

// Read fields are kept as the text received and are not mapped back to numeric modes.
void SubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "topic", topic);
    read_json_string(doc, "snapshot_required", snapshot_required);
    read_json_string(doc, "data_mode", data_mode);
    read_json_string(doc, "compress", compress);
}

UnsubscribeRequest::UnsubscribeRequest(const std::string& topic_)
    : JsonMessage("unsubscribe_request"), topic(topic_)
{
}

void UnsubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "topic", topic);
}

void UnsubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "topic", topic);
}

// ---- Key exchange ----

PublicKeyMessage::PublicKeyMessage() : JsonMessage("public_key") {}

// The error field starts empty here and is still written by serialize_fields_to_doc, as an empty
// string.
PublicKeyMessage::PublicKeyMessage(const std::string& key) : JsonMessage("public_key"), public_key(key) {}

void PublicKeyMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "public_key", public_key);
    add_string(doc, "error", error);
}

void PublicKeyMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "public_key", public_key);
    read_json_string(doc, "error", error);
}

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}

void KeyExchangeComplete::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    // The error string is written even when empty, so a reader sees the member either way.
    add_string(doc, "error", error);
}

void KeyExchangeComplete::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "error", error);
}

// ---- Authentication ----

EncryptedMessage::EncryptedMessage(const std::string& type, const std::string& iv_,
                                   const std::string& payload_)
    : JsonMessage(type), iv(iv_), payload(payload_)
{
}

// The iv and payload are written as given; nothing here encrypts or encodes them.
void EncryptedMessage::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "iv", iv);
    add_string(doc, "payload", payload);
}

void EncryptedMessage::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "iv", iv);
    read_json_string(doc, "payload", payload);
}

// Only the type is set here; the serialised members are EncryptedMessage's iv and payload.
AuthenticationRequest::AuthenticationRequest(const std::string& iv_, const std::string& payload_)
    : EncryptedMessage("authentication_request", iv_, payload_)
{
}

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}

// expire_time is carried as text and is never parsed here.
void AuthenticationResponse::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "error", error);
    add_string(doc, "connection_id", connection_id);
    add_string(doc, "expire_time", expire_time);
}

void AuthenticationResponse::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "error", error);
    read_json_string(doc, "connection_id", connection_id);
    read_json_string(doc, "expire_time", expire_time);
}

// ---- File, recovery and snapshot requests ----

ConfigurationRequest::ConfigurationRequest(const std::string& file_name)
    : JsonMessage("configuration_request"), key(file_name)
{
}

// The file name given to the constructor travels under the member name key.
void ConfigurationRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "key", key);
}

void ConfigurationRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "key", key);
}

// The epoch bounds become decimal text, so a start of 42 is sent as "42". The data mode maps as it
// does for subscriptions, and unknown codes are sent empty.
TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic_, int64_t start, int64_t end,
                                         int data_mode_)
    : JsonMessage("time_recovery_request"),
      topic(topic_),
      start_epoch(std::to_string(start)),
      end_epoch(std::to_string(end)),
      data_mode(data_mode_text(data_mode_))
{
}

void TimeRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "topic", topic);
    add_string(doc, "start_epoch", start_epoch);
    add_string(doc, "end_epoch", end_epoch);
    add_string(doc, "data_mode", data_mode);
}

void TimeRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "topic", topic);
    read_json_string(doc, "start_epoch", start_epoch);
    read_json_string(doc, "end_epoch", end_epoch);
    read_json_string(doc, "data_mode", data_mode);
}

// The sequence bounds are also sent as decimal strings, so a begin of -1 becomes "-1", and the
// auth token is written as given.
SequenceRecoveryRequest::SequenceRecoveryRequest(const std::string& topic_, const std::string& auth_token_,
                                                 int32_t begin, int32_t end)
    : JsonMessage("sequence_recovery_request"),
      topic(topic_),
      auth_token(auth_token_),
      begin_seq(std::to_string(begin)),
      end_seq(std::to_string(end))
{
}

void SequenceRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "topic", topic);
    add_string(doc, "auth_token", auth_token);
    add_string(doc, "begin_seq", begin_seq);
    add_string(doc, "end_seq", end_seq);
}

void SequenceRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "topic", topic);
    read_json_string(doc, "auth_token", auth_token);
    read_json_string(doc, "begin_seq", begin_seq);
    read_json_string(doc, "end_seq", end_seq);
}

// Asks for one topic's image in the given data mode, mapped to text as it is for subscriptions.
SnapshotRequest::SnapshotRequest(const std::string& topic_, int data_mode_)
    : JsonMessage("snapshot_request"), topic(topic_), data_mode(data_mode_text(data_mode_))
{
}

void SnapshotRequest::serialize_fields_to_doc(rapidjson::Document& doc) const
{
    JsonMessage::serialize_fields_to_doc(doc);
    add_string(doc, "topic", topic);
    add_string(doc, "data_mode", data_mode);
}

void SnapshotRequest::deserialize_doc_to_fields(const rapidjson::Document& doc)
{
    JsonMessage::deserialize_doc_to_fields(doc);
    read_json_string(doc, "topic", topic);
    read_json_string(doc, "data_mode", data_mode);
}

} // namespace Korvane::Datafeed::JsonMessages
