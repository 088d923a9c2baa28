// Decoding of client requests: the body checks, the id frames and both readers.

#include "messages_test_support.h"
#include "toolkit_messages.h"

#include "EncryptionWrapper.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using messages_test::LogRecorder;
using qmx::ToolkitMessage;
using qmx::ToolkitMessageFactory;

// Marks a case in which decode_json_string must return false.
constexpr int REFUSED = -1;

// ISO basic UTC text of a time, as clients write their time stamps.
std::string stamp(std::time_t when)
{
    std::tm utc{};
    // gmtime_r gives UTC, so the stamp matches the decoder's universal-time clock.
    gmtime_r(&when, &utc);
    char text[32];
    // The basic form has 15 characters, well within the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return text;
}

std::string body(const std::string& type, const std::string& timestamp,
                 const std::string& extra = "", const std::string& version = "2")
{
    // protocol_version goes in unquoted, so cases can pass malformed numbers or quoted text. extra
    // goes in raw after the stamp and must begin with a comma.
    return "{\"message_type\":\"" + type + "\",\"protocol_version\":" + version +
           ",\"message_timestamp\":\"" + timestamp + "\"" + extra + "}";
}

boost::uuids::uuid uuid_of(unsigned char first)
{
    boost::uuids::uuid id{};
    for (unsigned char i = 0; i < 16; ++i)
        id.data[i] = static_cast<unsigned char>(first + i);
    return id;
}

struct Outcome {
    bool decoded = false;
    uint8_t type = ToolkitMessage::INVALID;
    uint8_t version = 0;
    // The ERROR-level lines logged while decoding, in order.
    std::vector<std::string> errors;
    // The exact body decoded, used to fill "{}" in the expected lines.
    std::string json;
};

// Decodes the body made for the current second. The decoder reads the clock itself, in whole
// seconds; a run during which the second changed is repeated, so the age seen by the decoder is
// exactly the one the body was made with.
Outcome decode_now(const std::function<std::string(std::time_t)>& make_body)
{
    for (;;) {
        // A fresh recorder for each attempt, so a repeated run drops the lines of the discarded
        // one.
        LogRecorder log;
        const std::time_t before = std::time(nullptr);
        Outcome out;
        out.json = make_body(before);
        // A 16-byte request id, whose content these checks never examine.
        ToolkitMessage message(uuid_of(1), zmq::message_t(16));
        out.decoded = message.decode_json_string(out.json);
        out.type = message.message_type();
        out.version = message.protocol_version();
        out.errors = log.texts(vorn::VORN_LOG_ERROR);
        if (std::time(nullptr) == before)
            return out;
    }
}

