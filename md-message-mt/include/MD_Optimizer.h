#pragma once
// The storage every message holds: its byte buffer (MsgData), its field offset index
// (Optimizer), and the pools both come from and go back to. Messages come and go at the rate
// of the stream, so neither object is freed with its message: the next message takes it with
// its capacity and its table already allocated.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "MD_FieldMap.h"

namespace MD {

// Maps a field id to the byte offset of its field in the message buffer, through the field
// map's compact id, so that every field access is a table lookup instead of a walk.
// Offsets count from the start of the buffer and every field lies after the encoding's
// header, so 0 can mean "absent".
class Optimizer {
public:
    typedef FIELDS::FieldID FieldID;
    typedef DATATYPES::TypeID TypeID;

    // One empty slot per compact id of the process-wide field map.
    Optimizer();
    ~Optimizer();
    // An index is only ever copied into another one of the same pool family (operator=).
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer& src);

    typedef FIELDS::IdSlot IdSlot;

    // Records `offset` for `id` when the field map holds `id` with exactly `type`; false,
    // nothing changed, otherwise (and for offset 0, which could not be told from absent).
    bool set(FieldID id, TypeID type, size_t offset) {
        const IdSlot s = slot(id);
        return s.held() && s.type == type && set(s, offset);
    }
    // The same without the type test.
    bool set(FieldID id, size_t offset) { return set(slot(id), offset); }

    // The field map's compact id and type of `id` (FIELDS::IdSlot): one load. An add, a read
    // or an indexing walk resolves an id once and takes both the type to check and the slot
    // from what this returns.
    IdSlot slot(FieldID id) const { return fmap->idSlot(id); }
    // The field map's whole table of them (MD_FieldMap::idSlots), for a walk over every field.
    const IdSlot* slots() const { return fmap->idSlots(); }
    // Records `offset` in the slot of `s`, which slot() returned; false for offset 0 and for an
    // id the field map does not hold.
    [[gnu::always_inline]] bool set(IdSlot s, size_t offset) {
        if (offset == 0) return false;
        // Every message of a stream takes this path for every field it receives, inlined
        // into the indexing walk: only a table smaller than the map, a list due for
        // compaction or an id the map lacks (NO_COMPACT, beyond every table) goes out of line.
        const FIELDS::CompactID compact = s.compact;
        if (compact < m_vOffsets.size()) {
            size_t& slot = m_vOffsets[compact];
            if (slot != 0) {
                slot = offset;
                return true;
            }
            if (m_seen.size() < m_seen.capacity()) {
                m_seen.push_back(compact);
                ++m_field_count;
                slot = offset;
                return true;
            }
        }
        return record(compact, offset);
    }

    // set() for a walk that records field after field: the table's bounds are kept in locals
    // rather than read again after every store (which could, as far as the compiler knows,
    // have changed them). Valid while nothing but its own set() changes the index.
    class Filler {
    public:
        explicit Filler(Optimizer& index)
            : m_index(index), m_table(index.m_vOffsets.data()), m_size(index.m_vOffsets.size()) {}
        [[gnu::always_inline]] bool set(IdSlot s, size_t offset) {
            const FIELDS::CompactID compact = s.compact;
            if (offset != 0 && compact < m_size) {
                size_t& slot = m_table[compact];
                if (slot != 0) {
                    slot = offset;
                    return true;
                }
                std::vector<uint16_t>& seen = m_index.m_seen;
                if (seen.size() < seen.capacity()) {
                    seen.push_back(compact);
                    ++m_index.m_field_count;
                    slot = offset;
                    return true;
                }
            }
            // A full list or a table smaller than the map: Optimizer::set(), which may grow
            // the table.
            const bool recorded = m_index.set(s, offset);
            m_table = m_index.m_vOffsets.data();
            m_size = m_index.m_vOffsets.size();
            return recorded;
        }

    private:
        Optimizer& m_index;
        size_t* m_table;
        size_t m_size;
    };

