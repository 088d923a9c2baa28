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
#include "MD_Message.h"

namespace MD {

class IterMap : public MD_Message {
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

    typedef MD_MsgIterator<IterMap> iterator;

    // Empty message (the byte 0x01 alone). `opt` has no effect; it is kept for callers that
    // pass it.
    explicit IterMap(bool opt);
    IterMap(bool opt, const Allocator& allocator);
    // Empty message on the allocator's pools.
    explicit IterMap(const Allocator& allocator);
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    IterMap(const unsigned char* ptr, uint32_t size);
    IterMap(const unsigned char* ptr, uint32_t size, const Allocator& allocator);
    // Storage from the default pools, then a copy of `src`.
    IterMap(const IterMap& src);
    // Storage from the default pools, then exchanged: `src` is left an empty message.
    IterMap(IterMap&& src);
    ~IterMap() override;

    IterMap& operator=(const IterMap& other);

    using MD_Message::addString;
    using MD_Message::getString;
    using MD_Message::updateString;

    MsgProtocol protocol() const override { return PROTOCOLS::ITERMAP; }
    // The type is the field map's, the size the payload length (a STRING's counts its NUL).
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

    // In place when the payload length is kept; otherwise the field moves to the end. A
    // refused value leaves the message as it was.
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
    bool acceptable(FieldID id, const T& value, uint64_t payload) const;
};

}  // namespace MD
