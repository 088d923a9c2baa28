#include "MD_MsgT.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MD_MessageTestMap.h"
#include "MD_MsgPrinter.h"

using namespace MD;
using namespace MDTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using String = MD_Message::String;
using Buffer = MD_Message::Buffer;
using TypeID = MD_Message::TypeID;

namespace {

const Bytes kMagic = hex("51 56 44 31");

// One MsgT field as it travels: id, 0, type, size, payload.
Bytes field(uint16_t id, uint8_t type, uint32_t size, const Bytes& payload) {
    Bytes b{uint8_t(id >> 8), uint8_t(id), 0, type, uint8_t(size >> 24), uint8_t(size >> 16),
            uint8_t(size >> 8), uint8_t(size)};
    return b + payload;
}

const Bytes kWorkedExample = hex(
    "51 56 44 31 | 00 0A 00 01 00 00 00 01 41 | 01 2C 00 02 00 00 00 04 00 00 03 E8 |"
    " 00 07 00 06 00 00 00 03 61 62 00 | 00 19 00 16 00 00 00 08 15 CD 85 3D FE 9C 97 17");

constexpr uint64_t kEpoch = 1700000000123456789ULL;

String str(const char* s) { return String{s, static_cast<uint16_t>(std::strlen(s))}; }

std::string text(const String& s) { return std::string(s.ptr, s.size); }

void buildWorkedExample(MsgT& m) {
    ASSERT_TRUE(m.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(m.addInt(F_INT, 1000));
    ASSERT_TRUE(m.addString(F_STR, str("ab")));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD_EpochNS{kEpoch}));
}

MsgT fromBytes(const Bytes& b) { return MsgT(b.data(), static_cast<uint32_t>(b.size())); }

}  // namespace

class MsgTTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

TEST_F(MsgTTest, shouldStartAsTheMagicAlone) {
    MsgT m(true);
    EXPECT_EQ(bytesOf(m), kMagic);
    EXPECT_EQ(m.getSize(), 4u);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(idsOf(m).empty());
    EXPECT_EQ(m.fieldCount(), 0u);
    EXPECT_EQ(m.protocol(), PROTOCOLS::MSGT);
}

TEST_F(MsgTTest, shouldBuildTheWorkedExampleByteForByte) {
    MsgT m(true);
    buildWorkedExample(m);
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
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.ptr[2], '\0');
    EXPECT_EQ(e.epoch_ns, kEpoch);
    EXPECT_THAT(idsOf(m), ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    EXPECT_EQ(bytesOf(m), kWorkedExample);

    TypeID type = 0;
    int size = 0;
    const unsigned char* p = m.getDataPtr(F_STR, type, size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, m.getBinary() + 25 + 8);
    EXPECT_EQ(type, DATATYPES::STRING);
    EXPECT_EQ(size, 3);
}

