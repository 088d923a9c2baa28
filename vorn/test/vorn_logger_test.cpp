#include "vorn_Logger.h"
#include "vorn_bus_support.h"
#include "vorn_dll.h"
#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// This test program is linked with --wrap=fopen, so that an open can be made to fail where the
// platform would let it succeed (the tests may run with privileges that bypass permissions).
// g_while_refused, when set, stands for another process that changes the directory just as the
// refused open happens; it is set and cleared only while no writer thread runs.
std::atomic<const char*> g_refused_path{nullptr};
std::function<void()> g_while_refused;

extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" FILE* __wrap_fopen(const char* path, const char* mode)
{
    const char* refused = g_refused_path.load();
    if (refused != nullptr && std::strcmp(path, refused) == 0) {
        if (g_while_refused)
            g_while_refused();
        errno = EACCES;
        return nullptr;
    }
    return __real_fopen(path, mode);
}

namespace {

// Every open log takes commands from the post-office bus: this program's logs listen on a bus
// port of their own, where no other program on the host posts a command that changes them.
class OwnBus : public testing::Environment {
public:
    void SetUp() override { vorn_test::use_own_bus(); }
};
testing::Environment* const g_own_bus = testing::AddGlobalTestEnvironment(new OwnBus);

using vorn::Logger;
using vorn_test::LoggerTest;
using vorn_test::Recorder;
using vorn_test::read_file;
using vorn_test::wait_until;

std::string stamp_of(time_t t, bool utc)
{
    tm b{};
    if (utc)
        gmtime_r(&t, &b);
    else
        localtime_r(&t, &b);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", b.tm_mon + 1, b.tm_mday, b.tm_hour,
                  b.tm_min, b.tm_sec);
    return buf;
}

// What the default sink writes for these records, captured from standard error.
std::string written(const std::vector<Logger::Message>& recs)
{
    testing::internal::CaptureStderr();
    vorn::log_write_default(recs.data(), recs.size());
    return testing::internal::GetCapturedStderr();
}

Logger::Message record(vorn::LogLevel level, const std::string& text)
{
    Logger::Message m(text, level, "/src/dir/Worker.src", 30);
    m.m_time = 1700000000;
    m.m_time_us = 123456;
    m.m_tid = static_cast<vorn::sys_thread_t>(0xabc);
    return m;
}

// ---- records and levels ----

// The record's time is read from the clock the record itself reads: time() follows a coarser
// clock that can lag a fresh gettimeofday by a few milliseconds across a second's edge.
TEST_F(LoggerTest, recordKeepsBaseNameThreadAndTime)
{
    timeval before{};
    gettimeofday(&before, nullptr);
    Logger::Message m("text", vorn::VORN_LOG_INFO, "/a/b/c.src", 12);
    timeval after{};
    gettimeofday(&after, nullptr);
    EXPECT_EQ(m.m_file, "c.src");
    EXPECT_EQ(m.m_msg, "text");
    EXPECT_TRUE(pthread_equal(m.m_tid, pthread_self()));
    const auto micros = [](time_t s, uint32_t us) { return int64_t{s} * 1000000 + us; };
    EXPECT_GE(micros(m.m_time, m.m_time_us), micros(before.tv_sec, uint32_t(before.tv_usec)));
    EXPECT_LE(micros(m.m_time, m.m_time_us), micros(after.tv_sec, uint32_t(after.tv_usec)));
    EXPECT_LT(m.m_time_us, 1000000u);
    EXPECT_EQ(m.m_level, vorn::VORN_LOG_INFO);
    EXPECT_EQ(m.m_line, 12);
    EXPECT_EQ(Logger::Message("x", vorn::VORN_LOG_INFO, "plain", 1).m_file, "plain");
}

TEST_F(LoggerTest, levelNamesAreFiveCharactersWide)
{
    const char* const names[] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC", "", ""};
    for (int level = 0; level < 8; ++level) {
        SCOPED_TRACE(level);
        std::ostringstream os;
        os << static_cast<vorn::LogLevel>(level);
        EXPECT_EQ(os.str(), names[level]);
    }
}

TEST_F(LoggerTest, logLevelIgnoresValuesAboveNoneAndReturnsPrevious)
{
    EXPECT_EQ(Logger::log_level(vorn::VORN_LOG_WARN), vorn::VORN_LOG_ALL);
    EXPECT_EQ(Logger::log_level(static_cast<vorn::LogLevel>(7)), vorn::VORN_LOG_WARN);
    EXPECT_EQ(vorn::g_currloglevel.load(), vorn::VORN_LOG_WARN);
    EXPECT_EQ(Logger::log_level(vorn::VORN_LOG_NONE), vorn::VORN_LOG_WARN);
    EXPECT_FALSE(Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_PANIC));
}

TEST_F(LoggerTest, firstSinkReplacedIsTheDefault)
{
    EXPECT_EQ(Logger::set_log_sink(Recorder::sink), &vorn::log_write_default);
    EXPECT_EQ(Logger::set_log_sink(vorn::log_write_default), &Recorder::sink);
}

// Counts how often it is formatted, to show that a suppressed statement builds no text.
struct Expensive {
    static int formatted;
};
int Expensive::formatted = 0;
std::ostream& operator<<(std::ostream& os, const Expensive&)
{
    ++Expensive::formatted;
    return os << "expensive";
}

TEST_F(LoggerTest, thresholdSuppressesLowerStatementsWithoutFormatting)
{
    Logger::set_log_sink(Recorder::sink);
    Logger::log_level(vorn::VORN_LOG_WARN);
    Expensive::formatted = 0;
    VORN_DEBUG("d " << Expensive{});
    VORN_INFO("i " << Expensive{});
    VORN_RAW("r " << Expensive{});
    EXPECT_EQ(Expensive::formatted, 0);
    VORN_WARN("w " << Expensive{});
    VORN_ERROR("e " << 42);
    VORN_LOG(vorn::VORN_LOG_ERROR, "chosen " << 7);
    EXPECT_EQ(Expensive::formatted, 1);

    const auto seen = Recorder::take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, vorn::VORN_LOG_WARN);
    EXPECT_EQ(seen[0].msg, "w expensive");
    EXPECT_EQ(seen[0].file, "vorn_logger_test.cpp");
    EXPECT_EQ(seen[1].msg, "e 42");
    EXPECT_EQ(seen[2].msg, "chosen 7");
}

