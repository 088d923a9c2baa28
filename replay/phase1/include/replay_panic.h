// A PANIC line of the replay server, for failures after which the process cannot go on.
#pragma once

#include <vorn_log.h>

namespace replay {

// Ends the process with exit status 1 at once, without running static destructors or exit
// handlers: other threads still run and use the field map, the white list and the logger,
// which static destruction would tear down under them. Lines still queued for the log
// writer are written first.
[[noreturn]] void end_process_now();

} // namespace replay

// Writes the line at once on the calling thread (also from a worker thread), then ends the
// process with status 1, also when the threshold suppressed the line.
#define REPLAY_PANIC(...)                                                                          \
    do {                                                                                           \
        if (::vorn::g_currloglevel.load(::std::memory_order_relaxed) <= ::vorn::VORN_LOG_PANIC)    \
            VORN_LOG_BUILD_AND_(::vorn::VORN_LOG_PANIC, ::vorn::Logger::log_now_p, __VA_ARGS__);   \
        ::replay::end_process_now();                                                               \
    } while (0)
