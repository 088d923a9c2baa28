/*
 * Tests the JSON message classes. Each message fixes its message_type, sets protocol_version 2 and
 * stamps a 15-character UTC time at construction. json_string writes a compact object: the three
 * base members first, then the class's own members in a fixed order. parse reads one object back
 * and fills only the members whose JSON type fits the field, skipping unknown ones. When it
 * refuses a text, it returns INVALID_ARGUMENT with PARSE_ERROR plus the whole input and leaves the
 * message as it was. Further tests cover escaping, nesting depth, whitespace, duplicate members,
 * NUL bytes and a write-then-read round trip for each class.
 */
#include "private/JsonMessages.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>

using namespace Korvane::Datafeed;
using namespace Korvane::Datafeed::JsonMessages;

namespace {

// The three base members as every message writes them first.
std::string base(const JsonMessage& m)
{
    // Rebuilds the prefix every message writes: message_type, protocol_version as the bare number
    // 2, and the timestamp. It has no closing brace, so class members and "}" can follow.
    return "{\"message_type\":\"" + m.message_type + "\",\"protocol_version\":2,\"message_timestamp\":\"" +
           m.message_timestamp + "\"";
}

// The description of every refusal is this prefix followed by the complete input text, embedded
// NULs included.
const std::string PARSE_ERROR = "Could not parse json message: ";

} // namespace

