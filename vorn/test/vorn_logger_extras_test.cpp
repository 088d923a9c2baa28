/*
 * Exercises the logger's less common paths through its public calls. These are statements limited
 * to a count per source base name, line and key; the printf-style, raw-byte, activity and
 * shell-command writers that go straight to the logger's stream; the application id; and mail
 * handed to an external program. Records that reach the installed sink are read back with
 * Recorder::take, while direct writers are checked by capturing standard error. Mail tests put a
 * shell script in the mail program's place that writes its arguments and input beside itself, and
 * TearDown replaces that path before the base fixture tears down.
 */
#include "vorn_Logger.h"
#include "vorn_Mail.h"
#include "vorn_bus_support.h"
#include "vorn_log.h"
#include "vorn_mail_internal.h"
#include "vorn_process.h"
#include "vorn_resolver.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using vorn::Logger;
using vorn_test::read_file;
using vorn_test::Recorder;
using vorn_test::wait_until;

class LoggerExtrasTest : public vorn_test::LoggerTest {
protected:
    // Installs the recording sink so statements that reach the sink land in Recorder; the direct
    // writers bypass it, as the printf test checks.
    void SetUp() override { Logger::set_log_sink(&Recorder::sink); }
    void TearDown() override
    {
        // Replaces any script path installed by fake_mailer, which lies in this test's directory,
        // before the base fixture's teardown.
        vorn::Detail::set_mail_program("");
        LoggerTest::TearDown();
    }

    // What a direct writer puts on standard error (the logger's stream while no file is open).
    template <class F>
    static std::string stderr_of(F f)
    {
        // gtest's capture redirects the standard error descriptor, so whatever f writes there is
        // collected and returned as one string.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    // Drains the recorder and keeps only message texts, so each call sees only records made since
    // the previous take.
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& r : Recorder::take())
            out.push_back(r.msg);
        return out;
    }

    // Shorthand for one limited statement, at INFO unless given; the tests below show the counter
    // is keyed by the file's base name, the line and the key.
    static void limited(const char* file, int line, const std::string& text, unsigned limit,
                        const std::string& key, vorn::LogLevel level = vorn::VORN_LOG_INFO)
    {
        Logger::log_limited_p(level, file, line, text.data(), text.size(), limit, key);
    }

    // A stand-in for the mail program: records its arguments, one a line, and its input.
    std::string fake_mailer(const std::string& body = "")
    {
        const std::string path = m_dir.file("mailx");
        // With no body, the script truncates mail.args, appends each argument on a line of its
        // own, copies its input to mail.body and touches mail.done last, so mail.done marks the
        // other two as complete.
        std::ofstream(path) << "#!/bin/sh\n"
                            << (body.empty() ? "d=\"$(dirname \"$0\")\"\n"
                                               ": > \"$d/mail.args\"\n"
                                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                                               "\"$d/mail.args\"; done\n"
                                               "cat > \"$d/mail.body\"\n"
                                               "touch \"$d/mail.done\"\n"
                                             : body);
        ::chmod(path.c_str(), 0755);
        // From here on, sending mail runs this script in place of the mail program.
        vorn::Detail::set_mail_program(path);
        return path;
    }

    std::vector<std::string> mail_args() const
    {
        std::vector<std::string> out;
        // Each line is one argument as the default script wrote it; an argument holding a newline
        // would split over two entries.
        std::istringstream in(read_file(m_dir.file("mail.args")));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

// The text with every digit shown as D, to compare lines that carry the time.
std::string digits_masked(std::string text)
{
    // Digits become D so lines stamped at different times compare equal; for example "x=5" becomes
    // "x=D".
    for (char& c : text)
        if (c >= '0' && c <= '9')
            c = 'D';
    return text;
}

// The logger's notice exactly as emitted; the tests append "<key>] limit=[<n>]" to it.
const std::string kSuppress = "Supressing future occurances of this statement; key=[";

// ---- limited statements ----

TEST_F(LoggerExtrasTest, limitedStatementStopsAfterItsLimitWithOneNotice)
{
    // Limit 3 over five calls: the third call writes its text followed by the suppression notice,
    // and calls four and five write nothing.
    for (int i = 1; i <= 5; ++i)
        limited("/src/Feed.cpp", 42, "gap " + std::to_string(i), 3, "gap");
    EXPECT_EQ(texts(), (std::vector<std::string>{"gap 1", "gap 2", "gap 3",
                                                 kSuppress + "gap] limit=[3]"}));

    // The key is part of the count: another key starts afresh.
    limited("/src/Feed.cpp", 42, "other", 3, "other-key");
    EXPECT_EQ(texts(), (std::vector<std::string>{"other"}));
}

TEST_F(LoggerExtrasTest, limitOfOneWritesNoNotice)
{
    // With limit 1 the first call reaches the limit, yet no notice follows it, unlike larger
    // limits.
    limited("/src/Feed.cpp", 7, "once", 1, "k");
    limited("/src/Feed.cpp", 7, "twice", 1, "k");
    EXPECT_EQ(texts(), (std::vector<std::string>{"once"}));
}

TEST_F(LoggerExtrasTest, sameBaseNameAndLineShareOneCounter)
{
    limited("/a/Feed.cpp", 9, "first", 2, "k");
    limited("/b/Feed.cpp", 9, "second", 2, "k");
    limited("/c/Feed.cpp", 9, "third", 2, "k");
    limited("/c/Feed.cpp", 10, "other line", 2, "k");
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "second", kSuppress + "k] limit=[2]",
                                                 "other line"}));
}

