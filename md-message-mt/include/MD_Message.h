#pragma once
// The market-data message: one byte buffer holding an encoded message (header, then the
// fields in the order they were added) and an offset index that finds a field's bytes from
// its id without a walk. The three encodings (MsgT, mInt, IterMap) derive from it.
//
// Applications receive messages as MD_Message&: the class layout and the order of its virtual
// functions are part of the consumer library's interface and must not change.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MD_DateTime.h"
#include "MD_FieldMap.h"
#include "MD_Optimizer.h"
#include "MD_Variant.h"

namespace MD {

namespace PROTOCOLS {
// The protocol number of an encoding is the first byte of every message in it.
enum MsgProtocol : int32_t {
    NONE = 0,
    MIN = 0,
    ITERMAP = 1,
    PROTOMAP = 2,
    OPRA = 3,
    STRING = 5,
    MINT = 6,
    MSGT = 81,
    MAX = 81
};
}  // namespace PROTOCOLS

// A field cursor and its offset; bulk erase sorts these.
template <class F>
struct FieldOffsetPair {
    F field;
    size_t offset;
    bool operator>(const FieldOffsetPair& other) const { return offset > other.offset; }
};

// A cursor over the raw fields of one encoding's buffer (T::Field, see MD_MsgT.h for what a
// field cursor offers). Stepping is by the field's own declared length; an encoding's
// begin()/end() bound it, and every field of an indexed message lies whole inside its data.
template <class T>
class MD_MsgIterator {
public:
    typedef typename T::Field Field;

    explicit MD_MsgIterator(const unsigned char* p)
        : m_field(const_cast<char*>(reinterpret_cast<const char*>(p))) {}
    explicit MD_MsgIterator(const char* p) : m_field(const_cast<char*>(p)) {}

    bool operator<(const MD_MsgIterator& other) const { return m_field.ptr() < other.m_field.ptr(); }
    bool operator==(const MD_MsgIterator& other) const { return m_field.ptr() == other.m_field.ptr(); }
    bool operator!=(const MD_MsgIterator& other) const { return !(*this == other); }

    MD_MsgIterator& operator++() {
        m_field.next();
        return *this;
    }
    MD_MsgIterator operator++(int) {
        MD_MsgIterator old = *this;
        m_field.next();
        return old;
    }

    const Field& operator*() const { return m_field; }
    const Field* operator->() const { return &m_field; }

private:
    Field m_field;
};

class MD_Message {
public:
    typedef FIELDS::FieldID FieldID;
    typedef DATATYPES::TypeID TypeID;
    typedef PROTOCOLS::MsgProtocol MsgProtocol;

    // Views into a message buffer (getters) or of the caller's bytes (add, update: copied in
    // during the call). A returned view is valid until the message changes.
    struct String {
        const char* ptr = nullptr;  // followed by a NUL in every encoding
        uint16_t size = 0;          // without the NUL
    };
    struct Buffer {
        const void* ptr = nullptr;
        uint16_t size = 0;
    };

    // The pools new messages take their storage from. An empty reference means the
    // process-wide default pool; copies share their pools. A component that decodes on a
    // thread of its own keeps one Allocator() so its messages circulate in private pools.
    class Allocator {
    public:
        // Two new private pools, in one block that lives while either reference to it does:
        // a message of them then counts one reference for both.
        Allocator();
        Allocator(std::shared_ptr<ReusableContainer<MsgData>> data,
                  std::shared_ptr<ReusableContainer<Optimizer>> offsets);
        ~Allocator();

        std::shared_ptr<ReusableContainer<MsgData>> data_container;
        std::shared_ptr<ReusableContainer<Optimizer>> offsets_container;
    };

    // Both references empty: the default pools.
    static const Allocator DEFAULT_ALLOCATOR;

    // Visits the fields the message held when begin() was called, in buffer order, each with
    // its value read through the generic get().
    class const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef std::pair<uint16_t, MD_Variant> value_type;
        typedef std::ptrdiff_t difference_type;
        typedef const value_type* pointer;
        typedef const value_type& reference;

        const_iterator();

        const_iterator& operator++();
        const_iterator operator++(int);
        // Equal when the ids at the current positions are equal.
        bool operator==(const const_iterator& other) const { return current() == other.current(); }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }
        reference operator*() const { return m_result; }
        pointer operator->() const { return &m_result; }
        uint16_t getId() const { return m_result.first; }

    private:
        friend class MD_Message;
        static constexpr uint16_t END_MARK = 65535;

        const_iterator(const MD_Message& msg, bool at_end);
        void updateval();
        uint16_t current() const { return m_pos < m_ids.size() ? m_ids[m_pos] : END_MARK; }

