/*
 * Drives the logger through commands it receives on the bus and through LOGGER_ environment
 * variables. The LoggerControl fixture sends log output to the Recorder, binds the post office to
 * a free UDP port, and subscribes to %REPLY.>. Each command posted to this process is then
 * answered on %REPLY.ACK.<SUBJECT> and taken from m_replies. Opening the log subscribes the logger
 * to LOGGER.* and closing drops that subscription, so commands work only after an open. The
 * LOGGER.OPEN tests build directories, links, FIFOs and held descriptors to check which paths a
 * reopen from the bus accepts, and one test respawns this binary to see variables applied as the
 * library loads.
 */
#include "vorn_logger_control.h"

#include "vorn_Logger.h"
#include "vorn_PostOffice.h"
#include "vorn_bus_support.h"
#include "vorn_logger_internal.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

// Walked to copy the variables that do not start with LOGGER_ into the spawned child.
extern char** environ;

namespace {

using vorn::Logger;
using vorn::PostOffice;
using vorn_test::Delivery;
using vorn_test::Inbox;
using vorn_test::Recorder;
using vorn_test::kBusGroup;
using vorn_test::own_pid;
using vorn_test::wait_until;

// Expected help text for the LOGGER.* subscription: each entry is the subject padded to column 21,
// followed by its description.
const char* const kHelpLines[] = {
    "LOGGER.DEBUG         [category] [filter]",
    "LOGGER.DEBUG_ALL     Turn on all the categories",
    "LOGGER.PRINT         Prints the current debugs",
    "LOGGER.CLEAR         Clear all the debugs",
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]",
    "LOGGER.LIMIT         {specify log limit in MB}",
    "LOGGER.OPEN          [filename] re-opens the Logger",
    "LOGGER.TSTAMP        {none|sec|msec|usec|gmt to turn on timestamps}",
    "LOGGER.THREAD_ID     {true|false to log thread id}",
    "LOGGER.LINE_NUM      {true|false to log file/line information}",
};

// Sets environment variables for one test and removes them afterwards.
class Env {
public:
    // Unsets each name that set() recorded; a variable that already existed before set() is
    // removed, not restored.
    ~Env()
    {
        for (const auto& n : m_names)
            unsetenv(n.c_str());
    }
    void set(const std::string& name, const std::string& value)
    {
        setenv(name.c_str(), value.c_str(), 1);
        m_names.push_back(name);
    }

private:
    std::vector<std::string> m_names;
};

