#include "replay_panic.h"

#include <vorn_Logger.h>

#include <cstdio>

#include <unistd.h>

namespace replay {

void end_process_now()
{
    // With a log file the lines before the PANIC line, which usually give its reason, may
    // still wait for the writer thread; closing joins it after it has written them.
    vorn::Logger::close();
    // _exit skips the C library's flush, and a PANIC line or a line written just before it
    // may still sit in a stdio buffer.
    std::fflush(nullptr);
    ::_exit(1);
}

} // namespace replay
