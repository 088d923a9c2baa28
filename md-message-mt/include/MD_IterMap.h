#pragma once
// IterMap: the lean encoding. The message is the byte 0x01 (its protocol number) followed by
// the fields; a field is its id (16-bit little-endian) and its payload, with a length prefix
// only for the two variable-length types: 2 bytes for a STRING (characters + NUL), 4 bytes
// for a BUFFER. Every other field's payload length is its type's fixed width. No type travels:
// every field's type is the one the field map gives its id, so sender and receiver must share
// the field map; an id the map does not hold counts as a field of its 2 id bytes alone.
// Numbers are little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD_ByteOrder.h"
#include "MD_EncodedMessage.h"
#include "MD_Message.h"

namespace MD {

class IterMap : public EncodedMessage<IterMap> {
public:
    static constexpr size_t DATA_START = 1;
    // A STRING prefix is 16 bits and counts the NUL: at most 65534 characters.
    static constexpr uint32_t MAX_STRING_LENGTH = 65535;

    // A cursor over one field. It reads what it is pointed at without checks; the message
    // guarantees that every field it indexed lies whole inside its data.
    class Field {
    public:
        // Length-prefix width by type id: 2 for STRING, 4 for BUFFER, 0 for every other type.
        static const uint8_t size_lens[256];

        explicit Field(char* p = nullptr) : m_ptr(p) {}

        FieldID id() const { return getint16le(m_ptr); }
        // The field map's type for the id; 0 when the map does not hold it.
        TypeID type() const { return mappedType(MD_FieldMap::instance(), id()); }
        // The payload length: the prefix of a STRING (with its NUL) or a BUFFER, else the
        // type's fixed width (0 for an id the map does not hold).
        uint32_t size() const { return payload_length(type()); }
        char* data_ptr() const { return m_ptr + header_length(); }
        bool operator==(const Field& other) const { return m_ptr == other.m_ptr; }

        operator char() const { return data_ptr()[0]; }
        operator int() const { return static_cast<int32_t>(getint32le(data_ptr())); }
        operator long() const { return static_cast<int64_t>(getint64le(data_ptr())); }
        operator float() const { return getfloatle(data_ptr()); }
        operator double() const { return getdoublele(data_ptr()); }
        operator String() const { return String{data_ptr(), static_cast<uint16_t>(size() - 1)}; }
        operator Buffer() const { return Buffer{data_ptr(), static_cast<uint16_t>(size())}; }
        operator MD_EpochNS() const { return MD_EpochNS{getint64le(data_ptr())}; }

    private:
        friend class IterMap;
        friend class MD_Message;
        friend class MD_MsgIterator<IterMap>;

        uint8_t size_len() const { return size_lens[type()]; }
        size_t header_length() const { return 2 + size_len(); }
        char* ptr() const { return m_ptr; }
        char* id_ptr() const { return m_ptr; }
        char* size_ptr() const { return m_ptr + 2; }
        char* next_ptr() const { return data_ptr() + size(); }
        bool isValid() const { return m_ptr != nullptr; }
        void next() { m_ptr = next_ptr(); }

        uint32_t payload_length(TypeID t) const {
            if (t == DATATYPES::STRING) return getint16le(size_ptr());
            if (t == DATATYPES::BUFFER) return getint32le(size_ptr());
            return t < sizeof DATATYPES::length ? DATATYPES::length[t] : 0;
        }
        // The bounds the shared walks check before trusting a received field: the id first,
        // then the prefix its type calls for, never a byte at or past `end`.
        bool header_within(const char* end) const {
            const ptrdiff_t left = end - m_ptr;
            return left >= 2 && header_within(end, type());
        }
        uint64_t length() const { return length(type()); }
        bool payload_fits_type() const { return payload_fits_type(type()); }

        // The same with the field map's type of id() at hand (`mapped`, 0 when the map does
        // not hold the id), so that an indexing walk looks each id up once rather than for
        // every question it asks.
        bool header_within(const char* end, TypeID mapped) const {
            const ptrdiff_t left = end - m_ptr;
            return left >= 2 && left >= ptrdiff_t(2 + size_lens[mapped]);
        }
        uint64_t length(TypeID mapped) const {
            return 2 + uint64_t(size_lens[mapped]) + payload_length(mapped);
        }
        // A STRING holds at least its NUL; every other length is right by construction.
        bool payload_fits_type(TypeID mapped) const {
            return mapped != DATATYPES::STRING || getint16le(size_ptr()) >= 1;
        }
        TypeID index_type(TypeID mapped) const { return mapped; }

        char* m_ptr;
    };

    // Empty message, with or without an allocator (MD_EncodedMessage.h).
    using EncodedMessage::EncodedMessage;
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    IterMap(const unsigned char* ptr, uint32_t size) : IterMap(ptr, size, DEFAULT_ALLOCATOR) {}
    IterMap(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
        : EncodedMessage(allocator, StorageOnly{}) {
        if (!setBinary(ptr, size)) clear();
    }
    // Empty message on the allocator's pools.
    explicit IterMap(const Allocator& allocator) : EncodedMessage(true, allocator) {}
    IterMap(const IterMap& src) = default;
    IterMap(IterMap&& src) = default;
    IterMap& operator=(const IterMap& other) = default;

    MsgProtocol protocol() const override { return PROTOCOLS::ITERMAP; }
    // The type is the field map's, the size the payload length (a STRING's counts its NUL).
    const unsigned char* getDataPtr(FieldID id, TypeID& type, int& size) const override;

private:
    friend class EncodedMessage<IterMap>;

    // The byte 0x01, the protocol number.
    static const char HEADER[DATA_START];

    template <class T>
    bool getHelper(FieldID id, T& value) const;
    // An append; `slot` is the field map's compact id and type of `id`, `entry` the index's
    // entry for it (Optimizer::entry(), empty or null).
    template <class T>
    bool addField(FieldID id, const T& value, FIELDS::IdSlot slot, size_t* entry);
    // addField when the append cannot be made in the room the buffer and index have: every
    // check again, with its diagnostics.
    template <class T>
    bool addChecked(FieldID id, T value, FIELDS::IdSlot slot);
    // addField of a copy of a view of this message's own bytes.
    template <class T>
    bool addCopied(FieldID id, const T& value, FIELDS::IdSlot slot);
    // In place when the payload length is kept; otherwise the field moves to the end. A
    // refused value leaves the message as it was.
    template <class T>
    bool updateField(FieldID id, const T& value);
    // Whether an append of the value would be taken, with the diagnostics of a refusal.
    template <class T>
    bool acceptable(FieldID id, const T& value, uint64_t payload) const {
        return acceptable(id, mappedType(fmap, id), value, payload);
    }
    // The same with the field map's type of `id` at hand (0 when the map does not hold it).
    template <class T>
    bool acceptable(FieldID id, TypeID mapped, const T& value, uint64_t payload) const;
};

extern template class EncodedMessage<IterMap>;

}  // namespace MD
