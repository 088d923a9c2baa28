// Holding SIGPIPE off a thread while it writes to a pipe whose reader may be gone, for the
// library's own writers (the log to a FIFO, the body to the mail program). Not part of the
// library's public interface.
#pragma once

#include <signal.h>

namespace vorn::Detail {

// Whether SIGPIPE is pending for the calling thread itself: the set that a write of this thread
// raises it in, not the process's shared set, which sigpending() reports together with it.
// unknown when that cannot be told (no /proc).
enum class Pending { no, yes, unknown };
Pending sigpipe_pending_on_thread();

// Keeps SIGPIPE from the calling thread for its lifetime, without touching the process's
// disposition: the signal stays blocked meanwhile, and the thread's mask is restored after.
// consume() takes back the SIGPIPE that a write of this thread raised, and only that: one the
// application had pending before, for this thread or for the whole process, stays pending
// exactly as it was (signals of a kind do not queue, so a write's own merges into one already
// pending on the thread, which is then left alone).
class SigpipeHeld {
public:
    explicit SigpipeHeld(bool hold = true);
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

    // After a write that may have raised SIGPIPE (one that failed with EPIPE, or any write
    // through a stream that does not say). Safe to call more than once.
    void consume();

private:
    bool m_hold;
    bool m_was_pending = false;
    sigset_t m_set{};
    sigset_t m_old{};
};

} // namespace vorn::Detail
