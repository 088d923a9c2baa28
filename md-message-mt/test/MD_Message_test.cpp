/*
 * Tests the MD_Message interface through MsgT messages built over the test field map. The areas
 * covered are typed and variant get, add and update; the refusals that leave both the caller's
 * output and the message bytes unchanged; price composition; copyMsg; iteration; diagnostic
 * routing; swap; the virtual-table layout; and the object pool behind createFromBytes and
 * createFromPB. Some tests replace the field map with loadFieldMap, and every message reads that
 * one map, so each fixture reloads the test map in SetUp. Pool counts are process-wide, so tests
 * compare them against a count taken at the start rather than against fixed numbers.
 */
#include "MD_Message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MD_MessageTestMap.h"
#include "MD_MsgT.h"

using namespace MD;
using namespace MDTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using String = MD_Message::String;

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }

    MsgT msg{true};
};

// The generic get picks the variant kind from the field map's type for the id, not from the
// caller.
TEST_F(MessageTest, shouldReadAnyFieldIntoAVariantByTheFieldMapsType) {
    // The embedded zero byte makes the memcmp check prove all four bytes come back, not just the
    // bytes before the first zero.
    const unsigned char raw[] = {'a', 'b', 0, 'c'};
    ASSERT_TRUE(msg.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(msg.addInt(F_INT, -5));
    ASSERT_TRUE(msg.addInt64(F_INT64, int64_t(1) << 40));
    ASSERT_TRUE(msg.addFloat(F_FLOAT, 0.5f));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 2.5));
    ASSERT_TRUE(msg.addString(F_STR, "text"));
    ASSERT_TRUE(msg.addBuffer(F_BUF, MD_Message::Buffer{raw, 4}));
    ASSERT_TRUE(msg.addDateTime(F_DT, MD_DateTime(20200115, 93000000, -300)));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, MD_EpochNS{42}));

    MD_Variant v;
    ASSERT_TRUE(msg.get(F_CHAR, v));
    EXPECT_EQ(v.GetType(), CHAR);
    EXPECT_EQ(v.Char(), 'A');
    ASSERT_TRUE(msg.get(F_INT, v));
    EXPECT_EQ(v.GetType(), INT);
    EXPECT_EQ(v.Int(), -5);
    ASSERT_TRUE(msg.get(F_INT64, v));
    EXPECT_EQ(v.Int64(), int64_t(1) << 40);
    ASSERT_TRUE(msg.get(F_FLOAT, v));
    EXPECT_EQ(v.Float(), 0.5f);
    ASSERT_TRUE(msg.get(F_DOUBLE, v));
    EXPECT_EQ(v.Double(), 2.5);
    ASSERT_TRUE(msg.get(F_BUF, v));
    ASSERT_EQ(v.Buffer().size, 4u);
    EXPECT_EQ(std::memcmp(v.Buffer().data, raw, 4), 0);
    ASSERT_TRUE(msg.get(F_DT, v));
    EXPECT_EQ(v.DateTime().date(), 20200115);
    ASSERT_TRUE(msg.get(F_EPOCH, v));
    EXPECT_EQ(v.EpochNS().epoch_ns, 42u);

    // The text is a copy: changing the message does not change the variant.
    ASSERT_TRUE(msg.get(F_STR, v));
    // The new text has the same length, so the message bytes a view could point at are
    // overwritten; the variant still holding "text" shows get copied the text out.
    ASSERT_TRUE(msg.updateString(F_STR, "TEXT"));
    EXPECT_EQ(v.String(), "text");
}

// Each failing case, whether the id is unknown to the map, the field is absent or the type has no
// accessor, must return false and leave the prior INT 77 in the variant.
TEST_F(MessageTest, shouldLeaveTheVariantWhenGenericGetFails) {
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    struct Case {
        const char* name;
        uint16_t id;
    };
    for (const Case& k : {Case{"id the map lacks", F_UNKNOWN}, Case{"absent field", F_INT64},
                          Case{"type without accessor", F_SHORT}}) {
        SCOPED_TRACE(k.name);
        MD_Variant v = MD_Variant::CreateInt(77);
        EXPECT_FALSE(msg.get(k.id, v));
        EXPECT_EQ(v.GetType(), INT);
        EXPECT_EQ(v.Int(), 77);
    }
    // A one-entry map makes 5000 fall beyond every id the map holds, so the lookup must
    // bound-check rather than index past its table.
    loadFieldMap("F_INT 300 INT\n");
    MD_Variant v = MD_Variant::CreateInt(77);
    EXPECT_FALSE(msg.get(5000, v));  // above the largest id
    EXPECT_EQ(v.Int(), 77);
}

