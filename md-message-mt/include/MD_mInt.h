#pragma once
// mInt: the compact encoding, and the one the replay server writes. The message is the byte
// 0x06 (its protocol number) followed by the fields; a field is its id (16-bit little-endian),
// a one-byte payload size and the payload. No type travels: every field's type is the one the
// field map gives its id, so sender and receiver must share the field map. Numbers are
// little-endian; an INT takes 1, 2 or 4 bytes by value, and strings and buffers hold at most
// 255 bytes (a string's size counts its NUL).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD_ByteOrder.h"
#include "MD_Message.h"

namespace MD {

class mInt : public MD_Message {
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
        static bool fits(TypeID t, uint32_t size) {
            if (t == DATATYPES::INT) return size == 1 || size == 2 || size >= 4;
            if (t == DATATYPES::STRING) return size >= 1;
            return t >= sizeof DATATYPES::length || size >= DATATYPES::length[t];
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
        operator float() const {
            uint32_t bits = getint32le(data_ptr());
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        operator double() const {
            uint64_t bits = getint64le(data_ptr());
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        operator String() const { return String{data_ptr(), static_cast<uint16_t>(size() - 1)}; }
        operator Buffer() const { return Buffer{data_ptr(), size()}; }
        operator MD_EpochNS() const { return MD_EpochNS{getint64le(data_ptr())}; }

    private:
        char* m_ptr;
    };

    typedef MD_MsgIterator<mInt> iterator;

    // Empty message (the byte 0x06 alone). `opt` has no effect; it is kept for callers that
    // pass it.
    explicit mInt(bool opt);
    mInt(bool opt, const Allocator& allocator);
    // Empty message on the allocator's pools.
    explicit mInt(const Allocator& allocator);
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    mInt(const unsigned char* ptr, uint32_t size);
    mInt(const unsigned char* ptr, uint32_t size, const Allocator& allocator);
    // Storage from the default pools, then a copy of `src`.
    mInt(const mInt& src);
    // Storage from the default pools, then exchanged: `src` is left an empty message.
    mInt(mInt&& src);
    ~mInt() override;

    mInt& operator=(const mInt& other);

    using MD_Message::addString;
    using MD_Message::getString;
    using MD_Message::updateString;

    MsgProtocol protocol() const override { return PROTOCOLS::MINT; }
    // The type is the field map's; throws std::domain_error only for an indexed id that a
    // reloaded field map no longer holds.
    const unsigned char* getDataPtr(FieldID id, TypeID& type, int& size) const override;
    std::unique_ptr<MD_Message> create() const override;
    std::unique_ptr<MD_Message> clone() const override;
    // The new message takes this one's storage; this one is left an empty message.
    std::unique_ptr<MD_Message> move() override;

    bool getChar(FieldID id, char& value) const override;
    bool getInt(FieldID id, int& value) const override;
    bool getInt64(FieldID id, int64_t& value) const override;
    bool getFloat(FieldID id, float& value) const override;
    bool getDouble(FieldID id, double& value) const override;
    bool getString(FieldID id, String& value) const override;
    bool getBuffer(FieldID id, Buffer& value) const override;
    bool getDateTime(FieldID id, MD_DateTime& value) const override;
    bool getEpochNS(FieldID id, MD_EpochNS& value) const override;

    bool addChar(FieldID id, char value) override;
    bool addInt(FieldID id, int value) override;
    bool addInt64(FieldID id, int64_t value) override;
    bool addFloat(FieldID id, float value) override;
    bool addDouble(FieldID id, double value) override;
    bool addString(FieldID id, String value) override;
    bool addBuffer(FieldID id, Buffer value) override;
    bool addDateTime(FieldID id, MD_DateTime value) override;
    bool addEpochNS(FieldID id, MD_EpochNS value) override;

    // In place when the stored size equals the new value's (an INT: when it is stored in 4
    // bytes); otherwise the field moves to the end. A refused value leaves the message as it
    // was.
    bool updateChar(FieldID id, char value) override;
    bool updateInt(FieldID id, int value) override;
    bool updateInt64(FieldID id, int64_t value) override;
    bool updateFloat(FieldID id, float value) override;
    bool updateDouble(FieldID id, double value) override;
    bool updateString(FieldID id, String value) override;
    bool updateBuffer(FieldID id, Buffer value) override;
    bool updateDateTime(FieldID id, MD_DateTime value) override;
    bool updateEpochNS(FieldID id, MD_EpochNS value) override;

    bool erase(FieldID id) override;
    bool erase(const std::set<uint16_t>& ids) override;
    bool erase(const std::vector<uint16_t>& ids) override;
    void clear() override;
    bool empty() const override { return getSize() <= DATA_START; }
    bool exists(FieldID id) const override { return m_pOffsets->get(id) != 0; }
    const unsigned char* getBinary() const override {
        return reinterpret_cast<const unsigned char*>(m_data->begin());
    }
    bool setBinary(const unsigned char* bytes, uint32_t length) override;
    uint32_t getSize() const override { return static_cast<uint32_t>(m_data->size()); }

    // The raw fields, from the first field to the end of the data.
    iterator begin() const;
    iterator end() const;

private:
    void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const override;

    template <class T>
    bool getHelper(FieldID id, T& value) const;
    template <class T>
    bool addField(FieldID id, const T& value);
    template <class T>
    bool updateField(FieldID id, const T& value);
    // Whether an append of the value would be taken, with the diagnostics of a refusal.
    template <class T>
    bool acceptable(FieldID id, const T& value, uint32_t payload) const;
};

}  // namespace MD