TEST_F(MsgTTest, shouldRoundTripEveryAccessorType) {
    MsgT m(true);
    const unsigned char raw[] = {1, 0, 2};
    const MD_DateTime dt(20200115, 93000000, -300);
    ASSERT_TRUE(m.addChar(F_CHAR, 'z'));
    ASSERT_TRUE(m.addInt(F_INT, -123456));
    ASSERT_TRUE(m.addInt64(F_INT64, -(int64_t(1) << 40)));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.5f));
    ASSERT_TRUE(m.addDouble(F_DOUBLE, -2.25));
    ASSERT_TRUE(m.addString(F_STR, str("hello")));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{raw, 3}));
    ASSERT_TRUE(m.addDateTime(F_DT, dt));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD_EpochNS{kEpoch}));

    // Rebuilt from its bytes, every value and every wire size comes back.
    MsgT r = fromBytes(bytesOf(m));
    EXPECT_EQ(bytesOf(r), bytesOf(m));
    char c;
    int i;
    int64_t l;
    float f;
    double d;
    String s;
    Buffer b;
    MD_DateTime t;
    MD_EpochNS e;
    ASSERT_TRUE(r.getChar(F_CHAR, c));
    ASSERT_TRUE(r.getInt(F_INT, i));
    ASSERT_TRUE(r.getInt64(F_INT64, l));
    ASSERT_TRUE(r.getFloat(F_FLOAT, f));
    ASSERT_TRUE(r.getDouble(F_DOUBLE, d));
    ASSERT_TRUE(r.getString(F_STR, s));
    ASSERT_TRUE(r.getBuffer(F_BUF, b));
    ASSERT_TRUE(r.getDateTime(F_DT, t));
    ASSERT_TRUE(r.getEpochNS(F_EPOCH, e));
    EXPECT_EQ(c, 'z');
    EXPECT_EQ(i, -123456);
    EXPECT_EQ(l, -(int64_t(1) << 40));
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(text(s), "hello");
    ASSERT_EQ(b.size, 3);
    EXPECT_EQ(std::memcmp(b.ptr, raw, 3), 0);
    EXPECT_EQ(t.date(), 20200115);
    EXPECT_EQ(t.time(), 93000000);
    EXPECT_EQ(t.exch_gmt_offset(), -300);
    EXPECT_EQ(e.epoch_ns, kEpoch);

    struct Case {
        uint16_t id;
        uint8_t type;
        int size;
    };
    for (const Case& k : {Case{F_CHAR, DATATYPES::CHAR, 1}, Case{F_INT, DATATYPES::INT, 4},
                          Case{F_INT64, DATATYPES::INT64, 8}, Case{F_FLOAT, DATATYPES::FLOAT, 4},
                          Case{F_DOUBLE, DATATYPES::DOUBLE, 8}, Case{F_STR, DATATYPES::STRING, 6},
                          Case{F_BUF, DATATYPES::BUFFER, 3}, Case{F_DT, DATATYPES::DATETIME, 8},
                          Case{F_EPOCH, DATATYPES::EPOCH_NSEC, 8}}) {
        SCOPED_TRACE(k.id);
        TypeID type = 0;
        int size = 0;
        ASSERT_NE(r.getDataPtr(k.id, type, size), nullptr);
        EXPECT_EQ(type, k.type);
        EXPECT_EQ(size, k.size);
    }
}

TEST_F(MsgTTest, shouldWriteNumbersBigEndianAndTimesLittleEndian) {
    MsgT m(true);
    ASSERT_TRUE(m.addDouble(F_DOUBLE, 1.0));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    ASSERT_TRUE(m.addInt64(F_INT64, 0x0102030405060708LL));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD_EpochNS{0x0102030405060708ULL}));
    EXPECT_EQ(bytesOf(m), kMagic + field(F_DOUBLE, 5, 8, hex("3F F0 00 00 00 00 00 00")) +
                              field(F_FLOAT, 4, 4, hex("3F 80 00 00")) +
                              field(F_INT64, 19, 8, hex("01 02 03 04 05 06 07 08")) +
                              field(F_EPOCH, 22, 8, hex("08 07 06 05 04 03 02 01")));
}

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
    buildWorkedExample(m);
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
    buildWorkedExample(m);
    ASSERT_TRUE(m.updateInt(F_INT, 0x01020304));
    ASSERT_TRUE(m.updateString(F_STR, str("xy")));
    Bytes expected = kWorkedExample;
    expected[21] = 1, expected[22] = 2, expected[23] = 3, expected[24] = 4;
    expected[33] = 'x', expected[34] = 'y';
    EXPECT_EQ(bytesOf(m), expected);
}

TEST_F(MsgTTest, shouldReportAnUpdateOfTheWrongTypeAndChangeNothing) {
    MsgT m(true);
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.0f));
    Bytes before = bytesOf(m);
    std::string err = stderrOf([&] { EXPECT_FALSE(m.updateInt(F_FLOAT, 5)); });
    EXPECT_EQ(err, "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n"
                   "  Field id:   41\n"
                   "  Field type: 4\n"
                   "  Field size: 4\n");
    EXPECT_EQ(bytesOf(m), before);
}