TEST_F(LoggerTest, categoryStatementNeedsItsBitAndDebugThreshold)
{
    Logger::set_log_sink(Recorder::sink);
    Expensive::formatted = 0;
    VORN_CATDEBUG(vorn::DEB_TRACE, "off " << Expensive{});
    vorn::g_logDebugFlags = vorn::DEB_APP;
    VORN_CATDEBUG(vorn::DEB_TRACE, "other bit " << Expensive{});
    EXPECT_EQ(Expensive::formatted, 0);

    vorn::g_logDebugFlags = vorn::DEB_APP | vorn::DEB_TRACE;
    VORN_CATDEBUG(vorn::DEB_TRACE, "on " << 1);
    Logger::log_level(vorn::VORN_LOG_INFO);
    VORN_CATDEBUG(vorn::DEB_TRACE, "above threshold " << Expensive{});
    EXPECT_EQ(Expensive::formatted, 0);

    const auto seen = Recorder::take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, vorn::VORN_LOG_DEBUG);
    EXPECT_EQ(seen[0].msg, "cat:TRACE on 1");
}

std::ostream& context_prefix(std::ostream& os)
{
    return os << "<ctx> ";
}

TEST_F(LoggerTest, statementsPassThroughTheLogContextHook)
{
    Logger::set_log_sink(Recorder::sink);
    vorn::Detail::VornOStream::set_log_context_cb(context_prefix);
    // This file declares its own operator<<, which hides the wide-text inserters otherwise made
    // visible by the statement.
    using vorn::Detail::VornOStream::operator<<;
    VORN_INFO("text " << std::wstring(L"wide"));
    vorn::Detail::VornOStream::set_log_context_cb(nullptr);
    const auto seen = Recorder::take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, "<ctx> text wide");
}

// ---- the default sink's line format ----

TEST_F(LoggerTest, lineFormatFollowsTheSwitches)
{
    const std::string local = stamp_of(1700000000, false);
    const std::string utc = stamp_of(1700000000, true);
    struct Case {
        const char* name;
        vorn::LogTimestampFlags flags;
        bool line_num;
        bool thread_id;
        vorn::LogLevel level;
        std::string want;
    };
    const Case cases[] = {
        {"defaults", vorn::VORN_LOG_TIME_MSECS, true, false, vorn::VORN_LOG_INFO,
         "INFO [" + local + ".123] Worker.src:30 text\n"},
        {"microseconds win", vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_MSECS, true, false,
         vorn::VORN_LOG_INFO, "INFO [" + local + ".123456] Worker.src:30 text\n"},
        {"seconds", vorn::VORN_LOG_TIME_SECS, true, false, vorn::VORN_LOG_DEBUG,
         "DEBUG[" + local + "] Worker.src:30 text\n"},
        {"utc", vorn::VORN_LOG_TIME_SECS | vorn::VORN_LOG_TIME_UTC, true, false,
         vorn::VORN_LOG_INFO, "INFO [" + utc + "] Worker.src:30 text\n"},
        {"no stamps", vorn::VORN_LOG_TIME_NONE, true, false, vorn::VORN_LOG_INFO,
         "INFO  Worker.src:30 text\n"},
        {"warn always stamped", vorn::VORN_LOG_TIME_NONE, true, false, vorn::VORN_LOG_WARN,
         "WARN [" + local + "] Worker.src:30 text\n"},
        {"error always stamped", vorn::VORN_LOG_TIME_UTC, true, false, vorn::VORN_LOG_ERROR,
         "ERROR[" + utc + "] Worker.src:30 text\n"},
        {"panic stamped", vorn::VORN_LOG_TIME_MSECS, true, false, vorn::VORN_LOG_PANIC,
         "PANIC[" + local + ".123] Worker.src:30 text\n"},
        {"thread id", vorn::VORN_LOG_TIME_NONE, true, true, vorn::VORN_LOG_INFO,
         "INFO  Worker.src:30 t:0xabc text\n"},
        {"no file and line", vorn::VORN_LOG_TIME_NONE, false, false, vorn::VORN_LOG_DEBUG,
         "DEBUG text\n"},
        {"unknown level", vorn::VORN_LOG_TIME_NONE, false, false, static_cast<vorn::LogLevel>(9),
         "?????[" + local + "] text\n"},
        {"raw", vorn::VORN_LOG_TIME_USECS, true, true, vorn::VORN_LOG_RAW, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::timestamps(c.flags);
        Logger::log_lineno(c.line_num);
        Logger::log_thread_id(c.thread_id);
        EXPECT_EQ(written({record(c.level, "text")}), c.want);
    }
}

TEST_F(LoggerTest, rawRecordsAddExactlyTheirBytesAndEmptyBatchWritesNothing)
{
    EXPECT_EQ(written({record(vorn::VORN_LOG_RAW, "abc"), record(vorn::VORN_LOG_RAW, "def")}),
              "abcdef");
    EXPECT_EQ(written({}), "");
}

TEST_F(LoggerTest, timestampSettersReturnPreviousState)
{
    EXPECT_TRUE(Logger::log_timestamps(false, false));
    EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_UTC), vorn::VORN_LOG_TIME_NONE);
    EXPECT_FALSE(Logger::log_timestamps(true, false));
    EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE),
              vorn::VORN_LOG_TIME_SECS | vorn::VORN_LOG_TIME_UTC);
    EXPECT_FALSE(Logger::log_utc_stamps(true));
    EXPECT_TRUE(Logger::log_utc_stamps(false));
    EXPECT_FALSE(Logger::log_thread_id(true));
    EXPECT_TRUE(Logger::log_thread_id(false));
    EXPECT_TRUE(Logger::log_lineno(false));
    EXPECT_FALSE(Logger::log_lineno(true));
    EXPECT_EQ(Logger::set_max_size(1234), 40000000u);
    EXPECT_EQ(Logger::get_max_size(), 1234u);
}

