// Pieces of the post office that only the library and its tests see.
#pragma once

#include "vorn_networking.h"

#include <atomic>

namespace vorn::Detail {

// Called by the reader thread without the post-office lock, right before it waits on its bus
// socket, with that socket. Lets a test hold the reader at that point. Null: nothing is called.
using ReaderWaitHook = void (*)(sys_socket_t sock);
extern std::atomic<ReaderWaitHook> g_reader_wait_hook;

} // namespace vorn::Detail
