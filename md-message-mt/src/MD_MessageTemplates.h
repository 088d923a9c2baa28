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

#include "MD_Message.h"

namespace MD {

template <class F>
void MD_Message::optimize(char* position) {
    // One report counter per encoding and process.
    static std::atomic<int> printnum{0};

    MsgData& data = *m_data;
    Optimizer& index = *m_pOffsets;
    size_t pos = static_cast<size_t>(position - data.begin());
    bool cut = false;
    while (pos < data.size()) {
        char* start = data.begin() + pos;
        const char* end = data.end();
        const uint64_t left = static_cast<uint64_t>(end - start);
        F field(start);
        const FIELDS::field_rec* rec = left >= sizeof(FieldID) ? index.find(field.id()) : nullptr;
        const TypeID mapped = rec ? rec->type : TypeID(0);
        if (left >= sizeof(FieldID) && field.header_within(end, mapped)) {
            const uint64_t length = field.length(mapped);
            if (length <= left && rec && field.payload_fits_type(mapped) &&
                field.index_type(mapped) == mapped && index.set(*rec, pos)) {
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

template <class E>
char* MD_Message::appendRoom(FieldID id, TypeID type, size_t length) {
    // A message cut shorter than its header gets its header back before it takes fields.
    if (m_data->size() < E::DATA_START) clear();

    const size_t offset = m_data->size();
    const size_t total = offset + length;
    m_data->reserve(total);  // may throw; nothing has changed yet
    if (!m_pOffsets->set(id, type, offset)) return nullptr;
    m_data->resize(total);
    return m_data->begin() + offset;
}

// The accessor types that are views of bytes held elsewhere.
template <class T>
constexpr bool is_view = std::is_same_v<T, MD_Message::String> || std::is_same_v<T, MD_Message::Buffer>;

template <class T>
bool MD_Message::viewsOwnBytes(const T& value) const {
    if constexpr (is_view<T>) {
        return value.size && inBuffer(value.ptr);
    } else {
        return false;
    }
}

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

// The new message takes the storage of `source`, which gets the new message's freshly reset
// storage: it stays a valid, empty message rather than one holding a recycled buffer and
// another message's index.
template <class E>
std::unique_ptr<MD_Message> takeStorage(E& source) {
    auto taken = std::make_unique<E>(true);
    taken->swap(source);
    return taken;
}

}  // namespace MD