TEST_F(LoggerExtrasTest, suppressedLevelsStillCount)
{
    // The first two calls are hidden by the ERROR threshold yet still count, and the second,
    // reaching limit 2, takes its notice with it; so the third, though visible by level, is past
    // the limit and the sink sees nothing.
    Logger::log_level(vorn::VORN_LOG_ERROR);
    limited("/src/Feed.cpp", 1, "hidden", 2, "k");
    limited("/src/Feed.cpp", 1, "hidden", 2, "k");
    Logger::log_level(vorn::VORN_LOG_ALL);
    limited("/src/Feed.cpp", 1, "visible?", 2, "k");
    EXPECT_TRUE(texts().empty());
}

TEST_F(LoggerExtrasTest, checkPassesCountsUpToTheLimitAndHandsTheCountOn)
{
    std::vector<bool> passed;
    for (int i = 0; i < 4; ++i) {
        unsigned count = 0;
        // Each check bumps the counter and hands the new count back through count, passing while
        // it is at most 2. Because the counts run 1 to 4 with log_limited_p called in between, the
        // statement given that count does not count again, and its notice follows "n2", the call
        // that reached the limit.
        const bool ok = Logger::log_limited_check(2, "/x/Check.cpp", 5, "k", count);
        passed.push_back(ok);
        EXPECT_EQ(count, static_cast<unsigned>(i + 1));
        if (ok) {
            const std::string text = "n" + std::to_string(count);
            Logger::log_limited_p(vorn::VORN_LOG_WARN, "/x/Check.cpp", 5, text.data(),
                                  text.size(), 2, "k", count);
        }
    }
    EXPECT_EQ(passed, (std::vector<bool>{true, true, false, false}));
    const auto recs = Recorder::take();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].msg, "n2");
    EXPECT_EQ(recs[2].msg, kSuppress + "k] limit=[2]");
    // The notice carries the statement's own level, base file name and line.
    EXPECT_EQ(recs[2].level, vorn::VORN_LOG_WARN);
    EXPECT_EQ(recs[2].file, "Check.cpp");
    EXPECT_EQ(recs[2].line, 5);
}

// ---- direct writers ----

TEST_F(LoggerExtrasTest, printfLineCarriesLevelAndStampAsConfigured)
{
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    // With stamps off, RAW gets no level name but still starts with a space and ends with a
    // newline; INFO gets its padded name.
    EXPECT_EQ(stderr_of([] { Logger::log(vorn::VORN_LOG_RAW, "x=%d %s", 5, "y"); }), " x=5 y\n");
    EXPECT_EQ(stderr_of([] { Logger::log(vorn::VORN_LOG_INFO, "plain"); }), "INFO  plain\n");
    // WARN and above always carry the time, to the second while stamps are off.
    EXPECT_EQ(digits_masked(stderr_of([] { Logger::log(vorn::VORN_LOG_WARN, "careful"); })),
              "WARN [DD/DD DD:DD:DD] careful\n");
    // An out-of-range level prints five question marks, followed by a stamp.
    EXPECT_EQ(stderr_of([] { Logger::log(static_cast<vorn::LogLevel>(9), "odd"); }).substr(0, 6),
              "?????[");

    Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
    // Millisecond stamps appear even on RAW lines, in brackets before the text.
    EXPECT_EQ(digits_masked(stderr_of([] { Logger::log(vorn::VORN_LOG_RAW, "x"); })),
              "[DD/DD DD:DD:DD.DDD] x\n");

    Logger::log_level(vorn::VORN_LOG_WARN);
    // The direct writer applies the threshold itself, so a line below WARN writes nothing.
    EXPECT_EQ(stderr_of([] { Logger::log(vorn::VORN_LOG_INFO, "below"); }), "");
    // None of it went to the installed sink.
    EXPECT_TRUE(texts().empty());
}

