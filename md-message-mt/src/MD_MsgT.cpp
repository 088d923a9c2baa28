#include "MD_MsgT.h"

#include <algorithm>
#include <cstring>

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
    assignFrom(src);
}

MsgT::MsgT(MsgT&& src) : MD_Message() {
    MsgT::clear();
    swap(src);
}

MsgT::~MsgT() = default;

MsgT& MsgT::operator=(const MsgT& other) {
    assignFrom(other);
    return *this;
}

std::unique_ptr<MD_Message> MsgT::create() const { return std::make_unique<MsgT>(true); }

std::unique_ptr<MD_Message> MsgT::clone() const { return std::make_unique<MsgT>(*this); }

std::unique_ptr<MD_Message> MsgT::move() { return takeStorage(*this); }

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
    return refuse("MsgT Error: Attempting to GET a field of incorrect type!", field.id(),
                  field.type(), field.size());
}

template <class T>
bool MsgT::addField(FieldID id, const T& value) {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return withCopiedView(value, [&](const T& v) { return addField(id, v); });

    const uint64_t payload = Codec<T>::wire_size(value);
    char* p = appendRoom<MsgT>(id, Codec<T>::type,
                               Field::HEADER_LENGTH + static_cast<size_t>(payload));
    if (!p)
        return refuse("MsgT Error: Attempting to ADD a field with incorrect id or type!", id,
                      Codec<T>::type, payload);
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
    if (field.type() != Codec<T>::type)
        return refuse("MsgT Error: Attempting to UPDATE a field with an incorrect type!", id,
                      field.type(), payload);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    if (field.size() == payload) {
        Codec<T>::write(field.data_ptr(), value);
        return true;
    }
    // The erase moves the bytes a view of this message's own payload shows.
    auto replace = [&](const T& v) {
        erase(id);
        return addField(id, v);
    };
    return viewsOwnBytes(value) ? withCopiedView(value, replace) : replace(value);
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

bool MsgT::erase(FieldID id) { return eraseField<MsgT>(id); }
bool MsgT::erase(const std::set<uint16_t>& ids) { return bulkErase<Field>(ids); }
bool MsgT::erase(const std::vector<uint16_t>& ids) { return bulkErase<Field>(ids); }

void MsgT::clear() { resetData(k_magic, DATA_START); }

bool MsgT::setBinary(const unsigned char* bytes, uint32_t length) {
    return loadBytes<MsgT>(bytes, length);
}

void MsgT::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    collectFieldIds<MsgT>(out);
}

MsgT::iterator MsgT::begin() const {
    return iterator(m_data->begin() + std::min(DATA_START, m_data->size()));
}

MsgT::iterator MsgT::end() const { return iterator(m_data->end()); }

}  // namespace MD
