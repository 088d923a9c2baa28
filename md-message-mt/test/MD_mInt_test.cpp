/*
 * Tests mInt's wire format: a header byte 06, then fields made of a little-endian 16-bit id, one
 * size byte and the payload, with each id's type taken from the field map. SetUp loads kMap before
 * every test, and this must come before any message is built, because adds, reads, cutting of bad
 * fields and printing all consult the map. Tests build messages with add and update calls and
 * compare bytesOf against hex strings. They also parse bytes through fromBytes or setBinary and
 * read them back through getters, iterators and getDataPtr. Shared helpers check behaviour every
 * encoding has, and stderrOf captures reports so a test can demand exact text or silence.
 */
#include "MD_mInt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MD_EncodingTests.h"
#include "MD_MessageTestMap.h"
#include "MD_MsgPrinter.h"

using namespace MD;
using namespace MDTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// These ids must match the lines appended in kMap. F_INT_C is 302, or 0x012E, which appears on the
// wire as "2E 01" in kWorkedExample.
enum : uint16_t { F_INT_C = 302, F_BUF_B = 46, F_BUF_C = 47, F_BUF_D = 48 };

// The shared test map, plus the third INT of the worked example and buffers to pad with.
const std::string kMap = std::string(k_test_field_map) +
                         "F_INT_C 302 INT\n"
                         "F_BUF_B 46 BUFFER\n"
                         "F_BUF_C 47 BUFFER\n"
                         "F_BUF_D 48 BUFFER\n";

// One mInt field as it travels: id (little-endian), size byte, payload.
Bytes field(uint16_t id, uint8_t size, const Bytes& payload) {
    // The id is split low byte first, so 300 (0x012C) becomes 2C 01, followed by the size byte as
    // given.
    return Bytes{uint8_t(id), uint8_t(id >> 8), size} + payload;
}
// The size byte is the payload length truncated to uint8_t, so callers keep payloads at 255 bytes
// or fewer for the byte to agree with the payload.
Bytes field(uint16_t id, const Bytes& payload) { return field(id, uint8_t(payload.size()), payload); }

// The header byte on its own is what every empty mInt holds.
const Bytes kHeader = hex("06");

// Traced: 06 header; CHAR id 10 holding 'A'; INT 300 holding E8 03 = 1000 in 2 bytes; INT 301
// holding 05 in 1 byte; INT 302 holding -1 in 4 bytes; STRING 7 holding "ab" plus its NUL. That is
// 1+4+5+4+7+6 = 27 bytes, with the fields starting at offsets 1, 5, 10, 14 and 21.
const Bytes kWorkedExample = hex(
    "06 | 0A 00 01 41 | 2C 01 02 E8 03 | 2D 01 01 05 | 2E 01 04 FF FF FF FF | 07 00 03 61 62 00");

// Adds the same five fields in the same order as kWorkedExample, so the built bytes must equal it.
// A failing ASSERT returns only from this helper, and the calling test then goes on to its own
// checks.
void buildWorkedExample(mInt& m) {
    ASSERT_TRUE(m.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(m.addInt(F_INT, 1000));
    ASSERT_TRUE(m.addInt(F_INT_B, 5));
    ASSERT_TRUE(m.addInt(F_INT_C, -1));
    ASSERT_TRUE(m.addString(F_STR, str("ab")));
}

// Pins the shared template to mInt so tests can write fromBytes(b).
mInt fromBytes(const Bytes& b) { return MDTest::fromBytes<mInt>(b); }

// BUFFER fields of exactly `n` bytes in all (n >= 3), to place a tail at a given offset.
Bytes padding(size_t n) {
    // Splits n into at most four fields of up to 258 bytes each, which is 3 header bytes plus 255
    // payload bytes, so n may be at most 1032.
    Bytes out;
    const uint16_t ids[] = {F_BUF, F_BUF_B, F_BUF_C, F_BUF_D};
    for (uint16_t id : ids) {
        if (n == 0) break;
        // Never leave a rest shorter than a field header.
        const size_t take = n <= 258 ? n : (n - 258 >= 3 ? 258 : n - 3);
        // For example, n = 260: 260 - 258 is 2, less than a header, so the first field takes 257
        // bytes. The 3 left over become a BUFFER field with an empty payload.
        out = out + field(id, Bytes(take - 3, 'x'));
        n -= take;
    }
    // Anything left means n needed more than four fields.
    EXPECT_EQ(n, 0u);
    return out;
}

}  // namespace

// Reloading the map for each test keeps every test independent of what earlier tests loaded.
class MIntTest : public ::testing::Test {
protected:
    void SetUp() override { loadFieldMap(kMap); }
};

// The three constructor forms, with and without an allocator, must each start with the header byte
// and no fields.
TEST_F(MIntTest, shouldStartAsTheHeaderByteAlone) {
    MD_Message::Allocator alloc;
    mInt a(true);
    mInt b(alloc);
    mInt c(true, alloc);
    for (const mInt* m : {&a, &b, &c}) expectHeaderAlone(*m, kHeader, PROTOCOLS::MINT);
}