TEST_F(LoggerExtrasTest, rawBytesOnlyWhileEverythingPasses)
{
    const std::string bytes("ab\0c", 4);
    // Raw bytes go out unchanged, embedded NUL included, only while the threshold lets every level
    // pass; at DEBUG they are dropped.
    EXPECT_EQ(stderr_of([&] { Logger::log(bytes.data(), bytes.size()); }), bytes);
    Logger::log_level(vorn::VORN_LOG_DEBUG);
    EXPECT_EQ(stderr_of([&] { Logger::log(bytes.data(), bytes.size()); }), "");
}

TEST_F(LoggerExtrasTest, activityLineIgnoresTheThreshold)
{
    Logger::log_level(vorn::VORN_LOG_NONE);
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    // Activity lines are written even with the threshold at NONE, and carry no level name.
    EXPECT_EQ(stderr_of([] { Logger::log_activity_p("busy", 4); }), "busy\n");
    Logger::log_thread_id(true);
    Logger::timestamps(vorn::VORN_LOG_TIME_SECS);
    char tid[40];
    // The expected thread prefix is built in the same form the logger prints, then masked with the
    // output so that only the layout is compared.
    std::snprintf(tid, sizeof tid, "t:0x%lx ", static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(digits_masked(stderr_of([] { Logger::log_activity_p("busy", 4); })),
              "[DD/DD DD:DD:DD] " + digits_masked(tid) + "busy\n");
}

TEST_F(LoggerExtrasTest, directWritersRollTheLogFileOver)
{
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    // Without a writer thread the file's own lines are written before open returns, so each
    // direct line below finds the file past its size.
    vorn::Detail::_log_async = false;
    const std::string file = m_dir.file("direct.log");
    vorn_test::use_own_bus();
    ASSERT_EQ(Logger::open(file, false), 0);
    // Each direct write finds the file past size 1 and rolls it before writing, so after "second"
    // the file that held "first" has become .old.
    Logger::set_max_size(1);
    Logger::log(vorn::VORN_LOG_INFO, "first");
    Logger::log(vorn::VORN_LOG_INFO, "second");
    Logger::close();
    EXPECT_THAT(read_file(file + ".old"), HasSubstr("INFO  first\n"));
    EXPECT_THAT(read_file(file), HasSubstr("INFO  second\n"));
}

TEST_F(LoggerExtrasTest, shellCommandOutputIsCopiedAsRawBytes)
{
    // The command's output is copied byte for byte, and a newline follows it.
    EXPECT_EQ(stderr_of([] { Logger::log_shell_cmd("printf 'a\\nb'"); }), "a\nb\n");
    // Longer than one read chunk.
    const std::string big =
        stderr_of([] { Logger::log_shell_cmd("head -c 5000 /dev/zero | tr '\\0' x"); });
    // 5000 bytes take more than one read, and the chunks join with nothing between them.
    EXPECT_EQ(big, std::string(5000, 'x') + "\n");

    // Like raw bytes, shell output is dropped once the threshold is above the lowest.
    Logger::log_level(vorn::VORN_LOG_DEBUG);
    EXPECT_EQ(stderr_of([] { Logger::log_shell_cmd("echo hidden"); }), "");
}

// ---- application id ----

TEST_F(LoggerExtrasTest, applicationIdIsBuiltFromProcessUserAndHost)
{
    // An empty id makes get_app_id build one from the program name, pid, user and host.
    Logger::set_app_id("");
    const std::string id = Logger::get_app_id();
    EXPECT_EQ(id, "vorn_logger_extras_test:" + std::to_string(getpid()) + "[" +
                      vorn::sys_getusername() + "@" + vorn::sys_gethostname() + "]");
    // Once set it stays.
    EXPECT_EQ(Logger::get_app_id(), id);

    Logger::set_app_id(std::string(300, 'z'));
    // A longer id is cut to 255 characters.
    EXPECT_EQ(std::string(Logger::get_app_id()), std::string(255, 'z'));
    Logger::set_app_id("");
}

// ---- mail ----

TEST(MailText, enquoteEscapesWhatTheShellWouldInterpret)
{
    // Each case wraps its input in double quotes and backslash-escapes what stays special inside
    // them (quote, backslash, dollar, backquote); empty input gives a bare pair of quotes.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"$HOME `id`", "\"\\$HOME \\`id\\`\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vorn::Mail::enquote(c.in), c.out);
    }
}

