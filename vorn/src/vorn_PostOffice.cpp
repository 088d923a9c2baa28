/*
 * A message bus between processes on one host. Datagrams travel over UDP on a multicast group
 * joined on the loopback interface, and one detached reader thread receives them. The reader keeps
 * those addressed to this process by pid or application name, answers '_' subjects itself, and
 * hands the rest to subscriber callbacks. Callbacks marked mtsafe each run on a thread of their
 * own; the others wait in a queue until the owner calls dispatch, and a datagram on a separate
 * notify socket can tell the owner to do so. All shared state lives in one engine, built in static
 * storage on first use and guarded by vorn_global_lock_r, which the reader drops only around its
 * blocking receive. shutdown sets a flag that the entry points check; the engine is destroyed once
 * no subscriptions remain.
 */
#include "vorn_PostOffice.h"

#include "vorn_PostOffice_internal.h"
#include "vorn_log.h"
#include "vorn_string_utils.h"
#include "vorn_threading.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <vector>

namespace vorn {

// Read by open_socket on every opening of the bus socket; set_listen_address rewrites both values,
// so later openings use them.
int PostOffice::listen_port = 30256;
int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu); // 224.0.76.30

namespace Detail {
// When set, the reader calls it with the socket it is about to wait on, after dropping the lock
// and before the receive; it is atomic because it is read without the lock.
std::atomic<ReaderWaitHook> g_reader_wait_hook{nullptr};
} // namespace Detail