TEST_F(MsgTTest, shouldMoveAFieldWhoseLengthChangesToTheEnd) {
    MsgT m(true);
    buildWorkedExample(m);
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
    EXPECT_EQ(bytesOf(m), kMagic + field(F_INT, 2, 4, hex("00 00 03 E8")));
}

TEST_F(MsgTTest, shouldWriteAnEmptyStringAsItsNulAlone) {
    MsgT m(true);
    ASSERT_TRUE(m.addString(F_STR, String{}));
    EXPECT_EQ(bytesOf(m), kMagic + field(F_STR, 6, 1, hex("00")));
    String s = str("junk");
    ASSERT_TRUE(m.getString(F_STR, s));
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(s.ptr[0], '\0');
}

TEST_F(MsgTTest, shouldRefuseAViewWithoutBytes) {
    MsgT m(true);
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.addString(F_STR, String{nullptr, 3}));
        EXPECT_FALSE(m.addBuffer(F_BUF, Buffer{nullptr, 3}));
    });
    EXPECT_THAT(err, HasSubstr("null pointer"));
    EXPECT_EQ(bytesOf(m), kMagic);
}

TEST_F(MsgTTest, shouldEraseOneFieldAndReindexTheRest) {
    MsgT m(true);
    buildWorkedExample(m);
    ASSERT_TRUE(m.erase(F_INT));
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
    EXPECT_FALSE(m.erase(F_INT));

    MsgT none(true);
    EXPECT_FALSE(none.erase(F_INT));
}

TEST_F(MsgTTest, shouldEraseAListOfIdsInRunsOfAdjacentFields) {
    struct Case {
        const char* name;
        std::vector<uint16_t> ids;
        bool result;
        std::vector<uint16_t> left;
    };
    const std::vector<Case> cases = {
        {"one id", {F_INT}, true, {F_CHAR, F_STR, F_EPOCH, F_DOUBLE}},
        {"adjacent run", {F_STR, F_INT}, true, {F_CHAR, F_EPOCH, F_DOUBLE}},
        {"two runs", {F_CHAR, F_INT, F_EPOCH, F_DOUBLE}, true, {F_STR}},
        {"every field", {F_DOUBLE, F_EPOCH, F_STR, F_INT, F_CHAR}, true, {}},
        {"present id listed twice", {F_INT, F_INT}, true, {F_CHAR, F_STR, F_EPOCH, F_DOUBLE}},
        {"absent among present", {F_CHAR, F_FLOAT, F_DOUBLE}, false, {F_INT, F_STR, F_EPOCH}},
        {"only absent ids", {F_FLOAT, F_UNKNOWN}, false, {F_CHAR, F_INT, F_STR, F_EPOCH, F_DOUBLE}},
        {"no ids", {}, true, {F_CHAR, F_INT, F_STR, F_EPOCH, F_DOUBLE}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (bool as_set : {false, true}) {
            SCOPED_TRACE(as_set ? "set" : "vector");
            MsgT m(true);
            buildWorkedExample(m);
            ASSERT_TRUE(m.addDouble(F_DOUBLE, 9.5));
            bool r = as_set ? m.erase(std::set<uint16_t>(k.ids.begin(), k.ids.end()))
                            : m.erase(k.ids);
            EXPECT_EQ(r, k.result);
            EXPECT_EQ(idsOf(m), k.left);
            EXPECT_EQ(m.fieldCount(), k.left.size());

            // What is left is exactly the message built from the remaining fields.
            MsgT expected(true);
            expected.copyMsg(fromBytes(bytesOf(m)));
            EXPECT_EQ(bytesOf(expected), bytesOf(m));
            for (uint16_t id : k.left) EXPECT_TRUE(m.exists(id)) << id;
            double d;
            if (m.exists(F_DOUBLE)) {
                ASSERT_TRUE(m.getDouble(F_DOUBLE, d));
                EXPECT_EQ(d, 9.5);
            }
        }
    }
}

TEST_F(MsgTTest, shouldRefuseABulkEraseOnAMessageWithoutFields) {
    MsgT m(true);
    EXPECT_FALSE(m.erase(std::vector<uint16_t>{F_INT}));
    EXPECT_FALSE(m.erase(std::set<uint16_t>{F_INT}));
    EXPECT_FALSE(m.erase(std::vector<uint16_t>{}));
}

TEST_F(MsgTTest, shouldClearToTheHeaderAndKeepTheCapacity) {
    MsgT m(true);
    buildWorkedExample(m);
    m.clear();
    EXPECT_EQ(bytesOf(m), kMagic);
    EXPECT_EQ(m.fieldCount(), 0u);
    EXPECT_FALSE(m.exists(F_CHAR));
    buildWorkedExample(m);
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MsgTTest, shouldIndexTheLaterOfTwoOccurrencesOfAnId) {
    Bytes b = kMagic + field(F_INT, 2, 4, hex("00 00 00 01")) + field(F_CHAR, 1, 1, hex("41")) +
              field(F_INT, 2, 4, hex("00 00 00 02"));
    MsgT m = fromBytes(b);
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 2);
    EXPECT_THAT(idsOf(m), ElementsAre(F_INT, F_CHAR, F_INT));
    EXPECT_EQ(m.fieldCount(), 2u);

    // Once the indexed one is gone, the id counts as absent though the earlier stays.
    ASSERT_TRUE(m.erase(F_INT));
    EXPECT_FALSE(m.exists(F_INT));
    EXPECT_THAT(idsOf(m), ElementsAre(F_INT, F_CHAR));
}