TEST_F(LoggerTest, formattedTimeFollowsPrecision)
{
    struct Case {
        vorn::LogTimestampFlags flags;
        const char* form;
    };
    const Case cases[] = {
        {vorn::VORN_LOG_TIME_NONE, "[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"},
        {vorn::VORN_LOG_TIME_SECS, "[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"},
        {vorn::VORN_LOG_TIME_MSECS, "[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"},
        {vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_UTC,
         "[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        Logger::timestamps(c.flags);
        EXPECT_THAT(Logger::formatted_time(), testing::MatchesRegex(c.form));
    }
}

// ---- opening, closing and rolling the log file (synchronous writing) ----

// POSIX extended patterns of whole lines: a notice of the logger itself, and an INFO line of
// this file.
const std::string kStampRe = "\\[[^]\n]+\\] ";

std::string notice_re(const std::string& what)
{
    return "INFO " + kStampRe + "[^\n]*vorn_Logger\\.cpp:[0-9]+ \\[pid:[0-9]+\\] " + what + "\n";
}

std::string line_re(const std::string& text)
{
    return "INFO " + kStampRe + "vorn_logger_test\\.cpp:[0-9]+ " + text + "\n";
}

class LogFileTest : public LoggerTest {
protected:
    void SetUp() override { vorn::Detail::_log_async = false; }
    std::string m_path = m_dir.file("app.log");
};

TEST_F(LogFileTest, freshOpenMovesExistingFileAsideAndAnnouncesItself)
{
    { std::ofstream(m_path) << "previous\n"; }
    ASSERT_EQ(Logger::open(m_path, false), 0);
    EXPECT_EQ(Logger::get_filename(), m_path);
    EXPECT_EQ(read_file(m_path + ".old"), "previous\n");

    const std::string text = read_file(m_path);
    const std::string pid = std::to_string(getpid());
    EXPECT_NE(text.find(m_path + "[" + pid + "], Opened fresh\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(vorn_label) + "\n"), std::string::npos) << text;

    VORN_WARN("after open");
    Logger::close();
    const std::string closed = read_file(m_path);
    EXPECT_NE(closed.find("after open\n"), std::string::npos);
    EXPECT_NE(closed.find(m_path + "[" + pid + "] Closing Log\n"), std::string::npos);
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

TEST_F(LogFileTest, appendOpenKeepsExistingContent)
{
    { std::ofstream(m_path) << "previous\n"; }
    ASSERT_EQ(Logger::open(m_path, true), 0);
    EXPECT_FALSE(vorn_test::exists(m_path + ".old"));
    EXPECT_EQ(read_file(m_path).rfind("previous\n", 0), 0u);
}

TEST_F(LogFileTest, switchingToStdoutClosesTheFile)
{
    ASSERT_EQ(Logger::open(m_path, false), 0);
    ASSERT_EQ(Logger::open("stdout", false), 0);
    EXPECT_EQ(Logger::get_filename(), "stdout");
    testing::internal::CaptureStdout();
    VORN_INFO("to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to stdout\n"), std::string::npos);
    EXPECT_EQ(read_file(m_path).find("to stdout"), std::string::npos);
    ASSERT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

TEST_F(LogFileTest, failedFreshOpenGivesTheOldFileItsNameBack)
{
    { std::ofstream(m_path) << "previous\n"; }
    // The open itself fails after the file was moved aside.
    g_refused_path = m_path.c_str();
    testing::internal::CaptureStderr();
    const int rc = Logger::open(m_path, false);
    const std::string err = testing::internal::GetCapturedStderr();
    g_refused_path = nullptr;

    EXPECT_EQ(rc, EACCES);
    EXPECT_EQ(read_file(m_path), "previous\n");
    EXPECT_FALSE(vorn_test::exists(m_path + ".old"));
    EXPECT_NE(err.find("Logger::open Unable to open " + m_path + " err:" + std::to_string(EACCES) +
                       ": Permission denied\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

TEST_F(LogFileTest, openInMissingDirectoryReportsErrnoAndTheSystemsWordsForIt)
{
    const std::string path = m_dir.file("missing/app.log");
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "fresh");
        std::string why = "left from before";
        testing::internal::CaptureStderr();
        EXPECT_EQ(Logger::open(path, append, why), ENOENT);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(why, "No such file or directory");
        EXPECT_NE(err.find("Logger::open Unable to open " + path + " err:" + std::to_string(ENOENT) +
                           ": No such file or directory\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(Logger::get_filename(), "stderr");
    }
}

// ---- what a fresh open and a roll-over may move and remove ----

namespace fs = std::filesystem;

// What stands at the log's name ("app.log") and at its roll-over name before an open; every
// case is laid out in a directory of its own.
using Arrange = std::function<void(const fs::path& dir)>;

void make_fifo(const fs::path& p)
{
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << p;
}

// A socket bound at p, which stays there once the descriptor is closed.
void make_socket(const fs::path& p)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(p.string().size(), sizeof address.sun_path) << p;
    std::strcpy(address.sun_path, p.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << p;
    ::close(fd);
}

void write_text(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The directory's entries other than the log file "app.log", whose lines differ from run to run.
std::string others(const fs::path& dir)
{
    std::istringstream in(tickwire_test::tree(dir));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("app.log: ", 0) != 0)
            out += line + "\n";
    return out;
}

// Fresh mode moves aside only a log file, a regular file or a symbolic link to one, and removes
// only such a file from the roll-over name. Anything else at either name is refused, and then
// nothing is moved, removed or created; the refusal names what stands where, in words. A FIFO
// is opened as it stands, but not while no process reads it: that open would wait for a reader.
TEST_F(LogFileTest, freshOpenMovesAsideOnlyALogFile)
{
    const struct {
        const char* name;
        Arrange arrange;
        int rc;
        const char* after; // on success: the directory's entries besides the new log
        const char* why;   // on a refusal: what stands at which name, as "app.log is a directory"
    } cases[] = {
        {"nothing", [](const fs::path&) {}, 0, "", nullptr},
        {"a regular file", [](const fs::path& d) { write_text(d / "app.log", "previous\n"); }, 0,
         "app.log.old: previous\\n\n", nullptr},
        {"a regular file and an older roll-over",
         [](const fs::path& d) {
             write_text(d / "app.log", "previous\n");
             write_text(d / "app.log.old", "older\n");
         },
         0, "app.log.old: previous\\n\n", nullptr},
        {"a link to a regular file",
         [](const fs::path& d) {
             write_text(d / "target", "previous\n");
             fs::create_symlink("target", d / "app.log");
         },
         0, "app.log.old -> target\ntarget: previous\\n\n", nullptr},
        {"a link to a regular file at the roll-over name",
         [](const fs::path& d) {
             write_text(d / "app.log", "previous\n");
             write_text(d / "target", "older\n");
             fs::create_symlink("target", d / "app.log.old");
         },
         0, "app.log.old: previous\\n\ntarget: older\\n\n", nullptr},
        {"nothing to move and a directory at the roll-over name",
         [](const fs::path& d) { write_text(d / "app.log.old" / "keep.txt", "keep"); }, 0,
         "app.log.old/\napp.log.old/keep.txt: keep\n", nullptr},
        {"a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "app.log");
             write_text(d / "app.log" / "keep.txt", "keep");
         },
         EISDIR, nullptr, "app.log is a directory"},
        {"an empty directory", [](const fs::path& d) { fs::create_directory(d / "app.log"); },
         EISDIR, nullptr, "app.log is a directory"},
        {"a FIFO that no process reads", [](const fs::path& d) { make_fifo(d / "app.log"); }, ENXIO,
         nullptr, "app.log is a FIFO that no process reads"},
        {"a socket", [](const fs::path& d) { make_socket(d / "app.log"); }, EEXIST, nullptr,
         "app.log is not a regular file"},
        {"a link to a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::create_directory_symlink("sub", d / "app.log");
         },
         EISDIR, nullptr, "app.log is a directory"},
        {"a dangling link", [](const fs::path& d) { fs::create_symlink("missing", d / "app.log"); },
         EEXIST, nullptr, "app.log is a link that leads nowhere"},
        {"an empty directory at the roll-over name",
         [](const fs::path& d) {
             write_text(d / "app.log", "previous\n");
             fs::create_directory(d / "app.log.old");
         },
         EISDIR, nullptr, "app.log.old is a directory"},
        {"a FIFO at the roll-over name",
         [](const fs::path& d) {
             write_text(d / "app.log", "previous\n");
             make_fifo(d / "app.log.old");
         },
         EEXIST, nullptr, "app.log.old is not a regular file"},
        {"a link to a directory at the roll-over name",
         [](const fs::path& d) {
             write_text(d / "app.log", "previous\n");
             fs::create_directory(d / "sub");
             fs::create_directory_symlink("sub", d / "app.log.old");
         },
         EISDIR, nullptr, "app.log.old is a directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_dir.path() / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        c.arrange(dir);
        const std::string path = (dir / "app.log").string();
        const std::string before = tickwire_test::tree(dir);

        std::string why;
        testing::internal::CaptureStderr();
        const int rc = Logger::open(path, false, why);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(Logger::get_filename(), path);
            const std::string opened = path + "[" + std::to_string(getpid()) + "], Opened fresh";
            EXPECT_NE(read_file(path).find(opened), std::string::npos);
            Logger::close();
            EXPECT_EQ(others(dir), c.after);
        } else {
            EXPECT_EQ(Logger::get_filename(), "stderr");
            const std::string words = (dir / c.why).string();
            EXPECT_EQ(why, words);
            const std::string refused =
                "Logger::open Unable to open " + path + " err:" + std::to_string(c.rc) + ": " + words + "\n";
            EXPECT_NE(err.find(refused), std::string::npos) << err;
            EXPECT_EQ(tickwire_test::tree(dir), before);
        }
    }
}

// What identifies the entry at a name, so that it can be shown to be the same one afterwards.
struct Entry {
    bool exists = false;
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    if (!e.exists)
        return os << "nothing";
    return os << "mode " << std::oct << e.mode << std::dec << ", device " << e.device << ", inode " << e.inode;
}

Entry entry_at(const std::string& path)
{
    struct stat st;
    Entry e;
    if (::lstat(path.c_str(), &st) == 0)
        e = {true, st.st_mode, st.st_rdev, st.st_ino};
    return e;
}

// What fd gives until its text holds want, or for 20 s.
std::string read_until(int fd, const std::string& want)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A character device (the null device, a terminal) or a FIFO that a process reads is the log's
// way out as it stands, in either mode: written to, never moved, removed or replaced.
TEST_F(LogFileTest, devicesAndReadFifosAreOpenedAsTheyStandInEitherMode)
{
    struct Target {
        std::string name;
        std::string path;
        int reader; // the far end, which shows what the log wrote; -1 for none
    };
    std::vector<Target> targets{{"the null device", "/dev/null", -1}};
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0 && ::ptsname(terminal) != nullptr)
        targets.push_back({"a terminal", ::ptsname(terminal), terminal});
    else
        std::printf("No pseudo-terminal to be had here: the terminal is left out.\n");
    const std::string fifo = m_dir.file("pipe.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    targets.push_back({"a FIFO that a process reads", fifo, fifo_reader});

    const std::string pid = std::to_string(getpid());
    for (const Target& t : targets) {
        ASSERT_FALSE(t.path.empty());
        for (const bool append : {false, true}) {
            SCOPED_TRACE(t.name + (append ? ", append" : ", fresh"));
            const Entry before = entry_at(t.path);
            const Entry old_before = entry_at(t.path + ".old");
            std::string why = "left from before";
            ASSERT_EQ(Logger::open(t.path, append, why), 0) << why;
            EXPECT_EQ(why, "");
            EXPECT_EQ(Logger::get_filename(), t.path);
            VORN_WARN("through " << t.name);
            if (t.reader >= 0) {
                const std::string got = read_until(t.reader, "through " + t.name);
                EXPECT_NE(got.find(t.path + "[" + pid + "], Opened fresh"), std::string::npos) << got;
                EXPECT_NE(got.find("through " + t.name), std::string::npos) << got;
            }
            Logger::close();
            EXPECT_EQ(entry_at(t.path), before);
            EXPECT_EQ(entry_at(t.path + ".old"), old_before);
        }
    }
    ::close(fifo_reader);
    if (terminal >= 0)
        ::close(terminal);
}

// Standard error behind a descriptor's entry is the log's way out as it stands wherever it goes,
// also when it was sent to a regular file (as here, captured): appended to, never moved, and
// never rolled over, whatever the size limit.
TEST_F(LogFileTest, standardErrorSentToAFileIsWrittenAsItStandsAndNeverRolled)
{
    const std::string pid = std::to_string(getpid());
    Logger::set_max_size(1);
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "fresh");
        std::string why;
        testing::internal::CaptureStderr();
        const int rc = Logger::open("/dev/fd/2", append, why);
        VORN_WARN("first line past the size limit");
        VORN_WARN("second line past the size limit");
        Logger::close();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << why << "\n" << err;
        for (const std::string& line : {"/dev/fd/2[" + pid + "], Opened fresh", std::string("first line past"),
                                        std::string("second line past"), "/dev/fd/2[" + pid + "] Closing Log"})
            EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
        EXPECT_EQ(err.find("Rolling Log"), std::string::npos) << err;
        EXPECT_EQ(err.find("Unable to re-open"), std::string::npos) << err;
    }
}

// "/dev/stderr" is opened as it stands in either mode and stays where it is. Only where standard
// error is a terminal or a pipe: a logger that took a link to a regular file for a log file of
// its own would move /dev/stderr aside when the tests run with privileges.
TEST_F(LogFileTest, devStderrIsOpenedAsItStandsInEitherMode)
{
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        GTEST_SKIP() << "standard error is neither a terminal nor a pipe here";
    const Entry before = entry_at("/dev/stderr");
    const Entry old_before = entry_at("/dev/stderr.old");
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "fresh");
        std::string why;
        ASSERT_EQ(Logger::open("/dev/stderr", append, why), 0) << why;
        EXPECT_EQ(Logger::get_filename(), "/dev/stderr");
        VORN_INFO("written through /dev/stderr");
        Logger::close();
        EXPECT_EQ(entry_at("/dev/stderr"), before);
        EXPECT_EQ(entry_at("/dev/stderr.old"), old_before);
    }
}

// ---- a FIFO named by the application, whose reader stops reading or goes away ----

// Runs in a process of its own (the death tests' child), so that a wait without end or a
// SIGPIPE shows as a failure of the test instead of taking the test program with it.
class LogReaderDeathTest : public LogFileTest {
protected:
    void SetUp() override
    {
        LogFileTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // A child that outlives this many seconds is ended by SIGALRM: the test fails then.
    static constexpr unsigned kChildLimitSeconds = 30;

    // Ends the child with status; its temporary directory goes first, since _exit skips the
    // fixture.
    [[noreturn]] void leave(int status)
    {
        std::error_code ec;
        fs::remove_all(m_dir.path(), ec);
        std::fflush(stderr);
        ::_exit(status);
    }

    // A FIFO in the test's directory, and its reader (which never reads unless told to).
    std::string m_fifo = m_dir.file("pipe.log");
    int open_fifo_reader()
    {
        if (::mkfifo(m_fifo.c_str(), 0600) != 0)
            leave(10);
        const int reader = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0)
            leave(11);
        return reader;
    }
};

long long ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Lets the writer thread's batches through to the log, and tells the test when one is about to
// be written that the FIFO has no room for (its reader never reads): from then on the writer is
// stalled or has given up, and at least that batch is lost to the reader. The logger lock is
// taken around it, so that nothing (a reopen, say) comes between the look and the write.
struct StallWatch {
    static std::atomic<int> reader;
    static std::atomic<bool> stalling;
    static void sink(const Logger::Message* recs, size_t count)
    {
        vorn::ScopedLock<pthread_mutex_t> lk(vorn::Detail::vorn_logger_lock);
        // What the records' texts come to is less than what the writer formats of them, so a
        // batch seen as not fitting really does not.
        size_t bytes = 0;
        for (size_t i = 0; i < count; ++i)
            bytes += recs[i].m_msg.size();
        int held = 0;
        const int capacity = ::fcntl(reader.load(), F_GETPIPE_SZ);
        if (!stalling.load() && ::ioctl(reader.load(), FIONREAD, &held) == 0 && capacity > 0 &&
            static_cast<size_t>(held) + bytes > static_cast<size_t>(capacity))
            stalling = true;
        vorn::log_write_default(recs, count);
    }
};
std::atomic<int> StallWatch::reader{-1};
std::atomic<bool> StallWatch::stalling{false};

// A reader that stops reading fills the FIFO; the writer thread, a reopen and close each give
// up on it after a few seconds instead of waiting for the reader, and the lines it did not
// take are counted.
TEST_F(LogReaderDeathTest, fifoWhoseReaderStopsReadingHoldsNeitherReopenNorClose)
{
    EXPECT_EXIT(
        {
            ::alarm(kChildLimitSeconds);
            vorn::Detail::_log_async = true;
            const int reader = open_fifo_reader();
            // One page: the lines below are then many times what the FIFO holds, yet they fit
            // the writer's queue, so every loss is the reader's and none is the queue's bound.
            if (::fcntl(reader, F_SETPIPE_SZ, 4096) < 0)
                leave(15);
            StallWatch::reader = reader;
            Logger::set_log_sink(StallWatch::sink);
            if (Logger::open(m_fifo, false) != 0)
                leave(12);
            const std::string filler(200, 'x');
            for (size_t i = 0; i < vorn::Detail::kLogQueueCapacity / 2; ++i)
                VORN_INFO("line " << i << " " << filler);
            // The reopen comes once the writer has met the full FIFO, however late it runs.
            if (!wait_until([] { return StallWatch::stalling.load(); }))
                leave(16);
            auto start = std::chrono::steady_clock::now();
            if (Logger::open(m_path, false) != 0)
                leave(13);
            std::fprintf(stderr, "reopened after %lld ms\n", ms_since(start));
            VORN_INFO("after the reopen");
            start = std::chrono::steady_clock::now();
            Logger::close();
            std::fprintf(stderr, "closed after %lld ms\n", ms_since(start));
            const std::string text = read_file(m_path);
            if (text.find("after the reopen\n") == std::string::npos ||
                text.find("Log messages have been dropped. count=") == std::string::npos) {
                std::fprintf(stderr, "the new log holds:\n%s", text.c_str());
                leave(14);
            }
            ::close(reader);
            leave(0);
        },
        testing::ExitedWithCode(0), "reopened after [0-9]+ ms\nclosed after [0-9]+ ms\n");
}

// A reader that goes away costs the lines written after it, never the process (the default
// SIGPIPE disposition is in force here); the lost lines are counted and reported in the next
// log, with the writer thread and without it.
TEST_F(LogReaderDeathTest, fifoWhoseReaderGoesAwayCostsLinesNotTheProcess)
{
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "with the writer thread" : "written synchronously");
        EXPECT_EXIT(
            {
                ::alarm(kChildLimitSeconds);
                vorn::Detail::_log_async = async;
                const int reader = open_fifo_reader();
                if (Logger::open(m_fifo, false) != 0)
                    leave(12);
                ::close(reader);
                VORN_INFO("lost with the reader");
                VORN_WARN("lost too");
                Logger::close();
                if (Logger::open(m_path, false) != 0)
                    leave(13);
                VORN_INFO("in the next log");
                Logger::close();
                const std::string text = read_file(m_path);
                const size_t at = text.find("Log messages have been dropped. count=");
                if (at == std::string::npos || text.find("in the next log\n") == std::string::npos) {
                    std::fprintf(stderr, "the next log holds:\n%s", text.c_str());
                    leave(14);
                }
                std::fprintf(stderr, "%s", text.substr(at, text.find('\n', at) - at + 1).c_str());
                leave(0);
            },
            testing::ExitedWithCode(0), "Log messages have been dropped. count=[1-9][0-9]*\n");
    }
}

