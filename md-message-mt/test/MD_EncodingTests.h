#pragma once
// What the tests of the three encodings (MsgT, mInt, IterMap) check alike, written once over
// MD_Message or over the encoding M; each encoding's test passes its own bytes, header and
// field counts. The field ids are those of MD_MessageTestMap.h.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MD_DateTime.h"
#include "MD_Message.h"
#include "MD_MessageTestMap.h"

namespace MDTest {

using String = MD::MD_Message::String;
using Buffer = MD::MD_Message::Buffer;
using TypeID = MD::MD_Message::TypeID;

// The EPOCH_NSEC value of the worked examples.
constexpr uint64_t kEpoch = 1700000000123456789ULL;

inline String str(const char* s) { return String{s, static_cast<uint16_t>(std::strlen(s))}; }

inline std::string text(const String& s) { return std::string(s.ptr, s.size); }

// A message of encoding M rebuilt from received bytes (default pools).
template <class M>
M fromBytes(const Bytes& b) {
    return M(b.data(), static_cast<uint32_t>(b.size()));
}

// The fields of the MsgT and IterMap worked examples, in their order: CHAR 'A', INT 1000,
// STRING "ab" and EPOCH_NSEC kEpoch.
inline void addWorkedExampleFields(MD::MD_Message& m) {
    ASSERT_TRUE(m.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(m.addInt(F_INT, 1000));
    ASSERT_TRUE(m.addString(F_STR, str("ab")));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD::MD_EpochNS{kEpoch}));
}

// A fresh message: the header alone, no field.
inline void expectHeaderAlone(const MD::MD_Message& m, const Bytes& header, int protocol) {
    EXPECT_EQ(bytesOf(m), header);
    EXPECT_EQ(m.getSize(), header.size());
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(idsOf(m).empty());
    EXPECT_EQ(m.fieldCount(), 0u);
    EXPECT_EQ(int(m.protocol()), protocol);
}

// One field of each of the nine accessor types.
inline void addEveryAccessorType(MD::MD_Message& m) {
    static const unsigned char raw[] = {1, 0, 2};
    ASSERT_TRUE(m.addChar(F_CHAR, 'z'));
    ASSERT_TRUE(m.addInt(F_INT, -123456));
    ASSERT_TRUE(m.addInt64(F_INT64, -(int64_t(1) << 40)));
    ASSERT_TRUE(m.addFloat(F_FLOAT, 1.5f));
    ASSERT_TRUE(m.addDouble(F_DOUBLE, -2.25));
    ASSERT_TRUE(m.addString(F_STR, str("hello")));
    ASSERT_TRUE(m.addBuffer(F_BUF, Buffer{raw, 3}));
    ASSERT_TRUE(m.addDateTime(F_DT, MD::MD_DateTime(20200115, 93000000, -300)));
    ASSERT_TRUE(m.addEpochNS(F_EPOCH, MD::MD_EpochNS{kEpoch}));
}

