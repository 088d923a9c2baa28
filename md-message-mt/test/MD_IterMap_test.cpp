/*
 * Tests the IterMap encoding. A message starts with one header byte, followed by fields. Each
 * field is a 2-byte little-endian id, then a length prefix only for STRING (2 bytes) and BUFFER (4
 * bytes), then the payload. The fixture loads the test field map before each test, because adds
 * and reads check ids and types against it. Cases build messages with add, update and erase, or
 * parse received bytes through fromBytes or setBinary. They then compare exact bytes and the text
 * captured from standard error. Shared helpers from MD_EncodingTests.h cover behaviour that all
 * encodings share.
 */
#include "MD_IterMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Encodes low byte first to assemble expected bytes, so le16(300) gives 2C 01.
Bytes le16(uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// IterMap fields as they travel: the id, a prefix for STRING and BUFFER, the payload.
Bytes fixed(uint16_t id, const Bytes& payload) { return le16(id) + payload; }
// The 4-byte prefix means a buffer field costs 6 bytes before its payload, and the malformed-input
// test counts on that 6.
Bytes buffer(uint16_t id, const Bytes& b) { return le16(id) + le32(uint32_t(b.size())) + b; }

const Bytes kHeader = hex("01");

// Holds the header plus CHAR, INT, STRING and EPOCH fields, 27 bytes in all: 1 + (2+1) + (2+4) +
// (2+2+3) + (2+8). The string's prefix of 3 counts the terminator after "ab".
const Bytes kWorkedExample = hex(
    "01 | 0A 00 41 | 2C 01 E8 03 00 00 | 07 00 03 00 61 62 00 | 19 00 15 CD 85 3D FE 9C 97 17");

IterMap fromBytes(const Bytes& b) { return MDTest::fromBytes<IterMap>(b); }

}  // namespace

class IterMapTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

// Both constructors, the flag form and the one taking an allocator, must begin as the header byte
// alone.
TEST_F(IterMapTest, shouldStartAsTheHeaderByteAlone) {
    MD_Message::Allocator alloc;
    IterMap a(true);
    IterMap b(alloc);
    for (const IterMap* m : {&a, &b}) expectHeaderAlone(*m, kHeader, PROTOCOLS::ITERMAP);
}

TEST_F(IterMapTest, shouldBuildTheWorkedExampleByteForByte) {
    IterMap m(true);
    addWorkedExampleFields(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
    EXPECT_EQ(m.getSize(), 27u);
    EXPECT_EQ(m.fieldCount(), 4u);
}

TEST_F(IterMapTest, shouldReadTheWorkedExampleBackFromItsBytes) {
    IterMap m = fromBytes(kWorkedExample);
    char c = 0;
    int i = 0;
    String s;
    MD_EpochNS e;
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    ASSERT_TRUE(m.getInt(F_INT, i));
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(i, 1000);
    EXPECT_EQ(text(s), "ab");
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.ptr[2], '\0');
    EXPECT_EQ(e.epoch_ns, kEpoch);
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    EXPECT_EQ(bytesOf(m), kWorkedExample);

    struct Case {
        uint16_t id;
        uint8_t type;
        int size;
        size_t payload_offset;
    };
    // The payload offsets follow from the layout. CHAR's byte sits at 1 + 2 = 3 and INT's at 3 + 1
    // + 2 = 6. The string's text sits at 6 + 4 + 2 + 2 = 14, just past its prefix, and the epoch
    // at 14 + 3 + 2 = 19. getDataPtr's size for a string includes the terminator.
    for (const Case& k : {Case{F_CHAR, DATATYPES::CHAR, 1, 3}, Case{F_INT, DATATYPES::INT, 4, 6},
                          Case{F_STR, DATATYPES::STRING, 3, 14},
                          Case{F_EPOCH, DATATYPES::EPOCH_NSEC, 8, 19}}) {
        SCOPED_TRACE(k.id);
        TypeID type = 0;
        int size = 0;
        const unsigned char* p = m.getDataPtr(k.id, type, size);
        EXPECT_EQ(p, m.getBinary() + k.payload_offset);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(size, k.size);
    }
}

