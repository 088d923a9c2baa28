#pragma once
// The objects each thread keeps for the pools of MsgData and Optimizer, and the inline paths a
// message takes its storage by and gives it back by. A message is made and dropped per message
// of the stream: the usual take and return are a few loads and stores on the thread's own
// list, with no call, no lock and no guard; everything else goes out of line
// (MD_Optimizer.cpp). Only the library's sources include this.

#include <memory>

#include "MD_Optimizer.h"

namespace MD {
namespace pool_cache {

constexpr unsigned k_local_objects = 16;

// The objects a thread keeps for their pools, newest last. Plain thread-local data (no
// constructor, no destructor), so that a message dropped late in the thread's exit still finds
// it; a flush registered with the first object kept hands them over at exit.
template <class T>
struct LocalObjects {
    ReusableContainer<T>* pool[k_local_objects];
    T* object[k_local_objects];
    unsigned count;
    // The places the inline return may fill: 0 until the thread has registered its flush and
    // again once the flush has run, so that one compare sends both cases out of line.
    unsigned room;
    bool armed;
    bool exiting;
};

extern __thread LocalObjects<MsgData> t_data_objects;
extern __thread LocalObjects<Optimizer> t_index_objects;

template <class T>
LocalObjects<T>& local();
template <>
inline LocalObjects<MsgData>& local<MsgData>() { return t_data_objects; }
template <>
inline LocalObjects<Optimizer>& local<Optimizer>() { return t_index_objects; }

// The storage of a default pool: constant-initialised, and a union so that its destructor never
// runs.
template <class T>
union ResidentPool {
    constexpr ResidentPool() : pool(typename ReusableContainer<T>::Resident{}) {}
    ~ResidentPool() {}
    ReusableContainer<T> pool;
};

extern constinit ResidentPool<MsgData> g_default_data;
extern constinit ResidentPool<Optimizer> g_default_index;

template <class T>
ReusableContainer<T>& defaultPool();
template <>
inline ReusableContainer<MsgData>& defaultPool<MsgData>() { return g_default_data.pool; }
template <>
inline ReusableContainer<Optimizer>& defaultPool<Optimizer>() { return g_default_index.pool; }

// take() and keep() when the newest kept object is not the pool's, or the thread cannot keep
// one more (its list is full, its flush is not registered yet, or it is ending), or the pool
// dies with this object.
template <class T>
T* takeSlow(ReusableContainer<T>& pool);
template <class T>
void keepSlow(ReusableContainer<T>& pool, T* object, bool pool_dies);

// An object of `pool` (null: the default pool): the newest the thread keeps for it, else one
// from the pool.
template <class T>
[[gnu::always_inline]] inline T* take(ReusableContainer<T>* pool) {
    ReusableContainer<T>& p = pool ? *pool : defaultPool<T>();
    LocalObjects<T>& local_objects = local<T>();
    const unsigned n = local_objects.count;
    if (n && local_objects.pool[n - 1] == &p) {
        local_objects.count = n - 1;
        return local_objects.object[n - 1];
    }
    return takeSlow(p);
}

// Gives `object` back to `pool`, kept by the thread unless the pool dies with the caller's
// reference to it: the pool then takes the object along, rather than leaving it kept for a
// pool that no longer exists. The second form for the pool `container` refers to (empty: the
// default pool), which dies with the last reference.
template <class T>
[[gnu::always_inline]] inline void keep(T* object, ReusableContainer<T>& pool, bool pool_dies) {
    LocalObjects<T>& local_objects = local<T>();
    const unsigned n = local_objects.count;
    if (n < local_objects.room && !pool_dies) {
        local_objects.pool[n] = &pool;
        local_objects.object[n] = object;
        local_objects.count = n + 1;
        return;
    }
    keepSlow(pool, object, pool_dies);
}

// The pool `container` refers to: the default pool for an empty one.
template <class T>
ReusableContainer<T>& poolOf(const std::shared_ptr<ReusableContainer<T>>& container) {
    return container ? *container : defaultPool<T>();
}

template <class T>
[[gnu::always_inline]] inline void keep(T* object,
                                        const std::shared_ptr<ReusableContainer<T>>& container) {
    keep(object, poolOf(container), container && container.use_count() == 1);
}

}  // namespace pool_cache
}  // namespace MD