TEST_F(MIntTest, shouldBuildTheWorkedExampleByteForByte) {
    mInt m(true);
    buildWorkedExample(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
    // 27 is the byte count traced at kWorkedExample.
    EXPECT_EQ(m.getSize(), 27u);
    EXPECT_EQ(m.fieldCount(), 5u);
    EXPECT_FALSE(m.empty());
}

TEST_F(MIntTest, shouldReadTheWorkedExampleBackFromItsBytes) {
    mInt m = fromBytes(kWorkedExample);
    char c = 0;
    int i1 = 0, i2 = 0, i3 = 0;
    String s;
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    ASSERT_TRUE(m.getInt(F_INT, i1));
    ASSERT_TRUE(m.getInt(F_INT_B, i2));
    ASSERT_TRUE(m.getInt(F_INT_C, i3));
    ASSERT_TRUE(m.getString(F_STR, s));
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(i1, 1000);
    EXPECT_EQ(i2, 5);
    EXPECT_EQ(i3, -1);
    EXPECT_EQ(text(s), "ab");
    EXPECT_EQ(s.size, 2);
    // The string's NUL is stored in the payload and is readable at ptr[size], yet size counts only
    // the two characters.
    EXPECT_EQ(s.ptr[2], '\0');
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_INT_B, F_INT_C, F_STR));
    EXPECT_EQ(bytesOf(m), kWorkedExample);

    // The type comes from the field map, the size is the size byte.
    struct Case {
        uint16_t id;
        uint8_t type;
        int size;
        size_t offset;
    };
    // The offsets are each field's start in kWorkedExample. getDataPtr must point past the 3
    // header bytes, for example 14 + 3 = 17 for F_INT_C, and report the size byte rather than the
    // type's natural width.
    for (const Case& k : {Case{F_CHAR, DATATYPES::CHAR, 1, 1}, Case{F_INT, DATATYPES::INT, 2, 5},
                          Case{F_INT_B, DATATYPES::INT, 1, 10}, Case{F_INT_C, DATATYPES::INT, 4, 14},
                          Case{F_STR, DATATYPES::STRING, 3, 21}}) {
        SCOPED_TRACE(k.id);
        TypeID type = 0;
        int size = 0;
        const unsigned char* p = m.getDataPtr(k.id, type, size);
        EXPECT_EQ(p, m.getBinary() + k.offset + 3);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(size, k.size);
    }
}

// The cases show the writer's widths: 1 byte for 0 through 127, 2 bytes for 128 through 32767, and
// 4 bytes above that and for every negative value listed, even -1 and -128.
TEST_F(MIntTest, shouldWriteEachIntInTheNarrowestOfThreeWidths) {
    struct Case {
        int value;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {0, hex("00")},
        {127, hex("7F")},
        {128, hex("80 00")},
        {32767, hex("FF 7F")},
        {32768, hex("00 80 00 00")},
        {-1, hex("FF FF FF FF")},
        {-128, hex("80 FF FF FF")},
        {INT_MAX, hex("FF FF FF 7F")},
        {INT_MIN, hex("00 00 00 80")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        mInt m(true);
        ASSERT_TRUE(m.addInt(F_INT, k.value));
        EXPECT_EQ(bytesOf(m), kHeader + field(F_INT, k.payload));
        int v = 0;
        ASSERT_TRUE(fromBytes(bytesOf(m)).getInt(F_INT, v));
        EXPECT_EQ(v, k.value);
    }
}

TEST_F(MIntTest, shouldWidenNarrowIntsWithTheirSign) {
    // The writer never produces these, but a reader takes 1 and 2 bytes as signed.
    struct Case {
        Bytes payload;
        int value;
    };
    // FF as 1 byte and FF FF as 2 bytes both read as -1, which shows the sign bit is extended
    // rather than the value being zero-filled.
    for (const Case& k : {Case{hex("80"), -128}, Case{hex("FF"), -1}, Case{hex("FF FF"), -1},
                          Case{hex("00 80"), -32768}, Case{hex("00 00 00 00"), 0}}) {
        SCOPED_TRACE(k.value);
        mInt m = fromBytes(kHeader + field(F_INT, k.payload));
        int v = 7;
        ASSERT_TRUE(m.getInt(F_INT, v));
        EXPECT_EQ(v, k.value);
        // The iterator's int conversion must agree with getInt for each width.
        EXPECT_EQ(static_cast<int>(*m.begin()), k.value);
    }
}

TEST_F(MIntTest, shouldRoundTripEveryAccessorType) {
    mInt m(true);
    addEveryAccessorType(m);
    // Re-encoding the parsed copy must give identical bytes, not merely equal values.
    mInt r = fromBytes(bytesOf(m));
    EXPECT_EQ(bytesOf(r), bytesOf(m));
    expectEveryAccessorType(r);
}

TEST_F(MIntTest, shouldWriteEveryNumberLittleEndian) {
    mInt m(true);
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(m.addInt64(F_INT64, 0x0102030405060708LL));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD_EpochNS{0x0102030405060708ULL}));
    // 1.0 as a double is 3FF0000000000000, written lowest byte first. The int64 and epoch patterns
    // show the byte order directly.
    EXPECT_EQ(bytesOf(m), kHeader + field(F_DOUBLE, hex("00 00 00 00 00 00 F0 3F")) +
                              field(F_FLOAT, hex("00 00 80 3F")) +
                              field(F_INT64, hex("08 07 06 05 04 03 02 01")) +
                              field(F_EPOCH, hex("08 07 06 05 04 03 02 01")));
}