TEST_F(IterMapTest, shouldRoundTripEveryAccessorType) {
    IterMap m(true);
    addEveryAccessorType(m);
    IterMap r = fromBytes(bytesOf(m));
    EXPECT_EQ(bytesOf(r), bytesOf(m));
    expectEveryAccessorType(r);

    // Fixed-size fields carry no size at all: 2 bytes of id plus the payload.
    EXPECT_EQ(m.getSize(), 1u + (2 + 1) + (2 + 4) + (2 + 8) + (2 + 4) + (2 + 8) + (2 + 2 + 6) +
                               (2 + 4 + 3) + (2 + 8) + (2 + 8));
}

TEST_F(IterMapTest, shouldWriteEveryNumberLittleEndian) {
    IterMap m(true);
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    // The int64 has a distinct byte in every position, so any reversal of byte order would show in
    // the expected bytes.
    ASSERT_TRUE(m.addInt64(F_INT64, 0x0102030405060708LL));
    ASSERT_TRUE(m.addInt(F_INT, -2));
    EXPECT_EQ(bytesOf(m), kHeader + fixed(F_DOUBLE, hex("00 00 00 00 00 00 F0 3F")) +
                              fixed(F_FLOAT, hex("00 00 80 3F")) +
                              fixed(F_INT64, hex("08 07 06 05 04 03 02 01")) +
                              fixed(F_INT, hex("FE FF FF FF")));
}

TEST_F(IterMapTest, shouldPrefixStringsAndBuffersWithTheirLength) {
    IterMap m(true);
    ASSERT_TRUE(m.addString(F_STR, str("abc")));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{}));
    ASSERT_TRUE(m.addString(F_STR_B, String{}));
    // An empty buffer is just its 4-byte zero prefix. An empty String still carries its
    // terminator, so its prefix is 1. Reading both back must replace the junk views with size 0.
    EXPECT_EQ(bytesOf(m), hex("01 | 07 00 04 00 61 62 63 00 | 2B 00 00 00 00 00 | 08 00 01 00 00"));
    TypeID type = 0;
    int size = 0;
    ASSERT_NE(m.getDataPtr(F_STR, type, size), nullptr);
    EXPECT_EQ(type, DATATYPES::STRING);
    EXPECT_EQ(size, 4);
    Buffer b{"junk", 4};
    String s = str("junk");
    ASSERT_TRUE(m.getBuffer(F_BUF, b));
    ASSERT_TRUE(m.getString(F_STR_B, s));
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(s.size, 0);
}

TEST_F(IterMapTest, shouldCarryStringsUpTo65534Characters) {
    const std::string long_text(40000, 'L');
    IterMap m(true);
    ASSERT_TRUE(m.addString(F_STR, long_text));
    ASSERT_TRUE(m.addInt(F_INT, 7));
    // 40000 characters plus the terminator make the prefix 40001, written low byte first.
    EXPECT_EQ(m.getBinary()[3], 0x41);  // prefix 40001 = 0x9C41
    EXPECT_EQ(m.getBinary()[4], 0x9C);
    IterMap r = fromBytes(bytesOf(m));
    std::string s;
    int i = 0;
    ASSERT_TRUE(r.getString(F_STR, s));
    ASSERT_TRUE(r.getInt(F_INT, i));
    EXPECT_EQ(s, long_text);
    EXPECT_EQ(i, 7);
    EXPECT_THAT(idsOf(r), ElementsAre(F_STR, F_INT));

    // 65534 characters plus the terminator make 65535, the largest value the 2-byte prefix holds.
    const std::string longest(65534, 'x');
    ASSERT_TRUE(m.addString(F_STR_B, longest));
    ASSERT_TRUE(m.getString(F_STR_B, s));
    EXPECT_EQ(s.size(), 65534u);
}

