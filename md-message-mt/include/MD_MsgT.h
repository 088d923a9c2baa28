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
#include "MD_Message.h"

namespace MD {

class MsgT : public MD_Message {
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
        operator float() const {
            uint32_t bits = getint32be(data_ptr());
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        operator double() const {
            uint64_t bits = getint64be(data_ptr());
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        operator String() const { return String{data_ptr(), static_cast<uint16_t>(size() - 1)}; }
        operator Buffer() const { return Buffer{data_ptr(), static_cast<uint16_t>(size())}; }
        operator MD_EpochNS() const { return MD_EpochNS{getint64le(data_ptr())}; }

    private:
        char* m_ptr;
    };

    typedef MD_MsgIterator<MsgT> iterator;

    // Empty message ("QVD1" alone). `opt` has no effect; it is kept for callers that pass it.
    explicit MsgT(bool opt);
    MsgT(bool opt, const Allocator& allocator);
    // A copy of `size` received bytes, indexed; fields the index refuses are cut out.
    MsgT(const unsigned char* ptr, uint32_t size);
    MsgT(const unsigned char* ptr, uint32_t size, const Allocator& allocator);
    // Storage from the default pools, then a copy of `src`.
    MsgT(const MsgT& src);
    // Storage from the default pools, then exchanged: `src` is left an empty message.
    MsgT(MsgT&& src);
    ~MsgT() override;

    MsgT& operator=(const MsgT& other);

    using MD_Message::addString;
    using MD_Message::getString;
    using MD_Message::updateString;

    MsgProtocol protocol() const override { return PROTOCOLS::MSGT; }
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

};

}  // namespace MD