TEST_F(MIntTest, shouldHoldStringsAndBuffersOfAtMost255Bytes) {
    struct Case {
        const char* name;
        bool buffer;
        size_t length;
        bool ok;
        const char* error;
    };
    // A string's payload counts its NUL, so 255 characters need 256 bytes and are refused, while a
    // buffer of 255 bytes fits exactly. The report shows the length counted with the NUL.
    const std::vector<Case> cases = {
        {"string of 254 characters", false, 254, true, ""},
        {"string of 255 characters", false, 255, false,
         "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n"},
        {"string of 300 characters", false, 300, false,
         "mInt Error: Attempting to ADD field of length 301 which is > max length 255\n"},
        {"buffer of 255 bytes", true, 255, true, ""},
        {"buffer of 256 bytes", true, 256, false,
         "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string value(k.length, 'v');
        mInt m(true);
        ASSERT_TRUE(m.addChar(F_CHAR, 'A'));
        const Bytes before = bytesOf(m);
        const uint16_t id = k.buffer ? F_BUF : F_STR;
        bool r = false;
        std::string err = stderrOf([&] {
            // The views point into value, which outlives the call, and the lengths are narrowed to
            // uint16_t as the view types take them.
            r = k.buffer ? m.addBuffer(id, Buffer{value.data(), uint16_t(k.length)})
                         : m.addString(id, String{value.data(), uint16_t(k.length)});
        });
        EXPECT_EQ(r, k.ok);
        EXPECT_EQ(err, k.error);
        EXPECT_EQ(m.exists(id), k.ok);
        if (k.ok) {
            // The expected size is the payload plus the string's NUL, and the 3 extra bytes are
            // the field header.
            const size_t size = k.buffer ? k.length : k.length + 1;
            EXPECT_EQ(m.getSize(), before.size() + 3 + size);
            // The size byte sits two bytes past the field's start, after the two id bytes.
            EXPECT_EQ(m.getBinary()[before.size() + 2], uint8_t(size));
        } else {
            // Neither bytes nor an index entry are left behind.
            EXPECT_EQ(bytesOf(m), before);
            EXPECT_EQ(m.fieldCount(), 1u);
        }
    }
}

TEST_F(MIntTest, shouldReportAnAddThatTheFieldMapRefuses) {
    struct Case {
        const char* name;
        uint16_t id;
        std::function<bool(mInt&)> add;
        std::string report;
    };
    // Each report gives the id, the type code of the add call and the payload size. The string
    // "abc" counts 4 bytes with its NUL. For the 300-byte buffer the id mismatch is what is
    // reported, not the length.
    const std::vector<Case> cases = {
        {"double to an INT id", F_INT, [](mInt& m) { return m.addDouble(F_INT, 1.0); },
         "  Field id:   300\n  Field type: 5\n  Field size: 8\n"},
        {"int of 2 bytes to a FLOAT id", F_FLOAT, [](mInt& m) { return m.addInt(F_FLOAT, 128); },
         "  Field id:   41\n  Field type: 2\n  Field size: 2\n"},
        {"string to an id the map lacks", F_UNKNOWN,
         [](mInt& m) { return m.addString(F_UNKNOWN, str("abc")); },
         "  Field id:   99\n  Field type: 6\n  Field size: 4\n"},
        {"over-long buffer to a STRING id", F_STR,
         [](mInt& m) {
             // Static, so the bytes the Buffer view points at stay alive after the lambda returns.
             static const std::string big(300, 'b');
             return m.addBuffer(F_STR, Buffer{big.data(), 300});
         },
         "  Field id:   7\n  Field type: 14\n  Field size: 300\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mInt m(true);
        std::string err = stderrOf([&] { EXPECT_FALSE(k.add(m)); });
        EXPECT_EQ(err, "mInt Error: Attempting to ADD a field with incorrect id!\n" + k.report);
        // A refused add leaves only the header and no index entry.
        EXPECT_EQ(bytesOf(m), kHeader);
        EXPECT_FALSE(m.exists(k.id));
    }
}

TEST_F(MIntTest, shouldRefuseAnAddOfAPresentIdSilently) {
    mInt m(true);
    buildWorkedExample(m);
    // The id is already present, so the add fails without writing anything to stderr, and the
    // bytes stay exactly those of the worked example.
    std::string err = stderrOf([&] { EXPECT_FALSE(m.addInt(F_INT, 5)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MIntTest, shouldNeverConvertBetweenTypesOnGetAndSaySoSilently) {
    mInt m(true);
    ASSERT_TRUE(m.addFloat(F_FLOAT, 2.5f));
    // 70000 exceeds 32767, so it is stored in 4 bytes, yet getInt64 still refuses it because the
    // types differ.
    ASSERT_TRUE(m.addInt(F_INT, 70000));
    int i = 3;
    float f = 4;
    int64_t l = 5;
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.getInt(F_FLOAT, i));
        EXPECT_FALSE(m.getFloat(F_INT, f));
        EXPECT_FALSE(m.getInt64(F_INT, l));
        EXPECT_FALSE(m.getInt(F_INT_B, i));  // absent
    });
    EXPECT_EQ(err, "");
    // Failed getters must leave their output arguments untouched.
    EXPECT_EQ(i, 3);
    EXPECT_EQ(f, 4);
    EXPECT_EQ(l, 5);
}

TEST_F(MIntTest, shouldUpdateAnIntInPlaceOnlyWhenItIsStoredInFourBytes) {
    mInt m = fromBytes(kWorkedExample);

    // Stored in 4 bytes: overwritten in place, in 4 bytes, whatever the new value.
    ASSERT_TRUE(m.updateInt(F_INT_C, 0));
    Bytes expected = kWorkedExample;
    // Bytes 17 to 20 are F_INT_C's payload: the field starts at 14 and its header takes three
    // bytes.
    expected[17] = expected[18] = expected[19] = expected[20] = 0;
    EXPECT_EQ(bytesOf(m), expected);

    // Stored in 1 byte: moves to the end even with a value that fits 1 byte.
    ASSERT_TRUE(m.updateInt(F_INT_B, 6));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_INT_C, F_STR, F_INT_B));
    // F_INT_B's old 5-byte field is removed from the middle and a new one is appended. Every byte
    // after it shifts down by five.
    EXPECT_EQ(bytesOf(m), hex("06 | 0A 00 01 41 | 2C 01 02 E8 03 | 2E 01 04 00 00 00 00 |"
                              " 07 00 03 61 62 00 | 2D 01 01 06"));

    // Stored in 2 bytes, new value needs 4: moves to the end in 4 bytes.
    ASSERT_TRUE(m.updateInt(F_INT, -5));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT_C, F_STR, F_INT_B, F_INT));
    for (auto [id, want] : {std::pair<uint16_t, int>{F_INT, -5}, {F_INT_B, 6}, {F_INT_C, 0}}) {
        int v = 99;
        ASSERT_TRUE(m.getInt(id, v));
        EXPECT_EQ(v, want) << id;
    }
    EXPECT_EQ(m.fieldCount(), 5u);
}