TEST_F(MsgTTest, shouldCutAReceivedFieldTheFieldMapDoesNotKnow) {
    Bytes bad = field(F_UNKNOWN, 2, 4, hex("00 00 00 07"));
    Bytes b = kMagic + field(F_CHAR, 1, 1, hex("41")) + bad + field(F_INT, 2, 4, hex("00 00 03 E8"));
    MsgT m(true);
    std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(b.data(), uint32_t(b.size()))); });
    EXPECT_EQ(bytesOf(m), kMagic + field(F_CHAR, 1, 1, hex("41")) + field(F_INT, 2, 4, hex("00 00 03 E8")));
    EXPECT_EQ(m.getSize(), b.size() - bad.size());
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 1000);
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

        MsgT m(true);
        std::string err = stderrOf([&] { ASSERT_TRUE(m.setBinary(wire.data(), 1024)); });
        EXPECT_EQ(bytesOf(m), head + filler + k.kept);
        if (k.kept != k.tail) {
            EXPECT_THAT(err, HasSubstr("Bad Field on wire"));
        }

        expectEveryAccessStaysInside(m);
    }
}

TEST_F(MsgTTest, shouldHoldNoFieldWhenShorterThanItsHeader) {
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
    buildWorkedExample(m);
    EXPECT_FALSE(m.setBinary(nullptr, 10));
    EXPECT_EQ(bytesOf(m), kWorkedExample);
}

