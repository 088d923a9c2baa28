#pragma once
// The walks over an encoded buffer and the whole-message operations that every encoding
// shares, written once over the encoding E or its field cursor F; each encoding keeps only its
// header bytes, field layout, limits and diagnostics. Only the encodings' sources include this.
//
// What a field cursor F must offer (MsgT::Field, mInt::Field and IterMap::Field do):
//   explicit F(char* p)            the field whose first byte is p (null: no field)
//   char* ptr() const; bool isValid() const
//   FieldID id() const             the field id
//   TypeID type() const            the type offered to the offset index (MsgT: the wire
//                                  type byte; mInt, IterMap: the field map's type, 0 if none)
//   uint32_t size() const          the payload size as the encoding records it (reports)
//   bool header_within(const char* end) const
//                                  every byte of the field's header (id, type, size or
//                                  length prefix) lies before `end`; reads nothing at or
//                                  beyond `end` to find out
//   uint64_t length() const        header + payload bytes, computed in 64 bits so that no
//                                  declared size wraps; valid once header_within() held
//   bool payload_fits_type() const the declared payload can hold a value of the field's type
//                                  (a STRING at least its NUL, a fixed-width type its width)
//   void next()                    moves to the byte after the payload
//   header_within(end, mapped), length(mapped), payload_fits_type(mapped)
//                                  the same three given the field map's type of id()
//                                  (`mapped`, 0 when the map does not hold the id)
//   TypeID index_type(TypeID mapped) const
//                                  type() given the field map's type of id()
// Every encoding opens a field with its two-byte id, so id() may be read once two bytes are
// left; the indexing walk then looks the id up once for all its questions.
// The cursor's members may be private if MD_Message and MD_MsgIterator<Encoding> are its
// friends. Received bytes are untrusted: a walk asks header_within() before reading a header, and
// compares length() with the bytes left before stepping, so it never reads past getSize().

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "MD_ByteOrder.h"
#include "MD_DateTime.h"
#include "MD_EncodedMessage.h"
#include "MD_Message.h"