TEST_F(LoggerExtrasTest, mailReachesTheProgramWithQuotedSubjectAndRecipients)
{
    fake_mailer();
    // Recipients are split on commas and trimmed, empty ones are skipped, and a bare name gets
    // @localhost. Each reaches the program as one argument, so the semicolon and command in the
    // last one run nothing, as the absent pwned file shows.
    vorn::Mail mail(" ops , desk@example.org,,x; touch pwned ",
                    "Feed \"down\" $HOME `id`", "line 1\nline 2\n");
    EXPECT_EQ(mail.send(), 0);
    // The subject arrives as a single -s argument with its quotes and shell characters intact.
    EXPECT_EQ(mail_args(),
              (std::vector<std::string>{"-sFeed \"down\" $HOME `id`", "ops@localhost",
                                        "desk@example.org", "x; touch pwned@localhost"}));
    EXPECT_EQ(read_file(m_dir.file("mail.body")), "line 1\nline 2\n");
    EXPECT_FALSE(vorn_test::exists(m_dir.file("pwned")));
}

TEST_F(LoggerExtrasTest, mailWithoutRecipientsStartsNothing)
{
    fake_mailer();
    for (const std::string dest : {"", " , ,\t", ","}) {
        SCOPED_TRACE(dest);
        // A list with no recipient left after trimming gives 22 without running the program, so
        // mail.args is never created.
        EXPECT_EQ(vorn::Mail(dest, "s", "b").send(), 22);
    }
    EXPECT_FALSE(vorn_test::exists(m_dir.file("mail.args")));
}

TEST_F(LoggerExtrasTest, mailToARecipientThatWouldReadAsAnOptionStartsNothing)
{
    fake_mailer();
    for (const std::string dest : {"-r evil@example.org", "ops, -oQueueDirectory=/tmp", " -x"}) {
        SCOPED_TRACE(dest);
        // A recipient that starts with '-' after trimming, anywhere in the list, refuses the whole
        // mail with 22 and a logged reason, so it never reaches the program as an option.
        EXPECT_EQ(vorn::Mail(dest, "s", "b").send(), 22);
    }
    EXPECT_FALSE(vorn_test::exists(m_dir.file("mail.args")));
    EXPECT_THAT(texts(), testing::Contains("Mail recipient -r evil@example.org begins with '-'; mail not sent"));
    // A dash inside a recipient is an ordinary character.
    EXPECT_EQ(vorn::Mail("ops-desk", "s", "b").send(), 0);
    EXPECT_EQ(mail_args(), (std::vector<std::string>{"-ss", "ops-desk@localhost"}));
}

TEST_F(LoggerExtrasTest, mailProgramThatTakesNoBodyIsAnErrorNotASignal)
{
    fake_mailer("exit 0\n");
    const std::string body(1 << 20, 'b');
    // The script exits without reading a 1 MiB body, so the write fails; send returns 32 and the
    // process goes on.
    EXPECT_EQ(vorn::Mail("ops", "s", body).send(), 32);

    vorn::Detail::set_mail_program(m_dir.file("no-such-mailer"));
    // send_mail_sync returns nothing, so the failure shows only as a logged line with the subject
    // and code; a missing program also gives 32 here.
    Logger::send_mail_sync("ops", "Subject", body);
    EXPECT_THAT(texts(), testing::Contains("Error sending mail! subject: Subject e: 32"));
}