TEST_F(MessageTest, shouldAddOnceAndThenUpdateThroughVariants) {
    ASSERT_TRUE(msg.add(F_INT, MD_Variant::CreateInt(1)));
    // Snapshot of the bytes, so the refused second add can be shown to change nothing.
    const Bytes before = bytesOf(msg);
    EXPECT_FALSE(msg.add(F_INT, MD_Variant::CreateInt(2)));
    EXPECT_EQ(bytesOf(msg), before);
    // Unlike add, update accepts an id that is already present and overwrites its value.
    ASSERT_TRUE(msg.update(F_INT, MD_Variant::CreateInt(2)));
    int i = 0;
    ASSERT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(i, 2);

    ASSERT_TRUE(msg.add(F_STR, MD_Variant::CreateString("abc")));
    ASSERT_TRUE(msg.add(F_BUF, MD_Variant::CreateBuffer("\x01\x02", 2)));
    ASSERT_TRUE(msg.add(F_DT, MD_Variant::CreateDateTime(MD_DateTime(20200115, 1, 0))));
    ASSERT_TRUE(msg.add(F_EPOCH, MD_Variant::CreateEpochNS(MD_EpochNS{9})));
    // A longer text changes the field's size; getString still finds the new value after the field
    // has moved.
    ASSERT_TRUE(msg.update(F_STR, MD_Variant::CreateString("abcd")));
    std::string s;
    ASSERT_TRUE(msg.getString(F_STR, s));
    EXPECT_EQ(s, "abcd");
}

// No conversion is made between kinds, not even int to int64 or double to float. The absent
// F_STR_B case shows that update does not append when the variant's kind is wrong, and the empty
// variant and SHORT cases are refused too.
TEST_F(MessageTest, shouldRefuseAVariantOfAnotherKindThanTheFieldsType) {
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.addString(F_STR, "x"));
    const Bytes before = bytesOf(msg);
    struct Case {
        const char* name;
        uint16_t id;
        MD_Variant value;
    };
    const std::vector<Case> cases = {
        {"int into STRING", F_STR, MD_Variant::CreateInt(5)},
        {"int into absent STRING", F_STR_B, MD_Variant::CreateInt(5)},
        {"text into INT", F_INT, MD_Variant::CreateString("5")},
        {"int64 into INT", F_INT, MD_Variant::CreateInt64(5)},
        {"double into FLOAT", F_FLOAT, MD_Variant::CreateDouble(5)},
        {"int into BUFFER", F_BUF, MD_Variant::CreateInt(5)},
        {"int into DATETIME", F_DT, MD_Variant::CreateInt(5)},
        {"empty variant into INT", F_INT_B, MD_Variant()},
        {"short into SHORT", F_SHORT, MD_Variant::CreateShort(5)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // stderrOf captures the diagnostics the refusals write, so they neither clutter the output
        // nor are asserted on here.
        stderrOf([&] {
            EXPECT_FALSE(msg.add(k.id, k.value));
            EXPECT_FALSE(msg.update(k.id, k.value));
        });
        EXPECT_EQ(bytesOf(msg), before);
    }
}

// 70000 exceeds 65535, the largest size a String view carries; every entry point refuses it,
// buffers included. A null char pointer is refused with its own message.
TEST_F(MessageTest, shouldRefuseTextsLongerThanAView) {
    const std::string big(70000, 'x');
    std::string err = stderrOf([&] {
        EXPECT_FALSE(msg.addString(F_STR, big));
        EXPECT_FALSE(msg.updateString(F_STR, big));
        EXPECT_FALSE(msg.add(F_STR, MD_Variant::CreateString(big)));
        EXPECT_FALSE(msg.add(F_BUF, MD_Variant::CreateBuffer(big.data(), 70000)));
        EXPECT_FALSE(msg.addString(F_STR, static_cast<const char*>(nullptr)));
    });
    EXPECT_THAT(err, HasSubstr("longer than 65535"));
    EXPECT_THAT(err, HasSubstr("null pointer"));
    // After all those refusals the message is still the header alone.
    EXPECT_EQ(bytesOf(msg), hex("51 56 44 31"));

    // The largest text a view holds goes through whole.
    const std::string most(65535, 'y');
    // Exactly 65535 bytes is accepted and read back unchanged.
    ASSERT_TRUE(msg.addString(F_STR, most));
    std::string back;
    ASSERT_TRUE(msg.getString(F_STR, back));
    EXPECT_EQ(back, most);
}

