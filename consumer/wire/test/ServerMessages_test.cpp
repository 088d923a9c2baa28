/*
 * Tests for turning a received ZeroMQ multipart into a typed server message. They cover
 * header-frame parsing, which types each source builds, type names, and every message class
 * checked against one shared table of valid samples. samples() holds that table. Each Sample gives
 * its frames, expected class and printed text, plus the frames that class's parse reads, in parse
 * order, so the truncation and short-frame tests can predict the exact error each broken variant
 * logs. The fixture's LogCapture gathers logged errors, and each test compares them with
 * take_errors after each build. The same samples, encoded, must match the fuzz seed files on disk.
 */
#include "private/ServerMessages.h"

#include "FuzzFrames.h"
#include "ServerMessageFrames.h"

#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <typeinfo>

using namespace Korvane::Datafeed;
using namespace Korvane::Datafeed::ServerMessages;
using namespace server_message_test;

namespace {

// The response key every control sample carries in frame 3; answered() expects it echoed in the
// printed text.
const std::string KEY = "c_id:conn | r_id:req";
// The subscribed topic used by the permission and subscription samples; snapshot samples prefix it
// with the one-time topic.
const std::string TOPIC = "1|EQ|US|IBM|";

// One frame read by a class's parse, in the order it reads them. Width 0: a whole-frame read
// (text or bytes) that any size satisfies.
struct Read {
    // Frame position the parse reads; for streaming and recovery sources frame 0 is the topic and
    // the header sits in frame 1.
    unsigned index;
    // Bytes the read needs from the frame; a frame of width - 1 bytes makes the parse log
    // too_short() and fail.
    unsigned width;
    // Type name as the parser spells it in its too-short error text; unused for whole-frame reads.
    const char* type_name;
};
// A whole-frame read at the given index, which never fails for size, only for a missing frame.
Read text_at(unsigned index) { return {index, 0, ""}; }
// Control answers carry the 16-byte request id in frame 1, straight after the header.
const Read REQUEST_ID{1, 16, "boost::uuids::uuid"};
// Streaming messages carry the request id in frame 2, because the topic and header come first.
const Read STREAMING_REQUEST_ID{2, 16, "boost::uuids::uuid"};
// The response code is a whole-frame text read from frame 2 of a control answer.
const Read CODE{2, 0, ""};
// The response key follows the code as a whole-frame text in frame 3.
const Read RESPONSE_KEY{3, 0, ""};
// Message counts are read as 4-byte unsigned ints, e.g. bytes {0x0A,0,0,0} give 10 and {5,0,0,0}
// give 5.
Read count_at(unsigned index) { return {index, 4, "unsigned int"}; }
// Only an OK subscribe permission has the port: two bytes in frame 5, where {0x29,0x23} reads as
// 0x2329 = 9001.
const Read PORT{5, 2, "unsigned short"};

// A valid server message as a server sends it, what it builds into and how it reads.
struct Sample {
    // Also shown in SCOPED_TRACE, so a failing case names its sample.
    std::string name; // also the seed file's name
    // Selects where build looks for the header and which type table applies.
    Source source;
    // Raw frame contents, in wire order, turned into a multipart by multipart().
    std::vector<std::string> frames;
    // Compared with typeid(*built), so it must be the exact most-derived class and not a base.
    const std::type_info* built;
    // Expected members_string(); operator<< should print it as "{" + printed + " }".
    std::string printed; // members_string()
    // Listed in the order parse reads them, not frame order; the first one past a truncated end is
    // the one expected to log.
    std::vector<Read> reads;
    // At this frame count a build returns null with nothing logged. The default is never a loop
    // size, so samples that don't set it always expect a logged error.
    size_t silent_size = std::numeric_limits<size_t>::max(); // truncation refused without a log
};

// Expected start of every control message's text, with version 1 and timestamp 42 as header()
// writes them by default.
std::string control(const char* name)
{
    // The name is inserted raw, so numeric names such as "11" pass through unchanged.
    return std::string(" version [1] control type [") + name + "] timestamp [42]";
}

// Adds the code and key that every ErrorableResponse prints after the header fields.
std::string answered(const char* name, const std::string& code)
{
    // KEY is fixed here, so every control answer sample must send KEY in frame 3.
    return control(name) + " response code [" + code + "] response key [" + KEY + "]";
}

// Expected printout of the request id that request_id_bytes() encodes, as its canonical uuid text.
std::string id_field()
{
    return std::string(" request id [") + REQUEST_ID_TEXT + "]";
}

// Printed as lowercase hex ("0102ff") in the permission samples' expected text.
const std::string IV = bytes({0x01, 0x02, 0xFF});
// Printed as "deadbeef" in the expected text; stands in frame 7 or 6 as the one-time topic bytes.
const std::string CIPHER_TOPIC = bytes({0xDE, 0xAD, 0xBE, 0xEF});

// Returns a fresh vector on each call, so a test that copies and edits frames never affects
// another test.
std::vector<Sample> samples()
{
    // Built once so every sample's id frame holds the same bytes and prints as REQUEST_ID_TEXT.
    const std::string id = request_id_bytes();
    const std::string ott = ONE_TIME_TOPIC;
    // Snapshot updates are sent on a topic made of the one-time topic, a bar, then TOPIC.
    const std::string snapshot_topic = ott + "|" + TOPIC;
    // Login, logout and request answers read code, key, then id: for a login cut to 2 frames the
    // first read past the end is CODE, so "Index 2 ... size 2" is logged.
    const std::vector<Read> answer_reads = {CODE, RESPONSE_KEY, REQUEST_ID};
    // Answers with a topic add a whole-frame read of frame 4 after the id.
    const std::vector<Read> topic_answer_reads = {CODE, RESPONSE_KEY, REQUEST_ID, text_at(4)};
    // Subscribe and unsubscribe answers carry the one-time topic as text in frame 1 instead of a
    // uuid, so nothing fixed-width is read.
    const std::vector<Read> subscription_reads = {CODE, RESPONSE_KEY, text_at(1), text_at(4)};
    // Control types 0x1B and 0x1C print as "11" and "12", matching the type-name test for numbers
    // without names.
    std::vector<Sample> all = {
        {"control_login_response", CONTROL, {header(0x10), id, "OK", KEY},
         &typeid(LoginResponse), answered("LOGIN_RESPONSE", "OK") + id_field(), answer_reads},
        {"control_logout_response", CONTROL, {header(0x11), id, "LOGOUT_FAIL", KEY},
         &typeid(LogoutResponse), answered("LOGOUT_RESPONSE", "LOGOUT_FAIL") + id_field(),
         answer_reads},
        {"control_subscribe_permission_ok", CONTROL,
         {header(0x12), id, "OK", KEY, TOPIC, bytes({0x29, 0x23}), IV, CIPHER_TOPIC},
         &typeid(SubscribePermissionResponse),
         answered("SUBSCRIBE_PERMISSION_RESPONSE", "OK") + id_field() + " subscribed topic [" +
             TOPIC + "] port [9001] iv [0102ff] one time topic [deadbeef]",
         {CODE, RESPONSE_KEY, REQUEST_ID, text_at(4), PORT, text_at(6), text_at(7)}, 4},
        {"control_subscribe_permission_fail", CONTROL,
         {header(0x12), id, "SUBSCRIBE_FAIL_INVALID_PRODUCT", KEY, TOPIC},
         &typeid(SubscribePermissionResponse),
         answered("SUBSCRIBE_PERMISSION_RESPONSE", "SUBSCRIBE_FAIL_INVALID_PRODUCT") +
             id_field() + " subscribed topic [" + TOPIC + "]",
         topic_answer_reads, 4},
        {"control_request_response", CONTROL,
         {header(0x13), id, "REQUEST_FAIL_INVALID_REQUEST", KEY}, &typeid(RequestResponse),
         answered("REQUEST_RESPONSE", "REQUEST_FAIL_INVALID_REQUEST") + id_field(),
         answer_reads},
        {"control_force_disconnect", CONTROL, {header(0x14), "server going down"},
         &typeid(ForceDisconnect), control("FORCE_DISCONNECT") + " reason [server going down]",
         {text_at(1)}},
        {"control_subscribe_response", CONTROL, {header(0x15), ott, "OK", KEY, TOPIC},
         &typeid(SubscribeResponse),
         answered("SUBSCRIBE_RESPONSE", "OK") + " topic [" + TOPIC + "] one time topic [" + ott +
             "]",
         subscription_reads},
        {"control_unsubscribe_response", CONTROL, {header(0x16), ott, "OK", KEY, TOPIC},
         &typeid(UnsubscribeResponse),
         answered("UNSUBSCRIBE_RESPONSE", "OK") + " topic [" + TOPIC + "] one time topic [" +
             ott + "]",
         subscription_reads},
        {"control_recovery_permission_ok", CONTROL,
         {header(0x17), id, "OK", KEY, TOPIC, IV, CIPHER_TOPIC},
         &typeid(RecoveryPermissionResponse),
         answered("RECOVERY_PERMISSION_RESPONSE", "OK") + id_field() + " topic [" + TOPIC +
             "] iv [0102ff] one time topic [deadbeef]",
         {CODE, RESPONSE_KEY, REQUEST_ID, text_at(4), text_at(5), text_at(6)}},
        {"control_recovery_permission_fail", CONTROL,
         {header(0x17), id, "RECOVERY_FAIL_ENTITLEMENT", KEY, TOPIC},
         &typeid(RecoveryPermissionResponse),
         answered("RECOVERY_PERMISSION_RESPONSE", "RECOVERY_FAIL_ENTITLEMENT") + id_field() +
             " topic [" + TOPIC + "]",
         topic_answer_reads},
        {"control_recovery_response", CONTROL, {header(0x18), id, "OK", KEY, TOPIC},
         &typeid(RecoveryResponse),
         answered("RECOVERY_RESPONSE", "OK") + id_field() + " topic [" + TOPIC + "]",
         topic_answer_reads},
        {"control_configuration_ok", CONTROL,
         {header(0x19), id, "OK", KEY, "field map", "1 BID DOUBLE\n"},
         &typeid(ConfigurationResponse),
         answered("CONFIGURATION_RESPONSE", "OK") + id_field() +
             " description [field map] text [1 BID DOUBLE\n]",
         {CODE, RESPONSE_KEY, REQUEST_ID, text_at(4), text_at(5)}},
        {"control_configuration_not_found", CONTROL,
         {header(0x19), id, "NOT_FOUND", KEY, "field map"}, &typeid(ConfigurationResponse),
         answered("CONFIGURATION_RESPONSE", "NOT_FOUND") + id_field() + " description [field map]",
         topic_answer_reads},
        {"control_snapshot_permission_ok", CONTROL,
         {header(0x1B), id, "OK", KEY, TOPIC, IV, CIPHER_TOPIC},
         &typeid(SnapshotPermissionResponse),
         answered("11", "OK") + id_field() + " topic [" + TOPIC +
             "] iv [0102ff] one time topic [deadbeef]",
         {CODE, RESPONSE_KEY, REQUEST_ID, text_at(4), text_at(5), text_at(6)}},
        {"control_snapshot_permission_fail", CONTROL,
         {header(0x1B), id, "SNAPSHOT_FAIL_SYMBOL_REQUIRED", KEY, TOPIC},
         &typeid(SnapshotPermissionResponse),
         answered("11", "SNAPSHOT_FAIL_SYMBOL_REQUIRED") + id_field() + " topic [" + TOPIC + "]",
         topic_answer_reads},
        {"control_snapshot_response", CONTROL, {header(0x1C), id, "OK", KEY, TOPIC},
         &typeid(SnapshotResponse), answered("12", "OK") + id_field() + " topic [" + TOPIC + "]",
         topic_answer_reads},
        {"control_heartbeat", CONTROL, {header(0x1F), id}, &typeid(Heartbeat),
         control("HEARTBEAT") + id_field() + " timed out [0]", {REQUEST_ID}},
        {"streaming_snapshot_update", STREAMING,
         {snapshot_topic, header(0x11), id, "subject", bytes({0x06, 'a', 'b', 'c'})},
         &typeid(SnapshotUpdate),
         " version [1] streaming type [SNAPSHOT_UPDATE] timestamp [42] topic [" + snapshot_topic +
             "]" + id_field() + " subject [subject] message binary [zmq::message_t [size 004] (06 abc)]",
         {text_at(0), STREAMING_REQUEST_ID, text_at(3), text_at(4)}},
        {"streaming_snapshot_complete", STREAMING,
         {ott, header(0x12), id, ott, bytes({0x0A, 0, 0, 0})}, &typeid(SnapshotComplete),
         " version [1] streaming type [SNAPSHOT_COMPLETE] timestamp [42] topic [" + ott + "]" +
             id_field() + " one time topic [" + ott + "] message count [10]",
         {text_at(0), STREAMING_REQUEST_ID, text_at(3), count_at(4)}},
        {"streaming_snapshot_error", STREAMING, {ott, header(0x13), id, ott, "no such topic"},
         &typeid(SnapshotError),
         " version [1] streaming type [SNAPSHOT_ERROR] timestamp [42] topic [" + ott + "]" +
             id_field() + " one time topic [" + ott + "] error message [no such topic]",
         {text_at(0), STREAMING_REQUEST_ID, text_at(3), text_at(4)}},
        {"recovery_complete", RECOVERY, {ott, header(0x11), bytes({5, 0, 0, 0})},
         &typeid(RecoveryComplete),
         " version [1] recovery type [RECOVERY_COMPLETE] timestamp [42] topic [" + ott +
             "] expected message count [5] actual message count [0]",
         {text_at(0), count_at(2)}},
    };
    // Twenty-one samples; adding one here extends every table test and needs a matching seed file.
    return all;
}

// Expected log text when a read's index is not below the frame count, e.g. out_of_bounds(5, 5) for
// a port read from five frames.
std::string out_of_bounds(size_t index, size_t size)
{
    // Index is the missing frame and size the multipart's frame count.
    return "Index " + std::to_string(index) + " is out of bounds for message of size " +
           std::to_string(size);
}

// Expected log text when a fixed-width frame is one byte short, e.g. count_at(4) at 3 bytes gives
// "... unsigned int (4) ... frame 4 (3)".
std::string too_short(const Read& read, size_t frame_size)
{
    return std::string("Size of type ") + read.type_name + " (" + std::to_string(read.width) +
           ") is larger than size of frame " + std::to_string(read.index) + " (" +
           std::to_string(frame_size) + ")";
}

// Wraps one expected line in a vector so it compares directly with take_errors().
std::vector<std::string> errors_of(const std::string& text)
{
    // A braced list here gives a one-element vector.
    return {text};
}

// Each test's log checks go through this capture, calling take_errors once per case so each case
// sees its own lines.
class ServerMessageTest : public ::testing::Test {
protected:
    // Collects error lines logged while building.
    LogCapture log;
};

// As a receiver on another thread holds it: read-only.
template <class T>
std::shared_ptr<const T> build_as(std::vector<std::string> frames, Source source)
{
    // build takes the multipart by non-const reference; the local copy keeps the caller's frames
    // intact.
    auto message = multipart(frames);
    // Stored as pointer-to-const as receivers hold it, so the getters tested below must be const.
    const std::shared_ptr<const ServerMessage> shared = ServerMessage::build(message, source);
    // Null both when build refuses the frames and when it builds a different class.
    return std::dynamic_pointer_cast<const T>(shared);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Header frame

TEST_F(ServerMessageTest, shouldParseTheHeaderExampleAsVersionOneHeartbeatAtFortyTwo)
{
    // First byte 0x1F: version 1 in the high nibble, type 15 in the low; the next eight bytes are
    // the big-endian timestamp, here 0x2A = 42.
    const zmq::message_t frame(bytes({0x1F, 0, 0, 0, 0, 0, 0, 0, 0x2A}));
    MsgHeader header;
    // Parsing a header alone fills MsgHeader and returns true.
    ASSERT_TRUE(ServerMessage::parse_header_frame(header, frame));
    EXPECT_EQ(1, header.version);
    EXPECT_EQ(15, header.type);
    EXPECT_EQ(42, header.timestamp);

    // The same bytes as a full control heartbeat, with the id frame it needs.
    const auto heartbeat =
        build_as<Heartbeat>({bytes({0x1F, 0, 0, 0, 0, 0, 0, 0, 0x2A}), request_id_bytes()},
                            CONTROL);
    // The cast also checks that type 15 on the control source builds a Heartbeat.
    ASSERT_NE(nullptr, heartbeat);
    EXPECT_EQ(42, heartbeat->get_timestamp());
    // A valid message must log nothing.
    EXPECT_TRUE(log.take_errors().empty());
}

TEST_F(ServerMessageTest, shouldReadTheSendTimeBigEndianWithItsSign)
{
    // A header frame and the timestamp its bytes 1 to 8 should give.
    struct Case {
        std::string frame;
        int64_t timestamp;
    };
    // The first three cases show signed big-endian decoding: all 0xFF gives -1 and a lone 0x80 top
    // byte gives the int64 minimum.
    const Case cases[] = {
        {bytes({0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), 0x0102030405060708},
        {bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
        {bytes({0x10, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::numeric_limits<int64_t>::min()},
        {header(0x10, 1700000000123456789), 1700000000123456789},
        // Bytes after the ninth are ignored.
        {bytes({0x10, 0, 0, 0, 0, 0, 0, 0, 7, 0xAA, 0xBB, 0xCC}), 7},
    };
    // Each case is parsed on its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        MsgHeader header;
        // A temporary frame is enough, because parse_header_frame only reads it.
        ASSERT_TRUE(ServerMessage::parse_header_frame(header, zmq::message_t(c.frame)));
        EXPECT_EQ(c.timestamp, header.timestamp);
    }
    EXPECT_TRUE(log.take_errors().empty());
}

TEST_F(ServerMessageTest, shouldRefuseAHeaderShorterThanNineBytes)
{
    // Every length from 0 to 8 bytes is below the nine-byte header.
    for (size_t size = 0; size < 9; ++size) {
        SCOPED_TRACE(size);
        // Cuts a valid header so only the length makes it invalid.
        const std::string frame = header(0x1F).substr(0, size);
        MsgHeader header;
        EXPECT_FALSE(ServerMessage::parse_header_frame(header, zmq::message_t(frame)));
        // The expected message reports 0 bytes read for an empty frame and 1 for any other short
        // one.
        const std::string read = size == 0 ? "0" : "1";
        EXPECT_EQ(errors_of("Received message with malformed header: frame length [" +
                            std::to_string(size) + "] read [" + read + "] expected to read [9]"),
                  log.take_errors());

        // build must refuse the same short header too; only the count of logged lines is checked
        // here.
        auto message = multipart({frame, request_id_bytes()});
        EXPECT_EQ(nullptr, ServerMessage::build(message, CONTROL));
        EXPECT_EQ(1u, log.take_errors().size());
    }
}

TEST_F(ServerMessageTest, shouldFindTheHeaderInFrameOneBehindATopicOnly)
{
    // Streaming and recovery frames start with a topic, so their header is frame 1.
    EXPECT_EQ(1u, ServerMessage::get_header_frame_index(STREAMING));
    EXPECT_EQ(1u, ServerMessage::get_header_frame_index(RECOVERY));
    EXPECT_EQ(0u, ServerMessage::get_header_frame_index(CONTROL));
    // Values outside the enum fall back to frame 0, the same as control.
    EXPECT_EQ(0u, ServerMessage::get_header_frame_index(static_cast<Source>(3)));
    EXPECT_EQ(0u, ServerMessage::get_header_frame_index(static_cast<Source>(-1)));
}

TEST_F(ServerMessageTest, shouldRefuseAMultipartWithoutAHeaderFrame)
{
    struct Case {
        Source source;
        std::vector<std::string> frames;
    };
    // Each multipart has no frame at its source's header index: none for control, and at most the
    // topic frame for the others.
    const Case cases[] = {
        {CONTROL, {}},
        {STREAMING, {}},
        {STREAMING, {"TOPIC|"}},
        {RECOVERY, {ONE_TIME_TOPIC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames.size());
        auto message = multipart(c.frames);
        // With no header frame nothing can be built.
        EXPECT_EQ(nullptr, ServerMessage::build(message, c.source));
        const auto errors = log.take_errors();
        ASSERT_EQ(1u, errors.size());
        // The message appends the multipart's str() form, so the expected line is built from the
        // same object.
        EXPECT_EQ("Received message without header: " + message.str(), errors[0]);
    }
}

TEST_F(ServerMessageTest, shouldBuildAnyVersionAlike)
{
    // 0x3F: version 3 in the high nibble, same type 15 as 0x1F.
    const auto heartbeat = build_as<Heartbeat>({header(0x3F), request_id_bytes()}, CONTROL);
    ASSERT_NE(nullptr, heartbeat);
    EXPECT_EQ(3, heartbeat->get_version());
    EXPECT_EQ(15, heartbeat->get_type());
    // The version shows in the printed text as well as the getter.
    EXPECT_EQ(" version [3] control type [HEARTBEAT] timestamp [42]" + id_field() +
                  " timed out [0]",
              heartbeat->members_string());
}

TEST_F(ServerMessageTest, shouldRefuseTypesThatItsSourceDoesNotBuild)
{
    struct Case {
        Source source;
        uint8_t type;
        std::vector<std::string> errors;
    };
    // Each case gives the errors expected: control and recovery log unknown types, while streaming
    // types other than the snapshot classes and unknown sources log nothing.
    const Case cases[] = {
        {CONTROL, 10, errors_of("Received control message with unknown type 10")},
        {CONTROL, 13, errors_of("Received control message with unknown type 13")},
        {CONTROL, 14, errors_of("Received control message with unknown type 14")},
        // Market-data updates are read by the worker itself: dropped here without noise.
        {STREAMING, 0, {}},
        {STREAMING, 4, {}},
        {STREAMING, 7, {}},
        {STREAMING, 15, {}},
        {RECOVERY, 0, errors_of("Received recovery message with unknown type 0")},
        {RECOVERY, 2, errors_of("Received recovery message with unknown type 2")},
        {RECOVERY, 15, errors_of("Received recovery message with unknown type 15")},
        // Any other source reads its header in frame 0 and builds nothing, silently.
        {static_cast<Source>(3), 15, {}},
        {static_cast<Source>(-7), 0, {}},
    };
    // One build per case, each with its own log check.
    for (const Case& c : cases) {
        // Source and type joined so the trace tells which case failed.
        SCOPED_TRACE(std::to_string(c.source) + "/" + std::to_string(c.type));
        // Version 1 with the case's type in the low nibble.
        const std::string head = header(static_cast<uint8_t>(0x10 | c.type));
        // Enough frames for any class, so only the type decides.
        auto message = c.source == CONTROL || c.source > RECOVERY || c.source < STREAMING
                           ? multipart({head, request_id_bytes(), "OK", KEY, TOPIC,
                                        bytes({1, 0, 0, 0}), "", ""})
                           : multipart({ONE_TIME_TOPIC, head, request_id_bytes(), "subject",
                                        bytes({1, 0, 0, 0})});
        // Every case must return null, whether logged or not.
        EXPECT_EQ(nullptr, ServerMessage::build(message, c.source));
        // Some cases expect an empty list, meaning the refusal logs nothing.
        EXPECT_EQ(c.errors, log.take_errors());
    }
}

// ---------------------------------------------------------------------------------------------
// Type names

TEST(ServerMessageNames, shouldNameEachTypeOfEachSource)
{
    // A raw type byte, its source and the name to_string gives.
    struct Case {
        unsigned char type;
        Source source;
        std::string name;
    };
    // Types without a name print as their decimal number, and any source outside the three known
    // ones prints "<Unknown Source>" whatever the type.
    const Case cases[] = {
        {0, CONTROL, "LOGIN_RESPONSE"},
        {2, CONTROL, "SUBSCRIBE_PERMISSION_RESPONSE"},
        {9, CONTROL, "CONFIGURATION_RESPONSE"},
        {10, CONTROL, "10"},
        {11, CONTROL, "11"},
        {12, CONTROL, "12"},
        {15, CONTROL, "HEARTBEAT"},
        {255, CONTROL, "255"},
        {0, STREAMING, "STREAMING_UPDATE"},
        {2, STREAMING, "SNAPSHOT_COMPLETE"},
        {4, STREAMING, "4"},
        {0, RECOVERY, "RECOVERY_UPDATE"},
        {1, RECOVERY, "RECOVERY_COMPLETE"},
        {2, RECOVERY, "2"},
        {1, static_cast<Source>(5), "<Unknown Source>"},
        {15, static_cast<Source>(-1), "<Unknown Source>"},
    };
    // The enum overloads are checked after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The overload that takes a byte and a source.
        EXPECT_EQ(c.name, ServerMessage::to_string(c.type, c.source));
    }
    // -1 of each enum has its own "NOT_" name rather than a number.
    EXPECT_EQ("NOT_CONTROL", ServerMessage::to_string(ControlType(-1)));
    EXPECT_EQ("NOT_STREAMING", ServerMessage::to_string(StreamingType(-1)));
    EXPECT_EQ("NOT_RECOVERY", ServerMessage::to_string(RecoveryType(-1)));
    EXPECT_EQ("SNAPSHOT_ERROR", ServerMessage::to_string(SNAPSHOT_ERROR));
    // Other values outside a table print as signed decimals.
    EXPECT_EQ("-5", ServerMessage::to_string(RecoveryType(-5)));
    // The table sizes bound which numbers get names; control types 10 to 12 print as numbers even
    // though 11 and 12 are built.
    EXPECT_EQ(5u, ServerMessage::STREAMING_TYPE_NAMES.size());
    EXPECT_EQ(12u, ServerMessage::CONTROL_TYPE_NAMES.size());
    EXPECT_EQ(3u, ServerMessage::RECOVERY_TYPE_NAMES.size());
}

// ---------------------------------------------------------------------------------------------
// Every message class over its table of frames

TEST_F(ServerMessageTest, shouldBuildEachValidMessageAsItsClassWithItsText)
{
    // Every sample is built from its exact frames, with nothing extra.
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        auto message = multipart(s.frames);
        const auto built = ServerMessage::build(message, s.source);
        // ASSERT stops at the first refused sample, since the checks below dereference built.
        ASSERT_NE(nullptr, built);
        // Exact class, so a base-class build would fail here.
        EXPECT_EQ(*s.built, typeid(*built));
        EXPECT_EQ(s.source, built->get_source());
        EXPECT_EQ(1, built->get_version());
        // Needed to find the header byte, which moves with the source.
        const size_t header_index = ServerMessage::get_header_frame_index(s.source);
        // The type is the header byte's low nibble, e.g. 0x11 gives 1 and 0x1F gives 15.
        EXPECT_EQ(static_cast<uint8_t>(s.frames[header_index][0]) & 0x0F, built->get_type());
        EXPECT_EQ(42, built->get_timestamp());
        // members_string holds every field in its printed form, so a parse that reads a wrong
        // frame changes this text.
        EXPECT_EQ(s.printed, built->members_string());
        std::ostringstream printed;
        printed << *built;
        // operator<< wraps members_string in braces and adds a space before the closing one.
        EXPECT_EQ("{" + s.printed + " }", printed.str());
        // Valid samples must build without any logged error.
        EXPECT_TRUE(log.take_errors().empty());
    }
}

TEST_F(ServerMessageTest, shouldRefuseEachMessageWithAnyOfItsFramesMissing)
{
    // Each sample is cut to every shorter frame count in turn.
    for (const Sample& s : samples()) {
        // Cuts that leave no frame at this index fail before any class parse runs.
        const size_t header_index = ServerMessage::get_header_frame_index(s.source);
        // A count of frames.size() is the complete sample, so the loop stops just before it.
        for (size_t size = 0; size < s.frames.size(); ++size) {
            SCOPED_TRACE(s.name + " with " + std::to_string(size) + " frames");
            // Keeps only the first size frames.
            auto message =
                multipart(std::vector<std::string>(s.frames.begin(), s.frames.begin() + size));
            // Every cut sample must be refused.
            EXPECT_EQ(nullptr, ServerMessage::build(message, s.source));
            // Taken once so each branch below compares the same list.
            const auto errors = log.take_errors();
            // At this count even the header is missing, so only the "without header" prefix is
            // checked.
            if (size <= header_index) {
                ASSERT_EQ(1u, errors.size());
                // rfind from position 0 tests that the line starts with the prefix.
                EXPECT_EQ(0u, errors[0].rfind("Received message without header: ", 0));
            } else if (size == s.silent_size) {
                // Silent refusal only at the sample's stated count.
                EXPECT_TRUE(errors.empty());
            } else {
                // The first read that reaches past the end is the one that logs.
                size_t missing = 0;
                // Walks the reads in parse order, so the first read past the end wins even when a
                // lower index is read later.
                for (const Read& r : s.reads)
                    if (r.index >= size) {
                        // That read's index is what the error names.
                        missing = r.index;
                        break;
                    }
                // Exactly one line, naming the missing frame and the frame count.
                EXPECT_EQ(errors_of(out_of_bounds(missing, size)), errors);
            }
        }
    }
}

TEST_F(ServerMessageTest, shouldRefuseEachMessageWithAFixedWidthFrameOneByteShort)
{
    // Every fixed-width read of every sample is shortened by one byte, one at a time.
    for (const Sample& s : samples()) {
        for (const Read& r : s.reads) {
            // Whole-frame reads accept any size, so they can't be short.
            if (r.width == 0)
                continue;
            SCOPED_TRACE(s.name + " frame " + std::to_string(r.index));
            // A copy, so each shortened case starts from the full sample.
            auto frames = s.frames;
            // One byte short of the width, e.g. a 16-byte id becomes 15 and a 2-byte port becomes
            // 1.
            frames[r.index].resize(r.width - 1);
            auto message = multipart(frames);
            // The build must refuse it and log the too-short text for that read.
            EXPECT_EQ(nullptr, ServerMessage::build(message, s.source));
            EXPECT_EQ(errors_of(too_short(r, r.width - 1)), log.take_errors());
        }
    }
}

TEST_F(ServerMessageTest, shouldIgnoreExtraFramesAndBytesBeyondWhatItReads)
{
    // Appending bytes or frames must leave the built message unchanged.
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        // A copy of the sample's frames, so extending it leaves the table untouched.
        auto frames = s.frames;
        // Only fixed-width frames get a tail; a whole-frame text would take the tail into its
        // value and change the printout.
        for (const Read& r : s.reads)
            if (r.width != 0)
                frames[r.index] += "tail";
        // The subscriber channel appends a receive-time frame of its own, for one.
        frames.push_back(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        // Same frames with extra bytes and one extra frame.
        auto message = multipart(frames);
        const auto built = ServerMessage::build(message, s.source);
        ASSERT_NE(nullptr, built);
        // The printout matches the unextended sample, so no read used the extra bytes.
        EXPECT_EQ(s.printed, built->members_string());
        EXPECT_TRUE(log.take_errors().empty());
    }
}

TEST_F(ServerMessageTest, shouldRefuseEachMessageUnderATypeItsSourceDoesNotBuild)
{
    // Each valid sample is relabelled with a type its source does not build.
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        auto frames = s.frames;
        // The header byte sits at this index for the sample's source.
        const size_t header_index = ServerMessage::get_header_frame_index(s.source);
        // 13 for control, 0 for streaming and 2 for recovery, the unknown types from the dispatch
        // table test.
        const uint8_t unknown = s.source == CONTROL ? 13 : s.source == STREAMING ? 0 : 2;
        // Keeps version 1 and replaces the type nibble.
        frames[header_index][0] = static_cast<char>(0x10 | unknown);
        auto message = multipart(frames);
        // The rest of the frames are valid, so only the type can cause the refusal.
        EXPECT_EQ(nullptr, ServerMessage::build(message, s.source));
        const auto errors = log.take_errors();
        // Control and recovery log the unknown type; streaming drops it silently.
        if (s.source == CONTROL)
            EXPECT_EQ(errors_of("Received control message with unknown type 13"), errors);
        else if (s.source == RECOVERY)
            EXPECT_EQ(errors_of("Received recovery message with unknown type 2"), errors);
        else
            EXPECT_TRUE(errors.empty());
    }
}

// Building must leave every frame's content as received, apart from the one frame a SnapshotUpdate
// takes over.
TEST_F(ServerMessageTest, shouldNotChangeTheMultipartExceptForTheSnapshotImage)
{
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        auto message = multipart(s.frames);
        // Only valid samples, so the build runs its full parse.
        ASSERT_NE(nullptr, ServerMessage::build(message, s.source));
        // No frame is removed or added.
        ASSERT_EQ(s.frames.size(), message.size());
        for (size_t i = 0; i < s.frames.size(); ++i) {
            // Frame 4 of a snapshot update is the image, which build moves into the message and so
            // leaves empty.
            const bool moved = *s.built == typeid(SnapshotUpdate) && i == 4;
            // The index is streamed into the failure message.
            EXPECT_EQ(moved ? std::string() : s.frames[i], message[i].to_string()) << i;
        }
    }
}

// The seed corpus of fuzz_server_message is these samples in the fuzz target's byte form.
// TICKWIRE_WRITE_SEEDS=1 rewrites the files after the samples change.
TEST(ServerMessageSeeds, shouldHoldEveryValidSampleInTheFuzzSeedCorpus)
{
    // The seed directory sits under the source tree, so a build writes to and reads from the
    // checked-in corpus.
    const std::filesystem::path dir =
        std::filesystem::path(TICKWIRE_SOURCE_DIR) / "consumer/wire/test/corpus/fuzz_server_message";
    // Only the variable's presence is checked, not its value.
    const bool write = std::getenv("TICKWIRE_WRITE_SEEDS") != nullptr;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        // The byte form fuzz_frames::decode reads back into frames.
        const std::string encoded = fuzz_frames::encode(s.frames);
        if (write) {
            // Rewriting creates the directory first, so a fresh checkout can make its corpus.
            std::filesystem::create_directories(dir);
            // The temporary ofstream flushes and closes before the read below.
            std::ofstream(dir / s.name, std::ios::binary) << encoded;
        }
        // Read back even after writing, so a write that failed shows as a mismatch.
        std::ifstream in(dir / s.name, std::ios::binary);
        ASSERT_TRUE(in) << "missing seed; run with TICKWIRE_WRITE_SEEDS=1";
        // Reads the whole file as raw bytes.
        const std::string stored((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        // A stale seed fails here until the files are rewritten.
        EXPECT_EQ(encoded, stored);

        // Decoding the stored seed must give back the sample's exact frames, which is what the
        // fuzz target starts from.
        const auto decoded = fuzz_frames::decode(reinterpret_cast<const uint8_t*>(stored.data()),
                                                 stored.size());
        ASSERT_EQ(s.frames.size(), decoded.size());
        // Frames compared as bytes, in order.
        for (size_t i = 0; i < s.frames.size(); ++i) EXPECT_EQ(s.frames[i], decoded[i].to_string());
    }
}

TEST(ServerMessageSeeds, shouldDecodeLongAndCutShortFuzzFrames)
{
    // A 300-byte frame, so the encoding must carry lengths above 255.
    const std::string long_frame(300, 'x');
    // Two frames, so the second one's placement depends on the first frame's length being read
    // right.
    const std::string encoded = fuzz_frames::encode({long_frame, "ab"});
    auto decoded =
        fuzz_frames::decode(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    // Both frames come back.
    ASSERT_EQ(2u, decoded.size());
    EXPECT_EQ(long_frame, decoded[0].to_string());
    EXPECT_EQ("ab", decoded[1].to_string());

    // Cut after one byte of the second frame: that frame comes out short.
    decoded = fuzz_frames::decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                                  encoded.size() - 1);
    // The cut input still gives two frames rather than dropping the partial one.
    ASSERT_EQ(2u, decoded.size());
    EXPECT_EQ("a", decoded[1].to_string());
}

// ---------------------------------------------------------------------------------------------
// Control-channel classes

TEST_F(ServerMessageTest, shouldTreatOnlyTheExactTextOKAsSuccess)
{
    // A response code and whether has_error should report it.
    struct Case {
        std::string code;
        bool error;
    };
    // Only the two bytes "OK" count as success; case, a trailing space or NUL, and an empty code
    // are all errors.
    const Case cases[] = {
        {"OK", false}, {"ok", true}, {"OK ", true}, {"", true}, {std::string("OK\0", 3), true},
        {"LOGIN_FAIL", true},
    };
    // Each code is built into a fresh login response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The code frame is read whole, so its exact bytes reach has_error.
        const auto response =
            build_as<LoginResponse>({header(0x10), request_id_bytes(), c.code, KEY}, CONTROL);
        // A failing code still builds, because the code frame is present.
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(c.error, response->has_error());
        // The code is kept exactly as sent, including the NUL.
        EXPECT_EQ(c.code, response->get_response_code());
        EXPECT_EQ(KEY, response->get_response_key());
    }
}

TEST_F(ServerMessageTest, shouldGiveTheSubscribePermissionFieldsOfAnOKAnswer)
{
    const std::string ott(ONE_TIME_TOPIC);
    // An OK permission with an empty IV frame still builds; only presence of frames 6 and 7 is
    // required.
    const auto response = build_as<SubscribePermissionResponse>(
        {header(0x12), request_id_bytes(), "OK", KEY, "ABC|", bytes({0x29, 0x23}), "", ott},
        CONTROL);
    ASSERT_NE(nullptr, response);
    EXPECT_FALSE(response->has_error());
    // The 16 id bytes print as REQUEST_ID_TEXT.
    EXPECT_EQ(REQUEST_ID_TEXT, boost::uuids::to_string(response->get_request_id()));
    EXPECT_EQ("ABC|", response->get_topic());
    EXPECT_EQ(9001, response->get_port()); // host byte order on the wire, not network order
    EXPECT_TRUE(response->get_iv().empty());
    // The one-time topic is returned as raw bytes, not text.
    EXPECT_EQ(std::vector<unsigned char>(ott.begin(), ott.end()), response->get_one_time_topic());
    // Nothing sent fills the identity, so it stays empty.
    EXPECT_EQ("", response->get_identity());
}

TEST_F(ServerMessageTest, shouldBuildAFailedPermissionFromItsFirstFiveFramesOnly)
{
    // A non-OK code stops the parse after the topic frame, so five frames are enough.
    const auto response = build_as<SubscribePermissionResponse>(
        {header(0x12), request_id_bytes(), "SUBSCRIBE_FAIL", KEY, "ABC|"}, CONTROL);
    ASSERT_NE(nullptr, response);
    EXPECT_TRUE(response->has_error());
    EXPECT_EQ("ABC|", response->get_topic());
    // Fields not read keep their defaults: port 0, empty IV and one-time topic.
    EXPECT_EQ(0, response->get_port());
    EXPECT_TRUE(response->get_iv().empty());
    EXPECT_TRUE(response->get_one_time_topic().empty());

    // The same frames with "OK" lack the port.
    EXPECT_EQ(nullptr, build_as<SubscribePermissionResponse>(
                           {header(0x12), request_id_bytes(), "OK", KEY, "ABC|"}, CONTROL));
    // The port read is frame 5 of five, so index 5 is out of bounds at size 5.
    EXPECT_EQ(errors_of(out_of_bounds(5, 5)), log.take_errors());

    // An "OK" answer with its port but no IV frame.
    EXPECT_EQ(nullptr, build_as<SubscribePermissionResponse>(
                           {header(0x12), request_id_bytes(), "OK", KEY, "ABC|",
                            bytes({0x29, 0x23})},
                           CONTROL));
    // With the port present the next read is the IV at frame 6, out of bounds at size 6.
    EXPECT_EQ(errors_of(out_of_bounds(6, 6)), log.take_errors());
}

TEST_F(ServerMessageTest, shouldGiveTheOtherPermissionAndConfigurationFields)
{
    // An OK recovery permission reads topic, IV and one-time topic from frames 4 to 6, with no
    // port frame.
    const auto recovery = build_as<RecoveryPermissionResponse>(
        {header(0x17), request_id_bytes(), "OK", KEY, TOPIC, IV, CIPHER_TOPIC}, CONTROL);
    ASSERT_NE(nullptr, recovery);
    EXPECT_EQ(TOPIC, recovery->get_topic());
    EXPECT_EQ(std::vector<unsigned char>(IV.begin(), IV.end()), recovery->get_iv());
    EXPECT_EQ(std::vector<unsigned char>(CIPHER_TOPIC.begin(), CIPHER_TOPIC.end()),
              recovery->get_one_time_topic());

    // A failed snapshot permission builds from five frames, with its IV left empty.
    const auto snapshot = build_as<SnapshotPermissionResponse>(
        {header(0x1B), request_id_bytes(), "SNAPSHOT_FAIL", KEY, TOPIC}, CONTROL);
    ASSERT_NE(nullptr, snapshot);
    EXPECT_TRUE(snapshot->has_error());
    EXPECT_TRUE(snapshot->get_iv().empty());

    // A NOT_FOUND configuration reads its description only, leaving the text empty.
    const auto configuration = build_as<ConfigurationResponse>(
        {header(0x19), request_id_bytes(), "NOT_FOUND", KEY, "field_map.txt"}, CONTROL);
    ASSERT_NE(nullptr, configuration);
    EXPECT_EQ("field_map.txt", configuration->get_description());
    EXPECT_EQ("", configuration->get_text());
    // The text field is left out of the printout when no text frame was read.
    EXPECT_EQ(std::string::npos, configuration->members_string().find(" text ["));
}

TEST_F(ServerMessageTest, shouldTakeTheFirstSixteenBytesOfALongerRequestId)
{
    // A 17-byte id frame, one byte over the uuid width.
    const std::string id = request_id_bytes() + "\x01";
    // The code comes from the class's own constant, so it and the wire text agree.
    const auto response = build_as<RequestResponse>(
        {header(0x13), id, RequestResponse::REQUEST_FAIL_NO_CONNECTION, KEY}, CONTROL);
    ASSERT_NE(nullptr, response);
    // Only the first 16 bytes form the id; the extra byte is ignored.
    EXPECT_EQ(REQUEST_ID_TEXT, boost::uuids::to_string(response->get_request_id()));
    EXPECT_EQ("REQUEST_FAIL_NO_CONNECTION", response->get_response_code());
}

TEST_F(ServerMessageTest, shouldReadSubscribeAnswersWithoutCheckingTheirTopics)
{
    // Nothing checks the form of either text: swapped frames swap the getters.
    const auto swapped =
        build_as<SubscribeResponse>({header(0x15), TOPIC, "OK", KEY, ONE_TIME_TOPIC}, CONTROL);
    ASSERT_NE(nullptr, swapped);
    // Frame 1 is returned as the topic whatever its content, so the getters swap with the frames.
    EXPECT_EQ(ONE_TIME_TOPIC, swapped->get_topic());
    EXPECT_EQ(TOPIC, swapped->get_one_time_topic());

    // Unsubscribe answers share the layout, and a failing code still builds.
    const auto unsubscribe = build_as<UnsubscribeResponse>(
        {header(0x16), ONE_TIME_TOPIC, "UNSUBSCRIBE_FAIL", KEY, TOPIC}, CONTROL);
    ASSERT_NE(nullptr, unsubscribe);
    EXPECT_TRUE(unsubscribe->has_error());
    EXPECT_EQ(TOPIC, unsubscribe->get_topic());
}

TEST_F(ServerMessageTest, shouldRefuseAForceDisconnectWithoutItsReason)
{
    // A header alone lacks the reason frame: index 1 at size 1.
    EXPECT_EQ(nullptr, build_as<ForceDisconnect>({header(0x14)}, CONTROL));
    EXPECT_EQ(errors_of(out_of_bounds(1, 1)), log.take_errors());

    // An empty reason is still a reason.
    const auto empty = build_as<ForceDisconnect>({header(0x14), ""}, CONTROL);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ("", empty->get_reason());
}

TEST_F(ServerMessageTest, shouldMakeLocalControlMessagesAsVersionOneNow)
{
    // Wall-clock nanoseconds since the epoch, taken before and after the constructors to bound the
    // timestamps they set.
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // true marks a locally made heartbeat as timed out.
    const Heartbeat timed_out(true);
    // Made locally with a reason text instead of a received frame.
    const ForceDisconnect disconnect("Failed to renew otp authentication: expired");
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();

    // The constructor flag sets timed_out, with a nil request id since nothing was received.
    EXPECT_TRUE(timed_out.timed_out());
    EXPECT_TRUE(timed_out.get_request_id().is_nil());
    EXPECT_EQ(CONTROL, timed_out.get_source());
    EXPECT_EQ(1, timed_out.get_version());
    EXPECT_EQ(HEARTBEAT, timed_out.get_type());
    // Local messages stamp the current time, so it must fall between the two clock readings.
    EXPECT_GE(timed_out.get_timestamp(), before);
    EXPECT_LE(timed_out.get_timestamp(), after);
    // A timed-out heartbeat prints its flag as 1.
    EXPECT_NE(std::string::npos, timed_out.members_string().find(" timed out [1]"));

    // A local ForceDisconnect takes the control type FORCE_DISCONNECT.
    EXPECT_EQ(FORCE_DISCONNECT, disconnect.get_type());
    // The reason is kept as given.
    EXPECT_EQ("Failed to renew otp authentication: expired", disconnect.get_reason());
    // Its timestamp is also taken from the clock.
    EXPECT_GE(disconnect.get_timestamp(), before);

    // A received heartbeat is never timed out, and parse takes the header's values.
    Heartbeat received(true);
    // Version 2 and timestamp 99, different from the defaults, so the values below can only come
    // from parse.
    auto message = multipart({header(0x2F, 99), request_id_bytes()});
    MsgHeader head;
    // The header comes from frame 0, as for any control message.
    ASSERT_TRUE(ServerMessage::parse_header_frame(head, message[0]));
    // parse is called directly, the way build would call it after reading the header.
    ASSERT_TRUE(received.parse(head, message));
    EXPECT_EQ(2, received.get_version());
    EXPECT_EQ(99, received.get_timestamp());
    // The default constructor gives a heartbeat that is not timed out.
    EXPECT_FALSE(Heartbeat().timed_out());
}

// ---------------------------------------------------------------------------------------------
// Streaming, snapshot and recovery classes

TEST_F(ServerMessageTest, shouldMoveTheSnapshotImageWithoutCopyingIt)
{
    // Large enough that ZeroMQ keeps it in a buffer of its own rather than inside the message.
    const std::string image(4096, '\x06');
    // A streaming snapshot update with the image in frame 4.
    auto message =
        multipart({ONE_TIME_TOPIC + std::string("|") + TOPIC, header(0x11), request_id_bytes(),
                   "subject", image});
    // The image buffer's address before the build, compared below to prove nothing was copied.
    const void* received = message[4].data();

    // Cast without const because the test reads the moved-from frame and the image after the
    // build.
    const auto update = std::dynamic_pointer_cast<SnapshotUpdate>(
        ServerMessage::build(message, STREAMING));
    ASSERT_NE(nullptr, update);
    // Same address: the message now owns the buffer received in frame 4.
    EXPECT_EQ(received, update->get_message_binary().data());
    EXPECT_EQ(image, update->get_message_binary().to_string());
    // Frame 4 is left empty after the move.
    EXPECT_EQ(0u, message[4].size());
    EXPECT_EQ("subject", update->get_subject());
    EXPECT_EQ(REQUEST_ID_TEXT, boost::uuids::to_string(update->get_request_id()));
    // Images this large print only their size and a "too big to print" marker, unlike the
    // four-byte sample printed in full.
    EXPECT_NE(std::string::npos,
              update->members_string().find("message binary [zmq::message_t [size 4096] (... too "
                                            "big to print)]"));
}

TEST_F(ServerMessageTest, shouldTakeOverTheImageGivenToTheConstructor)
{
    // A small image, moved in below.
    zmq::message_t image(std::string("\x06image"));
    // A default uuid{} is a nil id, as for a locally made message.
    const SnapshotUpdate update(boost::uuids::uuid{}, "subject", std::move(image));
    // The moved-from message is left with size 0.
    EXPECT_EQ(0u, image.size());
    EXPECT_EQ("\x06image", update.get_message_binary().to_string());
    // Source and type are fixed by the class, not by any header.
    EXPECT_EQ(STREAMING, update.get_source());
    EXPECT_EQ(SNAPSHOT_UPDATE, update.get_type());
}

TEST_F(ServerMessageTest, shouldRefuseASnapshotUpdateWithoutItsImage)
{
    // Four frames lack the image at index 4, so the read fails as out of bounds at size 4.
    EXPECT_EQ(nullptr, build_as<SnapshotUpdate>({TOPIC, header(0x11), request_id_bytes(), "s"},
                                                STREAMING));
    EXPECT_EQ(errors_of(out_of_bounds(4, 4)), log.take_errors());
}

TEST_F(ServerMessageTest, shouldKeepTheFinalSnapshotCountsApart)
{
    // The receiving channel counts into the message it built, before it shares it.
    auto frames = multipart(
        {ONE_TIME_TOPIC, header(0x12), request_id_bytes(), ONE_TIME_TOPIC, bytes({0x0A, 0, 0, 0})});
    // Cast to the mutable class, since the channel sets the actual count before sharing.
    const auto complete = std::dynamic_pointer_cast<SnapshotComplete>(ServerMessage::build(frames, STREAMING));
    ASSERT_NE(nullptr, complete);
    EXPECT_EQ(10u, complete->get_message_count());
    // The actual count starts at 0 until the channel sets it.
    EXPECT_EQ(0u, complete->get_actual_message_count());
    EXPECT_EQ(ONE_TIME_TOPIC, complete->get_one_time_topic());
    // Frame 0 is the topic and frame 3 the one-time topic; here both hold the same text.
    EXPECT_EQ(ONE_TIME_TOPIC, complete->get_topic());

    // Text before the actual count is set, compared again after setting it.
    const std::string before = complete->members_string();
    // The setter changes only the actual count, not the expected one.
    complete->set_actual_message_count(9);
    EXPECT_EQ(9u, complete->get_actual_message_count());
    EXPECT_EQ(before, complete->members_string()); // the actual count is never printed

    // A three-byte count frame is one byte short of the four-byte read.
    EXPECT_EQ(nullptr,
              build_as<SnapshotComplete>({ONE_TIME_TOPIC, header(0x12), request_id_bytes(),
                                          ONE_TIME_TOPIC, bytes({0x0A, 0, 0})},
                                         STREAMING));
    // The exact text too_short() would build for count_at(4) at 3 bytes.
    EXPECT_EQ(errors_of("Size of type unsigned int (4) is larger than size of frame 4 (3)"),
              log.take_errors());
}

TEST_F(ServerMessageTest, shouldAcceptAnEmptySnapshotErrorText)
{
    // An empty error frame still counts as present, so the build succeeds.
    const auto error = build_as<SnapshotError>(
        {ONE_TIME_TOPIC, header(0x13), request_id_bytes(), ONE_TIME_TOPIC, ""}, STREAMING);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("", error->get_error_message());

    // The engine's own for a timed-out request.
    const SnapshotError local(boost::uuids::uuid{}, ONE_TIME_TOPIC,
                              "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE "
                              "after 30000 ms");
    EXPECT_EQ(STREAMING, local.get_source());
    EXPECT_EQ(SNAPSHOT_ERROR, local.get_type());
    // Local snapshot errors are version 1, like other locally made messages.
    EXPECT_EQ(1, local.get_version());
    EXPECT_EQ("", local.get_topic());
    // Its actual message count starts at 0, as for a parsed SnapshotComplete.
    EXPECT_EQ(0u, local.get_actual_message_count());
}

TEST_F(ServerMessageTest, shouldAcceptOnlyABareUuidTextAsRecoveryId)
{
    struct Case {
        std::string topic;
        bool valid;
    };
    // The topic must be exactly a 36-character uuid text: hex in either case with dashes in place,
    // and no braces, whitespace, missing dashes, other characters or short forms.
    const Case cases[] = {
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 ", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", false},
        {" 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},
        {"0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
        {"", false},
    };
    // Each topic goes into an otherwise valid recovery complete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        // The topic is frame 0 of a recovery message, ahead of the header in frame 1.
        const auto complete =
            build_as<RecoveryComplete>({c.topic, header(0x11), bytes({5, 0, 0, 0})}, RECOVERY);
        // An invalid topic makes build return null.
        EXPECT_EQ(c.valid, complete != nullptr);
        // A valid topic logs nothing and an invalid one logs one line that quotes it.
        if (c.valid)
            EXPECT_TRUE(log.take_errors().empty());
        else
            EXPECT_EQ(errors_of("RecoveryComplete topic " + c.topic + " is not a valid uuid"),
                      log.take_errors());
    }
}

TEST_F(ServerMessageTest, shouldBuildARecoveryCompleteWithoutBuildAsTheRecoveryChannelDoes)
{
    // The default constructor sets the RECOVERY source before any parse.
    RecoveryComplete complete;
    EXPECT_EQ(RECOVERY, complete.get_source());
    auto message = multipart({ONE_TIME_TOPIC, header(0x11), bytes({5, 0, 0, 0})});
    MsgHeader head;
    // The header is frame 1 for recovery, behind the topic.
    ASSERT_TRUE(ServerMessage::parse_header_frame(head, message[1]));
    // parse is called directly, as the recovery channel does, without build.
    ASSERT_TRUE(complete.parse(head, message));
    // Frame 2's four bytes {5,0,0,0} read as 5.
    EXPECT_EQ(5u, complete.get_expected_message_count());
    EXPECT_EQ(ONE_TIME_TOPIC, complete.get_topic());

    struct Case {
        uint32_t expected;
        uint32_t actual;
        bool all;
    };
    // Each case is an expected and an actual count; all is true only where the two are equal, e.g.
    // 5/6 and 5/4 both give false.
    const Case cases[] = {{0, 0, true}, {5, 6, false}, {5, 4, false}, {7, 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.expected) + "/" + std::to_string(c.actual));
        // This constructor takes the topic and the expected count directly, with no frames.
        RecoveryComplete counted(ONE_TIME_TOPIC, c.expected);
        // The actual count is set after construction, as complete() does in the fuzz target.
        counted.set_actual_message_count(c.actual);
        EXPECT_EQ(c.all, counted.received_all_messages());
        // The getter gives back what was set.
        EXPECT_EQ(c.actual, counted.get_actual_message_count());
    }
}