namespace {

// The loopback address. It serves as the interface for the multicast group and as the destination
// of notify datagrams.
constexpr unsigned int kLoopback = 0x7F000001;
// Receive buffer for draining notify datagrams. A well formed one is the four-byte counter sent by
// notify_step; dispatch only warns about any other size.
constexpr int kNotifyBufferSize = 64;

using Message = PostOffice::Message;

// One subscription. sid is its index in subs_by_id. When sends_reply is false, deliver sends a NAK
// for each matching message as well as calling cb. mtsafe picks a thread per message over the
// dispatch queue.
struct SubEntry {
    unsigned int sid;
    std::string subject; // upper-cased at subscription
    std::string help;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    bool sends_reply;
};

// A pending subscriber call. It holds its own copies of the message strings, so it stays valid
// after the reader's buffer is reused and until dispatch runs it. from holds the sender as
// "pid:app".
struct Callback {
    unsigned int sid;
    PostOffice::MessageCB cb;
    void* closure;
    bool mtsafe;
    std::string from;
    std::string subj;
    std::string body;
};

using subscriptions = std::list<SubEntry>;
using callback_list = std::list<Callback>;

// subs is a std::list so that the iterators in subs_by_id stay valid when other entries are
// erased. subs_by_id maps an id to its entry, or to subs.end() once the id is freed. free_ids
// holds the freed ids, reused last freed first. pid is the process id that app_name was last
// checked for.
struct PostOfficeImpl {
    std::string app_name;
    sys_socket_t in_sock = SYS_INVALID_SOCKET;
    sys_socket_t notify_sock = SYS_INVALID_SOCKET;
    sys_thread_t thr_id{};
    // Set by set_application_name. While it is false, set_app_name makes a new name in each
    // process.
    bool app_name_set = false;
    bool handle_internal = true;
    uint16_t port = 0;
    uint16_t notify_port = 0;
    int pid = 0;
    // Counter carried in each notify datagram; dispatch checks only the datagram's length, not
    // this value.
    int num_notify_msgs = 0;
    uint32_t mcast_ip = 0;
    subscriptions subs;
    callback_list sync_cbs;
    std::vector<subscriptions::iterator> subs_by_id;
    std::vector<int> free_ids;
};

// Everything below is guarded by vorn_global_lock_r.

// The engine lives in static storage and is never destroyed at exit: detached reader and
// delivery threads may still run while the process ends.
alignas(PostOfficeImpl) unsigned char state_buff[sizeof(PostOfficeImpl)];
// Points into state_buff while the engine exists. It is null before first use and after
// cleanup_post_office.
PostOfficeImpl* impl_p = nullptr;
// Set once by shutdown, never cleared.
bool s_post_office_shutdown = false;

// The reader outlives the engine (it learns of a shutdown only after its wait ends), so what it
// shares with the others lives here. s_reader_sock is the bus socket the reader waits on, from
// the moment it decides to wait until it holds the lock again; only the reader may close it
// then (see retire_in_sock).
bool s_reader_alive = false;
sys_socket_t s_reader_sock = SYS_INVALID_SOCKET;

std::string pid_text(int pid)
{
    return std::to_string(pid);
}

void upper_in_place(std::string& s)
{
    // Each byte is cast to unsigned char before toupper, because a negative char is outside the
    // function's defined input.
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
}

void lower_in_place(std::string& s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
}

bool starts_with(const std::string& s, char ch)
{
    return !s.empty() && s[0] == ch;
}

// A forked child keeps the parent's default name until the name is looked at again.
void set_app_name(PostOfficeImpl* impl)
{
    const int pid = static_cast<int>(getpid());
    // Comparing with the stored pid makes repeat calls cheap and notices a fork, since the child's
    // getpid differs.
    if (pid == impl->pid)
        return;
    impl->pid = pid;
    if (!impl->app_name_set) {
        char buf[64];
        // The generated name holds the pid and the current time, and snprintf truncates rather
        // than overflows the 64 bytes. Because app_name_set stays false, the name is made again
        // after the next fork.
        std::snprintf(buf, sizeof buf, "?%iunknown%i?", pid, static_cast<int>(time(nullptr)));
        impl->app_name = buf;
    }
}

// Caller holds the lock. It builds the engine with placement new on first use, and returns null
// once shutdown has destroyed it. If shutdown ran but subscriptions keep the engine, it still
// returns the engine, which is why callers also test the flag.
PostOfficeImpl* getPostOfficeImpl()
{
    if (impl_p != nullptr)
        return impl_p;
    if (s_post_office_shutdown)
        return nullptr;
    auto* impl = new (state_buff) PostOfficeImpl();
    set_app_name(impl);
    impl_p = impl;
    return impl;
}

void cleanup_post_office()
{
    if (impl_p == nullptr)
        return;
    // The destructor is called explicitly because the object was built with placement new. Zeroing
    // afterwards leaves none of the old bytes in the buffer. No socket is closed here; shutdown
    // retires them before calling this.
    impl_p->~PostOfficeImpl();
    impl_p = nullptr;
    std::memset(state_buff, 0, sizeof state_buff);
}

// Takes the bus socket out of use. While the reader waits on it, closing it would free its
// number for the next socket anyone opens, and the reader would go on waiting on (and reading
// from) that one. Shutting its reading side instead ends the wait at once, and the reader
// closes the socket when it has the lock again.
void retire_in_sock(PostOfficeImpl* impl)
{
    const sys_socket_t fd = impl->in_sock;
    // The field is cleared first, so the reader, on waking, finds in_sock differing from the
    // socket it waited on and treats that socket as retired.
    impl->in_sock = SYS_INVALID_SOCKET;
    if (fd == SYS_INVALID_SOCKET)
        return;
    // s_reader_sock equals fd only while the reader sits between unlocking and relocking around
    // its receive.
    if (fd == s_reader_sock)
        ::shutdown(fd, SHUT_RD);
    else
        sys_close_socket(fd);
}

// Opens the bus socket on listen_port. For a nonzero group it joins the group on loopback and
// limits sending to the host. Any failure closes the socket and returns the error, leaving impl
// unchanged.
int open_socket(PostOfficeImpl* impl)
{
    const auto port = static_cast<uint16_t>(PostOffice::listen_port);
    const auto group = static_cast<uint32_t>(PostOffice::listen_mcast_ip);
    sys_socket_t s = SYS_INVALID_SOCKET;
    int e = sys_udp_open(&s, port, true);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to open udp port " << port << " E:" << e);
        return e;
    }
    if (group != 0) {
        e = sys_mcast_join(s, group, kLoopback);
        if (e != 0) {
            VORN_ERROR("PostOffice: unable to join mcast address " << ip_address(group, port)
                                                                   << " e:" << e);
            sys_close_socket(s);
            return e;
        }
        // Time-to-live 0: no datagram of the bus leaves the host.
        e = sys_so_set_ttl(s, 0);
        if (e != 0) {
            VORN_WARN("PostOffice: setsockopt unable to set ttl. E:" << e);
            sys_close_socket(s);
            return e;
        }
        e = sys_so_set_mcast_if(s, kLoopback);
        if (e != 0) {
            VORN_ERROR("PostOffice unable to send on localhost interface e:" << e);
            sys_close_socket(s);
            return e;
        }
    }
    // The fields are written only on success, so in_sock is either a fully set up socket or
    // invalid.
    impl->in_sock = s;
    impl->mcast_ip = group;
    impl->port = port;
    return 0;
}

unsigned int read_socket_loop(void*);

