#include "vorn_Logger.h"

#include "vorn_dll.h"
#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_sigpipe_internal.h"
#include "vorn_string_utils.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace vorn {

std::atomic<LogLevel> g_currloglevel{VORN_LOG_ALL};
std::atomic<uint32_t> g_logDebugFlags{0};

namespace Detail {

sys_mutex_t vorn_logger_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

FILE* _theLog = nullptr;
char* _logfile = nullptr;
char* _logfile_old = nullptr;
bool _log_append = false;
std::atomic<bool> _log_async{true};
size_t _log_max_size = 40000000;
bool _disable_roll = false;
bool _log_as_is = false;
std::atomic<uint32_t> _log_time_flags{VORN_LOG_TIME_MSECS};
bool _log_line_num = true;
bool _log_thread_id = false;

std::atomic<ThreadCreateFn> g_logger_thread_create{&sys_thread_create};

namespace {
std::atomic<const LoggerControl*> g_control{nullptr};
} // namespace

void set_logger_control(const LoggerControl* control)
{
    g_control.store(control, std::memory_order_release);
}

} // namespace Detail

using namespace Detail;

namespace {

const char* const _loglevels[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

std::atomic<Logger::LoggingFunction> _loggingFunction{&log_write_default};

// The writer state. Its condition variable works on g_queue_mutex, which lives for the whole
// process: a statement racing close takes that mutex and finds s_logthrd cleared instead of
// touching a LogThread that close is about to free.
sys_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

struct LogThread {
    bool m_run = true;
    size_t m_overflow = 0;
    const size_t m_max;
    std::vector<Logger::Message> m_logs;
    ConditionLock m_lock;
    sys_thread_t m_thrd{};

    explicit LogThread(size_t max) : m_max(max), m_lock(&g_queue_mutex) { m_logs.reserve(max); }
};

// Published and cleared under g_queue_mutex; the unlocked read is only a fast path.
std::atomic<LogThread*> s_logthrd{nullptr};

// Lines that a device or a FIFO did not take in time, or whose reader had gone away; guarded by
// g_queue_mutex. The writer reports them with its own drops; while none runs, the next
// synchronous write does.
size_t s_unwritten = 0;

size_t saturating_add(size_t a, size_t b)
{
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// Counts the lines in bytes that were dropped (at least one: a line cut short is lost too).
void note_unwritten(const char* bytes, size_t size)
{
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i)
        lines += bytes[i] == '\n' ? 1 : 0;
    ScopedLock<pthread_mutex_t> q(g_queue_mutex);
    s_unwritten = saturating_add(s_unwritten, lines != 0 ? lines : 1);
}

bool is_real_file(FILE* f)
{
    return f != nullptr && f != stderr && f != stdout;
}

void free_paths_locked()
{
    std::free(_logfile);
    std::free(_logfile_old);
    _logfile = nullptr;
    _logfile_old = nullptr;
}

// A device or a FIFO that the log writes as it stands. Its reader may stop reading or go away:
// the descriptor is non-blocking, a write waits for room only up to kStallLimit, and once a
// write has run out of it the next ones take what fits at once, until one is taken whole again.
// What is not taken is dropped and counted; a reader gone away never ends the process.
struct AsIsOut {
    int fd;
    bool pipe;    // a FIFO (or a socket): a write without a reader raises SIGPIPE
    bool stalled; // the last write ran out of time
};

constexpr auto kStallLimit = std::chrono::seconds(2);

// The AsIsOut of _theLog while it is written as it stands, else null. Guarded by the logger lock.
AsIsOut* s_as_is = nullptr;

// The stream's write function. Reports every byte as written: stdio must neither keep nor
// retry what was dropped, and the stream's error state is no business of the reader's.
ssize_t as_is_write(void* cookie, const char* buf, size_t size)
{
    auto* out = static_cast<AsIsOut*>(cookie);
    Detail::SigpipeHeld held(out->pipe);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = out->stalled ? Clock::now() : Clock::now() + kStallLimit;
    size_t done = 0;
    bool timed_out = false;
    while (done < size) {
        const ssize_t n = ::write(out->fd, buf + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{out->fd, POLLOUT, 0};
            const int r = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (r > 0 || (r < 0 && errno == EINTR))
                continue;
            timed_out = true;
            break;
        }
        if (n < 0 && errno == EPIPE)
            held.consume();
        break;
    }
    if (done < size)
        note_unwritten(buf + done, size - done);
    // Only a reader that lets its log fill up makes the next writes give up at once; one that
    // went away costs what each write brings anyway.
    out->stalled = timed_out;
    return static_cast<ssize_t>(size);
}

int as_is_close(void* cookie)
{
    auto* out = static_cast<AsIsOut*>(cookie);
    const int rc = ::close(out->fd);
    delete out;
    return rc;
}

// Closes a real log file; the stream falls back to standard error.
void close_stream_locked()
{
    if (is_real_file(_theLog))
        std::fclose(_theLog);
    _theLog = nullptr;
    _log_as_is = false;
    s_as_is = nullptr;
}

// The log's name and its roll-over name may be reached by other processes (LOGGER.OPEN names any
// file beside the log), so a roll-over touches nothing there but log files: a regular file, or a
// symbolic link to one (the link is what moves or goes, never its target). A character device
// (the null device, a terminal), a FIFO, or standard error wherever it goes is the log's way
// out as it stands: written, never moved, removed or emptied, in either mode.
enum class Found { nothing, log_file, as_is, other };

// Whether path leads, through symbolic links, to an entry of a descriptor under /proc, as
// /dev/stderr and /dev/fd/N do: that names what the process has open there, which is never a
// log file of ours to move, even when standard error was sent to a regular file.
bool leads_to_a_descriptor(const char* path)
{
    struct stat proc;
    if (::lstat("/proc/self", &proc) != 0)
        return false;
    std::string at = path;
    // No more links than the system follows in one look-up.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return false;
        if (st.st_dev == proc.st_dev)
            return true;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
            return false;
        std::string next(target, static_cast<size_t>(n));
        // A relative target is taken from the directory that holds the link.
        const size_t slash = at.rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = at.substr(0, slash + 1) + next;
        at = std::move(next);
    }
    return false;
}

// What stands at path; for what is refused, why is the error number and what says it in words.
Found what_stands_at(const char* path, int& why, const char*& what)
{
    struct stat st;
    // A name that cannot be looked at holds nothing to move; the open that follows reports it.
    if (::lstat(path, &st) != 0)
        return Found::nothing;
    if (S_ISLNK(st.st_mode) && leads_to_a_descriptor(path)) {
        why = EEXIST;
        what = "leads to a descriptor of this process";
        return Found::as_is;
    }
    struct stat target = st;
    if (S_ISLNK(st.st_mode) && ::stat(path, &target) != 0) {
        why = EEXIST;
        what = "is a link that leads nowhere";
        return Found::other;
    }
    if (S_ISREG(target.st_mode))
        return Found::log_file;
    if (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)) {
        why = EEXIST;
        what = "is not a regular file";
        return Found::as_is;
    }
    why = S_ISDIR(target.st_mode) ? EISDIR : EEXIST;
    what = S_ISDIR(target.st_mode) ? "is a directory" : "is not a regular file";
    return Found::other;
}