TEST_F(MessageTest, shouldTakeTheTextFormsOfStrings) {
    ASSERT_TRUE(msg.addString(F_STR, std::string("one")));
    // The pointer-and-length form takes only the first 2 characters, so "two" is stored as "tw".
    ASSERT_TRUE(msg.addString(F_STR_B, "two", 2));
    std::string s = "keep";
    // The get overload that takes a std::string replaces the previous "keep" contents.
    EXPECT_TRUE(msg.get(F_STR, s));
    EXPECT_EQ(s, "one");
    EXPECT_TRUE(msg.getString(F_STR_B, s));
    EXPECT_EQ(s, "tw");
    // Length 5 against a stored length of 2, so this update goes through the size-changing path.
    ASSERT_TRUE(msg.updateString(F_STR_B, "three", 5));
    ASSERT_TRUE(msg.update(F_STR, "uno"));
    EXPECT_TRUE(msg.getString(F_STR_B, s));
    EXPECT_EQ(s, "three");

    // A STRING getter on an INT field leaves the text alone.
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    s = "keep";
    // A type mismatch returns false and leaves the caller's string as it was.
    stderrOf([&] { EXPECT_FALSE(msg.getString(F_INT, s)); });
    EXPECT_EQ(s, "keep");
}

// getWND computes whole + numerator / denominator, and an absent denominator is taken as 100. So 2
// and 3 give 2.03, and 101, 1 and 4 give 101.25. A denominator of 0 gives 1 + 1/0 = infinity. With
// none of the three fields present it returns false and leaves r at -1.
TEST_F(MessageTest, shouldComputeAPriceFromWholeNumeratorAndDenominator) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, int>> fields;
        bool ok;
        double value;
    };
    const std::vector<Case> cases = {
        {"none present", {}, false, -1},
        {"whole only", {{F_BID_WHOLE, 5}}, true, 5.0},
        {"whole and numerator", {{F_BID_WHOLE, 2}, {F_BID_NUM, 3}}, true, 2.03},
        {"all three", {{F_BID_WHOLE, 101}, {F_BID_NUM, 1}, {F_BID_DENOM, 4}}, true, 101.25},
        {"zero denominator", {{F_BID_WHOLE, 1}, {F_BID_NUM, 1}, {F_BID_DENOM, 0}}, true, INFINITY},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MsgT m(true);
        for (auto [id, v] : k.fields) ASSERT_TRUE(m.addInt(id, v));
        double r = -1;
        EXPECT_EQ(m.getWND(F_BID_WHOLE, F_BID_NUM, F_BID_DENOM, r), k.ok);
        EXPECT_DOUBLE_EQ(r, k.value);
    }
    // A denominator alone is enough for true: the absent whole and numerator count as 0, so 0 / 0
    // yields NaN.
    MsgT m(true);
    ASSERT_TRUE(m.addInt(F_BID_DENOM, 0));
    double r = 0;
    ASSERT_TRUE(m.getWND(F_BID_WHOLE, F_BID_NUM, F_BID_DENOM, r));
    EXPECT_TRUE(std::isnan(r));
}

// copyMsg overwrites fields the target already holds and appends the rest in the source's order.
// F_INT therefore keeps its first position but takes the value 1000, F_DOUBLE survives untouched,
// and F_CHAR, F_STR, F_EPOCH and F_DT follow.
TEST_F(MessageTest, shouldCopyEveryFieldAndOverwriteThosePresent) {
    MsgT src(true);
    ASSERT_TRUE(src.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(src.addInt(F_INT, 1000));
    ASSERT_TRUE(src.addString(F_STR, "ab"));
    ASSERT_TRUE(src.addEpochNS(F_EPOCH, MD_EpochNS{5}));
    ASSERT_TRUE(src.addDateTime(F_DT, MD_DateTime(20200115, 1, 2)));
    ASSERT_TRUE(msg.addInt(F_INT, 7));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 1.5));

    msg.copyMsg(src);
    EXPECT_THAT(idsOf(msg), ElementsAre(F_INT, F_DOUBLE, F_CHAR, F_STR, F_EPOCH, F_DT));
    int i = 0;
    ASSERT_TRUE(msg.getInt(F_INT, i));
    EXPECT_EQ(i, 1000);
    std::string s;
    ASSERT_TRUE(msg.getString(F_STR, s));
    EXPECT_EQ(s, "ab");
}

