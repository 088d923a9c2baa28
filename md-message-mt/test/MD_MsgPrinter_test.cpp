/*
 * Tests the text written by MD_MsgPrinter and PriceOutput: one line per field, formed by the label
 * padded to 22 characters, " = " and the value. The label is the field map's name, or the numeric
 * id when names are off or the map lacks the id. PriceOutput folds a whole, numerator and
 * denominator group into one line under the group's base name. The field map is reloaded in each
 * SetUp because one test replaces it with a reduced copy.
 */
#include "MD_MsgPrinter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MD_MessageTestMap.h"
#include "MD_MsgT.h"

using namespace MD;
using namespace MDTest;

namespace {

// "label" left-justified in 22 characters, " = ", the value, newline.
std::string line(const std::string& label, const std::string& value) {
    std::string padded = label;
    if (padded.size() < 22) padded.append(22 - padded.size(), ' ');
    return padded + " = " + value + "\n";
}

std::string normal(const MD_Message& m, bool names = true) {
    std::ostringstream os;
    // The last argument picks names from the field map; false prints numeric ids instead.
    os << MD_MsgPrinter(m, MD_MsgPrinter::NORMAL, names);
    return os.str();
}

std::string price(const MD_Message& m) {
    std::ostringstream os;
    // PriceOutput writes the same lines, except that price groups are combined into one line.
    os << PriceOutput(m);
    return os.str();
}

std::string valueText(const MD_Variant& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }

    MsgT msg{true};
};

TEST_F(PrinterTest, shouldWriteOneLabelledLinePerField) {
    ASSERT_TRUE(msg.addInt(F_SIZE, 7));
    ASSERT_TRUE(msg.addString(F_STR, "XNAS"));
    EXPECT_EQ(normal(msg), line("SIZE", "7") + line("F_STR", "XNAS"));
    // With names off, the labels are the ids, 12 and 7.
    EXPECT_EQ(normal(msg, false), line("12", "7") + line("7", "XNAS"));
    std::ostringstream os;
    // Streaming an MD_Message directly gives the NORMAL style with names.
    os << static_cast<const MD_Message&>(msg);
    EXPECT_EQ(os.str(), normal(msg));
}

TEST_F(PrinterTest, shouldWriteNothingForAMessageWithoutFields) {
    EXPECT_EQ(normal(msg), "");
    EXPECT_EQ(price(msg), "");
}

TEST_F(PrinterTest, shouldWriteALongNameWhole) {
    ASSERT_TRUE(msg.addInt(F_LONG_NAME, 1));
    // A 30-character name is written whole, followed directly by " = ".
    EXPECT_EQ(normal(msg), "A_FIELD_NAME_OF_THIRTY_CHARS_X = 1\n");
}

TEST_F(PrinterTest, shouldWriteTheValueOfEveryFieldType) {
    const unsigned char bytes[] = {'a', 'b', 'c', 0, 'd'};
    ASSERT_TRUE(msg.addChar(F_CHAR, 'A'));
    ASSERT_TRUE(msg.addInt64(F_INT64, -9000000001LL));
    ASSERT_TRUE(msg.addFloat(F_FLOAT, 0.1f));
    ASSERT_TRUE(msg.addDouble(F_DOUBLE, 3.0));
    ASSERT_TRUE(msg.addBuffer(F_BUF, MD_Message::Buffer{bytes, 5}));
    ASSERT_TRUE(msg.addDateTime(F_DT, MD_DateTime(20200115, 93000000, -300)));
    ASSERT_TRUE(msg.addEpochNS(F_EPOCH, MD_EpochNS{1700000000123456789ULL}));
    // The float 0.1f prints as "0.1" and the whole double 3.0 keeps ".0". The buffer prints only
    // up to its first zero byte, so "abc\0d" shows as "abc".
    EXPECT_EQ(normal(msg), line("F_CHAR", "A") + line("F_INT64", "-9000000001") +
                               line("F_FLOAT", "0.1") + line("F_DOUBLE", "3.0") +
                               line("F_BUF", "abc") +
                               line("F_DT", "20200115 93000000 (-300)") +
                               line("F_EPOCH", "1700000000123456789"));
}