// Renames from to to unless something stands at to (EEXIST then): 0 or an error number.
int rename_keeping(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: another process may still step in between look and move.
    struct stat st;
    if (::lstat(to, &st) == 0)
        return EEXIST;
    return std::rename(from, to) == 0 ? 0 : errno;
}

// What a roll-over did, so that a failed open can put back what it moved and nothing else.
struct RollOver {
    int error = 0;         // why nothing was moved: 0 when there was nothing to move
    // With an error of the roll-over's own: the name in the way, and what stands there in words.
    const char* where = nullptr;
    const char* what = nullptr;
    bool moved = false;    // the log file now stands at the roll-over name
    bool stranger = false; // what stands at the log's name is no log file
    // Holds what was moved, so that its identity cannot pass to a file made after it.
    int pinned = -1;

    RollOver() = default;
    RollOver(const RollOver&) = delete; // it owns the descriptor
    RollOver& operator=(const RollOver&) = delete;
    ~RollOver()
    {
        if (pinned >= 0)
            ::close(pinned);
    }
};

// Moves the log file at path to old_path, in place of the log file there. With anything else at
// path, or at old_path while there is a log file to move, nothing is moved or removed.
void roll_over(const char* path, const char* old_path, RollOver& r)
{
    int why_path = 0;
    int why_old = 0;
    const char* what_path = "is not a regular file";
    const char* what_old = "is not a regular file";
    const Found p = what_stands_at(path, why_path, what_path);
    if (p == Found::other || p == Found::as_is) {
        r.error = why_path != 0 ? why_path : EEXIST;
        r.where = path;
        r.what = what_path;
        r.stranger = true;
        return;
    }
    const Found o = what_stands_at(old_path, why_old, what_old);
    if (o == Found::other || o == Found::as_is) {
        // With no log to move it stands in nobody's way.
        if (p == Found::log_file) {
            r.error = why_old != 0 ? why_old : EEXIST;
            r.where = old_path;
            r.what = what_old;
        }
        return;
    }
    if (o == Found::log_file && ::unlink(old_path) != 0 && errno != ENOENT) {
        // A stale roll-over that cannot go is in the way only of a log to move.
        if (p == Found::log_file)
            r.error = errno;
        return;
    }
    if (p == Found::nothing)
        return;
    // The link itself when the log's name is one: that is what the rename moves.
    const int pin = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pin < 0) {
        r.error = errno;
        return;
    }
    r.error = rename_keeping(path, old_path);
    if (r.error != 0) {
        ::close(pin);
        return;
    }
    r.moved = true;
    r.pinned = pin;
}