TEST_F(MIntTest, shouldUpdateOtherTypesInPlaceWhenTheSizeIsKept) {
    mInt m(true);
    buildWorkedExample(m);
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    // "xy" has the same length as "ab", and CHAR and DOUBLE keep their widths, so all three
    // updates keep their place.
    ASSERT_TRUE(m.updateString(F_STR, str("xy")));
    ASSERT_TRUE(m.updateChar(F_CHAR, 'B'));
    ASSERT_TRUE(m.updateDouble(F_DOUBLE, 2.0));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_INT_B, F_INT_C, F_STR, F_DOUBLE));
    EXPECT_EQ(bytesOf(m), hex("06 | 0A 00 01 42 | 2C 01 02 E8 03 | 2D 01 01 05 | 2E 01 04 FF FF FF FF |"
                              " 07 00 03 78 79 00 | 2A 00 08 00 00 00 00 00 00 00 40"));

    // Another length moves the field to the end; the fields behind it stay readable.
    ASSERT_TRUE(m.updateString(F_STR, str("longer")));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_INT_B, F_INT_C, F_DOUBLE, F_STR));
    std::string s;
    double d = 0;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getDouble(F_DOUBLE, d));
    EXPECT_EQ(s, "longer");
    EXPECT_EQ(d, 2.0);
}

TEST_F(MIntTest, shouldRefuseAnInPlaceUpdateOfTheWrongTypeSilently) {
    mInt m(true);
    // -1 is written in 4 bytes, the same width as a float, so only the type check can refuse the
    // update below.
    ASSERT_TRUE(m.addInt(F_INT, -1));  // 4 bytes, as a float would take
    ASSERT_TRUE(m.addString(F_STR, str("abc")));
    const Bytes before = bytesOf(m);
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.updateFloat(F_INT, 1.0f));
        // "abc" with its NUL is stored in 4 bytes, the same as this buffer, so again only the type
        // check refuses.
        EXPECT_FALSE(m.updateBuffer(F_STR, Buffer{"wxyz", 4}));  // 4 bytes, as stored
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytesOf(m), before);
}