// Waits for one log line that holds every one of the texts; lines read on the way are dropped.
bool logged(std::initializer_list<std::string> texts)
{
    // wait_until polls this lambda, and each call drains the recorder, so lines that did not match
    // are gone for later checks.
    return wait_until([&] {
        for (const auto& s : Recorder::take()) {
            bool all = true;
            for (const auto& t : texts)
                all = all && s.msg.find(t) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    });
}

// timestamps() installs new flags and returns the previous ones, so setting NONE and then
// restoring the returned value reads the flags and leaves them unchanged.
uint32_t stamp_flags()
{
    const auto f = Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::timestamps(f);
    return f;
}

// The logger open on a bus of the test's own; commands are posted to this process and their
// answers collected.
class LoggerControl : public vorn_test::LoggerTest {
protected:
    void SetUp() override
    {
        // Drops lines left over from earlier work, so take() sees only this test's output.
        Recorder::take();
        Logger::set_log_sink(&Recorder::sink);
        ASSERT_EQ(PostOffice::set_listen_address(kBusGroup, vorn_test::free_udp_port()), 0);
        // Collects every reply addressed to this process into m_replies; the id kept in
        // m_reply_sub is what TearDown unsubscribes.
        ASSERT_EQ(PostOffice::subscribe("%REPLY.>", "", &Inbox::on_message, &m_replies,
                                        &m_reply_sub, true, true),
                  0);
    }
    void TearDown() override
    {
        LoggerTest::TearDown();
        PostOffice::unsubscribe(m_reply_sub);
    }

    // A fresh, non-append open in the test directory; in most tests this is what subscribes the
    // logger to LOGGER.*.
    void open_log() { ASSERT_EQ(Logger::open(m_dir.file("control.log"), false), 0); }

    // Posts the command and waits for the logger's answer.
    std::string command(const std::string& subject, const std::string& body)
    {
        EXPECT_EQ(PostOffice::post("", subject, body), 0);
        // Answers come on %REPLY.ACK. plus the upper-cased subject, so "logger.line_num" is
        // answered on %REPLY.ACK.LOGGER.LINE_NUM.
        const Delivery d = m_replies.take("%REPLY.ACK." + vorn::to_upper(subject));
        // take() gives sid 0xFFFFFFFF when nothing arrived.
        EXPECT_NE(d.sid, 0xFFFFFFFFu) << "no answer to " << subject;
        // The sender must be this process: the part of from before the first ':' must equal
        // own_pid().
        EXPECT_EQ(d.from, own_pid() + ":" + d.from.substr(d.from.find(':') + 1));
        return d.body;
    }

    Inbox& m_replies = vorn_test::new_inbox();
    unsigned int m_reply_sub = PostOffice::INVALID_SUBSCRIPTION_ID;
    // Removes the variables a test set when the fixture is destroyed.
    Env m_env;
};

TEST_F(LoggerControl, limitIsSetInMegabytesAndSmallLimitsAreRefused)
{
    open_log();
    // LIMIT reads a leading number of megabytes: "5" gives 5 × 1000000 = 5000000 bytes, down from
    // the default 40000000. "0" and "abc" both read as 0 and are refused, keeping 5000000. Leading
    // blanks and a trailing "MB" are accepted, so "  7MB" gives 7000000.
    const struct {
        const char* body;
        const char* reply;
        size_t limit;
    } cases[] = {
        {"5", "Changed limit from 40000000 to 5000000", 5000000},
        {"0", "ERROR: Invalid logger limit: 0", 5000000},
        {"abc", "ERROR: Invalid logger limit: 0", 5000000},
        {"  7MB", "Changed limit from 5000000 to 7000000", 7000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command("LOGGER.LIMIT", c.body), c.reply);
        EXPECT_EQ(Logger::get_max_size(), c.limit);
    }
}

TEST_F(LoggerControl, severityTakesLevelNamesInAnyCase)
{
    open_log();
    // Level names match in any case. An unknown or empty name is refused and the previous level is
    // kept.
    const struct {
        const char* body;
        const char* reply;
        vorn::LogLevel level;
    } cases[] = {
        {"warn", "Log Severity changed to VORN_LOG_WARN", vorn::VORN_LOG_WARN},
        {"RAW", "ERROR: Invalid severity: RAW", vorn::VORN_LOG_WARN},
        {"none", "Log Severity changed to VORN_LOG_NONE", vorn::VORN_LOG_NONE},
        {"Debug", "Log Severity changed to VORN_LOG_DEBUG", vorn::VORN_LOG_DEBUG},
        {"", "ERROR: Invalid severity: ", vorn::VORN_LOG_DEBUG},
        {"all", "Log Severity changed to VORN_LOG_ALL", vorn::VORN_LOG_ALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command("LOGGER.SEVERITY", c.body), c.reply);
        EXPECT_EQ(vorn::g_currloglevel.load(), c.level);
    }
}

TEST_F(LoggerControl, timestampKeywordsSetPrecisionAndZone)
{
    open_log();
    using namespace vorn;
    // Keywords are separated by '|', with blanks allowed. A precision (sec, msec, usec) starts
    // timestamps, utc and gmt set the UTC bit, and local clears it. An empty body stops timestamps
    // but keeps the UTC bit already set. In "utc||local|sec" the later local cancels utc, the
    // empty field is accepted, and SECS is left.
    const struct {
        const char* body;
        uint32_t flags;
        const char* reply;
    } cases[] = {
        {" usec | utc ", VORN_LOG_TIME_USECS | VORN_LOG_TIME_UTC, "Start logging timestamps"},
        {"", VORN_LOG_TIME_UTC, "Stop logging timestamps"},
        {"MSEC|gmt", VORN_LOG_TIME_MSECS | VORN_LOG_TIME_UTC, "Start logging timestamps"},
        {"sec|local", VORN_LOG_TIME_SECS, "Start logging timestamps"},
        {"none", VORN_LOG_TIME_NONE, "Stop logging timestamps"},
        {"utc||local|sec", VORN_LOG_TIME_SECS, "Start logging timestamps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command("LOGGER.TSTAMP", c.body), c.reply);
        EXPECT_EQ(stamp_flags(), c.flags);
    }
}

TEST_F(LoggerControl, threadIdAndLineNumberSwitchesReadBooleanTexts)
{
    open_log();
    // yes or true in any case, and any nonzero number including -1, mean on. no, false, 0 and
    // unknown words such as "maybe" mean off. Both switches read the same text.
    const struct {
        const char* body;
        bool on;
    } cases[] = {{"YES", true}, {"maybe", false}, {"2", true}, {"false", false},
                 {"True", true}, {"0", false}, {"-1", true}, {"no", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command("LOGGER.THREAD_ID", c.body),
                  c.on ? "Start logging thread-id" : "Stop logging thread-id");
        EXPECT_EQ(vorn::Detail::_log_thread_id, c.on);
        EXPECT_EQ(command("LOGGER.LINE_NUM", c.body), c.on ? "Start logging file/line information"
                                                           : "Stop logging file/line information");
        EXPECT_EQ(vorn::Detail::_log_line_num, c.on);
    }
}

TEST_F(LoggerControl, debugCommandsChangeTheCategories)
{
    open_log();
    // The DEBUG body goes through change_debug, so these replies match the debug category tests.
    EXPECT_EQ(command("LOGGER.DEBUG", ""), "Debug set for non-category debug information");
    EXPECT_NE(Logger::is_debug(vorn::DEB_APP), 0u);
    EXPECT_EQ(command("LOGGER.DEBUG", "input postoffice"),
              "Debug set for DEB_INPUT filter: POSTOFFICE");
    EXPECT_NE(Logger::is_debug(vorn::DEB_INPUT, "PostOffice"), 0u);
    EXPECT_EQ(command("LOGGER.DEBUG", "nosuch"), "Invalid debug category: DEB_NOSUCH");
    // PRINT and CLEAR ignore their bodies, and DEBUG_ALL sets all 32 bits.
    const std::string listing = command("LOGGER.PRINT", "ignored");
    EXPECT_EQ(listing.rfind("The following filter descriptions are defined\n", 0), 0u);
    EXPECT_NE(listing.find("Debug Cat: INPUT[3]  Filt: [POSTOFFICE]"), std::string::npos);
    EXPECT_EQ(command("LOGGER.CLEAR", "ignored"), "Debug's cleared");
    EXPECT_EQ(vorn::g_logDebugFlags.load(), 0u);
    EXPECT_EQ(command("LOGGER.DEBUG_ALL", ""), "Debug set for DEB_ALL");
    EXPECT_EQ(vorn::g_logDebugFlags.load(), 0xFFFFFFFFu);
}

TEST_F(LoggerControl, openCommandReopensOrSwitchesTheFile)
{
    open_log();
    const std::string next = m_dir.file("next.log");
    EXPECT_EQ(command("LOGGER.OPEN", next), "Opened logfile: " + next);
    EXPECT_EQ(Logger::get_filename(), next);
    // An empty body reopens the current file under its own name.
    EXPECT_EQ(command("LOGGER.OPEN", ""), "Opened logfile: " + next);
    EXPECT_EQ(Logger::get_filename(), next);

    // In the log's own directory, so that it is tried, but too long a name to be opened.
    const std::string bad = m_dir.file(std::string(300, 'x') + ".log");
    // A failed open leaves the logger on stderr, so a later empty body has no file to reopen and
    // is refused.
    EXPECT_EQ(command("LOGGER.OPEN", bad), "ERROR: opening logfile: " + bad);
    EXPECT_EQ(Logger::get_filename(), "stderr");
    EXPECT_EQ(command("LOGGER.OPEN", ""), "ERROR: Logfile is opened as stdout and or stderr");
    EXPECT_EQ(Logger::get_filename(), "stderr");
}

// Waits for a WARN that holds the text; lines read on the way are dropped.
bool warned(const std::string& text)
{
    // Like logged(), but it matches only WARN lines and drains the recorder as it polls.
    return wait_until([&] {
        for (const auto& s : Recorder::take())
            if (s.level == vorn::VORN_LOG_WARN && s.msg.find(text) != std::string::npos)
                return true;
        return false;
    });
}

TEST_F(LoggerControl, openCommandOpensOnlyFilesBesideTheProgramsOwnLog)
{
    namespace fs = std::filesystem;
    const fs::path logs = m_dir.path() / "logs";
    const fs::path other = m_dir.path() / "other";
    const std::string victim = m_dir.write("other/victim", "keep");
    fs::create_directories(logs / "sub");
    // Makes link/victim resolve into the other directory.
    fs::create_directory_symlink(other, m_dir.path() / "link");
    // A name inside the log directory that leads out to the victim.
    fs::create_symlink(victim, logs / "alias.log");
    ASSERT_EQ(Logger::open((logs / "own.log").string(), false), 0);

    // 400 bytes of name, longer than the 256 that the warning quotes, so the quote ends with
    // "...".
    const std::string cut = (other / std::string(400, 'y')).string();
    // Only a file directly in the directory of the program's own log may be opened from the bus,
    // and a relative name is accepted when it resolves there. Refused here: a file elsewhere,
    // paths that leave through .. or through a directory link, a link in the log directory that
    // leads out, a subdirectory, stderr and an over-long name.
    const struct {
        std::string path;
        bool opened;
    } cases[] = {
        {(logs / "next.log").string(), true},
        {victim, false},
        {(logs / ".." / "other" / "victim").string(), false},
        {(m_dir.path() / "link" / "victim").string(), false},
        {fs::relative(victim).string(), false},
        {(logs / "alias.log").string(), false},
        {(logs / "sub" / "deeper.log").string(), false},
        {"stderr", false},
        {cut, false},
        {fs::relative(logs / "relative.log").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Kept so a refusal can be shown to leave the current file in place.
        const std::string before = Logger::get_filename();
        if (c.opened) {
            EXPECT_EQ(command("LOGGER.OPEN", c.path), "Opened logfile: " + c.path);
            EXPECT_EQ(Logger::get_filename(), c.path);
            EXPECT_TRUE(vorn_test::exists(c.path));
        } else {
            EXPECT_EQ(command("LOGGER.OPEN", c.path), "ERROR: opening logfile: " + c.path);
            // Named by its first few hundred bytes: a body may hold thousands.
            const std::string quoted = c.path.size() > 256 ? c.path.substr(0, 256) + "...\""
                                                           : c.path + "\"";
            EXPECT_TRUE(warned("LOGGER.OPEN refused for \"" + quoted));
            EXPECT_EQ(Logger::get_filename(), before);
            // A refusal must not write to the victim, rename anything to .old, or create the
            // deeper file.
            EXPECT_EQ(vorn_test::read_file(victim), "keep");
            EXPECT_FALSE(vorn_test::exists(victim + ".old"));
            EXPECT_FALSE(vorn_test::exists(logs / "sub" / "deeper.log"));
        }
    }
}

// Logs are rotated by pointing the log's name, a symbolic link, at a new file in another
// directory and asking the program to reopen its log. Its own log is always reopened, by an
// empty body or by its name; other paths still have to lie beside it.
TEST_F(LoggerControl, openCommandReopensTheProgramsOwnLogWhenItIsALinkIntoAnotherDirectory)
{
    namespace fs = std::filesystem;
    const fs::path logs = m_dir.path() / "logs";
    const fs::path archive = m_dir.path() / "archive";
    fs::create_directories(logs);
    fs::create_directories(archive);
    const std::string own = (logs / "own.log").string();
    const std::string victim = m_dir.write("archive/victim", "keep");
    fs::create_symlink(victim, logs / "alias.log");
    // own.log is itself a link into archive; opening it in append mode creates day1.log through
    // the link.
    fs::create_symlink(archive / "day1.log", own);
    ASSERT_EQ(Logger::open(own, true), 0);
    ASSERT_TRUE(vorn_test::exists((archive / "day1.log").string()));

    // Rotated: the link now leads to the next day's file, which the reopen creates.
    fs::remove(own);
    fs::create_symlink(archive / "day2.log", own);
    // An empty body reopens own.log by name and follows the link to the new day2.log.
    EXPECT_EQ(command("LOGGER.OPEN", ""), "Opened logfile: " + own);
    EXPECT_EQ(Logger::get_filename(), own);
    EXPECT_TRUE(vorn_test::exists((archive / "day2.log").string()));

    fs::remove(own);
    fs::create_symlink(archive / "day3.log", own);
    EXPECT_EQ(command("LOGGER.OPEN", own), "Opened logfile: " + own);
    EXPECT_EQ(Logger::get_filename(), own);
    EXPECT_TRUE(vorn_test::exists((archive / "day3.log").string()));

    // Being able to reopen its own name through a link does not widen the check for other paths: a
    // file in archive and a link in logs are still refused.
    const std::string refused[] = {(archive / "other.log").string(),
                                   (logs / "alias.log").string()};
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(command("LOGGER.OPEN", path), "ERROR: opening logfile: " + path);
        EXPECT_TRUE(warned("LOGGER.OPEN refused for \"" + path + "\""));
        EXPECT_EQ(Logger::get_filename(), own);
    }
    EXPECT_FALSE(vorn_test::exists((archive / "other.log").string()));
    EXPECT_EQ(vorn_test::read_file(victim), "keep");
}

// The log's own name, replaced by a link to a descriptor of this process (a file it holds open
// elsewhere), is refused when the bus reopens it, by its name or by an empty body, in either
// mode: nothing reaches that file, not even the lines written at once to the logger's stream.
TEST_F(LoggerControl, openCommandRefusesALinkAtTheLogsNameToADescriptor)
{
    namespace fs = std::filesystem;
    const std::string held = m_dir.write("elsewhere/held.txt", "keep");
    // Held open so that /proc/self/fd/<fd> leads to held.txt for the whole test.
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        const char* name;
        bool append;
        bool by_name;
    } cases[] = {
        {"fresh, by name", false, true},
        {"fresh, empty body", false, false},
        {"append, by name", true, true},
        {"append, empty body", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so no log or link from an earlier case is in the way.
        const fs::path logs = m_dir.path() / ("logs" + std::to_string(n++));
        fs::create_directories(logs);
        const std::string own = (logs / "app.log").string();
        ASSERT_EQ(Logger::open(own, c.append), 0);
        fs::remove(own);
        // Replaces the log's name with a link to the held descriptor.
        fs::create_symlink("/proc/self/fd/" + std::to_string(fd), own);

        EXPECT_EQ(command("LOGGER.OPEN", c.by_name ? own : ""), "ERROR: opening logfile: " + own);
        // The refusal is logged with EEXIST as its error number and names the path twice.
        EXPECT_TRUE(logged({"Logger::open Unable to open " + own + " err:" + std::to_string(EEXIST) +
                            ": " + own + " leads to a descriptor of this process"}));
        EXPECT_NE(Logger::get_filename(), own);
        Logger::log(vorn::VORN_LOG_WARN, "written at once after the refusal");
        EXPECT_EQ(vorn_test::read_file(held), "keep");
        EXPECT_FALSE(vorn_test::exists(own + ".old"));
        // Closed each round, so the next Logger::open starts with no log open.
        Logger::close();
    }
    ::close(fd);
}

// Whatever the bus names, it leads the log only to a regular file: a FIFO beside the log that a
// process reads, or a device that the program opened as its log itself, is refused and not
// written.
TEST_F(LoggerControl, openCommandOpensNoFifoOrDevice)
{
    const std::string fifo = m_dir.file("pipe.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking reader lets a writer open the FIFO. The final read returns 0 or -1 when no
    // byte was written, and EXPECT_LE accepts both.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // In the second case /dev/null is the program's own log and the empty body asks to reopen it;
    // both cases are refused as not regular files.
    const struct {
        const char* name;
        std::string own; // what the program opened itself
        std::string body;
        std::string refused; // the path the logger was asked to open
    } cases[] = {
        {"a FIFO beside the log", m_dir.file("own.log"), fifo, fifo},
        {"the null device, the program's own log", "/dev/null", "", "/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Logger::open(c.own, false), 0);
        EXPECT_EQ(command("LOGGER.OPEN", c.body), "ERROR: opening logfile: " + c.refused);
        EXPECT_TRUE(logged({"Logger::open Unable to open " + c.refused + " err:" +
                            std::to_string(EEXIST) + ": " + c.refused + " is not a regular file"}));
        EXPECT_NE(Logger::get_filename(), c.refused);
        Logger::log(vorn::VORN_LOG_WARN, "written at once after the refusal");
        Logger::close();
    }
    char buf[64];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the FIFO was written";
    ::close(reader);
}

// Another process may name anything beside the log; a fresh open from the bus moves nothing but
// a log file, so what it names there stays as it is.
TEST_F(LoggerControl, openCommandLeavesADirectoryBesideTheLogAsItIs)
{
    ASSERT_EQ(Logger::open(m_dir.file("own.log"), false), 0);
    m_dir.write("mydata/keep.txt", "keep");
    const std::string target = m_dir.file("mydata");
    // A directory beside the log is refused; its contents stay as they are and no .old copy
    // appears.
    EXPECT_EQ(command("LOGGER.OPEN", target), "ERROR: opening logfile: " + target);
    EXPECT_EQ(tickwire_test::tree(target), "keep.txt: keep\n");
    EXPECT_FALSE(vorn_test::exists(target + ".old"));
}

TEST_F(LoggerControl, openCommandIsRefusedWhileTheProgramHasNoLogFileOfItsOwn)
{
    const std::string wanted = m_dir.file("wanted.log");
    const std::string own_opens[] = {"stderr", m_dir.file("missing/own.log")};
    for (const auto& own : own_opens) {
        SCOPED_TRACE(own);
        // The return value is not checked: missing/own.log cannot be created, and in both cases
        // the logger ends on stderr, which leaves no log file of its own to compare against.
        Logger::open(own, false);
        EXPECT_EQ(command("LOGGER.OPEN", wanted), "ERROR: opening logfile: " + wanted);
        EXPECT_TRUE(warned("LOGGER.OPEN refused for \"" + wanted + "\""));
        EXPECT_EQ(Logger::get_filename(), "stderr");
        EXPECT_FALSE(vorn_test::exists(wanted));
    }
}

TEST_F(LoggerControl, unknownSubjectsAreAnsweredAndCommandsAreLogged)
{
    open_log();
    // Any unknown LOGGER.* subject gets an answer naming it.
    EXPECT_EQ(command("LOGGER.HELLO", "x"), "Invalid Logger Subject: LOGGER.HELLO");
    // Subjects travel upper-cased; the body keeps its case.
    EXPECT_EQ(command("logger.line_num", "True"), "Start logging file/line information");
    // Each command is logged as subject, body and <sender>, then the reply after "reply ==>", and
    // the sender text starts with this process id.
    EXPECT_TRUE(logged({"LOGGER.LINE_NUM True <" + own_pid() + ":",
                        "> reply ==>\nStart logging file/line information"}));
}

TEST_F(LoggerControl, helpListsTheLoggerSubscription)
{
    open_log();
    EXPECT_EQ(PostOffice::post("", "_HELP", ""), 0);
    // The logger's part of the _HELP answer is LOGGER.* padded to 21 characters with its reply and
    // mt flags, then the kHelpLines joined by newlines.
    const Delivery d = m_replies.take("%REPLY.ACK._HELP");
    std::string help;
    for (const char* line : kHelpLines) {
        const std::string l(line);
        // Each line: the subject padded with blanks to 21 characters, then its description.
        EXPECT_NE(l[21], ' ') << l;
        // The first non-blank after the end of the subject must be at column 21.
        EXPECT_EQ(l.find_first_not_of(' ', l.find(' ')), 21u) << l;
        help += (help.empty() ? "" : "\n") + l;
    }
    EXPECT_NE(d.body.find("LOGGER.*             <reply: true mt: true>\n" + help + "\n"),
              std::string::npos)
        << d.body;
}

TEST_F(LoggerControl, closeEndsTheSubscriptionAndOpenMakesItAgain)
{
    open_log();
    EXPECT_EQ(command("LOGGER.SEVERITY", "info"), "Log Severity changed to VORN_LOG_INFO");
    Logger::close();
    // After close there is no LOGGER.* subscription, so the bus answers NAK and the level stays
    // INFO.
    ASSERT_EQ(PostOffice::post("", "LOGGER.SEVERITY", "warn"), 0);
    const Delivery nak = m_replies.take("%REPLY.NAK.LOGGER.SEVERITY");
    EXPECT_EQ(nak.body, "ERROR: No subscriptions for this subject");
    EXPECT_EQ(vorn::g_currloglevel.load(), vorn::VORN_LOG_INFO);
    // A fresh open subscribes again.
    open_log();
    EXPECT_EQ(command("LOGGER.SEVERITY", "warn"), "Log Severity changed to VORN_LOG_WARN");
}

// ---- environment variables ----

TEST_F(LoggerControl, commandVariablesApplyAtEveryOpen)
{
    // Each LOGGER_<COMMAND> variable is applied like the command of that name whenever the log is
    // opened.
    m_env.set("LOGGER_TSTAMP", "usec");
    m_env.set("LOGGER_LIMIT", "5");
    m_env.set("LOGGER_THREAD_ID", "yes");
    m_env.set("LOGGER_LINE_NUM", "no");
    m_env.set("LOGGER_DEBUG", "input postoffice");
    open_log();
    EXPECT_EQ(stamp_flags() & vorn::VORN_LOG_TIME_ANY, vorn::VORN_LOG_TIME_USECS);
    EXPECT_EQ(Logger::get_max_size(), 5000000u);
    EXPECT_TRUE(vorn::Detail::_log_thread_id);
    EXPECT_FALSE(vorn::Detail::_log_line_num);
    EXPECT_NE(Logger::is_debug(vorn::DEB_INPUT, "POSTOFFICE"), 0u);
    // Applied as commands from "ENVIRONMENT", values upper-cased, without an answer.
    EXPECT_TRUE(logged({"LOGGER.TSTAMP USEC <ENVIRONMENT> reply ==>\nStart logging timestamps"}));

    // A later command holds until the next open applies the variable again.
    EXPECT_EQ(command("LOGGER.LIMIT", "9"), "Changed limit from 5000000 to 9000000");
    // Opening again, even in append mode, reapplies LOGGER_LIMIT over the 9 MB command, and the
    // environment's LIMIT sends no ACK.
    EXPECT_EQ(Logger::open(m_dir.file("again.log"), true), 0);
    EXPECT_EQ(Logger::get_max_size(), 5000000u);
    EXPECT_EQ(m_replies.count("%REPLY.ACK.LOGGER.LIMIT"), 0u);
}

TEST_F(LoggerControl, withoutPostOfficeOnlyCategoryVariablesApply)
{
    // With LOGGER_NO_POSTOFFICE set, open prints a notice on stderr and skips the bus, so
    // LOGGER_SEVERITY is not applied and the level stays ALL. LOGGER_DEBUG_<CATEGORY> variables
    // still set their bit, with the value as the filter; an empty value sets the bit with no
    // filter.
    m_env.set("LOGGER_NO_POSTOFFICE", "1");
    m_env.set("LOGGER_SEVERITY", "ERROR");
    m_env.set("LOGGER_DEBUG_TRACE", "");
    m_env.set("LOGGER_DEBUG_INPUT", "postoffice");
    testing::internal::CaptureStderr();
    open_log();
    const std::string at_open = testing::internal::GetCapturedStderr();
    EXPECT_NE(at_open.find("LOGGER_NO_POSTOFFICE is set. Not using Post Office."),
              std::string::npos);
    EXPECT_EQ(vorn::g_currloglevel.load(), vorn::VORN_LOG_ALL);
    EXPECT_NE(Logger::is_debug(vorn::DEB_TRACE), 0u);
    EXPECT_NE(Logger::is_debug(vorn::DEB_INPUT, "POSTOFFICE"), 0u);

    // No LOGGER.* subscription exists, so the bus itself answers NAK.
    ASSERT_EQ(PostOffice::post("", "LOGGER.SEVERITY", "warn"), 0);
    EXPECT_EQ(m_replies.take("%REPLY.NAK.LOGGER.SEVERITY").body,
              "ERROR: No subscriptions for this subject");

    testing::internal::CaptureStderr();
    // close prints the notice again.
    Logger::close();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("LOGGER_NO_POSTOFFICE is set."),
              std::string::npos);
}

TEST_F(LoggerControl, asyncVariableChoosesTheWriterForTheNextOpen)
{
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"no", false}, {"TRUE", true}, {"False", false}, {"2", true}, {"0", false}};
    // LOGGER_ASYNC is read at each open with the boolean rules, and closing between cases lets the
    // next open choose again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        m_env.set("LOGGER_ASYNC", c.value);
        open_log();
        EXPECT_EQ(vorn::Detail::_log_async.load(), c.on);
        Logger::close();
    }
}

