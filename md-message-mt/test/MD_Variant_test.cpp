/*
 * Tests MD_Variant storage: the kind tag and byte length set by each constructor, factory and
 * assignment, the typed accessors and when they throw, and the total order behind comparisons and
 * map keys. It also covers deep copies, self-assignment, and rebuilding values from raw bytes with
 * copy() and CopyRaw(), including bad kinds and unaligned pointers. BufferHolder copying and
 * BadVariantCast's message are checked at the end.
 */
#include "MD_Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace MD;

namespace {

using VMap = std::map<MD_Variant, MD_Variant>;

// Builds a BUFFER from a byte vector. An empty vector gives length 0.
MD_Variant buffer(std::vector<unsigned char> bytes) {
    return MD_Variant::CreateBuffer(reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<unsigned int>(bytes.size()));
}

// Builds a MAP from literal pairs, ordered by MD_Variant's operator<. If a key is listed twice,
// std::map keeps the first entry.
MD_Variant map_of(std::initializer_list<std::pair<const MD_Variant, MD_Variant>> entries) {
    return MD_Variant::CreateMap(VMap(entries));
}

MD_EpochNS epoch(uint64_t ns) {
    MD_EpochNS e;
    e.set(ns);
    return e;
}

}  // namespace

TEST(Variant, EmptyVariantHoldsNothing) {
    const MD_Variant v;
    // An empty variant reports kind -1, length 0 and a null data pointer. It equals another empty
    // variant and is not less than it.
    EXPECT_EQ(v.GetType(), -1);
    EXPECT_EQ(v.len(), 0u);
    EXPECT_EQ(v.getDataPtr(), nullptr);
    EXPECT_TRUE(v == MD_Variant());
    EXPECT_FALSE(v < MD_Variant());
}

TEST(Variant, ConstructorsFactoriesAndAssignmentsSetTheirKind) {
    MD_Variant assigned;
    struct Case {
        const char* name;
        MD_Variant v;
        int type;
        size_t len;
    };
    // Each row checks the kind and len(). A STRING's length counts its bytes without a terminator.
    // Each assignment row copies `assigned` right after reassigning it, so one object supplies
    // rows of several kinds.
    const Case cases[] = {
        {"char", MD_Variant('a'), CHAR, 1},
        {"int", MD_Variant(5), INT, 4},
        {"int64", MD_Variant(int64_t(5)), INT64, 8},
        {"uint", MD_Variant(5u), UINT, 4},
        {"uint64", MD_Variant(uint64_t(5)), UINT64, 8},
        {"float", MD_Variant(1.5f), FLOAT, 4},
        {"double", MD_Variant(1.5), DOUBLE, 8},
        {"datetime", MD_Variant(MD_DateTime(20200115, 93000000, -300)), DATETIME, 8},
        {"epoch", MD_Variant(epoch(7)), EPOCH_NSEC, 8},
        {"std::string", MD_Variant(std::string("abcd")), STRING, 4},
        {"const char*", MD_Variant("abc"), STRING, 3},
        {"CreateShort", MD_Variant::CreateShort(-2), SHORT, 2},
        {"CreateBuffer", MD_Variant::CreateBuffer(BufferHolder(3, "xyz")), BUFFER, 3},
        {"CreateMap", MD_Variant::CreateMap(VMap{}), MAP, 0},
        {"CreateDateTime", MD_Variant::CreateDateTime(MD_DateTime()), DATETIME, 8},
        {"CreateEpochNS", MD_Variant::CreateEpochNS(epoch(1)), EPOCH_NSEC, 8},
        {"CreateUnsignedInt64", MD_Variant::CreateUnsignedInt64(1), UINT64, 8},
        {"= short", assigned = short(3), SHORT, 2},
        {"= int64", assigned = int64_t(3), INT64, 8},
        {"= uint64", assigned = uint64_t(3), UINT64, 8},
        {"= float", assigned = 2.5f, FLOAT, 4},
        {"= epoch", assigned = epoch(3), EPOCH_NSEC, 8},
        {"= buffer", assigned = BufferHolder(2, "hi"), BUFFER, 2},
        {"= map", assigned = VMap{{MD_Variant(1), MD_Variant("abc")}}, MAP, 9},
        {"= char*", assigned = "x", STRING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.v.GetType(), c.type);
        EXPECT_EQ(c.v.len(), c.len);
    }
}

