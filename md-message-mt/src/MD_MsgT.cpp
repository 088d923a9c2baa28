#include "MD_MsgT.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <type_traits>

#include "MD_MessageTemplates.h"

namespace MD {

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;

const char k_magic[MsgT::DATA_START] = {0x51, 0x56, 0x44, 0x31};  // "QVD1"

// How each accessor type travels in a MsgT payload: its type id, the smallest payload that
// holds it, the payload size a value takes, and how it is written and read.
template <class T>
struct Codec;

template <>
struct Codec<char> {
    static constexpr DATATYPES::TypeID type = DATATYPES::CHAR;
    static constexpr uint32_t width = 1;
    static uint64_t wire_size(char) { return 1; }
    static void write(char* p, char v) { *p = v; }
    static void read(const char* p, uint32_t, char& v) { v = *p; }
};

template <>
struct Codec<int> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT;
    static constexpr uint32_t width = 4;
    static uint64_t wire_size(int) { return 4; }
    static void write(char* p, int v) { setint32be(p, static_cast<uint32_t>(v)); }
    static void read(const char* p, uint32_t, int& v) { v = static_cast<int32_t>(getint32be(p)); }
};

template <>
struct Codec<int64_t> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT64;
    static constexpr uint32_t width = 8;
    static uint64_t wire_size(int64_t) { return 8; }
    static void write(char* p, int64_t v) { setint64be(p, static_cast<uint64_t>(v)); }
    static void read(const char* p, uint32_t, int64_t& v) {
        v = static_cast<int64_t>(getint64be(p));
    }
};

