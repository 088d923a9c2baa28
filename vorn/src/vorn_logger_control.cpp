// The logger's run-time control: LOGGER_* environment variables and LOGGER.* commands received
// over the post office. It plugs into Logger::open and Logger::close through the control points
// of vorn_logger_internal.h.
#include "vorn_logger_control.h"

#include "vorn_Logger.h"
#include "vorn_PostOffice.h"
#include "vorn_log.h"
#include "vorn_logger_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>

namespace vorn {

namespace {

// Guarded by the post-office lock and the logger lock.
unsigned int post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;

// Any process of the host may post LOGGER.OPEN, and a fresh open renames and truncates the
// file it names; so a path from the bus may only name the log that the program opened itself or
// a file in its directory. The three below are guarded by the logger lock.

// The canonical directory of that log; empty while the program has no log file open. Never
// destroyed: close may still run from other static destructors at exit.
std::string& own_log_dir()
{
    static auto* dir = new std::string();
    return *dir;
}

// The last component of that log's name.
std::string& own_log_name()
{
    static auto* name = new std::string();
    return *name;
}

// Set while LOGGER.OPEN reopens the log, so that its open does not change which log is the
// program's own.
bool opening_from_bus = false;

// Paths in refusals are cut to this many bytes: the body of a datagram may be thousands.
constexpr size_t kQuotedPathMax = 256;

const char* const kHelpText =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

// In the order in which their variables are applied.
const char* const kCommandNames[] = {"DEBUG", "LIMIT", "SEVERITY", "TSTAMP", "THREAD_ID",
                                     "LINE_NUM"};

// A limit below this many bytes is refused: it would roll the log over at nearly every line.
constexpr size_t kMinLimitBytes = 10000;

bool is_space(char ch)
{
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

bool equals_ignoring_case(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

std::string trimmed(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string command_limit(const std::string& body)
{
    size_t pos = 0;
    while (pos < body.size() && is_space(body[pos]))
        ++pos;
    // Saturates instead of wrapping: an absurd number must not come out as a small limit.
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    size_t megabytes = 0;
    for (; pos < body.size() && body[pos] >= '0' && body[pos] <= '9'; ++pos) {
        const size_t digit = static_cast<size_t>(body[pos] - '0');
        megabytes = megabytes > (kMax - digit) / 10 ? kMax : megabytes * 10 + digit;
    }
    const size_t limit = megabytes > kMax / 1000000 ? kMax : megabytes * 1000000;
    if (limit < kMinLimitBytes)
        return "ERROR: Invalid logger limit: " + std::to_string(limit);
    const size_t previous = Logger::set_max_size(limit);
    return "Changed limit from " + std::to_string(previous) + " to " + std::to_string(limit);
}

std::string last_component(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The canonical directory that holds the file path names, or empty when it cannot be resolved.
// A last component of "", "." or ".." names a directory, never a log file.
std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = last_component(path);
    if (name.empty() || name == "." || name == "..")
        return std::string();
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

// Whether LOGGER.OPEN may open path: a file directly in own_log_dir, once every symbolic link
// and ".." is resolved. Checking and opening are two steps: a process allowed to rename the
// directories on the path could swap one in between, but such a process can reach the log
// without the bus.
bool in_own_log_directory(const std::string& path)
{
    // Names the logger treats as streams, and names that the open would cut at a NUL, are no
    // file in the directory.
    if (path == "stderr" || path == "stdout" || path.find('\0') != std::string::npos)
        return false;
    if (directory_of(path) != own_log_dir())
        return false;
    // An append opens through a link in place of the log, so where it leads must be in the
    // directory too.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        if (::realpath(path.c_str(), target) == nullptr || directory_of(target) != own_log_dir())
            return false;
    }
    return true;
}

// Whether path names the log the program opened itself: its name in its directory. Reopening it
// is what the program did; logs are rotated by making that name a link to a new file, often in
// another directory, so where the name leads is not checked.
bool is_own_log(const std::string& path)
{
    if (path == "stderr" || path == "stdout" || path.find('\0') != std::string::npos)
        return false;
    return !own_log_dir().empty() && last_component(path) == own_log_name() &&
           directory_of(path) == own_log_dir();
}

std::string quoted_path(const std::string& path)
{
    const size_t n = std::min(path.find('\0'), kQuotedPathMax);
    return "\"" + path.substr(0, n) + (n < path.size() ? "...\"" : "\"");
}

std::string command_open(const std::string& body)
{
    std::string path = body;
    if (path.empty()) {
        if (Detail::_logfile == nullptr)
            return "ERROR: Logfile is opened as stdout and or stderr";
        path = Detail::_logfile;
    }
    if (own_log_dir().empty()) {
        VORN_WARN("LOGGER.OPEN refused for " << quoted_path(path)
                                             << ": this process opened no log file itself");
        return "ERROR: opening logfile: " + path;
    }
    if (!is_own_log(path) && !in_own_log_directory(path)) {
        VORN_WARN("LOGGER.OPEN refused for " << quoted_path(path) << ": not a file in "
                                             << own_log_dir());
        return "ERROR: opening logfile: " + path;
    }
    // Whatever the name, the bus leads the log only to a regular file: not through a link at
    // the log's own name to a descriptor of this process (a file it holds open elsewhere), and
    // not to a device or a FIFO, whose reader could hold or end the program.
    opening_from_bus = true;
    const int rc = LoggerInternals::open_regular_only(path, Detail::_log_append);
    opening_from_bus = false;
    if (rc == 0)
        return "Opened logfile: " + path;
    return "ERROR: opening logfile: " + path;
}

std::string command_severity(const std::string& body)
{
    static const struct {
        const char* name;
        LogLevel level;
    } kLevels[] = {{"ALL", VORN_LOG_ALL},     {"DEBUG", VORN_LOG_DEBUG}, {"INFO", VORN_LOG_INFO},
                   {"WARN", VORN_LOG_WARN},   {"ERROR", VORN_LOG_ERROR}, {"PANIC", VORN_LOG_PANIC},
                   {"NONE", VORN_LOG_NONE}};
    const std::string s = to_upper(body);
    for (const auto& l : kLevels) {
        if (s == l.name) {
            Logger::log_level(l.level);
            return "Log Severity changed to VORN_LOG_" + s;
        }
    }
    return "ERROR: Invalid severity: " + s;
}

std::string command_tstamp(const std::string& body)
{
    bool utc = (Logger::timestamps(VORN_LOG_TIME_NONE) & VORN_LOG_TIME_UTC) != 0;
    uint32_t flags = VORN_LOG_TIME_NONE;
    size_t start = 0;
    for (;;) {
        const size_t bar = body.find('|', start);
        const std::string piece =
            trimmed(body.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (equals_ignoring_case(piece, "sec"))
            flags |= VORN_LOG_TIME_SECS;
        else if (equals_ignoring_case(piece, "msec"))
            flags |= VORN_LOG_TIME_MSECS;
        else if (equals_ignoring_case(piece, "usec"))
            flags |= VORN_LOG_TIME_USECS;
        else if (equals_ignoring_case(piece, "utc"))
            utc = true;
        else if (equals_ignoring_case(piece, "local"))
            utc = false;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    if (utc)
        flags |= VORN_LOG_TIME_UTC;
    Logger::timestamps(static_cast<LogTimestampFlags>(flags));
    return (flags & VORN_LOG_TIME_ANY) != 0 ? "Start logging timestamps" : "Stop logging timestamps";
}

// One command; subjects arrive upper-cased from the post office and from the environment.
void handle_po_msg(unsigned sub_id, const std::string& from, const std::string& subject,
                   const std::string& body, void* /*closure*/)
{
    ScopedLock<pthread_mutex_t> po(vorn_global_lock_r);
    ScopedLock<pthread_mutex_t> lk(Detail::vorn_logger_lock);

    std::string r;
    if (subject == "LOGGER.DEBUG") {
        r = LoggerInternals::change_debug(to_upper(body));
    } else if (subject == "LOGGER.DEBUG_ALL") {
        r = LoggerInternals::change_debug("ALL");
    } else if (subject == "LOGGER.CLEAR") {
        r = LoggerInternals::change_debug("CLEAR");
    } else if (subject == "LOGGER.PRINT") {
        r = LoggerInternals::change_debug("PRINT");
    } else if (subject == "LOGGER.LIMIT") {
        r = command_limit(body);
    } else if (subject == "LOGGER.OPEN") {
        r = command_open(body);
    } else if (subject == "LOGGER.SEVERITY") {
        r = command_severity(body);
    } else if (subject == "LOGGER.TSTAMP") {
        r = command_tstamp(body);
    } else if (subject == "LOGGER.THREAD_ID") {
        const bool on = to_bool_helper(body.c_str());
        Logger::log_thread_id(on);
        r = on ? "Start logging thread-id" : "Stop logging thread-id";
    } else if (subject == "LOGGER.LINE_NUM") {
        const bool on = to_bool_helper(body.c_str());
        Logger::log_lineno(on);
        r = on ? "Start logging file/line information" : "Stop logging file/line information";
    } else {
        r = "Invalid Logger Subject: " + subject;
    }

    VORN_INFO(subject << " " << body << " <" << from << ">"
                      << " reply ==>\n"
                      << r);
    if (sub_id != PostOffice::INVALID_SUBSCRIPTION_ID)
        PostOffice::reply(from, subject, r);
}

// Name of the category of one bit, as the logger prints it ("cat:<name> ").
std::string category_name(DebugCategory bit)
{
    const std::string s = Logger::to_string(bit, std::string());
    return s.size() > 5 ? s.substr(4, s.size() - 5) : std::string();
}

void apply_debug_variable(const std::string& name, DebugCategory value)
{
    const std::string var = "LOGGER_DEBUG_" + name;
    const char* v = std::getenv(var.c_str());
    if (v == nullptr || value == DEB_NONE)
        return;
    const std::string filter = to_upper(v);
    if (filter.empty())
        Logger::set_debug(value);
    else
        Logger::set_debug(value, filter);
}

void apply_environment(bool post)
{
    if (const char* v = std::getenv("LOGGER_ASYNC"))
        Detail::_log_async = to_bool_helper(v);

    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        const auto bit = static_cast<DebugCategory>(1u << i);
        apply_debug_variable(category_name(bit), bit);
    }
    apply_debug_variable("DB_ALL", DEB_DB_ALL);
    apply_debug_variable("ALL", DEB_ALL);

    for (const char* name : kCommandNames) {
        const std::string var = std::string("LOGGER_") + name;
        const char* v = std::getenv(var.c_str());
        if (v == nullptr || !post)
            continue;
        handle_po_msg(PostOffice::INVALID_SUBSCRIPTION_ID, "ENVIRONMENT",
                      std::string("LOGGER.") + name, to_upper(v), nullptr);
    }
}

void read_environment_variables()
{
    apply_environment(use_post());
}

// Control points. The post-office lock comes before the logger lock, so open and close take it
// first and hold it until they are done.
void control_open_enter()
{
    PostOffice::lock();
}

void control_open_locked()
{
    const bool post = use_post();
    if (post && post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) {
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        // A bus that cannot be opened leaves the logger without commands; the next open tries
        // again.
        if (PostOffice::subscribe("LOGGER.*", kHelpText, &handle_po_msg, nullptr, &id, true,
                                  true) == 0)
            post_office_sub_id = id;
    }
    apply_environment(post);
}

// The program's own opens set the directory that LOGGER.OPEN is held to; after an open that
// left no file (a standard stream, a failure) nothing may be opened from the bus.
void control_opened_locked()
{
    if (opening_from_bus)
        return;
    own_log_dir() = Detail::_logfile != nullptr ? directory_of(Detail::_logfile) : std::string();
    own_log_name() = Detail::_logfile != nullptr ? last_component(Detail::_logfile) : std::string();
}

void control_close_enter()
{
    PostOffice::lock();
}

void control_close_locked()
{
    use_post();
    if (post_office_sub_id != PostOffice::INVALID_SUBSCRIPTION_ID) {
        PostOffice::unsubscribe(post_office_sub_id);
        post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
    }
    // A command already on its way runs after the unsubscribe; it finds no log to keep to.
    own_log_dir().clear();
}

void control_leave()
{
    PostOffice::unlock();
}

constexpr Detail::LoggerControl kControl{&control_open_enter, &control_open_locked,
                                         &control_opened_locked, &control_close_enter,
                                         &control_close_locked, &control_leave};

struct LogEnvironmentReader {
    LogEnvironmentReader()
    {
        Detail::set_logger_control(&kControl);
        read_environment_variables();
    }
};

LogEnvironmentReader g_vorn_environment_reader;

} // namespace

bool use_post()
{
    const char* v = std::getenv("LOGGER_NO_POSTOFFICE");
    if (v != nullptr && (v[0] == '1' || std::strcmp(v, "true") == 0)) {
        std::fputs("LOGGER_NO_POSTOFFICE is set. Not using Post Office.", stderr);
        return false;
    }
    return true;
}

bool to_bool_helper(const char* text)
{
    if (text == nullptr)
        return false;
    if (::strcasecmp(text, "false") == 0 || ::strcasecmp(text, "no") == 0)
        return false;
    if (::strcasecmp(text, "true") == 0 || ::strcasecmp(text, "yes") == 0)
        return true;
    return std::strtol(text, nullptr, 10) != 0;
}

std::string to_upper(const std::string& s)
{
    std::string out(s);
    for (char& ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

} // namespace vorn

// Referenced by the library's link options: a static library would otherwise leave this unit
// (and with it the environment reader and the logger's control points) out of every program.
extern "C" void vorn_logger_control_link() {}
