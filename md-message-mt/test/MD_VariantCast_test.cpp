/*
 * Exercises MD_Variant's Cast* conversions. Text is parsed into numbers, integers widen or narrow
 * by keeping their low bits, floating values truncate toward zero or clamp to a limit, and values
 * are written as text. Buffers and maps come out as independent copies, and conversions with no
 * meaningful result throw BadVariantCast. The implicit conversion operators are expected to follow
 * the same rules as the casts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "MD_Variant.h"

using namespace MD;

namespace {

using VMap = std::map<MD_Variant, MD_Variant>;

// Builds an MD_EpochNS holding ns nanoseconds through set(), for use as a variant value.
MD_EpochNS epoch(uint64_t ns) {
    MD_EpochNS e;
    e.set(ns);
    return e;
}

// Passes the length explicitly, so byte strings with embedded zeros, such as "a\0b", keep all
// their bytes.
MD_Variant buffer(const char* bytes, unsigned int n) { return MD_Variant::CreateBuffer(bytes, n); }

}  // namespace

TEST(VariantCast, ReadsTextAsNumbers) {
    const MD_Variant t("42abc");
    // The 32-bit and 16-bit reads take the leading number and ignore the trailing text, so "42abc"
    // gives 42.
    EXPECT_EQ(t.CastInt(), 42);
    EXPECT_EQ(t.CastShort(), 42);
    EXPECT_EQ(t.CastInt64(), 0);  // the 64-bit read wants the whole text
    EXPECT_EQ(MD_Variant(" -17 ").CastInt64(), -17);
    EXPECT_EQ(MD_Variant("\t-17\n").CastInt64(), -17);
    EXPECT_EQ(MD_Variant("+5").CastInt64(), 5);
    EXPECT_EQ(MD_Variant("-9223372036854775808").CastInt64(), std::numeric_limits<int64_t>::min());
    // 9223372036854775808 is one past the int64 maximum, so CastInt64 gives 0 rather than
    // clamping.
    EXPECT_EQ(MD_Variant("9223372036854775808").CastInt64(), 0);  // out of range
    EXPECT_EQ(MD_Variant("").CastInt64(), 0);
    EXPECT_EQ(MD_Variant("1 2").CastInt64(), 0);
    EXPECT_EQ(MD_Variant("abc").CastInt(), 0);
    EXPECT_EQ(MD_Variant("  -12xyz").CastInt(), -12);
    // 4294967297 is 2^32 + 1, and keeping the low 32 bits leaves 1.
    EXPECT_EQ(MD_Variant("4294967297").CastInt(), 1);          // low 32 bits
    EXPECT_EQ(MD_Variant("99999999999999999999").CastInt(), -1);  // LONG_MAX, low 32 bits
    // 70000 - 65536 = 4464, the low 16 bits of 70000.
    EXPECT_EQ(MD_Variant("70000").CastShort(), 4464);
    EXPECT_EQ(MD_Variant("2.5e3x").CastDouble(), 2500.0);
    // The floating read also accepts hexadecimal text, so "0x10" gives 16.
    EXPECT_EQ(MD_Variant("0x10").CastDouble(), 16.0);
    EXPECT_EQ(MD_Variant("pear").CastDouble(), 0.0);
    EXPECT_EQ(MD_Variant(" 1.5").CastFloat(), 1.5f);
    EXPECT_TRUE(std::isinf(MD_Variant("-inf").CastDouble()));
    EXPECT_TRUE(std::isnan(MD_Variant("nan").CastFloat()));
}

TEST(VariantCast, WidensAndNarrowsIntegers) {
    EXPECT_EQ(MD_Variant(4294967295u).CastInt64(), 4294967295);
    // -1 read as unsigned 32 bits is 4294967295. Read as 64 bits it sign-extends to all ones, as
    // the next two checks show.
    EXPECT_EQ(MD_Variant(-1).CastUnsignedInt(), 4294967295u);
    EXPECT_EQ(MD_Variant(-1).CastInt64(), -1);
    EXPECT_EQ(MD_Variant(-1).CastUnsignedInt64(), ~uint64_t(0));
    EXPECT_EQ(MD_Variant(int64_t(4294967297)).CastInt(), 1);
    EXPECT_EQ(MD_Variant(uint64_t(4294967297)).CastInt(), 1);
    EXPECT_EQ(MD_Variant(70000).CastShort(), 4464);
    // 4294967295u has all 32 bits set, so the signed int read and the low 16 bits both give -1.
    EXPECT_EQ(MD_Variant(4294967295u).CastInt(), -1);
    EXPECT_EQ(MD_Variant(4294967295u).CastShort(), -1);
    EXPECT_EQ(MD_Variant(~uint64_t(0)).CastInt64(), -1);
    EXPECT_EQ(MD_Variant::CreateShort(-5).CastInt(), -5);
    // -5 sign-extends to 64 bits and wraps as unsigned to 2^64 - 5, which is ~0 - 4.
    EXPECT_EQ(MD_Variant::CreateShort(-5).CastUnsignedInt64(), ~uint64_t(0) - 4);
    // A char is treated as signed, so char(-1) reads as -1 in every numeric kind, not as 255.
    EXPECT_EQ(MD_Variant(char(-1)).CastInt(), -1);
    EXPECT_EQ(MD_Variant(char(-1)).CastShort(), -1);
    EXPECT_EQ(MD_Variant(char(-1)).CastDouble(), -1.0);
    EXPECT_EQ(MD_Variant(char(-1)).CastFloat(), -1.0f);
    EXPECT_EQ(MD_Variant('x').CastChar(), 'x');
    EXPECT_EQ(MD_Variant("xyz").CastChar(), 'x');  // a text gives its first character
    // EPOCH_NSEC passes its nanosecond count through the 64-bit reads unchanged, up to the full
    // unsigned range.
    EXPECT_EQ(MD_Variant(epoch(1500000000000000000u)).CastInt64(), 1500000000000000000);
    EXPECT_EQ(MD_Variant(epoch(~uint64_t(0))).CastUnsignedInt64(), ~uint64_t(0));
}

TEST(VariantCast, TruncatesFloatingValuesTowardZero) {
    EXPECT_EQ(MD_Variant(-2.7).CastInt(), -2);
    EXPECT_EQ(MD_Variant(2.7f).CastInt(), 2);
    EXPECT_EQ(MD_Variant(1e10).CastInt64(), 10000000000);
    EXPECT_EQ(MD_Variant(-1e10f).CastInt64(), -10000000000);
    // 70000.9 first truncates to 70000, then keeps its low 16 bits, giving 4464.
    EXPECT_EQ(MD_Variant(70000.9).CastShort(), 4464);
    // -2147483648.9 truncates to exactly INT32_MIN, which is in range, so no clamping is involved.
    EXPECT_EQ(MD_Variant(-2147483648.9).CastInt(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(MD_Variant(-9223372036854775808.0).CastInt64(), std::numeric_limits<int64_t>::min());
}

// NaN gives 0 in every integer kind. Values beyond the target's range clamp to its nearest limit,
// so 1e10 clamps to i32max for CastInt but fits exactly in CastInt64.
TEST(VariantCast, FloatingValuesWithoutAnIntegerGiveZeroOrTheNearestLimit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const int32_t i32max = std::numeric_limits<int32_t>::max();
    const int32_t i32min = std::numeric_limits<int32_t>::min();
    const int64_t i64max = std::numeric_limits<int64_t>::max();
    const int64_t i64min = std::numeric_limits<int64_t>::min();
    struct Case {
        MD_Variant v;
        int32_t as_int;
        int64_t as_int64;
    };
    const Case cases[] = {
        {MD_Variant(nan), 0, 0},
        {MD_Variant(std::numeric_limits<float>::quiet_NaN()), 0, 0},
        {MD_Variant(inf), i32max, i64max},
        {MD_Variant(-inf), i32min, i64min},
        {MD_Variant(static_cast<float>(inf)), i32max, i64max},
        {MD_Variant(1e10), i32max, 10000000000},
        {MD_Variant(-1e10), i32min, -10000000000},
        {MD_Variant(2147483648.0), i32max, 2147483648},
        {MD_Variant(9223372036854775808.0), i32max, i64max},
        {MD_Variant(-1e19), i32min, i64min},
        {MD_Variant(1e300), i32max, i64max},
        {MD_Variant(3e38f), i32max, i64max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.CastString());
        EXPECT_EQ(c.v.CastInt(), c.as_int);
        // The unsigned reads must give the same bits as the signed ones: inf clamps to i32max,
        // which reads unsigned as 2147483647.
        EXPECT_EQ(c.v.CastUnsignedInt(), static_cast<uint32_t>(c.as_int));
        // The 16-bit read keeps the low bits of the 32-bit one.
        EXPECT_EQ(c.v.CastShort(), static_cast<short>(static_cast<uint16_t>(c.as_int)));
        EXPECT_EQ(c.v.CastInt64(), c.as_int64);
        EXPECT_EQ(c.v.CastUnsignedInt64(), static_cast<uint64_t>(c.as_int64));
    }
}

// An empty variant converts to zeros, empty text, a null zero-size buffer and an empty map. None
// of these throw, unlike CastChar of an empty variant below.
TEST(VariantCast, EmptyVariantConvertsToZeroAndEmptyValues) {
    const MD_Variant v;
    EXPECT_EQ(v.CastShort(), 0);
    EXPECT_EQ(v.CastInt(), 0);
    EXPECT_EQ(v.CastInt64(), 0);
    EXPECT_EQ(v.CastFloat(), 0.0f);
    EXPECT_EQ(v.CastDouble(), 0.0);
    EXPECT_EQ(v.CastString(), "");
    const BufferHolder b = v.CastBuffer();
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_TRUE(v.CastMap().empty());
}

TEST(VariantCast, ConvertsToFloatingPoint) {
    EXPECT_EQ(MD_Variant(epoch(1500000000000000000u)).CastDouble(), 1.5e18);
    EXPECT_EQ(MD_Variant(4294967295u).CastDouble(), 4294967295.0);
    // ~uint64_t(0) is 2^64 - 1, which has no exact double or float, so both round up to 2^64.
    EXPECT_EQ(MD_Variant(~uint64_t(0)).CastDouble(), 18446744073709551616.0);
    EXPECT_EQ(MD_Variant(~uint64_t(0)).CastFloat(), 18446744073709551616.0f);
    EXPECT_EQ(MD_Variant(int64_t(-3)).CastFloat(), -3.0f);
    EXPECT_EQ(MD_Variant(0.1f).CastDouble(), static_cast<double>(0.1f));
    // A double narrowed to float rounds to the nearest float, which here equals the literal 0.1f.
    EXPECT_EQ(MD_Variant(0.1).CastFloat(), 0.1f);
    EXPECT_EQ(MD_Variant::CreateShort(-7).CastDouble(), -7.0);
}

// A double outside the float range becomes a signed infinity instead of throwing, while float max
// itself survives exactly.
TEST(VariantCast, DoublesBeyondTheFloatRangeBecomeInfinities) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(MD_Variant(1e300).CastFloat(), inf);
    EXPECT_EQ(MD_Variant(-1e300).CastFloat(), -inf);
    EXPECT_EQ(MD_Variant("1e300").CastFloat(), inf);
    EXPECT_EQ(MD_Variant(std::numeric_limits<double>::infinity()).CastFloat(), inf);
    EXPECT_EQ(MD_Variant(static_cast<double>(std::numeric_limits<float>::max())).CastFloat(),
              std::numeric_limits<float>::max());
}

// Floating values print with six significant digits, so 1234567.0 becomes "1.23457e+06". A
// DATETIME prints its date, time and offset in parentheses. A map prints each pair as "(key,
// value)", joined by ", " in key order, and an empty map prints as "".
TEST(VariantCast, WritesValuesAsText) {
    struct Case {
        MD_Variant v;
        const char* text;
    };
    const Case cases[] = {
        {MD_Variant(0.1), "0.1"},
        {MD_Variant(1234567.0), "1.23457e+06"},
        {MD_Variant(1.5f), "1.5"},
        {MD_Variant(0.1f), "0.1"},
        {MD_Variant(4294967295u), "4294967295"},
        {MD_Variant(-42), "-42"},
        {MD_Variant::CreateShort(-3), "-3"},
        {MD_Variant(int64_t(-9000000000)), "-9000000000"},
        {MD_Variant(~uint64_t(0)), "18446744073709551615"},
        {MD_Variant(epoch(1500000000000000000u)), "1500000000000000000"},
        {MD_Variant('Z'), "Z"},
        {MD_Variant("as is"), "as is"},
        {MD_Variant(MD_DateTime(20200115, 93000000, -300)), "20200115 93000000 (-300)"},
        {MD_Variant::CreateMap(VMap{{MD_Variant(1), MD_Variant("a")}, {MD_Variant(2), MD_Variant(3.5)}}),
         "(1, a), (2, 3.5)"},
        {MD_Variant::CreateMap(VMap{}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.v.CastString(), c.text);
    }
    // CHAR 0 gives a one-byte string holding NUL, not an empty string.
    EXPECT_EQ(MD_Variant(char(0)).CastString(), std::string(1, '\0'));
}

TEST(VariantCast, CopiesOutBuffersAndMaps) {
    BufferHolder out;
    {
        const MD_Variant b = buffer("a\0b", 3);
        out = b.CastBuffer();
        // CastBuffer hands back its own block: its address differs from Buffer().data, and its
        // bytes stay readable after the variant is destroyed.
        EXPECT_NE(out.data, b.Buffer().data);
    }
    // Still valid after the variant is gone.
    ASSERT_EQ(out.size, 3u);
    EXPECT_EQ(std::memcmp(out.data, "a\0b", 3), 0);

    VMap copy;
    {
        const MD_Variant m = MD_Variant::CreateMap(VMap{{MD_Variant("k"), MD_Variant("v")}});
        // CastMap returns a map that outlives the variant it came from; the check after the scope
        // reads its value.
        copy = m.CastMap();
    }
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.begin()->second.String(), "v");
}

TEST(VariantCast, ImpossibleConversionsThrowBadVariantCast) {
    const MD_Variant dummy;
    const MD_Variant empty_text("");
    const MD_Variant i(5);
    const MD_Variant d(2.5);
    const MD_Variant buf = buffer("xy", 2);
    const MD_Variant map = MD_Variant::CreateMap(VMap{{MD_Variant(1), MD_Variant(2)}});
    const MD_Variant map_with_buffer = MD_Variant::CreateMap(VMap{{MD_Variant(1), buf}});
    const MD_Variant dt(MD_DateTime(20200115, 93000000, -300));
    const MD_Variant ep(epoch(1));

    struct Case {
        const char* name;
        std::function<void()> conversion;
    };
    // CastChar throws for the empty variant, for empty text and for numeric kinds such as INT and
    // DOUBLE. EPOCH_NSEC converts through CastInt64 and CastDouble, but every cast narrower than
    // 64 bits and CastFloat throws for it.
    const Case cases[] = {
        {"CastChar of DUMMY", [&] { dummy.CastChar(); }},
        {"CastChar of empty STRING", [&] { empty_text.CastChar(); }},
        {"CastChar of INT", [&] { i.CastChar(); }},
        {"CastChar of DOUBLE", [&] { d.CastChar(); }},
        {"CastChar of EPOCH_NSEC", [&] { ep.CastChar(); }},
        {"CastShort of EPOCH_NSEC", [&] { ep.CastShort(); }},
        {"CastInt of EPOCH_NSEC", [&] { ep.CastInt(); }},
        {"CastUnsignedInt of EPOCH_NSEC", [&] { ep.CastUnsignedInt(); }},
        {"CastFloat of EPOCH_NSEC", [&] { ep.CastFloat(); }},
        {"CastString of BUFFER", [&] { buf.CastString(); }},
        {"CastString of MAP holding a BUFFER", [&] { map_with_buffer.CastString(); }},
        {"CastBuffer of INT", [&] { i.CastBuffer(); }},
        {"CastMap of INT", [&] { i.CastMap(); }},
        {"CastBuffer of MAP", [&] { map.CastBuffer(); }},
        {"CastMap of BUFFER", [&] { buf.CastMap(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.conversion(), BadVariantCast);
    }

    // Kinds without a number throw for every numeric conversion.
    for (const MD_Variant* v : {&map, &buf, &dt}) {
        SCOPED_TRACE(v->GetType());
        EXPECT_THROW(v->CastChar(), BadVariantCast);
        EXPECT_THROW(v->CastShort(), BadVariantCast);
        EXPECT_THROW(v->CastInt(), BadVariantCast);
        EXPECT_THROW(v->CastUnsignedInt(), BadVariantCast);
        EXPECT_THROW(v->CastInt64(), BadVariantCast);
        EXPECT_THROW(v->CastUnsignedInt64(), BadVariantCast);
        EXPECT_THROW(v->CastFloat(), BadVariantCast);
        EXPECT_THROW(v->CastDouble(), BadVariantCast);
    }

    // Caught as the standard exception, with the library's text; the variant is unchanged.
    try {
        buf.CastString();
        FAIL() << "no exception";
    } catch (const std::bad_cast& e) {
        EXPECT_STREQ(e.what(), "Dynamic Typing Error: bad variant cast");
    }
    EXPECT_EQ(buf.GetType(), BUFFER);
    EXPECT_EQ(buf.len(), 2u);
}

TEST(VariantCast, ConversionOperatorsConvertLikeTheCasts) {
    const MD_Variant text("12.5");
    // Initialisation from a variant goes through the conversion operators, so text "12.5" parses
    // to 12.5 and " 77 " parses to 77 as CastInt64 would.
    const double d = text;
    EXPECT_EQ(d, 12.5);
    const int64_t i64 = MD_Variant(" 77 ");
    EXPECT_EQ(i64, 77);
    const std::string s = MD_Variant(-3);
    EXPECT_EQ(s, "-3");
    // An INT64 value converts to MD_EpochNS carrying the same count, here 9.
    const MD_EpochNS e = MD_Variant(int64_t(9));
    EXPECT_EQ(e.get(), 9u);
    const MD_DateTime dt = MD_Variant(MD_DateTime(20200115, 1, 2));
    EXPECT_EQ(dt.date(), 20200115);
    // Converting to MD_DateTime throws for any variant that does not hold a DATETIME, such as this
    // INT.
    EXPECT_THROW(static_cast<MD_DateTime>(MD_Variant(1)), BadVariantCast);
}