// An application that keeps SIGPIPE blocked for itself may have one pending when the log's
// reader goes away: the SIGPIPE that the log's own write raises is taken back, and exactly what
// the application had pending stays, for the thread or for the process, so that taking its own
// and unblocking the signal does not end it.
TEST_F(LogReaderDeathTest, sigpipeTheApplicationHasPendingStaysExactlyAsItWas)
{
    enum class Before { none, thread, process };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        {"nothing pending", Before::none},
        {"one pending for the thread", Before::thread},
        {"one pending for the process", Before::process},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where it is pending after the write, then what two takes find.
        const char* const after = c.before == Before::none     ? "thread 0 process 0\ntaken -1 again -1\n"
                                  : c.before == Before::thread ? "thread 1 process 0\ntaken 13 again -1\n"
                                                               : "thread 0 process 1\ntaken 13 again -1\n";
        EXPECT_EXIT(
            {
                ::alarm(kChildLimitSeconds);
                vorn::Detail::_log_async = false;
                const sigset_t pipe_only = vorn_test::sigpipe_only();
                if (pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) != 0)
                    leave(20);
                if (c.before == Before::thread && pthread_kill(pthread_self(), SIGPIPE) != 0)
                    leave(21);
                if (c.before == Before::process && ::kill(::getpid(), SIGPIPE) != 0)
                    leave(21);
                const int reader = open_fifo_reader();
                if (Logger::open(m_fifo, false) != 0)
                    leave(12);
                ::close(reader);
                VORN_INFO("lost with the reader");
                Logger::close();

                const std::string status = read_file("/proc/thread-self/status");
                const int on_thread = vorn_test::sigpipe_in(status, "SigPnd");
                const int on_process = vorn_test::sigpipe_in(status, "ShdPnd");
                std::fprintf(stderr, "thread %d process %d\n", on_thread, on_process);
                const timespec now{};
                const int taken = sigtimedwait(&pipe_only, nullptr, &now);
                const int again = sigtimedwait(&pipe_only, nullptr, &now);
                std::fprintf(stderr, "taken %d again %d\n", taken, again);
                // Anything still pending ends the process here.
                pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
                leave(0);
            },
            testing::ExitedWithCode(0), after);
    }
}

