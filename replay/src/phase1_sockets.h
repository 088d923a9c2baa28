// Socket steps shared by the Phase 1 threads.
#pragma once

#include "replay_messages.h"

#include <zmq.hpp>

namespace replay::phase1 {

// Polls without a time-out; a signal that interrupts the wait is not a failure, so the wait
// goes on. Other failures throw zmq::error_t.
void poll(zmq::pollitem_t* items, size_t count);

// Sends msg on socket, waiting while it would block, unless the stop socket becomes readable
// first: a thread blocked in a send would never see its stop frame, and the peer that should
// take the message may already be stopped. True when sent, false when stopped (msg unsent).
bool send_unless_stopped(zmq::socket_t& socket, ReplayMessage& msg, zmq::socket_t& shutdown);

// Sends one frame without waiting; false when it would block or has no peer. For outcomes and
// signals whose receiver may be gone, and which must then not hold the thread.
bool send_now(zmq::socket_t& socket, zmq::multipart_t& msg);

} // namespace replay::phase1