TEST(Variant, AccessorsReturnTheStoredValue) {
    EXPECT_EQ(MD_Variant('q').Char(), 'q');
    EXPECT_EQ(MD_Variant::CreateShort(-2).Short(), -2);
    EXPECT_EQ(MD_Variant(-7).Int(), -7);
    EXPECT_EQ(MD_Variant(4000000000u).UnsignedInt(), 4000000000u);
    EXPECT_EQ(MD_Variant(int64_t(-1) << 40).Int64(), int64_t(-1) << 40);
    EXPECT_EQ(MD_Variant(uint64_t(1) << 63).UnsignedInt64(), uint64_t(1) << 63);
    EXPECT_EQ(MD_Variant(0.25f).Float(), 0.25f);
    EXPECT_EQ(MD_Variant(0.125).Double(), 0.125);
    EXPECT_EQ(MD_Variant(epoch(99)).EpochNS().get(), 99u);
    EXPECT_EQ(MD_Variant("txt").String(), "txt");
    EXPECT_EQ(MD_Variant(MD_DateTime(20200115, 1, 2)).DateTime().date(), 20200115);
    const int as_int = MD_Variant(42);  // operator int reads the stored INT
    EXPECT_EQ(as_int, 42);
}

// The accessors for held objects (String, Buffer, Map, DateTime) throw BadVariantCast on any other
// kind instead of converting.
TEST(Variant, AccessorOfHeldObjectOfAnotherKindThrows) {
    const MD_Variant i(5);
    EXPECT_THROW(i.String(), BadVariantCast);
    EXPECT_THROW(i.Buffer(), BadVariantCast);
    EXPECT_THROW(i.Map(), BadVariantCast);
    EXPECT_THROW(i.DateTime(), BadVariantCast);
    EXPECT_THROW(MD_Variant("x").Map(), BadVariantCast);
}

TEST(Variant, OrdersKindsByTagThenValues) {
    // Strictly ascending.
    const std::vector<MD_Variant> order = {
        MD_Variant(),
        MD_Variant(char(-1)),  // signed: before 'a'
        MD_Variant('a'),
        MD_Variant(-1),
        MD_Variant(0),
        MD_Variant(5),
        MD_Variant::CreateShort(-300),
        MD_Variant::CreateShort(2),
        MD_Variant(-1.5f),
        MD_Variant(2.0f),
        MD_Variant(-0.5),
        MD_Variant(1e10),
        MD_Variant(""),
        MD_Variant("ab"),
        MD_Variant("abc"),
        MD_Variant("b"),
        MD_Variant("\xff"),  // bytes compare unsigned
        map_of({}),
        map_of({{MD_Variant(1), MD_Variant("a")}}),
        map_of({{MD_Variant(1), MD_Variant("a")}, {MD_Variant(3), MD_Variant("a")}}),
        map_of({{MD_Variant(1), MD_Variant("b")}}),
        map_of({{MD_Variant(2), MD_Variant("a")}}),
        buffer({}),
        buffer({0x01, 0x02}),
        buffer({0x01, 0x02, 0x00}),
        buffer({0x80}),
        MD_Variant(0u),
        MD_Variant(4294967295u),
        MD_Variant(uint64_t(1)),
        MD_Variant(~uint64_t(0)),
        MD_Variant(std::numeric_limits<int64_t>::min()),
        MD_Variant(int64_t(5)),
        MD_Variant(MD_DateTime(19000101, 0, 0)),
        MD_Variant(MD_DateTime(20200115, 93000000, -300)),
        MD_Variant(MD_DateTime(20200115, 93000001, -300)),
        MD_Variant(epoch(0)),
        MD_Variant(epoch(~uint64_t(0))),
    };
    // The list is strictly ascending: kinds come in the listed sequence, then values are ordered
    // within each kind. Strings, buffers and maps compare element by element, so "ab" < "abc" <
    // "b". Checking every pair i, j against index order proves that all six operators agree on one
    // order.
    for (size_t i = 0; i < order.size(); ++i) {
        for (size_t j = 0; j < order.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "i=" << i << " j=" << j);
            const MD_Variant& a = order[i];
            const MD_Variant& b = order[j];
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a >= b, i >= j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
        }
    }
}

