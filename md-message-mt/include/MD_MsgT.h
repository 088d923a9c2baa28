#pragma once
// MsgT: the self-describing encoding. The message opens with the magic "QVD1" (its first
// byte, 0x51 = 81, is the protocol number); every field then carries its id (16-bit
// big-endian), a zero byte, its type id and its payload size (32-bit big-endian) before the
// payload. Numbers are big-endian except the two time types, which are little-endian.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD_ByteOrder.h"
#include "MD_EncodedMessage.h"
#include "MD_Message.h"

namespace MD {

class MsgT : public EncodedMessage<MsgT> {
public:
    static constexpr size_t DATA_START = 4;

    // A cursor over one field. It reads what it is pointed at without checks; the message
    // guarantees that every field it indexed lies whole inside its data.
    class Field {
    public:
        static constexpr size_t HEADER_LENGTH = 8;

        explicit Field(char* p = nullptr) : m_ptr(p) {}

        FieldID id() const { return getint16be(m_ptr); }
        TypeID type() const { return static_cast<TypeID>(m_ptr[3]); }
        uint32_t size() const { return getint32be(m_ptr + 4); }
        char* data_ptr() const { return m_ptr + HEADER_LENGTH; }
        static constexpr size_t header_length() { return HEADER_LENGTH; }
        void next() { m_ptr = data_ptr() + size(); }
        bool isValid() const { return m_ptr != nullptr; }
        char* ptr() const { return m_ptr; }

        // The bounds the shared walks check before trusting a received field.
        bool header_within(const char* end) const { return end - m_ptr >= ptrdiff_t(HEADER_LENGTH); }
        uint64_t length() const { return HEADER_LENGTH + uint64_t(size()); }
        bool payload_fits_type() const {
            const TypeID t = type();
            if (t == DATATYPES::STRING) return size() >= 1;  // at least the NUL
            return t >= sizeof DATATYPES::length || size() >= DATATYPES::length[t];
        }
        // The same with the field map's type of id() at hand, as the shared indexing walk
        // asks them; the type travels here, so the map's type changes none of them.
        bool header_within(const char* end, TypeID) const { return header_within(end); }
        uint64_t length(TypeID) const { return length(); }
        bool payload_fits_type(TypeID) const { return payload_fits_type(); }
        TypeID index_type(TypeID) const { return type(); }

        operator char() const { return data_ptr()[0]; }
        operator int() const { return static_cast<int32_t>(getint32be(data_ptr())); }
        operator long() const { return static_cast<int64_t>(getint64be(data_ptr())); }
        operator float() const { return getfloatbe(data_ptr()); }
        operator double() const { return getdoublebe(data_ptr()); }
        operator String() const { return String{data_ptr(), static_cast<uint16_t>(size() - 1)}; }
        operator Buffer() const { return Buffer{data_ptr(), static_cast<uint16_t>(size())}; }
        operator MD_EpochNS() const { return MD_EpochNS{getint64le(data_ptr())}; }

    private:
        char* m_ptr;
    };

    // Empty message, with or without an allocator (MD_EncodedMessage.h).
    using EncodedMessage::EncodedMessage;
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    MsgT(const unsigned char* ptr, uint32_t size) : MsgT(ptr, size, DEFAULT_ALLOCATOR) {}
    MsgT(const unsigned char* ptr, uint32_t size, const Allocator& allocator)
        : EncodedMessage(allocator, StorageOnly{}) {
        if (!setBinary(ptr, size)) clear();
    }
    MsgT(const MsgT& src) = default;
    MsgT(MsgT&& src) = default;
    MsgT& operator=(const MsgT& other) = default;

    MsgProtocol protocol() const override { return PROTOCOLS::MSGT; }
    const unsigned char* getDataPtr(FieldID id, TypeID& type, int& size) const override;

private:
    friend class EncodedMessage<MsgT>;

    // "QVD1"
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
    template <class T>
    bool updateField(FieldID id, const T& value);
};

extern template class EncodedMessage<MsgT>;

}  // namespace MD