// An update that would change a field's size erases it and appends it anew. A value the
// append refuses must not cost the field: the message stays exactly as it was.
TEST_F(MIntTest, shouldKeepTheFieldWhenASizeChangingUpdateIsRefused) {
    const std::string s300(300, 's');
    const std::string b256(256, 'b');
    struct Case {
        const char* name;
        std::function<bool(mInt&)> update;
        const char* error;
    };
    // The size-changing paths go through the append, which is why the reports speak of ADD even
    // though an update was called.
    const std::vector<Case> cases = {
        {"string over the limit", [&](mInt& m) { return m.updateString(F_STR, s300); },
         "mInt Error: Attempting to ADD field of length 301 which is > max length 255\n"},
        {"buffer over the limit",
         [&](mInt& m) { return m.updateBuffer(F_BUF, Buffer{b256.data(), 256}); },
         "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n"},
        {"double to a 2-byte INT", [](mInt& m) { return m.updateDouble(F_INT, 2.5); },
         "mInt Error: Attempting to ADD a field with incorrect id!\n"
         "  Field id:   300\n  Field type: 5\n  Field size: 8\n"},
        {"int to a STRING", [](mInt& m) { return m.updateInt(F_STR, 7); },
         "mInt Error: Attempting to ADD a field with incorrect id!\n"
         "  Field id:   7\n  Field type: 2\n  Field size: 1\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mInt m(true);
        buildWorkedExample(m);
        ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{"raw", 3}));
        const Bytes before = bytesOf(m);
        std::string err = stderrOf([&] { EXPECT_FALSE(k.update(m)); });
        EXPECT_EQ(err, k.error);
        EXPECT_EQ(bytesOf(m), before);
        // Five worked-example fields plus the "raw" buffer make six.
        EXPECT_EQ(m.fieldCount(), 6u);
        std::string s;
        int i = 0;
        ASSERT_TRUE(m.getString(F_STR, s));
        ASSERT_TRUE(m.getInt(F_INT, i));
        EXPECT_EQ(s, "ab");
        EXPECT_EQ(i, 1000);
    }
}

TEST_F(MIntTest, shouldAppendOnUpdateOfAnAbsentField) {
    mInt m(true);
    // With no F_INT present the update just appends it, writing 1000 in 2 bytes as an add would.
    ASSERT_TRUE(m.updateInt(F_INT, 1000));
    EXPECT_EQ(bytesOf(m), kHeader + field(F_INT, hex("E8 03")));
    // An id the map lacks fails on the append path with the same report an add gives.
    std::string err = stderrOf([&] { EXPECT_FALSE(m.updateInt(F_UNKNOWN, 1)); });
    EXPECT_THAT(err, HasSubstr("mInt Error: Attempting to ADD a field with incorrect id!"));
}

TEST_F(MIntTest, shouldWriteAnEmptyStringAsItsNulAlone) {
    mInt m(true);
    ASSERT_TRUE(m.addString(F_STR, String{}));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{}));
    // The empty string still stores its NUL, in 1 byte, while the empty buffer stores a size byte
    // of 0 and no payload.
    EXPECT_EQ(bytesOf(m), kHeader + field(F_STR, hex("00")) + field(F_BUF, Bytes{}));
    String s = str("junk");
    Buffer b{"junk", 4};
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getBuffer(F_BUF, b));
    // The getters must overwrite the junk views, and the empty string must still point at a
    // readable NUL.
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.ptr[0], '\0');
    EXPECT_EQ(b.size, 0);
}

TEST_F(MIntTest, shouldRefuseAViewWithoutBytes) {
    mInt m(true);
    expectViewsWithoutBytesRefused(m);
}

TEST_F(MIntTest, shouldEraseOneFieldAndReindexTheRest) {
    mInt m(true);
    buildWorkedExample(m);
    // Erasing F_INT removes its 5 bytes, 2C 01 02 E8 03, and the later fields shift down, so their
    // offsets must be reindexed.
    ASSERT_TRUE(m.erase(F_INT));
    EXPECT_EQ(bytesOf(m), hex("06 | 0A 00 01 41 | 2D 01 01 05 | 2E 01 04 FF FF FF FF | 07 00 03 61 62 00"));
    EXPECT_FALSE(m.exists(F_INT));
    EXPECT_EQ(m.fieldCount(), 4u);
    std::string s;
    int i = 0;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getInt(F_INT_C, i));
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(i, -1);
    // A second erase of the same id, and an erase on an empty message, both return false.
    EXPECT_FALSE(m.erase(F_INT));

    mInt none(true);
    EXPECT_FALSE(none.erase(F_INT));
}