// Iteration yields (id, variant) pairs in buffer order; CastString renders the CHAR as "A" and the
// INT as "1000".
TEST_F(MessageTest, shouldIterateTheFieldsWithTheirValues) {
    const MD_Message& m = msg;
    EXPECT_TRUE(m.begin() == m.end());
    ASSERT_TRUE(msg.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(msg.addInt(F_INT, 1000));
    ASSERT_TRUE(msg.addString(F_STR, "ab"));
    std::vector<uint16_t> ids;
    std::vector<std::string> values;
    for (const auto& [id, value] : m) {
        ids.push_back(id);
        values.push_back(value.CastString());
    }
    EXPECT_THAT(ids, ElementsAre(F_CHAR, F_INT, F_STR));
    EXPECT_THAT(values, ElementsAre("A", "1000", "ab"));

    auto it = m.begin();
    EXPECT_EQ(it.getId(), F_CHAR);
    // Postfix increment returns the position it started from.
    auto old = it++;
    EXPECT_EQ(old.getId(), F_CHAR);
    EXPECT_EQ(it->first, F_INT);
    EXPECT_EQ(it->second.Int(), 1000);
    // A default-constructed iterator compares equal to end(), so it can serve as an end sentinel.
    MD_Message::const_iterator def;
    EXPECT_TRUE(def == m.end());
}

// The iterator keeps to the fields that were present when begin() was called: later adds are not
// visited and later erases are still visited.
TEST_F(MessageTest, shouldIterateTheFieldsPresentWhenItBegan) {
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.addInt(F_INT_B, 2));
    const MD_Message& m = msg;
    auto it = m.begin();
    ASSERT_TRUE(msg.addChar(F_CHAR, 'A'));  // not visited
    ASSERT_TRUE(msg.erase(F_INT_B));        // visited with the previous value
    ++it;
    EXPECT_EQ(it.getId(), F_INT_B);
    EXPECT_EQ(it->second.Int(), 1);
    ++it;
    EXPECT_TRUE(it == m.end());
    ++it;  // stays at the end
    EXPECT_TRUE(it == m.end());
}

// A field whose id is F_LAST ends iteration early; fieldCount still counts all three stored
// fields.
TEST_F(MessageTest, shouldStopIteratingAtAFieldWithTheEndMarkersId) {
    ASSERT_TRUE(msg.addInt(F_INT, 1));
    ASSERT_TRUE(msg.addInt(F_LAST, 2));
    ASSERT_TRUE(msg.addInt(F_INT_B, 3));
    const MD_Message& m = msg;
    size_t visited = 0;
    for (auto it = m.begin(); it != m.end(); ++it) ++visited;
    EXPECT_EQ(visited, 1u);
    EXPECT_EQ(msg.fieldCount(), 3u);
}

TEST_F(MessageTest, shouldWriteTheFieldReport) {
    // printError is for the encodings; a minimal subclass reaches it.
    struct Reporter : MsgT {
        Reporter() : MsgT(true) {}
        // printError is protected, so a local subclass calls it with id 7, type 2 and size 4; it
        // writes each value on its own indented line.
        void report() const { printError(7, 2, 4); }
    } r;
    EXPECT_EQ(stderrOf([&] { r.report(); }),
              "  Field id:   7\n  Field type: 2\n  Field size: 4\n");
}

namespace {
// The sink is given a free function, so what it receives is kept here at namespace scope.
std::vector<std::string> g_diagnostics;
void collectDiagnostic(const std::string& text) { g_diagnostics.push_back(text); }
}  // namespace