    // The table's entry for what slot() returned (its recorded offset, 0 when absent), or null
    // for an id beyond the table: an add tests it for presence and then fills it in place.
    size_t* entry(IdSlot s) { return s.compact < m_vOffsets.size() ? &m_vOffsets[s.compact] : nullptr; }
    // set() of an entry that entry() returned for `s` and found empty, when that needs neither
    // an allocation nor a compaction of the list of filled slots, so that it makes no call:
    // false, nothing changed, for an offset of 0 or a list without room (set() then decides).
    [[gnu::always_inline]] bool fillEntry(size_t* entry, IdSlot s, size_t offset) {
        if (offset == 0 || m_seen.size() == m_seen.capacity()) return false;
        m_seen.push_back(s.compact);
        ++m_field_count;
        *entry = offset;
        return true;
    }

    // The recorded offset, or 0. Two dependent loads: the field map's entry, then the slot.
    size_t get(FieldID id) const { return get(slot(id)); }
    // The same for what slot() returned. An id the map lacks has NO_COMPACT, which no table
    // reaches, so one bounds test answers both questions.
    size_t get(IdSlot s) const { return s.compact < m_vOffsets.size() ? m_vOffsets[s.compact] : 0; }

    void erase(FieldID id);
    // Empties only the slots filled since the last clear: cheap for a small message even
    // when the table covers a field map of thousands of fields. Inline: every message made
    // or rebuilt clears the index it takes.
    void clear() {
        size_t* const table = m_vOffsets.data();
        for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) table[*it] = 0;
        m_seen.clear();
        m_field_count = 0;
    }

    size_t get_field_count() const { return m_field_count; }

    // Points a pooled index at the current process-wide field map. An index outlives the map
    // it was made for when the map is destroyed and created anew; it then starts empty and
    // takes the new map's size.
    void bind(const MD_FieldMap& fm) {
        if (fmap != &fm) rebind(fm);
    }

private:
    void rebind(const MD_FieldMap& fm);
    // set()'s rare cases: a table smaller than the map, a full or overlong list of slots.
    bool record(FIELDS::CompactID compact, size_t offset);
    void compact_seen();
    // The length at which the list of filled slots is compacted. Only record() grows the list,
    // never past this, so a list with room (size below capacity) is also below it: the inline
    // paths test the room alone.
    size_t seenLimit() const { return 2 * m_vOffsets.size() + 64; }

    const MD_FieldMap* fmap;
    std::vector<size_t> m_vOffsets;
    std::vector<uint16_t> m_seen;
    size_t m_field_count;
};

// The growable byte buffer of one message. Capacity comes in whole 1024-byte blocks and never
// shrinks, so a pooled buffer settles at the largest size its stream needs.
class MsgData {
public:
    typedef char value_type;
    typedef size_t size_type;
    typedef char* iterator;
    typedef const char* const_iterator;

    enum { BLOCK_SIZE = 1024, BLOCK_MASK = 1023 };

    MsgData() noexcept : m_buffer(nullptr), m_capacity(0), m_size(0) {}
    MsgData(const MsgData& other);
    MsgData& operator=(const MsgData& other);
    ~MsgData();
    void swap(MsgData& other) noexcept;

    iterator begin() { return m_buffer; }
    iterator end() { return m_buffer + m_size; }
    const_iterator begin() const { return m_buffer; }
    const_iterator end() const { return m_buffer + m_size; }

    size_type size() const { return m_size; }
    size_type capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    void clear() { m_size = 0; }

    // Grows the capacity to hold `n` bytes. Throws std::bad_alloc when the memory cannot be
    // had; the buffer is then as it was.
    void reserve(size_type n) {
        if (n > m_capacity) grow(n);
    }
    // reserve(n), then the size is `n`; new bytes are not initialised.
    void resize(size_type n) {
        reserve(n);
        m_size = n;
    }
    // The size becomes `n`, which must not exceed capacity(); new bytes are not initialised.
    void extendWithin(size_type n) { m_size = n; }
    // Moves the bytes from `last` to the end down to `first`.
    iterator erase(iterator first, iterator last);

private:
    void grow(size_type n);