// Every value addEveryAccessorType() wrote comes back from its getter, and getDataPtr() gives
// each field's type and payload size (a STRING's counts its NUL).
inline void expectEveryAccessorType(const MD::MD_Message& r) {
    using namespace MD;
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
    const unsigned char raw[] = {1, 0, 2};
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

// A String or Buffer view without bytes is refused, on add and on update, with a line that
// says so; the message keeps what it held.
inline void expectViewsWithoutBytesRefused(MD::MD_Message& m) {
    ASSERT_TRUE(m.addString(F_STR_B, str("keep")));
    const Bytes before = bytesOf(m);
    std::string err = stderrOf([&] {
        EXPECT_FALSE(m.addString(F_STR, String{nullptr, 3}));
        EXPECT_FALSE(m.addBuffer(F_BUF, Buffer{nullptr, 3}));
        EXPECT_FALSE(m.updateString(F_STR_B, String{nullptr, 3}));
    });
    EXPECT_THAT(err, ::testing::HasSubstr("null pointer"));
    EXPECT_EQ(bytesOf(m), before);
}

// Bulk erase of an id list, as a vector and as a set, from the message `build` makes: the
// result, the ids left in order, and the bytes, which are exactly those of a message built
// from the remaining fields. A message without fields refuses every bulk erase.
struct BulkEraseCase {
    const char* name;
    std::vector<uint16_t> ids;
    bool result;
    std::vector<uint16_t> left;
};

template <class M, class Build>
void expectBulkErase(const std::vector<BulkEraseCase>& cases, Build build) {
    for (const BulkEraseCase& k : cases) {
        SCOPED_TRACE(k.name);
        for (bool as_set : {false, true}) {
            SCOPED_TRACE(as_set ? "set" : "vector");
            M m(true);
            build(m);
            bool r = as_set ? m.erase(std::set<uint16_t>(k.ids.begin(), k.ids.end()))
                            : m.erase(k.ids);
            EXPECT_EQ(r, k.result);
            EXPECT_EQ(idsOf(m), k.left);
            EXPECT_EQ(m.fieldCount(), k.left.size());

            // What is left is exactly the message built from the remaining fields.
            M expected(true);
            expected.copyMsg(fromBytes<M>(bytesOf(m)));
            EXPECT_EQ(bytesOf(expected), bytesOf(m));
            for (uint16_t id : k.left) EXPECT_TRUE(m.exists(id)) << id;
            double d;
            if (m.exists(F_DOUBLE)) {
                ASSERT_TRUE(m.getDouble(F_DOUBLE, d));
                EXPECT_EQ(d, 9.5);
            }
        }
    }
    M none(true);
    EXPECT_FALSE(none.erase(std::vector<uint16_t>{F_INT}));
    EXPECT_FALSE(none.erase(std::set<uint16_t>{}));
}

// Received bytes holding F_INT twice (values 1 and 2) around an F_CHAR: the later occurrence is
// indexed and both are listed; once the indexed one is erased, the id counts as absent though
// the earlier occurrence stays in the bytes.
template <class M>
void expectLaterOccurrenceIndexed(const Bytes& bytes) {
    M m = fromBytes<M>(bytes);
    int i = 0;
    ASSERT_TRUE(m.getInt(F_INT, i));
    EXPECT_EQ(i, 2);
    EXPECT_THAT(idsOf(m), ::testing::ElementsAre(F_INT, F_CHAR, F_INT));
    EXPECT_EQ(m.fieldCount(), 2u);

    ASSERT_TRUE(m.erase(F_INT));
    EXPECT_FALSE(m.exists(F_INT));
    EXPECT_THAT(idsOf(m), ::testing::ElementsAre(F_INT, F_CHAR));
}

// The ids and the recorded sizes of the raw fields, walked with the encoding's iterator.
template <class M>
std::pair<std::vector<uint16_t>, std::vector<uint32_t>> rawIdsAndSizes(const M& m) {
    std::pair<std::vector<uint16_t>, std::vector<uint32_t>> out;
    for (typename M::iterator it = m.begin(); it < m.end(); ++it) {
        out.first.push_back(it->id());
        out.second.push_back(it->size());
    }
    return out;
}

// Values handed in as views into the message itself survive the buffer moving under them: an
// append that outgrows the capacity, an update that changes a field's length, and setBinary
// of the message's own bytes. A STRING of `big_length` characters and one of "ab" fill the
// first 1024-byte block exactly.
template <class M>
void expectViewsOfOwnBytesSurvive(size_t big_length) {
    M m(true);
    const std::string big(big_length, 'q');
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

// Copy assignment (also onto itself), clone (a copy of its own: changing it leaves the source
// as it was), create (the header alone) and the copy constructor, for a message `a` holding
// `bytes` (`fields` fields, among them the INT `int_id` with `int_value`).
template <class M>
void expectCopyCloneAndCreate(const M& a, const Bytes& bytes, size_t fields, const Bytes& header,
                              uint16_t int_id, int int_value) {
    M b(true);
    b = a;
    EXPECT_EQ(bytesOf(b), bytes);
    EXPECT_EQ(b.fieldCount(), fields);
    const M& same = b;
    b = same;
    EXPECT_EQ(bytesOf(b), bytes);

    std::unique_ptr<MD::MD_Message> c = a.clone();
    EXPECT_EQ(bytesOf(*c), bytes);
    EXPECT_EQ(c->protocol(), a.protocol());
    ASSERT_TRUE(c->updateInt(int_id, 7));
    int i = 0;
    ASSERT_TRUE(a.getInt(int_id, i));
    EXPECT_EQ(i, int_value);

    std::unique_ptr<MD::MD_Message> e = a.create();
    EXPECT_EQ(bytesOf(*e), header);
    EXPECT_EQ(e->protocol(), a.protocol());
    M copied(a);
    EXPECT_EQ(bytesOf(copied), bytes);
}

// move() hands `a`'s storage (holding `bytes`, `fields` fields) to a new message and leaves `a`
// an empty, usable message (adding INT 3 to it gives `header_and_int_3`); the move constructor
// does the same.
template <class M>
void expectMoveLeavesSourceEmptyAndUsable(M& a, const Bytes& bytes, size_t fields,
                                          const Bytes& header, const Bytes& header_and_int_3) {
    std::unique_ptr<MD::MD_Message> m = a.move();
    EXPECT_EQ(bytesOf(*m), bytes);
    EXPECT_EQ(m->fieldCount(), fields);
    EXPECT_EQ(bytesOf(a), header);
    EXPECT_EQ(a.fieldCount(), 0u);
    EXPECT_FALSE(a.exists(F_INT));
    ASSERT_TRUE(a.addInt(F_INT, 3));
    EXPECT_EQ(bytesOf(a), header_and_int_3);

    M moved(std::move(*static_cast<M*>(m.get())));
    EXPECT_EQ(bytesOf(moved), bytes);
    EXPECT_EQ(bytesOf(*m), header);
    EXPECT_EQ(m->fieldCount(), 0u);
}

}  // namespace MDTest