TEST_F(MIntTest, shouldEraseAListOfIdsInRunsOfAdjacentFields) {
    // The result is false whenever any listed id is absent, yet the present ids are still erased,
    // as "absent among present" shows. An empty list succeeds and removes nothing.
    expectBulkErase<mInt>(
        {
            {"one id", {F_INT}, true, {F_CHAR, F_INT_B, F_INT_C, F_STR}},
            {"adjacent run", {F_INT_B, F_INT}, true, {F_CHAR, F_INT_C, F_STR}},
            {"two runs", {F_CHAR, F_INT, F_INT_C, F_STR}, true, {F_INT_B}},
            {"every field", {F_STR, F_INT_C, F_INT_B, F_INT, F_CHAR}, true, {}},
            {"present id listed twice", {F_INT, F_INT}, true, {F_CHAR, F_INT_B, F_INT_C, F_STR}},
            {"absent among present", {F_CHAR, F_FLOAT, F_STR}, false, {F_INT, F_INT_B, F_INT_C}},
            {"only absent ids", {F_FLOAT, F_UNKNOWN}, false, {F_CHAR, F_INT, F_INT_B, F_INT_C, F_STR}},
            {"no ids", {}, true, {F_CHAR, F_INT, F_INT_B, F_INT_C, F_STR}},
        },
        [](mInt& m) { buildWorkedExample(m); });
}

TEST_F(MIntTest, shouldClearToTheHeaderAndKeepTheCapacity) {
    mInt m(true);
    const std::string big(250, 'q');
    ASSERT_TRUE(m.addString(F_STR, big));
    ASSERT_TRUE(m.addString(F_STR_B, big));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{big.data(), 250}));
    ASSERT_TRUE(m.addBuffer(F_BUF_B, Buffer{big.data(), 250}));
    // Two strings of 254 bytes and three buffers of 253 bytes, plus the header, make 1268 bytes in
    // all.
    ASSERT_TRUE(m.addBuffer(F_BUF_C, Buffer{big.data(), 250}));  // past 1024 bytes
    m.clear();
    EXPECT_EQ(bytesOf(m), kHeader);
    EXPECT_EQ(m.fieldCount(), 0u);
    EXPECT_FALSE(m.exists(F_STR));
    // Rebuilding after clear must give exactly the worked example, with no leftover bytes or index
    // entries.
    buildWorkedExample(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MIntTest, shouldIndexTheLaterOfTwoOccurrencesOfAnId) {
    // Two F_INT fields, holding 01 and then 02, with a CHAR between them. The shared helper checks
    // which occurrence the index keeps.
    expectLaterOccurrenceIndexed<mInt>(kHeader + field(F_INT, hex("01")) + field(F_CHAR, hex("41")) +
                                       field(F_INT, hex("02")));
}

TEST_F(MIntTest, shouldCutAReceivedFieldTheFieldMapDoesNotKnow) {
    const Bytes bad = field(F_UNKNOWN, hex("07 00 00 00"));
    const Bytes b = kHeader + field(F_CHAR, hex("41")) + bad + field(F_INT, hex("E8 03"));
    mInt m(true);
    // setBinary still succeeds: the unknown field is dropped and the rest stays indexed.
    std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(b.data(), uint32_t(b.size()))); });
    EXPECT_EQ(bytesOf(m), kHeader + field(F_CHAR, hex("41")) + field(F_INT, hex("E8 03")));
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 1000);
    // The report gives type 0 for the unmapped id and its size of 4, then prints the fields that
    // are left.
    EXPECT_EQ(err, "Error: Bad Field on wire!  Skipping!\n"
                   "  Field id:   99\n"
                   "  Field type: 0\n"
                   "  Field size: 4\n"
                   "Remainder of message after stripping fields:\n"
                   "  F_CHAR" + std::string(16, ' ') + " = A\n"
                   "F_INT" + std::string(17, ' ') + " = 1000\n"
                   "\n");
}

