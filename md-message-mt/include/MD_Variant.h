#pragma once
// MD_Variant: one dynamically typed value, used by generic field access, message iteration and
// printing. Variants order among themselves, so they also serve as keys of MAP variants.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>

#include "MD_DateTime.h"

namespace MD {

// The kind tag. Kinds that share a name with a field value type carry that type's id, so a
// field's type id can be passed where a kind is expected; MAP and UINT64 reuse the ids of
// FOLDED_INT and ULONG_INT.
enum VarType : int32_t {
    DUMMY = -1,
    CHAR = 1,
    INT = 2,
    SHORT = 3,
    FLOAT = 4,
    DOUBLE = 5,
    STRING = 6,
    MAP = 13,
    BUFFER = 14,
    UINT = 16,
    UINT64 = 18,
    INT64 = 19,
    DATETIME = 20,
    EPOCH_NSEC = 22
};

// Owned bytes of a BUFFER variant; copies are deep.
struct BufferHolder {
    uint32_t size;
    void* data;  // from malloc, released with free

    BufferHolder() : size(0), data(nullptr) {}
    // Copies `s` bytes from `d` (the size kept in 32 bits). When the allocation fails the
    // holder stays empty and the failure is reported on standard error.
    BufferHolder(size_t s, const void* d);
    BufferHolder(const BufferHolder& o);
    BufferHolder& operator=(const BufferHolder& o);
    ~BufferHolder();
};

// Thrown by a conversion that has no result for the variant's kind.
class BadVariantCast : public std::bad_cast {
public:
    ~BadVariantCast() override;
    const char* what() const noexcept override;  // "Dynamic Typing Error: bad variant cast"
};

class MD_Variant {
public:
    union DataRep {
        char cdata;
        short sdata;
        int idata;
        int64_t i64data;
        float fdata;
        double ddata;
        MD_DateTime* dtdata;
        MD_EpochNS etdata;
        BufferHolder* rawdata;
        std::string* strdata;
        std::map<MD_Variant, MD_Variant>* mapdata;

        DataRep() : i64data(0) {}
    };

    MD_Variant() : type(DUMMY) {}
    MD_Variant(char v);
    MD_Variant(int v);
    MD_Variant(int64_t v);
    MD_Variant(unsigned int v);
    MD_Variant(uint64_t v);
    MD_Variant(float v);
    MD_Variant(double v);
    MD_Variant(MD_DateTime v);
    MD_Variant(MD_EpochNS v);
    MD_Variant(const std::string& v);
    MD_Variant(const char* v);  // NUL-terminated text; null gives the empty text
    MD_Variant(const MD_Variant& o);
    MD_Variant& operator=(const MD_Variant& o);
    ~MD_Variant() { DestroyExisting(); }

    static MD_Variant CreateChar(char v);
    static MD_Variant CreateShort(short v);
    static MD_Variant CreateInt(int v);
    static MD_Variant CreateInt64(int64_t v);
    static MD_Variant CreateUnsignedInt(unsigned int v);
    static MD_Variant CreateUnsignedInt64(uint64_t v);
    static MD_Variant CreateFloat(float v);
    static MD_Variant CreateDouble(double v);
    static MD_Variant CreateDateTime(MD_DateTime v);
    static MD_Variant CreateEpochNS(MD_EpochNS v);
    static MD_Variant CreateString(std::string v);
    static MD_Variant CreateBuffer(const BufferHolder& v);
    static MD_Variant CreateBuffer(const char* buffer, unsigned int size);
    static MD_Variant CreateMap(const std::map<MD_Variant, MD_Variant>& v);
    // A variant of kind `type` from raw bytes: the kind's width for numbers and time values,
    // `size` bytes for STRING and BUFFER. MAP and tags that are no kind give an empty variant.
    static MD_Variant CopyRaw(const char* buffer, unsigned int size, int type);

