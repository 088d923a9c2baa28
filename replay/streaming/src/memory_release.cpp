#include "memory_release.h"

#include <atomic>

#include <malloc.h>

namespace replay {
namespace {

std::atomic<uint64_t> g_connections_ended{0};

void return_free_memory()
{
    // Returns the free pages inside every arena, not only the top of the main heap. Under
    // ASan the sanitizer's allocator stands in for malloc's, and this finds nothing to return.
    (void)malloc_trim(0);
}

} // namespace

void note_connection_ended()
{
    g_connections_ended.fetch_add(1, std::memory_order_relaxed);
}

bool MemoryRelease::tick()
{
    const uint64_t ended = g_connections_ended.load(std::memory_order_relaxed);
    if (ended != m_seen) {
        m_seen = ended;
        m_ticks_left = TICKS_AFTER_END;
    }
    if (m_ticks_left == 0)
        return false;
    --m_ticks_left;
    return_free_memory();
    return true;
}

} // namespace replay