namespace MD {

template <class F>
void MD_Message::optimize(char* position) {
    // One report counter per encoding and process.
    static std::atomic<int> printnum{0};

    MsgData& data = *m_data;
    Optimizer& index = *m_pOffsets;
    // The data changes only where a field is cut out: kept in locals, its bounds are not
    // read again after every index store (which could, as far as the compiler knows, alias
    // them).
    char* base = data.begin();
    size_t size = data.size();
    size_t pos = static_cast<size_t>(position - base);
    bool cut = false;
    const FIELDS::IdSlot* const slots = index.slots();
    Optimizer::Filler filler(index);
    while (pos < size) {
        char* start = base + pos;
        const char* end = base + size;
        const uint64_t left = static_cast<uint64_t>(end - start);
        F field(start);
        const FIELDS::IdSlot slot =
            left >= sizeof(FieldID) ? slots[field.id()] : FIELDS::IdSlot{FIELDS::NO_COMPACT, 0};
        const TypeID mapped = slot.type;
        if (left >= sizeof(FieldID) && field.header_within(end, mapped)) {
            const uint64_t length = field.length(mapped);
            if (length <= left && slot.held() && field.payload_fits_type(mapped) &&
                field.index_type(mapped) == mapped && filler.set(slot, pos)) {
                pos += static_cast<size_t>(length);
                continue;
            }
            reportBadField(printnum, field.id(), field.type(), field.size());
            data.erase(start, start + static_cast<size_t>(std::min(length, left)));
        } else {
            // The data ends inside this field's header: the tail is no field at all.
            reportBadField(printnum, 0, 0, left);
            data.erase(start, data.end());
        }
        size = data.size();
        cut = true;
    }
    if (cut) reportRemainder(printnum);
}

template <class F, class Ids>
bool MD_Message::bulkErase(const Ids& ids) {
    if (empty()) return false;
    const size_t count = ids.size();
    if (count == 0) return true;

    char* const base = m_data->begin();
    std::vector<FieldOffsetPair<F>> pairs;
    pairs.reserve(count);
    for (uint16_t id : ids) {
        size_t offset = m_pOffsets->get(id);
        if (offset) pairs.push_back(FieldOffsetPair<F>{F(base + offset), offset});
    }
    if (pairs.empty()) return false;

    // From the end of the data down, so that removing one run never moves a field that is
    // still to be removed; adjacent fields go in one move.
    std::sort(pairs.begin(), pairs.end(), std::greater<>());
    size_t i = 0;
    while (i < pairs.size()) {
        size_t low = pairs[i].offset;
        size_t high = static_cast<size_t>(
            std::min<uint64_t>(low + pairs[i].field.length(), m_data->size()));
        m_pOffsets->erase(pairs[i].field.id());
        size_t j = i + 1;
        for (; j < pairs.size(); ++j) {
            if (pairs[j].field.id() == pairs[j - 1].field.id()) continue;  // listed twice
            if (pairs[j].offset + pairs[j].field.length() != low) break;
            low = pairs[j].offset;
            m_pOffsets->erase(pairs[j].field.id());
        }
        m_data->erase(base + low, base + high);
        i = j;
    }
    optimize<F>(base + pairs.back().offset);
    return pairs.size() == count;
}

template <class E>
bool MD_Message::eraseField(FieldID id) {
    if (getSize() <= E::DATA_START) return false;
    typename E::Field field = getField<typename E::Field>(id);
    if (!field.isValid()) return false;
    char* const base = m_data->begin();
    const size_t start = static_cast<size_t>(field.ptr() - base);
    const size_t stop =
        static_cast<size_t>(std::min<uint64_t>(start + field.length(), m_data->size()));
    m_data->erase(base + start, base + stop);
    m_pOffsets->erase(id);
    optimize<typename E::Field>(base + start);  // the fields behind it moved
    return true;
}

template <class E>
bool MD_Message::loadBytes(const unsigned char* bytes, uint32_t length) {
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
    if (length > E::DATA_START) optimize<typename E::Field>(data.begin() + E::DATA_START);
    return true;
}

template <class E>
void MD_Message::collectFieldIds(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    char* const base = const_cast<char*>(m_data->begin());
    const char* const end = m_data->end();
    const uint64_t size = m_data->size();
    uint64_t pos = E::DATA_START;
    while (pos < size) {
        typename E::Field field(base + pos);
        if (!field.header_within(end)) break;
        *out++ = field.id();
        pos += field.length();
    }
}

// The accessor types that are views of bytes held elsewhere.
template <class T>
constexpr bool is_view = std::is_same_v<T, MD_Message::String> || std::is_same_v<T, MD_Message::Buffer>;

// Inlined into every encoding's append: an add of a small field is a few stores, and a call
// here would cost as much as the rest of it.
template <class E>
[[gnu::always_inline]] inline char* MD_Message::appendRoom(FIELDS::IdSlot slot, TypeID type,
                                                           size_t length) {
    if (!slot.held() || slot.type != type) return nullptr;
    MsgData& data = *m_data;
    // A message cut shorter than its header gets its header back before it takes fields.
    if (data.size() < E::DATA_START) clear();

    const size_t offset = data.size();
    const size_t total = offset + length;
    data.reserve(total);  // may throw; nothing has changed yet
    if (!m_pOffsets->set(slot, offset)) return nullptr;
    data.resize(total);
    return data.begin() + offset;
}


// Without a call on its way, so that an add that takes it needs no stack frame: the callee-
// saved registers a call would make it keep cost as much as the rest of the add.
template <class E, class T>
[[gnu::always_inline]] inline char* MD_Message::appendInPlace(FIELDS::IdSlot slot, size_t* entry,
                                                              size_t length, const T& value) {
    static_assert(E::DATA_START > 0, "offset 0 must mean an absent field");
    MsgData& data = *m_data;
    const size_t offset = data.size();
    if (!entry || offset < E::DATA_START || length > data.capacity() - offset) return nullptr;
    if constexpr (is_view<T>) {
        // inBuffer(), inline: the checked path copies such bytes out first.
        const char* b = data.begin();
        std::less<const void*> before;
        if (value.size && !before(value.ptr, b) && before(value.ptr, b + data.capacity()))
            return nullptr;
    }
    if (!m_pOffsets->fillEntry(entry, slot, offset)) return nullptr;
    data.extendWithin(offset + length);
    return data.begin() + offset;
}

template <class T>
bool MD_Message::viewsOwnBytes(const T& value) const {
    if constexpr (is_view<T>) {
        return value.size && inBuffer(value.ptr);
    } else {
        return false;
    }
}

// The byte orders of the numbers in a payload: MsgT's are big-endian, mInt's and IterMap's
// little-endian.
struct BigEndian {
    static uint32_t get32(const char* p) { return getint32be(p); }
    static uint64_t get64(const char* p) { return getint64be(p); }
    static float getFloat(const char* p) { return getfloatbe(p); }
    static double getDouble(const char* p) { return getdoublebe(p); }
    static void set32(char* p, uint32_t v) { setint32be(p, v); }
    static void set64(char* p, uint64_t v) { setint64be(p, v); }
    static void setFloat(char* p, float v) { setfloatbe(p, v); }
    static void setDouble(char* p, double v) { setdoublebe(p, v); }
};

struct LittleEndian {
    static uint32_t get32(const char* p) { return getint32le(p); }
    static uint64_t get64(const char* p) { return getint64le(p); }
    static float getFloat(const char* p) { return getfloatle(p); }
    static double getDouble(const char* p) { return getdoublele(p); }
    static void set32(char* p, uint32_t v) { setint32le(p, v); }
    static void set64(char* p, uint64_t v) { setint64le(p, v); }
    static void setFloat(char* p, float v) { setfloatle(p, v); }
    static void setDouble(char* p, double v) { setdoublele(p, v); }
};

// How a value of accessor type T travels as a payload whose numbers are in byte order O: its
// type id, the smallest payload that holds a value (`width`), the payload length a value takes
// (`length`), and how the payload is written and read. A STRING payload is the characters and
// a NUL, its length counting the NUL; a BUFFER payload is the bytes; the two time types are
// 8 bytes little-endian in every encoding. Reads take the payload length as the encoding
// recorded it; every caller has checked it against `width` and the end of the data first.
template <class T, class O>
struct Payload;

template <class O>
struct Payload<char, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::CHAR;
    static constexpr uint32_t width = 1;
    static uint32_t length(char) { return width; }
    static void write(char* p, char v) { *p = v; }
    static void read(const char* p, uint32_t, char& v) { v = *p; }
};