TEST(ToolkitMessageDecodeTest, shouldAcceptValidRequestsAndRefuseEachFaultWithItsLine)
{
    using Body = std::function<std::string(std::time_t)>;
    struct Case {
        const char* name;
        Body make;
        int type;            // REFUSED when decoding must fail
        std::string error;   // expected ERROR line; "{}" stands for the body
        int version = 2;
    };
    // Both members a subscribe request needs, each as a string.
    const std::string subscribe_members = ",\"topic\":\"7|EQ|US|IBM|\",\"snapshot_required\":\"N\"";
    auto now = [](const std::string& type, const std::string& extra = "",
                  const std::string& version = "2") {
        // The body is stamped with the second the attempt began in.
        return [=](std::time_t t) { return body(type, stamp(t), extra, version); };
    };
    auto aged = [&](long seconds) {
        // Stamped the given number of seconds earlier; a negative count dates the stamp ahead of
        // the clock.
        return [=](std::time_t t) { return body("subscribe_request", stamp(t - seconds), subscribe_members); };
    };
    auto with_stamp = [&](const std::string& text) {
        // A fixed stamp text, independent of the current time.
        return [=](std::time_t) { return body("subscribe_request", text, subscribe_members); };
    };
    // The exact text given, whatever the time.
    auto literal = [](const std::string& text) { return [=](std::time_t) { return text; }; };
    auto without = [](const std::string& member) {
        // A body lacking one of the three common members.
        return [=](std::time_t t) {
            std::string text = "{";
            if (member != "message_type")
                text += "\"message_type\":\"heartbeat\",";
            if (member != "protocol_version")
                text += "\"protocol_version\":2,";
            if (member != "message_timestamp")
                text += "\"message_timestamp\":\"" + stamp(t) + "\",";
            // Replaces the trailing comma with the closing brace.
            text.back() = '}';
            return text;
        };
    };
    const std::string json_error = "Error in json string [{}]";
    const std::string format_error = "Message timestamp badly formatted : [{}]";
    const std::string expired = "Message timestamp has expired : [{}]";

    // Grouped as accepted requests, parse failures, version checks, common-member checks, stamp
    // shape, age, per-type members and unknown types. Each refused case expects exactly one ERROR
    // line.
    const std::vector<Case> cases = {
        {"login", now("login_request"), ToolkitMessage::LOGIN_REQUEST, ""},
        {"logout", now("logout_request"), ToolkitMessage::LOGOUT_REQUEST, ""},
        {"subscribe", now("subscribe_request", subscribe_members), ToolkitMessage::SUBSCRIBE_REQUEST, ""},
        {"subscribe with unknown members", now("subscribe_request", subscribe_members + ",\"data_mode\":\"RT\",\"x\":[1]"),
         ToolkitMessage::SUBSCRIBE_REQUEST, ""},
        {"unsubscribe", now("unsubscribe_request", ",\"topic\":\"7|\""), ToolkitMessage::UNSUBSCRIBE_REQUEST, ""},
        {"time recovery", now("time_recovery_request", ",\"topic\":\"7|\",\"start_epoch\":\"1\",\"end_epoch\":\"2\""),
         ToolkitMessage::TIME_RECOVERY_REQUEST, ""},
        {"configuration, key text", now("configuration_request", ",\"key\":\"field_map.txt\""),
         ToolkitMessage::CONFIGURATION_REQUEST, ""},
        {"configuration, key a number", now("configuration_request", ",\"key\":5"),
         ToolkitMessage::CONFIGURATION_REQUEST, ""},
        {"snapshot", now("snapshot_request", ",\"topic\":\"7|\""), ToolkitMessage::SNAPSHOT_REQUEST, ""},
        {"heartbeat", now("heartbeat"), ToolkitMessage::HEARTBEAT, ""},
        {"fraction of a second", with_stamp(stamp(std::time(nullptr)) + ".250"), ToolkitMessage::SUBSCRIBE_REQUEST, ""},

        {"not json", literal("{\"message_type\":"), REFUSED, json_error},
        {"array root", literal("[1,2]"), REFUSED, json_error},
        {"text after the object", [&](std::time_t t) { return body("heartbeat", stamp(t)) + "x"; }, REFUSED, json_error},
        {"empty body", literal(""), REFUSED, json_error},

        {"protocol_version missing", without("protocol_version"), REFUSED, json_error},
        {"protocol_version \"2\"", now("heartbeat", "", "\"2\""), REFUSED, json_error},
        {"protocol_version -1", now("heartbeat", "", "-1"), REFUSED, json_error},
        {"protocol_version 2.0", now("heartbeat", "", "2.0"), REFUSED, json_error},
        {"protocol_version 4294967296", now("heartbeat", "", "4294967296"), REFUSED, json_error},
        {"protocol_version 258 keeps its low byte", now("heartbeat", "", "258"), ToolkitMessage::HEARTBEAT, "", 2},
        {"protocol_version 4294967295", now("heartbeat", "", "4294967295"), ToolkitMessage::HEARTBEAT, "", 255},

        {"message_type missing", without("message_type"), REFUSED, json_error},
        {"message_type a number", [](std::time_t t) {
             // message_type as a number: the string reader refuses it, giving the JSON error line.
             return "{\"message_type\":2,\"protocol_version\":2,\"message_timestamp\":\"" + stamp(t) + "\"}"; },
         REFUSED, json_error},
        {"message_timestamp missing", without("message_timestamp"), REFUSED, json_error},
        {"message_timestamp a number", literal("{\"message_type\":\"heartbeat\",\"protocol_version\":2,\"message_timestamp\":20240101}"),
         REFUSED, json_error},

        {"time stamp with dashes and a blank", [&](std::time_t t) {
             // Dashes and a blank in place of the basic form, refused by the shape check before
             // the reader sees the text.
             std::tm utc{};
             gmtime_r(&t, &utc);
             char text[32];
             std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
             return body("heartbeat", text); },
         REFUSED, format_error},
        {"time stamp without seconds", [](std::time_t t) { return body("heartbeat", stamp(t).substr(0, 13)); },
         REFUSED, format_error},
        {"time stamp with a zone letter", [](std::time_t t) { return body("heartbeat", stamp(t) + "Z"); },
         REFUSED, format_error},
        {"time stamp hour 25", with_stamp("20240101T250000"), REFUSED, format_error},
        {"time stamp 30 February", with_stamp("20240230T120000"), REFUSED, format_error},
        {"time stamp empty", with_stamp(""), REFUSED, format_error},
        {"time stamp of a bare fraction mark", [](std::time_t t) { return body("heartbeat", stamp(t) + "."); },
         REFUSED, format_error},

        {"time stamp exactly 30 s old", aged(30), ToolkitMessage::SUBSCRIBE_REQUEST, ""},
        {"time stamp 31 s old", aged(31), REFUSED, expired},
        {"time stamp a day old", aged(86400), REFUSED, expired},
        {"time stamp an hour ahead", aged(-3600), ToolkitMessage::SUBSCRIBE_REQUEST, ""},
        {"checks run before the type: stale and of unknown type", [](std::time_t t) { return body("nonsense", stamp(t - 60)); },
         REFUSED, expired},

        {"subscribe without snapshot_required", now("subscribe_request", ",\"topic\":\"7|\""), REFUSED,
         "Malformed subscribe request [{}]"},
        {"subscribe with boolean snapshot_required", now("subscribe_request", ",\"topic\":\"7|\",\"snapshot_required\":true"),
         REFUSED, "Malformed subscribe request [{}]"},
        {"subscribe without topic", now("subscribe_request", ",\"snapshot_required\":\"N\""), REFUSED,
         "Malformed subscribe request [{}]"},
        {"subscribe with a numeric topic", now("subscribe_request", ",\"topic\":7,\"snapshot_required\":\"N\""), REFUSED,
         "Malformed subscribe request [{}]"},
        {"unsubscribe without topic", now("unsubscribe_request"), REFUSED, "Malformed unsubscribe request [{}]"},
        {"time recovery without end_epoch", now("time_recovery_request", ",\"topic\":\"7|\",\"start_epoch\":\"1\""),
         REFUSED, "Malformed time recovery request [{}]"},
        {"configuration without key", now("configuration_request"), REFUSED, "Malformed configuration request"},
        {"snapshot without topic", now("snapshot_request"), REFUSED, "Malformed snapshot request [{}]"},

        {"type in another case", now("Subscribe_request", subscribe_members), REFUSED, "Invalid message type requested [{}]"},
        {"sequence recovery is not decoded", now("seq_recovery_request"), REFUSED, "Invalid message type requested [{}]"},
        {"log line is not decoded", now("log_line_request"), REFUSED, "Invalid message type requested [{}]"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = decode_now(c.make);
        std::string expected_error = c.error;
        // Puts the decoded body in place of the first "{}", so the line compares as it was logged.
        if (const size_t at = expected_error.find("{}"); at != std::string::npos)
            expected_error.replace(at, 2, out.json);
        if (c.type == REFUSED) {
            EXPECT_FALSE(out.decoded);
            // Exactly one line, so no earlier check also fired.
            EXPECT_EQ(out.errors, std::vector<std::string>{expected_error});
        } else {
            EXPECT_TRUE(out.decoded);
            EXPECT_EQ(out.type, c.type);
            // The default is 2; the 258 and 4294967295 cases expect their low bytes, 2 and 255.
            EXPECT_EQ(out.version, c.version);
            // gtest evaluates the streamed front() only when the check fails, that is, when errors
            // is not empty.
            EXPECT_TRUE(out.errors.empty()) << out.errors.front();
        }
    }
}

TEST(ToolkitMessageDecodeTest, shouldEndTheBodyAtANulCharacter)
{
    const Outcome out = decode_now([](std::time_t t) {
        // The NUL ends the C string given to the parser, so the trailing "not json" is never seen
        // and the heartbeat decodes.
        return body("heartbeat", stamp(t)) + std::string(1, '\0') + "not json";
    });
    EXPECT_TRUE(out.decoded);
    EXPECT_EQ(out.type, ToolkitMessage::HEARTBEAT);
}

// Any peer of the control port can send a body nested as deep as it is long; the decoder
// must refuse it like any body that is not a request, with no stack frame per level.
TEST(ToolkitMessageDecodeTest, shouldRefuseBodiesNestedAMillionDeepLikeAnyOtherNonRequest)
{
    // A million levels of nesting; each body must be refused without one call frame per level.
    constexpr size_t DEPTH = 1000000;
    const std::string opened(DEPTH, '[');
    // An unterminated body, balanced arrays with an array root, and an object with a deeply nested
    // member. The last parses but lacks message_type, so all three give the JSON error line.
    for (const std::string& json :
         {opened, opened + std::string(DEPTH, ']'),
          "{\"protocol_version\":2,\"deep\":" + opened + std::string(DEPTH, ']') + "}"}) {
        // Only the first 24 characters, to keep failure output short.
        SCOPED_TRACE(json.substr(0, 24));
        LogRecorder log;
        ToolkitMessage message(uuid_of(1), zmq::message_t(16));
        EXPECT_FALSE(message.decode_json_string(json));
        // The line quotes the whole body, every bracket included.
        EXPECT_EQ(log.texts(vorn::VORN_LOG_ERROR),
                  std::vector<std::string>{"Error in json string [" + json + "]"});
    }
}

TEST(ToolkitMessageTest, shouldReadStringMembersUpToANul)
{
    ToolkitMessage message(uuid_of(1), zmq::message_t(16));
    ASSERT_TRUE(message.decode_json_string(body(
        "subscribe_request", stamp(std::time(nullptr)),
        ",\"topic\":\"7|EQ\\u0000|X|\",\"snapshot_required\":\"N\",\"n\":5,\"Topic\":\"other\"")));
    // The value ends at the escaped NUL, because the reader copies it as a C string.
    EXPECT_EQ(message.get_value("topic"), "7|EQ");
    EXPECT_EQ(message.get_value("snapshot_required"), "N");
    EXPECT_EQ(message.get_value("n"), "");       // not a string
    EXPECT_EQ(message.get_value("missing"), "");
    EXPECT_EQ(message.get_value("TOPIC"), "");   // names compare exactly
}

TEST(ToolkitMessageTest, shouldKeepBothIdsAndStartInvalid)
{
    const std::string request_bytes = "0123456789abcdef";
    zmq::message_t request(request_bytes.data(), request_bytes.size());
    ToolkitMessage message(uuid_of(7), request);
    EXPECT_EQ(message.connection_id(), uuid_of(7));
    // A message starts as INVALID with time stamp 0 until a decode succeeds.
    EXPECT_EQ(message.message_type(), ToolkitMessage::INVALID);
    EXPECT_EQ(message.timestamp(), 0u);

    zmq::message_t out;
    message.get_request_id(out);
    EXPECT_EQ(out.to_string(), request_bytes);
    // A second call gives the same bytes again.
    message.get_request_id(out); // the message keeps its own copy
    EXPECT_EQ(out.to_string(), request_bytes);
}

TEST(ReadJsonValueTest, shouldRefuseANonObjectAndLeaveTheOutputAlone)
{
    rapidjson::Document doc;
    // An array root is not an object: the reader refuses it and out keeps "kept".
    doc.Parse("[\"topic\"]");
    std::string out = "kept";
    EXPECT_FALSE(qmx::read_json_value(doc, "topic", out));
    EXPECT_EQ(out, "kept");
    // A number is not a string: refused, and out is again left alone.
    doc.Parse("{\"topic\":1}");
    EXPECT_FALSE(qmx::read_json_value(doc, "topic", out));
    EXPECT_EQ(out, "kept");
    doc.Parse("{\"topic\":\"A|\"}");
    EXPECT_TRUE(qmx::read_json_value(doc, "topic", out));
    EXPECT_EQ(out, "A|");
}

// ---- Id frames ----

zmq::multipart_t frames(const std::vector<std::string>& parts)
{
    // Each string becomes one frame, in the given order.
    zmq::multipart_t message;
    for (const std::string& part : parts)
        message.addstr(part);
    return message;
}

TEST(ToolkitMessageFactoryTest, shouldReadIdFramesOfExactly16Bytes)
{
    // Raw bytes of two different ids, for frame 0 and frame 1.
    const std::string conn(reinterpret_cast<const char*>(uuid_of(1).data), 16);
    const std::string req(reinterpret_cast<const char*>(uuid_of(40).data), 16);
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        bool connection_ok;
        bool request_ok;
        std::vector<std::string> warnings;
    };
    // Frame 0 is the connection id and frame 1 the request id; frames 2 and 3 only fill out the
    // message.
    const std::vector<Case> cases = {
        {"both 16 bytes", {conn, req, "", "{}"}, true, true, {}},
        {"connection id of 15 bytes", {conn.substr(0, 15), req, "", "{}"}, false, true,
         {"error : 1st frame of message is incorrect size : [15 != 16]"}},
        // The line names the 1st frame whichever frame it concerns.
        {"request id of 17 bytes", {conn, req + "x", "", "{}"}, true, false,
         {"error : 1st frame of message is incorrect size : [17 != 16]"}},
        {"connection id of 5 bytes: a client without routing id", {"abcde", req, "", "{}"}, false, true,
         {"error : 1st frame of message is incorrect size : [5 != 16]"}},
        {"no request frame at all", {conn}, true, false, {"error : message has no frame 1 : [1 frames]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        const zmq::multipart_t message = frames(c.parts);
        // Both outputs start as uuid_of(200), so a refused read can be seen to leave them
        // unchanged.
        boost::uuids::uuid connection = uuid_of(200);
        boost::uuids::uuid request = uuid_of(200);
        EXPECT_EQ(ToolkitMessageFactory::read_connection_id(message, connection), c.connection_ok);
        EXPECT_EQ(ToolkitMessageFactory::read_request_id(message, request), c.request_ok);
        EXPECT_EQ(connection, c.connection_ok ? uuid_of(1) : uuid_of(200));
        EXPECT_EQ(request, c.request_ok ? uuid_of(40) : uuid_of(200));
        // The warning lines must match exactly, in order, with none extra.
        EXPECT_EQ(log.texts(vorn::VORN_LOG_WARN), c.warnings);
    }
}

// ---- Readers ----

class ToolkitReaderTest : public ::testing::Test {
protected:
    const boost::uuids::uuid m_connection = uuid_of(1);
    const std::string m_conn_bytes{reinterpret_cast<const char*>(m_connection.data), 16};
    const std::string m_req_bytes{reinterpret_cast<const char*>(uuid_of(40).data), 16};
    // Stamped when the fixture is built, so each test decodes it well within the 30 s age limit.
    const std::string m_body = body("subscribe_request", stamp(std::time(nullptr)),
                                    ",\"topic\":\"7|EQ|\",\"snapshot_required\":\"N\"");
};

TEST_F(ToolkitReaderTest, shouldDecodeAClearRequestAndIgnoreTheIvFrameAndExtraFrames)
{
    // Runs once with four frames and once with a fifth, which the clear reader ignores.
    for (size_t extra = 0; extra < 2; ++extra) {
        SCOPED_TRACE(extra);
        // The third frame, the IV, is empty; the clear reader never reads it.
        zmq::multipart_t message = frames({m_conn_bytes, m_req_bytes, "", m_body});
        if (extra != 0)
            message.addstr("ignored");
        // message[1] serves as the request id; its bytes come back through get_request_id.
        auto request = ToolkitMessageFactory::read_toolkit_message(message, message[1], m_connection);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->message_type(), ToolkitMessage::SUBSCRIBE_REQUEST);
        EXPECT_EQ(request->get_value("topic"), "7|EQ|");
        EXPECT_EQ(request->connection_id(), m_connection);
        zmq::message_t id;
        request->get_request_id(id);
        EXPECT_EQ(id.to_string(), m_req_bytes);
    }
}

TEST_F(ToolkitReaderTest, shouldGiveNullForTooFewFramesOrABodyThatDoesNotDecode)
{
    LogRecorder log;
    zmq::multipart_t three = frames({m_conn_bytes, m_req_bytes, m_body});
    // Three frames are too few: the result is null and nothing at all is logged.
    EXPECT_EQ(ToolkitMessageFactory::read_toolkit_message(three, three[1], m_connection), nullptr);
    EXPECT_TRUE(log.snapshot().empty());

    // A valid JSON object with no protocol_version logs the JSON error line.
    zmq::multipart_t bad = frames({m_conn_bytes, m_req_bytes, "", "{\"a\":1}"});
    EXPECT_EQ(ToolkitMessageFactory::read_toolkit_message(bad, bad[1], m_connection), nullptr);
    EXPECT_EQ(log.texts(vorn::VORN_LOG_ERROR), std::vector<std::string>{"Error in json string [{\"a\":1}]"});
}

TEST_F(ToolkitReaderTest, shouldDecryptAnEncryptedRequestWithTheSessionKey)
{
    const qmx::EncryptionWrapper::key_type key(32, 0x5A);
    const qmx::EncryptionWrapper wrapper(key);
    qmx::EncryptionWrapper::data_type cipher;
    qmx::EncryptionWrapper::key_type iv;
    std::string err;
    // encrypt returns 0 on success and fills both the cipher and the IV; err explains a failure.
    ASSERT_EQ(wrapper.encrypt(m_body, cipher, iv, err), 0u) << err;

    zmq::multipart_t message = frames({m_conn_bytes, m_req_bytes});
    // The IV and cipher go in as raw bytes in frames 2 and 3.
    message.addmem(iv.data(), iv.size());
    message.addmem(cipher.data(), cipher.size());
    auto request = ToolkitMessageFactory::read_toolkit_message(message, message[1], wrapper, m_connection);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->message_type(), ToolkitMessage::SUBSCRIBE_REQUEST);
    EXPECT_EQ(request->get_value("topic"), "7|EQ|");

    // Another key: the decryption failure is logged and the request does not decode.
    LogRecorder log;
    const qmx::EncryptionWrapper other(qmx::EncryptionWrapper::key_type(32, 0x11));
    // A wrapper with a different key cannot decrypt the frames, so no request comes back.
    EXPECT_EQ(ToolkitMessageFactory::read_toolkit_message(message, message[1], other, m_connection), nullptr);
    const auto errors = log.texts(vorn::VORN_LOG_ERROR);
    ASSERT_FALSE(errors.empty());
    // rfind at position 0 tests that the line starts with this prefix; the rest holds the
    // wrapper's code and error text.
    EXPECT_EQ(errors.front().rfind("Cannot decrypt message.  return value [", 0), 0u) << errors.front();

    // A clear body in the encrypted reader is not taken as clear text.
    zmq::multipart_t clear = frames({m_conn_bytes, m_req_bytes, "", m_body});
    // An empty IV with a clear body in the cipher frame does not decode to a request.
    EXPECT_EQ(ToolkitMessageFactory::read_toolkit_message(clear, clear[1], wrapper, m_connection), nullptr);
}

} // namespace