        const MD_Message* m_msg;
        std::vector<uint16_t> m_ids;
        uint32_t m_pos;
        value_type m_result;
    };

    // Storage from the default pools / from the allocator's pools. Nothing is written: the
    // encodings reset the storage and write their header.
    MD_Message();
    explicit MD_Message(const Allocator& allocator);
    // Gives the offset index, then the buffer, back to their pools.
    virtual ~MD_Message();

    // The message objects themselves are pooled like their storage: a receiver makes one per
    // message it decodes, so a steady stream takes them from a process-wide free list instead
    // of the heap. A class larger than the encodings (an application's own) uses the heap.
    // Placement new stays available.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
    // The objects the pool holds for reuse.
    static size_t pooledObjectCount();

    // Where the messages' diagnostics go (a refused value, a field cut from received bytes, a
    // refused swap): one call per diagnostic with its whole text, on the thread that made it,
    // possibly on several threads at once. Standard error until a sink is set; null sets
    // standard error again.
    using DiagnosticSink = void (*)(const std::string& text);
    static void setDiagnosticSink(DiagnosticSink sink);

    // Exchanges the buffers and indexes, with their pool references. Messages of different
    // encodings cannot trade bytes: that is refused with a diagnostic.
    void swap(MD_Message& other);

    // ---- The encoding's operations. The order of these declarations is the order of the
    // ---- virtual table that applications were built against.
    virtual MsgProtocol protocol() const = 0;
    virtual const unsigned char* getDataPtr(FieldID id, TypeID& type, int& size) const = 0;
    virtual std::unique_ptr<MD_Message> create() const = 0;
    virtual std::unique_ptr<MD_Message> clone() const = 0;
    virtual std::unique_ptr<MD_Message> move() = 0;

    virtual bool getChar(FieldID id, char& value) const = 0;
    virtual bool getInt(FieldID id, int& value) const = 0;
    virtual bool getInt64(FieldID id, int64_t& value) const = 0;
    virtual bool getFloat(FieldID id, float& value) const = 0;
    virtual bool getDouble(FieldID id, double& value) const = 0;
    virtual bool getString(FieldID id, String& value) const = 0;
    virtual bool getBuffer(FieldID id, Buffer& value) const = 0;
    virtual bool getDateTime(FieldID id, MD_DateTime& value) const = 0;
    virtual bool getEpochNS(FieldID id, MD_EpochNS& value) const = 0;

    virtual bool addChar(FieldID id, char value) = 0;
    virtual bool addInt(FieldID id, int value) = 0;
    virtual bool addInt64(FieldID id, int64_t value) = 0;
    virtual bool addFloat(FieldID id, float value) = 0;
    virtual bool addDouble(FieldID id, double value) = 0;
    virtual bool addString(FieldID id, String value) = 0;
    virtual bool addBuffer(FieldID id, Buffer value) = 0;
    virtual bool addDateTime(FieldID id, MD_DateTime value) = 0;
    virtual bool addEpochNS(FieldID id, MD_EpochNS value) = 0;

    virtual bool updateChar(FieldID id, char value) = 0;
    virtual bool updateInt(FieldID id, int value) = 0;
    virtual bool updateInt64(FieldID id, int64_t value) = 0;
    virtual bool updateFloat(FieldID id, float value) = 0;
    virtual bool updateDouble(FieldID id, double value) = 0;
    virtual bool updateString(FieldID id, String value) = 0;
    virtual bool updateBuffer(FieldID id, Buffer value) = 0;
    virtual bool updateDateTime(FieldID id, MD_DateTime value) = 0;
    virtual bool updateEpochNS(FieldID id, MD_EpochNS value) = 0;

    virtual bool erase(FieldID id) = 0;
    virtual bool erase(const std::set<uint16_t>& ids) = 0;
    virtual bool erase(const std::vector<uint16_t>& ids) = 0;
    virtual void clear() = 0;
    virtual bool empty() const = 0;
    virtual bool exists(FieldID id) const = 0;
    virtual const unsigned char* getBinary() const = 0;
    virtual bool setBinary(const unsigned char* bytes, uint32_t length) = 0;
    virtual uint32_t getSize() const = 0;

private:
    virtual void getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> out) const = 0;