template <class O>
struct Payload<int, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT;
    static constexpr uint32_t width = 4;
    static uint32_t length(int) { return width; }
    static void write(char* p, int v) { O::set32(p, static_cast<uint32_t>(v)); }
    static void read(const char* p, uint32_t, int& v) { v = static_cast<int32_t>(O::get32(p)); }
};

template <class O>
struct Payload<int64_t, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT64;
    static constexpr uint32_t width = 8;
    static uint32_t length(int64_t) { return width; }
    static void write(char* p, int64_t v) { O::set64(p, static_cast<uint64_t>(v)); }
    static void read(const char* p, uint32_t, int64_t& v) { v = static_cast<int64_t>(O::get64(p)); }
};

template <class O>
struct Payload<float, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::FLOAT;
    static constexpr uint32_t width = 4;
    static uint32_t length(float) { return width; }
    static void write(char* p, float v) { O::setFloat(p, v); }
    static void read(const char* p, uint32_t, float& v) { v = O::getFloat(p); }
};

template <class O>
struct Payload<double, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DOUBLE;
    static constexpr uint32_t width = 8;
    static uint32_t length(double) { return width; }
    static void write(char* p, double v) { O::setDouble(p, v); }
    static void read(const char* p, uint32_t, double& v) { v = O::getDouble(p); }
};

