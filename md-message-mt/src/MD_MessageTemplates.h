#pragma once
// The walks over an encoded buffer that every encoding shares, written once over the
// encoding's field cursor F. Only the encodings' sources include this.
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
#include <functional>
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

template <class F, class It>
bool MD_Message::bulkErase(It first, It last, size_t count) {
    if (first == last || count == 0) return true;
    if (empty()) return false;

    char* const base = m_data->begin();
    std::vector<FieldOffsetPair<F>> pairs;
    pairs.reserve(count);
    for (; first != last; ++first) {
        size_t offset = m_pOffsets->get(*first);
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

}  // namespace MD
