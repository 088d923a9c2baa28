#include "MD_IterMap.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

#include "MD_MessageTemplates.h"

namespace MD {

const uint8_t IterMap::Field::size_lens[256] = {
    0, 0, 0, 0, 0, 0, 2 /* STRING */, 0, 0, 0, 0, 0, 0, 0, 4 /* BUFFER */};

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;

constexpr char k_header = 0x01;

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

template <class T>
constexpr bool is_view = std::is_same_v<T, String> || std::is_same_v<T, Buffer>;

void errorLine(const char* text) { std::cerr << "IterMap Error: " << text << std::endl; }

// The field map's type for `id`; 0 when the map does not hold it.
DATATYPES::TypeID mapType(const MD_FieldMap& fm, MD_Message::FieldID id) {
    auto rec = fm.findById(id);
    return rec == fm.end() ? DATATYPES::TypeID(0) : rec->type;
}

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
    *this = src;
}

IterMap::IterMap(IterMap&& src) : MD_Message() {
    IterMap::clear();
    m_data.swap(src.m_data);
    m_pOffsets.swap(src.m_pOffsets);
}

IterMap::~IterMap() = default;

IterMap& IterMap::operator=(const IterMap& other) {
    if (this == &other) return *this;
    m_data->reserve(other.m_data->size());  // the only step that can fail comes first
    *m_pOffsets = *other.m_pOffsets;
    *m_data = *other.m_data;
    return *this;
}

std::unique_ptr<MD_Message> IterMap::create() const { return std::make_unique<IterMap>(true); }

std::unique_ptr<MD_Message> IterMap::clone() const { return std::make_unique<IterMap>(*this); }

std::unique_ptr<MD_Message> IterMap::move() {
    // The source gets the new message's freshly reset storage, so it stays a valid, empty
    // message rather than one holding a recycled buffer and another message's index.
    auto taken = std::make_unique<IterMap>(true);
    taken->m_data.swap(m_data);
    taken->m_pOffsets.swap(m_pOffsets);
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool IterMap::getHelper(FieldID id, T& value) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    // The type decides the field's layout: looked up once, not by every accessor.
    const TypeID type = mapType(fmap, field.id());
    const uint32_t payload = field.payload_length(type);
    const size_t header = 2 + Field::size_lens[type];
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (type == Codec<T>::type && start + header + payload <= m_data->size() &&
        Codec<T>::readable(payload)) {
        Codec<T>::read(field.ptr() + header, payload, value);
        return true;
    }
    errorLine("Attempting to GET a field of incorrect type OR overflow error");
    printError(field.id(), type, payload);
    return false;
}

template <class T>
bool IterMap::acceptable(FieldID id, const T& value, uint64_t payload) const {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("IterMap Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, payload);
    }
    if (mapType(fmap, id) != Codec<T>::type) {
        errorLine("Attempting to ADD a field with incorrect id or type");
        printError(id, Codec<T>::type, payload);
        return false;
    }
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
    if constexpr (is_view<T>) {
        if (value.size && inBuffer(value.ptr)) {
            // Growing the buffer may move it: take the bytes out first.
            std::string copy(static_cast<const char*>(value.ptr), value.size);
            T stable = value;
            stable.ptr = copy.data();
            return addField(id, stable);
        }
    }
    // A message cut shorter than its header gets its header back before it takes fields.
    if (m_data->size() < DATA_START) clear();

    const size_t offset = m_data->size();
    const size_t total = offset + 2 + Codec<T>::prefix + payload;
    m_data->reserve(total);  // may throw; nothing has changed yet
    if (!m_pOffsets->set(id, Codec<T>::type, offset)) {
        // Only a field map changed since this message was made gets here.
        errorLine("Attempting to ADD a field with incorrect id or type");
        printError(id, Codec<T>::type, payload);
        return false;
    }
    m_data->resize(total);
    char* p = m_data->begin() + offset;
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
    const TypeID type = mapType(fmap, id);
    if (field.payload_length(type) == payload) {
        if (type == Codec<T>::type) {
            // A prefix keeps its value.
            Codec<T>::write(field.ptr() + 2 + Field::size_lens[type], value);
            return true;
        }
        errorLine("Attempting to UPDATE a field with incorrect type");
        printError(id, type, payload);
        return false;
    }
    // The field changes its length: it is erased and appended anew. A value the append would
    // refuse is refused before the old field is given up, so the message keeps it.
    if (!acceptable(id, value, payload)) return false;
    if constexpr (is_view<T>) {
        if (value.size && inBuffer(value.ptr)) {
            // The erase below moves the bytes the view points at.
            std::string copy(static_cast<const char*>(value.ptr), value.size);
            T stable = value;
            stable.ptr = copy.data();
            erase(id);
            return addField(id, stable);
        }
    }
    erase(id);
    return addField(id, value);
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

bool IterMap::erase(FieldID id) {
    if (getSize() <= DATA_START) return false;
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    char* const base = m_data->begin();
    const size_t start = static_cast<size_t>(field.ptr() - base);
    const size_t stop =
        static_cast<size_t>(std::min<uint64_t>(start + field.length(), m_data->size()));
    m_data->erase(base + start, base + stop);
    m_pOffsets->erase(id);
    optimize<Field>(base + start);  // the fields behind it moved
    return true;
}

bool IterMap::erase(const std::set<uint16_t>& ids) {
    if (empty()) return false;
    return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

bool IterMap::erase(const std::vector<uint16_t>& ids) {
    if (empty()) return false;
    return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

void IterMap::clear() {
    m_data->resize(DATA_START);  // a buffer without room gets its first 1024-byte block
    m_data->begin()[0] = k_header;
    m_pOffsets->clear();
}

bool IterMap::setBinary(const unsigned char* bytes, uint32_t length) {
    if (!bytes) return false;
    MsgData& data = *m_data;
    // The bytes may be this message's own; growing the buffer would move them.
    const char* src = reinterpret_cast<const char*>(bytes);
    const bool own = inBuffer(src);
    const size_t own_offset = own ? static_cast<size_t>(src - data.begin()) : 0;
    data.reserve(length);  // may throw; the message is then unchanged
    if (own) src = data.begin() + own_offset;
    if (length) std::memmove(data.begin(), src, length);
    data.resize(length);
    m_pOffsets->clear();
    if (length > DATA_START) optimize<Field>(data.begin() + DATA_START);
    return true;
}

void IterMap::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    char* const base = const_cast<char*>(m_data->begin());
    const char* const end = m_data->end();
    const uint64_t size = m_data->size();
    uint64_t pos = DATA_START;
    while (pos < size) {
        Field field(base + pos);
        if (!field.header_within(end)) break;
        *out++ = field.id();
        pos += field.length();
    }
}

IterMap::iterator IterMap::begin() const {
    return iterator(m_data->begin() + std::min(DATA_START, m_data->size()));
}

IterMap::iterator IterMap::end() const { return iterator(m_data->end()); }

}  // namespace MD