    // Setters. The pointer forms read the bytes as they lie in memory (host order, any
    // alignment).
    void Char(char v);
    void Short(short v);
    void Short(const void* p);
    void Int(int v);
    void Int(const void* p);
    void UnsignedInt(unsigned int v);
    void UnsignedInt(const void* p);
    void Int64(int64_t v);
    void Int64(const void* p);
    void UnsignedInt64(uint64_t v);
    void UnsignedInt64(const void* p);
    void Float(float v);
    void Float(const void* p);
    void Double(double v);
    void Double(const void* p);
    void DateTime(MD_DateTime v);
    void DateTime(const void* p);  // the 8-byte wire form
    void EpochNS(const MD_EpochNS& v);
    void EpochNS(const void* p);
    void String(const std::string& v);
    void String(const char* v);
    void String(const char* str, size_t iSize);
    void Buffer(const BufferHolder& v);
    void Buffer(const void* indata, size_t iSize);
    void Map(const std::map<MD_Variant, MD_Variant>& v);

    MD_Variant& operator=(char v);
    MD_Variant& operator=(short v);
    MD_Variant& operator=(int v);
    MD_Variant& operator=(int64_t v);
    MD_Variant& operator=(unsigned int v);
    MD_Variant& operator=(uint64_t v);
    MD_Variant& operator=(float v);
    MD_Variant& operator=(double v);
    MD_Variant& operator=(const MD_EpochNS& v);
    MD_Variant& operator=(const std::string& v);
    MD_Variant& operator=(const char* v);
    MD_Variant& operator=(const BufferHolder& v);
    MD_Variant& operator=(const std::map<MD_Variant, MD_Variant>& v);

    int GetType() const { return type; }

    // Read the stored value as the named kind, without conversion. The number accessors read
    // the stored bits whatever the kind; the accessors of held objects (DateTime, String,
    // Buffer, Map) throw BadVariantCast when the variant is of another kind.
    char Char() const { return data.cdata; }
    short Short() const { return data.sdata; }
    const int& Int() const { return data.idata; }
    unsigned int UnsignedInt() const { return static_cast<unsigned int>(data.idata); }
    const int64_t& Int64() const { return data.i64data; }
    uint64_t UnsignedInt64() const { return static_cast<uint64_t>(data.i64data); }
    float Float() const { return data.fdata; }
    double Double() const { return data.ddata; }
    MD_DateTime DateTime() const;
    const MD_EpochNS& EpochNS() const { return data.etdata; }
    const std::string& String() const;
    const BufferHolder& Buffer() const;
    const std::map<MD_Variant, MD_Variant>& Map() const;

    operator int() const { return Int(); }
    // The other conversion operators convert like the Cast operations below (and throw where
    // they throw); MD_DateTime needs a DATETIME variant.
    operator char() const;
    operator unsigned int() const;
    operator int64_t() const;
    operator uint64_t() const;
    operator float() const;
    operator double() const;
    operator MD_DateTime() const;
    operator MD_EpochNS() const;
    operator std::string() const;

    // Where the value's bytes lie, and how many there are: null and 0 for an empty variant;
    // a MAP has no contiguous bytes (null) and its len() sums key + value + 2 per entry.
    const void* getDataPtr() const;
    size_t len() const;
    // Rebuilds the value as kind `typ` from `len` raw bytes and returns `len`. MAP and tags that
    // are no kind cannot be built from bytes: the variant becomes empty and 0 is returned.
    int copy(const unsigned char* s, int typ, int len);

    // Different kinds order by their tag number; equal kinds by value.
    bool operator==(const MD_Variant& o) const;
    bool operator!=(const MD_Variant& o) const { return !(*this == o); }
    bool operator<(const MD_Variant& o) const;
    bool operator>(const MD_Variant& o) const { return o < *this; }
    // Built from < and == rather than negation, so that any comparison with a NaN is false.
    bool operator<=(const MD_Variant& o) const { return *this < o || *this == o; }
    bool operator>=(const MD_Variant& o) const { return o < *this || *this == o; }

    // Conversions to a requested type; they never change the variant and throw BadVariantCast
    // where the kind has no value of that type.
    char CastChar() const;
    short CastShort() const;
    int CastInt() const;
    unsigned int CastUnsignedInt() const;
    int64_t CastInt64() const;
    uint64_t CastUnsignedInt64() const;
    float CastFloat() const;
    double CastDouble() const;
    const std::string CastString() const;
    const BufferHolder CastBuffer() const;
    const std::map<MD_Variant, MD_Variant> CastMap() const;

private:
    void DestroyExisting();

    VarType type;
    DataRep data;
};

}  // namespace MD
