#include "MD_IterMap.h"

#include <string>
#include <type_traits>

#include "MD_MessageTemplates.h"

namespace MD {

const uint8_t IterMap::Field::size_lens[256] = {
    0, 0, 0, 0, 0, 0, 2 /* STRING */, 0, 0, 0, 0, 0, 0, 0, 4 /* BUFFER */};

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;

// An IterMap payload: numbers little-endian. Only STRING and BUFFER have a length prefix in
// front of it: 2 bytes counting the characters and the NUL, and 4 bytes.
template <class T>
struct Codec : Payload<T, LittleEndian> {
    static constexpr size_t prefix = 0;
    static void write_prefix(char*, const T&) {}
};

template <>
struct Codec<String> : Payload<String, LittleEndian> {
    static constexpr size_t prefix = 2;
    static void write_prefix(char* p, const String& v) {
        setint16le(p, static_cast<uint16_t>(v.size + 1));
    }
};

template <>
struct Codec<Buffer> : Payload<Buffer, LittleEndian> {
    static constexpr size_t prefix = 4;
    static void write_prefix(char* p, const Buffer& v) { setint32le(p, v.size); }
};

}  // namespace

const char IterMap::HEADER[IterMap::DATA_START] = {0x01};

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool IterMap::getHelper(FieldID id, T& value) const {
    FIELDS::IdSlot slot;
    Field field = getField<Field>(id, slot);
    if (!field.isValid()) return false;
    // The type decides the field's layout: taken from the entry that found the field, not
    // looked up again by every accessor. Once it is T's, the prefix is T's and a fixed-width
    // payload is T's width, so only a text or bytes read their length from the field.
    const TypeID type = slot.type;
    if (type == Codec<T>::type) {
        constexpr size_t header = 2 + Codec<T>::prefix;
        uint32_t payload = Codec<T>::width;
        if constexpr (is_view<T>) payload = field.payload_length(type);
        const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
        if (start + header + payload <= m_data->size() && payload >= Codec<T>::width) {
            Codec<T>::read(field.ptr() + header, payload, value);
            return true;
        }
    }
    return refuse("IterMap Error: Attempting to GET a field of incorrect type OR overflow error",
                  field.id(), type, field.payload_length(type));
}

template <class T>
bool IterMap::acceptable(FieldID id, TypeID mapped, const T& value, uint64_t payload) const {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("IterMap Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, payload);
    }
    if (mapped != Codec<T>::type)
        return refuse("IterMap Error: Attempting to ADD a field with incorrect id or type", id,
                      Codec<T>::type, payload);
    if constexpr (std::is_same_v<T, String>) {
        // A prefix that wrapped would make every field behind this one unreadable.
        if (payload > MAX_STRING_LENGTH) {
            diagnose("IterMap Error: Attempting to ADD field of length " + std::to_string(payload) +
                     " which is > max length " + std::to_string(MAX_STRING_LENGTH));
            return false;
        }
    }
    return true;
}

// Inlined into each add of MD_Message's interface, so that the checks the add made already
// (the id's entry, its type) are not made again. The usual add (the field map's type, a
// text within its prefix, room in the buffer and the index) makes each check once and no
// call; anything else goes to addChecked().
template <class T>
[[gnu::always_inline]] inline bool IterMap::addField(FieldID id, const T& value, FIELDS::IdSlot slot,
                                                  size_t* entry) {
    const uint32_t payload = Codec<T>::length(value);
    bool viewable = true;
    if constexpr (is_view<T>) viewable = value.ptr || !value.size;
    if constexpr (std::is_same_v<T, String>) viewable = viewable && payload <= MAX_STRING_LENGTH;
    if (slot.type == Codec<T>::type && viewable) {
        if (char* p = appendInPlace<IterMap>(slot, entry, 2 + Codec<T>::prefix + payload, value)) {
            setint16le(p, id);
            Codec<T>::write_prefix(p + 2, value);
            Codec<T>::write(p + 2 + Codec<T>::prefix, value);
            return true;
        }
    }
    return addChecked(id, value, slot);
}

template <class T>
[[gnu::noinline]] bool IterMap::addChecked(FieldID id, T value, FIELDS::IdSlot slot) {
    const uint32_t payload = Codec<T>::length(value);
    if (!acceptable(id, slot.type, value, payload)) return false;
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return addCopied(id, value, slot);

    char* p = appendRoom<IterMap>(slot, Codec<T>::type, 2 + Codec<T>::prefix + payload);
    if (!p)  // only a field map changed since this message was made gets here
        return refuse("IterMap Error: Attempting to ADD a field with incorrect id or type", id,
                      Codec<T>::type, payload);
    setint16le(p, id);
    Codec<T>::write_prefix(p + 2, value);
    Codec<T>::write(p + 2 + Codec<T>::prefix, value);
    return true;
}

// The rare add of a view of this message's own bytes, out of line so that the usual add
// stays small.
template <class T>
[[gnu::noinline]] bool IterMap::addCopied(FieldID id, const T& value, FIELDS::IdSlot slot) {
    return withCopiedView(value, [&](const T& v) { return append(id, v, slot); });
}

template <class T>
bool IterMap::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return append(id, value);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("IterMap Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    const uint32_t payload = Codec<T>::length(value);
    const TypeID type = mappedType(fmap, id);
    if (field.payload_length(type) == payload) {
        if (type == Codec<T>::type) {
            // A prefix keeps its value.
            Codec<T>::write(field.ptr() + 2 + Field::size_lens[type], value);
            return true;
        }
        return refuse("IterMap Error: Attempting to UPDATE a field with incorrect type", id, type,
                      payload);
    }
    // The field changes its length: it is erased and appended anew. A value the append would
    // refuse is refused before the old field is given up, so the message keeps it.
    if (!acceptable(id, value, payload)) return false;
    return replaceField(id, value);
}

const unsigned char* IterMap::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = field.type();
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

template class EncodedMessage<IterMap>;

}  // namespace MD
