// The process-wide logger: records, levels, debug categories, the writer thread and the log
// file. Log statements themselves are the macros of vorn_log.h.
#pragma once

#include "vorn_threading.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

namespace vorn {

enum LogLevel : int32_t {
    VORN_LOG_ALL = 0, // threshold only: everything passes
    VORN_LOG_RAW = 0, // written as bare text by the default sink
    VORN_LOG_DEBUG = 1,
    VORN_LOG_INFO = 2,
    VORN_LOG_WARN = 3,
    VORN_LOG_ERROR = 4,
    VORN_LOG_PANIC = 5, // the statement is followed by exit status 1
    VORN_LOG_NONE = 6,  // threshold only: nothing passes
};

// Writes "", "DEBUG", "INFO ", "WARN ", "ERROR" or "PANIC"; nothing for other values.
std::ostream& operator<<(std::ostream& os, LogLevel level);

enum LogTimestampFlags : uint32_t {
    VORN_LOG_TIME_NONE = 0,
    VORN_LOG_TIME_SECS = 1,
    VORN_LOG_TIME_MSECS = 2,
    VORN_LOG_TIME_USECS = 4, // the finest precision bit set wins
    VORN_LOG_TIME_UTC = 8,   // UTC instead of local time
    VORN_LOG_TIME_ANY = 7,   // the precision bits
};

constexpr LogTimestampFlags operator|(LogTimestampFlags a, LogTimestampFlags b)
{
    return static_cast<LogTimestampFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// One bit per category, in the process-wide mask g_logDebugFlags.
enum DebugCategory : uint32_t {
    DEB_NONE = 0,
    DEB_INIT = 1u << 0,
    DEB_TRACE = 1u << 1,
    DEB_INPUT = 1u << 2,
    DEB_SOCKET_IN = 1u << 3,
    DEB_QUEUE_IN = 1u << 4,
    DEB_OUTPUT = 1u << 5,
    DEB_SOCKET_OUT = 1u << 6,
    DEB_QUEUE_OUT = 1u << 7,
    DEB_MAIN = 1u << 8,
    DEB_MSG_INQ = 1u << 9,
    DEB_MSG_RESP = 1u << 10,
    DEB_MSG_UPD = 1u << 11,
    DEB_MSG_IN = 1u << 12,
    DEB_MSG_OUT = 1u << 13,
    DEB_TIMER = 1u << 14,
    DEB_TIMER_Q = 1u << 15,
    DEB_DB_LOOKUP = 1u << 16,
    DEB_DB_UPDATE = 1u << 17,
    DEB_DB_DELETE = 1u << 18,
    DEB_DB_INSERT = 1u << 19,
    DEB_JOB1 = 1u << 20,
    DEB_JOB2 = 1u << 21,
    DEB_RESV0 = 1u << 22,
    DEB_RESV1 = 1u << 23,
    DEB_RESV2 = 1u << 24,
    DEB_RESV3 = 1u << 25,
    DEB_RESV4 = 1u << 26,
    DEB_RESV5 = 1u << 27,
    DEB_RESV6 = 1u << 28,
    DEB_RESV7 = 1u << 29,
    DEB_APP = 1u << 30,
    DEB_OPEN = 1u << 31,
    DEB_DB_ALL = DEB_DB_LOOKUP | DEB_DB_UPDATE | DEB_DB_DELETE | DEB_DB_INSERT,
    DEB_ALL = 0xFFFFFFFFu,
};

constexpr DebugCategory operator|(DebugCategory a, DebugCategory b)
{
    return static_cast<DebugCategory>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

constexpr int MAX_DEBUG_CATEGORIES = 32;

// Read by every statement without a lock; relaxed atomics keep those reads as cheap as a plain
// load while making concurrent changes well defined.
extern std::atomic<LogLevel> g_currloglevel;    // a statement of level L passes when L >= this
extern std::atomic<uint32_t> g_logDebugFlags;   // enabled debug categories

class Logger {
public:
    // One log record.
    struct Message {
        std::string m_file;   // base name of the statement's source file
        std::string m_msg;    // text, as a rule without a trailing newline
        sys_thread_t m_tid;   // thread that built the record
        time_t m_time;        // wall-clock seconds
        LogLevel m_level;
        int m_line;
        uint32_t m_time_us;   // microseconds within m_time

        Message(const std::string& msg, LogLevel level, const char* file, int line);
        Message(std::string&& msg, LogLevel level, const char* file, int line);
    };

    // A sink receives count consecutive records (count may be 0), possibly on several threads
    // at once, and must not keep the pointer.
    using LoggingFunction = void (*)(const Message* records, size_t count);

    Logger() = delete;

    // Queues the record for the writer thread (a full queue drops and counts it), or hands it
    // to the sink at once when no writer runs. Never blocks on the file.
    static void log_async_p(const Message& msg);
    static void log_async_p(Message&& msg);
    // Hands the record to the current sink on the calling thread.
    static void log_now_p(const Message& msg);

    // Installs sink (never null) and returns the one it replaces.
    static LoggingFunction set_log_sink(LoggingFunction sink);
    // Sets the threshold when level is at most VORN_LOG_NONE; returns the previous threshold.
    static LogLevel log_level(LogLevel level);
    static bool pass_minimum_log_setting_p(LogLevel level)
    {
        return level >= g_currloglevel.load(std::memory_order_relaxed);
    }

    // Opens the log file ("stderr" and "stdout" name the standard streams). Fresh mode first
    // moves the log file at file, a regular file or a symbolic link to one (the link moves, not
    // what it leads to), to "<file>.old", where it removes only such a file, then creates a new
    // file. A character device (the null device, a terminal), a FIFO, or a descriptor's entry
    // under /proc (where /dev/stderr leads) is opened as it stands in either mode: appended to,
    // never moved, removed or emptied; a FIFO that no process reads is refused with ENXIO rather
    // than waited for. Such a log is written without waiting more than a few seconds for a
    // reader that stops reading, and never raises SIGPIPE: what it does not take is dropped and
    // counted with the writer's own drops ("Log messages have been dropped."). With anything else at file (a directory, a socket, a link to a directory
    // or to nothing), or at "<file>.old" while there is a file to move, nothing is moved or
    // removed and the open fails with EISDIR for a directory, else EEXIST. When the open fails
    // after the move, the moved file gets its name back unless another process took either name
    // meanwhile. The size roll-over moves and removes by the same rule, and never rolls a device
    // or a FIFO; when it cannot move the log, it stops rolling and goes on writing at the log's
    // end, or on standard error when something else now stands at the log's name. Starts the
    // writer thread when asynchronous logging is on. 0, or errno (-1 when errno is 0) with the
    // previous output kept or standard error; why then says in words what refused the open (the
    // name in the way and what stands there, or the system's message), and is empty on success.
    static int open(const std::string& file, bool append, std::string& why);
    static int open(const std::string& file, bool append);
    // Stops and joins the writer (queued records are written first), closes the file, returns
    // to standard error and clears every debug category and filter.
    static void close();
    // "stderr", "stdout" or the path of the open file.
    static std::string get_filename();

    static size_t get_max_size();
    static size_t set_max_size(size_t bytes); // returns the previous roll-over size

    // Time-stamp form of the log lines; each returns the previous setting.
    static LogTimestampFlags timestamps(LogTimestampFlags flags);
    static bool log_timestamps(bool on, bool msecs);
    static bool log_utc_stamps(bool on);
    static bool log_thread_id(bool on);
    static bool log_lineno(bool on);
    // The current time as "MM/DD hh:mm:ss[.mmm|.uuuuuu]" per the time-stamp flags.
    static std::string formatted_time();

    // Debug categories.
    static void set_debug(); // DEB_APP
    static void set_debug(DebugCategory mask);
    static void set_debug(DebugCategory mask, const std::string& filter);
    // Non-zero when the category is on and its filter matches text (compared in upper case);
    // a category without a filter never passes.
    static unsigned is_debug(DebugCategory category, const std::string& text);
    static unsigned is_debug(); // any category on
    static unsigned is_debug(DebugCategory category);
    static void clear_debug();  // mask to 0; filters stay
    // Name without "DEB_" (exact case) to its value; 0 and an ERROR line for unknown names.
    static DebugCategory category_to_enum(const std::string& name);
    // Prefix of a category line: "cat:<name> " and "flt:<filter> " where present.
    static std::string to_string(DebugCategory category, const std::string& filter);
    static void set_filt_info(DebugCategory category, const std::string& text);
    static void clr_filt_info(DebugCategory category);

    // Direct writers: written at once on the calling thread, under the logger lock, to the
    // logger's own stream (standard error while no file is open), also when another sink is
    // installed; no record, no queue.
    // A printf-style line "<LEVEL>[<time>] <text>" ("<LEVEL> <text>" for DEBUG, INFO and RAW
    // while time stamps are off), when the level passes the threshold.
    static void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Raw bytes, written only while the threshold is VORN_LOG_ALL.
    static void log(const void* data, size_t size);
    // "[<time>] t:0x<thread> <bytes>" (stamp and thread as configured), whatever the threshold.
    static void log_activity_p(const void* data, size_t size);

    // The process's application id, at most 255 characters. Unset, it is built on first use as
    // "<executable base name>:<pid>[<user>@<host>]".
    static void set_app_id(const std::string& id);
    static const char* get_app_id();

    // Limited statements: each (source base name, line, key) is counted. A statement is written
    // for counts 1 to limit; with the last one (limit above 1) comes the line "Supressing future
    // occurances of this statement; key=[<key>] limit=[<limit>]".
    // Counts one more reaching; true while the count is at most limit. The count goes on to
    // log_limited_p, so that a text is built only when it will be written.
    static bool log_limited_check(unsigned limit, const char* file, int line,
                                  const std::string& stmt_key, unsigned& count);
    // stmt_count 0 counts here; otherwise it is a count from log_limited_check.
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned limit, const std::string& stmt_key,
                              unsigned stmt_count);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t size, unsigned limit, const std::string& stmt_key);

    // Copies the standard output of a shell command into the log as raw bytes (so it appears
    // only while the threshold is VORN_LOG_ALL), then a newline.
    static void log_shell_cmd(const char* command);

    // Mails body to the ','-separated recipients on a detached thread of its own, unless the
    // previous mail handed to a thread left less than limit_seconds ago (then the mail is
    // dropped with an ERROR line). Failures are logged, not returned.
    static void send_mail(const std::string& dest, const std::string& subject,
                          const std::string& body, size_t limit_seconds);
    // The same on the calling thread, without the interval; returns once the mail program has
    // taken the body.
    static void send_mail_sync(const std::string& dest, const std::string& subject,
                               const std::string& body);
    // Entry of a mail thread: sends and deletes the vorn::Mail it is given.
    static unsigned mail_thread(void* mail);

private:
    // Counts one more reaching of a limited statement; the logger lock is held.
    static unsigned get_stmt_count(const char* file, int line, const std::string& stmt_key);

    friend struct LoggerInternals;

    // One LOGGER.DEBUG request (body upper-cased); returns the reply text.
    static std::string change_debug(const std::string& body);
    // open, where regular_only refuses whatever is no regular file (a descriptor's entry under
    // /proc, a device, a FIFO) instead of writing it as it stands.
    static int open_log(const std::string& file, bool append, bool regular_only, std::string& why);
    // Entry of the writer thread; arg is its LogThread.
    static unsigned vorn_logthrd_p(void* arg);
};

// The default sink: writes the records as lines of the log file.
void log_write_default(const Logger::Message* records, size_t count);

} // namespace vorn
