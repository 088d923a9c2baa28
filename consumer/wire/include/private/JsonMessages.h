#pragma once

#include "tickwire/Error.h"

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

// The JSON bodies of the consumer's requests and of the service's replies in the endpoint and
// authentication exchange. Members are public data named after their JSON keys; they are
// written in declaration order, base members first. Parsing is lenient: a member that is
// missing or of another JSON type keeps its value, and the message type is not checked.
namespace Korvane::Datafeed::JsonMessages {

class JsonMessage {
public:
    static constexpr int32_t PROTOCOL_VERSION = 2;

    virtual ~JsonMessage() = default;

    // Compact JSON: no blanks, no line breaks, no final newline.
    std::string json_string() const;

    // NoError, or code 8 "Could not parse json message: <text>" leaving the message unchanged
    // when the text is not exactly one JSON object (whitespace around it allowed).
    Error parse(const std::string& text);

    // The current UTC time as "%Y%m%dT%H%M%S".
    static std::string generate_timestamp();

    std::string message_type;
    int32_t protocol_version;
    // Taken once at construction: the server refuses requests older than 30 s.
    std::string message_timestamp;

protected:
    explicit JsonMessage(const std::string& type);
    JsonMessage(const JsonMessage&) = default;
    JsonMessage& operator=(const JsonMessage&) = default;

    virtual void serialize_fields_to_doc(rapidjson::Document& doc) const;
    virtual void deserialize_doc_to_fields(const rapidjson::Document& doc);
};

class EndpointsRequest : public JsonMessage {
public:
    EndpointsRequest();
    // Asks for the in-house endpoints; written only when set.
    bool inhouse_request = false;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class EndpointsResponse : public JsonMessage {
public:
    EndpointsResponse();
    std::string broadcast_host;
    std::string broadcast_control;
    std::string broadcast_recovery;
    std::string broadcast_snapshot;
    std::string otp_auth_host;
    std::string otp_auth_service;
    std::string brel_auth_host;
    std::string brel_auth_service;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class LoginRequest : public JsonMessage {
public:
    LoginRequest();
};

class LogoutRequest : public JsonMessage {
public:
    LogoutRequest();
};

// The mode arguments take the values of FEConsumer::SnapshotMode and FEConsumer::DataMode.
class SubscribeRequest : public JsonMessage {
public:
    SubscribeRequest();
    SubscribeRequest(const std::string& topic, int snapshot_mode, int data_mode, bool compress);
    std::string topic;
    std::string snapshot_required;
    std::string data_mode;
    std::string compress;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class UnsubscribeRequest : public JsonMessage {
public:
    explicit UnsubscribeRequest(const std::string& topic);
    std::string topic;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

// The client's heartbeat request.
class Heartbeat : public JsonMessage {
public:
    Heartbeat();
};

class PublicKeyMessage : public JsonMessage {
public:
    PublicKeyMessage();
    explicit PublicKeyMessage(const std::string& key);
    std::string public_key;
    std::string error;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class KeyExchangeComplete : public JsonMessage {
public:
    KeyExchangeComplete();
    std::string error;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

// A body carrying hex IV and hex cipher text.
class EncryptedMessage : public JsonMessage {
public:
    EncryptedMessage(const std::string& type, const std::string& iv, const std::string& payload);
    std::string iv;
    std::string payload;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

// The session token, encrypted under the agreed session key.
class AuthenticationRequest : public EncryptedMessage {
public:
    AuthenticationRequest(const std::string& iv, const std::string& payload);
};

class AuthenticationResponse : public JsonMessage {
public:
    AuthenticationResponse();
    std::string error;
    std::string connection_id;
    std::string expire_time;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class ConfigurationRequest : public JsonMessage {
public:
    explicit ConfigurationRequest(const std::string& file_name);
    std::string key;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class TimeRecoveryRequest : public JsonMessage {
public:
    TimeRecoveryRequest(const std::string& topic, int64_t start, int64_t end, int data_mode);
    std::string topic;
    std::string start_epoch;
    std::string end_epoch;
    std::string data_mode;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class SequenceRecoveryRequest : public JsonMessage {
public:
    SequenceRecoveryRequest(const std::string& topic, const std::string& auth_token, int32_t begin,
                            int32_t end);
    std::string topic;
    std::string auth_token;
    std::string begin_seq;
    std::string end_seq;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class SnapshotRequest : public JsonMessage {
public:
    SnapshotRequest(const std::string& topic, int data_mode);
    std::string topic;
    std::string data_mode;

protected:
    void serialize_fields_to_doc(rapidjson::Document& doc) const override;
    void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

} // namespace Korvane::Datafeed::JsonMessages
