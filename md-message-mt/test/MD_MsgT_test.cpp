/*
 * Tests the MsgT wire encoding: a 4-byte header, then fields that each carry an 8-byte header
 * (big-endian 16-bit id, a zero byte, a type byte, big-endian 32-bit size) followed by the
 * payload. The tests build and read back a worked example byte for byte and check byte order. They
 * cover refusals and their exact reports, in-place versus move-to-end updates, single and bulk
 * erase, clear, and duplicate ids. They also check how received fields that are malformed or
 * unknown to the map are cut without reading past the data. Checks shared with other encodings
 * come from the MD_EncodingTests.h helpers.
 */
#include "MD_MsgT.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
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

const Bytes kMagic = hex("51 56 44 31");

// One MsgT field as it travels: id, 0, type, size, payload.
Bytes field(uint16_t id, uint8_t type, uint32_t size, const Bytes& payload) {
    // For example field(300, 2, 4, ...) begins 01 2C 00 02 00 00 00 04, with the size covering the
    // payload only.
    Bytes b{uint8_t(id >> 8), uint8_t(id), 0, type, uint8_t(size >> 24), uint8_t(size >> 16),
            uint8_t(size >> 8), uint8_t(size)};
    return b + payload;
}

// The header, then four fields: a CHAR of 9 bytes, an INT of 12, a STRING of 11 whose size of 3
// counts the terminating NUL, and an EPOCH of 16, for 4 + 9 + 12 + 11 + 16 = 52 bytes.
const Bytes kWorkedExample = hex(
    "51 56 44 31 | 00 0A 00 01 00 00 00 01 41 | 01 2C 00 02 00 00 00 04 00 00 03 E8 |"
    " 00 07 00 06 00 00 00 03 61 62 00 | 00 19 00 16 00 00 00 08 15 CD 85 3D FE 9C 97 17");

MsgT fromBytes(const Bytes& b) { return MDTest::fromBytes<MsgT>(b); }

}  // namespace

class MsgTTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

TEST_F(MsgTTest, shouldStartAsTheMagicAlone) {
    MsgT m(true);
    expectHeaderAlone(m, kMagic, PROTOCOLS::MSGT);
    EXPECT_EQ(m.getSize(), 4u);
}

TEST_F(MsgTTest, shouldBuildTheWorkedExampleByteForByte) {
    MsgT m(true);
    addWorkedExampleFields(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
    EXPECT_EQ(m.fieldCount(), 4u);
    EXPECT_FALSE(m.empty());
}

TEST_F(MsgTTest, shouldReadTheWorkedExampleBackFromItsBytes) {
    MsgT m(true);
    ASSERT_TRUE(m.setBinary(kWorkedExample.data(), uint32_t(kWorkedExample.size())));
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
    // The view's size of 2 excludes the NUL that the wire size of 3 counts, and the view points at
    // the message's bytes, where that NUL sits at index 2.
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.ptr[2], '\0');
    EXPECT_EQ(e.epoch_ns, kEpoch);
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    EXPECT_EQ(bytesOf(m), kWorkedExample);

    TypeID type = 0;
    int size = 0;
    const unsigned char* p = m.getDataPtr(F_STR, type, size);
    ASSERT_NE(p, nullptr);
    // 25 = 4 (header) + 9 (CHAR field) + 12 (INT field), and the extra 8 skips the STRING's field
    // header. getDataPtr therefore points at the payload inside the message and reports the wire
    // size of 3.
    EXPECT_EQ(p, m.getBinary() + 25 + 8);
    EXPECT_EQ(type, DATATYPES::STRING);
    EXPECT_EQ(size, 3);
}

TEST_F(MsgTTest, shouldRoundTripEveryAccessorType) {
    MsgT m(true);
    addEveryAccessorType(m);
    // Rebuilt from its bytes, every value and every wire size comes back.
    MsgT r = fromBytes(bytesOf(m));
    // The rebuilt message re-encodes to identical bytes, so every wire size survives the round
    // trip.
    EXPECT_EQ(bytesOf(r), bytesOf(m));
    expectEveryAccessorType(r);
}