int start_thread(PostOfficeImpl* impl)
{
    // The flag is raised while the caller holds the lock, before the thread exists. The new reader
    // cannot run until that lock is free, so no caller sees a starting reader as absent.
    s_reader_alive = true;
    const int e = sys_thread_create(&impl->thr_id, &read_socket_loop, nullptr);
    if (e != 0) {
        s_reader_alive = false;
        VORN_ERROR("PostOffice: start_thread() E:" << e);
        return e;
    }
    // Longer than the platform's 15 characters: refused, and the thread keeps its inherited
    // name. Kept as the name the thread is known by.
    sys_thread_setname(impl->thr_id, "vorn::PostOffice");
    // Nothing ever joins the reader; its end is known only through s_reader_alive. A failed detach
    // only draws a warning, because the thread is already running.
    const int d = sys_thread_detach(impl->thr_id);
    if (d != 0)
        VORN_WARN("PostOffice: ThreadDetach E:" << d);
    return 0;
}

// One reader serves the bus whatever socket it is on: a reader that is still alive picks up a
// new socket on its next pass, so a second one is started only when none runs.
int open_on_demand(PostOfficeImpl* impl)
{
    // Nothing to do while a bus socket exists.
    if (impl->in_sock != SYS_INVALID_SOCKET)
        return 0;
    int e = open_socket(impl);
    if (e != 0)
        return e;
    if (!s_reader_alive) {
        e = start_thread(impl);
        if (e != 0) {
            // A socket with no reader would never be read, so it is closed and the bus stays
            // unopened; the next post or subscribe tries again.
            sys_close_socket(impl->in_sock);
            impl->in_sock = SYS_INVALID_SOCKET;
            return e;
        }
    }
    return 0;
}

bool debug_dump_on(DebugCategory category)
{
    // Callers test this before building a hex dump, so the dump costs nothing while this category
    // is off. The relaxed load of the flags is a quick first test before the logger's own checks.
    return g_logDebugFlags.load(std::memory_order_relaxed) != 0 &&
           Logger::is_debug(category, "POSTOFFICE") != 0 &&
           Logger::pass_minimum_log_setting_p(VORN_LOG_DEBUG);
}

// Encodes into a stack buffer of the largest message size and sends one datagram to the group and
// port recorded at opening. Returns -1 for a message that cannot be encoded, otherwise the send
// error.
int send_message(PostOfficeImpl* impl, const Message& m)
{
    char buf[Message::MAX_SIZE];
    int n = 0;
    if (m.encode(buf, sizeof buf, &n) != 0)
        return -1;
    int written = 0;
    const int e = sys_sendto(impl->in_sock, buf, n, &written, impl->mcast_ip, impl->port);
    if (debug_dump_on(DEB_OUTPUT))
        VORN_DEBUG(Logger::to_string(DEB_OUTPUT, "POSTOFFICE")
                   << "post() sock: " << impl->in_sock << " ip: " << impl->mcast_ip
                   << " port:" << impl->port << " E:" << e << " sz:" << written
                   << " data=" << hex_dump(buf, static_cast<size_t>(n)));
    if (e != 0)
        VORN_ERROR("PostOffice::sendto E:" << e << " Msg->" << hex_dump(buf, static_cast<size_t>(n)));
    return e;
}

// An answer the engine generates itself goes back to the sender, from the address the sender
// used: an answer to "*" carries "*" as its source.
Message swapped_answer(const Message& m, const std::string& subject, const std::string& body)
{
    Message a;
    a.dest_app = m.src_app;
    a.dest_pid = m.src_pid;
    a.src_app = m.dest_app;
    a.src_pid = m.dest_pid;
    a.subject = subject;
    a.body = body;
    return a;
}

void send_nak(PostOfficeImpl* impl, const Message& m, const char* text)
{
    // The subject gains the prefix "%REPLY.NAK.", so PING is answered with %REPLY.NAK.PING, and
    // its leading '%' keeps the receiver from answering back. A null text gives an empty body.
    send_message(impl, swapped_answer(m, "%REPLY.NAK." + m.subject, text != nullptr ? text : ""));
}

