// Linked into every test of the ThreadSanitizer tree (see tickwire_add_test), and into the replay
// server that some of them run. ThreadSanitizer cannot see the hand-over of a message between
// threads inside libzmq: its queues synchronise with atomics in code that was not built with
// -fsanitize=thread. A frame's buffer, allocated by libzmq on the sending thread and read by the
// receiving one, therefore looks like a race. Only reports with a libzmq frame in one of their
// stacks are suppressed; races between the project's own threads are not.
//
// The same hand-over shows without a libzmq frame when the sending thread filled the frame in
// the binding's inline constructor (a frame over ZeroMQ's 33-byte in-place limit lives on the
// heap, and an in-process peer that is busy reading takes it without the descriptor wake-up
// that ThreadSanitizer would see): the write is then in zmq::message_t's constructor and the
// read wherever the receiver looks at the frame. Those writes initialise a frame that nobody
// else holds yet, so a report naming that constructor is the hand-over, never a project race.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\n"
           "race:zmq::message_t::message_t\n";
}

// The suppressions above need the stack of both accesses, and ThreadSanitizer rebuilds the
// earlier one from the writing thread's history of recent accesses. Under a burst (a thousand
// subscribes in flight, a flood of frames) the default history is overwritten before the read,
// the stack of the write is lost, a hand-over goes unmatched and is reported as a race; in the
// replay server, which halts on it, the consumer then sees every connection close. The longest
// history keeps the writer's stack through such bursts.
//
// Every suppressed hand-over is also remembered by its address, and each later report is first
// looked up in that list, one entry at a time: thousands of frames through libzmq make every
// report cost more than the last, and a test of thousands of control messages ran thirty times
// slower than under AddressSanitizer. A report is found by its stacks as well, so the list of
// addresses is not kept; the first real race still halts the process. Options given in
// TSAN_OPTIONS are read after these, so they still decide.
extern "C" const char* __tsan_default_options()
{
    return "history_size=7:suppress_equal_addresses=0";
}
