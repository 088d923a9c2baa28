#include "MD_mInt.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "MD_MessageTemplates.h"

namespace MD {

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;

const char k_header[mInt::DATA_START] = {0x06};

// How each accessor type travels in an mInt payload: its type id, the payload size a value
// takes when appended, the stored size that an update may overwrite in place, and how it is
// written and read. Every number is little-endian.
template <class T>
struct Codec;

template <>
struct Codec<char> {
    static constexpr DATATYPES::TypeID type = DATATYPES::CHAR;
    static uint32_t wire_size(char) { return 1; }
    static uint32_t inplace_size(char) { return 1; }
    static void write(char* p, char v, uint32_t) { *p = v; }
    static bool readable(uint32_t size) { return size >= 1; }
    static void read(const char* p, uint32_t, char& v) { v = *p; }
};

// The narrowest of three widths on append; an update in place always writes 4 bytes, so only
// a field stored in 4 bytes keeps its place.
template <>
struct Codec<int> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT;
    static uint32_t wire_size(int v) {
        if (v >= 0 && v <= 127) return 1;
        if (v >= 128 && v <= 32767) return 2;
        return 4;
    }
    static uint32_t inplace_size(int) { return 4; }
    static void write(char* p, int v, uint32_t size) {
        switch (size) {
            case 1: *p = static_cast<char>(v); break;
            case 2: setint16le(p, static_cast<uint16_t>(v)); break;
            default: setint32le(p, static_cast<uint32_t>(v)); break;
        }
    }
    // A reader widens 1 and 2 bytes with their sign; any other size cannot be told apart.
    static bool readable(uint32_t size) { return size == 1 || size == 2 || size == 4; }
    static void read(const char* p, uint32_t size, int& v) {
        switch (size) {
            case 1: v = static_cast<int8_t>(*p); break;
            case 2: v = static_cast<int16_t>(getint16le(p)); break;
            default: v = static_cast<int32_t>(getint32le(p)); break;
        }
    }
};

template <>
struct Codec<int64_t> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT64;
    static uint32_t wire_size(int64_t) { return 8; }
    static uint32_t inplace_size(int64_t) { return 8; }
    static void write(char* p, int64_t v, uint32_t) { setint64le(p, static_cast<uint64_t>(v)); }
    static bool readable(uint32_t size) { return size >= 8; }
    static void read(const char* p, uint32_t, int64_t& v) {
        v = static_cast<int64_t>(getint64le(p));
    }
};