// Gives the rolled-over file its name back, unless another process took either name meanwhile.
void undo_roll_over(const RollOver& r, const char* path, const char* old_path)
{
    struct stat moved;
    struct stat now;
    if (r.moved && ::fstat(r.pinned, &moved) == 0 && ::lstat(old_path, &now) == 0 &&
        now.st_dev == moved.st_dev && now.st_ino == moved.st_ino)
        rename_keeping(old_path, path);
}

// Opens a device or a FIFO as it stands, without emptying it. A FIFO that no process reads
// would hold the open, and the logger lock with it, until one came: it is opened without
// waiting, and refused (ENXIO) while nobody reads it. The descriptor stays non-blocking, so
// that a reader that stops reading holds no write past kStallLimit (see AsIsOut).
FILE* open_as_is(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    auto* out = new (std::nothrow) AsIsOut{fd, false, false};
    FILE* f = nullptr;
    if (out != nullptr && ::fstat(fd, &st) == 0) {
        out->pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        f = ::fopencookie(out, "w", cookie_io_functions_t{nullptr, &as_is_write, nullptr, &as_is_close});
    }
    if (f == nullptr) {
        const int e = errno != 0 ? errno : ENOMEM;
        delete out;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    s_as_is = out;
    return f;
}

// Opens path for the log only as a regular file: through symbolic links (a log rotated by
// pointing its name at a new file), but never through a descriptor's entry under /proc, and
// never a device or a FIFO, which is not even waited for. Exclusive, it only creates the file
// (anything standing at path fails the open), as fopen's "x".
FILE* open_regular(const char* path, bool append, bool exclusive)
{
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC) |
                      (exclusive ? O_EXCL : 0);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = 0666;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    // A kernel, or a system-call filter, without openat2: the look at what stands at path
    // before the open is then the only guard against a descriptor's entry.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        fd = ::open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE* f = nullptr;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int now = regular ? ::fcntl(fd, F_GETFL) : -1;
    if (!regular)
        errno = EEXIST;
    else if (now >= 0 && ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == 0)
        f = ::fdopen(fd, append ? "a" : "w");
    if (f == nullptr) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

// Why an open of path failed with error number e, in words: what the roll-over found in its
// way, else the system's own message.
std::string open_refusal(const char* path, int e, const RollOver& rolled)
{
    if (rolled.error != 0 && rolled.what != nullptr)
        return std::string(rolled.where) + " " + rolled.what;
    struct stat st;
    if (e == ENXIO && ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode))
        return std::string(path) + " is a FIFO that no process reads";
    const char* text = e > 0 ? strerrordesc_np(e) : nullptr;
    return text != nullptr ? text : "no reason given by the system";
}