// memmove() for a payload's bytes, inline for the short texts a quote mostly carries: every
// byte is loaded before the first is stored, so overlapping ranges copy as memmove copies them.
inline void moveBytes(char* to, const void* from, size_t n) {
    const char* src = static_cast<const char*>(from);
    if (n > 16) {
        std::memmove(to, src, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        const char first = src[0], middle = src[n / 2], last = src[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

template <class O>
struct Payload<MD_Message::String, O> {
    typedef MD_Message::String String;
    static constexpr DATATYPES::TypeID type = DATATYPES::STRING;
    static constexpr uint32_t width = 1;  // the NUL
    static uint32_t length(const String& v) { return uint32_t(v.size) + 1; }
    // Overlap-safe: an in-place update may be handed a view of this very payload.
    static void write(char* p, const String& v) {
        moveBytes(p, v.ptr, v.size);
        p[v.size] = '\0';
    }
    static void read(const char* p, uint32_t length, String& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(length - 1);
    }
};

template <class O>
struct Payload<MD_Message::Buffer, O> {
    typedef MD_Message::Buffer Buffer;
    static constexpr DATATYPES::TypeID type = DATATYPES::BUFFER;
    static constexpr uint32_t width = 0;
    static uint32_t length(const Buffer& v) { return v.size; }
    static void write(char* p, const Buffer& v) { moveBytes(p, v.ptr, v.size); }
    // A received buffer may be longer than a view can tell: its size is cut to 16 bits.
    static void read(const char* p, uint32_t length, Buffer& v) {
        v.ptr = p;
        v.size = static_cast<uint16_t>(length);
    }
};

template <class O>
struct Payload<MD_DateTime, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::DATETIME;
    static constexpr uint32_t width = 8;
    static uint32_t length(const MD_DateTime&) { return width; }
    static void write(char* p, const MD_DateTime& v) { MD_DateTime::serialize(p, v); }
    static void read(const char* p, uint32_t, MD_DateTime& v) { MD_DateTime::deserialize(v, p); }
};

template <class O>
struct Payload<MD_EpochNS, O> {
    static constexpr DATATYPES::TypeID type = DATATYPES::EPOCH_NSEC;
    static constexpr uint32_t width = 8;
    static uint32_t length(const MD_EpochNS&) { return width; }
    static void write(char* p, const MD_EpochNS& v) { setint64le(p, v.epoch_ns); }
    static void read(const char* p, uint32_t, MD_EpochNS& v) { v.epoch_ns = getint64le(p); }
};

// Calls `fn` with a view of a copy of the bytes `value` shows, alive for the call (any other
// value as it is).
template <class T, class Fn>
bool withCopiedView(const T& value, Fn&& fn) {
    if constexpr (is_view<T>) {
        std::string copy(static_cast<const char*>(value.ptr), value.size);
        T stable = value;
        stable.ptr = copy.data();
        return fn(stable);
    } else {
        return fn(value);
    }
}

// ---------------------------------------------------------------------------------------------
// EncodedMessage<E>: what the three encodings share (MD_EncodedMessage.h). Each encoding's source
// instantiates it explicitly, after its typed family.

// MD_Message's constructor has emptied the index: only the header is written.
template <class E>
EncodedMessage<E>::EncodedMessage(bool) : MD_Message() {
    writeHeader(E::HEADER);
}

template <class E>
EncodedMessage<E>::EncodedMessage(bool, const Allocator& allocator) : MD_Message(allocator) {
    writeHeader(E::HEADER);
}

template <class E>
EncodedMessage<E>::EncodedMessage(const EncodedMessage& src) : MD_Message() {
    EncodedMessage::clear();
    assignFrom(src);
}

template <class E>
EncodedMessage<E>::EncodedMessage(EncodedMessage&& src) : MD_Message() {
    EncodedMessage::clear();
    // As swap() does, without its protocol test: both are E, and E is not built yet.
    m_data.swap(src.m_data);
    m_pOffsets.swap(src.m_pOffsets);
}

template <class E>
EncodedMessage<E>::~EncodedMessage() = default;

template <class E>
EncodedMessage<E>& EncodedMessage<E>::operator=(const EncodedMessage& other) {
    assignFrom(other);
    return *this;
}

template <class E>
std::unique_ptr<MD_Message> EncodedMessage<E>::create() const {
    return std::make_unique<E>(true);
}

template <class E>
std::unique_ptr<MD_Message> EncodedMessage<E>::clone() const {
    return std::make_unique<E>(self());
}

// The new message takes this one's storage, and this one gets the new message's freshly reset
// storage: it stays a valid, empty message rather than one holding a recycled buffer and
// another message's index.
template <class E>
std::unique_ptr<MD_Message> EncodedMessage<E>::move() {
    auto taken = std::make_unique<E>(true);
    taken->swap(*this);
    return taken;
}

template <class E>
bool EncodedMessage<E>::getChar(FieldID id, char& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getInt(FieldID id, int& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getInt64(FieldID id, int64_t& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getFloat(FieldID id, float& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getDouble(FieldID id, double& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getString(FieldID id, String& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getBuffer(FieldID id, Buffer& v) const { return self().getHelper(id, v); }
template <class E>
bool EncodedMessage<E>::getDateTime(FieldID id, MD_DateTime& v) const {
    return self().getHelper(id, v);
}
template <class E>
bool EncodedMessage<E>::getEpochNS(FieldID id, MD_EpochNS& v) const {
    return self().getHelper(id, v);
}

// The id is looked up once for both questions an add asks: is the field present, and does the
// field map give it the value's type. It is resolved through the message's reference to the
// map, which its index is bound to: one load less on the way than through the index.
template <class E>
template <class T>
[[gnu::always_inline]] inline bool EncodedMessage<E>::addNew(FieldID id, const T& v) {
    const FIELDS::IdSlot slot = fmap.idSlot(id);
    size_t* const entry = m_pOffsets->entry(slot);
    if (entry && *entry != 0) return false;
    return self().addField(id, v, slot, entry);
}

template <class E>
bool EncodedMessage<E>::addChar(FieldID id, char v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addInt(FieldID id, int v) { return addNew(id, v); }
template <class E>
bool EncodedMessage<E>::addInt64(FieldID id, int64_t v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addFloat(FieldID id, float v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addDouble(FieldID id, double v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addString(FieldID id, String v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addBuffer(FieldID id, Buffer v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addDateTime(FieldID id, MD_DateTime v) {
    return addNew(id, v);
}
template <class E>
bool EncodedMessage<E>::addEpochNS(FieldID id, MD_EpochNS v) {
    return addNew(id, v);
}

template <class E>
bool EncodedMessage<E>::updateChar(FieldID id, char v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateInt(FieldID id, int v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateInt64(FieldID id, int64_t v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateFloat(FieldID id, float v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateDouble(FieldID id, double v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateString(FieldID id, String v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateBuffer(FieldID id, Buffer v) { return self().updateField(id, v); }
template <class E>
bool EncodedMessage<E>::updateDateTime(FieldID id, MD_DateTime v) {
    return self().updateField(id, v);
}
template <class E>
bool EncodedMessage<E>::updateEpochNS(FieldID id, MD_EpochNS v) {
    return self().updateField(id, v);
}

template <class E>
bool EncodedMessage<E>::erase(FieldID id) {
    return eraseField<E>(id);
}

template <class E>
bool EncodedMessage<E>::erase(const std::set<uint16_t>& ids) {
    return bulkErase<typename E::Field>(ids);
}

template <class E>
bool EncodedMessage<E>::erase(const std::vector<uint16_t>& ids) {
    return bulkErase<typename E::Field>(ids);
}

template <class E>
void EncodedMessage<E>::clear() {
    resetData(E::HEADER);
}

template <class E>
bool EncodedMessage<E>::setBinary(const unsigned char* bytes, uint32_t length) {
    return loadBytes<E>(bytes, length);
}

template <class E>
void EncodedMessage<E>::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const {
    collectFieldIds<E>(out);
}

template <class E>
typename EncodedMessage<E>::iterator EncodedMessage<E>::begin() const {
    return iterator(m_data->begin() + std::min<size_t>(E::DATA_START, m_data->size()));
}

template <class E>
typename EncodedMessage<E>::iterator EncodedMessage<E>::end() const {
    return iterator(m_data->end());
}

template <class E>
template <class T>
bool EncodedMessage<E>::replaceField(FieldID id, const T& value) {
    auto replace = [&](const T& v) {
        erase(id);
        return append(id, v);
    };
    return viewsOwnBytes(value) ? withCopiedView(value, replace) : replace(value);
}

}  // namespace MD
