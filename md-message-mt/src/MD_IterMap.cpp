#include "MD_IterMap.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "MD_MessageTemplates.h"

namespace MD {

const uint8_t IterMap::Field::size_lens[256] = {
    0, 0, 0, 0, 0, 0, 2 /* STRING */, 0, 0, 0, 0, 0, 0, 0, 4 /* BUFFER */};

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;

const char k_header[IterMap::DATA_START] = {0x01};

// How each accessor type travels in an IterMap field: its type id, its length prefix (only
// STRING and BUFFER have one), its payload length and how the payload is written and read.
// Every number is little-endian.
template <class T>
struct Codec;

// The fixed-width types: no prefix, the payload is the type's width.
template <class T, DATATYPES::TypeID Type, uint32_t Width>
struct FixedCodec {
    static constexpr DATATYPES::TypeID type = Type;
    static constexpr size_t prefix = 0;
    static uint32_t wire_size(const T&) { return Width; }
    static void write_prefix(char*, const T&) {}
    static bool readable(uint32_t) { return true; }
};

template <>
struct Codec<char> : FixedCodec<char, DATATYPES::CHAR, 1> {
    static void write(char* p, char v) { *p = v; }
    static void read(const char* p, uint32_t, char& v) { v = *p; }
};

template <>
struct Codec<int> : FixedCodec<int, DATATYPES::INT, 4> {
    static void write(char* p, int v) { setint32le(p, static_cast<uint32_t>(v)); }
    static void read(const char* p, uint32_t, int& v) { v = static_cast<int32_t>(getint32le(p)); }
};

template <>
struct Codec<int64_t> : FixedCodec<int64_t, DATATYPES::INT64, 8> {
    static void write(char* p, int64_t v) { setint64le(p, static_cast<uint64_t>(v)); }
    static void read(const char* p, uint32_t, int64_t& v) {
        v = static_cast<int64_t>(getint64le(p));
    }
};

template <>
struct Codec<float> : FixedCodec<float, DATATYPES::FLOAT, 4> {
    static void write(char* p, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint32le(p, bits);
    }
    static void read(const char* p, uint32_t, float& v) {
        uint32_t bits = getint32le(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<double> : FixedCodec<double, DATATYPES::DOUBLE, 8> {
    static void write(char* p, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint64le(p, bits);
    }
    static void read(const char* p, uint32_t, double& v) {
        uint64_t bits = getint64le(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<MD_DateTime> : FixedCodec<MD_DateTime, DATATYPES::DATETIME, 8> {
    static void write(char* p, const MD_DateTime& v) { MD_DateTime::serialize(p, v); }
    static void read(const char* p, uint32_t, MD_DateTime& v) { MD_DateTime::deserialize(v, p); }
};

template <>
struct Codec<MD_EpochNS> : FixedCodec<MD_EpochNS, DATATYPES::EPOCH_NSEC, 8> {
    static void write(char* p, const MD_EpochNS& v) { setint64le(p, v.epoch_ns); }
    static void read(const char* p, uint32_t, MD_EpochNS& v) { v.epoch_ns = getint64le(p); }
};

// The prefix counts the characters and the NUL.
template <>
struct Codec<String> {
    static constexpr DATATYPES::TypeID type = DATATYPES::STRING;
    static constexpr size_t prefix = 2;
    static uint32_t wire_size(const String& v) { return uint32_t(v.size) + 1; }
    static void write_prefix(char* p, const String& v) {
        setint16le(p, static_cast<uint16_t>(v.size + 1));
    }
    // memmove: an in-place update may be handed a view of this very payload.
    static void write(char* p, const String& v) {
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
    static constexpr size_t prefix = 4;
    static uint32_t wire_size(const Buffer& v) { return v.size; }
    static void write_prefix(char* p, const Buffer& v) { setint32le(p, v.size); }
    static void write(char* p, const Buffer& v) {
        if (v.size) std::memmove(p, v.ptr, v.size);
    }
    static bool readable(uint32_t) { return true; }
    // A received buffer may be longer than a view can tell: its size is cut to 16 bits.
    static void read(const char* p, uint32_t size, Buffer& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(size);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

IterMap::IterMap(bool) : MD_Message() { IterMap::clear(); }

IterMap::IterMap(bool, const Allocator& allocator) : MD_Message(allocator) { IterMap::clear(); }

IterMap::IterMap(const Allocator& allocator) : MD_Message(allocator) { IterMap::clear(); }

IterMap::IterMap(const unsigned char* ptr, uint32_t size) : MD_Message() {
    if (!IterMap::setBinary(ptr, size)) IterMap::clear();
}

IterMap::IterMap(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
    : MD_Message(allocator) {
    if (!IterMap::setBinary(ptr, size)) IterMap::clear();
}

IterMap::IterMap(const IterMap& src) : MD_Message() {
    IterMap::clear();
    assignFrom(src);
}

IterMap::IterMap(IterMap&& src) : MD_Message() {
    IterMap::clear();
    swap(src);
}

IterMap::~IterMap() = default;

IterMap& IterMap::operator=(const IterMap& other) {
    assignFrom(other);
    return *this;
}

std::unique_ptr<MD_Message> IterMap::create() const { return std::make_unique<IterMap>(true); }

std::unique_ptr<MD_Message> IterMap::clone() const { return std::make_unique<IterMap>(*this); }

std::unique_ptr<MD_Message> IterMap::move() { return takeStorage(*this); }

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool IterMap::getHelper(FieldID id, T& value) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    // The type decides the field's layout: looked up once, not by every accessor.
    const TypeID type = mappedType(fmap, field.id());
    const uint32_t payload = field.payload_length(type);
    const size_t header = 2 + Field::size_lens[type];
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (type == Codec<T>::type && start + header + payload <= m_data->size() &&
        Codec<T>::readable(payload)) {
        Codec<T>::read(field.ptr() + header, payload, value);
        return true;
    }
    return refuse("IterMap Error: Attempting to GET a field of incorrect type OR overflow error",
                  field.id(), type, payload);
}

template <class T>
bool IterMap::acceptable(FieldID id, const T& value, uint64_t payload) const {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("IterMap Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, payload);
    }
    if (mappedType(fmap, id) != Codec<T>::type)
        return refuse("IterMap Error: Attempting to ADD a field with incorrect id or type", id,
                      Codec<T>::type, payload);
    if constexpr (std::is_same_v<T, String>) {
        // A prefix that wrapped would make every field behind this one unreadable.
        if (payload > MAX_STRING_LENGTH) {
            std::cerr << "IterMap Error: Attempting to ADD field of length " << payload
                      << " which is > max length " << MAX_STRING_LENGTH << std::endl;
            return false;
        }
    }
    return true;
}

template <class T>
bool IterMap::addField(FieldID id, const T& value) {
    const uint32_t payload = Codec<T>::wire_size(value);
    if (!acceptable(id, value, payload)) return false;
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return withCopiedView(value, [&](const T& v) { return addField(id, v); });

    char* p = appendRoom<IterMap>(id, Codec<T>::type, 2 + Codec<T>::prefix + payload);
    if (!p)  // only a field map changed since this message was made gets here
        return refuse("IterMap Error: Attempting to ADD a field with incorrect id or type", id,
                      Codec<T>::type, payload);
    setint16le(p, id);
    Codec<T>::write_prefix(p + 2, value);
    Codec<T>::write(p + 2 + Codec<T>::prefix, value);
    return true;
}

template <class T>
bool IterMap::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return addField(id, value);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("IterMap Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    const uint32_t payload = Codec<T>::wire_size(value);
    const TypeID type = mappedType(fmap, id);
    if (field.payload_length(type) == payload) {
        if (type == Codec<T>::type) {
            // A prefix keeps its value.
            Codec<T>::write(field.ptr() + 2 + Field::size_lens[type], value);
            return true;
        }
        return refuse("IterMap Error: Attempting to UPDATE a field with incorrect type", id, type,
                      payload);
    }
    // The field changes its length: it is erased and appended anew. A value the append would
    // refuse is refused before the old field is given up, so the message keeps it.
    if (!acceptable(id, value, payload)) return false;
    // The erase moves the bytes a view of this message's own payload shows.
    auto replace = [&](const T& v) {
        erase(id);
        return addField(id, v);
    };
    return viewsOwnBytes(value) ? withCopiedView(value, replace) : replace(value);
}

bool IterMap::getChar(FieldID id, char& v) const { return getHelper(id, v); }
bool IterMap::getInt(FieldID id, int& v) const { return getHelper(id, v); }
bool IterMap::getInt64(FieldID id, int64_t& v) const { return getHelper(id, v); }
bool IterMap::getFloat(FieldID id, float& v) const { return getHelper(id, v); }
bool IterMap::getDouble(FieldID id, double& v) const { return getHelper(id, v); }
bool IterMap::getString(FieldID id, String& v) const { return getHelper(id, v); }
bool IterMap::getBuffer(FieldID id, Buffer& v) const { return getHelper(id, v); }
bool IterMap::getDateTime(FieldID id, MD_DateTime& v) const { return getHelper(id, v); }
bool IterMap::getEpochNS(FieldID id, MD_EpochNS& v) const { return getHelper(id, v); }

bool IterMap::addChar(FieldID id, char v) { return !exists(id) && addField(id, v); }
bool IterMap::addInt(FieldID id, int v) { return !exists(id) && addField(id, v); }
bool IterMap::addInt64(FieldID id, int64_t v) { return !exists(id) && addField(id, v); }
bool IterMap::addFloat(FieldID id, float v) { return !exists(id) && addField(id, v); }
bool IterMap::addDouble(FieldID id, double v) { return !exists(id) && addField(id, v); }
bool IterMap::addString(FieldID id, String v) { return !exists(id) && addField(id, v); }
bool IterMap::addBuffer(FieldID id, Buffer v) { return !exists(id) && addField(id, v); }
bool IterMap::addDateTime(FieldID id, MD_DateTime v) { return !exists(id) && addField(id, v); }
bool IterMap::addEpochNS(FieldID id, MD_EpochNS v) { return !exists(id) && addField(id, v); }

bool IterMap::updateChar(FieldID id, char v) { return updateField(id, v); }
bool IterMap::updateInt(FieldID id, int v) { return updateField(id, v); }
bool IterMap::updateInt64(FieldID id, int64_t v) { return updateField(id, v); }
bool IterMap::updateFloat(FieldID id, float v) { return updateField(id, v); }
bool IterMap::updateDouble(FieldID id, double v) { return updateField(id, v); }
bool IterMap::updateString(FieldID id, String v) { return updateField(id, v); }
bool IterMap::updateBuffer(FieldID id, Buffer v) { return updateField(id, v); }
bool IterMap::updateDateTime(FieldID id, MD_DateTime v) { return updateField(id, v); }
bool IterMap::updateEpochNS(FieldID id, MD_EpochNS v) { return updateField(id, v); }

const unsigned char* IterMap::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = field.type();
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

// ---------------------------------------------------------------------------------------------
// Whole-message operations

bool IterMap::erase(FieldID id) { return eraseField<IterMap>(id); }
bool IterMap::erase(const std::set<uint16_t>& ids) { return bulkErase<Field>(ids); }
bool IterMap::erase(const std::vector<uint16_t>& ids) { return bulkErase<Field>(ids); }

void IterMap::clear() { resetData(k_header, DATA_START); }

bool IterMap::setBinary(const unsigned char* bytes, uint32_t length) {
    return loadBytes<IterMap>(bytes, length);
}

void IterMap::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    collectFieldIds<IterMap>(out);
}

IterMap::iterator IterMap::begin() const {
    return iterator(m_data->begin() + std::min(DATA_START, m_data->size()));
}

IterMap::iterator IterMap::end() const { return iterator(m_data->end()); }

}  // namespace MD