// Where /proc cannot say whose a pending SIGPIPE is (the application has used up its
// descriptors, or /proc is not mounted), the SIGPIPE of the log's own write is still taken back:
// it neither ends the process nor runs the application's handler, and nothing is left pending,
// with the writer thread and without it. A SIGPIPE that the application keeps pending for the
// process, blocked on this thread, is still its own to take.
TEST_F(LogReaderDeathTest, sigpipeOfTheLogsOwnWriteIsTakenBackWhereProcCannotBeRead)
{
    enum class Without { descriptors, proc };
    enum class App { default_disposition, handler, blocked_with_one_pending };
    const bool proc_can_go = vorn_test::can_hide_proc();
    if (!proc_can_go)
        std::cout << "this process may not lay a file system over /proc: only the full descriptor "
                     "table is tried\n";
    for (const Without without : {Without::descriptors, Without::proc}) {
        if (without == Without::proc && !proc_can_go)
            continue;
        for (const App app : {App::default_disposition, App::handler, App::blocked_with_one_pending}) {
            for (const bool async : {false, true}) {
                SCOPED_TRACE(std::string(without == Without::proc ? "no /proc" : "no descriptor left") +
                             (app == App::handler                    ? ", a handler installed"
                              : app == App::blocked_with_one_pending ? ", blocked with one pending for the process"
                                                                     : ", the default disposition") +
                             (async ? ", with the writer thread" : ", written synchronously"));
                EXPECT_EXIT(
                    {
                        ::alarm(kChildLimitSeconds);
                        vorn::Detail::_log_async = async;
                        const sigset_t pipe_only = vorn_test::sigpipe_only();
                        if (app == App::handler) {
                            struct sigaction action {};
                            action.sa_handler = vorn_test::count_sigpipe;
                            if (::sigaction(SIGPIPE, &action, nullptr) != 0)
                                leave(20);
                        }
                        if (app == App::blocked_with_one_pending &&
                            (pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) != 0 || ::kill(::getpid(), SIGPIPE) != 0))
                            leave(21);
                        if (without == Without::proc && !vorn_test::hide_proc())
                            leave(22);
                        const int reader = open_fifo_reader();
                        if (Logger::open(m_fifo, false) != 0)
                            leave(12);
                        ::close(reader);
                        {
                            std::optional<vorn_test::DescriptorTableFull> table;
                            if (without == Without::descriptors && !table.emplace().full())
                                leave(23);
                            VORN_ERROR("lost with the reader");
                            Logger::close();
                        }
                        // The application's own, when it had one, is there to take.
                        const timespec now{};
                        const int taken = app == App::blocked_with_one_pending
                                              ? sigtimedwait(&pipe_only, nullptr, &now)
                                              : SIGPIPE;
                        // Whatever else is pending is the log's doing; none may be.
                        sigset_t pending;
                        sigemptyset(&pending);
                        sigpending(&pending);
                        const int left = sigismember(&pending, SIGPIPE);
                        while (sigtimedwait(&pipe_only, nullptr, &now) > 0) {
                        }
                        pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
                        std::fprintf(stderr, "own %d handled %d left %d\n", taken, int(vorn_test::sigpipes_handled),
                                     left);
                        leave(0);
                    },
                    testing::ExitedWithCode(0),
                    app == App::blocked_with_one_pending ? "own 13 handled 0 left [01]\n" : "own 13 handled 0 left 0\n");
            }
        }
    }
}

