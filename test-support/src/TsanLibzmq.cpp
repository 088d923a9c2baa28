// Linked into every test of the ThreadSanitizer tree (see tickwire_add_test). ThreadSanitizer
// cannot see the hand-over of a message between threads inside libzmq: its queues synchronise
// with atomics in code that was not built with -fsanitize=thread. A frame's buffer, allocated by
// libzmq on the sending thread and read by the receiving one, therefore looks like a race. Only
// reports with a libzmq frame in one of their stacks are suppressed; races between the
// project's own threads are not.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\n";
}
