// The reactor of one thread: sockets are registered under a name with a handler, and each
// poll() waits on all of them and runs the handlers of the ready ones on the calling thread.
#pragma once

#include "IPoll.h"
#include "ISocket.h"
#include "LockingUuidGenerator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmx {

class Poller {
public:
    // Called with each whole (non-empty) message read from a socket.
    using MessageHandler = std::function<void(zmq::multipart_t&)>;
    // Called with a ready socket, which it reads itself.
    using SocketHandler = std::function<void(std::shared_ptr<ISocket>)>;

    // name appears in square brackets in front of every line the poller logs. A ready socket
    // registered with a MessageHandler is drained in bursts of at most max_reads_per_event
    // messages. Starts no thread and opens no socket.
    Poller(const std::string& name, const std::shared_ptr<IPollFactory>& poll_factory,
           size_t max_reads_per_event, const std::shared_ptr<ISocketFactory>& socket_factory);
    // Stops and joins the event thread; the polling thread must have left poll() for good.
    // Registered sockets are left to their owners.
    ~Poller();

    // The event thread and the handlers hold a pointer to this poller.
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // May be called from any thread, handlers included; the change takes effect at the next
    // poll(). An empty handler is refused with an ERROR line.
    void add_socket(const std::string& name, std::shared_ptr<ISocket> socket, MessageHandler handler);
    void add_socket(const std::string& name, std::shared_ptr<ISocket> socket, SocketHandler handler);
    // Unregisters the first item holding socket (it is not closed); false when none does.
    // Once it returns, the poller neither waits on the socket nor calls its handler again, so
    // the caller may close the socket and free what the handler refers to: from a handler on
    // the polling thread the rest of the pass skips the item; from another thread while a poll
    // is under way it wakes that poll and waits (at most kRemovalWait) until the pass is over.
    bool remove_socket(std::shared_ptr<ISocket> socket);
    static constexpr std::chrono::seconds kRemovalWait{10};

    // Waits at most timeout_ms and runs the handlers of what is ready. Returns the number of
    // ready items, 0 on time-out, or -1 after a ZeroMQ failure of the wait, which is logged and
    // followed by a sleep of timeout_ms so that a caller's loop does not spin.
    int poll(long timeout_ms);
    // From any thread: ends the poll() under way at once, or else the next one, so that a
    // polling thread told to stop need not wait its time-out out.
    void interrupt() { wake(); }

    // The registered names joined with ", ", in the order of the sockets' identities.
    std::string get_names();
    void close_all_sockets();

private:
    // A registered item and the flag that stops its handler once it has been removed: the
    // polling thread may still hold a copy of the item until its next pass.
    struct Registration {
        PollItem item;
        std::shared_ptr<std::atomic<bool>> removed;
    };
    // Marks one call of poll() from its start to the end of its handlers, for remove_socket.
    class Pass;

    void register_item(const std::string& name, std::shared_ptr<ISocket> socket, SocketHandler handler,
                       std::shared_ptr<std::atomic<bool>> removed);
    void wait_for_pass_end(std::unique_lock<std::mutex>& lock, const std::string& name);
    void wake();
    bool update_no_lock_set();
    void init();
    void event_loop(std::shared_ptr<std::latch> bound, std::shared_ptr<std::latch> connected);
    void read_from_socket(std::shared_ptr<ISocket>& socket, const MessageHandler& handler,
                          const std::string& name, const std::atomic<bool>& removed);
    void process_events();

    static LockingUuidGenerator s_uuid_generator;

    std::string m_prefix;
    size_t m_max_reads_per_event;
    bool m_initialised = false;
    std::condition_variable m_event_condition;
    bool m_stop_reading = false;
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_running{true};
    bool m_signalled = false;
    bool m_task_pending = false;

    std::mutex m_mutex;   // guards m_pending_items and m_socket_names
    std::vector<PollItem> m_active_items;   // polling thread only
    std::vector<Registration> m_pending_items;
    std::shared_ptr<IPoll> m_poll;
    std::map<std::shared_ptr<ISocket>, std::string> m_socket_names;

    std::string m_event_address;
    std::thread m_event_thread;
    std::deque<std::function<void()>> m_tasks;
    std::mutex m_task_mutex;   // guards m_tasks, m_signalled, m_task_pending, m_running's waits
    std::shared_ptr<ISocket> m_events_in;
    std::shared_ptr<ISocket> m_events_out;
    std::shared_ptr<ISocketFactory> m_socket_factory;

    // Start-up of the event thread: a failure on either side is handed to init(), which joins
    // the thread and throws, so the poller stays destroyable and the next poll() tries again.
    std::exception_ptr m_event_start_error;
    bool m_event_start_abandoned = false;

    // Reused by every burst so that reading allocates nothing of our own.
    zmq::multipart_t m_message;

    // The pass under way, seen by remove_socket without a lock. A pass sets m_in_pass before it
    // reads m_dirty and a removal sets m_dirty before it reads m_in_pass (both sequentially
    // consistent), so a removal either sees the pass or the pass sees the removal.
    std::atomic<bool> m_in_pass{false};
    std::atomic<std::thread::id> m_polling_thread{};
    std::atomic<uint64_t> m_passes_done{0};
    std::atomic<int> m_removals_waiting{0};   // only then does a pass end with a notification
    std::condition_variable m_pass_ended;     // waited on with m_mutex
};

} // namespace qmx