// Received bytes are untrusted. Each hostile tail is placed at the very end of a message of
// exactly 1024 bytes, so the buffer's capacity ends where the data ends and a read of one
// byte past getSize() lands in the allocator's red zone (caught under the sanitizers).
TEST_F(MIntTest, shouldCutEveryMalformedFieldWithoutReadingPastTheData) {
    struct Case {
        const char* name;
        Bytes tail;  // bytes at the end of the message
        Bytes kept;  // what of them survives indexing
    };
    // A valid 1-byte INT field, used to check that parsing goes on after a field that is cut.
    const Bytes good = field(F_INT_B, hex("05"));
    // The map types id 302 as INT, but 8 is none of the widths a reader accepts.
    const Bytes wide_int = field(F_INT_C, hex("01 00 00 00 00 00 00 00"));
    // Cut cases include every header or payload that runs past the end, a STRING or CHAR of size
    // 0, INTs of 0 or 3 bytes, and doubles or epochs of the wrong width. A field after a cut
    // STRING of size 0 or an unknown id is still kept.
    const std::vector<Case> cases = {
        {"header cut after 2 bytes", hex("07 00"), {}},
        {"single byte", hex("01"), {}},
        {"header alone, payload missing", hex("2C 01 04"), {}},
        {"payload runs past the end", hex("2C 01 04 00 00"), {}},
        {"size byte 255 and three bytes", hex("07 00 FF 61 62 63"), {}},
        {"string of size 0", hex("07 00 00"), {}},
        {"string of size 0 followed by a field", hex("07 00 00") + good, good},
        {"char of size 0", hex("0A 00 00"), {}},
        {"int of 0 bytes", hex("2C 01 00"), {}},
        {"int of 3 bytes", hex("2C 01 03 01 02 03"), {}},
        {"int of 2 bytes followed by a field", hex("2C 01 02 01 02") + good, hex("2C 01 02 01 02") + good},
        {"double of 4 bytes", hex("2A 00 04 00 00 00 00"), {}},
        {"epoch of 7 bytes", hex("19 00 07 01 02 03 04 05 06 07"), {}},
        {"unknown id followed by a field", field(F_UNKNOWN, hex("01")) + good, good},
        {"unknown id followed by a cut header", field(F_UNKNOWN, hex("01")) + hex("0A"), {}},
        {"int of 8 bytes is kept but is no int", wide_int, wide_int},
        {"well-formed tail", good, good},
    };
    const Bytes head = kHeader + field(F_CHAR, hex("41"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The filler fills whatever the header, the CHAR field and the tail leave of 1024 bytes.
        // For a tail of 5 bytes that is 1024 - 5 - 5 = 1014.
        const Bytes filler = padding(1024 - head.size() - k.tail.size());
        const Bytes wire = head + filler + k.tail;
        ASSERT_EQ(wire.size(), 1024u);

        // Fresh pools: a recycled buffer could have room beyond the data and hide a read there.
        MD_Message::Allocator alloc;
        mInt m(true, alloc);
        std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(wire.data(), 1024)); });
        EXPECT_EQ(bytesOf(m), head + filler + k.kept);
        // Only cases that lose bytes must report. A clean tail may leave stderr empty.
        if (k.kept != k.tail) {
            EXPECT_THAT(err, HasSubstr("Bad Field on wire"));
        }

        // The shared helper checks that every read of this message stays inside its bytes.
        expectEveryAccessStaysInside(m);
    }
    int i = 7;
    mInt m = fromBytes(kHeader + wide_int);
    // The wide INT survives indexing, but getInt refuses it and leaves i at 7.
    EXPECT_FALSE(m.getInt(F_INT_C, i));
    EXPECT_EQ(i, 7);
}

TEST_F(MIntTest, shouldHoldNoFieldWhenShorterThanItsHeader) {
    mInt m(true);
    const uint8_t dummy = 6;
    // A size of 0 leaves no header at all, so getSize is 0 rather than 1.
    ASSERT_TRUE(m.setBinary(&dummy, 0));
    EXPECT_EQ(m.getSize(), 0u);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(idsOf(m).empty());
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_FALSE(m.erase(F_INT));
    // Taking a field gives the message its header back first.
    ASSERT_TRUE(m.addInt(F_INT, 1000));
    EXPECT_EQ(bytesOf(m), kHeader + field(F_INT, hex("E8 03")));
}

TEST_F(MIntTest, shouldRefuseNullBytesAndKeepTheMessage) {
    mInt m(true);
    buildWorkedExample(m);
    // A null pointer is refused and the earlier contents stay in place.
    EXPECT_FALSE(m.setBinary(nullptr, 10));
    EXPECT_EQ(bytesOf(m), kWorkedExample);
    // The constructor, given null, falls back to an empty message with just the header.
    mInt n(nullptr, 10);
    EXPECT_EQ(bytesOf(n), kHeader);
}