// '_HELP' gets the name, the pid and one entry per subscription, '_HEARTBEAT' gets a line of life,
// and any other subject gets a description of the unknown message. Every case ends in one ACK to
// the sender. Subjects were upper-cased in accepted_here, so "_help" matches too.
void handle_internal_message(PostOfficeImpl* impl, const Message& m)
{
    if (!impl->handle_internal)
        return;
    std::ostringstream answer;
    if (m.subject == "_HELP") {
        answer << "Application [" << impl->app_name << "] with pid [" << impl->pid
               << "] subscribed to subjects: \n";
        for (const SubEntry& s : impl->subs) {
            const char* reply = s.sends_reply ? "true" : "false";
            const char* mt = s.mtsafe ? "true>" : "false>";
            answer << std::left << std::setw(20) << s.subject << " <reply: " << reply
                   << " mt: " << mt << "\n"
                   << s.help << "\n";
            VORN_INFO("PO:" << std::left << std::setw(15) << s.subject << " <reply: " << reply
                            << " mt: " << mt << "\n"
                            << s.help);
        }
    } else if (m.subject == "_HEARTBEAT") {
        answer << "I am alive\n";
    } else {
        VORN_WARN("PO: Unknown internal message: " << m.subject << "," << m.body << " from "
                                                   << m.src_pid << ":" << m.src_app);
        answer << "PO: Unknown internal message: " << m.subject << "," << m.body << " from "
               << m.src_pid << ":" << m.src_app << "\n";
    }
    send_message(impl, swapped_answer(m, "%REPLY.ACK." + m.subject, answer.str()));
}

// Thread entry for an mtsafe callback. It owns the heap copy made by async_dispatch and frees it
// when the callback returns.
unsigned int start_cb(void* arg)
{
    std::unique_ptr<Callback> cb(static_cast<Callback*>(arg));
    cb->cb(cb->sid, cb->from, cb->subj, cb->body, cb->closure);
    return 0;
}

bool async_dispatch(const Callback& cb)
{
    // Returns false when the copy cannot be allocated or the thread cannot start, and deletes the
    // copy in either case; ENOMEM stands for the failed allocation. On success the copy belongs to
    // start_cb.
    auto* copy = new (std::nothrow) Callback(cb);
    int e = ENOMEM;
    sys_thread_t tid{};
    if (copy != nullptr)
        e = sys_thread_create(&tid, &start_cb, copy);
    if (e != 0) {
        VORN_ERROR("Thread create error: " << e << ", Msg: (" << cb.from << "[" << cb.subj << "] "
                                           << cb.body << ")");
        delete copy;
        return false;
    }
    const int d = sys_thread_detach(tid);
    if (d != 0)
        VORN_WARN("ThreadDetach E:" << d);
    return true;
}

// Replies ('%' subjects) never draw a refusal, so two processes never answer each other's
// answers.
void deliver(PostOfficeImpl* impl, const Message& m)
{
    const bool is_reply = starts_with(m.subject, '%');
    bool matched = false;
    // Every matching subscription gets the message, so one datagram can start several callbacks
    // and draw several NAKs.
    for (const SubEntry& s : impl->subs) {
        // Both subjects are upper-case here: the message's from accepted_here, and the
        // subscription's from subscribe.
        if (!subjcmp(m.subject.c_str(), s.subject.c_str()))
            continue;
        matched = true;
        Callback cb{s.sid, s.cb, s.closure, s.mtsafe, m.src_pid + ":" + m.src_app, m.subject,
                    m.body};
        if (s.mtsafe) {
            if (!async_dispatch(cb) && !is_reply)
                send_nak(impl, m, "ERROR: Could not create dispatch thread");
        } else {
            // Calls that are not mtsafe wait here until dispatch runs them on the caller's thread.
            impl->sync_cbs.push_back(std::move(cb));
        }
        // A subscriber that does not answer for itself has a NAK with an empty body sent in its
        // place, so the sender hears back either way.
        if (!s.sends_reply && !is_reply)
            send_nak(impl, m, nullptr);
    }
    if (!matched && !is_reply)
        send_nak(impl, m, "ERROR: No subscriptions for this subject");
}

// Once a notify socket exists and calls are queued, it sends one datagram to that socket, so an
// owner waiting for it to become readable learns that dispatch has work. It runs after every
// handled datagram, so each one sends again while the queue is non-empty.
void notify_step(PostOfficeImpl* impl)
{
    if (impl->notify_sock == SYS_INVALID_SOCKET || impl->sync_cbs.empty())
        return;
    ++impl->num_notify_msgs;
    const int32_t v = impl->num_notify_msgs;
    int written = 0;
    const int e =
        sys_sendto(impl->notify_sock, &v, sizeof v, &written, kLoopback, impl->notify_port);
    if (e != 0)
        VORN_ERROR("PostOffice: notify sendto E:" << e);
}

// Normalises the message in place, then accepts by pid when dest_pid does not start with '*', else
// by a '*' app or an equal name. For example "1234:x" is taken only by pid 1234, whatever its
// name, while "*:myapp" is taken by every process named myapp. strtol with base 0 also reads hex
// and octal forms, and text it cannot read gives 0.
bool accepted_here(PostOfficeImpl* impl, Message& m)
{
    upper_in_place(m.subject);
    lower_in_place(m.dest_app);
    set_app_name(impl);
    if (!starts_with(m.dest_pid, '*'))
        return std::strtol(m.dest_pid.c_str(), nullptr, 0) == impl->pid;
    return starts_with(m.dest_app, '*') || m.dest_app == impl->app_name;
}