// An application that keeps SIGPIPE blocked with one pending for the process keeps exactly
// that one when the mail program ends without reading: the write's own is taken back.
TEST_F(LoggerExtrasTest, mailProgramThatTakesNoBodyLeavesTheApplicationsPendingSigpipe)
{
    // The threadsafe style runs the child in a fresh process, so its blocked mask and pending
    // signal stay there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_mailer("exit 0\n");
    // The expected output shows send left only the process-wide SIGPIPE pending: the first
    // sigtimedwait takes it as signal 13, and the second finds none.
    EXPECT_EXIT(
        {
            const sigset_t pipe_only = vorn_test::sigpipe_only();
            pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
            ::kill(::getpid(), SIGPIPE);
            const int rc = vorn::Mail("ops", "s", std::string(1 << 20, 'b')).send();
            const std::string status = read_file("/proc/thread-self/status");
            std::fprintf(stderr, "rc %d thread %d process %d\n", rc, vorn_test::sigpipe_in(status, "SigPnd"),
                         vorn_test::sigpipe_in(status, "ShdPnd"));
            const timespec now{};
            const int taken = sigtimedwait(&pipe_only, nullptr, &now);
            const int again = sigtimedwait(&pipe_only, nullptr, &now);
            std::fprintf(stderr, "taken %d again %d\n", taken, again);
            // Anything still pending ends the process here.
            pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
            std::fflush(stderr);
            ::_exit(0);
        },
        testing::ExitedWithCode(0), "rc 32 thread 0 process 1\ntaken 13 again -1\n");
}

// Where /proc is not mounted, the SIGPIPE of a body the mail program did not read is still taken
// back: it neither ends the process nor runs the application's handler, and none is left pending.
TEST_F(LoggerExtrasTest, mailProgramThatTakesNoBodyCostsNoSignalWithoutProc)
{
    // Skipped where hide_proc cannot be used; inside a child, a failed hide_proc exits with 20 so
    // that it shows as a wrong status.
    if (!vorn_test::can_hide_proc())
        GTEST_SKIP() << "this process may not lay a file system over /proc";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_mailer("exit 0\n");
    // Runs once with the default disposition and once with a counting handler; both must report 32
    // from send, no handler call and nothing pending.
    for (const bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "a handler installed" : "the default disposition");
        EXPECT_EXIT(
            {
                if (handler) {
                    struct sigaction action {};
                    action.sa_handler = vorn_test::count_sigpipe;
                    ::sigaction(SIGPIPE, &action, nullptr);
                }
                if (!vorn_test::hide_proc())
                    ::_exit(20);
                const int rc = vorn::Mail("ops", "s", std::string(1 << 20, 'b')).send();
                sigset_t pending;
                sigemptyset(&pending);
                sigpending(&pending);
                std::fprintf(stderr, "rc %d handled %d left %d\n", rc, int(vorn_test::sigpipes_handled),
                             sigismember(&pending, SIGPIPE));
                std::fflush(stderr);
                ::_exit(0);
            },
            testing::ExitedWithCode(0), "rc 32 handled 0 left 0\n");
    }
}

TEST_F(LoggerExtrasTest, syncMailIsDeliveredBeforeTheCallReturns)
{
    fake_mailer();
    // send_mail_sync waits for the program, so its files are complete on return, and success logs
    // nothing.
    Logger::send_mail_sync("a@b.c", "sync", "the body");
    EXPECT_EQ(mail_args(), (std::vector<std::string>{"-ssync", "a@b.c"}));
    EXPECT_EQ(read_file(m_dir.file("mail.body")), "the body");
    EXPECT_TRUE(texts().empty());
}

TEST_F(LoggerExtrasTest, secondMailWithinTheIntervalIsDropped)
{
    fake_mailer();
    // send_mail returns before delivery, hence the wait for mail.done.
    Logger::send_mail("a@b.c", "first", "one", 60);
    ASSERT_TRUE(wait_until([&] { return vorn_test::exists(m_dir.file("mail.done")); }));
    EXPECT_EQ(read_file(m_dir.file("mail.body")), "one");

    Logger::send_mail("a@b.c", "second", "two", 60);
    // Within interval 60 of the first, the second is logged as dropped with its subject and body
    // and is never sent.
    EXPECT_THAT(texts(), testing::Contains("Dropping mail subj: second two"));
    // An interval of 0 never drops.
    std::remove(m_dir.file("mail.done").c_str());
    Logger::send_mail("a@b.c", "third", "three", 0);
    ASSERT_TRUE(wait_until([&] { return vorn_test::exists(m_dir.file("mail.done")); }));
    EXPECT_EQ(read_file(m_dir.file("mail.body")), "three");
}

} // namespace
