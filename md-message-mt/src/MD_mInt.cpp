#include "MD_mInt.h"

#include <string>

#include "MD_MessageTemplates.h"

namespace MD {

namespace {

// An mInt payload: numbers little-endian, its length in the one-byte size. The length a value
// takes when appended, the stored length that an update may overwrite in place, and the
// stored lengths a reader takes.
template <class T>
struct Codec : Payload<T, LittleEndian> {
    typedef Payload<T, LittleEndian> Base;
    static uint32_t wire_size(const T& v) { return Base::length(v); }
    static uint32_t inplace_size(const T& v) { return Base::length(v); }
    static void write(char* p, const T& v, uint32_t) { Base::write(p, v); }
    static bool readable(uint32_t size) { return size >= Base::width; }
};

// The narrowest of three widths on append; an update in place always writes 4 bytes, so only
// a field stored in 4 bytes keeps its place.
template <>
struct Codec<int> {
    static constexpr DATATYPES::TypeID type = DATATYPES::INT;
    static uint32_t wire_size(int v) {
        if (v >= 0 && v <= 127) return 1;
        if (v >= 128 && v <= 32767) return 2;
        return 4;
    }
    static uint32_t inplace_size(int) { return 4; }
    static void write(char* p, int v, uint32_t size) {
        switch (size) {
            case 1: *p = static_cast<char>(v); break;
            case 2: setint16le(p, static_cast<uint16_t>(v)); break;
            default: setint32le(p, static_cast<uint32_t>(v)); break;
        }
    }
    // A reader widens 1 and 2 bytes with their sign; any other size cannot be told apart.
    static bool readable(uint32_t size) { return size == 1 || size == 2 || size == 4; }
    static void read(const char* p, uint32_t size, int& v) {
        switch (size) {
            case 1: v = static_cast<int8_t>(*p); break;
            case 2: v = static_cast<int16_t>(getint16le(p)); break;
            default: v = static_cast<int32_t>(getint32le(p)); break;
        }
    }
};

}  // namespace

const char mInt::HEADER[mInt::DATA_START] = {0x06};

// ---------------------------------------------------------------------------------------------
// Typed access

template <class T>
bool mInt::getHelper(FieldID id, T& value) const {
    FIELDS::IdSlot slot;
    Field field = getField<Field>(id, slot);
    if (!field.isValid() || slot.type != Codec<T>::type) return false;
    const uint64_t start = static_cast<uint64_t>(field.ptr() - m_data->begin());
    if (start + field.length() > m_data->size() || !Codec<T>::readable(field.size())) return false;
    Codec<T>::read(field.data_ptr(), field.size(), value);
    return true;
}

template <class T>
bool mInt::acceptable(FieldID id, TypeID mapped, const T& value, uint32_t payload) const {
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("mInt Error: Attempting to ADD a field from a null pointer!", id,
                          Codec<T>::type, payload);
    }
    if (mapped != Codec<T>::type)
        return refuse("mInt Error: Attempting to ADD a field with incorrect id!", id,
                      Codec<T>::type, payload);
    if (payload > MAX_LENGTH) {
        diagnose("mInt Error: Attempting to ADD field of length " + std::to_string(payload) +
                 " which is > max length " + std::to_string(MAX_LENGTH));
        return false;
    }
    return true;
}

// Inlined into each add of MD_Message's interface, so that the checks the add made already
// (the id's entry, its type) are not made again. The usual add (the field map's type, a
// payload within the limit, room in the buffer and the index) makes each check once and no
// call; anything else goes to addChecked().
template <class T>
[[gnu::always_inline]] inline bool mInt::addField(FieldID id, const T& value, FIELDS::IdSlot slot,
                                                  size_t* entry) {
    const uint32_t payload = Codec<T>::wire_size(value);
    bool viewable = true;
    if constexpr (is_view<T>) viewable = (value.ptr || !value.size) && payload <= MAX_LENGTH;
    if (slot.type == Codec<T>::type && viewable) {
        if (char* p = appendInPlace<mInt>(slot, entry, Field::HEADER_LENGTH + payload, value)) {
            setint16le(p, id);
            p[2] = static_cast<char>(payload);
            Codec<T>::write(p + Field::HEADER_LENGTH, value, payload);
            return true;
        }
    }
    return addChecked(id, value, slot);
}

template <class T>
[[gnu::noinline]] bool mInt::addChecked(FieldID id, T value, FIELDS::IdSlot slot) {
    const uint32_t payload = Codec<T>::wire_size(value);
    if (!acceptable(id, slot.type, value, payload)) return false;
    // Growing the buffer may move it: take the bytes out first.
    if (viewsOwnBytes(value))
        return addCopied(id, value, slot);

    char* p = appendRoom<mInt>(slot, Codec<T>::type, Field::HEADER_LENGTH + payload);
    if (!p)  // only a field map changed since this message was made gets here
        return refuse("mInt Error: Attempting to ADD a field with incorrect id!", id,
                      Codec<T>::type, payload);
    setint16le(p, id);
    p[2] = static_cast<char>(payload);
    Codec<T>::write(p + Field::HEADER_LENGTH, value, payload);
    return true;
}

// The rare add of a view of this message's own bytes, out of line so that the usual add
// stays small.
template <class T>
[[gnu::noinline]] bool mInt::addCopied(FieldID id, const T& value, FIELDS::IdSlot slot) {
    return withCopiedView(value, [&](const T& v) { return append(id, v, slot); });
}

template <class T>
bool mInt::updateField(FieldID id, const T& value) {
    Field field = getField<Field>(id);
    if (!field.isValid()) return append(id, value);
    if constexpr (is_view<T>) {
        if (value.size && !value.ptr)
            return refuse("mInt Error: Attempting to UPDATE a field from a null pointer!", id,
                          Codec<T>::type, value.size);
    }
    const uint32_t inplace = Codec<T>::inplace_size(value);
    if (field.size() == inplace) {
        if (mappedType(fmap, id) != Codec<T>::type) return false;
        Codec<T>::write(field.data_ptr(), value, inplace);
        return true;
    }
    // The field changes its size: it is erased and appended anew. A value the append would
    // refuse is refused before the old field is given up, so the message keeps it.
    if (!acceptable(id, value, Codec<T>::wire_size(value))) return false;
    return replaceField(id, value);
}

const unsigned char* mInt::getDataPtr(FieldID id, TypeID& type, int& size) const {
    Field field = getField<Field>(id);
    if (!field.isValid()) return nullptr;
    type = fmap.idToType(field.id());
    size = static_cast<int>(field.size());
    return reinterpret_cast<const unsigned char*>(field.data_ptr());
}

template class EncodedMessage<mInt>;

}  // namespace MD