// The float prints with six significant digits, so 1234567 becomes "1.23457e+06". Texts and
// buffers stop at an embedded zero, an empty buffer prints "<BUFFER>", a map prints "<MAP>" and an
// empty variant prints "<VARIANT>".
TEST_F(PrinterTest, shouldWriteEachKindOfVariant) {
    struct Case {
        MD_Variant value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {MD_Variant::CreateChar('x'), "x"},
        {MD_Variant::CreateInt(-12), "-12"},
        {MD_Variant::CreateShort(-3), "-3"},
        {MD_Variant::CreateFloat(1234567.0f), "1.23457e+06"},
        {MD_Variant::CreateDouble(2.5), "2.5"},
        {MD_Variant::CreateDouble(3.0), "3.0"},
        {MD_Variant::CreateDouble(-0.75), "-0.75"},
        {MD_Variant::CreateString(std::string("ab\0cd", 5)), "ab"},
        {MD_Variant::CreateMap({{MD_Variant::CreateInt(1), MD_Variant::CreateInt(2)}}), "<MAP>"},
        {MD_Variant::CreateBuffer("abc\0de", 6), "abc"},
        {MD_Variant::CreateBuffer("", 0), "<BUFFER>"},
        {MD_Variant::CreateUnsignedInt(4000000000u), "4000000000"},
        {MD_Variant::CreateUnsignedInt64(18000000000000000000ULL), "18000000000000000000"},
        {MD_Variant::CreateInt64(-5), "-5"},
        {MD_Variant::CreateDateTime(MD_DateTime(20200115, 93000000, -300)), "20200115 93000000 (-300)"},
        {MD_Variant::CreateEpochNS(MD_EpochNS{42}), "42"},
        {MD_Variant(), "<VARIANT>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(valueText(k.value), k.text);
    }
}

TEST_F(PrinterTest, shouldFoldAPriceIntoOneLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, int>> fields;
        std::string text;
    };
    // The label drops the whole part's suffix ("BID_WHOLE" becomes "BID"). An absent denominator
    // means hundredths, so 5 and 3 print "5.03", and a denominator of 0 prints "0". A numerator
    // with no whole part prints nothing. ASK has no numerator in the map, so its whole part prints
    // as a plain field.
    const std::vector<Case> cases = {
        {"whole, numerator and denominator",
         {{F_BID_WHOLE, 101}, {F_BID_NUM, 1}, {F_BID_DENOM, 4}}, line("BID", "101.25")},
        {"denominator absent", {{F_BID_WHOLE, 5}, {F_BID_NUM, 3}}, line("BID", "5.03")},
        {"denominator 0", {{F_BID_WHOLE, 5}, {F_BID_NUM, 3}, {F_BID_DENOM, 0}}, line("BID", "0")},
        {"six significant digits", {{F_BID_WHOLE, 1234567}, {F_BID_NUM, 1}, {F_BID_DENOM, 2}},
         line("BID", "1.23457e+06")},
        {"numerator without whole part", {{F_BID_NUM, 1}}, ""},
        {"no numerator in the field map", {{F_ASK_WHOLE, 17}}, line("ASK_WHOLE", "17")},
        {"plain field", {{F_SIZE, 7}}, line("SIZE", "7")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MsgT m(true);
        for (auto [id, v] : k.fields) ASSERT_TRUE(m.addInt(id, v));
        EXPECT_EQ(price(m), k.text);
    }
}

TEST_F(PrinterTest, shouldLabelAnIdTheFieldMapLacksWithItsNumberInBothStyles) {
    ASSERT_TRUE(msg.addInt(F_SIZE, 7));
    ASSERT_TRUE(msg.addInt(F_INT_B, 9));
    ASSERT_TRUE(msg.addInt(F_BID_WHOLE, 2));
    // The map loses id 301 while the message still holds it (every other entry keeps its
    // compact id, so the message's index stays valid).
    std::string reduced = k_test_field_map;
    // Replaces exactly the 11 characters "F_INT_B 301", moving that entry to id 302.
    reduced.replace(reduced.find("F_INT_B 301"), 11, "F_INT_B 302");
    loadFieldMap(reduced);

    // Its value cannot be read through the map; the line shows what the walk holds.
    const std::string normal_text = normal(msg);
    EXPECT_EQ(normal_text, line("SIZE", "7") + line("301", "7") + line("BID_WHOLE", "2"));
    EXPECT_EQ(price(msg), line("SIZE", "7") + line("301", "7") + line("BID", "2"));
}

TEST_F(PrinterTest, shouldShowAWholePartThatIsNoIntAsItIs) {
    // Appends a price group whose whole part is a DOUBLE.
    loadFieldMap(std::string(k_test_field_map) + "PX_WHOLE 110 DOUBLE\nPX_NUM 111 INT\nPX_DENOM 112 INT\n");
    ASSERT_TRUE(msg.addDouble(110, 1.5));
    ASSERT_TRUE(msg.addInt(111, 1));
    // A whole part that is not an INT prints under its own name and value, and the numerator at id
    // 111 is not printed at all.
    EXPECT_EQ(price(msg), line("PX_WHOLE", "1.5"));
}
