#include "MD_MsgT.h"


#include "MD_MessageTemplates.h"

namespace MD {

namespace {

// A MsgT payload: numbers big-endian, the two time types little-endian.
template <class T>
using Codec = Payload<T, BigEndian>;

}  // namespace

const char MsgT::HEADER[MsgT::DATA_START] = {0x51, 0x56, 0x44, 0x31};  // "QVD1"

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool MsgT::getHelper(FieldID id, T& value) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return false;
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (field.type() == Codec<T>::type && start + field.length() <= m_data->size() &&
        field.size() >= Codec<T>::width) {
        Codec<T>::read(field.data_ptr(), field.size(), value);
        return true;
    }
    return refuse("MsgT Error: Attempting to GET a field of incorrect type!", field.id(),
                  field.type(), field.size());
}

// Inlined into each add of MD_Message's interface, so that the checks the add made already
// (the id's entry, its type) are not made again. The usual add (the field map's type, room in
// the buffer and the index) makes each check once and no call; anything else goes to
// addChecked().
template <class T>
[[gnu::always_inline]] inline bool MsgT::addField(FieldID id, const T& value, FIELDS::IdSlot slot,
                                                  size_t* entry) {
    bool viewable = true;
    if constexpr (is_view<T>) viewable = value.ptr || !value.size;
    if (slot.type == Codec<T>::type && viewable) {
        const uint32_t payload = Codec<T>::length(value);
        if (char* p = appendInPlace<MsgT>(slot, entry, Field::HEADER_LENGTH + size_t(payload), value)) {
            setint16be(p, id);
            p[2] = 0;
            p[3] = static_cast<char>(Codec<T>::type);
            setint32be(p + 4, payload);
            Codec<T>::write(p + Field::HEADER_LENGTH, value);
            return true;
        }
    }
    return addChecked(id, value, slot);
}

template <class T>
[[gnu::noinline]] bool MsgT::addChecked(FieldID id, T value, FIELDS::IdSlot slot) {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return addCopied(id, value, slot);

    const uint64_t payload = Codec<T>::length(value);
    char* p = appendRoom<MsgT>(slot, Codec<T>::type,
                               Field::HEADER_LENGTH + static_cast<size_t>(payload));
    if (!p)
        return refuse("MsgT Error: Attempting to ADD a field with incorrect id or type!", id,
                      Codec<T>::type, payload);
    setint16be(p, id);
    p[2] = 0;
    p[3] = static_cast<char>(Codec<T>::type);
    setint32be(p + 4, static_cast<uint32_t>(payload));
    Codec<T>::write(p + Field::HEADER_LENGTH, value);
    return true;
}

// The rare add of a view of this message's own bytes, out of line so that the usual add
// stays small.
template <class T>
[[gnu::noinline]] bool MsgT::addCopied(FieldID id, const T& value, FIELDS::IdSlot slot) {
    return withCopiedView(value, [&](const T& v) { return append(id, v, slot); });
}

template <class T>
bool MsgT::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return append(id, value);
    const uint64_t payload = Codec<T>::length(value);
    if (field.type() != Codec<T>::type)
        return refuse("MsgT Error: Attempting to UPDATE a field with an incorrect type!", id,
                      field.type(), payload);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("MsgT Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    if (field.size() == payload) {
        Codec<T>::write(field.data_ptr(), value);
        return true;
    }
    return replaceField(id, value);
}

const unsigned char* MsgT::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = field.type();
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

template class EncodedMessage<MsgT>;

}  // namespace MD