TEST(LoggerControlText, postOfficeSwitchAndBooleanTexts)
{
    const struct {
        const char* value;
        bool use;
    } switches[] = {{"1", false}, {"10", false}, {"true", false}, {"TRUE", true},
                    {"yes", true},  {"0", true},   {"", true}};
    Env env;
    for (const auto& s : switches) {
        SCOPED_TRACE(s.value);
        env.set("LOGGER_NO_POSTOFFICE", s.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vorn::use_post(), s.use);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), s.use);
    }
    // With the variable unset, the bus is used.
    unsetenv("LOGGER_NO_POSTOFFICE");
    EXPECT_TRUE(vorn::use_post());

    const struct {
        const char* text;
        bool value;
    } bools[] = {{"false", false}, {"NO", false},  {"true", true}, {"Yes", true},
                 {" 3", true},     {"-2x", true},  {"0", false},   {"abc", false},
                 {"", false},      {nullptr, false}};
    for (const auto& b : bools) {
        SCOPED_TRACE(b.text != nullptr ? b.text : "(null)");
        EXPECT_EQ(vorn::to_bool_helper(b.text), b.value);
    }
    EXPECT_EQ(vorn::to_upper("logger.print 1a"), "LOGGER.PRINT 1A");
    EXPECT_EQ(vorn::to_string(40000000ul), "40000000");
}