TEST(JsonMessages, shouldWriteEveryMessageCompactWithMembersInOrder)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<JsonMessage>()> make;
        std::string type;
        std::string own; // members after the base ones, with their leading comma
    };
    // Mode arguments map by number: data mode 0 writes RT, 1 writes DL, 2 writes CANNED, and any
    // other value writes the empty string. For subscribe, snapshot 1 writes Y, 2 writes N, and
    // compress true writes Y; a default SubscribeRequest writes CANNED and N for both flags.
    // Epochs and sequence numbers are written as quoted decimal strings, covering INT64_MIN and
    // INT64_MAX. EncryptedMessage takes its message_type as its first constructor argument.
    const Case cases[] = {
        {"endpoints request", [] { return std::make_unique<EndpointsRequest>(); }, "endpoints_request", ""},
        {"in-house endpoints request",
         [] {
             auto m = std::make_unique<EndpointsRequest>();
             m->inhouse_request = true;
             return m;
         },
         "endpoints_request", ",\"inhouse_request\":true"},
        {"endpoints response",
         [] {
             auto m = std::make_unique<EndpointsResponse>();
             m->broadcast_host = "h";
             m->broadcast_control = "tcp://c:1";
             m->broadcast_recovery = "r";
             m->broadcast_snapshot = "s";
             m->otp_auth_host = "oh";
             m->otp_auth_service = "/os";
             m->brel_auth_host = "bh";
             m->brel_auth_service = "/bs";
             return m;
         },
         "endpoints_response",
         ",\"broadcast_host\":\"h\",\"broadcast_control\":\"tcp://c:1\",\"broadcast_recovery\":\"r\","
         "\"broadcast_snapshot\":\"s\",\"otp_auth_host\":\"oh\",\"otp_auth_service\":\"/os\","
         "\"brel_auth_host\":\"bh\",\"brel_auth_service\":\"/bs\""},
        {"login", [] { return std::make_unique<LoginRequest>(); }, "login_request", ""},
        {"logout", [] { return std::make_unique<LogoutRequest>(); }, "logout_request", ""},
        {"heartbeat", [] { return std::make_unique<Heartbeat>(); }, "heartbeat", ""},
        {"subscribe with snapshot, real time",
         [] { return std::make_unique<SubscribeRequest>("1|EQ|US|IBM|", 1, 0, false); }, "subscribe_request",
         ",\"topic\":\"1|EQ|US|IBM|\",\"snapshot_required\":\"Y\",\"data_mode\":\"RT\",\"compress\":\"N\""},
        {"subscribe with unknown modes, compressed",
         [] { return std::make_unique<SubscribeRequest>("T|", 2, 3, true); }, "subscribe_request",
         ",\"topic\":\"T|\",\"snapshot_required\":\"N\",\"data_mode\":\"\",\"compress\":\"Y\""},
        {"subscribe without arguments", [] { return std::make_unique<SubscribeRequest>(); }, "subscribe_request",
         ",\"topic\":\"\",\"snapshot_required\":\"N\",\"data_mode\":\"CANNED\",\"compress\":\"N\""},
        {"unsubscribe", [] { return std::make_unique<UnsubscribeRequest>("A|B|"); }, "unsubscribe_request",
         ",\"topic\":\"A|B|\""},
        {"public key to parse", [] { return std::make_unique<PublicKeyMessage>(); }, "public_key",
         ",\"public_key\":\"\",\"error\":\"\""},
        {"public key", [] { return std::make_unique<PublicKeyMessage>("04AB"); }, "public_key",
         ",\"public_key\":\"04AB\",\"error\":\"\""},
        {"key exchange complete", [] { return std::make_unique<KeyExchangeComplete>(); }, "key_exchange_complete",
         ",\"error\":\"\""},
        {"encrypted message", [] { return std::make_unique<EncryptedMessage>("custom", "00ff", "abcd"); }, "custom",
         ",\"iv\":\"00ff\",\"payload\":\"abcd\""},
        {"authentication request", [] { return std::make_unique<AuthenticationRequest>("0a", "0b"); },
         "authentication_request", ",\"iv\":\"0a\",\"payload\":\"0b\""},
        {"authentication response", [] { return std::make_unique<AuthenticationResponse>(); },
         "authentication_response", ",\"error\":\"\",\"connection_id\":\"\",\"expire_time\":\"\""},
        {"configuration request", [] { return std::make_unique<ConfigurationRequest>("field_map.txt"); },
         "configuration_request", ",\"key\":\"field_map.txt\""},
        {"time recovery",
         [] { return std::make_unique<TimeRecoveryRequest>("A|", -5, 1700000000123456789LL, 1); },
         "time_recovery_request",
         ",\"topic\":\"A|\",\"start_epoch\":\"-5\",\"end_epoch\":\"1700000000123456789\",\"data_mode\":\"DL\""},
        {"time recovery at the limits",
         [] { return std::make_unique<TimeRecoveryRequest>("A|", INT64_MIN, INT64_MAX, 2); },
         "time_recovery_request",
         ",\"topic\":\"A|\",\"start_epoch\":\"-9223372036854775808\",\"end_epoch\":\"9223372036854775807\","
         "\"data_mode\":\"CANNED\""},
        {"sequence recovery",
         [] { return std::make_unique<SequenceRecoveryRequest>("A|", "tok", -1, 2147483647); },
         "sequence_recovery_request",
         ",\"topic\":\"A|\",\"auth_token\":\"tok\",\"begin_seq\":\"-1\",\"end_seq\":\"2147483647\""},
        {"snapshot request", [] { return std::make_unique<SnapshotRequest>("A|", 0); }, "snapshot_request",
         ",\"topic\":\"A|\",\"data_mode\":\"RT\""},
        {"snapshot request, unknown mode", [] { return std::make_unique<SnapshotRequest>("A|", -1); },
         "snapshot_request", ",\"topic\":\"A|\",\"data_mode\":\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = c.make();
        EXPECT_EQ(c.type, m->message_type);
        EXPECT_EQ(2, m->protocol_version);
        // The size is checked on the stamp set at construction, before the next line replaces it.
        EXPECT_EQ(15u, m->message_timestamp.size());
        // A fixed stamp, so the whole body is compared with literal text.
        m->message_timestamp = "20240102T030405";
        // The whole body is compared, so member order, quoting and the absence of any spaces are
        // all checked.
        EXPECT_EQ("{\"message_type\":\"" + c.type +
                      "\",\"protocol_version\":2,\"message_timestamp\":\"20240102T030405\"" + c.own + "}",
                  m->json_string());
    }
}