TEST_F(MessageTest, shouldSendEachDiagnosticWholeToTheSinkInsteadOfStandardError) {
    // Cleared first so the count below reflects only this test.
    g_diagnostics.clear();
    MD_Message::setDiagnosticSink(&collectDiagnostic);
    // An id the field map lacks.
    const std::string err = stderrOf([&] { EXPECT_FALSE(msg.addInt(999, 1)); });
    // The sink is reset before any assertion, so a failing check cannot leave it installed for
    // later tests.
    MD_Message::setDiagnosticSink(nullptr);
    EXPECT_EQ(err, "");
    // A single sink call holds both the error line and the field report, so one diagnostic arrives
    // as one piece.
    ASSERT_EQ(g_diagnostics.size(), 1u);
    EXPECT_THAT(g_diagnostics[0], HasSubstr(" Error: Attempting to ADD a field with incorrect id"));
    EXPECT_THAT(g_diagnostics[0], HasSubstr("\n  Field id:   999\n  Field type: 2\n  Field size: 4"));
    // Without a sink they go to standard error again.
    EXPECT_THAT(stderrOf([&] { EXPECT_FALSE(msg.addInt(999, 1)); }), HasSubstr("  Field id:   999\n"));
    // The count stays at 1, showing that with the sink cleared nothing more reaches it.
    EXPECT_EQ(g_diagnostics.size(), 1u);
}

// swap exchanges both the bytes and the field index, so exists follows the moved contents.
TEST_F(MessageTest, shouldSwapOnlyMessagesOfOneEncoding) {
    MsgT a(true), b(true);
    ASSERT_TRUE(a.addInt(F_INT, 1));
    ASSERT_TRUE(b.addChar(F_CHAR, 'B'));
    const Bytes ab = bytesOf(a), bb = bytesOf(b);
    a.swap(b);
    EXPECT_EQ(bytesOf(a), bb);
    EXPECT_EQ(bytesOf(b), ab);
    EXPECT_TRUE(a.exists(F_CHAR));
    EXPECT_FALSE(a.exists(F_INT));
}

// Both containers of DEFAULT_ALLOCATOR test false, and a message built with it still starts as the
// header alone.
TEST_F(MessageTest, shouldPassTheDefaultAllocatorsEmptyReferences) {
    EXPECT_FALSE(MD_Message::DEFAULT_ALLOCATOR.data_container);
    EXPECT_FALSE(MD_Message::DEFAULT_ALLOCATOR.offsets_container);
    MsgT m(true, MD_Message::DEFAULT_ALLOCATOR);
    EXPECT_EQ(bytesOf(m), hex("51 56 44 31"));
}

// Applications were built against this virtual table: every operation must keep its slot.
// Under the x86-64 C++ ABI a pointer to a virtual member holds 1 + the byte offset of its
// slot; slots 0 and 1 are the two destructor entries.
namespace {

// Reads a pointer to member function as its two words, address and this-adjustment. For a virtual
// member the address word is 1 + slot offset; on x86-64 a value of 17 gives (17 - 1) / 8 = slot 2,
// the first slot after the two destructor entries.
template <class Pmf>
size_t slotOf(Pmf pmf) {
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    // The copy below is only meaningful if the member pointer is exactly these two words.
    static_assert(sizeof(Pmf) == sizeof(Rep));
    std::memcpy(&rep, &pmf, sizeof rep);
    // A non-virtual member's address is aligned, so its remainder is 0 rather than 1.
    EXPECT_EQ(rep.ptr % sizeof(void*), 1u) << "not a virtual member";
    return (rep.ptr - 1) / sizeof(void*);
}

}  // namespace