TEST_F(MIntTest, shouldTakeViewsOfItsOwnBytes) {
    // Values handed in as views into the message itself survive the buffer moving under
    // them: appends that outgrow the capacity, an update that changes a field's length, and
    // setBinary of the message's own bytes.
    mInt m(true);
    const std::string big(254, 'q');
    ASSERT_TRUE(m.addString(F_STR, big));
    ASSERT_TRUE(m.addString(F_STR_B, str("ab")));
    for (uint16_t id : {uint16_t(F_BUF), uint16_t(F_BUF_B), uint16_t(F_BUF_C), uint16_t(F_BUF_D)}) {
        String own;
        ASSERT_TRUE(m.getString(F_STR, own));
        // own points into the message's bytes, and each add may grow and move the buffer while own
        // is being copied.
        ASSERT_TRUE(m.addBuffer(id, Buffer{own.ptr, own.size}));
    }
    // Four buffers of 254 bytes plus the two strings push the message past 1024 bytes, so the
    // buffer must have grown.
    ASSERT_GT(m.getSize(), 1024u);
    for (uint16_t id : {uint16_t(F_BUF), uint16_t(F_BUF_B), uint16_t(F_BUF_C), uint16_t(F_BUF_D)}) {
        Buffer b;
        ASSERT_TRUE(m.getBuffer(id, b));
        EXPECT_EQ(std::string(static_cast<const char*>(b.ptr), b.size), big);
    }

    String ab;
    ASSERT_TRUE(m.getString(F_STR_B, ab));
    ASSERT_TRUE(m.updateString(F_STR, ab));  // other length: erase, then append
    std::string s;
    ASSERT_TRUE(m.getString(F_STR, s));
    EXPECT_EQ(s, "ab");

    String same;
    ASSERT_TRUE(m.getString(F_STR_B, same));
    ASSERT_TRUE(m.updateString(F_STR_B, same));  // same length: in place over itself
    ASSERT_TRUE(m.getString(F_STR_B, s));
    EXPECT_EQ(s, "ab");

    Bytes before = bytesOf(m);
    // The source of setBinary is the message's own buffer.
    ASSERT_TRUE(m.setBinary(m.getBinary(), m.getSize()));
    EXPECT_EQ(bytesOf(m), before);
    EXPECT_EQ(m.fieldCount(), 6u);
}

TEST_F(MIntTest, shouldWalkTheRawFieldsInBufferOrder) {
    mInt m = fromBytes(kWorkedExample);
    // The sizes are the size bytes: STRING counts its NUL, so it is 3, and each INT shows the
    // width it was written in.
    auto [ids, sizes] = rawIdsAndSizes(m);
    EXPECT_THAT(ids, ElementsAre(F_CHAR, F_INT, F_INT_B, F_INT_C, F_STR));
    EXPECT_THAT(sizes, ElementsAre(1u, 2u, 1u, 4u, 3u));

    auto it = m.begin();
    EXPECT_EQ(static_cast<char>(*it), 'A');
    EXPECT_EQ(it->type(), DATATYPES::CHAR);
    EXPECT_EQ(static_cast<int>(*++it), 1000);
    EXPECT_EQ(static_cast<int>(*++it), 5);
    EXPECT_EQ(static_cast<int>(*++it), -1);
    ++it;
    EXPECT_EQ(text(static_cast<String>(*it)), "ab");
    EXPECT_EQ(static_cast<Buffer>(*it).size, 3);
    // After the fifth field, advancing puts the iterator at or past end.
    EXPECT_FALSE(++it < m.end());
}

TEST_F(MIntTest, shouldCopyCloneAndCreate) {
    MD_Message::Allocator alloc;
    mInt a(kWorkedExample.data(), uint32_t(kWorkedExample.size()), alloc);
    // The arguments are the expected bytes, the field count, the header of an empty copy, and one
    // INT id with its value.
    expectCopyCloneAndCreate(a, kWorkedExample, 5, kHeader, F_INT_C, -1);
}

TEST_F(MIntTest, shouldLeaveTheSourceOfAMoveEmptyAndUsable) {
    mInt a = fromBytes(kWorkedExample);
    // The last argument is the bytes expected after the emptied source takes a new field, namely
    // F_INT holding 3.
    expectMoveLeavesSourceEmptyAndUsable(a, kWorkedExample, 5, kHeader,
                                         kHeader + field(F_INT, hex("03")));
}

TEST_F(MIntTest, shouldReuseAPooledBufferAsAnEmptyMessage) {
    MD_Message::Allocator alloc;
    const unsigned char* first = nullptr;
    {
        mInt m(alloc);
        buildWorkedExample(m);
        first = m.getBinary();
    }
    // Destroying the message returns one data buffer and one offsets buffer to the allocator's
    // pools.
    EXPECT_EQ(alloc.data_container->freeCount(), 1u);
    EXPECT_EQ(alloc.offsets_container->freeCount(), 1u);
    mInt again(alloc);
    // The pooled buffer is handed out again, so it must be reset to the header with an empty
    // index.
    EXPECT_EQ(again.getBinary(), first);  // the same buffer, reset
    EXPECT_EQ(bytesOf(again), kHeader);
    EXPECT_EQ(again.fieldCount(), 0u);
    EXPECT_FALSE(again.exists(F_INT));
}

TEST_F(MIntTest, shouldPrintThroughTheFieldMap) {
    mInt m = fromBytes(kWorkedExample);
    std::ostringstream out;
    // Printing goes through MD_Message's operator<<, which uses the field map for names such as
    // F_INT_C.
    out << static_cast<const MD_Message&>(m);
    EXPECT_THAT(out.str(), HasSubstr("F_INT_C"));
    EXPECT_THAT(out.str(), HasSubstr("= -1\n"));
    EXPECT_THAT(out.str(), HasSubstr("= ab\n"));
}