TEST(JsonMessages, shouldWriteTheSubscribeExampleExactly)
{
    // Snapshot 1, data mode 2 and compress true give Y, CANNED and Y.
    SubscribeRequest request("1|EQ|US|IBM|", 1, 2, true);
    request.message_timestamp = "20240102T030405";
    EXPECT_EQ("{\"message_type\":\"subscribe_request\",\"protocol_version\":2,"
              "\"message_timestamp\":\"20240102T030405\",\"topic\":\"1|EQ|US|IBM|\","
              "\"snapshot_required\":\"Y\",\"data_mode\":\"CANNED\",\"compress\":\"Y\"}",
              request.json_string());
}

TEST(JsonMessages, shouldStampConstructionTimeInUtc)
{
    const std::time_t before = std::time(nullptr);
    const Heartbeat heartbeat;
    const std::time_t after = std::time(nullptr);
    const std::string& ts = heartbeat.message_timestamp;
    // The stamp is YYYYMMDD, a literal T, then HHMMSS: eight digits, T at index 8, and six more
    // digits.
    ASSERT_EQ(15u, ts.size());
    EXPECT_EQ('T', ts[8]);
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u}) {
        EXPECT_TRUE(ts[i] >= '0' && ts[i] <= '9') << ts;
    }

    std::tm utc{};
    // For "20240102T030405" this gives tm_year 124, tm_mon 0, tm_mday 2 and 03:04:05, since tm
    // counts years from 1900 and months from 0.
    utc.tm_year = std::stoi(ts.substr(0, 4)) - 1900;
    utc.tm_mon = std::stoi(ts.substr(4, 2)) - 1;
    utc.tm_mday = std::stoi(ts.substr(6, 2));
    utc.tm_hour = std::stoi(ts.substr(9, 2));
    utc.tm_min = std::stoi(ts.substr(11, 2));
    utc.tm_sec = std::stoi(ts.substr(13, 2));
    // timegm reads the tm as UTC, so a stamp written in local time would fall outside [before,
    // after] wherever the local offset is not zero. The bounds are inclusive because the stamp has
    // whole seconds.
    const std::time_t stamped = timegm(&utc);
    EXPECT_LE(before, stamped);
    EXPECT_GE(after, stamped);
    EXPECT_EQ(15u, JsonMessage::generate_timestamp().size());
}