template <>
struct Codec<float> {
    static constexpr DATATYPES::TypeID type = DATATYPES::FLOAT;
    static constexpr uint32_t width = 4;
    static uint64_t wire_size(float) { return 4; }
    static void write(char* p, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint32be(p, bits);
    }
    static void read(const char* p, uint32_t, float& v) {
        uint32_t bits = getint32be(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<double> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DOUBLE;
    static constexpr uint32_t width = 8;
    static uint64_t wire_size(double) { return 8; }
    static void write(char* p, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        setint64be(p, bits);
    }
    static void read(const char* p, uint32_t, double& v) {
        uint64_t bits = getint64be(p);
        std::memcpy(&v, &bits, sizeof v);
    }
};

template <>
struct Codec<String> {
    static constexpr DATATYPES::TypeID type = DATATYPES::STRING;
    static constexpr uint32_t width = 1;  // the NUL
    static uint64_t wire_size(const String& v) { return uint64_t(v.size) + 1; }
    // memmove: an in-place update may be handed a view of this very payload.
    static void write(char* p, const String& v) {
        if (v.size) std::memmove(p, v.ptr, v.size);
        p[v.size] = '\0';
    }
    static void read(const char* p, uint32_t size, String& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(size - 1);
    }
};

template <>
struct Codec<Buffer> {
    static constexpr DATATYPES::TypeID type = DATATYPES::BUFFER;
    static constexpr uint32_t width = 0;
    static uint64_t wire_size(const Buffer& v) { return v.size; }
    static void write(char* p, const Buffer& v) {
        if (v.size) std::memmove(p, v.ptr, v.size);
    }
    static void read(const char* p, uint32_t size, Buffer& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(size);
    }
};

// The two time types are the only little-endian numbers of the encoding.
template <>
struct Codec<MD_DateTime> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DATETIME;
    static constexpr uint32_t width = 8;
    static uint64_t wire_size(const MD_DateTime&) { return 8; }
    static void write(char* p, const MD_DateTime& v) { MD_DateTime::serialize(p, v); }
    static void read(const char* p, uint32_t, MD_DateTime& v) { MD_DateTime::deserialize(v, p); }
};

template <>
struct Codec<MD_EpochNS> {
    static constexpr DATATYPES::TypeID type = DATATYPES::EPOCH_NSEC;
    static constexpr uint32_t width = 8;
    static uint64_t wire_size(const MD_EpochNS&) { return 8; }
    static void write(char* p, const MD_EpochNS& v) { setint64le(p, v.epoch_ns); }
    static void read(const char* p, uint32_t, MD_EpochNS& v) { v.epoch_ns = getint64le(p); }
};

template <class T>
constexpr bool is_view = std::is_same_v<T, String> || std::is_same_v<T, Buffer>;

void errorLine(const char* text) { std::cerr << "MsgT Error: " << text << std::endl; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

MsgT::MsgT(bool) : MD_Message() { MsgT::clear(); }

MsgT::MsgT(bool, const Allocator& allocator) : MD_Message(allocator) { MsgT::clear(); }

MsgT::MsgT(const unsigned char* ptr, uint32_t size) : MD_Message() {
    if (!MsgT::setBinary(ptr, size)) MsgT::clear();
}

MsgT::MsgT(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
    : MD_Message(allocator) {
    if (!MsgT::setBinary(ptr, size)) MsgT::clear();
}

MsgT::MsgT(const MsgT& src) : MD_Message() {
    MsgT::clear();
    *this = src;
}

MsgT::MsgT(MsgT&& src) : MD_Message() {
    MsgT::clear();
    m_data.swap(src.m_data);
    m_pOffsets.swap(src.m_pOffsets);
}

MsgT::~MsgT() = default;

MsgT& MsgT::operator=(const MsgT& other) {
    if (this == &other) return *this;
    m_data->reserve(other.m_data->size());  // the only step that can fail comes first
    *m_pOffsets = *other.m_pOffsets;
    *m_data = *other.m_data;
    return *this;
}

std::unique_ptr<MD_Message> MsgT::create() const { return std::make_unique<MsgT>(true); }

std::unique_ptr<MD_Message> MsgT::clone() const { return std::make_unique<MsgT>(*this); }

std::unique_ptr<MD_Message> MsgT::move() {
    // The source gets the new message's freshly reset storage, so it stays a valid, empty
    // message rather than one holding a recycled buffer and another message's index.
    auto taken = std::make_unique<MsgT>(true);
    taken->m_data.swap(m_data);
    taken->m_pOffsets.swap(m_pOffsets);
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool MsgT::getHelper(FieldID id, T& value) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (field.type() == Codec<T>::type && start + field.length() <= m_data->size() &&
        field.size() >= Codec<T>::width) {
        Codec<T>::read(field.data_ptr(), field.size(), value);
        return true;
    }
    errorLine("Attempting to GET a field of incorrect type!");
    printError(field.id(), field.type(), field.size());
    return false;
}

template <class T>
bool MsgT::addField(FieldID id, const T& value) {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, value.size);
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

    const uint64_t payload = Codec<T>::wire_size(value);
    const size_t offset = m_data->size();
    const size_t total = offset + Field::HEADER_LENGTH + static_cast<size_t>(payload);
    m_data->reserve(total);  // may throw; nothing has changed yet
    if (!m_pOffsets->set(id, Codec<T>::type, offset)) {
        errorLine("Attempting to ADD a field with incorrect id or type!");
        printError(id, Codec<T>::type, payload);
        return false;
    }
    m_data->resize(total);
    char* p = m_data->begin() + offset;
    setint16be(p, id);
    p[2] = 0;
    p[3] = static_cast<char>(Codec<T>::type);
    setint32be(p + 4, static_cast<uint32_t>(payload));
    Codec<T>::write(p + Field::HEADER_LENGTH, value);
    return true;
}

template <class T>
bool MsgT::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return addField(id, value);
    const uint64_t payload = Codec<T>::wire_size(value);
    if (field.type() != Codec<T>::type) {
        errorLine("Attempting to UPDATE a field with an incorrect type!");
        printError(id, field.type(), payload);
        return false;
    }
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    if (field.size() == payload) {
        Codec<T>::write(field.data_ptr(), value);
        return true;
    }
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

bool MsgT::getChar(FieldID id, char& v) const { return getHelper(id, v); }
bool MsgT::getInt(FieldID id, int& v) const { return getHelper(id, v); }
bool MsgT::getInt64(FieldID id, int64_t& v) const { return getHelper(id, v); }
bool MsgT::getFloat(FieldID id, float& v) const { return getHelper(id, v); }
bool MsgT::getDouble(FieldID id, double& v) const { return getHelper(id, v); }
bool MsgT::getString(FieldID id, String& v) const { return getHelper(id, v); }
bool MsgT::getBuffer(FieldID id, Buffer& v) const { return getHelper(id, v); }
bool MsgT::getDateTime(FieldID id, MD_DateTime& v) const { return getHelper(id, v); }
bool MsgT::getEpochNS(FieldID id, MD_EpochNS& v) const { return getHelper(id, v); }

bool MsgT::addChar(FieldID id, char v) { return !exists(id) && addField(id, v); }
bool MsgT::addInt(FieldID id, int v) { return !exists(id) && addField(id, v); }
bool MsgT::addInt64(FieldID id, int64_t v) { return !exists(id) && addField(id, v); }
bool MsgT::addFloat(FieldID id, float v) { return !exists(id) && addField(id, v); }
bool MsgT::addDouble(FieldID id, double v) { return !exists(id) && addField(id, v); }
bool MsgT::addString(FieldID id, String v) { return !exists(id) && addField(id, v); }
bool MsgT::addBuffer(FieldID id, Buffer v) { return !exists(id) && addField(id, v); }
bool MsgT::addDateTime(FieldID id, MD_DateTime v) { return !exists(id) && addField(id, v); }
bool MsgT::addEpochNS(FieldID id, MD_EpochNS v) { return !exists(id) && addField(id, v); }

bool MsgT::updateChar(FieldID id, char v) { return updateField(id, v); }
bool MsgT::updateInt(FieldID id, int v) { return updateField(id, v); }
bool MsgT::updateInt64(FieldID id, int64_t v) { return updateField(id, v); }
bool MsgT::updateFloat(FieldID id, float v) { return updateField(id, v); }
bool MsgT::updateDouble(FieldID id, double v) { return updateField(id, v); }
bool MsgT::updateString(FieldID id, String v) { return updateField(id, v); }
bool MsgT::updateBuffer(FieldID id, Buffer v) { return updateField(id, v); }
bool MsgT::updateDateTime(FieldID id, MD_DateTime v) { return updateField(id, v); }
bool MsgT::updateEpochNS(FieldID id, MD_EpochNS v) { return updateField(id, v); }

const unsigned char* MsgT::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = field.type();
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

// ---------------------------------------------------------------------------------------------
// Whole-message operations

bool MsgT::erase(FieldID id) {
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

bool MsgT::erase(const std::set<uint16_t>& ids) {
    if (empty()) return false;
    return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

bool MsgT::erase(const std::vector<uint16_t>& ids) {
    if (empty()) return false;
    return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

void MsgT::clear() {
    m_data->resize(DATA_START);  // a buffer without room gets its first 1024-byte block
    std::memcpy(m_data->begin(), k_magic, DATA_START);
    m_pOffsets->clear();
}

bool MsgT::setBinary(const unsigned char* bytes, uint32_t length) {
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

void MsgT::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    const char* const base = m_data->begin();
    const uint64_t size = m_data->size();
    uint64_t pos = DATA_START;
    while (pos + Field::HEADER_LENGTH <= size) {
        Field field(const_cast<char*>(base) + pos);
        *out++ = field.id();
        pos += field.length();
    }
}

MsgT::iterator MsgT::begin() const {
    return iterator(m_data->begin() + std::min(DATA_START, m_data->size()));
}

MsgT::iterator MsgT::end() const { return iterator(m_data->end()); }

}  // namespace MD
