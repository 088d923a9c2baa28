#include "MD_Optimizer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <utility>

#include "MD_PoolCache.h"

namespace MD {

// ---------------------------------------------------------------------------------------------
// Optimizer

Optimizer::Optimizer()
    : fmap(&MD_FieldMap::instance()), m_vOffsets(fmap->maxCompact(), 0), m_field_count(0) {}

Optimizer::~Optimizer() = default;

bool Optimizer::record(FIELDS::CompactID compact, size_t offset) {
    if (compact == FIELDS::NO_COMPACT) return false;  // the field map does not hold the id
    // A map reloaded after this index was made may hand out larger compact ids; the table
    // grows to the map's size rather than refusing the fields or writing past its end.
    if (compact >= m_vOffsets.size())
        m_vOffsets.resize(std::max<size_t>(size_t(compact) + 1, fmap->maxCompact()), 0);
    size_t& slot = m_vOffsets[compact];
    if (slot == 0) {
        // Every erase-and-set of an id lists it again; without compaction a long-lived message
        // that keeps changing a field's length would grow this list without end.
        const size_t limit = seenLimit();
        if (m_seen.size() >= limit) compact_seen();
        // Compacted, the list holds each filled slot once, fewer than the table's size.
        if (m_seen.size() == m_seen.capacity())
            m_seen.reserve(std::min(limit, std::max<size_t>(16, 2 * m_seen.capacity())));
        m_seen.push_back(compact);  // within capacity now: cannot throw
        ++m_field_count;
    }
    slot = offset;
    return true;
}

void Optimizer::compact_seen() {
    // Offsets are buffer positions, far below the top bit, which marks "already kept".
    constexpr size_t mark = size_t(1) << (std::numeric_limits<size_t>::digits - 1);
    size_t kept = 0;
    for (size_t i = 0; i < m_seen.size(); ++i) {
        size_t& slot = m_vOffsets[m_seen[i]];
        if (slot == 0 || (slot & mark)) continue;
        slot |= mark;
        m_seen[kept++] = m_seen[i];
    }
    m_seen.resize(kept);
    for (uint16_t c : m_seen) m_vOffsets[c] &= ~mark;
}

void Optimizer::erase(FieldID id) {
    const FIELDS::CompactID compact = slot(id).compact;
    if (compact >= m_vOffsets.size()) return;
    size_t& slot = m_vOffsets[compact];
    if (slot == 0) return;
    slot = 0;
    --m_field_count;
}

Optimizer& Optimizer::operator=(const Optimizer& src) {
    if (this == &src) return *this;
    // Everything that can throw comes before the first change.
    if (m_vOffsets.size() < src.m_vOffsets.size()) m_vOffsets.resize(src.m_vOffsets.size(), 0);
    m_seen.reserve(src.m_seen.size());
    clear();
    for (uint16_t c : src.m_seen) m_vOffsets[c] = src.m_vOffsets[c];
    m_seen = src.m_seen;
    m_field_count = src.m_field_count;
    return *this;
}

void Optimizer::rebind(const MD_FieldMap& fm) {
    if (m_vOffsets.size() < fm.maxCompact()) m_vOffsets.resize(fm.maxCompact(), 0);
    clear();
    fmap = &fm;
}

// ---------------------------------------------------------------------------------------------
// MsgData

MsgData::MsgData(const MsgData& other) : MsgData() { *this = other; }

MsgData& MsgData::operator=(const MsgData& other) {
    if (this == &other) return *this;
    reserve(other.m_size);
    if (other.m_size) std::memcpy(m_buffer, other.m_buffer, other.m_size);
    m_size = other.m_size;
    return *this;
}

MsgData::~MsgData() { std::free(m_buffer); }

void MsgData::swap(MsgData& other) noexcept {
    std::swap(m_buffer, other.m_buffer);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_size, other.m_size);
}

void MsgData::grow(size_type n) {
    if (n > std::numeric_limits<size_type>::max() - BLOCK_MASK) throw std::bad_alloc();
    size_type capacity = (n + BLOCK_MASK) & ~size_type(BLOCK_MASK);
    void* p = std::realloc(m_buffer, capacity);
    if (!p) throw std::bad_alloc();  // realloc left the old block in place
    m_buffer = static_cast<char*>(p);
    m_capacity = capacity;
}