// When the open that follows a roll-over fails, what the roll-over moved gets its name back,
// unless another process took either name meanwhile; nothing that the roll-over did not move is
// ever moved to the log's name.
TEST_F(LogFileTest, failedFreshOpenPutsBackOnlyWhatItMoved)
{
    const struct {
        const char* name;
        Arrange arrange;
        Arrange meanwhile;
        const char* after;
    } cases[] = {
        {"the log's name taken by a file",
         [](const fs::path& d) { write_text(d / "app.log", "previous\n"); },
         [](const fs::path& d) { write_text(d / "app.log", "stranger\n"); },
         "app.log: stranger\\n\napp.log.old: previous\\n\n"},
        {"the log's name taken by an empty directory",
         [](const fs::path& d) { write_text(d / "app.log", "previous\n"); },
         [](const fs::path& d) { fs::create_directory(d / "app.log"); },
         "app.log/\napp.log.old: previous\\n\n"},
        {"the roll-over replaced",
         [](const fs::path& d) { write_text(d / "app.log", "previous\n"); },
         [](const fs::path& d) {
             fs::remove(d / "app.log.old");
             write_text(d / "app.log.old", "stranger\n");
         },
         "app.log.old: stranger\\n\n"},
        {"nothing moved, a directory at the roll-over name",
         [](const fs::path& d) { write_text(d / "app.log.old" / "keep.txt", "keep"); },
         [](const fs::path&) {}, "app.log.old/\napp.log.old/keep.txt: keep\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_dir.path() / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        c.arrange(dir);
        const std::string path = (dir / "app.log").string();

        g_refused_path = path.c_str();
        g_while_refused = [&] { c.meanwhile(dir); };
        testing::internal::CaptureStderr();
        const int rc = Logger::open(path, false);
        testing::internal::GetCapturedStderr();
        g_refused_path = nullptr;
        g_while_refused = nullptr;

        EXPECT_EQ(rc, EACCES);
        EXPECT_EQ(Logger::get_filename(), "stderr");
        EXPECT_EQ(tickwire_test::tree(dir), c.after);
    }
}

TEST_F(LogFileTest, fileOnePastTheLimitRollsBeforeTheNextBatch)
{
    { std::ofstream(m_path + ".old") << "stale roll-over file\n"; }
    ASSERT_EQ(Logger::open(m_path, false), 0);
    VORN_INFO("first");
    const std::string before = read_file(m_path);

    // At the limit exactly: no roll yet.
    Logger::set_max_size(before.size());
    VORN_INFO("second");
    const std::string grown = read_file(m_path);
    ASSERT_EQ(grown.rfind(before, 0), 0u);

    Logger::set_max_size(grown.size() - 1);
    VORN_INFO("third");

    const std::string old_text = read_file(m_path + ".old");
    EXPECT_EQ(old_text.rfind(grown, 0), 0u) << "the previous roll-over file is replaced";
    EXPECT_THAT(old_text.substr(grown.size()), testing::MatchesRegex(notice_re("Rolling Log")));

    const std::string now = read_file(m_path);
    EXPECT_THAT(now, testing::MatchesRegex(notice_re("Log file rolled") + line_re("third")));
}

// A roll-over that cannot move the file aside must not truncate it: the log stays in place,
// rolling is disabled, and writing goes on at its end.
TEST_F(LogFileTest, rollOverThatCannotRenameKeepsTheLogAndStopsRolling)
{
    // A non-empty directory at the roll-over name can be neither removed nor replaced.
    std::filesystem::create_directory(m_path + ".old");
    { std::ofstream(m_path + ".old/keep") << "x"; }

    ASSERT_EQ(Logger::open(m_path, false), 0);
    VORN_INFO("kept line");
    const std::string before = read_file(m_path);
    Logger::set_max_size(10);
    VORN_INFO("after failed roll");
    VORN_INFO("no second roll");

    const std::string now = read_file(m_path);
    ASSERT_EQ(now.rfind(before, 0), 0u) << now;
    const std::string tail = now.substr(before.size());
    EXPECT_THAT(tail, testing::MatchesRegex(notice_re("Rolling Log") +
                                            notice_re("Unable to roll log, rolling disabled") +
                                            line_re("after failed roll") +
                                            line_re("no second roll")));
}

// The size roll-over removes only a log file from the roll-over name; with anything else there
// the log stays where it is and rolling is disabled, as when the rename fails.
TEST_F(LogFileTest, rollOverRemovesOnlyALogFileFromTheRollOverName)
{
    const struct {
        const char* name;
        Arrange arrange; // after the open
        bool rolls;
    } cases[] = {
        {"a link to a regular file",
         [](const fs::path& d) {
             write_text(d / "target", "older\n");
             fs::create_symlink("target", d / "app.log.old");
         },
         true},
        {"an empty directory", [](const fs::path& d) { fs::create_directory(d / "app.log.old"); },
         false},
        {"a FIFO", [](const fs::path& d) { make_fifo(d / "app.log.old"); }, false},
        {"a link to a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::create_directory_symlink("sub", d / "app.log.old");
         },
         false},
        {"a dangling link",
         [](const fs::path& d) { fs::create_symlink("missing", d / "app.log.old"); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = m_dir.path() / ("case" + std::to_string(n++));
        fs::create_directory(dir);
        const std::string path = (dir / "app.log").string();
        ASSERT_EQ(Logger::open(path, false), 0);
        c.arrange(dir);
        VORN_INFO("kept line");
        const std::string before = read_file(path);
        const std::string strangers = others(dir);

        Logger::set_max_size(10);
        VORN_INFO("after the roll");
        const std::string now = read_file(path);
        if (c.rolls) {
            EXPECT_THAT(now, testing::MatchesRegex(notice_re("Log file rolled") +
                                                   line_re("after the roll")));
            EXPECT_EQ(read_file(path + ".old").rfind(before, 0), 0u);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path + ".old")));
            EXPECT_EQ(read_file(dir / "target"), "older\n");
        } else {
            EXPECT_EQ(now.rfind(before, 0), 0u) << now;
            EXPECT_THAT(now.substr(std::min(before.size(), now.size())),
                        testing::MatchesRegex(notice_re("Rolling Log") +
                                              notice_re("Unable to roll log, rolling disabled") +
                                              line_re("after the roll")));
            EXPECT_EQ(others(dir), strangers);
        }
        Logger::close();
        Logger::set_max_size(40000000);
        vorn::Detail::_disable_roll = false;
    }
}