TEST(JsonMessages, shouldEscapeValuesSoTheyCannotBreakOrExtendTheBody)
{
    struct Case {
        const char* name;
        std::string topic;
        std::string written;
    };
    const Case cases[] = {
        {"quote and injected member", "A\",\"inhouse_request\":true,\"x\":\"",
         "A\\\",\\\"inhouse_request\\\":true,\\\"x\\\":\\\""},
        {"backslash", "A\\B", "A\\\\B"},
        {"named control characters", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other control characters", "\x01\x1f", "\\u0001\\u001F"},
        {"closing brace", "A}B", "A}B"},
        {"non-ASCII bytes", "\xc3\xa9\xff", "\xc3\xa9\xff"},
        {"embedded NUL ends the value", std::string("AB\0CD", 5), "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnsubscribeRequest request(c.topic);
        // Writing the topic into the body exactly as escaped is checked before the same body is
        // parsed back.
        EXPECT_EQ(base(request) + ",\"topic\":\"" + c.written + "\"}", request.json_string());

        // The body reads back as one object with the same members.
        UnsubscribeRequest parsed("");
        ASSERT_EQ(Error::NoError, parsed.parse(request.json_string()));
        // The expected topic is cut at the first NUL; when there is none, find returns npos and
        // substr keeps the whole string.
        const std::string expected_topic = c.topic.substr(0, c.topic.find('\0'));
        EXPECT_EQ(expected_topic, parsed.topic);
        // Reading the same body as an EndpointsRequest finds no inhouse_request member. That shows
        // the quoted text in the first case stayed inside the topic value and added no member.
        EndpointsRequest probe;
        ASSERT_EQ(Error::NoError, probe.parse(request.json_string()));
        EXPECT_FALSE(probe.inhouse_request);
    }
}

TEST(JsonMessages, shouldRefuseTextThatIsNotExactlyOneObject)
{
    // Each text must be refused: nothing, whitespace only, a top-level value other than an object,
    // content after the object, a trailing comma, single quotes, NaN, a comment, a truncated
    // object or string, an unknown escape, and 100000 unclosed brackets.
    const std::string cases[] = {
        "",
        " \t\r\n",
        "[]",
        "[{\"error\":\"x\"}]",
        "\"text\"",
        "42",
        "null",
        "{\"error\":\"x\"} {}",
        "{\"error\":\"x\"} x",
        "{\"error\":\"x\",}",
        "{'error':'x'}",
        "{\"error\":NaN}",
        "// comment\n{}",
        "{\"error\":\"x\"",
        "{\"error\":\"unterminated}",
        "{\"error\":\"bad escape \\q\"}",
        std::string(100000, '['),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        KeyExchangeComplete message;
        // A non-default error makes any partial overwrite visible when json_string is compared
        // before and after.
        message.error = "before";
        const std::string before = message.json_string();
        const Error result = message.parse(text);
        EXPECT_EQ(Error::INVALID_ARGUMENT, result.code());
        EXPECT_EQ(PARSE_ERROR + text, result.description());
        // A refused parse must leave every field as it was, as the unchanged json_string shows.
        EXPECT_EQ(before, message.json_string());
    }
}

TEST(JsonMessages, shouldParseDeeplyNestedRepliesWithoutExhaustingTheStack)
{
    // A reply is read until its first "}", so nesting arrays costs the sender nothing.
    const size_t depth = 1000000;
    // The million-deep balanced array sits under the unknown member x and is skipped; the error
    // member after it is still read.
    const std::string nested = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"error\":\"deep\"}";
    KeyExchangeComplete message;
    EXPECT_EQ(Error::NoError, message.parse(nested));
    EXPECT_EQ("deep", message.error);

    const std::string unclosed = "{\"x\":" + std::string(depth, '[');
    // The same depth left unclosed must be refused rather than accepted.
    EXPECT_EQ(Error::INVALID_ARGUMENT, message.parse(unclosed).code());
}

TEST(JsonMessages, shouldAcceptWhitespaceAroundTheObject)
{
    KeyExchangeComplete message;
    // Whitespace before and after the object and around the colon is accepted, although whitespace
    // alone is refused above.
    EXPECT_EQ(Error::NoError, message.parse(" \r\n\t{\"error\" : \"refused\"}\n \t"));
    EXPECT_EQ("refused", message.error);
}

TEST(JsonMessages, shouldLeaveFieldsOfAnEmptyObjectAsConstructed)
{
    AuthenticationResponse response;
    const std::string before = response.json_string();
    // An empty object is valid and changes nothing, not even message_type.
    EXPECT_EQ(Error::NoError, response.parse("{}"));
    EXPECT_EQ("authentication_response", response.message_type);
    EXPECT_EQ(before, response.json_string());
}

TEST(JsonMessages, shouldFillSharedMembersWhateverTheMessageType)
{
    KeyExchangeComplete message;
    // parse does not check message_type against the class. A KeyExchangeComplete takes the
    // public_key message's message_type, timestamp and error, and public_key, which it does not
    // write, leaves no trace.
    EXPECT_EQ(Error::NoError,
              message.parse("{\"message_type\":\"public_key\",\"protocol_version\":2,"
                            "\"message_timestamp\":\"20200101T000000\",\"public_key\":\"04AA\","
                            "\"error\":\"no key\"}"));
    EXPECT_EQ("public_key", message.message_type);
    EXPECT_EQ("20200101T000000", message.message_timestamp);
    EXPECT_EQ("no key", message.error);
}

TEST(JsonMessages, shouldReadAllMembersOfAReply)
{
    EndpointsResponse endpoints;
    // The unknown member holding a nested object is skipped, while every known member is read.
    ASSERT_EQ(Error::NoError,
              endpoints.parse("{\"message_type\":\"endpoints_response\",\"broadcast_host\":\"tcp://h:1\","
                              "\"broadcast_control\":\"tcp://h:2\",\"broadcast_recovery\":\"tcp://h:3\","
                              "\"broadcast_snapshot\":\"tcp://h:4\",\"otp_auth_host\":\"otp.example\","
                              "\"otp_auth_service\":\"/login\",\"brel_auth_host\":\"brel.example\","
                              "\"brel_auth_service\":\"/token\",\"unknown\":{\"nested\":1}}"));
    EXPECT_EQ("tcp://h:1", endpoints.broadcast_host);
    EXPECT_EQ("tcp://h:2", endpoints.broadcast_control);
    EXPECT_EQ("tcp://h:3", endpoints.broadcast_recovery);
    EXPECT_EQ("tcp://h:4", endpoints.broadcast_snapshot);
    EXPECT_EQ("otp.example", endpoints.otp_auth_host);
    EXPECT_EQ("/login", endpoints.otp_auth_service);
    EXPECT_EQ("brel.example", endpoints.brel_auth_host);
    EXPECT_EQ("/token", endpoints.brel_auth_service);

    AuthenticationResponse auth;
    ASSERT_EQ(Error::NoError, auth.parse("{\"error\":\"\",\"connection_id\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\","
                                         "\"expire_time\":\"2030-01-01\"}"));
    EXPECT_EQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", auth.connection_id);
    EXPECT_EQ("2030-01-01", auth.expire_time);

    EndpointsRequest request;
    ASSERT_EQ(Error::NoError, request.parse("{\"inhouse_request\":true}"));
    EXPECT_TRUE(request.inhouse_request);
    // The string "false" does not fit the boolean field, so inhouse_request keeps the true read by
    // the previous parse.
    ASSERT_EQ(Error::NoError, request.parse("{\"inhouse_request\":\"false\"}"));
    EXPECT_TRUE(request.inhouse_request);
}

// Every member a class writes must come back when a message of that class reads the text: a
// member missing from the reading side would leave a field silently at its old value.
TEST(JsonMessages, shouldReadBackEveryMemberItWrites)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<JsonMessage>()> written;
        std::function<std::unique_ptr<JsonMessage>()> reader;
    };
    const Case cases[] = {
        {"endpoints request",
         [] {
             auto m = std::make_unique<EndpointsRequest>();
             m->inhouse_request = true;
             return m;
         },
         [] { return std::make_unique<EndpointsRequest>(); }},
        {"endpoints response",
         [] {
             auto m = std::make_unique<EndpointsResponse>();
             m->broadcast_host = "h";
             m->broadcast_control = "c";
             m->broadcast_recovery = "r";
             m->broadcast_snapshot = "s";
             m->otp_auth_host = "oh";
             m->otp_auth_service = "os";
             m->brel_auth_host = "bh";
             m->brel_auth_service = "bs";
             return m;
         },
         [] { return std::make_unique<EndpointsResponse>(); }},
        {"subscribe", [] { return std::make_unique<SubscribeRequest>("A|B|", 1, 1, true); },
         [] { return std::make_unique<SubscribeRequest>(); }},
        {"unsubscribe", [] { return std::make_unique<UnsubscribeRequest>("A|B|"); },
         [] { return std::make_unique<UnsubscribeRequest>(""); }},
        {"public key",
         [] {
             auto m = std::make_unique<PublicKeyMessage>("04AB");
             m->error = "refused";
             return m;
         },
         [] { return std::make_unique<PublicKeyMessage>(); }},
        {"key exchange complete",
         [] {
             auto m = std::make_unique<KeyExchangeComplete>();
             m->error = "refused";
             return m;
         },
         [] { return std::make_unique<KeyExchangeComplete>(); }},
        {"authentication request", [] { return std::make_unique<AuthenticationRequest>("0a", "0b"); },
         [] { return std::make_unique<AuthenticationRequest>("", ""); }},
        {"authentication response",
         [] {
             auto m = std::make_unique<AuthenticationResponse>();
             m->error = "e";
             m->connection_id = "id";
             m->expire_time = "t";
             return m;
         },
         [] { return std::make_unique<AuthenticationResponse>(); }},
        {"configuration request", [] { return std::make_unique<ConfigurationRequest>("field_map.txt"); },
         [] { return std::make_unique<ConfigurationRequest>(""); }},
        {"time recovery", [] { return std::make_unique<TimeRecoveryRequest>("A|", -5, 7, 1); },
         [] { return std::make_unique<TimeRecoveryRequest>("", 0, 0, 0); }},
        {"sequence recovery", [] { return std::make_unique<SequenceRecoveryRequest>("A|", "tok", -1, 9); },
         [] { return std::make_unique<SequenceRecoveryRequest>("", "", 0, 0); }},
        {"snapshot request", [] { return std::make_unique<SnapshotRequest>("A|", 1); },
         [] { return std::make_unique<SnapshotRequest>("", 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = c.written();
        written->message_timestamp = "20240102T030405";
        auto reader = c.reader();
        // Each reader starts from empty or default arguments, so its json_string can equal the
        // writer's only if parse filled every written member, the copied timestamp included.
        ASSERT_EQ(Error::NoError, reader->parse(written->json_string()));
        EXPECT_EQ(written->json_string(), reader->json_string());
    }
}

TEST(JsonMessages, shouldKeepFieldsWhoseMemberHasAnotherType)
{
    struct Case {
        const char* text;
        int32_t version;
        const char* error;
    };
    // A member is taken only when its JSON type fits the field. 2.0, "2", true and 3000000000
    // (beyond int32) leave protocol_version at 2, while -7 and 1 are read. A number, null or array
    // for error keeps the old text, and when error appears twice the first one wins.
    const Case cases[] = {
        {"{\"protocol_version\":2.0}", 2, "kept"},
        {"{\"protocol_version\":\"2\"}", 2, "kept"},
        {"{\"protocol_version\":3000000000}", 2, "kept"},
        {"{\"protocol_version\":true}", 2, "kept"},
        {"{\"protocol_version\":-7}", -7, "kept"},
        {"{\"protocol_version\":1}", 1, "kept"},
        {"{\"error\":5}", 2, "kept"},
        {"{\"error\":null}", 2, "kept"},
        {"{\"error\":[\"x\"]}", 2, "kept"},
        {"{\"error\":\"first\",\"error\":\"second\"}", 2, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KeyExchangeComplete message;
        message.error = "kept";
        ASSERT_EQ(Error::NoError, message.parse(c.text));
        EXPECT_EQ(c.version, message.protocol_version);
        EXPECT_EQ(c.error, message.error);
    }
}

TEST(JsonMessages, shouldCutTextsAtTheirFirstNul)
{
    KeyExchangeComplete message;
    ASSERT_EQ(Error::NoError, message.parse("{\"error\":\"ab\\u0000cd\"}"));
    EXPECT_EQ("ab", message.error);

    // A NUL byte ends the text: what follows it is never read.
    ASSERT_EQ(Error::NoError, message.parse(std::string("{\"error\":\"x\"}\0garbage", 21)));
    // The 21 bytes are the 13-byte object, a NUL and "garbage", so the bytes after the NUL never
    // count as content after the object.
    EXPECT_EQ("x", message.error);
    const std::string cut("{\"error\":\"y\0\"}", 14);
    // In these 14 bytes the NUL falls inside the string, so the text read ends unterminated and is
    // refused. The description still carries all 14 bytes.
    const Error result = message.parse(cut);
    EXPECT_EQ(Error::INVALID_ARGUMENT, result.code());
    EXPECT_EQ(PARSE_ERROR + cut, result.description());
}