TEST_F(IterMapTest, shouldRefuseAStringWhosePrefixWouldWrap) {
    const std::string too_long(65535, 'x');
    IterMap m(true);
    ASSERT_TRUE(m.addString(F_STR, str("ab")));
    const Bytes before = bytesOf(m);
    // 65535 characters need 65536 once the terminator is counted. Both the add and the update
    // refuse, and the update's report also names ADD. The bytes stay unchanged.
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.addString(F_STR_B, too_long));
        EXPECT_FALSE(m.updateString(F_STR, too_long));
    });
    EXPECT_EQ(err, "IterMap Error: Attempting to ADD field of length 65536 which is > max length 65535\n"
                   "IterMap Error: Attempting to ADD field of length 65536 which is > max length 65535\n");
    EXPECT_EQ(bytesOf(m), before);
    EXPECT_FALSE(m.exists(F_STR_B));
}

TEST_F(IterMapTest, shouldStepOverABufferLongerThanAViewCanTell) {
    const Bytes big(70000, 0xAB);
    // The 4-byte prefix lets the walk step over all 70000 bytes and reach the int that follows.
    IterMap m = fromBytes(kHeader + buffer(F_BUF, big) + fixed(F_INT, hex("05 00 00 00")));
    EXPECT_THAT(idsOf(m), ElementsAre(F_BUF, F_INT));
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 5);
    Buffer b;
    ASSERT_TRUE(m.getBuffer(F_BUF, b));
    // The Buffer view reports 70000 modulo 65536, which is 4464, while getDataPtr below gives the
    // full 70000.
    EXPECT_EQ(b.size, 70000 % 65536);
    TypeID type = 0;
    int size = 0;
    ASSERT_NE(m.getDataPtr(F_BUF, type, size), nullptr);
    EXPECT_EQ(size, 70000);
}

TEST_F(IterMapTest, shouldReportAGetOfTheWrongType) {
    IterMap m = fromBytes(kWorkedExample);
    int i = 3;
    // A present field of another type prints its id, its stored type and its size, and leaves the
    // output variable untouched. An absent id fails without any output.
    std::string err = stderrOf([&] { EXPECT_FALSE(m.getInt(F_STR, i)); });
    EXPECT_EQ(err, "IterMap Error: Attempting to GET a field of incorrect type OR overflow error\n"
                   "  Field id:   7\n"
                   "  Field type: 6\n"
                   "  Field size: 3\n");
    EXPECT_EQ(i, 3);
    err = stderrOf([&] { EXPECT_FALSE(m.getInt(F_INT_B, i)); });  // absent: silent
    EXPECT_EQ(err, "");
}

