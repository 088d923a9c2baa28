#pragma once
// mInt: the compact encoding, and the one the replay server writes. The message is the byte
// 0x06 (its protocol number) followed by the fields; a field is its id (16-bit little-endian),
// a one-byte payload size and the payload. No type travels: every field's type is the one the
// field map gives its id, so sender and receiver must share the field map. Numbers are
// little-endian; an INT takes 1, 2 or 4 bytes by value, and strings and buffers hold at most
// 255 bytes (a string's size counts its NUL).

#include <array>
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

// The smallest mInt payload by type id: the type's width, 1 for INT (1, 2 or 4 bytes) and for
// STRING (its NUL), 0 for a type without a fixed width.
inline constexpr std::array<uint8_t, 256> mint_min_payload = [] {
    std::array<uint8_t, 256> size{};
    for (size_t t = 0; t < sizeof DATATYPES::length; ++t) size[t] = DATATYPES::length[t];
    size[DATATYPES::INT] = 1;
    size[DATATYPES::STRING] = 1;
    return size;
}();

class mInt : public EncodedMessage<mInt> {
public:
    static constexpr size_t DATA_START = 1;
    // The largest payload a one-byte size can announce.
    static constexpr uint32_t MAX_LENGTH = 255;

    // A cursor over one field. It reads what it is pointed at without checks; the message
    // guarantees that every field it indexed lies whole inside its data and that its payload
    // holds a value of the field's type.
    class Field {
    public:
        static constexpr size_t HEADER_LENGTH = 3;

        explicit Field(char* p = nullptr) : m_ptr(p) {}

        FieldID id() const { return getint16le(m_ptr); }
        // The field map's type for the id; 0 when the map does not know it.
        TypeID type() const { return mappedType(MD_FieldMap::instance(), id()); }
        uint8_t size() const { return static_cast<uint8_t>(m_ptr[2]); }
        char* data_ptr() const { return m_ptr + HEADER_LENGTH; }
        static constexpr size_t header_length() { return HEADER_LENGTH; }
        void next() { m_ptr = data_ptr() + size(); }
        bool isValid() const { return m_ptr != nullptr; }
        char* ptr() const { return m_ptr; }

        // The bounds the shared walks check before trusting a received field.
        bool header_within(const char* end) const { return end - m_ptr >= ptrdiff_t(HEADER_LENGTH); }
        uint64_t length() const { return HEADER_LENGTH + uint64_t(size()); }
        bool payload_fits_type() const { return fits(type(), size()); }
        // The same with the field map's type of id() at hand (`mapped`, 0 when the map does
        // not hold the id), so that an indexing walk looks each id up once.
        bool header_within(const char* end, TypeID) const { return header_within(end); }
        uint64_t length(TypeID) const { return length(); }
        bool payload_fits_type(TypeID mapped) const { return fits(mapped, size()); }
        TypeID index_type(TypeID mapped) const { return mapped; }

        // Whether a payload of `size` bytes holds a value of type `t`. An INT travels in 1, 2
        // or 4 bytes and is read as 4 from any other size, so 3 is refused; a STRING needs at
        // least its NUL; other fixed-width types need their width.
        // One table load and one compare instead of a branch per type: the indexing walk asks
        // it of every received field.
        static bool fits(TypeID t, uint32_t size) {
            return size >= mint_min_payload[t] && (t != DATATYPES::INT || size != 3);
        }

        operator char() const { return data_ptr()[0]; }
        operator int() const {
            switch (size()) {
                case 1: return static_cast<int8_t>(data_ptr()[0]);
                case 2: return static_cast<int16_t>(getint16le(data_ptr()));
                default: return static_cast<int32_t>(getint32le(data_ptr()));
            }
        }
        operator long() const { return static_cast<int64_t>(getint64le(data_ptr())); }
        operator float() const { return getfloatle(data_ptr()); }
        operator double() const { return getdoublele(data_ptr()); }
        operator String() const { return String{data_ptr(), static_cast<uint16_t>(size() - 1)}; }
        operator Buffer() const { return Buffer{data_ptr(), size()}; }
        operator MD_EpochNS() const { return MD_EpochNS{getint64le(data_ptr())}; }

    private:
        char* m_ptr;
    };

    // Empty message, with or without an allocator (MD_EncodedMessage.h).
    using EncodedMessage::EncodedMessage;
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    mInt(const unsigned char* ptr, uint32_t size) : mInt(ptr, size, DEFAULT_ALLOCATOR) {}
    mInt(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
        : EncodedMessage(allocator, StorageOnly{}) {
        if (!setBinary(ptr, size)) clear();
    }
    // Empty message on the allocator's pools.
    explicit mInt(const Allocator& allocator) : EncodedMessage(true, allocator) {}
    mInt(const mInt& src) = default;
    mInt(mInt&& src) = default;
    mInt& operator=(const mInt& other) = default;

    MsgProtocol protocol() const override { return PROTOCOLS::MINT; }
    // The type is the field map's; throws std::domain_error only for an indexed id that a
    // reloaded field map no longer holds.
    const unsigned char* getDataPtr(FieldID id, TypeID& type, int& size) const override;

private:
    friend class EncodedMessage<mInt>;

    // The byte 0x06, the protocol number.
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
    // In place when the stored size equals the new value's (an INT: when it is stored in 4
    // bytes); otherwise the field moves to the end. A refused value leaves the message as it
    // was.
    template <class T>
    bool updateField(FieldID id, const T& value);
    // Whether an append of the value would be taken, with the diagnostics of a refusal.
    template <class T>
    bool acceptable(FieldID id, const T& value, uint32_t payload) const {
        return acceptable(id, mappedType(fmap, id), value, payload);
    }
    // The same with the field map's type of `id` at hand (0 when the map does not hold it).
    template <class T>
    bool acceptable(FieldID id, TypeID mapped, const T& value, uint32_t payload) const;
};

extern template class EncodedMessage<mInt>;

}  // namespace MD