// Holds the lock for all but the receive itself. Each pass publishes its socket, waits unlocked,
// then relocks and decides. A socket no longer in impl is closed here, and a shutdown or a
// destroyed engine ends the loop; any other datagram is decoded, filtered and handled under the
// lock.
unsigned int read_socket_loop(void*)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    Message record;
    std::unique_ptr<char[]> buf(new char[Message::MAX_SIZE]);
    unsigned int last_error = 0;

    while (!s_post_office_shutdown && impl_p != nullptr) {
        // Read afresh on every pass: set_listen_address may have replaced the socket.
        const sys_socket_t fd = impl_p->in_sock;
        if (fd == SYS_INVALID_SOCKET)
            break; // closed after a read error or a failed reopening; the next opening starts a reader
        s_reader_sock = fd;
        lk.unlock();
        if (Detail::ReaderWaitHook hook = Detail::g_reader_wait_hook.load())
            hook(fd);
        int n = 0;
        unsigned int from_ip = 0;
        unsigned short from_port = 0;
        const int err = sys_recvfrom(fd, buf.get(), Message::MAX_SIZE, &n, &from_ip, &from_port);
        lk.lock();
        // Cleared under the lock, so from here on retire_in_sock closes sockets directly.
        s_reader_sock = SYS_INVALID_SOCKET;

        PostOfficeImpl* impl = impl_p;
        // The socket counts as retired when the engine is gone or when in_sock now holds another
        // socket or none, as after set_listen_address or shutdown.
        const bool retired = impl == nullptr || impl->in_sock != fd;
        if (retired)
            sys_close_socket(fd);
        if (s_post_office_shutdown || impl == nullptr)
            break;

        // The retirement of the socket ends the wait with nothing read.
        if (retired && (err != 0 || n == 0))
            continue;
        if (debug_dump_on(DEB_INPUT))
            VORN_DEBUG(Logger::to_string(DEB_INPUT, "POSTOFFICE")
                       << "read_socket_loop() E:" << err << " sz:" << n
                       << " data=" << hex_dump(buf.get(), static_cast<size_t>(n)));
        if (err == SYS_ERROR_EINTR)
            continue;
        if (err != 0) {
            VORN_ERROR("PostOffice: Error reading socket. E:" << err);
            // Unlike a retired socket this one is still in_sock, so it is closed here and the
            // field cleared.
            sys_close_socket(fd);
            impl->in_sock = SYS_INVALID_SOCKET;
            break;
        }
        // A datagram that does not decode is logged and skipped; the reader goes on waiting.
        if (record.decode(buf.get(), n) != 0) {
            VORN_WARN("PO: Bad packet from " << ip_address(from_ip, from_port) << " sz = " << n
                                             << hex_dump(buf.get(), static_cast<size_t>(n)));
            last_error = static_cast<unsigned int>(-1);
            continue;
        }
        // Messages for other processes are dropped silently. '_' subjects go to the engine itself
        // and all others to the subscribers.
        if (accepted_here(impl, record)) {
            if (starts_with(record.subject, '_'))
                handle_internal_message(impl, record);
            else
                deliver(impl, record);
        }
        // Runs on every pass that gets this far, including passes whose message was meant for
        // another process.
        notify_step(impl);
    }
    // Cleared under the lock, so open_on_demand and set_listen_address see the reader as gone only
    // after it has stopped touching the engine.
    s_reader_alive = false;
    return last_error;
}

// Writes a length as two big-endian bytes and advances p; a value above 65535 keeps only its low
// 16 bits.
void put_u16(unsigned char*& p, size_t v)
{
    *p++ = static_cast<unsigned char>((v >> 8) & 0xFF);
    *p++ = static_cast<unsigned char>(v & 0xFF);
}

} // namespace

// ---- the datagram ----

int PostOffice::Message::encode(void* dest_buff, int dest_size, int* bytes_written) const
{
    // Layout: the six fields in this order, each as a two-byte big-endian length followed by its
    // bytes, with no terminator; 12 counts the six prefixes. Fields "a","1","b","2","S","" take 12
    // + 5 = 17 bytes.
    const std::string* fields[6] = {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body};
    size_t size = 12;
    for (const std::string* f : fields)
        size += f->size();
    if (size > static_cast<size_t>(MAX_SIZE)) {
        VORN_ERROR("Unable to write message of size:" << size << "m: " << *this);
        return -1;
    }
    // A message that is too large is logged and refused before the buffer is checked; a buffer
    // that is too small fails without a log.
    if (dest_buff == nullptr || dest_size < 0 || size > static_cast<size_t>(dest_size))
        return -1;
    auto* p = static_cast<unsigned char*>(dest_buff);
    for (const std::string* f : fields) {
        put_u16(p, f->size());
        std::memcpy(p, f->data(), f->size());
        p += f->size();
    }
    if (bytes_written != nullptr)
        *bytes_written = static_cast<int>(size);
    return 0;
}