TEST(MessageInterface, shouldKeepEveryVirtualOperationInItsSlot) {
    using M = MD_Message;
    using FieldID = M::FieldID;
    // The list order is the expected slot order; static_casts pick the String overloads of
    // getString, addString and updateString and each erase overload, because those names are
    // overloaded.
    const std::vector<std::pair<const char*, size_t>> slots = {
        {"protocol", slotOf(&M::protocol)},
        {"getDataPtr", slotOf(&M::getDataPtr)},
        {"create", slotOf(&M::create)},
        {"clone", slotOf(&M::clone)},
        {"move", slotOf(&M::move)},
        {"getChar", slotOf(&M::getChar)},
        {"getInt", slotOf(&M::getInt)},
        {"getInt64", slotOf(&M::getInt64)},
        {"getFloat", slotOf(&M::getFloat)},
        {"getDouble", slotOf(&M::getDouble)},
        {"getString", slotOf(static_cast<bool (M::*)(FieldID, M::String&) const>(&M::getString))},
        {"getBuffer", slotOf(&M::getBuffer)},
        {"getDateTime", slotOf(&M::getDateTime)},
        {"getEpochNS", slotOf(&M::getEpochNS)},
        {"addChar", slotOf(&M::addChar)},
        {"addInt", slotOf(&M::addInt)},
        {"addInt64", slotOf(&M::addInt64)},
        {"addFloat", slotOf(&M::addFloat)},
        {"addDouble", slotOf(&M::addDouble)},
        {"addString", slotOf(static_cast<bool (M::*)(FieldID, M::String)>(&M::addString))},
        {"addBuffer", slotOf(&M::addBuffer)},
        {"addDateTime", slotOf(&M::addDateTime)},
        {"addEpochNS", slotOf(&M::addEpochNS)},
        {"updateChar", slotOf(&M::updateChar)},
        {"updateInt", slotOf(&M::updateInt)},
        {"updateInt64", slotOf(&M::updateInt64)},
        {"updateFloat", slotOf(&M::updateFloat)},
        {"updateDouble", slotOf(&M::updateDouble)},
        {"updateString", slotOf(static_cast<bool (M::*)(FieldID, M::String)>(&M::updateString))},
        {"updateBuffer", slotOf(&M::updateBuffer)},
        {"updateDateTime", slotOf(&M::updateDateTime)},
        {"updateEpochNS", slotOf(&M::updateEpochNS)},
        {"erase(id)", slotOf(static_cast<bool (M::*)(FieldID)>(&M::erase))},
        {"erase(set)", slotOf(static_cast<bool (M::*)(const std::set<uint16_t>&)>(&M::erase))},
        {"erase(vector)",
         slotOf(static_cast<bool (M::*)(const std::vector<uint16_t>&)>(&M::erase))},
        {"clear", slotOf(&M::clear)},
        {"empty", slotOf(&M::empty)},
        {"exists", slotOf(&M::exists)},
        {"getBinary", slotOf(&M::getBinary)},
        {"setBinary", slotOf(&M::setBinary)},
        {"getSize", slotOf(&M::getSize)},
    };
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(slots[i].first);
        // Entry i must sit in slot i + 2, after the two destructor slots.
        EXPECT_EQ(slots[i].second, i + 2);
    }
}

// A receiver makes one message object per message it decodes: released objects go back to a
// pool and the next message takes the most recently released one, whichever encoding it is.
TEST_F(MessageTest, shouldReuseAReleasedMessageObjectForTheNextMessage) {
    msg.addInt(F_INT, 7);
    // The bytes are copied out, so later messages are rebuilt from a stable source.
    const std::vector<uint8_t> bytes(msg.getBinary(), msg.getBinary() + msg.getSize());

    std::unique_ptr<MD_Message> first = MD_Message::createFromBytes(bytes.data(), bytes.size());
    ASSERT_NE(first, nullptr);
    const void* address = first.get();
    // Other tests leave objects in the pool, so counts are compared against this starting value.
    const size_t pooled = MD_Message::pooledObjectCount();
    // Deleting through unique_ptr returns the object's storage to the pool, raising the count by
    // one.
    first.reset();
    EXPECT_EQ(MD_Message::pooledObjectCount(), pooled + 1);

    // A MINT message takes the same storage the MsgT left, which the address check confirms, and
    // the count returns to its start.
    std::unique_ptr<MD_Message> second = MD_Message::createFromPB(PROTOCOLS::MINT);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<const void*>(second.get()), address);
    EXPECT_EQ(MD_Message::pooledObjectCount(), pooled);
    // The reused object comes back empty and reports its new encoding, with nothing left from the
    // earlier message.
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(second->protocol(), PROTOCOLS::MINT);

    // A message built from pooled storage decodes and reads values normally.
    std::unique_ptr<MD_Message> third = MD_Message::createFromBytes(bytes.data(), bytes.size());
    int value = 0;
    ASSERT_TRUE(third->getInt(F_INT, value));
    EXPECT_EQ(value, 7);
}

// An application's own class with data of its own is larger than a pooled block: it comes
// from the heap and goes back there, through the same new and delete.
TEST_F(MessageTest, shouldTakeALargerDerivedMessageFromTheHeap) {
    struct Tagged : MsgT {
        Tagged() : MsgT(true) {}
        // The 64 extra bytes make Tagged larger than a pooled block, so its release leaves the
        // pool count unchanged.
        char tag[64] = {};
    };
    const size_t pooled = MD_Message::pooledObjectCount();
    std::unique_ptr<MD_Message> tagged = std::make_unique<Tagged>();
    ASSERT_TRUE(tagged->addInt(F_INT, 1));
    tagged.reset();
    EXPECT_EQ(MD_Message::pooledObjectCount(), pooled);

    alignas(MsgT) unsigned char storage[sizeof(MsgT)];
    // Placement new into stack storage and an explicit destructor call release no storage, so the
    // pool count stays the same.
    MsgT* placed = new (storage) MsgT(true);
    EXPECT_TRUE(placed->addInt(F_INT, 2));
    placed->~MsgT();
    EXPECT_EQ(MD_Message::pooledObjectCount(), pooled);
}