TEST_F(IterMapTest, shouldReportAnAddThatTheFieldMapRefuses) {
    struct Case {
        const char* name;
        uint16_t id;
        std::function<bool(IterMap&)> add;
        std::string report;
    };
    // Each refused add prints the id, the attempted type and the size, and leaves only the header.
    // The string's size of 4 counts its terminator.
    const std::vector<Case> cases = {
        {"int to a FLOAT id", F_FLOAT, [](IterMap& m) { return m.addInt(F_FLOAT, 1); },
         "  Field id:   41\n  Field type: 2\n  Field size: 4\n"},
        {"string to an id the map lacks", F_UNKNOWN,
         [](IterMap& m) { return m.addString(F_UNKNOWN, str("abc")); },
         "  Field id:   99\n  Field type: 6\n  Field size: 4\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IterMap m(true);
        std::string err = stderrOf([&] { EXPECT_FALSE(k.add(m)); });
        EXPECT_EQ(err, "IterMap Error: Attempting to ADD a field with incorrect id or type\n" + k.report);
        EXPECT_EQ(bytesOf(m), kHeader);
    }
    // Adding an id that is already present fails without a report and leaves the bytes as they
    // were.
    IterMap m = fromBytes(kWorkedExample);
    std::string err = stderrOf([&] { EXPECT_FALSE(m.addInt(F_INT, 5)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(IterMapTest, shouldUpdateInPlaceWhenThePayloadLengthIsKept) {
    IterMap m = fromBytes(kWorkedExample);
    // Values of the same length are overwritten where they stand, so the field order is kept.
    ASSERT_TRUE(m.updateInt(F_INT, 0x01020304));
    ASSERT_TRUE(m.updateString(F_STR, str("xy")));
    EXPECT_EQ(bytesOf(m), hex("01 | 0A 00 41 | 2C 01 04 03 02 01 | 07 00 03 00 78 79 00 |"
                              " 19 00 15 CD 85 3D FE 9C 97 17"));

    // A longer string cannot fit in place, so the field is erased and appended, which moves it
    // after the epoch.
    ASSERT_TRUE(m.updateString(F_STR, str("longer")));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_EPOCH, F_STR));
    std::string s;
    MD_EpochNS e;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(s, "longer");
    EXPECT_EQ(e.epoch_ns, kEpoch);

    IterMap n(true);
    // Updating an absent id appends it, just as an add would.
    ASSERT_TRUE(n.updateInt(F_INT, 1000));  // absent: appended
    EXPECT_EQ(bytesOf(n), kHeader + fixed(F_INT, hex("E8 03 00 00")));
}

TEST_F(IterMapTest, shouldReportAnInPlaceUpdateOfTheWrongType) {
    IterMap m(true);
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    const Bytes before = bytesOf(m);
    // An in-place update of another type reports UPDATE with the stored type and leaves the bytes
    // unchanged.
    std::string err = stderrOf([&] { EXPECT_FALSE(m.updateInt(F_FLOAT, 5)); });
    EXPECT_EQ(err, "IterMap Error: Attempting to UPDATE a field with incorrect type\n"
                   "  Field id:   41\n"
                   "  Field type: 4\n"
                   "  Field size: 4\n");
    EXPECT_EQ(bytesOf(m), before);
}

// An update that would change a field's length erases it and appends it anew. A value the
// append refuses must not cost the field: the message stays exactly as it was.
TEST_F(IterMapTest, shouldKeepTheFieldWhenALengthChangingUpdateIsRefused) {
    struct Case {
        const char* name;
        std::function<bool(IterMap&)> update;
        const char* error;
    };
    // An int is 4 bytes against the double's 8, and a 6-byte buffer is longer than the string's 3.
    // Both updates therefore take the erase-and-append route, and the refused append must leave
    // all five fields intact.
    const std::vector<Case> cases = {
        {"int to a DOUBLE", [](IterMap& m) { return m.updateInt(F_DOUBLE, 5); },
         "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
         "  Field id:   42\n  Field type: 2\n  Field size: 4\n"},
        {"buffer to a STRING", [](IterMap& m) { return m.updateBuffer(F_STR, Buffer{"abcdef", 6}); },
         "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
         "  Field id:   7\n  Field type: 14\n  Field size: 6\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IterMap m(true);
        addWorkedExampleFields(m);
        ASSERT_TRUE(m.addDouble(F_DOUBLE, 2.5));
        const Bytes before = bytesOf(m);
        std::string err = stderrOf([&] { EXPECT_FALSE(k.update(m)); });
        EXPECT_EQ(err, k.error);
        EXPECT_EQ(bytesOf(m), before);
        EXPECT_EQ(m.fieldCount(), 5u);
        double d = 0;
        std::string s;
        ASSERT_TRUE(m.getDouble(F_DOUBLE, d));
        ASSERT_TRUE(m.getString(F_STR, s));
        EXPECT_EQ(d, 2.5);
        EXPECT_EQ(s, "ab");
    }
}

TEST_F(IterMapTest, shouldRefuseAViewWithoutBytes) {
    IterMap m(true);
    expectViewsWithoutBytesRefused(m);
}

TEST_F(IterMapTest, shouldEraseOneFieldAndReindexTheRest) {
    IterMap m(true);
    addWorkedExampleFields(m);
    // The 6 INT bytes are cut and the later fields move down. The string and epoch reads below
    // succeed only if their index entries were rebuilt.
    ASSERT_TRUE(m.erase(F_INT));
    EXPECT_EQ(bytesOf(m), hex("01 | 0A 00 41 | 07 00 03 00 61 62 00 | 19 00 15 CD 85 3D FE 9C 97 17"));
    EXPECT_EQ(m.fieldCount(), 3u);
    std::string s;
    MD_EpochNS e;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(e.epoch_ns, kEpoch);
    // Erasing the id a second time, or erasing from a message with no fields, returns false.
    EXPECT_FALSE(m.erase(F_INT));
    IterMap none(true);
    EXPECT_FALSE(none.erase(F_INT));
}

TEST_F(IterMapTest, shouldEraseAListOfIdsInRunsOfAdjacentFields) {
    // Each row gives the ids to erase, the expected result and the ids that remain. An absent id
    // makes the call return false, yet the present ids in the same list are still removed. A
    // duplicate id is removed once, without failing.
    expectBulkErase<IterMap>(
        {
            {"adjacent run", {F_STR, F_INT}, true, {F_CHAR, F_EPOCH, F_DOUBLE}},
            {"two runs", {F_CHAR, F_INT, F_EPOCH, F_DOUBLE}, true, {F_STR}},
            {"present id listed twice", {F_INT, F_INT}, true, {F_CHAR, F_STR, F_EPOCH, F_DOUBLE}},
            {"absent among present", {F_CHAR, F_FLOAT, F_DOUBLE}, false, {F_INT, F_STR, F_EPOCH}},
            {"no ids", {}, true, {F_CHAR, F_INT, F_STR, F_EPOCH, F_DOUBLE}},
        },
        [](IterMap& m) {
            addWorkedExampleFields(m);
            ASSERT_TRUE(m.addDouble(F_DOUBLE, 9.5));
        });
}

TEST_F(IterMapTest, shouldClearToTheHeaderAndHoldNoFieldWithoutOne) {
    IterMap m(true);
    addWorkedExampleFields(m);
    m.clear();
    EXPECT_EQ(bytesOf(m), kHeader);
    EXPECT_EQ(m.fieldCount(), 0u);

    // A zero-length binary leaves the message without even its header, so the next add writes the
    // header first.
    const uint8_t dummy = 1;
    ASSERT_TRUE(m.setBinary(&dummy, 0));
    EXPECT_EQ(m.getSize(), 0u);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(idsOf(m).empty());
    ASSERT_TRUE(m.addChar(F_CHAR, 'A'));
    EXPECT_EQ(bytesOf(m), hex("01 0A 00 41"));

    // A null pointer with a non-zero size is refused, and the previous bytes stay.
    EXPECT_FALSE(m.setBinary(nullptr, 4));
    EXPECT_EQ(bytesOf(m), hex("01 0A 00 41"));
}

// An id the field map does not hold counts as its 2 id bytes alone: only those are cut, and
// whatever followed them is read as the next field.
TEST_F(IterMapTest, shouldCutOnlyTheIdBytesOfAnIdTheFieldMapDoesNotHold) {
    IterMap m(true);
    std::string err = stderrOf([&] {
        // Id 99 is absent from the test field map. After its 2 bytes the parser finds a whole CHAR
        // field, which it keeps.
        const Bytes b = hex("01 | 63 00 | 0A 00 41");
        ASSERT_TRUE(m.setBinary(b.data(), uint32_t(b.size())));
    });
    EXPECT_EQ(bytesOf(m), hex("01 0A 00 41"));
    char c = 0;
    ASSERT_TRUE(m.getChar(F_CHAR, c));
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(err, "Error: Bad Field on wire!  Skipping!\n"
                   "  Field id:   99\n"
                   "  Field type: 0\n"
                   "  Field size: 0\n"
                   "Remainder of message after stripping fields:\n"
                   "  F_CHAR" + std::string(16, ' ') + " = A\n"
                   "\n");
}

TEST_F(IterMapTest, shouldIndexTheLaterOfTwoOccurrencesOfAnId) {
    // INT appears twice with different values, and the helper checks which occurrence gets
    // indexed.
    expectLaterOccurrenceIndexed<IterMap>(kHeader + fixed(F_INT, le32(1)) + fixed(F_CHAR, hex("41")) +
                                          fixed(F_INT, le32(2)));
}

// Received bytes are untrusted. Each hostile tail is placed at the very end of a message of
// exactly 1024 bytes, so the buffer's capacity ends where the data ends and a read of one
// byte past getSize() lands in the allocator's red zone (caught under the sanitizers).
TEST_F(IterMapTest, shouldCutEveryMalformedFieldWithoutReadingPastTheData) {
    struct Case {
        const char* name;
        Bytes tail;
        Bytes kept;
    };
    const Bytes good = fixed(F_INT_B, le32(5));
    // kept is the part of the tail that survives. A cut field and everything after it are dropped,
    // except that an unknown id or a string prefix of 0 drops only its own bytes, so a following
    // whole field stays.
    const std::vector<Case> cases = {
        {"single byte", hex("0A"), {}},
        {"string prefix cut", hex("07 00 03"), {}},
        {"buffer prefix cut", hex("2B 00 01 00 00"), {}},
        {"string runs past the end", hex("07 00 05 00 61 62"), {}},
        {"int with 2 of its 4 bytes", hex("2C 01 E8 03"), {}},
        {"epoch with 7 of its 8 bytes", hex("19 00 01 02 03 04 05 06 07"), {}},
        {"buffer of 4 GiB - 1", hex("2B 00 FF FF FF FF 01"), {}},
        {"string prefix 0", hex("07 00 00 00"), {}},
        {"string prefix 0 followed by a field", hex("07 00 00 00") + good, good},
        {"unknown id followed by a field", hex("63 00") + good, good},
        {"unknown id and one more byte", hex("63 00 01"), {}},
        {"well-formed tail", good, good},
    };
    const Bytes head = kHeader + fixed(F_CHAR, hex("41"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // pad sizes the filler so the total is 1024: the header and CHAR take 4 bytes and the
        // filler's id and prefix take 6. For the single-byte tail, pad is 1024 - 4 - 6 - 1 = 1013.
        const size_t pad = 1024 - head.size() - 6 - k.tail.size();
        const Bytes filler = buffer(F_BUF, Bytes(pad, 'x'));
        const Bytes wire = head + filler + k.tail;
        ASSERT_EQ(wire.size(), 1024u);

        // Fresh pools: a recycled buffer could have room beyond the data and hide a read there.
        MD_Message::Allocator alloc;
        IterMap m(true, alloc);
        std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(wire.data(), 1024)); });
        EXPECT_EQ(bytesOf(m), head + filler + k.kept);
        // A tail that stays whole was parsed cleanly, so a report is expected only when something
        // was cut.
        if (k.kept != k.tail) {
            EXPECT_THAT(err, HasSubstr("Bad Field on wire"));
        }

        expectEveryAccessStaysInside(m);
    }
}

TEST_F(IterMapTest, shouldTakeViewsOfItsOwnBytes) {
    expectViewsOfOwnBytesSurvive<IterMap>(1024 - 1 - 5 - 7);
}

TEST_F(IterMapTest, shouldWalkTheRawFieldsInBufferOrder) {
    IterMap m = fromBytes(kWorkedExample);
    // The raw sizes are payload lengths, and the string's 3 includes its terminator.
    auto [ids, sizes] = rawIdsAndSizes(m);
    EXPECT_THAT(ids, ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    EXPECT_THAT(sizes, ElementsAre(1u, 4u, 3u, 8u));

    // Dereferencing the iterator converts to the field's type, and ++ moves to the next field in
    // buffer order.
    auto it = m.begin();
    EXPECT_EQ(static_cast<char>(*it), 'A');
    EXPECT_EQ(static_cast<int>(*++it), 1000);
    ++it;
    EXPECT_EQ(text(static_cast<String>(*it)), "ab");
    EXPECT_EQ(it->type(), DATATYPES::STRING);
    EXPECT_EQ(static_cast<MD_EpochNS>(*++it).epoch_ns, kEpoch);
    EXPECT_TRUE(*it == *it);
}

TEST_F(IterMapTest, shouldCopyCloneCreateAndMove) {
    IterMap a = fromBytes(kWorkedExample);
    expectCopyCloneAndCreate(a, kWorkedExample, 4, kHeader, F_INT, 1000);
    expectMoveLeavesSourceEmptyAndUsable(a, kWorkedExample, 4, kHeader,
                                         kHeader + fixed(F_INT, le32(3)));
}