// A roll-over moves nothing but the log file: when another process put a directory where the
// log was, it stays there, and the log goes on on standard error.
TEST_F(LogFileTest, rollOverLeavesWhatTookTheLogsName)
{
    ASSERT_EQ(Logger::open(m_path, false), 0);
    VORN_INFO("kept line");
    fs::remove(m_path);
    m_dir.write("app.log/keep.txt", "keep");

    Logger::set_max_size(10);
    testing::internal::CaptureStderr();
    VORN_INFO("after the roll");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(tickwire_test::tree(m_dir.path()), "app.log/\napp.log/keep.txt: keep\n");
    EXPECT_NE(err.find("Unable to re-open e:" + std::to_string(EISDIR)), std::string::npos)
        << err;
    EXPECT_NE(err.find("after the roll\n"), std::string::npos) << err;
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

// ---- the writer thread ----

std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        names.push_back(read_file(std::string("/proc/self/task/") + e->d_name + "/comm"));
    }
    closedir(d);
    return names;
}

TEST_F(LoggerTest, writerThreadWritesEveryQueuedRecordBeforeClosing)
{
    const std::string path = m_dir.file("async.log");
    ASSERT_EQ(Logger::open(path, false), 0);
    bool named = false;
    for (const std::string& n : thread_names())
        named = named || n == "vorn::Logger\n";
    EXPECT_TRUE(named);

    constexpr int kRecords = 500;
    for (int i = 0; i < kRecords; ++i)
        VORN_INFO("record " << i);
    Logger::close();

    const std::string text = read_file(path);
    size_t pos = text.find("Starting logging thread.\n");
    ASSERT_NE(pos, std::string::npos);
    for (int i = 0; i < kRecords; ++i) {
        const size_t next = text.find("record " + std::to_string(i) + "\n", pos);
        ASSERT_NE(next, std::string::npos) << "record " << i << " missing or out of order";
        pos = next;
    }
    const size_t exiting = text.find("Exiting logging thread.\n", pos);
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_NE(text.find("] Closing Log\n", exiting), std::string::npos);
}

// A sink that holds the writer thread until the test lets it go.
struct BlockingSink {
    static std::mutex m;
    static std::condition_variable cv;
    static bool entered;
    static bool released;
    static void sink(const Logger::Message* recs, size_t count)
    {
        {
            std::unique_lock<std::mutex> lk(m);
            entered = true;
            cv.notify_all();
            cv.wait(lk, [] { return released; });
        }
        Recorder::sink(recs, count);
    }
    static void release()
    {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
};
std::mutex BlockingSink::m;
std::condition_variable BlockingSink::cv;
bool BlockingSink::entered = false;
bool BlockingSink::released = false;

TEST_F(LoggerTest, fullQueueDropsAndCountsRecordsWhileWriterIsBlocked)
{
    {
        std::lock_guard<std::mutex> lk(BlockingSink::m);
        BlockingSink::entered = false;
        BlockingSink::released = false;
    }
    Logger::set_log_sink(BlockingSink::sink);
    ASSERT_EQ(Logger::open(m_dir.file("blocked.log"), false), 0);
    // The writer's first call (its start notice) holds it before it takes anything queued.
    {
        std::unique_lock<std::mutex> lk(BlockingSink::m);
        ASSERT_TRUE(BlockingSink::cv.wait_for(lk, std::chrono::seconds(20),
                                              [] { return BlockingSink::entered; }));
    }
    constexpr int kMine = 1030;
    for (int i = 0; i < kMine; ++i)
        VORN_INFO("mine " << i);
    BlockingSink::release();
    Logger::close();

    const auto seen = Recorder::take();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front().msg, "Starting logging thread.\n");