// What the child of appliedWhenTheLibraryIsLoaded checks: its environment was set before it
// started, so the library applied it when it was loaded.
void expect_environment_applied_at_load()
{
    EXPECT_EQ(vorn::g_currloglevel.load(), vorn::VORN_LOG_WARN);
    EXPECT_TRUE(vorn::Detail::_log_thread_id);
    EXPECT_NE(Logger::is_debug(vorn::DEB_TIMER), 0u);
    EXPECT_EQ(Logger::get_max_size(), 5000000u);
}

TEST(EnvironmentAtLoad, appliedWhenTheLibraryIsLoaded)
{
    // The test runs twice. The parent spawns this same binary with VORN_TEST_LOAD_CHILD and chosen
    // LOGGER_ variables, and the child, seeing VORN_TEST_LOAD_CHILD, only checks the state reached
    // while the library loaded.
    if (std::getenv("VORN_TEST_LOAD_CHILD") != nullptr) {
        expect_environment_applied_at_load();
        return;
    }
    vorn_test::TempDir dir;
    const std::string out = dir.file("child.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stderr goes to a file for later inspection, and its stdout is discarded.
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = {"VORN_TEST_LOAD_CHILD=1", "LOGGER_SEVERITY=warn",
                                         "LOGGER_THREAD_ID=1", "LOGGER_DEBUG_TIMER=",
                                         "LOGGER_LIMIT=5"};
    // Passes on the parent's environment minus every LOGGER_ variable, so only the four chosen
    // ones reach the child.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("LOGGER_", 0) != 0)
            env_text.emplace_back(*e);
    // posix_spawn needs a null-terminated char* array; the pointers stay valid while env_text is
    // not changed.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // Runs only this test in the child.
    std::string filter = "--gtest_filter=EnvironmentAtLoad.appliedWhenTheLibraryIsLoaded";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A nonzero exit status means a check inside the child failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string err = vorn_test::read_file(out);
    // At load the threshold is still ALL: the INFO line of a command applied before
    // LOGGER_SEVERITY reaches standard error.
    EXPECT_NE(err.find("LOGGER.LIMIT 5 <ENVIRONMENT> reply ==>\n"
                       "Changed limit from 40000000 to 5000000"),
              std::string::npos)
        << err;
}

} // namespace