int PostOffice::Message::decode(const void* src_buff, int src_size)
{
    std::string* fields[6] = {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body};
    // Cleared first, so a failure never leaves part of an earlier message behind.
    for (std::string* f : fields)
        f->clear();
    if (src_size > MAX_SIZE) {
        VORN_ERROR("PostOfffice: decode msg: " << hex_dump(src_buff, static_cast<size_t>(src_size)));
        return -1;
    }
    if (src_size < 0 || (src_buff == nullptr && src_size != 0))
        return -1;
    const auto* p = static_cast<const unsigned char*>(src_buff);
    const unsigned char* const e = p + src_size;
    // All six strings must be there, each within the datagram, and nothing may follow them.
    bool ok = true;
    for (std::string* f : fields) {
        if (e - p < 2) {
            ok = false;
            break;
        }
        // Big-endian length, read as put_u16 wrote it.
        const size_t n = (static_cast<size_t>(p[0]) << 8) | p[1];
        // The length and its prefix must fit in what remains: with 5 bytes left, a length of 4
        // fails because 6 > 5.
        if (n + 2 > static_cast<size_t>(e - p)) {
            ok = false;
            break;
        }
        f->assign(reinterpret_cast<const char*>(p + 2), n);
        p += n + 2;
    }
    // p != e rejects trailing bytes, so only an exact encoding decodes.
    if (!ok || p != e) {
        for (std::string* f : fields)
            f->clear();
        VORN_ERROR("PostOfffice: decode msg: " << hex_dump(src_buff, static_cast<size_t>(src_size)));
        return -1;
    }
    return 0;
}

std::ostream& operator<<(std::ostream& os, const PostOffice::Message& m)
{
    // Prints the destination before the source, each as app then pid, e.g. "x:1234|me:99[PING]
    // hi".
    return os << m.dest_app << ":" << m.dest_pid << "|" << m.src_app << ":" << m.src_pid << "["
              << m.subject << "] " << m.body;
}

// ---- posting ----

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    // After shutdown the bus stays closed, also while subscriptions keep the engine alive.
    if (impl == nullptr || s_post_office_shutdown) {
        VORN_ERROR("PostOffice: shutdown called, post() ignored");
        return -1;
    }
    set_app_name(impl);
    Message m;
    m.src_pid = pid_text(impl->pid);
    m.src_app = impl->app_name;
    // An empty destination addresses this process itself, by pid and by name.
    if (to.empty()) {
        m.dest_pid = m.src_pid;
        m.dest_app = impl->app_name;
    } else {
        // The destination is "pid:app". Only the first colon splits it, so the app part may hold
        // more colons, and a '*' pid addresses by name, as accepted_here shows.
        const size_t colon = to.find(':');
        if (colon == std::string::npos) {
            VORN_ERROR("PostOffice: Invalid argument in post: " << to << ", " << subject << ", "
                                                                << body);
            return SYS_ERROR_EINVAL;
        }
        m.dest_pid = to.substr(0, colon);
        m.dest_app = to.substr(colon + 1);
    }
    m.subject = subject;
    m.body = body;
    // Posting opens the bus and starts the reader if needed, so a process that only posts still
    // has a reader.
    const int e = open_on_demand(impl);
    if (e != 0)
        return e;
    return send_message(impl, m);
}

int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body)
{
    // The subject is not upper-cased here; the receiver's accepted_here does that.
    return post(to, "%REPLY.ACK." + org_subj, body);
}

// ---- subscriptions ----