TEST_F(MsgTTest, shouldTakeViewsOfItsOwnBytes) {
    // Values handed in as views into the message itself survive the buffer moving under
    // them: an append that outgrows the capacity, an update that changes a field's length,
    // and setBinary of the message's own bytes.
    MsgT m(true);
    const std::string big(1024 - 4 - 8 - 1 - 8 - 3, 'q');  // with "ab" fills the first block
    ASSERT_TRUE(m.addString(F_STR, big));
    ASSERT_TRUE(m.addString(F_STR_B, str("ab")));
    ASSERT_EQ(m.getSize(), 1024u);

    String own;
    ASSERT_TRUE(m.getString(F_STR, own));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{own.ptr, own.size}));  // grows past 1024
    Buffer b;
    ASSERT_TRUE(m.getBuffer(F_BUF, b));
    EXPECT_EQ(std::string(static_cast<const char*>(b.ptr), b.size), big);

    String ab;
    ASSERT_TRUE(m.getString(F_STR_B, ab));
    ASSERT_TRUE(m.updateString(F_STR, ab));  // other length: erase, then append
    std::string s;
    ASSERT_TRUE(m.getString(F_STR, s));
    EXPECT_EQ(s, "ab");

    Bytes before = bytesOf(m);
    ASSERT_TRUE(m.setBinary(m.getBinary(), m.getSize()));
    EXPECT_EQ(bytesOf(m), before);
    EXPECT_EQ(m.fieldCount(), 3u);
}

TEST_F(MsgTTest, shouldWalkTheRawFieldsInBufferOrder) {
    MsgT m = fromBytes(kWorkedExample);
    std::vector<uint16_t> ids;
    std::vector<uint32_t> sizes;
    for (MsgT::iterator it = m.begin(); it < m.end(); ++it) {
        ids.push_back(it->id());
        sizes.push_back(it->size());
    }
    EXPECT_THAT(ids, ElementsAre(F_CHAR, F_INT, F_STR, F_EPOCH));
    EXPECT_THAT(sizes, ElementsAre(1u, 4u, 3u, 8u));

    auto it = m.begin();
    EXPECT_EQ(static_cast<char>(*it), 'A');
    ++it;
    EXPECT_EQ(static_cast<int>(*it), 1000);
    ++it;
    EXPECT_EQ(text(static_cast<String>(*it)), "ab");
    ++it;
    EXPECT_EQ(static_cast<MD_EpochNS>(*it).epoch_ns, kEpoch);
}

TEST_F(MsgTTest, shouldCopyCloneAndCreate) {
    MsgT a = fromBytes(kWorkedExample);
    MsgT b(true);
    b = a;
    EXPECT_EQ(bytesOf(b), kWorkedExample);
    EXPECT_EQ(b.fieldCount(), 4u);
    b = b;
    EXPECT_EQ(bytesOf(b), kWorkedExample);

    std::unique_ptr<MD_Message> c = a.clone();
    EXPECT_EQ(bytesOf(*c), kWorkedExample);
    EXPECT_EQ(c->protocol(), PROTOCOLS::MSGT);
    ASSERT_TRUE(c->updateInt(F_INT, 7));
    int i = 0;
    ASSERT_TRUE(a.getInt(F_INT, i));
    EXPECT_EQ(i, 1000);

    std::unique_ptr<MD_Message> e = a.create();
    EXPECT_EQ(bytesOf(*e), kMagic);
    MsgT copied(a);
    EXPECT_EQ(bytesOf(copied), kWorkedExample);
}

TEST_F(MsgTTest, shouldLeaveTheSourceOfAMoveEmptyAndUsable) {
    MsgT a = fromBytes(kWorkedExample);
    std::unique_ptr<MD_Message> m = a.move();
    EXPECT_EQ(bytesOf(*m), kWorkedExample);
    EXPECT_EQ(m->fieldCount(), 4u);
    EXPECT_EQ(bytesOf(a), kMagic);
    EXPECT_EQ(a.fieldCount(), 0u);
    EXPECT_FALSE(a.exists(F_INT));
    ASSERT_TRUE(a.addInt(F_INT, 3));
    EXPECT_EQ(bytesOf(a), kMagic + field(F_INT, 2, 4, hex("00 00 00 03")));

    MsgT moved(std::move(*static_cast<MsgT*>(m.get())));
    EXPECT_EQ(bytesOf(moved), kWorkedExample);
    EXPECT_EQ(bytesOf(*m), kMagic);
    EXPECT_EQ(m->fieldCount(), 0u);
}