public:
    // ---- Operations for any encoding, built on the virtual ones.

    // Appends the field ids in buffer order.
    void get_field_ids(std::vector<uint16_t>& fields) const;
    size_t fieldCount() const { return m_pOffsets->get_field_count(); }

    const_iterator begin() const;
    const_iterator end() const;

    // Generic access by the field map's type of `id`. A variant of another kind than that
    // type is refused (false, nothing changed).
    bool get(FieldID id, MD_Variant& result) const;
    bool add(FieldID id, const MD_Variant& data);
    bool update(FieldID id, const MD_Variant& data);

    // whole + num / denom from three INT fields (num 0 and denom 100 when absent); false when
    // none of them is present.
    bool getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const;

    bool getString(FieldID id, std::string& result) const;
    bool addString(FieldID id, const std::string& value);
    bool addString(FieldID id, const char* value);
    bool addString(FieldID id, const char* data, const uint16_t length);
    bool updateString(FieldID id, const std::string& value);
    bool updateString(FieldID id, const char* value);
    bool updateString(FieldID id, const char* data, const uint16_t length);

    bool get(FieldID id, char& v) const { return getChar(id, v); }
    bool get(FieldID id, int& v) const { return getInt(id, v); }
    bool get(FieldID id, int64_t& v) const { return getInt64(id, v); }
    bool get(FieldID id, float& v) const { return getFloat(id, v); }
    bool get(FieldID id, double& v) const { return getDouble(id, v); }
    bool get(FieldID id, String& v) const { return getString(id, v); }
    bool get(FieldID id, Buffer& v) const { return getBuffer(id, v); }
    bool get(FieldID id, MD_DateTime& v) const { return getDateTime(id, v); }
    bool get(FieldID id, MD_EpochNS& v) const { return getEpochNS(id, v); }
    bool get(FieldID id, std::string& v) const { return getString(id, v); }

    bool add(FieldID id, char v) { return addChar(id, v); }
    bool add(FieldID id, int v) { return addInt(id, v); }
    bool add(FieldID id, int64_t v) { return addInt64(id, v); }
    bool add(FieldID id, float v) { return addFloat(id, v); }
    bool add(FieldID id, double v) { return addDouble(id, v); }
    bool add(FieldID id, String v) { return addString(id, v); }
    bool add(FieldID id, Buffer v) { return addBuffer(id, v); }
    bool add(FieldID id, MD_DateTime v) { return addDateTime(id, v); }
    bool add(FieldID id, MD_EpochNS v) { return addEpochNS(id, v); }
    bool add(FieldID id, const std::string& v) { return addString(id, v); }
    bool add(FieldID id, const char* v) { return addString(id, v); }

    bool update(FieldID id, char v) { return updateChar(id, v); }
    bool update(FieldID id, int v) { return updateInt(id, v); }
    bool update(FieldID id, int64_t v) { return updateInt64(id, v); }
    bool update(FieldID id, float v) { return updateFloat(id, v); }
    bool update(FieldID id, double v) { return updateDouble(id, v); }
    bool update(FieldID id, String v) { return updateString(id, v); }
    bool update(FieldID id, Buffer v) { return updateBuffer(id, v); }
    bool update(FieldID id, MD_DateTime v) { return updateDateTime(id, v); }
    bool update(FieldID id, MD_EpochNS v) { return updateEpochNS(id, v); }
    bool update(FieldID id, const std::string& v) { return updateString(id, v); }
    bool update(FieldID id, const char* v) { return updateString(id, v); }

    // Copies every field of `src` (any encoding) that this message's encoding accepts;
    // fields already present are overwritten.
    void copyMsg(const MD_Message& src);

    // ---- Factories. The first byte of every encoded message is its protocol number, which
    // ---- names the encoding: 1 IterMap, 6 mInt, 81 MsgT.

    // A message rebuilt from `size` received bytes, its storage from the allocator's pools;
    // fields the index refuses are cut out. Null for a null buffer, size 0, or a first byte
    // that names no encoding.
    static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size,
                                                       const Allocator& allocator);
    static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size);
    // An empty message of that protocol on the default pools; null for a number without
    // encoding.
    static std::unique_ptr<MD_Message> createFromPB(uint8_t protocol_byte);
    // An empty message of the protocol that "message/preferred.conf" names (81, MsgT, until
    // the file names another). With `check_initial_only` the file as read on the first call
    // counts; otherwise it is read again now.
    static std::unique_ptr<MD_Message> createPreferred(bool check_initial_only);

    // Writes the message to standard output as operator<< does.
    void print() const;