TEST(Variant, EqualityNeedsTheSameKind) {
    // Equal numbers of different kinds are never equal, and INT 5 sorts before INT64 5 by kind
    // alone.
    EXPECT_FALSE(MD_Variant(5) == MD_Variant(int64_t(5)));
    EXPECT_TRUE(MD_Variant(5) < MD_Variant(int64_t(5)));
    EXPECT_FALSE(MD_Variant(5u) == MD_Variant(5));
    // Doubles compare by value, so 0.0 and -0.0 are equal.
    EXPECT_TRUE(MD_Variant(0.0) == MD_Variant(-0.0));
    EXPECT_TRUE(buffer({1, 2}) == buffer({1, 2}));
    EXPECT_TRUE(MD_Variant(MD_DateTime(20200115, 1, 2)) == MD_Variant(MD_DateTime(20200115, 1, 2)));
    EXPECT_FALSE(MD_Variant(MD_DateTime(20200115, 1, 2)) == MD_Variant(MD_DateTime(20200115, 1, 3)));
}

// NaN in FLOAT or DOUBLE makes every comparison with itself false except !=.
TEST(Variant, NaNComparesFalseEverywhere) {
    for (const MD_Variant& n : {MD_Variant(std::numeric_limits<float>::quiet_NaN()),
                                MD_Variant(std::numeric_limits<double>::quiet_NaN())}) {
        SCOPED_TRACE(n.GetType());
        EXPECT_FALSE(n == n);
        EXPECT_TRUE(n != n);
        EXPECT_FALSE(n < n || n > n || n <= n || n >= n);
    }
}

TEST(Variant, MixedKindsServeAsMapKeys) {
    VMap m;
    // Keys of four kinds live side by side. Assigning under INT 1 a second time replaces its
    // value, so four entries remain, iterated in kind order: empty, INT, STRING, INT64.
    m[MD_Variant(int64_t(1))] = MD_Variant("int64");
    m[MD_Variant(1)] = MD_Variant("int");
    m[MD_Variant("1")] = MD_Variant("string");
    m[MD_Variant()] = MD_Variant("empty");
    m[MD_Variant(1)] = MD_Variant("int again");
    ASSERT_EQ(m.size(), 4u);
    std::vector<std::string> values;
    for (const auto& [k, v] : m) values.push_back(v.String());
    EXPECT_EQ(values, (std::vector<std::string>{"empty", "int again", "string", "int64"}));
}

TEST(Variant, MapLengthSumsEntriesRecursively) {
    const MD_Variant inner = map_of({{MD_Variant(1), MD_Variant("abc")}});
    EXPECT_EQ(inner.len(), 9u);  // 4 + 3 + 2
    // A MAP has no flat bytes, so getDataPtr() is null even though len() is 9.
    EXPECT_EQ(inner.getDataPtr(), nullptr);
    const MD_Variant outer = map_of({{MD_Variant('k'), inner}, {MD_Variant('z'), MD_Variant()}});
    // Each entry adds key length + value length + 2: 'k' (1) + inner (9) + 2 = 12, and 'z' (1) +
    // empty (0) + 2 = 3, for 15.
    EXPECT_EQ(outer.len(), (1 + 9 + 2) + (1 + 0 + 2));
}

// A DATETIME's eight stored bytes must equal what MD_DateTime::serialize writes for the same
// value.
TEST(Variant, DateTimeBytesAreItsPackedValue) {
    const MD_DateTime dt(20200115, 93000000, -300);
    const MD_Variant v(dt);
    EXPECT_EQ(v.len(), 8u);
    char wire[8];
    MD_DateTime::serialize(wire, dt);
    EXPECT_EQ(std::memcmp(v.getDataPtr(), wire, 8), 0);
}

