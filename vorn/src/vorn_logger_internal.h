// Logger state shared by the logger's own units (writer, debug categories, run-time control)
// and their tests. Not part of the library's public interface.
#pragma once

#include "vorn_Logger.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn {

namespace Detail {

// The logger lock: recursive, because a statement logged while a thread holds it (inside open,
// close, a setting change or a command) is written through the default sink, which takes it
// again. Lock order everywhere: post-office lock, then this lock, then the writer's queue lock.
extern sys_mutex_t vorn_logger_lock;

// Guarded by the logger lock unless noted.
extern FILE* _theLog;         // null until first use: standard error
extern char* _logfile;        // path of the open log file, null for the standard streams
extern char* _logfile_old;    // _logfile + ".old", the roll-over target
extern bool _log_append;      // append flag of the last open
extern std::atomic<bool> _log_async;           // whether open starts a writer thread
extern size_t _log_max_size;  // roll-over size in bytes
extern bool _disable_roll;    // set once a roll-over could not rename the file
extern bool _log_as_is;       // the open log is a device or a FIFO, written as it stands
extern std::atomic<uint32_t> _log_time_flags;  // LogTimestampFlags; written without the lock
extern bool _log_line_num;
extern bool _log_thread_id;

// Capacity of the writer's queue; records beyond it are dropped and counted.
constexpr size_t kLogQueueCapacity = 1024;

// Run-time control of the logger (environment variables, post-office commands) plugs into
// open and close through these points; any of them may be null.
struct LoggerControl {
    // First step of open, before the logger lock: locks that come before it in the lock order
    // are taken here.
    void (*open_enter)();
    // Inside open, logger lock held, before the writer thread starts and the stream changes:
    // subscribing and re-reading the settings.
    void (*open_locked)();
    // Last step of open, logger lock held, the stream settled (the new file, a standard stream,
    // or the previous file when the open failed early).
    void (*opened_locked)();
    // First step of close, before the writer thread is stopped.
    void (*close_enter)();
    // Inside close, logger lock held, writer joined, the file still open: unsubscribing.
    void (*close_locked)();
    // Last step of open and close, after the logger lock is released.
    void (*leave)();
};

// Installs the control points (null removes them). Done once, before open is first called.
void set_logger_control(const LoggerControl* control);

// How open starts the writer thread; replaceable so that a failure to start can be exercised.
using ThreadCreateFn = int (*)(sys_thread_t*, sys_threadfxn, void*);
extern std::atomic<ThreadCreateFn> g_logger_thread_create;

// Rolls the log file over when it has grown past _log_max_size; for every writer of the file.
// The logger lock is held.
void roll_log_if_needed_locked();

// The descriptor that the logger's own stream writes to (standard error's while no file is
// open). The logger lock is held.
int log_fd_locked();

// The current time per the time-stamp flags, "MM/DD hh:mm:ss[.mmm|.uuuuuu]", into buf.
void time_text(char (&buf)[80]);

// Frees every category filter and filter description. The logger lock is held.
void free_debug_filters_locked();

} // namespace Detail

// Gives the logger's own units access to its private operations.
struct LoggerInternals {
    static std::string change_debug(const std::string& body) { return Logger::change_debug(body); }
    // Opens file as the log only if it is a regular file (directly or through symbolic links);
    // a descriptor's entry, a device or a FIFO is refused like any other open failure.
    static int open_regular_only(const std::string& file, bool append)
    {
        std::string why;
        return Logger::open_log(file, append, true, why);
    }
};

} // namespace vorn