template <>
struct Codec<float> {
    static constexpr DATATYPES::TypeID type = DATATYPES::FLOAT;
    static uint32_t wire_size(float) { return 4; }
    static uint32_t inplace_size(float) { return 4; }
    static void write(char* p, float v, uint32_t) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint32le(p, bits);
    }
    static bool readable(uint32_t size) { return size >= 4; }
    static void read(const char* p, uint32_t, float& v) {
        uint32_t bits = getint32le(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<double> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DOUBLE;
    static uint32_t wire_size(double) { return 8; }
    static uint32_t inplace_size(double) { return 8; }
    static void write(char* p, double v, uint32_t) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint64le(p, bits);
    }
    static bool readable(uint32_t size) { return size >= 8; }
    static void read(const char* p, uint32_t, double& v) {
        uint64_t bits = getint64le(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<String> {
    static constexpr DATATYPES::TypeID type = DATATYPES::STRING;
    static uint32_t wire_size(const String& v) { return uint32_t(v.size) + 1; }  // with the NUL
    static uint32_t inplace_size(const String& v) { return wire_size(v); }
    // memmove: an in-place update may be handed a view of this very payload.
    static void write(char* p, const String& v, uint32_t) {
        if (v.size) std::memmove(p, v.ptr, v.size);
        p[v.size] = '\0';
    }
    static bool readable(uint32_t size) { return size >= 1; }
    static void read(const char* p, uint32_t size, String& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(size - 1);
    }
};

template <>
struct Codec<Buffer> {
    static constexpr DATATYPES::TypeID type = DATATYPES::BUFFER;
    static uint32_t wire_size(const Buffer& v) { return v.size; }
    static uint32_t inplace_size(const Buffer& v) { return v.size; }
    static void write(char* p, const Buffer& v, uint32_t) {
        if (v.size) std::memmove(p, v.ptr, v.size);
    }
    static bool readable(uint32_t) { return true; }
    static void read(const char* p, uint32_t size, Buffer& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(size);
    }
};

template <>
struct Codec<MD_DateTime> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DATETIME;
    static uint32_t wire_size(const MD_DateTime&) { return 8; }
    static uint32_t inplace_size(const MD_DateTime&) { return 8; }
    static void write(char* p, const MD_DateTime& v, uint32_t) { MD_DateTime::serialize(p, v); }
    static bool readable(uint32_t size) { return size >= 8; }
    static void read(const char* p, uint32_t, MD_DateTime& v) { MD_DateTime::deserialize(v, p); }
};

template <>
struct Codec<MD_EpochNS> {
    static constexpr DATATYPES::TypeID type = DATATYPES::EPOCH_NSEC;
    static uint32_t wire_size(const MD_EpochNS&) { return 8; }
    static uint32_t inplace_size(const MD_EpochNS&) { return 8; }
    static void write(char* p, const MD_EpochNS& v, uint32_t) { setint64le(p, v.epoch_ns); }
    static bool readable(uint32_t size) { return size >= 8; }
    static void read(const char* p, uint32_t, MD_EpochNS& v) { v.epoch_ns = getint64le(p); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

mInt::mInt(bool) : MD_Message() { mInt::clear(); }

mInt::mInt(bool, const Allocator& allocator) : MD_Message(allocator) { mInt::clear(); }

mInt::mInt(const Allocator& allocator) : MD_Message(allocator) { mInt::clear(); }

mInt::mInt(const unsigned char* ptr, uint32_t size) : MD_Message() {
    if (!mInt::setBinary(ptr, size)) mInt::clear();
}

mInt::mInt(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
    : MD_Message(allocator) {
    if (!mInt::setBinary(ptr, size)) mInt::clear();
}

mInt::mInt(const mInt& src) : MD_Message() {
    mInt::clear();
    assignFrom(src);
}

mInt::mInt(mInt&& src) : MD_Message() {
    mInt::clear();
    swap(src);
}

mInt::~mInt() = default;

mInt& mInt::operator=(const mInt& other) {
    assignFrom(other);
    return *this;
}

std::unique_ptr<MD_Message> mInt::create() const { return std::make_unique<mInt>(true); }

std::unique_ptr<MD_Message> mInt::clone() const { return std::make_unique<mInt>(*this); }

std::unique_ptr<MD_Message> mInt::move() { return takeStorage(*this); }

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool mInt::getHelper(FieldID id, T& value) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    if (mappedType(fmap, field.id()) != Codec<T>::type) return false;
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (start + field.length() > m_data->size() || !Codec<T>::readable(field.size())) return false;
    Codec<T>::read(field.data_ptr(), field.size(), value);
    return true;
}

template <class T>
bool mInt::acceptable(FieldID id, const T& value, uint32_t payload) const {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("mInt Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, payload);
    }
    if (mappedType(fmap, id) != Codec<T>::type)
        return refuse("mInt Error: Attempting to ADD a field with incorrect id!", id,
                      Codec<T>::type, payload);
    if (payload > MAX_LENGTH) {
        std::cerr << "mInt Error: Attempting to ADD field of length " << payload
                  << " which is > max length " << MAX_LENGTH << std::endl;
        return false;
    }
    return true;
}

template <class T>
bool mInt::addField(FieldID id, const T& value) {
    const uint32_t payload = Codec<T>::wire_size(value);
    if (!acceptable(id, value, payload)) return false;
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return withCopiedView(value, [&](const T& v) { return addField(id, v); });

    char* p = appendRoom<mInt>(id, Codec<T>::type, Field::HEADER_LENGTH + payload);
    if (!p)  // only a field map changed since this message was made gets here
        return refuse("mInt Error: Attempting to ADD a field with incorrect id!", id,
                      Codec<T>::type, payload);
    setint16le(p, id);
    p[2] = static_cast<char>(payload);
    Codec<T>::write(p + Field::HEADER_LENGTH, value, payload);
    return true;
}

template <class T>
bool mInt::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return addField(id, value);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("mInt Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    const uint32_t inplace = Codec<T>::inplace_size(value);
    if (field.size() == inplace) {
        if (mappedType(fmap, id) != Codec<T>::type) return false;
        Codec<T>::write(field.data_ptr(), value, inplace);
        return true;
    }
    // The field changes its size: it is erased and appended anew. A value the append would
    // refuse is refused before the old field is given up, so the message keeps it.
    if (!acceptable(id, value, Codec<T>::wire_size(value))) return false;
    // The erase moves the bytes a view of this message's own payload shows.
    auto replace = [&](const T& v) {
        erase(id);
        return addField(id, v);
    };
    return viewsOwnBytes(value) ? withCopiedView(value, replace) : replace(value);
}

bool mInt::getChar(FieldID id, char& v) const { return getHelper(id, v); }
bool mInt::getInt(FieldID id, int& v) const { return getHelper(id, v); }
bool mInt::getInt64(FieldID id, int64_t& v) const { return getHelper(id, v); }
bool mInt::getFloat(FieldID id, float& v) const { return getHelper(id, v); }
bool mInt::getDouble(FieldID id, double& v) const { return getHelper(id, v); }
bool mInt::getString(FieldID id, String& v) const { return getHelper(id, v); }
bool mInt::getBuffer(FieldID id, Buffer& v) const { return getHelper(id, v); }
bool mInt::getDateTime(FieldID id, MD_DateTime& v) const { return getHelper(id, v); }
bool mInt::getEpochNS(FieldID id, MD_EpochNS& v) const { return getHelper(id, v); }

bool mInt::addChar(FieldID id, char v) { return !exists(id) && addField(id, v); }
bool mInt::addInt(FieldID id, int v) { return !exists(id) && addField(id, v); }
bool mInt::addInt64(FieldID id, int64_t v) { return !exists(id) && addField(id, v); }
bool mInt::addFloat(FieldID id, float v) { return !exists(id) && addField(id, v); }
bool mInt::addDouble(FieldID id, double v) { return !exists(id) && addField(id, v); }
bool mInt::addString(FieldID id, String v) { return !exists(id) && addField(id, v); }
bool mInt::addBuffer(FieldID id, Buffer v) { return !exists(id) && addField(id, v); }
bool mInt::addDateTime(FieldID id, MD_DateTime v) { return !exists(id) && addField(id, v); }
bool mInt::addEpochNS(FieldID id, MD_EpochNS v) { return !exists(id) && addField(id, v); }

bool mInt::updateChar(FieldID id, char v) { return updateField(id, v); }
bool mInt::updateInt(FieldID id, int v) { return updateField(id, v); }
bool mInt::updateInt64(FieldID id, int64_t v) { return updateField(id, v); }
bool mInt::updateFloat(FieldID id, float v) { return updateField(id, v); }
bool mInt::updateDouble(FieldID id, double v) { return updateField(id, v); }
bool mInt::updateString(FieldID id, String v) { return updateField(id, v); }
bool mInt::updateBuffer(FieldID id, Buffer v) { return updateField(id, v); }
bool mInt::updateDateTime(FieldID id, MD_DateTime v) { return updateField(id, v); }
bool mInt::updateEpochNS(FieldID id, MD_EpochNS v) { return updateField(id, v); }

const unsigned char* mInt::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = fmap.idToType(field.id());
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

// ---------------------------------------------------------------------------------------------
// Whole-message operations

bool mInt::erase(FieldID id) { return eraseField<mInt>(id); }
bool mInt::erase(const std::set<uint16_t>& ids) { return bulkErase<Field>(ids); }
bool mInt::erase(const std::vector<uint16_t>& ids) { return bulkErase<Field>(ids); }

void mInt::clear() { resetData(k_header, DATA_START); }

bool mInt::setBinary(const unsigned char* bytes, uint32_t length) {
    return loadBytes<mInt>(bytes, length);
}

void mInt::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    collectFieldIds<mInt>(out);
}

mInt::iterator mInt::begin() const {
    return iterator(m_data->begin() + std::min(DATA_START, m_data->size()));
}

mInt::iterator mInt::end() const { return iterator(m_data->end()); }

}  // namespace MD