TEST(Variant, CopiesAreDeep) {
    const MD_DateTime dt(20200115, 93000000, -300);
    const std::vector<MD_Variant> originals = {
        MD_Variant("abc"), buffer({1, 2, 3}), map_of({{MD_Variant(1), MD_Variant("a")}}),
        MD_Variant(dt)};
    for (const MD_Variant& orig : originals) {
        SCOPED_TRACE(orig.GetType());
        auto copy = std::make_unique<MD_Variant>(orig);
        EXPECT_TRUE(*copy == orig);
        // A copied MAP must hold a different map object. The other kinds must hold a different
        // data pointer.
        if (orig.GetType() == MAP)
            EXPECT_NE(&copy->Map(), &orig.Map());
        else
            EXPECT_NE(copy->getDataPtr(), orig.getDataPtr());
        MD_Variant assigned;
        assigned = *copy;
        // The copy is deleted before the assigned variant is compared, so any storage shared
        // between them would show up here.
        copy.reset();  // the copies own their values alone
        EXPECT_TRUE(assigned == orig);
    }

    MD_Variant s("abc");
    MD_Variant t(s);
    // Changing the copy's text must leave the source's "abc" untouched.
    t.String("changed");
    EXPECT_EQ(s.String(), "abc");

    MD_Variant m = map_of({{MD_Variant(1), MD_Variant("a")}});
    MD_Variant m2 = m;
    // Reassigning the copy to an empty map must leave the source map with its single entry.
    m2 = map_of({});
    EXPECT_EQ(m.Map().size(), 1u);
}

TEST(Variant, SelfAndNestedAssignmentKeepTheValue) {
    MD_Variant s("abc");
    MD_Variant& alias = s;
    // Assigning through an alias, setting the text from its own String(), and assigning its own
    // c_str() each read from storage being replaced. Each must still end with "abc".
    s = alias;
    EXPECT_EQ(s.String(), "abc");
    s.String(s.String());
    EXPECT_EQ(s.String(), "abc");
    s = s.String().c_str();
    EXPECT_EQ(s.String(), "abc");

    // Assigning a value held inside this variant's own map must copy before releasing.
    MD_Variant m = map_of({{MD_Variant(1), MD_Variant("inner")}});
    m = m.Map().begin()->second;
    // After taking its own map's value, the variant must hold that STRING, not a MAP.
    EXPECT_EQ(m.GetType(), STRING);
    EXPECT_EQ(m.String(), "inner");

    MD_Variant b = buffer({9, 8});
    // Setting the buffer from its own Buffer(), and copy() from its own getDataPtr(), both read
    // the bytes being replaced and must leave {9, 8}.
    b.Buffer(b.Buffer());
    EXPECT_TRUE(b == buffer({9, 8}));
    b.copy(static_cast<const unsigned char*>(b.getDataPtr()), BUFFER, static_cast<int>(b.len()));
    EXPECT_TRUE(b == buffer({9, 8}));

    MD_Variant i(77);
    // A fixed-width kind copied from its own four bytes must keep its value, 77.
    i.copy(static_cast<const unsigned char*>(i.getDataPtr()), INT, 4);
    EXPECT_EQ(i.Int(), 77);
}

TEST(Variant, SettingANumberReleasesTheHeldString) {
    MD_Variant v("a held string long enough to live on the heap");
    // Each setter switches the kind: text to INT, then MAP, DATETIME, BUFFER and CHAR in turn,
    // each replacing the value before it.
    v.Int(5);
    EXPECT_EQ(v.GetType(), 2);
    EXPECT_EQ(v.Int(), 5);
    v.Map(VMap{{MD_Variant(1), MD_Variant("x")}});
    v.DateTime(MD_DateTime());
    v.Buffer("abc", 3);
    v.Char('c');
    EXPECT_EQ(v.GetType(), CHAR);
    // Leaks of any released value are reported by the leak checker of the sanitizer build.
}