bool break_down(time_t t, bool utc, tm& out)
{
    return (utc ? gmtime_r(&t, &out) : localtime_r(&t, &out)) != nullptr;
}

// Appends "[MM/DD hh:mm:ss[.fraction]] " for one record, per the time-stamp flags.
void append_stamp(std::string& line, time_t t, uint32_t us, uint32_t flags)
{
    // Consecutive records mostly share their second; the breakdown is the costly part.
    static time_t cached_t = -1;
    static bool cached_utc = false;
    static tm cached_tm{};
    const bool utc = (flags & VORN_LOG_TIME_UTC) != 0;
    if (t != cached_t || utc != cached_utc) {
        if (!break_down(t, utc, cached_tm))
            cached_tm = tm{};
        cached_t = t;
        cached_utc = utc;
    }
    const tm& b = cached_tm;
    char buf[64];
    int n;
    if ((flags & VORN_LOG_TIME_USECS) != 0)
        n = std::snprintf(buf, sizeof buf, "[%02d/%02d %02d:%02d:%02d.%06d] ", b.tm_mon + 1,
                          b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, static_cast<int>(us));
    else if ((flags & VORN_LOG_TIME_MSECS) != 0)
        n = std::snprintf(buf, sizeof buf, "[%02d/%02d %02d:%02d:%02d.%03d] ", b.tm_mon + 1,
                          b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec, static_cast<int>(us / 1000));
    else
        n = std::snprintf(buf, sizeof buf, "[%02d/%02d %02d:%02d:%02d] ", b.tm_mon + 1, b.tm_mday,
                          b.tm_hour, b.tm_min, b.tm_sec);
    if (n > 0)
        line.append(buf, static_cast<size_t>(n));
}

