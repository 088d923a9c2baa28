#include "replay_panic.h"

#include <cstdio>

#include <unistd.h>

namespace replay {

void end_process_now()
{
    // _exit skips the C library's flush, and a PANIC line or a line written just before it
    // may still sit in a stdio buffer.
    std::fflush(nullptr);
    ::_exit(1);
}

} // namespace replay