int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                          void* closure, unsigned int* subscription_id, bool sends_reply,
                          bool mtsafe)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr || s_post_office_shutdown) {
        VORN_ERROR("PostOffice: shutdown called, subscribe ignored");
        return -1;
    }
    if (cb == nullptr) {
        VORN_ERROR("PostOffice: subscribe without a callback: " << subj);
        return SYS_ERROR_EINVAL;
    }
    // The bus is opened before the entry is added, so a failed opening adds nothing.
    const int e = open_on_demand(impl);
    if (e != 0)
        return e;

    SubEntry entry{0, subj, help_string, cb, closure, mtsafe, sends_reply};
    upper_in_place(entry.subject);
    impl->subs.push_back(std::move(entry));
    const auto pos = std::prev(impl->subs.end());
    unsigned int id;
    // Freed ids are reused, last freed first. After ids 0, 1 and 2, unsubscribing 1 makes the next
    // subscribe get 1 again, while its entry goes to the end of the _HELP listing.
    if (!impl->free_ids.empty()) {
        id = static_cast<unsigned int>(impl->free_ids.back());
        impl->free_ids.pop_back();
        impl->subs_by_id[id] = pos;
    } else {
        id = static_cast<unsigned int>(impl->subs_by_id.size());
        impl->subs_by_id.push_back(pos);
    }
    pos->sid = id;
    if (subscription_id != nullptr)
        *subscription_id = id;
    return 0;
}

int PostOffice::unsubscribe(unsigned int subscription_id)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr) {
        VORN_ERROR("PostOffice: cleaned up invalid subid:" << subscription_id);
        return -1;
    }
    // An id that was never issued, or was already freed, gets EINVAL, so a second unsubscribe of
    // the same id is refused.
    if (subscription_id >= impl->subs_by_id.size() ||
        impl->subs_by_id[subscription_id] == impl->subs.end())
        return SYS_ERROR_EINVAL;
    // Queued calls of this subscription are dropped, so dispatch never runs a callback after its
    // subscription is gone.
    impl->sync_cbs.remove_if([subscription_id](const Callback& c) { return c.sid == subscription_id; });
    impl->subs.erase(impl->subs_by_id[subscription_id]);
    impl->subs_by_id[subscription_id] = impl->subs.end();
    impl->free_ids.push_back(static_cast<int>(subscription_id));
    // The flag is not tested on entry, so subscriptions can still be removed after shutdown; the
    // last one removed destroys the engine.
    if (s_post_office_shutdown && impl->subs.empty())
        cleanup_post_office();
    return 0;
}

// Creates a UDP socket once, on a port the system picks, for the owner to wait on for readability;
// later calls return the same socket.
int PostOffice::get_notify_socket(sys_socket_t* sock)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr || s_post_office_shutdown) {
        *sock = SYS_INVALID_SOCKET;
        VORN_ERROR("PostOffice: shutdown called, get_notify_socket ignored");
        return -1;
    }
    *sock = SYS_INVALID_SOCKET;
    if (impl->notify_sock != SYS_INVALID_SOCKET) {
        *sock = impl->notify_sock;
        return 0;
    }
    sys_socket_t s = SYS_INVALID_SOCKET;
    int e = sys_udp_open(&s, 0, false);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to open notify sock. E:" << e);
        return e;
    }
    // Non-blocking, so dispatch can drain the socket until EWOULDBLOCK without waiting.
    e = sys_so_set_blocking(s, false);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to set non-blocking mode. E:" << e);
        sys_close_socket(s);
        return e;
    }
    unsigned int ip = 0;
    unsigned short port = 0;
    // The bound port is kept because notify_step sends to loopback at that port.
    e = sys_getsockname(s, &ip, &port);
    if (e != 0) {
        VORN_ERROR("PostOffice: unable to open get local port. E:" << e);
        sys_close_socket(s);
        return e;
    }
    impl->notify_sock = s;
    impl->notify_port = port;
    *sock = s;
    return 0;
}

// Runs the queued calls one at a time, in arrival order, on the caller's thread, with the global
// lock held; the wait-time argument is not used.
int PostOffice::dispatch(int /*max_wait_time_in_ms*/)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, dispatch ignored");
        return -1;
    }
    while (!impl->sync_cbs.empty()) {
        // Copied and popped before the call, so a callback that unsubscribes or changes the queue
        // does not disturb the call being run.
        const Callback cb = impl->sync_cbs.front();
        impl->sync_cbs.pop_front();
        cb.cb(cb.sid, cb.from, cb.subj, cb.body, cb.closure);
        // The callback may have shut the post office down, and with it destroyed the engine.
        if (s_post_office_shutdown) {
            VORN_ERROR("PostOffice: shutdown called during dispatch");
            return -1;
        }
    }
    // Then drains every pending notify datagram, so the socket stops signalling until notify_step
    // sends again; EWOULDBLOCK means it is empty, and dispatch returns 0.
    if (impl->notify_sock == SYS_INVALID_SOCKET)
        return 0;
    char buf[kNotifyBufferSize];
    for (;;) {
        int n = 0;
        const int e = sys_recvfrom(impl->notify_sock, buf, sizeof buf, &n, nullptr, nullptr);
        if (e == 0) {
            if (n != 4)
                VORN_WARN("PostOffice: dispatcher received malformed notify packet.");
            continue;
        }
        if (e == SYS_ERROR_EINTR)
            continue;
        if (e == SYS_ERROR_EWOULDBLOCK)
            return 0;
        VORN_WARN("PostOffice: error reading notify sock.  E:" << e);
        return e;
    }
}