void append_record(std::string& out, const Logger::Message& m, uint32_t flags)
{
    if (m.m_level == VORN_LOG_RAW) {
        out += m.m_msg;
        return;
    }
    out += (m.m_level >= 0 && m.m_level <= VORN_LOG_PANIC) ? _loglevels[m.m_level] : "?????";
    if (m.m_level > VORN_LOG_INFO || (flags & VORN_LOG_TIME_ANY) != 0)
        append_stamp(out, m.m_time, m.m_time_us, flags);
    else
        out += ' ';
    char buf[64];
    if (_log_line_num) {
        out += m.m_file;
        int n = std::snprintf(buf, sizeof buf, ":%i ", m.m_line);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    if (_log_thread_id) {
        int n = std::snprintf(buf, sizeof buf, "t:0x%llx ",
                              static_cast<unsigned long long>(m.m_tid));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    out += m.m_msg;
    out += '\n';
}

// Starts the writer thread; the logger lock is held. Returns 0 or the error number.
int start_writer_locked(unsigned (*entry)(void*))
{
    int err = 0;
    auto* t = new (std::nothrow) LogThread(kLogQueueCapacity);
    if (t == nullptr) {
        err = ENOMEM;
    } else {
        err = g_logger_thread_create.load()(&t->m_thrd, entry, t);
        if (err != 0) {
            delete t;
        } else {
            sys_thread_setname(t->m_thrd, "vorn::Logger");
            ScopedLock<pthread_mutex_t> q(g_queue_mutex);
            s_logthrd.store(t, std::memory_order_release);
        }
    }
    return err;
}

} // namespace

namespace Detail {

int log_fd_locked()
{
    if (s_as_is != nullptr)
        return s_as_is->fd;
    return ::fileno(_theLog != nullptr ? _theLog : stderr);
}

void time_text(char (&buf)[80])
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint32_t flags = _log_time_flags.load(std::memory_order_relaxed);
    tm b{};
    break_down(tv.tv_sec, (flags & VORN_LOG_TIME_UTC) != 0, b);
    int n = std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", b.tm_mon + 1, b.tm_mday,
                          b.tm_hour, b.tm_min, b.tm_sec);
    if (n < 0)
        n = 0;
    const size_t rest = sizeof buf - static_cast<size_t>(n);
    if ((flags & VORN_LOG_TIME_USECS) != 0)
        std::snprintf(buf + n, rest, ".%06d", static_cast<int>(tv.tv_usec));
    else if ((flags & VORN_LOG_TIME_MSECS) != 0)
        std::snprintf(buf + n, rest, ".%03d", static_cast<int>(tv.tv_usec / 1000));
}

void roll_log_if_needed_locked()
{
    // What is written as it stands has no size of ours to keep, and is never moved.
    if (_disable_roll || _log_as_is || !is_real_file(_theLog) || _logfile == nullptr)
        return;
    const long pos = std::ftell(_theLog);
    if (pos < 0 || static_cast<size_t>(pos) <= _log_max_size)
        return;

    char tt[80];
    time_text(tt);
    std::fprintf(_theLog, "INFO [%s] %s:%i [pid:%i] Rolling Log\n", tt, __FILE__, __LINE__,
                 static_cast<int>(getpid()));
    std::fflush(_theLog);
    std::fclose(_theLog);
    _theLog = nullptr;

    RollOver rolled;
    roll_over(_logfile, _logfile_old, rolled);
    const bool renamed = rolled.moved;
    if (!renamed)
        _disable_roll = true;
    // A file that could not be moved aside still holds the log: truncating it would lose it.
    // After a move the name is free, and whatever another process puts there meanwhile is left
    // alone (exclusive); what already stands there instead of the log is not opened at all, and
    // a name swapped meanwhile for a link to a descriptor, a device or a FIFO is not followed.
    FILE* f = nullptr;
    if (rolled.stranger)
        errno = rolled.error;
    else
        f = open_regular(_logfile, !renamed || _log_append, renamed);
    if (f != nullptr) {
        _theLog = f;
        if (renamed)
            std::fprintf(f, "INFO [%s] %s:%i [pid:%i] Log file rolled\n", tt, __FILE__, __LINE__,
                         static_cast<int>(getpid()));
        else
            std::fprintf(f, "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n", tt,
                         __FILE__, __LINE__, static_cast<int>(getpid()));
        std::fflush(f);
        return;
    }
    const int e = errno;
    std::fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", tt, __FILE__,
                 __LINE__, static_cast<unsigned long>(pthread_self()), e);
    std::fflush(stderr);
    free_paths_locked();
}

} // namespace Detail

std::ostream& operator<<(std::ostream& os, LogLevel level)
{
    if (level >= 0 && level <= VORN_LOG_PANIC)
        os << _loglevels[level];
    return os;
}

Logger::Message::Message(const std::string& msg, LogLevel level, const char* file, int line)
    : Message(std::string(msg), level, file, line)
{
}

Logger::Message::Message(std::string&& msg, LogLevel level, const char* file, int line)
    : m_file(get_basename(file != nullptr ? file : "")), m_msg(std::move(msg)),
      m_tid(pthread_self()), m_level(level), m_line(line)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    m_time = tv.tv_sec;
    m_time_us = static_cast<uint32_t>(tv.tv_usec);
}