    // Everything between the start notice and the drop line came through the queue.
    size_t queued = 0;
    size_t from_open = 0;
    size_t i = 1;
    for (; i < seen.size() && seen[i].msg.rfind("Log messages have been dropped.", 0) != 0; ++i) {
        ++queued;
        if (seen[i].msg.rfind("mine ", 0) != 0)
            ++from_open;
    }
    EXPECT_EQ(queued, vorn::Detail::kLogQueueCapacity);
    ASSERT_LT(i, seen.size()) << "no drop line";
    const size_t dropped = kMine + from_open - vorn::Detail::kLogQueueCapacity;
    EXPECT_EQ(seen[i].level, vorn::VORN_LOG_ERROR);
    EXPECT_EQ(seen[i].msg,
              "Log messages have been dropped. count=" + std::to_string(dropped) + "\n");
    ASSERT_EQ(i + 3, seen.size());
    EXPECT_EQ(seen[i + 1].msg, "Exiting logging thread.\n");
    EXPECT_NE(seen[i + 2].msg.find("] Closing Log"), std::string::npos);
}

// Counts records by their text, and the losses the writer reports.
struct CountingSink {
    static std::atomic<size_t> mine;
    static std::atomic<size_t> dropped;
    static void sink(const Logger::Message* recs, size_t count)
    {
        static const std::string drop = "Log messages have been dropped. count=";
        for (size_t i = 0; i < count; ++i) {
            const std::string& m = recs[i].m_msg;
            if (m.rfind("racer ", 0) == 0)
                ++mine;
            else if (m.rfind(drop, 0) == 0)
                dropped += std::stoull(m.substr(drop.size()));
        }
    }
};
std::atomic<size_t> CountingSink::mine{0};
std::atomic<size_t> CountingSink::dropped{0};

// Statements racing close must neither touch the freed writer state nor lose records: every
// record is either written or reported as dropped.
TEST_F(LoggerTest, statementsRacingCloseAndReopenLoseNothing)
{
    CountingSink::mine = 0;
    CountingSink::dropped = 0;
    Logger::set_log_sink(CountingSink::sink);
    // Only the racers' records and the drop reports pass: the logger's own INFO notices could
    // be dropped too and would spoil the count.
    Logger::log_level(vorn::VORN_LOG_WARN);
    const std::string path = m_dir.file("race.log");
    ASSERT_EQ(Logger::open(path, true), 0);

    // The racers go on until the closes and reopens have had their turn too, however the
    // threads happen to be scheduled.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 20000;
    constexpr int kCycles = 20;
    std::atomic<int> running{kThreads};
    std::atomic<int> cycles{0};
    std::atomic<size_t> logged{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&running, &cycles, &logged, t] {
            size_t i = 0;
            for (; i < kPerThread || cycles.load() < kCycles; ++i)
                VORN_WARN("racer " << t << " " << i);
            logged += i;
            --running;
        });
    }
    bool reopened = true;
    while (running.load() > 0) {
        Logger::close();
        if (Logger::open(path, true) != 0) {
            // The racers are let go before the test fails, so that they can be joined.
            reopened = false;
            cycles = kCycles;
            break;
        }
        ++cycles;
    }
    for (auto& th : loggers)
        th.join();
    Logger::close();

    ASSERT_TRUE(reopened);
    EXPECT_GE(cycles.load(), kCycles);
    EXPECT_EQ(CountingSink::mine + CountingSink::dropped, logged.load())
        << "written " << CountingSink::mine << ", dropped " << CountingSink::dropped;
}

int refuse_thread(vorn::sys_thread_t*, vorn::sys_threadfxn, void*)
{
    return EAGAIN;
}

// A writer thread that cannot start must not leave the logger claiming success with no file:
// the file is opened and written synchronously.
TEST_F(LoggerTest, openFallsBackToSynchronousWritingWhenWriterCannotStart)
{
    vorn::Detail::g_logger_thread_create = refuse_thread;
    const std::string path = m_dir.file("nothread.log");
    ASSERT_EQ(Logger::open(path, false), 0);
    EXPECT_EQ(Logger::get_filename(), path);
    VORN_INFO("written at once");

    // Nothing was closed or flushed by a writer: the lines are already in the file.
    const std::string text = read_file(path);
    EXPECT_NE(text.find("Could not create logging thread. e=" + std::to_string(EAGAIN) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("], Opened fresh\n"), std::string::npos);
    EXPECT_NE(text.find("written at once\n"), std::string::npos);
    for (const std::string& n : thread_names())
        EXPECT_NE(n, "vorn::Logger\n");
}

TEST_F(LoggerTest, sinkInstalledLaterReceivesTheNextBatch)
{
    ASSERT_EQ(Logger::open(m_dir.file("sink.log"), false), 0);
    Logger::set_log_sink(Recorder::sink);
    VORN_ERROR("to the new sink");
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(Recorder::mutex());
        for (const auto& s : Recorder::records())
            if (s.msg == "to the new sink")
                return true;
        return false;
    }));
}

// ---- PANIC ----

class PanicDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, panicIsWrittenAtOnceThenExitsWithOne)
{
    EXPECT_EXIT(
        {
            // With the writer thread running, the PANIC line still bypasses its queue.
            Logger::open("stderr", false);
            VORN_PANIC("fatal " << 42);
        },
        testing::ExitedWithCode(1), "PANIC\\[[^]]+\\] vorn_logger_test\\.cpp:[0-9]+ fatal 42\n");
}

TEST_F(PanicDeathTest, panicBelowThresholdStillExitsWithOne)
{
    EXPECT_EXIT(
        {
            Logger::log_level(vorn::VORN_LOG_NONE);
            VORN_PANIC("silent");
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(PanicDeathTest, panicThatDoesNotExitIsWrittenAtOnceAndReturns)
{
    EXPECT_EXIT(
        {
            Logger::open("stderr", false);
            VORN_PANIC_NOEXIT("reported " << 7);
            std::fputs("went on\n", stderr);
            std::exit(3);
        },
        // Written before the call returns; the writer thread's own line about starting, queued
        // by the open, may come out before or after it.
        testing::ExitedWithCode(3), "PANIC\\[[^]]+\\] vorn_logger_test\\.cpp:[0-9]+ reported 7\n(.*\n)?went on\n");
}

} // namespace
