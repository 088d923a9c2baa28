// The logger's direct writers, application id, limited statements and shell-command output.
#include "vorn_Logger.h"

#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_process.h"
#include "vorn_resolver.h"
#include "vorn_string_utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace vorn {

using namespace Detail;

namespace {

// Indexed by LogLevel; slot 0 is empty and the shorter names are padded to five characters so
// every prefix has one width.
const char* const kLevelNames[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

// Guarded by the logger lock.
char s_app_id[256] = {0};

// Counts of the limited statements, keyed "<source base name>:<line>:<key>". Guarded by the
// logger lock. Never destroyed: a statement logged by a thread still running at exit must not
// find it gone.
std::unordered_map<std::string, uint32_t>& stmt_count_map()
{
    // Built on the first call; a function-local static is initialised once even when several
    // threads race to it.
    static auto* m = [] {
        auto* map = new std::unordered_map<std::string, uint32_t>();
        map->reserve(100);
        return map;
    }();
    return *m;
}

// The stream of the direct writers; rolls a real log file over first when it is due. The
// logger lock is held.
FILE* direct_stream_locked()
{
    if (_theLog == nullptr)
        return stderr;
    // Rolling over can change _theLog, so it is read again, with standard error used if it ended
    // up null.
    roll_log_if_needed_locked();
    return _theLog != nullptr ? _theLog : stderr;
}

bool stamps_on()
{
    // A relaxed read is enough: the flags are written without the lock.
    return (_log_time_flags.load(std::memory_order_relaxed) & VORN_LOG_TIME_ANY) != 0;
}

} // namespace

// Writes straight to the stream under the logger lock. Levels above INFO always get a time stamp,
// DEBUG and INFO only when a time flag is set, so WARN gives "WARN [MM/DD hh:mm:ss] text".
void Logger::log(LogLevel level, const char* format, ...)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    if (!pass_minimum_log_setting_p(level))
        return;
    FILE* out = direct_stream_locked();
    const char* name = level >= 0 && level <= VORN_LOG_PANIC ? kLevelNames[level] : "?????";
    if (level > VORN_LOG_INFO || stamps_on()) {
        char tt[80];
        time_text(tt);
        std::fprintf(out, "%s[%s] ", name, tt);
    } else {
        std::fprintf(out, "%s ", name);
    }
    va_list ap;
    va_start(ap, format);
    std::vfprintf(out, format, ap);
    va_end(ap);
    std::fputc('\n', out);
    std::fflush(out);
}

// Raw bytes with no prefix or newline, written only while the level is VORN_LOG_ALL.
void Logger::log(const void* data, size_t size)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL)
        return;
    FILE* out = direct_stream_locked();
    if (size != 0)
        std::fwrite(data, 1, size, out);
    std::fflush(out);
}

// Written at any level: optional stamp, the thread id when _log_thread_id is set, the bytes, then
// a newline.
void Logger::log_activity_p(const void* data, size_t size)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    FILE* out = direct_stream_locked();
    if (stamps_on()) {
        char tt[80];
        time_text(tt);
        std::fprintf(out, "[%s] ", tt);
    }
    if (_log_thread_id)
        std::fprintf(out, "t:0x%lx ", static_cast<unsigned long>(pthread_self()));
    if (size != 0)
        std::fwrite(data, 1, size, out);
    std::fputc('\n', out);
    std::fflush(out);
}

void Logger::set_app_id(const std::string& id)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    // At most 255 bytes are kept, so a 300-byte id keeps its first 255.
    const size_t n = std::min(id.size(), sizeof s_app_id - 1);
    std::memcpy(s_app_id, id.data(), n);
    s_app_id[n] = '\0';
}

// The returned pointer is the shared buffer, so a later set_app_id changes what earlier callers
// read.
const char* Logger::get_app_id()
{
    bool empty;
    {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        empty = s_app_id[0] == '\0';
    }
    if (empty) {
        // Built without the lock: the look-ups may take a while, and two first callers build
        // the same text.
        const std::string exe = sys_getexename();
        const std::string id = std::string(get_basename(exe.c_str())) + ":" +
                               std::to_string(getpid()) + "[" + sys_getusername() + "@" +
                               sys_gethostname() + "]";
        set_app_id(id);
    }
    return s_app_id;
}

// The caller holds the logger lock. "/src/a.cpp", 42 and "open" give the key "a.cpp:42:open"; the
// first call for a key returns 1.
unsigned Logger::get_stmt_count(const char* file, int line, const std::string& stmt_key)
{
    std::string key = get_basename(file != nullptr ? file : "");
    key += ':';
    key += std::to_string(line);
    key += ':';
    key += stmt_key;
    return ++stmt_count_map()[key];
}

bool Logger::log_limited_check(unsigned limit, const char* file, int line,
                               const std::string& stmt_key, unsigned& count)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    count = get_stmt_count(file, line, stmt_key);
    return count <= limit;
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned limit, const std::string& stmt_key,
                           unsigned stmt_count)
{
    // Zero means the statement was not yet counted by log_limited_check. Counting comes before the
    // level test, so statements filtered out by level still use up their limit.
    if (stmt_count == 0) {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        stmt_count = get_stmt_count(file, line, stmt_key);
        if (stmt_count > limit)
            return;
    }
    if (!pass_minimum_log_setting_p(level))
        return;
    log_async_p(
        Message(std::string(static_cast<const char*>(data), size), level, file, line));
    // With limit 3, uses 1 to 3 are logged, the third followed by this notice; a limit of 1 gets
    // no notice.
    if (stmt_count == limit && limit > 1)
        log_async_p(Message("Supressing future occurances of this statement; key=[" + stmt_key +
                                "] limit=[" + std::to_string(limit) + "]",
                            level, file, line));
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data,
                           size_t size, unsigned limit, const std::string& stmt_key)
{
    log_limited_p(level, file, line, data, size, limit, stmt_key, 0);
}

// The output goes through the raw-bytes log in chunks of up to 2047 bytes, so it appears only at
// VORN_LOG_ALL, though the command still runs.
void Logger::log_shell_cmd(const char* command)
{
    if (command == nullptr)
        return;
    errno = 0;
    FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr) {
        VORN_ERROR("unable to run " << command << " err: " << (errno != 0 ? errno : -1));
        return;
    }
    char buf[2048];
    buf[sizeof buf - 1] = '\0';
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
        if (n == 0)
            break;
        log(buf, n);
    }
    log("\n", 1);
    ::pclose(pipe);
}

} // namespace vorn