namespace {

template <class M>
void enqueue(M&& msg)
{
    if (s_logthrd.load(std::memory_order_acquire) == nullptr) {
        Logger::log_now_p(msg);
        return;
    }
    pthread_mutex_lock(&g_queue_mutex);
    LogThread* t = s_logthrd.load(std::memory_order_relaxed);
    if (t == nullptr) {
        // close stopped the writer after the first look; write synchronously instead.
        pthread_mutex_unlock(&g_queue_mutex);
        Logger::log_now_p(msg);
        return;
    }
    if (t->m_logs.size() >= t->m_max) {
        if (t->m_overflow != SIZE_MAX)
            ++t->m_overflow;
    } else {
        t->m_logs.push_back(std::forward<M>(msg));
    }
    t->m_lock.signal();
    pthread_mutex_unlock(&g_queue_mutex);
}

} // namespace

void Logger::log_async_p(const Message& msg)
{
    enqueue(msg);
}

void Logger::log_async_p(Message&& msg)
{
    enqueue(std::move(msg));
}

void Logger::log_now_p(const Message& msg)
{
    _loggingFunction.load(std::memory_order_acquire)(&msg, 1);
}

Logger::LoggingFunction Logger::set_log_sink(LoggingFunction sink)
{
    return _loggingFunction.exchange(sink, std::memory_order_acq_rel);
}

LogLevel Logger::log_level(LogLevel level)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const LogLevel prev = g_currloglevel.load(std::memory_order_relaxed);
    if (level >= VORN_LOG_ALL && level <= VORN_LOG_NONE)
        g_currloglevel.store(level, std::memory_order_relaxed);
    return prev;
}

unsigned Logger::vorn_logthrd_p(void* arg)
{
    auto* t = static_cast<LogThread*>(arg);
    Message note("Starting logging thread.\n", VORN_LOG_INFO, __FILE__, __LINE__);
    if (pass_minimum_log_setting_p(VORN_LOG_INFO))
        _loggingFunction.load(std::memory_order_acquire)(&note, 1);

    std::vector<Message> batch;
    batch.reserve(t->m_max);
    for (;;) {
        bool run;
        size_t dropped;
        {
            ScopedLock<ConditionLock> lk(t->m_lock);
            run = t->m_run;
            if (run && t->m_logs.empty()) {
                lk.wait();
                run = t->m_run;
            }
            // Swapping keeps both vectors' storage: the queue is never reallocated per batch.
            t->m_logs.swap(batch);
            dropped = saturating_add(t->m_overflow, s_unwritten);
            t->m_overflow = 0;
            s_unwritten = 0;
        }
        if (dropped != 0 && pass_minimum_log_setting_p(VORN_LOG_ERROR))
            batch.emplace_back("Log messages have been dropped. count=" + std::to_string(dropped) +
                                   "\n",
                               VORN_LOG_ERROR, __FILE__, __LINE__);
        // Read anew for every batch so that a sink installed meanwhile gets the next one.
        _loggingFunction.load(std::memory_order_acquire)(batch.data(), batch.size());
        batch.clear();
        if (!run)
            break;
    }

    note.m_msg = "Exiting logging thread.\n";
    if (pass_minimum_log_setting_p(VORN_LOG_INFO))
        _loggingFunction.load(std::memory_order_acquire)(&note, 1);
    return 0;
}