void PostOffice::MailBox::clear()
{
    // Unsubscribes at most once; the id is reset even when unsubscribe fails.
    if (sub_id == INVALID_SUBSCRIPTION_ID)
        return;
    PostOffice::unsubscribe(sub_id);
    sub_id = INVALID_SUBSCRIPTION_ID;
}

void PostOffice::MailBox::on_message(unsigned /*sub_id*/, const std::string& from,
                                     const std::string& subj, const std::string& body,
                                     void* closure)
{
    // The closure is taken to be the MailBox itself, and the call goes on to its cb with that same
    // closure.
    auto* mb = static_cast<MailBox*>(closure);
    if (mb != nullptr && mb->cb != nullptr)
        mb->cb->on_message(from, subj, body, closure);
}

// ---- settings ----

int PostOffice::set_application_name(const std::string& app_name)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_app_name ignored");
        return -1;
    }
    // Stored lower-case because accepted_here lower-cases destination names before comparing, so
    // "MyApp" is stored as "myapp" and is reached by "*:MYAPP". app_name_set keeps the name across
    // forks.
    impl->app_name = app_name;
    lower_in_place(impl->app_name);
    impl->app_name_set = true;
    return 0;
}

int PostOffice::set_internal_message_handing(bool enable)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_internal_message_handling ignored");
        return -1;
    }
    // With handling off, '_' messages are dropped without an answer and do not reach subscribers
    // either.
    impl->handle_internal = enable;
    return 0;
}

int PostOffice::set_listen_address(unsigned int mcast_ip, unsigned short port)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (impl == nullptr) {
        VORN_ERROR("PostOffice: shutdown called, set_listen_address ignored");
        return -1;
    }
    // The new address is always stored for later openings; only when a bus socket is open is it
    // replaced at once. A live reader moves to the new socket on its next pass.
    listen_mcast_ip = static_cast<int>(mcast_ip);
    listen_port = port;
    if (impl->in_sock == SYS_INVALID_SOCKET)
        return 0;
    VORN_WARN("set_listen_address called after PostOffice thread started");
    retire_in_sock(impl);
    int e = open_socket(impl);
    // A reader that ended meanwhile leaves the new socket without one.
    if (e == 0 && !s_reader_alive) {
        e = start_thread(impl);
        if (e != 0) {
            sys_close_socket(impl->in_sock);
            impl->in_sock = SYS_INVALID_SOCKET;
        }
    }
    return e;
}

void PostOffice::get_listen_address(unsigned int* ip, unsigned short* port)
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    *ip = impl != nullptr ? impl->mcast_ip : 0;
    *port = impl != nullptr ? impl->port : 0;
}

int PostOffice::shutdown()
{
    ScopedLock<pthread_mutex_t> lk(vorn_global_lock_r);
    PostOfficeImpl* impl = getPostOfficeImpl();
    if (s_post_office_shutdown) {
        VORN_CATDEBUG(DEB_TRACE, "PostOffice: shutdown called already");
        return 0;
    }
    // Set before anything is torn down, so the reader and every later entry see the shutdown.
    s_post_office_shutdown = true;
    VORN_CATDEBUG(DEB_TRACE, "PostOffice is shutting down...");
    if (impl != nullptr) {
        // Queued calls are dropped only when a notify socket exists; without one they stay until
        // dispatch or the engine's end.
        if (impl->notify_sock != SYS_INVALID_SOCKET) {
            sys_close_socket(impl->notify_sock);
            impl->notify_sock = SYS_INVALID_SOCKET;
            impl->sync_cbs.clear();
        }
        // The reader wakes, sees the flag and ends; it closes the socket it waited on.
        retire_in_sock(impl);
        // While subscriptions remain, the engine lives on, and the last unsubscribe destroys it.
        if (impl->subs.empty())
            cleanup_post_office();
    }
    return 0;
}

void PostOffice::lock()
{
    // Takes the lock that every PostOffice entry takes and that the reader holds outside its
    // receive; while a caller holds it, no message is handled.
    pthread_mutex_lock(&vorn_global_lock_r);
}

void PostOffice::unlock()
{
    pthread_mutex_unlock(&vorn_global_lock_r);
}

} // namespace vorn

extern "C" int vorn_shutdown_postoffice()
{
    // C entry point that returns the result of PostOffice::shutdown.
    return vorn::PostOffice::shutdown();
}