MsgData::iterator MsgData::erase(iterator first, iterator last) {
    if (first == last) return first;
    std::memmove(first, last, static_cast<size_t>(end() - last));
    m_size -= static_cast<size_t>(last - first);
    return first;
}

// ---------------------------------------------------------------------------------------------
// Pools

namespace pool_cache {

__thread LocalObjects<MsgData> t_data_objects;
__thread LocalObjects<Optimizer> t_index_objects;

constinit ResidentPool<MsgData> g_default_data;
constinit ResidentPool<Optimizer> g_default_index;

}  // namespace pool_cache

namespace {

using pool_cache::k_local_objects;
// Objects a thread takes from a pool at once when it keeps none for it.
constexpr unsigned k_refill_objects = 8;
using pool_cache::LocalObjects;

// The private pools alive now, per T. A thread's kept objects outlive nothing: when the thread
// hands them over, a pool that has died meanwhile is not in this set and its objects are
// deleted. The default pool never dies and is not listed. Never destroyed, so that threads
// ending during the process's exit still find it.
template <class T>
struct LivePools {
    static std::mutex& lock() {
        static std::mutex* const m = new std::mutex();
        return *m;
    }
    static std::set<const ReusableContainer<T>*>& pools() {
        static auto* const s = new std::set<const ReusableContainer<T>*>();
        return *s;
    }
};

// Every kept object to its pool, or deleted when its pool has died: one taking of each pool's
// lock for all the objects kept for it, newest given back first as one by one would.
template <class T>
void handOver(LocalObjects<T>& local) {
    ReusableContainer<T>* const resident = &pool_cache::defaultPool<T>();
    std::lock_guard<std::mutex> guard(LivePools<T>::lock());
    auto& live = LivePools<T>::pools();
    while (local.count) {
        ReusableContainer<T>* pool = local.pool[local.count - 1];
        T* mine[k_local_objects];
        unsigned n = 0;
        unsigned others = 0;
        for (unsigned i = local.count; i-- > 0;) {
            if (local.pool[i] == pool) mine[n++] = local.object[i];
        }
        for (unsigned i = 0; i < local.count; ++i) {
            if (local.pool[i] == pool) continue;
            local.pool[others] = local.pool[i];
            local.object[others] = local.object[i];
            ++others;
        }
        local.count = others;
        if (pool == resident || live.count(pool)) {
            pool->giveBackSome(mine, n);
        } else {
            for (unsigned i = 0; i < n; ++i) delete mine[i];
        }
    }
}

template <class T>
struct LocalObjectsFlush {
    ~LocalObjectsFlush() {
        LocalObjects<T>& local = pool_cache::local<T>();
        local.exiting = true;
        local.room = 0;
        handOver(local);
    }
};

// Registers the thread's flush: its destructor runs when the thread ends. A local static, so
// that the registration happens where it is declared.
template <class T>
void armFlush() {
    static thread_local LocalObjectsFlush<T> flush;
    (void)flush;
}

}  // namespace

