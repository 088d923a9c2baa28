// Pieces of the networking unit that only the library and its tests see.
#pragma once

#include <atomic>

namespace vorn::Detail {

// Called by sys_tcp_pipe_open once its listener listens, with the listener's port, before the
// pipe's own connection is made; lets a test reach the listener first. Null: nothing is called.
using PipeListenHook = void (*)(unsigned short port);
extern std::atomic<PipeListenHook> g_pipe_listen_hook;

} // namespace vorn::Detail
