// Counts the heap allocations a benchmark's program makes through operator new, so that a case
// can report allocations per message. Linked in through tickwire_add_bench(... COUNT_ALLOCATIONS).
#pragma once

#include <cstdint>

namespace tickwire_bench {

// Allocations made through operator new since the program started.
uint64_t allocations();

} // namespace tickwire_bench