// Each thread keeps a few released objects for itself; a thread that ends hands them to the
// shared pool, so the objects a worker released are there for the threads that go on.
TEST_F(MessageTest, shouldHandAnEndingThreadsReleasedObjectsToTheSharedPool) {
    constexpr size_t kMessages = 40;
    const size_t before = MD_Message::pooledObjectCount();
    std::thread worker([] {
        std::vector<std::unique_ptr<MD_Message>> made;
        for (size_t i = 0; i < kMessages; ++i) made.push_back(MD_Message::createFromPB(PROTOCOLS::MSGT));
        made.clear();
    });
    worker.join();
    const size_t after = MD_Message::pooledObjectCount();
    EXPECT_GE(after, before);
    // At least 40 objects are pooled after the worker ends, so every object it released is counted
    // in the shared pool.
    EXPECT_GE(after, kMessages);

    // An object made on one thread may be released on another.
    std::unique_ptr<MD_Message> handed = MD_Message::createFromPB(PROTOCOLS::MINT);
    ASSERT_TRUE(handed->addInt(F_INT, 3));
    // The object made on this thread is released on another thread.
    std::thread dropper([&handed] { handed.reset(); });
    dropper.join();
    EXPECT_EQ(handed, nullptr);
}

// Short texts and bytes are copied without a library call, by length class (0, 1-3, 4-7,
// 8-16, longer); every length across those edges must arrive whole in every encoding, be
// rebuilt from the bytes, and be overwritten in place by a view of another field.
TEST_F(MessageTest, shouldCarryTextsAndBytesOfEveryShortLengthWhole) {
    for (uint8_t protocol : {uint8_t(PROTOCOLS::MSGT), uint8_t(PROTOCOLS::MINT),
                             uint8_t(PROTOCOLS::ITERMAP)}) {
        // Lengths 0 to 40 cross every class edge named above (0, 1, 3, 4, 7, 8, 16 and 17) and run
        // well past it.
        for (uint16_t n = 0; n <= 40; ++n) {
            SCOPED_TRACE("protocol " + std::to_string(protocol) + ", length " + std::to_string(n));
            std::string s, other;
            for (uint16_t i = 0; i < n; ++i) {
                s.push_back(char('a' + i % 26));
                // The two texts differ at every position, by case and by step, so bytes copied
                // from the wrong source would show.
                other.push_back(char('A' + (i * 7) % 26));
            }
            std::unique_ptr<MD_Message> m = MD_Message::createFromPB(protocol);
            ASSERT_TRUE(m->addString(F_STR, s));
            ASSERT_TRUE(m->addBuffer(F_BUF, MD_Message::Buffer{other.data(), n}));
            ASSERT_TRUE(m->addString(F_STR_B, other));

            // Rebuilding from the bytes checks the decoding of each length as well as the
            // encoding.
            std::unique_ptr<MD_Message> rebuilt = MD_Message::createFromBytes(m->getBinary(), m->getSize());
            ASSERT_NE(rebuilt, nullptr);
            for (const MD_Message* msg : {m.get(), rebuilt.get()}) {
                std::string got;
                ASSERT_TRUE(msg->getString(F_STR, got));
                EXPECT_EQ(got, s);
                MD_Message::Buffer b;
                ASSERT_TRUE(msg->getBuffer(F_BUF, b));
                EXPECT_EQ(std::string(static_cast<const char*>(b.ptr), b.size), other);
            }

            // Size before the in-place update, to show that a same-length overwrite does not grow
            // the message.
            const uint32_t size = m->getSize();
            String view;
            // The view points into m's own bytes, so the update copies from one field of the
            // buffer into another field of the same buffer.
            ASSERT_TRUE(m->getString(F_STR_B, view));
            ASSERT_TRUE(m->updateString(F_STR, view));  // same length: in place
            EXPECT_EQ(m->getSize(), size);
            std::string got;
            ASSERT_TRUE(m->getString(F_STR, got));
            EXPECT_EQ(got, other);
        }
    }
}
