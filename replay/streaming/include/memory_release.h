// Handing heap memory back to the system after a publisher connection ends.
//
// A reader that stops reading makes its publisher queue up to five times --hwm messages for
// it, a few hundred bytes each (4.5 GB at the default --hwm). When it leaves, libzmq's I/O
// thread frees the queue, but the allocator keeps the freed memory in its arenas, interleaved
// with memory still in use, and the process stays that large for the rest of the run. Only an
// explicit trim returns such memory; it is cheap when little is free, so it runs for a few
// seconds after every connection end rather than at a guess of when the queue is gone.
#pragma once

#include <cstdint>

namespace replay {

// A publisher connection ended; any thread may call it.
void note_connection_ended();

// The main thread's half: called once a second while Phase 2 runs, it returns free heap memory
// to the system on the ticks that follow a connection end.
class MemoryRelease {
public:
    // Ticks after the latest connection end on which memory is returned: the I/O thread frees
    // a queue of millions of messages over a second or two.
    static constexpr int TICKS_AFTER_END = 5;

    // One tick; true when it returned memory.
    bool tick();

private:
    uint64_t m_seen = 0;
    int m_ticks_left = 0;
};

} // namespace replay