TEST_F(MsgTTest, shouldWriteNumbersBigEndianAndTimesLittleEndian) {
    MsgT m(true);
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(m.addInt64(F_INT64, 0x0102030405060708LL));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD_EpochNS{0x0102030405060708ULL}));
    // The double 1.0 and float 1.0 appear as big-endian IEEE 754, the INT64 is big-endian, and the
    // EPOCH payload is written least significant byte first.
    EXPECT_EQ(bytesOf(m), kMagic + field(F_DOUBLE, 5, 8, hex("3F F0 00 00 00 00 00 00")) +
                              field(F_FLOAT, 4, 4, hex("3F 80 00 00")) +
                              field(F_INT64, 19, 8, hex("01 02 03 04 05 06 07 08")) +
                              field(F_EPOCH, 22, 8, hex("08 07 06 05 04 03 02 01")));
}

// An absent field returns false or nullptr, writes no diagnostic, and leaves every output
// parameter as it was.
TEST_F(MsgTTest, shouldLeaveAnAbsentFieldsOutputsUntouched) {
    MsgT m(true);
    int i = 77;
    TypeID type = 9;
    int size = 9;
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.getInt(F_INT, i));
        EXPECT_EQ(m.getDataPtr(F_INT, type, size), nullptr);
        EXPECT_FALSE(m.exists(F_INT));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(i, 77);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(size, 9);
}

TEST_F(MsgTTest, shouldRefuseAnAddOfAPresentIdSilently) {
    MsgT m(true);
    addWorkedExampleFields(m);
    // Adding an id that is already present fails without any report, unlike the refusals the field
    // map causes.
    std::string err = stderrOf([&] { EXPECT_FALSE(m.addInt(F_INT, 5)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MsgTTest, shouldReportAnAddThatTheFieldMapRefuses) {
    struct Case {
        const char* name;
        uint16_t id;
    };
    for (const Case& k : {Case{"type the map gives FLOAT", F_FLOAT},
                          Case{"id the map lacks", F_UNKNOWN}}) {
        SCOPED_TRACE(k.name);
        MsgT m(true);
        std::string err = stderrOf([&] { EXPECT_FALSE(m.addInt(k.id, 5)); });
        // A type mismatch and an unknown id produce the same report, which gives the id, the INT
        // type 2 and the size 4 of the attempted add.
        EXPECT_EQ(err, "MsgT Error: Attempting to ADD a field with incorrect id or type!\n"
                       "  Field id:   " + std::to_string(k.id) + "\n"
                       "  Field type: 2\n"
                       "  Field size: 4\n");
        EXPECT_EQ(bytesOf(m), kMagic);
        EXPECT_EQ(m.fieldCount(), 0u);
    }
}

TEST_F(MsgTTest, shouldNeverConvertBetweenTypesOnGet) {
    MsgT m(true);
    ASSERT_TRUE(m.addInt64(F_INT64, 5));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 2.5f));
    int i = 3;
    double d = 4;
    std::string err = stderrOf([&] { EXPECT_FALSE(m.getInt(F_INT64, i)); });
    // The report shows the stored field's type and size, INT64 and 8, not the ones the getter
    // asked for.
    EXPECT_EQ(err, "MsgT Error: Attempting to GET a field of incorrect type!\n"
                   "  Field id:   40\n"
                   "  Field type: 19\n"
                   "  Field size: 8\n");
    err = stderrOf([&] { EXPECT_FALSE(m.getDouble(F_FLOAT, d)); });
    EXPECT_THAT(err, HasSubstr("Attempting to GET a field of incorrect type!"));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(d, 4);
}

TEST_F(MsgTTest, shouldUpdateInPlaceWhenTheSizeIsKept) {
    MsgT m(true);
    addWorkedExampleFields(m);
    ASSERT_TRUE(m.updateInt(F_INT, 0x01020304));
    ASSERT_TRUE(m.updateString(F_STR, str("xy")));
    Bytes expected = kWorkedExample;
    // Offsets 21 to 24 are the INT payload (4 + 9 + 8); 33 and 34 are the first two STRING payload
    // bytes (25 + 8), and the NUL at 35 stays.
    expected[21] = 1, expected[22] = 2, expected[23] = 3, expected[24] = 4;
    expected[33] = 'x', expected[34] = 'y';
    EXPECT_EQ(bytesOf(m), expected);
}

TEST_F(MsgTTest, shouldReportAnUpdateOfTheWrongTypeAndChangeNothing) {
    MsgT m(true);
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    Bytes before = bytesOf(m);
    std::string err = stderrOf([&] { EXPECT_FALSE(m.updateInt(F_FLOAT, 5)); });
    // The report carries the stored FLOAT field's type 4, not the INT the caller passed.
    EXPECT_EQ(err, "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n"
                   "  Field id:   41\n"
                   "  Field type: 4\n"
                   "  Field size: 4\n");
    EXPECT_EQ(bytesOf(m), before);
}

TEST_F(MsgTTest, shouldMoveAFieldWhoseLengthChangesToTheEnd) {
    MsgT m(true);
    addWorkedExampleFields(m);
    // "longer" is 4 bytes longer than "ab", so the field leaves its place and is appended at the
    // end; the fields after it shift but stay readable.
    ASSERT_TRUE(m.updateString(F_STR, str("longer")));
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_EPOCH, F_STR));
    String s;
    MD_EpochNS e;
    int i;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getEpochNS(F_EPOCH, e));
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(text(s), "longer");
    EXPECT_EQ(e.epoch_ns, kEpoch);
    EXPECT_EQ(i, 1000);
    EXPECT_EQ(m.fieldCount(), 4u);
    EXPECT_EQ(m.getSize(), kWorkedExample.size() + 4);
}

