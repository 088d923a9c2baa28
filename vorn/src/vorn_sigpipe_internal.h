// Holding SIGPIPE off a thread while it writes to a pipe whose reader may be gone, for the
// library's own writers (the log to a FIFO, the body to the mail program). Not part of the
// library's public interface.
#pragma once

#include <signal.h>

namespace vorn::Detail {

// Whether SIGPIPE is pending for the calling thread itself: the set that a write of this thread
// raises it in, not the process's shared set, which sigpending() reports together with it.
// unknown when that cannot be told (no /proc, or no descriptor left to read it with).
enum class Pending { no, yes, unknown };
Pending sigpipe_pending_on_thread();

// Keeps SIGPIPE from the calling thread for its lifetime, without touching the process's
// disposition: the signal stays blocked meanwhile, and the thread's mask is restored after.
//
// consume() takes back the SIGPIPE that a write of this thread raised, and only that. A write
// that fails with EPIPE raises SIGPIPE on the thread's own pending set, and a take hands over
// the thread's own before the process's; so it is the write's own that is taken whenever the
// thread had none pending before the hold. When nothing at all was pending then (the common
// case), that is told without /proc; otherwise /proc tells whose the pending one is, and where
// it cannot be read (no /proc mounted, no descriptor left), a thread that did not block SIGPIPE
// before the hold can only have had the process's pending (one of its own would have been
// delivered). Of one pending before, while the application keeps SIGPIPE blocked on the thread:
// - one pending for the thread stays, and the write's own merges into it (signals of a kind do
//   not queue);
// - one pending for the process stays exactly as it was, and the write's own is taken;
// - where /proc cannot be read, nothing is taken: the application keeps its pending SIGPIPE and
//   may find one more pending on this thread, which its own mask keeps from being delivered.
class SigpipeHeld {
public:
    explicit SigpipeHeld(bool hold = true);
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    // Once the last write through the hold has failed with EPIPE (a write that failed so has
    // raised SIGPIPE; one that did not, has not). Takes at most one: later calls do nothing.
    void consume();

private:
    // Whether the thread had a SIGPIPE of its own pending when the hold began.
    enum class Before { not_on_thread, on_thread, unknown };

    bool m_hold;
    bool m_consumed = false;
    Before m_before = Before::not_on_thread;
    sigset_t m_set{};
    sigset_t m_old{};
};

} // namespace vorn::Detail