void log_write_default(const Logger::Message* records, size_t count)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    if (_theLog == nullptr)
        _theLog = stderr;
    else
        roll_log_if_needed_locked();
    FILE* out = _theLog != nullptr ? _theLog : stderr;

    // Lines that the log did not take are reported by the writer; while none runs, here.
    size_t unwritten = 0;
    {
        ScopedLock<pthread_mutex_t> q(g_queue_mutex);
        if (s_logthrd.load(std::memory_order_relaxed) == nullptr) {
            unwritten = s_unwritten;
            s_unwritten = 0;
        }
    }
    const uint32_t flags = _log_time_flags.load(std::memory_order_relaxed);
    std::string text;
    if (count != 0) {
        text.reserve(count * 96);
        for (size_t i = 0; i < count; ++i)
            append_record(text, records[i], flags);
    }
    if (unwritten != 0 && Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR))
        append_record(text,
                      Logger::Message("Log messages have been dropped. count=" +
                                          std::to_string(unwritten) + "\n",
                                      VORN_LOG_ERROR, __FILE__, __LINE__),
                      flags);
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    // A write that fails (the reader of a pipe has gone away, the disk is full) costs these
    // lines and nothing else: the stream's error is the logger's own, cleared so that the next
    // batch is tried afresh and never left for others who write to the same stream.
    if (std::ferror(out) != 0)
        std::clearerr(out);
}

int Logger::open(const std::string& file, bool append)
{
    std::string why;
    return open(file, append, why);
}

int Logger::open(const std::string& file, bool append, std::string& why)
{
    return open_log(file, append, false, why);
}

int Logger::open_log(const std::string& file, bool append, bool regular_only, std::string& why)
{
    why.clear();
    const LoggerControl* control = g_control.load(std::memory_order_acquire);
    if (control != nullptr && control->open_enter != nullptr)
        control->open_enter();

    int rc = 0;
    {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        if (control != nullptr && control->open_locked != nullptr)
            control->open_locked();

        _log_append = append;
        // A writer that cannot start leaves the logger writing synchronously, which loses
        // nothing; the file is still opened, and the failure is logged into it below.
        int writer_err = 0;
        if (_log_async.load() && s_logthrd.load(std::memory_order_acquire) == nullptr)
            writer_err = start_writer_locked(&Logger::vorn_logthrd_p);

        if (file == "stderr" || file == "stdout") {
            close_stream_locked();
            _theLog = file == "stdout" ? stdout : stderr;
            free_paths_locked();
        } else {
            char* path = strdup(file.c_str());
            char* old_path = path != nullptr ? strdup((file + ".old").c_str()) : nullptr;
            if (path == nullptr || old_path == nullptr) {
                const int e = errno;
                std::free(path);
                std::free(old_path);
                VORN_ERROR("Logger::open malloc err:" << e);
                rc = e != 0 ? e : -1;
            } else {
                close_stream_locked();
                free_paths_locked();
                _logfile = path;
                _logfile_old = old_path;
                // Only whether it is written as it stands counts here: a fresh open's roll-over
                // looks again, and says what refuses it. Where only a regular file may be
                // opened, what would be written as it stands is refused before anything moves.
                int found_why = 0;
                const char* found_what = nullptr;
                const bool found_as_is =
                    what_stands_at(_logfile, found_why, found_what) == Found::as_is;
                const bool as_is = found_as_is && !regular_only;
                // Fresh mode opens a new file where the roll-over left the name free: anything
                // that another process puts there meanwhile makes the open fail ("x").
                RollOver rolled;
                if (found_as_is && regular_only) {
                    rolled.error = found_why;
                    rolled.where = _logfile;
                    rolled.what = found_what;
                } else if (!append && !as_is) {
                    roll_over(_logfile, _logfile_old, rolled);
                }
                errno = 0;
                FILE* f = nullptr;
                if (as_is)
                    f = open_as_is(_logfile);
                else if (rolled.error == 0 && regular_only)
                    f = open_regular(_logfile, append, !append);
                else if (rolled.error == 0)
                    f = std::fopen(_logfile, append ? "a" : "wx");
                if (f != nullptr) {
                    _theLog = f;
                    _log_as_is = as_is;
                    VORN_INFO(_logfile << "[" << getpid() << "], Opened fresh");
                    VORN_INFO(vorn_label);
                } else {
                    const int e = rolled.error != 0 ? rolled.error : errno;
                    why = open_refusal(_logfile, e, rolled);
                    VORN_ERROR("Logger::open Unable to open " << _logfile << " err:" << e << ": " << why);
                    undo_roll_over(rolled, _logfile, _logfile_old);
                    free_paths_locked();
                    rc = e != 0 ? e : -1;
                }
            }
        }
        if (writer_err != 0)
            VORN_ERROR("Could not create logging thread. e=" << writer_err);
        if (control != nullptr && control->opened_locked != nullptr)
            control->opened_locked();
    }

    if (control != nullptr && control->leave != nullptr)
        control->leave();
    return rc;
}