TEST_F(MsgTTest, shouldAppendOnUpdateOfAnAbsentField) {
    MsgT m(true);
    ASSERT_TRUE(m.updateInt(F_INT, 1000));
    // An update of an absent id appends the field exactly as add would.
    EXPECT_EQ(bytesOf(m), kMagic + field(F_INT, 2, 4, hex("00 00 03 E8")));
}

TEST_F(MsgTTest, shouldWriteAnEmptyStringAsItsNulAlone) {
    MsgT m(true);
    ASSERT_TRUE(m.addString(F_STR, String{}));
    // An empty text still occupies one payload byte, its NUL.
    EXPECT_EQ(bytesOf(m), kMagic + field(F_STR, 6, 1, hex("00")));
    String s = str("junk");
    ASSERT_TRUE(m.getString(F_STR, s));
    // The get overwrites the view's earlier "junk" with size 0 and a pointer to that NUL.
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.ptr[0], '\0');
}

TEST_F(MsgTTest, shouldRefuseAViewWithoutBytes) {
    MsgT m(true);
    expectViewsWithoutBytesRefused(m);
}

TEST_F(MsgTTest, shouldEraseOneFieldAndReindexTheRest) {
    MsgT m(true);
    addWorkedExampleFields(m);
    ASSERT_TRUE(m.erase(F_INT));
    // The INT's 12 bytes are removed and later fields shift down; the index is rebuilt, so the
    // shifted fields still read correctly.
    EXPECT_EQ(bytesOf(m), hex("51 56 44 31 | 00 0A 00 01 00 00 00 01 41 |"
                              " 00 07 00 06 00 00 00 03 61 62 00 |"
                              " 00 19 00 16 00 00 00 08 15 CD 85 3D FE 9C 97 17"));
    EXPECT_FALSE(m.exists(F_INT));
    EXPECT_EQ(m.fieldCount(), 3u);
    String s;
    MD_EpochNS e;
    ASSERT_TRUE(m.getString(F_STR, s));
    ASSERT_TRUE(m.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(text(s), "ab");
    EXPECT_EQ(e.epoch_ns, kEpoch);
    // Erasing an id again, or erasing from a message with no fields, returns false.
    EXPECT_FALSE(m.erase(F_INT));

    MsgT none(true);
    EXPECT_FALSE(none.erase(F_INT));
}

TEST_F(MsgTTest, shouldEraseAListOfIdsInRunsOfAdjacentFields) {
    // Each row gives the ids to erase, the expected result and the ids that remain. Absent ids
    // make the result false, but the present ones listed with them are still erased. A duplicate
    // is harmless, and an empty list on a message with fields returns true.
    expectBulkErase<MsgT>(
        {
            {"one id", {F_INT}, true, {F_CHAR, F_STR, F_EPOCH, F_DOUBLE}},
            {"adjacent run", {F_STR, F_INT}, true, {F_CHAR, F_EPOCH, F_DOUBLE}},
            {"two runs", {F_CHAR, F_INT, F_EPOCH, F_DOUBLE}, true, {F_STR}},
            {"every field", {F_DOUBLE, F_EPOCH, F_STR, F_INT, F_CHAR}, true, {}},
            {"present id listed twice", {F_INT, F_INT}, true, {F_CHAR, F_STR, F_EPOCH, F_DOUBLE}},
            {"absent among present", {F_CHAR, F_FLOAT, F_DOUBLE}, false, {F_INT, F_STR, F_EPOCH}},
            {"only absent ids", {F_FLOAT, F_UNKNOWN}, false, {F_CHAR, F_INT, F_STR, F_EPOCH, F_DOUBLE}},
            {"no ids", {}, true, {F_CHAR, F_INT, F_STR, F_EPOCH, F_DOUBLE}},
        },
        [](MsgT& m) {
            addWorkedExampleFields(m);
            ASSERT_TRUE(m.addDouble(F_DOUBLE, 9.5));
        });
}

// On a message with no fields every bulk erase returns false, even one with an empty list.
TEST_F(MsgTTest, shouldRefuseABulkEraseOnAMessageWithoutFields) {
    MsgT m(true);
    EXPECT_FALSE(m.erase(std::vector<uint16_t>{F_INT}));
    EXPECT_FALSE(m.erase(std::set<uint16_t>{F_INT}));
    EXPECT_FALSE(m.erase(std::vector<uint16_t>{}));
}

TEST_F(MsgTTest, shouldClearToTheHeaderAndKeepTheCapacity) {
    MsgT m(true);
    addWorkedExampleFields(m);
    m.clear();
    // clear leaves only the header; adding the same fields afterwards rebuilds identical bytes.
    EXPECT_EQ(bytesOf(m), kMagic);
    EXPECT_EQ(m.fieldCount(), 0u);
    EXPECT_FALSE(m.exists(F_CHAR));
    addWorkedExampleFields(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MsgTTest, shouldIndexTheLaterOfTwoOccurrencesOfAnId) {
    expectLaterOccurrenceIndexed<MsgT>(kMagic + field(F_INT, 2, 4, hex("00 00 00 01")) +
                                       field(F_CHAR, 1, 1, hex("41")) +
                                       field(F_INT, 2, 4, hex("00 00 00 02")));
}

TEST_F(MsgTTest, shouldCutAReceivedFieldTheFieldMapDoesNotKnow) {
    Bytes bad = field(F_UNKNOWN, 2, 4, hex("00 00 00 07"));
    Bytes b = kMagic + field(F_CHAR, 1, 1, hex("41")) + bad + field(F_INT, 2, 4, hex("00 00 03 E8"));
    MsgT m(true);
    // setBinary still succeeds; the unknown field's bytes are dropped from the stored message and
    // the fields on either side are kept.
    std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(b.data(), uint32_t(b.size()))); });
    EXPECT_EQ(bytesOf(m), kMagic + field(F_CHAR, 1, 1, hex("41")) + field(F_INT, 2, 4, hex("00 00 03 E8")));
    EXPECT_EQ(m.getSize(), b.size() - bad.size());
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 1000);
    // The report names the cut field, then prints the fields that remain. The label widths follow
    // the printer's 22 columns, for example "F_CHAR" plus 16 spaces.
    EXPECT_EQ(err, "Error: Bad Field on wire!  Skipping!\n"
                   "  Field id:   99\n"
                   "  Field type: 2\n"
                   "  Field size: 4\n"
                   "Remainder of message after stripping fields:\n"
                   "  F_CHAR" + std::string(16, ' ') + " = A\n"
                   "F_INT" + std::string(17, ' ') + " = 1000\n"
                   "\n");
}

