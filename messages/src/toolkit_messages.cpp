/*
 * Turns the frames of a client request into a ToolkitMessage. The factory checks the frame count,
 * then takes the body frame as clear text or decrypts it from the IV and cipher frames, and has
 * the message parse that body as JSON. Decoding runs its checks in order: the body is a JSON
 * object; it has an unsigned protocol_version and string message_type and message_timestamp; the
 * stamp is well formed and not too old; the type is known and carries its required members. The
 * first failing check logs one ERROR line and refuses. The parsed document stays in the message so
 * get_value can read string members later, and the id frames are read separately as 16-byte GUIDs.
 */
#include "toolkit_messages.h"

#include "EncryptionWrapper.h"
#include "vorn_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <rapidjson/document.h>
#include <zmq_addon.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

namespace qmx {

namespace {

// Byte length of a boost UUID; read_guid refuses an id frame of any other length.
constexpr size_t GUID_SIZE = 16;

bool is_digits(const std::string& text, size_t from, size_t count)
{
    // A range running past the end gives false, so callers need not check the length first: for 13
    // characters, from 9 and count 6 reach 15 > 13.
    if (from + count > text.size())
        return false;
    return std::all_of(text.begin() + from, text.begin() + from + count,
                       [](char c) { return c >= '0' && c <= '9'; });
}

int two_digits(const std::string& text, size_t at)
{
    // The caller must already have checked both characters are digits; "25" gives 2*10+5 = 25.
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// The request's time stamp: ISO 8601 basic form in UTC, YYYYMMDDTHHMMSS with an optional
// fraction of a second. The shape is checked here because the Boost reader is lenient (it takes
// a short time part, a trailing zone letter, and rolls hour 25 into the next day); the date
// itself is checked by the reader.
std::optional<boost::posix_time::ptime> read_timestamp(const std::string& text)
{
    constexpr size_t DATE_DIGITS = 8;
    constexpr size_t TIME_AT = DATE_DIGITS + 1;
    constexpr size_t TIME_DIGITS = 6;
    constexpr size_t FRACTION_AT = TIME_AT + TIME_DIGITS;
    // The size test guards the read of the 'T': eight digits alone pass the first is_digits but
    // have no ninth character.
    if (!is_digits(text, 0, DATE_DIGITS) || text.size() <= DATE_DIGITS ||
        text[DATE_DIGITS] != 'T' || !is_digits(text, TIME_AT, TIME_DIGITS))
        return std::nullopt;
    // Anything past the 15 characters of YYYYMMDDTHHMMSS must be a '.' or ',' followed only by
    // digits, so "...T120000Z" and a bare trailing "." are refused.
    if (text.size() > FRACTION_AT) {
        const char mark = text[FRACTION_AT];
        // Every character after the mark must be a digit, up to the end of the text.
        const size_t digits = text.size() - FRACTION_AT - 1;
        if ((mark != '.' && mark != ',') || digits == 0 ||
            !is_digits(text, FRACTION_AT + 1, digits))
            return std::nullopt;
    }
    // The ranges are checked here because the reader would roll them over: "20240101T250000" has
    // hour 25 at positions 9-10 and is refused.
    if (two_digits(text, TIME_AT) > 23 || two_digits(text, TIME_AT + 2) > 59 ||
        two_digits(text, TIME_AT + 4) > 59)
        return std::nullopt;
    try {
        // An impossible date such as 30 February makes the reader throw, and that is caught below.
        const boost::posix_time::ptime stamp = boost::posix_time::from_iso_string(text);
        // Refuses not-a-date-time and the infinities, so only a real instant is compared with the
        // clock.
        if (stamp.is_special())
            return std::nullopt;
        return stamp;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The members each request type must carry, every one a JSON string unless noted.
struct TypeRule {
    // The exact, case-sensitive value of message_type this rule matches.
    const char* name;
    uint8_t type;
    // Each must be present as a JSON string; a present member of another type fails the rule just
    // as an absent one does.
    std::vector<const char*> string_members;
    const char* any_member; // required, of any JSON type
    const char* failure;    // start of the ERROR line of a missing member
    bool quote_request;     // whether that line quotes the body
};

const std::vector<TypeRule>& type_rules()
{
    // Built once on first use. decode_json_string scans it in order and stops at the first name
    // that matches. Login, logout and heartbeat require no members, so their empty failure text is
    // never logged.
    static const std::vector<TypeRule> rules = {
        {"login_request", ToolkitMessage::LOGIN_REQUEST, {}, nullptr, "", true},
        {"logout_request", ToolkitMessage::LOGOUT_REQUEST, {}, nullptr, "", true},
        {"subscribe_request", ToolkitMessage::SUBSCRIBE_REQUEST, {"topic", "snapshot_required"},
         nullptr, "Malformed subscribe request [", true},
        {"unsubscribe_request", ToolkitMessage::UNSUBSCRIBE_REQUEST, {"topic"}, nullptr,
         "Malformed unsubscribe request [", true},
        {"time_recovery_request", ToolkitMessage::TIME_RECOVERY_REQUEST,
         {"topic", "start_epoch", "end_epoch"}, nullptr, "Malformed time recovery request [",
         true},
        {"configuration_request", ToolkitMessage::CONFIGURATION_REQUEST, {}, "key",
         "Malformed configuration request", false},
        {"snapshot_request", ToolkitMessage::SNAPSHOT_REQUEST, {"topic"}, nullptr,
         "Malformed snapshot request [", true},
        {"heartbeat", ToolkitMessage::HEARTBEAT, {}, nullptr, "", true},
    };
    return rules;
}

// A presence test for a string member; the value read is thrown away.
bool has_string(const rapidjson::Value& object, const char* name)
{
    std::string ignored;
    return read_json_value(object, name, ignored);
}

} // namespace

// The string reader behind every member read here. It gives false for a non-object, a missing
// member or a non-string value, and writes out only on success.
template <>
bool read_json_value<std::string>(const rapidjson::Value& object, const std::string& name,
                                  std::string& out)
{
    if (!object.IsObject())
        return false;
    // StringRef wraps the name without copying it, and FindMember then matches its exact bytes,
    // case included.
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString())
        return false;
    out = member->value.GetString(); // up to a first NUL, as a C string
    return true;
}

// ---- ToolkitMessage ----

ToolkitMessage::ToolkitMessage(const boost::uuids::uuid& connection_id,
                               const zmq::message_t& request_id)
    : m_connection_id(connection_id),
      m_document(std::make_unique<rapidjson::Document>()),
      m_request_id(request_id.data(), request_id.size())
{
}

ToolkitMessage::~ToolkitMessage() = default;

bool ToolkitMessage::decode_json_string(const std::string& json)
{
    // The document is owned by the message, so the members it holds stay readable through
    // get_value after decoding.
    rapidjson::Document& doc = *m_document;
    // A C string: the body ends at its end or at a first NUL. Iterative parsing keeps the
    // control thread's stack flat: any peer can send a body nested a million levels deep, and
    // it must get the refusal below, not overflow the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str());
    // Covers a body that is not JSON, is empty, has text after the root, or has an array or scalar
    // as its root.
    if (doc.HasParseError() || !doc.IsObject()) {
        VORN_ERROR("Error in json string [" << json << "]");
        return false;
    }

    // Through the const document, so both sides of the comparison are const iterators.
    const rapidjson::Value& root = doc;
    const auto version = root.FindMember("protocol_version");
    // IsUint refuses quoted text, negatives, fractions such as 2.0 and anything above 4294967295.
    if (version == root.MemberEnd() || !version->value.IsUint()) {
        VORN_ERROR("Error in json string [" << json << "]");
        return false;
    }
    // Only the low byte is kept: 258 becomes 2, and 4294967295 becomes 255.
    m_protocol_version = static_cast<uint8_t>(version->value.GetUint() & 0xFF);

    std::string type_text;
    std::string timestamp_text;
    // Both must be strings; a missing or numeric member logs the same line as a parse failure.
    if (!read_json_value(doc, "message_type", type_text) ||
        !read_json_value(doc, "message_timestamp", timestamp_text)) {
        VORN_ERROR("Error in json string [" << json << "]");
        return false;
    }

    // The clock is read only for a well-formed stamp. A throwing clock or a special clock value
    // also gives the format error.
    const std::optional<boost::posix_time::ptime> stamp = read_timestamp(timestamp_text);
    std::optional<boost::posix_time::ptime> now;
    if (stamp) {
        try {
            now = boost::posix_time::second_clock::universal_time();
        } catch (const std::exception&) {
            now.reset();
        }
    }
    if (!stamp || !now || now->is_special()) {
        VORN_ERROR("Message timestamp badly formatted : [" << json << "]");
        return false;
    }
    // Only age is refused: a client clock running ahead is not an attack on freshness.
    if ((*now - *stamp).total_microseconds() > MAX_AGE_MICROSECONDS) {
        // The age is measured against a whole-second clock; the tests accept exactly 30 s and
        // refuse 31 s. These checks come before the type lookup, so a stale body of unknown type
        // gets this line.
        VORN_ERROR("Message timestamp has expired : [" << json << "]");
        return false;
    }

    // A linear search by exact name: the first rule whose name equals the client's type decides
    // the outcome.
    for (const TypeRule& rule : type_rules()) {
        if (type_text != rule.name)
            continue;
        // all_of over an empty list is true, so types with no string members pass this step.
        bool complete = std::all_of(rule.string_members.begin(), rule.string_members.end(),
                                    [&doc](const char* name) { return has_string(doc, name); });
        // Only configuration_request sets any_member: its key may be of any JSON type, a number
        // such as 5 included.
        if (complete && rule.any_member != nullptr)
            complete = doc.HasMember(rule.any_member);
        if (!complete) {
            // Only the configuration rule leaves the body out of its line.
            if (rule.quote_request)
                VORN_ERROR(rule.failure << json << "]");
            else
                VORN_ERROR(rule.failure);
            return false;
        }
        // The type is stored only on success; each refusal above returns before this line.
        m_message_type = rule.type;
        return true;
    }
    VORN_ERROR("Invalid message type requested [" << json << "]");
    // Reached for any unknown name, including a case variant such as Subscribe_request.
    m_message_type = INVALID;
    return false;
}

std::string ToolkitMessage::get_value(const std::string& name) const
{
    // Stays empty for a missing or non-string member, so an empty string value cannot be told
    // apart from absence.
    std::string value;
    read_json_value(*m_document, name, value);
    return value;
}

void ToolkitMessage::get_request_id(zmq::message_t& out) const
{
    // rebuild copies the stored bytes into out, so the call can be repeated and gives the same id
    // each time.
    out.rebuild(m_request_id.data(), m_request_id.size());
}

// ---- ToolkitMessageFactory ----

bool ToolkitMessageFactory::read_guid(const zmq::multipart_t& message, boost::uuids::uuid& id,
                                      uint16_t frame_id)
{
    // frame_id counts from 0; the warning for an absent frame reports how many frames there are.
    if (frame_id >= message.size()) {
        VORN_WARN("error : message has no frame " << frame_id << " : [" << message.size()
                                                  << " frames]");
        return false;
    }
    const zmq::message_t& frame = message[frame_id];
    if (frame.size() != GUID_SIZE) {
        // The same text for every frame: peers and log readers match on it.
        VORN_WARN("error : 1st frame of message is incorrect size : [" << frame.size()
                                                                       << " != " << GUID_SIZE
                                                                       << "]");
        return false;
    }
    // The raw 16 bytes are copied as they are. Every failure path returns before this line and
    // leaves id unchanged.
    std::memcpy(id.data, frame.data(), GUID_SIZE);
    return true;
}

bool ToolkitMessageFactory::read_connection_id(const zmq::multipart_t& message,
                                               boost::uuids::uuid& connection_id)
{
    return read_guid(message, connection_id, ToolkitMessage::CONNECTION_ID_FRAME);
}

bool ToolkitMessageFactory::read_request_id(const zmq::multipart_t& message,
                                            boost::uuids::uuid& request_id)
{
    return read_guid(message, request_id, ToolkitMessage::REQ_ID_FRAME);
}

namespace {

std::unique_ptr<ToolkitMessage> decode(const std::string& text, const zmq::message_t& request_id,
                                       const boost::uuids::uuid& connection_id)
{
    // The message takes both ids before decoding, so a returned request always carries them.
    auto message = std::make_unique<ToolkitMessage>(connection_id, request_id);
    // Gives null whenever the body fails to decode or the type stayed INVALID.
    if (!message->decode_json_string(text) ||
        message->message_type() == ToolkitMessage::INVALID)
        return nullptr;
    return message;
}

} // namespace

std::unique_ptr<ToolkitMessage> ToolkitMessageFactory::read_toolkit_message(
    const zmq::multipart_t& message, const zmq::message_t& request_id,
    const boost::uuids::uuid& connection_id)
{
    // Too few frames give null with nothing logged. Frames past FRAME_COUNT are ignored, and the
    // IV frame is not read in this reader.
    if (message.size() < ToolkitMessage::FRAME_COUNT)
        return nullptr;
    // to_string takes the whole frame, but parsing stops at a first NUL in it.
    return decode(message[ToolkitMessage::ENCRYPTED_DATA_FRAME].to_string(), request_id,
                  connection_id);
}

std::unique_ptr<ToolkitMessage> ToolkitMessageFactory::read_toolkit_message(
    const zmq::multipart_t& message, const zmq::message_t& request_id,
    const EncryptionWrapper& wrapper, const boost::uuids::uuid& connection_id)
{
    if (message.size() < ToolkitMessage::FRAME_COUNT)
        return nullptr;
    // Both frames are copied byte for byte into vectors, the form the wrapper takes.
    const zmq::message_t& iv_frame = message[ToolkitMessage::IV_FRAME];
    const zmq::message_t& cipher_frame = message[ToolkitMessage::ENCRYPTED_DATA_FRAME];
    const auto* iv = iv_frame.data<uint8_t>();
    const auto* cipher = cipher_frame.data<uint8_t>();
    const std::string text =
        decrypt_message(wrapper, std::vector<uint8_t>(iv, iv + iv_frame.size()),
                        std::vector<uint8_t>(cipher, cipher + cipher_frame.size()));
    // The decrypted text passes through the same decoding as a clear body.
    return decode(text, request_id, connection_id);
}

std::string
ToolkitMessageFactory::decrypt_message(const EncryptionWrapper& wrapper,
                                       const std::vector<uint8_t>& initialization_vector,
                                       const std::vector<uint8_t>& message)
{
    std::string text;
    std::string error;
    // A non-zero result is a failure and is logged with the wrapper's error text. The text is
    // still returned and decoded; in the tests, decrypting with the wrong key gives no request.
    const unsigned long result = wrapper.decrypt(message, initialization_vector, text, error);
    if (result != 0)
        VORN_ERROR("Cannot decrypt message.  return value [" << result << "], message : ["
                                                             << error << "]");
    return text;
}

} // namespace qmx
