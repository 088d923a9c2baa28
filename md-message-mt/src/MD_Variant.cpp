/*
 * Implements MD_Variant, a tagged value holding one kind at a time. Numbers and nanosecond time
 * stamps sit inline in the 8-byte DataRep union, while strings, byte buffers, maps of variants and
 * date-times are heap objects the variant owns through a pointer in that union. Every setter
 * releases the old value through DestroyExisting and then installs the new tag and data; the
 * heap-backed setters build the new object first, so the argument may alias the old value. Copies
 * go through clone_rep for deep copies, and CopyRaw and copy build a value from raw bytes and a
 * type id. Equality and ordering compare the tag first and then the kind's value, which lets
 * variants serve as std::map keys.
 */
#include "MD_Variant.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "MD_TypeMap.h"

namespace MD {

// A field's type id is passed where a variant kind is expected, so the shared names must agree.
static_assert(CHAR == DATATYPES::CHAR && INT == DATATYPES::INT && SHORT == DATATYPES::SHORT &&
              FLOAT == DATATYPES::FLOAT && DOUBLE == DATATYPES::DOUBLE &&
              STRING == DATATYPES::STRING && BUFFER == DATATYPES::BUFFER &&
              UINT == DATATYPES::UINT && INT64 == DATATYPES::INT64 &&
              DATETIME == DATATYPES::DATETIME && EPOCH_NSEC == DATATYPES::EPOCH_NSEC);
// The map and 64-bit unsigned kinds reuse the ids of the field types FOLDED_INT and ULONG_INT.
static_assert(MAP == DATATYPES::FOLDED_INT && UINT64 == DATATYPES::ULONG_INT);
static_assert(sizeof(MD_DateTime) == 8 && sizeof(MD_EpochNS) == 8);
// The union must stay exactly 8 bytes: the Int64, UnsignedInt64, Double and EpochNS setters
// overwrite it whole without clearing it first.
static_assert(sizeof(MD_Variant::DataRep) == 8);

namespace {

using VariantMap = std::map<MD_Variant, MD_Variant>;

// Byte width of the kinds stored inline, 0 for every other tag.
size_t inline_width(int typ) {
    // DATETIME gives 0 here although it packs to 8 bytes, because it is held on the heap; len,
    // CopyRaw and copy handle its width separately.
    switch (typ) {
    case CHAR:
        return 1;
    case SHORT:
        return 2;
    case INT:
    case UINT:
    case FLOAT:
        return 4;
    case DOUBLE:
    case UINT64:
    case INT64:
    case EPOCH_NSEC:
        return 8;
    default:
        return 0;
    }
}

// A value as its bytes lie in memory, whatever their alignment.
template <class T>
T read_at(const void* p) {
    T v;
    // memcpy rather than a pointer cast, so a misaligned or differently typed source is read
    // without undefined behaviour.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Serializes the date-time and reads the 8 bytes little-endian, byte 0 lowest: bytes 01 00 00 00
// 00 00 00 02 give 0x0200000000000001. Equality and ordering of DATETIME values compare this
// number.
uint64_t packed_value(const MD_DateTime& dt) {
    char b[8];
    MD_DateTime::serialize(b, dt);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return v;
}

MD_DateTime datetime_from_bytes(const void* p, size_t n) {
    char b[8] = {};
    // At most 8 bytes are copied into the zeroed buffer: 3 input bytes leave the last 5 as zero,
    // and a 12-byte input is cut at 8.
    if (n > 0) std::memcpy(b, p, std::min<size_t>(n, sizeof b));
    MD_DateTime dt;
    MD_DateTime::deserialize(dt, b);
    return dt;
}

// Deep copy of a value of kind `t`; heap objects are new, inline values copied whole.
MD_Variant::DataRep clone_rep(VarType t, const MD_Variant::DataRep& src) {
    MD_Variant::DataRep d;
    switch (t) {
    case STRING:
        // Heap kinds dereference the source pointer; every setter that gives a variant one of
        // these tags also stores a new, non-null object.
        d.strdata = new std::string(*src.strdata);
        break;
    case MAP:
        // Copying the map copies each key and value through MD_Variant's copy constructor, so
        // nested maps are copied all the way down.
        d.mapdata = new VariantMap(*src.mapdata);
        break;
    case BUFFER:
        d.rawdata = new BufferHolder(*src.rawdata);
        break;
    case DATETIME:
        d.dtdata = new MD_DateTime(*src.dtdata);
        break;
    case DUMMY:
    case CHAR:
    case SHORT:
    case INT:
    case UINT:
    case FLOAT:
    case DOUBLE:
    case UINT64:
    case INT64:
    case EPOCH_NSEC:
        d = src;
        break;
    default:
        break;  // a tag that is no kind holds nothing
    }
    return d;
}

}  // namespace

// ---- BufferHolder ----

BufferHolder::BufferHolder(size_t s, const void* d) : size(0), data(nullptr) {
    // The count is cut to its low 32 bits before use, so a size of 2^32 + 5 becomes 5.
    const uint32_t n = static_cast<uint32_t>(s);
    // A zero size gives an empty holder with null data, whatever d is.
    if (n == 0) return;
    if (d == nullptr) {
        std::cerr << "BufferHolder::BufferHolder - no source bytes for size " << n << std::endl;
        return;
    }
    void* p = std::malloc(n);
    if (p == nullptr) {
        // Stay empty: a holder claiming bytes it does not have could not be copied safely.
        std::cerr << "BufferHolder::BufferHolder - unable to make allocation of size " << n
                  << std::endl;
        return;
    }
    std::memcpy(p, d, n);
    data = p;
    size = n;
}

// Delegating to the sized constructor means an empty source, or a failed allocation, yields an
// empty copy.
BufferHolder::BufferHolder(const BufferHolder& o) : BufferHolder(o.size, o.data) {}

BufferHolder& BufferHolder::operator=(const BufferHolder& o) {
    if (this != &o) {
        // Copy and swap: the old bytes are freed when `copy` is destroyed, and if the copy could
        // not allocate, this holder ends up empty.
        BufferHolder copy(o);
        std::swap(size, copy.size);
        std::swap(data, copy.data);
    }
    return *this;
}

// free accepts the null data of an empty holder.
BufferHolder::~BufferHolder() { std::free(data); }

// ---- BadVariantCast ----

BadVariantCast::~BadVariantCast() = default;

const char* BadVariantCast::what() const noexcept {
    return "Dynamic Typing Error: bad variant cast";
}

// ---- construction, copy, release ----

MD_Variant::MD_Variant(char v) : type(DUMMY) { Char(v); }
// Each value constructor starts the tag at DUMMY, so the setter's DestroyExisting has nothing to
// release before the union is first written.
MD_Variant::MD_Variant(int v) : type(DUMMY) { Int(v); }
MD_Variant::MD_Variant(int64_t v) : type(DUMMY) { Int64(v); }
MD_Variant::MD_Variant(unsigned int v) : type(DUMMY) { UnsignedInt(v); }
MD_Variant::MD_Variant(uint64_t v) : type(DUMMY) { UnsignedInt64(v); }
MD_Variant::MD_Variant(float v) : type(DUMMY) { Float(v); }
MD_Variant::MD_Variant(double v) : type(DUMMY) { Double(v); }
MD_Variant::MD_Variant(MD_DateTime v) : type(DUMMY) { DateTime(v); }
MD_Variant::MD_Variant(MD_EpochNS v) : type(DUMMY) { EpochNS(v); }
MD_Variant::MD_Variant(const std::string& v) : type(DUMMY) { String(v); }
MD_Variant::MD_Variant(const char* v) : type(DUMMY) { String(v); }

// Deep copy: heap kinds get new objects, so the two variants never share a held object.
MD_Variant::MD_Variant(const MD_Variant& o) : type(o.type), data(clone_rep(o.type, o.data)) {}

MD_Variant& MD_Variant::operator=(const MD_Variant& o) {
    if (this != &o) {
        // Copy before releasing: `o` may live inside the value this variant holds.
        const VarType t = o.type;
        const DataRep d = clone_rep(t, o.data);
        // If clone_rep throws on allocation, nothing has been released yet and this variant keeps
        // its old value.
        DestroyExisting();
        type = t;
        data = d;
    }
    return *this;
}

// Deletes only the heap object of the four heap kinds and leaves the tag and pointer as they are.
// Every caller must set a new tag and data straight after, or a later release would delete the
// same object again.
void MD_Variant::DestroyExisting() {
    switch (type) {
    case STRING:
        delete data.strdata;
        break;
    case MAP:
        delete data.mapdata;
        break;
    case BUFFER:
        delete data.rawdata;
        break;
    case DATETIME:
        delete data.dtdata;
        break;
    default:
        break;
    }
}

// ---- factories ----

MD_Variant MD_Variant::CreateChar(char v) { return MD_Variant(v); }
// No short constructor is used here, so an empty variant is built and then set.
MD_Variant MD_Variant::CreateShort(short v) {
    MD_Variant r;
    r.Short(v);
    return r;
}
MD_Variant MD_Variant::CreateInt(int v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateInt64(int64_t v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateUnsignedInt(unsigned int v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateUnsignedInt64(uint64_t v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateFloat(float v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateDouble(double v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateDateTime(MD_DateTime v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateEpochNS(MD_EpochNS v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateString(std::string v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateBuffer(const BufferHolder& v) {
    MD_Variant r;
    r.Buffer(v);
    return r;
}
MD_Variant MD_Variant::CreateBuffer(const char* buffer, unsigned int size) {
    MD_Variant r;
    r.Buffer(buffer, size);
    return r;
}
MD_Variant MD_Variant::CreateMap(const std::map<MD_Variant, MD_Variant>& v) {
    MD_Variant r;
    r.Map(v);
    return r;
}

// Builds a variant from the bytes at `buffer` laid out as type id `type`. STRING and BUFFER take
// all `size` bytes. A MAP or unknown id, or a null buffer for an inline kind, ends as an empty
// DUMMY variant after copy logs it.
MD_Variant MD_Variant::CopyRaw(const char* buffer, unsigned int size, int type) {
    MD_Variant r;
    const auto* s = reinterpret_cast<const unsigned char*>(buffer);
    switch (type) {
    case STRING:
        r.String(buffer, size);
        break;
    case BUFFER:
        r.Buffer(buffer, size);
        break;
    case DATETIME:
        // DATETIME always reads 8 bytes regardless of `size`, so the buffer must hold at least
        // that many.
        r.copy(s, type, 8);
        break;
    default:
        // Numbers and time stamps have a fixed width; `size` does not enter.
        r.copy(s, type, static_cast<int>(inline_width(type)));
        break;
    }
    return r;
}

// ---- setters ----

void MD_Variant::Char(char v) {
    DestroyExisting();
    // Clearing the union before storing a narrower member zeroes the bytes it does not cover,
    // instead of leaving bytes of the previous value there.
    data = DataRep();
    type = CHAR;
    data.cdata = v;
}

void MD_Variant::Short(short v) {
    DestroyExisting();
    data = DataRep();
    type = SHORT;
    data.sdata = v;
}

void MD_Variant::Short(const void* p) { Short(read_at<short>(p)); }

void MD_Variant::Int(int v) {
    DestroyExisting();
    data = DataRep();
    type = INT;
    data.idata = v;
}

void MD_Variant::Int(const void* p) { Int(read_at<int>(p)); }

void MD_Variant::UnsignedInt(unsigned int v) {
    DestroyExisting();
    data = DataRep();
    type = UINT;
    // UINT keeps the bit pattern in the int member: 4294967295 is stored as -1, and comparison and
    // the casts read it back as uint32_t.
    data.idata = static_cast<int>(v);
}

void MD_Variant::UnsignedInt(const void* p) { UnsignedInt(read_at<unsigned int>(p)); }

void MD_Variant::Int64(int64_t v) {
    DestroyExisting();
    // No clearing is needed, because i64data covers all 8 bytes of the union.
    type = INT64;
    data.i64data = v;
}

void MD_Variant::Int64(const void* p) { Int64(read_at<int64_t>(p)); }

void MD_Variant::UnsignedInt64(uint64_t v) {
    DestroyExisting();
    type = UINT64;
    // The unsigned value is kept as the same 64-bit pattern in i64data; UINT64 comparisons
    // reinterpret it as unsigned.
    data.i64data = static_cast<int64_t>(v);
}

void MD_Variant::UnsignedInt64(const void* p) { UnsignedInt64(read_at<uint64_t>(p)); }

void MD_Variant::Float(float v) {
    DestroyExisting();
    data = DataRep();
    type = FLOAT;
    data.fdata = v;
}

void MD_Variant::Float(const void* p) { Float(read_at<float>(p)); }

void MD_Variant::Double(double v) {
    DestroyExisting();
    type = DOUBLE;
    data.ddata = v;
}

void MD_Variant::Double(const void* p) { Double(read_at<double>(p)); }

void MD_Variant::DateTime(MD_DateTime v) {
    // The held copy is made before the old value is released, as with the string setters below.
    auto* held = new MD_DateTime(v);
    DestroyExisting();
    type = DATETIME;
    data.dtdata = held;
}

// Reads exactly 8 bytes at p.
void MD_Variant::DateTime(const void* p) { DateTime(datetime_from_bytes(p, 8)); }

void MD_Variant::EpochNS(const MD_EpochNS& v) {
    DestroyExisting();
    type = EPOCH_NSEC;
    data.etdata = v;
}

// Reads 8 bytes at p as the nanosecond count.
void MD_Variant::EpochNS(const void* p) { EpochNS(MD_EpochNS{read_at<uint64_t>(p)}); }

// The held objects are made before the old value is released: the argument may be (or live
// inside) what this variant holds, and a failed allocation leaves the old value in place.
void MD_Variant::String(const std::string& v) {
    auto* held = new std::string(v);
    DestroyExisting();
    type = STRING;
    data.strdata = held;
}

void MD_Variant::String(const char* v) {
    // A null pointer gives an empty string.
    auto* held = v ? new std::string(v) : new std::string();
    DestroyExisting();
    type = STRING;
    data.strdata = held;
}

void MD_Variant::String(const char* str, size_t iSize) {
    // Exactly iSize bytes are taken, embedded zero bytes included; a null pointer or zero size
    // gives an empty string.
    auto* held = (str && iSize > 0) ? new std::string(str, iSize) : new std::string();
    DestroyExisting();
    type = STRING;
    data.strdata = held;
}

void MD_Variant::Buffer(const BufferHolder& v) {
    // If the BufferHolder copy cannot allocate, it is empty, and the variant still becomes an
    // empty BUFFER.
    auto* held = new BufferHolder(v);
    DestroyExisting();
    type = BUFFER;
    data.rawdata = held;
}

void MD_Variant::Buffer(const void* indata, size_t iSize) {
    // A nonzero size with null data gives an empty buffer, because the holder's constructor
    // refuses it.
    auto* held = new BufferHolder(iSize, indata);
    DestroyExisting();
    type = BUFFER;
    data.rawdata = held;
}

void MD_Variant::Map(const std::map<MD_Variant, MD_Variant>& v) {
    auto* held = new VariantMap(v);
    DestroyExisting();
    type = MAP;
    data.mapdata = held;
}

MD_Variant& MD_Variant::operator=(char v) { Char(v); return *this; }
MD_Variant& MD_Variant::operator=(short v) { Short(v); return *this; }
MD_Variant& MD_Variant::operator=(int v) { Int(v); return *this; }
MD_Variant& MD_Variant::operator=(int64_t v) { Int64(v); return *this; }
MD_Variant& MD_Variant::operator=(unsigned int v) { UnsignedInt(v); return *this; }
MD_Variant& MD_Variant::operator=(uint64_t v) { UnsignedInt64(v); return *this; }
MD_Variant& MD_Variant::operator=(float v) { Float(v); return *this; }
MD_Variant& MD_Variant::operator=(double v) { Double(v); return *this; }
MD_Variant& MD_Variant::operator=(const MD_EpochNS& v) { EpochNS(v); return *this; }
MD_Variant& MD_Variant::operator=(const std::string& v) { String(v); return *this; }
MD_Variant& MD_Variant::operator=(const char* v) { String(v); return *this; }
MD_Variant& MD_Variant::operator=(const BufferHolder& v) { Buffer(v); return *this; }
MD_Variant& MD_Variant::operator=(const std::map<MD_Variant, MD_Variant>& v) {
    Map(v);
    return *this;
}

// ---- accessors of held objects ----

MD_DateTime MD_Variant::DateTime() const {
    // These accessors only return the held object and throw on any other kind; the Cast methods do
    // the converting reads.
    if (type != DATETIME) throw BadVariantCast();
    return *data.dtdata;
}

// The reference points into the held string and stays valid only until the variant is next set or
// destroyed.
const std::string& MD_Variant::String() const {
    if (type != STRING) throw BadVariantCast();
    return *data.strdata;
}

const BufferHolder& MD_Variant::Buffer() const {
    if (type != BUFFER) throw BadVariantCast();
    return *data.rawdata;
}

const std::map<MD_Variant, MD_Variant>& MD_Variant::Map() const {
    if (type != MAP) throw BadVariantCast();
    return *data.mapdata;
}

// ---- raw access ----

const void* MD_Variant::getDataPtr() const {
    // STRING and BUFFER point at their bytes, and an empty buffer gives null. Inline kinds point
    // at the union itself, whose first bytes hold the value. DUMMY, MAP and unknown tags give
    // null.
    switch (type) {
    case STRING:
        return data.strdata->data();
    case BUFFER:
        return data.rawdata->data;
    case DATETIME:
        return data.dtdata;  // the packed value, in host byte order
    default:
        return inline_width(type) ? static_cast<const void*>(&data) : nullptr;
    }
}

// A MAP's length adds each key's and value's len plus 2 per pair: {INT 1: STRING "ab"} gives 4 + 2
// + 2 = 8.
size_t MD_Variant::len() const {
    switch (type) {
    case STRING:
        return data.strdata->size();
    case BUFFER:
        return data.rawdata->size;
    case DATETIME:
        return 8;
    case MAP: {
        size_t n = 0;
        for (const auto& [k, v] : *data.mapdata) n += k.len() + v.len() + 2;
        return n;
    }
    default:
        return inline_width(type);
    }
}

// Replaces the value with one of type typ built from len bytes at s and returns len. A negative
// len, a null s with bytes asked for, or a MAP or unknown typ instead logs, resets the variant to
// an empty DUMMY and returns 0.
int MD_Variant::copy(const unsigned char* s, int typ, int len) {
    const size_t width = inline_width(typ);
    const bool buildable =
        len >= 0 && (s != nullptr || len == 0) &&
        (width > 0 || typ == DUMMY || typ == STRING || typ == BUFFER || typ == DATETIME);
    if (!buildable) {
        std::cerr << "MD_Variant::copy - cannot build a value of type " << typ << " from " << len
                  << " raw bytes" << std::endl;
        DestroyExisting();
        type = DUMMY;
        data = DataRep();
        return 0;
    }
    const size_t n = static_cast<size_t>(len);
    switch (typ) {
    case STRING:
        String(reinterpret_cast<const char*>(s), n);
        break;
    case BUFFER:
        Buffer(s, n);
        break;
    case DATETIME:
        DateTime(datetime_from_bytes(s, n));
        break;
    default: {
        // Inline kinds (and DUMMY, width 0): bytes short of the kind's width read as zero.
        // Read before releasing, in case `s` points at this variant's own value.
        DataRep d;
        // Only as many bytes as the kind holds are copied: len 8 for an INT takes the first 4, and
        // len 1 fills only the lowest-addressed byte.
        if (n > 0 && width > 0) std::memcpy(&d, s, std::min(n, width));
        DestroyExisting();
        // Only inline kinds and DUMMY reach this point, so the tag never names a heap kind over an
        // inline union.
        type = static_cast<VarType>(typ);
        data = d;
        break;
    }
    }
    return len;
}

// ---- comparison ----

bool MD_Variant::operator==(const MD_Variant& o) const {
    // Equal numbers of different kinds are unequal: INT 5 is not equal to UINT 5.
    if (type != o.type) return false;
    switch (type) {
    case CHAR:
        return data.cdata == o.data.cdata;
    case SHORT:
        return data.sdata == o.data.sdata;
    case INT:
    case UINT:
        return data.idata == o.data.idata;
    case INT64:
    case UINT64:
        return data.i64data == o.data.i64data;
    case EPOCH_NSEC:
        return data.etdata.epoch_ns == o.data.etdata.epoch_ns;
    case FLOAT:
        return data.fdata == o.data.fdata;
    case DOUBLE:
        return data.ddata == o.data.ddata;
    case STRING:
        return *data.strdata == *o.data.strdata;
    case BUFFER: {
        const BufferHolder& a = *data.rawdata;
        const BufferHolder& b = *o.data.rawdata;
        // A zero size skips memcmp, because empty holders have null data.
        return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    }
    case MAP:
        return *data.mapdata == *o.data.mapdata;
    case DATETIME:
        return packed_value(*data.dtdata) == packed_value(*o.data.dtdata);
    default:
        return true;  // empty variants and tags that are no kind hold nothing that differs
    }
}

bool MD_Variant::operator<(const MD_Variant& o) const {
    // Different kinds are ordered by their tag number alone, whatever their values, which gives a
    // map with mixed-kind keys a consistent order.
    if (type != o.type) return static_cast<int32_t>(type) < static_cast<int32_t>(o.type);
    switch (type) {
    case CHAR:
        // CHAR is compared as signed, so byte 0xFF (-1) sorts before 'A'.
        return static_cast<signed char>(data.cdata) < static_cast<signed char>(o.data.cdata);
    case SHORT:
        return data.sdata < o.data.sdata;
    case INT:
        return data.idata < o.data.idata;
    case INT64:
        return data.i64data < o.data.i64data;
    case UINT:
        // Stored as int, UINT is compared unsigned, so 4294967295 (held as -1) sorts after 1.
        return static_cast<uint32_t>(data.idata) < static_cast<uint32_t>(o.data.idata);
    case UINT64:
        return static_cast<uint64_t>(data.i64data) < static_cast<uint64_t>(o.data.i64data);
    case EPOCH_NSEC:
        return data.etdata.epoch_ns < o.data.etdata.epoch_ns;
    case FLOAT:
        return data.fdata < o.data.fdata;
    case DOUBLE:
        return data.ddata < o.data.ddata;
    case STRING:
        return data.strdata->compare(*o.data.strdata) < 0;
    case BUFFER: {
        const BufferHolder& a = *data.rawdata;
        const BufferHolder& b = *o.data.rawdata;
        const uint32_t n = std::min(a.size, b.size);
        const int c = n ? std::memcmp(a.data, b.data, n) : 0;
        // Buffers compare byte by byte over the shorter length, and then the shorter one comes
        // first: "ab" < "abc" but "b" > "abc".
        return c != 0 ? c < 0 : a.size < b.size;
    }
    case MAP:
        // Maps compare pair by pair, key first and then value; a map that is a prefix of the other
        // sorts first.
        return std::lexicographical_compare(
            data.mapdata->begin(), data.mapdata->end(), o.data.mapdata->begin(),
            o.data.mapdata->end(), [](const VariantMap::value_type& x, const VariantMap::value_type& y) {
                if (x.first < y.first) return true;
                if (y.first < x.first) return false;
                return x.second < y.second;
            });
    case DATETIME:
        return packed_value(*data.dtdata) < packed_value(*o.data.dtdata);
    default:
        // Two DUMMY variants are never less than each other, matching operator== treating them as
        // equal.
        return false;
    }
}

}  // namespace MD