namespace pool_cache {

template <class T>
T* takeSlow(ReusableContainer<T>& pool) {
    LocalObjects<T>& local_objects = local<T>();
    // The newest object kept for this pool, so that the pool still hands out the most
    // recently returned object first.
    for (unsigned i = local_objects.count; i-- > 0;) {
        if (local_objects.pool[i] != &pool) continue;
        T* p = local_objects.object[i];
        --local_objects.count;
        for (unsigned j = i; j < local_objects.count; ++j) {
            local_objects.pool[j] = local_objects.pool[j + 1];
            local_objects.object[j] = local_objects.object[j + 1];
        }
        return p;
    }
    // None kept for this pool: take a few at once. A thread that only takes from a pool (a
    // receiver whose messages are dropped on another thread) then locks it once per few
    // messages rather than once per message.
    if (!local_objects.exiting && local_objects.count + 1 < k_local_objects) {
        if (!local_objects.armed) {
            armFlush<T>();
            local_objects.armed = true;
            local_objects.room = k_local_objects;
        }
        T* taken[k_refill_objects];
        const unsigned want = std::min(k_refill_objects, k_local_objects - local_objects.count);
        const unsigned n = pool.getSome(taken, want);
        if (n == 0) return new T();
        // The rest kept newest last, so the next takes get them in the pool's order.
        for (unsigned i = n; i-- > 1;) {
            local_objects.pool[local_objects.count] = &pool;
            local_objects.object[local_objects.count] = taken[i];
            ++local_objects.count;
        }
        return taken[0];
    }
    return pool.get();
}

template <class T>
void keepSlow(ReusableContainer<T>& pool, T* object, bool pool_dies) {
    LocalObjects<T>& local_objects = local<T>();
    if (!local_objects.exiting && !pool_dies) {
        if (local_objects.count == k_local_objects) handOver(local_objects);
        if (!local_objects.armed) {
            // The first object a thread keeps registers the flush that hands them over at exit.
            armFlush<T>();
            local_objects.armed = true;
            local_objects.room = k_local_objects;
        }
        local_objects.pool[local_objects.count] = &pool;
        local_objects.object[local_objects.count] = object;
        ++local_objects.count;
        return;
    }
    pool.giveBack(object);
}

template MsgData* takeSlow(ReusableContainer<MsgData>&);
template Optimizer* takeSlow(ReusableContainer<Optimizer>&);
template void keepSlow(ReusableContainer<MsgData>&, MsgData*, bool);
template void keepSlow(ReusableContainer<Optimizer>&, Optimizer*, bool);

}  // namespace pool_cache

template <class T>
ReusableContainer<T>::ReusableContainer(size_t n) {
    m_vFreeList.reserve(n);
    std::lock_guard<std::mutex> guard(LivePools<T>::lock());
    LivePools<T>::pools().insert(this);
}

template <class T>
ReusableContainer<T>::~ReusableContainer() {
    {
        // After this, a thread handing over objects kept for this pool deletes them.
        std::lock_guard<std::mutex> guard(LivePools<T>::lock());
        LivePools<T>::pools().erase(this);
    }
    for (T* p : m_vFreeList) delete p;
}

template <class T>
T* ReusableContainer<T>::get() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_vFreeList.empty()) {
            T* p = m_vFreeList.back();
            m_vFreeList.pop_back();
            return p;
        }
    }
    // Built outside the lock: a new index allocates its whole table.
    return new T();
}

template <class T>
unsigned ReusableContainer<T>::getSome(T** out, unsigned max) {
    std::lock_guard<std::mutex> guard(m_lock);
    unsigned n = 0;
    for (; n < max && !m_vFreeList.empty(); ++n) {
        out[n] = m_vFreeList.back();
        m_vFreeList.pop_back();
    }
    return n;
}

template <class T>
void ReusableContainer<T>::giveBackSome(T* const* objects, unsigned count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vFreeList.insert(m_vFreeList.end(), objects, objects + count);
}

template <class T>
void ReusableContainer<T>::giveBack(T* p) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vFreeList.push_back(p);
}

template <class T>
size_t ReusableContainer<T>::freeCount() const {
    size_t n;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        n = m_vFreeList.size();
    }
    const LocalObjects<T>& local = pool_cache::local<T>();
    for (unsigned i = 0; i < local.count; ++i) n += local.pool[i] == this;
    return n;
}

template <class T>
ReusableContainerWrapper<T>::ReusableContainerWrapper(bool take,
                                                      std::shared_ptr<ReusableContainer<T>> container)
    : m_pT(nullptr), m_container(std::move(container)) {
    if (take) set();
}

template <class T>
void ReusableContainerWrapper<T>::set() {
    if (!m_pT) m_pT = pool_cache::take<T>(m_container.get());
}

template <class T>
void ReusableContainerWrapper<T>::unset() {
    if (m_pT) pool_cache::keep<T>(release(), m_container);
}

template <class T>
void ReusableContainerWrapper<T>::swap(ReusableContainerWrapper& other) noexcept {
    std::swap(m_pT, other.m_pT);
    m_container.swap(other.m_container);
}

template <class T>
ReusableContainer<T>& ReusableContainerWrapper<T>::defaultPool() {
    return pool_cache::defaultPool<T>();
}

template class ReusableContainer<MsgData>;
template class ReusableContainer<Optimizer>;
template class ReusableContainerWrapper<MsgData>;
template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