TEST_F(MsgTTest, shouldCutAReceivedFieldWhoseTypeDisagreesWithTheFieldMap) {
    // The map gives F_INT the type INT, so a field arriving as type 6 (STRING) with that id is
    // cut.
    Bytes b = kMagic + field(F_INT, 6, 2, hex("61 00")) + field(F_CHAR, 1, 1, hex("41"));
    MsgT m(true);
    std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(b.data(), uint32_t(b.size()))); });
    EXPECT_EQ(bytesOf(m), kMagic + field(F_CHAR, 1, 1, hex("41")));
    EXPECT_THAT(err, HasSubstr("  Field id:   300\n  Field type: 6\n  Field size: 2\n"));
}

// Received bytes are untrusted. Each hostile tail is placed at the very end of a message of
// exactly 1024 bytes, so the buffer's capacity ends where the data ends and a read of one
// byte past getSize() lands in the allocator's red zone (caught under the sanitizers).
TEST_F(MsgTTest, shouldCutEveryMalformedFieldWithoutReadingPastTheData) {
    struct Case {
        const char* name;
        Bytes tail;  // bytes at the end of the message
        Bytes kept;  // what of them survives indexing
    };
    const Bytes good = field(F_INT_B, 2, 4, hex("00 00 00 05"));
    const std::vector<Case> cases = {
        {"header cut after 5 bytes", hex("00 07 00 06 00"), {}},
        {"single byte", hex("01"), {}},
        {"header alone, payload missing", hex("01 2C 00 02 00 00 00 04"), {}},
        {"payload runs past the end", hex("01 2C 00 02 00 00 00 04 00 00"), {}},
        {"size that wraps 32 bits when the header is added",
         hex("01 2C 00 02 FF FF FF F8 00 00 00 01"), {}},
        {"size of 4 GiB - 1", hex("00 07 00 06 FF FF FF FF 61 62 00"), {}},
        {"string of size 0", hex("00 07 00 06 00 00 00 00"), {}},
        {"string of size 0 followed by a field", hex("00 07 00 06 00 00 00 00") + good, good},
        {"int shorter than its type", hex("01 2C 00 02 00 00 00 02 00 01"), {}},
        {"double shorter than its type", hex("00 2A 00 05 00 00 00 04 00 00 00 00"), {}},
        {"epoch of 7 bytes", hex("00 19 00 16 00 00 00 07 01 02 03 04 05 06 07"), {}},
        {"unknown id followed by a field", field(F_UNKNOWN, 2, 4, hex("00 00 00 01")) + good, good},
        // An id the map lacks resolves to type 0, the id of RAW: still no field of the map.
        {"unknown id of type RAW followed by a field", field(F_UNKNOWN, 0, 0, {}) + good, good},
        {"wrong type followed by a cut header", field(F_INT, 5, 8, Bytes(8, 0)) + hex("00 0A"), {}},
        {"well-formed tail", good, good},
    };
    const Bytes head = kMagic + field(F_CHAR, 1, 1, hex("41"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A BUFFER field pads the message to exactly 1024 bytes.
        const size_t pad = 1024 - head.size() - 8 - k.tail.size();
        const Bytes filler = field(F_BUF, 14, uint32_t(pad), Bytes(pad, 'x'));
        const Bytes wire = head + filler + k.tail;
        ASSERT_EQ(wire.size(), 1024u);

        // Fresh pools: a recycled buffer could have room beyond the data and hide a read there.
        MD_Message::Allocator alloc;
        MsgT m(true, alloc);
        std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(wire.data(), 1024)); });
        // The head and filler always survive; of the tail, only the bytes listed as kept do.
        EXPECT_EQ(bytesOf(m), head + filler + k.kept);
        if (k.kept != k.tail) {
            EXPECT_THAT(err, HasSubstr("Bad Field on wire"));
        }

        expectEveryAccessStaysInside(m);
    }
}

