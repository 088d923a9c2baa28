#pragma once
// The part of an encoding that is the same in all three (MsgT, mInt, IterMap), written once over
// the encoding E: construction, copying and moving, the nine typed getters, adds and updates of
// MD_Message forwarded to E's own typed family, erase, clear, setBinary, the field-id walk and
// the raw field iterator. It adds no data member and no virtual function, so every encoding
// keeps MD_Message's layout and virtual-table order.
//
// What E provides (it befriends EncodedMessage<E>):
//   DATA_START                      the header length, the offset of the first field
//   HEADER[DATA_START]              the header bytes an empty message holds
//   Field                           the field cursor (see MD_MessageTemplates.h)
//   getHelper<T>, addField<T>, updateField<T>
//                                   the typed family, for the nine accessor types T
// Each encoding's source defines its typed family and instantiates EncodedMessage<E>
// explicitly; every other file sees the declarations below and links to that instance.
// The constructors here run before E is built, so they call no virtual function; E's own
// constructors from received bytes load them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD_Message.h"

namespace MD {

template <class E>
class EncodedMessage : public MD_Message {
public:
    typedef MD_MsgIterator<E> iterator;

    // Empty message (the encoding's header alone). `opt` has no effect; it is kept for callers
    // that pass it. The first form uses the default pools.
    explicit EncodedMessage(bool opt);
    EncodedMessage(bool opt, const Allocator& allocator);
    // Storage from the default pools, then a copy of `src`.
    EncodedMessage(const EncodedMessage& src);
    // Storage from the default pools, then exchanged: `src` is left an empty message.
    EncodedMessage(EncodedMessage&& src);
    ~EncodedMessage() override;

    // A copy of the bytes and of the offset index; nothing is indexed again.
    EncodedMessage& operator=(const EncodedMessage& other);

    using MD_Message::addString;
    using MD_Message::getString;
    using MD_Message::updateString;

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

    // False, with nothing printed, when the id is present.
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
    bool empty() const override { return getSize() <= E::DATA_START; }
    bool exists(FieldID id) const override { return m_pOffsets->get(id) != 0; }
    const unsigned char* getBinary() const override {
        return reinterpret_cast<const unsigned char*>(m_data->begin());
    }
    bool setBinary(const unsigned char* bytes, uint32_t length) override;
    uint32_t getSize() const override { return static_cast<uint32_t>(m_data->size()); }

    // The raw fields, from the first field to the end of the data.
    iterator begin() const;
    iterator end() const;

protected:
    struct StorageOnly {};
    // Storage from the allocator's pools, nothing written: for E's constructors from received
    // bytes, which load them in E's own body, since a load that cuts bad fields prints the
    // message through E's virtual functions.
    EncodedMessage(const Allocator& allocator, StorageOnly) : MD_Message(allocator) {}

    // An update that changes the field's length: the field is erased and appended anew at
    // the end (E::addField). A view of this message's own bytes is copied out first, since
    // the erase moves them.
    template <class T>
    bool replaceField(FieldID id, const T& value);

    // An append of `id` by E::addField; `slot` is the field map's compact id and type of `id`.
    template <class T>
    bool append(FieldID id, const T& value, FIELDS::IdSlot slot) {
        return self().addField(id, value, slot, m_pOffsets->entry(slot));
    }
    template <class T>
    bool append(FieldID id, const T& value) { return append(id, value, fmap.idSlot(id)); }

private:
    // An add of a field that is not present yet (false, nothing printed, when it is).
    template <class T>
    bool addNew(FieldID id, const T& value);

    void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const override;

    E& self() { return static_cast<E&>(*this); }
    const E& self() const { return static_cast<const E&>(*this); }
};

}  // namespace MD