void Logger::close()
{
    const LoggerControl* control = g_control.load(std::memory_order_acquire);
    if (control != nullptr && control->close_enter != nullptr)
        control->close_enter();

    LogThread* t = nullptr;
    {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        ScopedLock<pthread_mutex_t> q(g_queue_mutex);
        t = s_logthrd.load(std::memory_order_relaxed);
        s_logthrd.store(nullptr, std::memory_order_release);
        if (t != nullptr) {
            t->m_run = false;
            t->m_lock.signal();
        }
    }
    // Joined without the logger lock: the writer's last drain goes through the default sink,
    // which takes it. No statement can reach t any more, so it is freed after the join.
    if (t != nullptr) {
        sys_thread_join(t->m_thrd, nullptr);
        delete t;
    }

    {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        if (control != nullptr && control->close_locked != nullptr)
            control->close_locked();
        if (is_real_file(_theLog)) {
            VORN_INFO((_logfile != nullptr ? _logfile : "") << "[" << getpid() << "] Closing Log");
            close_stream_locked();
        }
        _theLog = nullptr;
        free_paths_locked();
        free_debug_filters_locked();
        g_logDebugFlags.store(0, std::memory_order_relaxed);
    }

    if (control != nullptr && control->leave != nullptr)
        control->leave();
}

std::string Logger::get_filename()
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    if (_logfile != nullptr)
        return _logfile;
    return _theLog == stdout ? "stdout" : "stderr";
}

size_t Logger::get_max_size()
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    return _log_max_size;
}

namespace {

// Stores a logger setting under the logger lock and hands back the one it replaces.
template <class T>
T exchange_setting(T& setting, T value)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const T prev = setting;
    setting = value;
    return prev;
}

} // namespace

size_t Logger::set_max_size(size_t bytes)
{
    return exchange_setting(_log_max_size, bytes);
}

LogTimestampFlags Logger::timestamps(LogTimestampFlags flags)
{
    return static_cast<LogTimestampFlags>(_log_time_flags.exchange(flags));
}

bool Logger::log_timestamps(bool on, bool msecs)
{
    uint32_t old = _log_time_flags.load();
    uint32_t next;
    do {
        next = old & ~static_cast<uint32_t>(VORN_LOG_TIME_ANY);
        if (on)
            next |= msecs ? VORN_LOG_TIME_MSECS : VORN_LOG_TIME_SECS;
    } while (!_log_time_flags.compare_exchange_weak(old, next));
    return (old & VORN_LOG_TIME_ANY) != 0;
}

bool Logger::log_utc_stamps(bool on)
{
    const uint32_t old = on ? _log_time_flags.fetch_or(VORN_LOG_TIME_UTC)
                            : _log_time_flags.fetch_and(~static_cast<uint32_t>(VORN_LOG_TIME_UTC));
    return (old & VORN_LOG_TIME_UTC) != 0;
}

bool Logger::log_thread_id(bool on)
{
    return exchange_setting(_log_thread_id, on);
}

bool Logger::log_lineno(bool on)
{
    return exchange_setting(_log_line_num, on);
}

std::string Logger::formatted_time()
{
    char buf[80];
    time_text(buf);
    return buf;
}

} // namespace vorn