TEST(Variant, BuildsFromRawBytes) {
    // CopyRaw takes a byte pointer, a byte count and a kind tag.
    const MD_Variant s = MD_Variant::CopyRaw("hello", 5, 6);
    EXPECT_EQ(s.GetType(), STRING);
    EXPECT_EQ(s.String(), "hello");

    const unsigned char raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MD_Variant e("previous");
    // copy() returns the number of bytes it took (8) and replaces the previous STRING with the
    // given kind. The bytes are read first byte lowest, so {1..8} gives 0x0807060504030201.
    EXPECT_EQ(e.copy(raw, 22, 8), 8);
    EXPECT_EQ(e.GetType(), EPOCH_NSEC);
    EXPECT_EQ(e.EpochNS().get(), 0x0807060504030201u);

    const MD_Variant dt = MD_Variant::CopyRaw("\x40\x11\x8b\xf5\x02\x8f\xda\xff", 8, DATETIME);
    EXPECT_EQ(dt.CastString(), "20200115 93000000 (-300)");

    MD_Variant partial(-1);
    EXPECT_EQ(partial.copy(raw, INT, 2), 2);  // bytes short of the width read as zero
    // Bytes 01 and 02 give 0x0201; the upper two bytes become zero instead of keeping the old -1.
    EXPECT_EQ(partial.Int(), 0x0201);
}

TEST(Variant, CopyRebuildsEveryKindFromAnothersBytes) {
    const std::vector<MD_Variant> sources = {
        MD_Variant(),
        MD_Variant('z'),
        MD_Variant::CreateShort(-12345),
        MD_Variant(-7),
        MD_Variant(4000000000u),
        MD_Variant(-1.25f),
        MD_Variant(3.5e100),
        MD_Variant(int64_t(-1234567890123)),
        MD_Variant(uint64_t(18000000000000000000u)),
        MD_Variant(epoch(1500000000000000000u)),
        MD_Variant("text"),
        buffer({0, 1, 0, 2}),
        MD_Variant(MD_DateTime(20200115, 93000000, -300)),
    };
    // Each kind, including the empty variant with its null pointer and zero length, must be
    // rebuilt equal from another variant's getDataPtr(), len() and GetType(). copy() must return
    // that length, and CopyRaw must produce the same value.
    for (const MD_Variant& src : sources) {
        SCOPED_TRACE(src.GetType());
        MD_Variant rebuilt("something else");
        const int n = static_cast<int>(src.len());
        EXPECT_EQ(rebuilt.copy(static_cast<const unsigned char*>(src.getDataPtr()), src.GetType(), n),
                  n);
        EXPECT_TRUE(rebuilt == src);

        const MD_Variant raw = MD_Variant::CopyRaw(static_cast<const char*>(src.getDataPtr()),
                                                   static_cast<unsigned int>(n), src.GetType());
        EXPECT_TRUE(raw == src);
    }
}