protected:
    // The three-line field report, to the diagnostic sink.
    void printError(FieldID id, TypeID type, size_t size) const;
    // One diagnostic to the sink, or to standard error.
    static void diagnose(const std::string& text);

    // The encoding's field cursor at the field of `id`; a null cursor when it is absent.
    template <class F>
    F getField(FieldID id) const {
        const size_t offset = m_pOffsets->get(fmap.idSlot(id));
        return F(offset ? m_data->begin() + offset : nullptr);
    }
    // The same, handing out the field map's compact id and type of `id`, so that a reader
    // that needs the field's type looks the id up once.
    // Both resolve the id through the message's own reference to the map (the one its index
    // is bound to): one load less on the way than through the index.
    template <class F>
    F getField(FieldID id, FIELDS::IdSlot& slot) const {
        slot = fmap.idSlot(id);
        const size_t offset = m_pOffsets->get(slot);
        return F(offset ? m_data->begin() + offset : nullptr);
    }

    // Indexes the fields from `position` to the end of the data, cutting out every field the
    // index refuses or that does not lie whole inside the data. Shared by all encodings;
    // defined with the encodings' sources.
    template <class F>
    void optimize(char* position);
    // Removes every listed id that is present; true when all were. False for an empty message.
    template <class F, class Ids>
    bool bulkErase(const Ids& ids);

    // ---- The whole-message operations every encoding shares, written once over the
    // ---- encoding E (its Field cursor and DATA_START); defined with the encodings' sources.

    // Removes the field of `id` and indexes the fields that moved.
    template <class E>
    bool eraseField(FieldID id);
    // Takes a copy of `length` bytes (which may be this message's own) and indexes them.
    template <class E>
    bool loadBytes(const unsigned char* bytes, uint32_t length);
    // The ids of the fields whose headers lie whole inside the data, in buffer order.
    template <class E>
    void collectFieldIds(std::back_insert_iterator<std::vector<uint16_t>> out) const;
    // Room for a field of `length` bytes at the end of the data, indexed under `slot` (the
    // field map's compact id and type of its id) when the field map gives the id the type
    // `type`: its first byte, or null (nothing changed) when the index refuses the field.
    template <class E>
    char* appendRoom(FIELDS::IdSlot slot, TypeID type, size_t length);
    // appendRoom() for the usual add, with no call in it: room for a field of `length` bytes
    // whose id's `slot` has the index entry `entry` (Optimizer::entry(), found empty; null
    // beyond the table), taken when the buffer and the index have it without growing and
    // `value` (of the accessor type T) is no view of this message's own bytes. Null, nothing
    // changed, otherwise: the caller then takes the checked path. The caller has tested the
    // field map's type already.
    template <class E, class T>
    char* appendInPlace(FIELDS::IdSlot slot, size_t* entry, size_t length, const T& value);
    // The data becomes the encoding's `header` alone, the index empty. Inline, with the
    // header's length known: every message made empty starts here.
    template <size_t N>
    void resetData(const char (&header)[N]) {
        writeHeader(header);
        m_pOffsets->clear();
    }
    // The data becomes the encoding's `header` alone; the index is left as it is.
    template <size_t N>
    void writeHeader(const char (&header)[N]) {
        m_data->resize(N);  // a buffer without room gets its first 1024-byte block
        std::memcpy(m_data->begin(), header, N);
    }
    // This message's bytes and index become copies of `other`'s (of the same encoding).
    void assignFrom(const MD_Message& other);
    // True for a String or Buffer view of this message's own bytes: an append may move them
    // and an erase moves the bytes behind the erased field, so they are copied out first.
    template <class T>
    bool viewsOwnBytes(const T& value) const;
    // The field map's type of `id`; 0 when the map does not hold it.
    static TypeID mappedType(const MD_FieldMap& map, FieldID id) { return map.idSlot(id).type; }

    // One bad-field report (at most 101 per counter and process) and the remainder of the
    // message after a walk that cut fields.
    void reportBadField(std::atomic<int>& printnum, FieldID id, TypeID type, uint64_t size) const;
    void reportRemainder(const std::atomic<int>& printnum) const;
    // A refused value: one line, then the field report, as one diagnostic; returns false.
    bool refuse(const char* what, FieldID id, TypeID type, size_t size) const;
    // True when `p` lies in this message's buffer: a String or Buffer view of the message's
    // own bytes must be copied out before an append (which may move the buffer) or an erase
    // (which moves the bytes behind the field).
    bool inBuffer(const void* p) const {
        const char* b = m_data->begin();
        std::less<const void*> before;
        return b && !before(p, b) && before(p, b + m_data->capacity());
    }

    const MD_FieldMap& fmap;
    ReusableContainerWrapper<MsgData> m_data;
    ReusableContainerWrapper<Optimizer> m_pOffsets;

private:
    MD_Message(const MD_Message&) = delete;
    MD_Message& operator=(const MD_Message&) = delete;
};

// Prints a message in the price style (operator<< in MD_MsgPrinter.h).
class PriceOutput {
public:
    explicit PriceOutput(const MD_Message& msg) : m_msg(msg) {}
    const MD_Message& m_msg;
};

}  // namespace MD