    char* m_buffer;
    size_type m_capacity;
    size_type m_size;
};

// A mutex-guarded free list of T (MsgData or Optimizer). Objects are handed out as they were
// given back; whoever takes one resets it.
//
// The handles (ReusableContainerWrapper) put a few objects per thread in front of every pool:
// a thread that drops a message and makes the next one takes the storage back without a lock.
// Those objects still belong to their pool; they reach its free list when their thread ends
// (or its few places run out), and are deleted then instead when the pool has died meanwhile.
template <class T>
class ReusableContainer {
public:
    // An empty pool with room reserved for `n` entries of its free list.
    explicit ReusableContainer(size_t n);
    // The process-wide default pool's form: built at compile time, so that reaching it needs
    // no guard, and never destroyed nor listed among the pools that may die (see
    // ReusableContainerWrapper::defaultPool()).
    struct Resident {};
    constexpr explicit ReusableContainer(Resident) {}
    // Deletes every object on the free list.
    ~ReusableContainer();
    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

    // The most recently returned object, or a new one when the list is empty.
    T* get();
    void giveBack(T* p);
    // Up to `max` objects into `out`, the most recently returned first, under one taking of the
    // lock; none are made. The number taken.
    unsigned getSome(T** out, unsigned max);
    // `count` objects under one taking of the lock, out[count - 1] returned last.
    void giveBackSome(T* const* objects, unsigned count);
    // The number of objects on the free list, with those the calling thread keeps for it.
    size_t freeCount() const;

private:
    mutable std::mutex m_lock;
    std::vector<T*> m_vFreeList;
};

// The owning handle through which a message holds one pooled object. It remembers the pool
// the object came from, so the object goes back there whichever thread drops the message.
template <class T>
class ReusableContainerWrapper {
public:
    // An empty `container` stands for the process-wide default pool of T.
    ReusableContainerWrapper(bool take, std::shared_ptr<ReusableContainer<T>> container);
    // Owns `taken`, an object the caller took from the default pool / from `container`.
    explicit ReusableContainerWrapper(T* taken) noexcept : m_pT(taken) {}
    ReusableContainerWrapper(T* taken, const std::shared_ptr<ReusableContainer<T>>& container) noexcept
        : m_pT(taken), m_container(container) {}
    ReusableContainerWrapper(T* taken, std::shared_ptr<ReusableContainer<T>>&& container) noexcept
        : m_pT(taken), m_container(std::move(container)) {}
    // A handle whose object was released gives nothing back: a message returns its storage
    // itself, with no call per handle.
    ~ReusableContainerWrapper() {
        if (m_pT) unset();
    }
    // Exactly one handle owns an object: copies would give it back twice.
    ReusableContainerWrapper(const ReusableContainerWrapper&) = delete;
    ReusableContainerWrapper& operator=(const ReusableContainerWrapper&) = delete;

    void set();
    void unset();

    T* get() const { return m_pT; }
    T& operator*() const { return *m_pT; }
    T* operator->() const { return m_pT; }
    bool operator!() const { return m_pT == nullptr; }
    void swap(ReusableContainerWrapper& other) noexcept;
    // The object, which the caller now gives back to container()'s pool; the handle is left
    // empty and keeps its pool reference.
    T* release() noexcept {
        T* p = m_pT;
        m_pT = nullptr;
        return p;
    }
    // The pool reference: empty for the default pool.
    const std::shared_ptr<ReusableContainer<T>>& container() const { return m_container; }

    // The process-wide default pool of T. Constant-initialised and never destroyed, so that
    // messages with static storage duration have it before and after every other static.
    static ReusableContainer<T>& defaultPool();

private:
    ReusableContainer<T>& rcInstance() const {
        return m_container ? *m_container : defaultPool();
    }

    T* m_pT;
    std::shared_ptr<ReusableContainer<T>> m_container;
};

extern template class ReusableContainer<MsgData>;
extern template class ReusableContainer<Optimizer>;
extern template class ReusableContainerWrapper<MsgData>;
extern template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