TEST(Variant, RawBytesCannotMakeAMapOrAnUnknownKind) {
    const unsigned char raw[8] = {};
    // MAP and the other listed tags cannot be rebuilt from raw bytes. copy() returns 0, writes a
    // message to stderr and leaves the variant empty (DUMMY).
    for (int typ : {int(MAP), 0, 7, 21, 23, -2}) {
        SCOPED_TRACE(typ);
        MD_Variant v("old");
        testing::internal::CaptureStderr();
        EXPECT_EQ(v.copy(raw, typ, 8), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(v.GetType(), DUMMY);
        const MD_Variant copy(v);  // safe to copy and release
        EXPECT_TRUE(copy == MD_Variant());

        testing::internal::CaptureStderr();
        EXPECT_EQ(MD_Variant::CopyRaw(reinterpret_cast<const char*>(raw), 8, typ).GetType(), DUMMY);
        // The captured stderr is discarded; capturing it only keeps CopyRaw's message out of the
        // test output.
        testing::internal::GetCapturedStderr();
    }
}

TEST(Variant, PointerSettersReadExactlyTheirWidthAtAnyAlignment) {
    // Heap blocks of the exact width, read one byte off alignment: the sanitizer build reports
    // any read past the end.
    auto two = std::make_unique<unsigned char[]>(3);
    two[1] = 0x34;
    two[2] = 0x12;
    MD_Variant v;
    // Pointer setters read exactly their own width, first byte lowest, from any address: {0x34,
    // 0x12} gives 0x1234.
    v.Short(two.get() + 1);
    EXPECT_EQ(v.GetType(), SHORT);
    EXPECT_EQ(v.Short(), 0x1234);

    auto nine = std::make_unique<unsigned char[]>(9);
    for (int i = 0; i < 8; ++i) nine[i + 1] = static_cast<unsigned char>(i + 1);
    v.Int64(nine.get() + 1);
    EXPECT_EQ(v.GetType(), INT64);
    EXPECT_EQ(v.Int64(), 0x0807060504030201);
    v.UnsignedInt64(nine.get() + 1);
    EXPECT_EQ(v.UnsignedInt64(), 0x0807060504030201u);
    v.Double(nine.get() + 1);
    EXPECT_EQ(v.GetType(), DOUBLE);
    v.EpochNS(nine.get() + 1);
    EXPECT_EQ(v.EpochNS().get(), 0x0807060504030201u);
    v.DateTime(nine.get() + 1);
    EXPECT_EQ(v.GetType(), DATETIME);
    // The DATETIME setter keeps the eight bytes as they are, so getDataPtr() matches the source.
    EXPECT_EQ(std::memcmp(v.getDataPtr(), nine.get() + 1, 8), 0);

    auto five = std::make_unique<unsigned char[]>(5);
    const float f = 1.5f;
    std::memcpy(five.get() + 1, &f, 4);
    v.Float(five.get() + 1);
    EXPECT_EQ(v.Float(), 1.5f);
    // Int and UnsignedInt read the same four bytes that held the float; only the resulting kind is
    // checked.
    v.Int(five.get() + 1);
    EXPECT_EQ(v.GetType(), INT);
    v.UnsignedInt(five.get() + 1);
    EXPECT_EQ(v.GetType(), UINT);
}

TEST(Variant, TextSettersCopyTheirBytes) {
    MD_Variant v;
    // The length form keeps embedded zeros, giving five bytes here.
    v.String("ab\0cd", 5);
    EXPECT_EQ(v.String(), std::string("ab\0cd", 5));
    // A null const char* gives empty text, both through the setter and through assignment, with
    // kind STRING and length 0.
    v.String(static_cast<const char*>(nullptr));
    EXPECT_EQ(v.String(), "");
    v = static_cast<const char*>(nullptr);
    EXPECT_EQ(v.GetType(), STRING);
    EXPECT_EQ(v.len(), 0u);
}

TEST(BufferHolder, CopiesAreDeepAndSelfAssignmentKeepsTheBytes) {
    // A default BufferHolder has size 0 and null data. Assignment copies into a separate block,
    // self-assignment keeps the bytes, and assigning the empty holder resets b to size 0 and null
    // data.
    const BufferHolder empty;
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.data, nullptr);

    BufferHolder a(3, "abc");
    BufferHolder b(2, "xy");
    b = a;
    ASSERT_EQ(b.size, 3u);
    EXPECT_NE(b.data, a.data);
    EXPECT_EQ(std::memcmp(b.data, "abc", 3), 0);

    BufferHolder& alias = a;
    a = alias;
    ASSERT_EQ(a.size, 3u);
    EXPECT_EQ(std::memcmp(a.data, "abc", 3), 0);

    BufferHolder c(a);
    EXPECT_NE(c.data, a.data);
    b = empty;
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data, nullptr);
}

TEST(BadVariantCast, NamesTheFailure) {
    const BadVariantCast e;
    EXPECT_STREQ(e.what(), "Dynamic Typing Error: bad variant cast");
    // Read through a std::bad_cast reference, what() still returns the library's text.
    const std::bad_cast& base = e;
    EXPECT_STREQ(base.what(), "Dynamic Typing Error: bad variant cast");
}
