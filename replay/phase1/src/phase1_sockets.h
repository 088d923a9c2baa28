// Socket steps shared by the Phase 1 threads.
#pragma once

#include "replay_messages.h"

#include <zmq.hpp>

namespace replay::phase1 {

// Polls without a time-out; a signal that interrupts the wait is not a failure, so the wait
// goes on. Other failures throw zmq::error_t.
void poll(zmq::pollitem_t* items, size_t count);

// How long a receiving thread waits for a message before it looks at its stop flag again.
constexpr int STOP_CHECK_MS = 10;

// Receives the next message on socket, whose receive time-out is STOP_CHECK_MS; false when
// none came in that time or a signal interrupted the wait. Other failures throw
// zmq::error_t. A wait in the receive itself costs ZeroMQ a fraction of the system calls
// that a poll of the socket and the stop socket does, and a Phase 1 thread waits once per
// run or so.
bool recv_within(zmq::socket_t& socket, zmq::multipart_t& msg);

// Sends msg on socket, waiting while it would block, unless the stop socket becomes readable
// first: a thread blocked in a send would never see its stop frame, and the peer that should
// take the message may already be stopped. True when sent, false when stopped (msg unsent).
bool send_unless_stopped(zmq::socket_t& socket, ReplayMessage& msg, zmq::socket_t& shutdown);

// Sends one frame without waiting; false when it would block or has no peer. For outcomes and
// signals whose receiver may be gone, and which must then not hold the thread.
bool send_now(zmq::socket_t& socket, zmq::multipart_t& msg);

} // namespace replay::phase1