TEST_F(MsgTTest, shouldHoldNoFieldWhenShorterThanItsHeader) {
    // Bytes shorter than the 4-byte header, including none at all, are taken as given and hold no
    // field.
    for (const Bytes& b : {hex("51 00"), Bytes{}}) {
        SCOPED_TRACE(b.size());
        MsgT m(true);
        const uint8_t dummy = 0;
        ASSERT_TRUE(m.setBinary(b.empty() ? &dummy : b.data(), uint32_t(b.size())));
        EXPECT_EQ(m.getSize(), b.size());
        EXPECT_TRUE(m.empty());
        EXPECT_TRUE(idsOf(m).empty());
        EXPECT_TRUE(m.begin() == m.end());
        // Taking a field gives the message its header back first.
        ASSERT_TRUE(m.addInt(F_INT, 1000));
        EXPECT_EQ(bytesOf(m), kMagic + field(F_INT, 2, 4, hex("00 00 03 E8")));
    }
}

TEST_F(MsgTTest, shouldRefuseNullBytesAndKeepTheMessage) {
    MsgT m(true);
    addWorkedExampleFields(m);
    // A null pointer is refused and the existing message is left as it was.
    EXPECT_FALSE(m.setBinary(nullptr, 10));
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MsgTTest, shouldTakeViewsOfItsOwnBytes) {
    expectViewsOfOwnBytesSurvive<MsgT>(1024 - 4 - 8 - 1 - 8 - 3);
}

TEST_F(MsgTTest, shouldWalkTheRawFieldsInBufferOrder) {
    MsgT m = fromBytes(kWorkedExample);
    auto [ids, sizes] = rawIdsAndSizes(m);
    EXPECT_THAT(ids, ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    // The raw walk reports wire sizes, so the STRING shows 3, counting its NUL.
    EXPECT_THAT(sizes, ElementsAre(1u, 4u, 3u, 8u));

    auto it = m.begin();
    // Dereferencing the iterator converts to the typed value of each field in buffer order.
    EXPECT_EQ(static_cast<char>(*it), 'A');
    ++it;
    EXPECT_EQ(static_cast<int>(*it), 1000);
    ++it;
    EXPECT_EQ(text(static_cast<String>(*it)), "ab");
    ++it;
    EXPECT_EQ(static_cast<MD_EpochNS>(*it).epoch_ns, kEpoch);
}

TEST_F(MsgTTest, shouldCopyCloneAndCreate) {
    expectCopyCloneAndCreate(fromBytes(kWorkedExample), kWorkedExample, 4, kMagic, F_INT, 1000);
}

TEST_F(MsgTTest, shouldLeaveTheSourceOfAMoveEmptyAndUsable) {
    MsgT a = fromBytes(kWorkedExample);
    // After the move the source is the header alone and still accepts new fields.
    expectMoveLeavesSourceEmptyAndUsable(a, kWorkedExample, 4, kMagic,
                                         kMagic + field(F_INT, 2, 4, hex("00 00 00 03")));
}
