/*
 * Tests process creation in vorn: building CreateProcessOptions (environment, descriptor maps,
 * arguments and the cgexec launcher command), starting children with sys_create_process and
 * sys_exec, closing descriptors in a forked child, and querying user and executable names. The
 * children are real processes. run sends a child's standard output into a Pipe, read_all collects
 * it until every write end has closed, and wait_child reaps the child under a deadline. The
 * ProcessTest fixture routes log statements to the Recorder so that reported failures can be
 * matched, and clears the cgexec path after each test. LocksHeldAcrossFork holds the logger lock
 * in another thread at each fork, to check that a failing child still writes its reports.
 */
#include "vorn_process.h"
#include "vorn_bus_support.h"
#include "vorn_process_internal.h"
#include "vorn_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using vorn::CreateProcessOptions;
using vorn_test::read_file;
using vorn_test::Recorder;

// Exit status of the child, or -1 when it did not end in time (it is then killed).
int wait_child(pid_t pid)
{
    // Polling with WNOHANG once a millisecond keeps a hung child from blocking the test past 30
    // seconds. A child killed by a signal yields 1000 plus the signal number, which keeps it apart
    // from exit statuses 0 to 255.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        // On a waitpid error or a passed deadline, the child is killed and reaped so that no
        // process outlives the test.
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::usleep(1000);
    }
}

// Everything written to fd until every writer has closed it.
std::string read_all(int fd)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    // The 100 ms poll timeout keeps the deadline checked. read returns 0 once every write end is
    // closed, which ends the loop, so callers must close their own copy of the write end first.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each newline, and a trailing newline adds no empty entry.
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

void write_script(const std::string& path, const std::string& body)
{
    // The temporary ofstream is flushed and closed at the end of this statement, before chmod
    // makes the script executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Records its arguments, one a line, in <its directory>/<name>.args.
std::string recorder_script(const vorn_test::TempDir& dir, const std::string& name)
{
    const std::string path = dir.file(name);
    // The script empties its .args file first, so the file reflects the last run, then appends
    // each argument on its own line. Tests also treat the file's existence as proof that the
    // program ran.
    write_script(path, "out=\"$(dirname \"$0\")/" + name +
                           ".args\"\n: > \"$out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                           "\"$out\"; done\n");
    return path;
}

// Owns a pipe whose ends are close-on-exec, so a child gets the write end only through an explicit
// fd_dup mapping. close_write is what lets the reader see end-of-file.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(m_fd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        close_write();
        ::close(m_fd[0]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int r() const { return m_fd[0]; }
    int w() const { return m_fd[1]; }
    void close_write()
    {
        // A value of -1 marks the write end as closed, so the destructor's call after an explicit
        // close_write does nothing.
        if (m_fd[1] >= 0)
            ::close(m_fd[1]);
        m_fd[1] = -1;
    }

private:
    int m_fd[2] = {-1, -1};
};

class ProcessTest : public vorn_test::LoggerTest {
protected:
    // Log statements go to the Recorder so that recorded_text can search them. Tests that log to a
    // file replace this sink.
    void SetUp() override { vorn::Logger::set_log_sink(&Recorder::sink); }
    void TearDown() override
    {
        // The cgexec path a test sets is cleared here so it does not carry into later tests.
        vorn::Detail::set_cgexec_path("");
        LoggerTest::TearDown();
    }

    static std::string recorded_text()
    {
        std::string all;
        for (const auto& r : Recorder::take())
            all += r.msg + "\n";
        return all;
    }

    // Runs the options with standard output into a pipe; returns exit status and output.
    static std::pair<int, std::string> run(CreateProcessOptions& o)
    {
        Pipe out;
        // The child's standard output goes to the pipe's write end. The parent then closes its own
        // copy; otherwise read_all would only stop at its 30-second deadline.
        o.fd_dup(1, out.w());
        int pid = 0;
        EXPECT_EQ(vorn::sys_create_process(o, &pid), 0);
        EXPECT_GT(pid, 0);
        out.close_write();
        std::string text = read_all(out.r());
        // The output is read to the end before waiting, so a child that fills the pipe is never
        // left blocked while the parent waits for it.
        return {wait_child(pid), text};
    }
};

// ---- options ----

TEST(ProcessOptions, envTextsSplitAtTheFirstEqualsSign)
{
    CreateProcessOptions o;
    // Each text is split at its first '=': "A=b=c" gives A and "b=c", "=x" gives an empty name,
    // and "FLAG" gives an empty value. The second env call for B replaces the first.
    o.env("A=b=c").env("=x").env("FLAG").env("B", "1").env("B", "2");
    EXPECT_EQ(o.env(), (CreateProcessOptions::EnvMap{
                           {"A", "b=c"}, {"", "x"}, {"FLAG", ""}, {"B", "2"}}));
    // Unsetting a name that is not present is accepted.
    o.unsetenv("A").unsetenv("NOT-THERE");
    EXPECT_EQ(o.env().count("A"), 0u);
}

TEST(ProcessOptions, firstMappingOfADescriptorStays)
{
    CreateProcessOptions o;
    // The second mapping for descriptor 1 is ignored, and a descriptor may map onto itself, as 3
    // onto 3.
    o.fd_dup(1, 7).fd_dup(1, 8).fd_dup(3, 3);
    EXPECT_EQ(o.fd_dup(), (CreateProcessOptions::FdDupMap{{1, 7}, {3, 3}}));
    o.clear_fdmap();
    EXPECT_TRUE(o.fd_dup().empty());
}

TEST(ProcessOptions, cmdlineSetsPathAndReplacesArguments)
{
    CreateProcessOptions o;
    // cmdline takes its first word as the path and the rest as the arguments, dropping "old". An
    // empty list leaves both the path and the arguments as they were.
    o.arg("old").cmdline({"/bin/ls", "-l", "/tmp"});
    EXPECT_EQ(o.path(), "/bin/ls");
    EXPECT_EQ(o.args(), (CreateProcessOptions::Args{"-l", "/tmp"}));
    o.cmdline({});
    EXPECT_EQ(o.path(), "/bin/ls");
    o.arg("--opt", "v");
    EXPECT_EQ(o.args(), (CreateProcessOptions::Args{"-l", "/tmp", "--opt", "v"}));
    // Without cgroups, the execution path and arguments are the program's own and no name is set.
    EXPECT_EQ(o.execution_path(), "/bin/ls");
    EXPECT_EQ(o.execution_name(), "");
    EXPECT_EQ(o.execution_args(), o.args());
}

TEST(ProcessOptions, launcherArgumentVector)
{
    CreateProcessOptions o;
    o.path("/usr/bin/app").arg("x").arg("y").env("LD_LIBRARY_PATH=/opt/lib").env("OTHER=1");
    // With cgroups enabled, the program runs through /bin/cgexec: a -g pair for each controller
    // path, --sticky when asked, then a login shell running one command text. That text sets
    // LD_LIBRARY_PATH and execs the program; OTHER does not appear in it.
    o.cgroup_options()
        .enable_cgroups()
        .add_controllers_path("cpu:/a")
        .add_controllers_path("memory:/b")
        .cgroup_sticky(true);
    EXPECT_EQ(o.execution_path(), "/bin/cgexec");
    EXPECT_EQ(o.execution_name(), "cgexec");
    EXPECT_EQ(o.execution_args(),
              (CreateProcessOptions::Args{"-g", "cpu:/a", "-g", "memory:/b", "--sticky", "sh",
                                          "-l", "-c",
                                          "LD_LIBRARY_PATH=/opt/lib exec /usr/bin/app x y"}));

    // assign_controllers_paths replaces the earlier paths. Without LD_LIBRARY_PATH the command
    // text starts directly with exec.
    o.cgroup_options().cgroup_sticky(false).assign_controllers_paths({"cpu:/c"});
    o.unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(o.execution_args(), (CreateProcessOptions::Args{"-g", "cpu:/c", "sh", "-l", "-c",
                                                              "exec /usr/bin/app x y"}));

    // Disabling cgroups goes back to running the program directly.
    o.cgroup_options().disable_cgroups();
    EXPECT_EQ(o.execution_path(), "/usr/bin/app");
    EXPECT_EQ(o.execution_args(), (CreateProcessOptions::Args{"x", "y"}));
}

TEST(ProcessOptions, launcherTextQuotesEveryWordTheShellWouldSplit)
{
    // Each argument must pass through the shell command text as exactly one word. Words of safe
    // characters stay bare and all others are single-quoted; an embedded quote becomes '\'' and an
    // empty argument becomes ''.
    const struct {
        std::string arg;
        std::string word;
    } cases[] = {
        {"plain-arg_1.0", "plain-arg_1.0"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"$(touch x)", "'$(touch x)'"},
        {"x;y", "'x;y'"},
        {"*", "'*'"},
        {"~", "'~'"},
        {"\"q\"", "'\"q\"'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // The last element is the shell command text, in which the path "/p q" and the
        // LD_LIBRARY_PATH value are quoted as well.
        const auto args = CreateProcessOptions::CgroupOptions().cgroup_args(
            "/p q", {c.arg}, {{"LD_LIBRARY_PATH", "/a b"}});
        EXPECT_EQ(args.back(), "LD_LIBRARY_PATH='/a b' exec '/p q' " + c.word);
    }
}

// ---- starting children ----

TEST_F(ProcessTest, emptyPathIsRefusedWithoutFork)
{
    CreateProcessOptions o;
    int pid = 12345;
    // 22 is returned without a fork, and the pid output keeps its earlier value.
    EXPECT_EQ(vorn::sys_create_process(o, &pid), 22);
    EXPECT_EQ(pid, 12345);
    EXPECT_THAT(recorded_text(), HasSubstr("no path given for create process"));
}

TEST_F(ProcessTest, missingPlaceForTheChildIdIsRefusedWithoutFork)
{
    CreateProcessOptions o;
    o.path("/bin/true");
    // A null pid pointer is refused the same way, and the log line names the program.
    EXPECT_EQ(vorn::sys_create_process(o, nullptr), 22);
    EXPECT_THAT(recorded_text(), HasSubstr("no place for the child's process id given for create process \"/bin/true\""));
}

TEST_F(ProcessTest, childGetsRedirectedDescriptorsEnvironmentAndDirectory)
{
    // A descriptor the child must not inherit, and one mapped onto itself that must survive
    // although the parent marked it close-on-exec.
    const int extra = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(extra, 0);
    const int kept = ::fcntl(extra, F_DUPFD_CLOEXEC, 60);
    ASSERT_GE(kept, 60);
    Pipe other;

    const char* home = std::getenv("HOME");
    CreateProcessOptions o;
    // The shell prints the environment, its resolved directory and which of the two descriptors
    // are open, then writes one line to standard error. HOME is set and then unset, so the child
    // must see the parent's HOME.
    o.path("/bin/sh")
        .arg("-c")
        .arg("echo \"FOO=$FOO\"; echo \"HOME=$HOME\"; pwd -P; "
             "for n in " +
             std::to_string(extra) + " " + std::to_string(kept) +
             "; do if [ -e /proc/self/fd/$n ]; then echo \"$n open\"; "
             "else echo \"$n closed\"; fi; done; echo to-stderr >&2")
        .env("FOO=bar baz")
        .env("HOME", "/elsewhere")
        .unsetenv("HOME")
        .cwd(m_dir.file(""))
        .fd_dup(kept, kept)
        .fd_dup(2, other.w());
    auto [status, out] = run(o);
    // The parent's copy of the stderr write end is closed only after the child has ended, so
    // read_all then sees end-of-file.
    other.close_write();
    EXPECT_EQ(status, 0);
    char real[PATH_MAX];
    // pwd -P prints the resolved directory, so the expectation resolves the same path with
    // realpath.
    ASSERT_NE(::realpath(m_dir.file("").c_str(), real), nullptr);
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{
                                 "FOO=bar baz", std::string("HOME=") + (home ? home : ""), real,
                                 std::to_string(extra) + " closed",
                                 std::to_string(kept) + " open"}));
    EXPECT_EQ(read_all(other.r()), "to-stderr\n");
    ::close(extra);
    ::close(kept);
}

TEST_F(ProcessTest, argumentZeroIsTheNameOrElseThePath)
{
    // Argument zero is read from the shell's own /proc cmdline. With an empty name it must be the
    // path.
    for (const std::string name : {"", "custom-name"}) {
        SCOPED_TRACE(name);
        CreateProcessOptions o;
        o.cmdline({"/bin/sh", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1"}).name(name);
        auto [status, out] = run(o);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, (name.empty() ? "/bin/sh" : name) + "\n");
    }
}

// Returns the int the closure points to when pid is 0, and -1 otherwise.
int exit_with_closure(vorn::sys_pid_t pid, CreateProcessOptions& o)
{
    return pid == 0 ? *static_cast<int*>(o.closure()) : -1;
}

TEST_F(ProcessTest, forkCallbackResultDecidesWhetherTheProgramRuns)
{
    const std::string prog = recorder_script(m_dir, "prog");
    // Code 3 must end the child with status 3 before the program runs, leaving no .args file. Code
    // 0 lets the program run and record "ran". The file check for 3 relies on it running first.
    for (int code : {3, 0}) {
        SCOPED_TRACE(code);
        CreateProcessOptions o;
        o.path(prog).arg("ran").fork_cb(&exit_with_closure).closure(&code);
        auto [status, out] = run(o);
        EXPECT_EQ(status, code);
        EXPECT_EQ(vorn_test::exists(m_dir.file("prog.args")), code == 0);
    }
    EXPECT_EQ(read_file(m_dir.file("prog.args")), "ran\n");
}

TEST_F(ProcessTest, missingProgramEndsChildWithErrorNumberAndLogsIt)
{
    const std::string log = m_dir.file("child.log");
    // The child's failure report is read back from the log file opened here.
    vorn_test::use_own_bus();
    ASSERT_EQ(vorn::Logger::open(log, false), 0);
    CreateProcessOptions o;
    o.path("/nonexistent/program");
    int pid = 0;
    EXPECT_EQ(vorn::sys_create_process(o, &pid), 0);
    // The failed exec ends the child with its error number as the status, 2 for a missing file.
    EXPECT_EQ(wait_child(pid), 2);
    vorn::Logger::close();
    EXPECT_THAT(read_file(log),
                HasSubstr("\"/nonexistent/program\" failed to start, err[2] No such file or "
                          "directory\n"));
    EXPECT_THAT(read_file(log), HasSubstr("ERROR["));
}

// While armed, every fork happens with the logger lock held by another thread, as when a
// thread of the parent is in the middle of a log line. The child inherits the lock with no
// thread left to release it, so a child that took it would hang instead of reaching exec.
// The log stream's own lock is not held: the C library resets every stream lock in the child
// of a threaded parent, so holding it would test nothing.
class LocksHeldAcrossFork {
public:
    // The atfork handlers are registered once per process, and they act only while an instance is
    // armed in s_armed.
    LocksHeldAcrossFork()
    {
        static std::once_flag once;
        std::call_once(once, [] { ::pthread_atfork(&prepare, &parent, nullptr); });
        m_holder = std::thread([this] { hold(); });
        // Arming comes after the holder thread exists, so prepare never asks a thread that has not
        // started.
        s_armed = this;
    }
    ~LocksHeldAcrossFork()
    {
        // Disarming comes before the holder quits, so a later fork does not wait on a stopped
        // thread.
        s_armed = nullptr;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_state = State::quit;
        }
        m_cv.notify_all();
        m_holder.join();
    }
    LocksHeldAcrossFork(const LocksHeldAcrossFork&) = delete;
    LocksHeldAcrossFork& operator=(const LocksHeldAcrossFork&) = delete;

    // Forks made while the lock was held; none means the child was never put to the test.
    int forks_held() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_forks_held;
    }

private:
    enum class State { idle, take, held, release, quit };

    // Runs in the forking thread before fork. It waits until the holder owns the logger lock, so
    // the child is created with the lock taken.
    static void prepare()
    {
        if (LocksHeldAcrossFork* h = s_armed.load())
            h->move(State::take, State::held);
    }
    // Runs in the parent after fork and has the holder release the lock. No child handler is
    // registered, so the child keeps the lock locked.
    static void parent()
    {
        if (LocksHeldAcrossFork* h = s_armed.load())
            h->move(State::release, State::idle);
    }

    // Asks the holder for a step and waits until it is done.
    void move(State ask, State done)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_state = ask;
        m_cv.notify_all();
        // Waiting for the done state, not just any change, keeps prepare from returning before the
        // lock is actually held.
        m_cv.wait(g, [&] { return m_state == done; });
    }

    void hold()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        for (;;) {
            m_cv.wait(g, [&] { return m_state == State::take || m_state == State::release ||
                                      m_state == State::quit; });
            if (m_state == State::quit)
                return;
            if (m_state == State::take) {
                ::pthread_mutex_lock(&vorn::Detail::vorn_logger_lock);
                ++m_forks_held;
                m_state = State::held;
            } else {
                ::pthread_mutex_unlock(&vorn::Detail::vorn_logger_lock);
                m_state = State::idle;
            }
            m_cv.notify_all();
        }
    }

    static inline std::atomic<LocksHeldAcrossFork*> s_armed{nullptr};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    State m_state = State::idle;
    int m_forks_held = 0;
    std::thread m_holder;
};

TEST_F(ProcessTest, childReportsItsFailuresWithoutTheLocksOfOtherThreads)
{
    // Statements written at once through the default sink, which takes the logger lock.
    vorn::Logger::set_log_sink(vorn::log_write_default);
    // Synchronous logging through the default sink makes the child's failure reports take the
    // logger lock right away, and that lock is the one being held.
    vorn::Detail::_log_async = false;
    const std::string log = m_dir.file("child.log");
    vorn_test::use_own_bus();
    ASSERT_EQ(vorn::Logger::open(log, false), 0);
    CreateProcessOptions o;
    // Three failures in one child: mapping descriptor 9999, which the Bad file descriptor line
    // shows is not open, changing to a missing directory, and executing a missing program. All
    // three lines must reach the log, so the child goes on past the first two failures.
    o.path("/nonexistent/program").cwd("/nonexistent/dir").fd_dup(5, 9999);
    int pid = 0;
    {
        LocksHeldAcrossFork held;
        EXPECT_EQ(vorn::sys_create_process(o, &pid), 0);
        // Exactly one fork happened under the held lock, so the child really started with the lock
        // taken.
        EXPECT_EQ(held.forks_held(), 1);
    }
    // The child must have ended with status 2 and written its reports rather than hanging on the
    // inherited lock.
    EXPECT_EQ(wait_child(pid), 2);
    vorn::Logger::close();
    const std::string text = read_file(log);
    EXPECT_THAT(text, HasSubstr("dup2 error Bad file descriptor\n"));
    EXPECT_THAT(text, HasSubstr("chdir /nonexistent/dir err: 2\n"));
    EXPECT_THAT(text, HasSubstr("\"/nonexistent/program\" failed to start, err[2] "));
}

TEST_F(ProcessTest, refusedEnvironmentNameEndsChildWith255)
{
    const std::string prog = recorder_script(m_dir, "prog");
    CreateProcessOptions o;
    // The child refuses the empty variable name before exec and ends with 255, so no .args file is
    // written.
    o.path(prog).env("=x");
    int pid = 0;
    EXPECT_EQ(vorn::sys_create_process(o, &pid), 0);
    EXPECT_EQ(wait_child(pid), 255);
    EXPECT_FALSE(vorn_test::exists(m_dir.file("prog.args")));
    EXPECT_THAT(recorded_text(), HasSubstr("Error when assigning environment variables:  = x"));
}

TEST_F(ProcessTest, launcherGetsItsArgumentsAndEachProgramArgumentArrivesWhole)
{
    const std::string launcher = m_dir.file("cgexec");
    // The script used as the launcher records its own arguments, skips -g pairs and --sticky, then
    // execs the rest, which is the sh -l -c command.
    write_script(launcher, "out=\"$(dirname \"$0\")/cgexec.args\"\n"
                           ": > \"$out\"\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
                           "while [ $# -gt 0 ]; do case \"$1\" in\n"
                           "  -g) shift 2 ;;\n"
                           "  --sticky) shift ;;\n"
                           "  *) break ;;\n"
                           "esac; done\n"
                           "exec \"$@\"\n");
    vorn::Detail::set_cgexec_path(launcher);
    const std::string prog = recorder_script(m_dir, "prog");

    // These arguments are ones a shell would split, expand or run, plus an empty one. prog must
    // record them unchanged, and no file named pwned may appear.
    const std::vector<std::string> args = {"a b", "it's", "$(touch pwned)", "x;y", "*", "",
                                           "\"q\"", "end"};
    CreateProcessOptions o;
    o.path(prog).args(args).env("LD_LIBRARY_PATH", "/opt/lib").cwd(m_dir.file(""));
    o.cgroup_options().enable_cgroups().add_controllers_path("cpu:/a").cgroup_sticky(true);
    EXPECT_EQ(o.execution_path(), launcher);
    auto [status, out] = run(o);
    EXPECT_EQ(status, 0);

    const auto launched = lines_of(read_file(m_dir.file("cgexec.args")));
    // Seven launcher arguments: the -g pair, --sticky, sh, -l, -c and the single command text.
    ASSERT_EQ(launched.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(launched.begin(), launched.begin() + 6),
              (std::vector<std::string>{"-g", "cpu:/a", "--sticky", "sh", "-l", "-c"}));
    EXPECT_THAT(launched[6], testing::StartsWith("LD_LIBRARY_PATH=/opt/lib exec "));
    EXPECT_EQ(lines_of(read_file(m_dir.file("prog.args"))), args);
    EXPECT_FALSE(vorn_test::exists(m_dir.file("pwned")));
}

TEST_F(ProcessTest, failedExecReturnsErrorAndLogsIt)
{
    CreateProcessOptions o;
    o.path("/nonexistent/program").arg("x");
    // sys_exec runs in the calling process; when the program cannot start it returns the error
    // number, 2 here.
    EXPECT_EQ(vorn::sys_exec(o), 2);
    EXPECT_THAT(recorded_text(),
                HasSubstr("\"/nonexistent/program\" failed to start, err[2] No such file or "
                          "directory"));
}

TEST_F(ProcessTest, closeAllFilesKeepsOnlyTheAllowedDescriptors)
{
    Pipe result;
    // close_all_files is tried in a forked child, so closing descriptors does not disturb the test
    // process. The child reports one byte through the pipe.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int extra = ::open("/dev/null", O_RDONLY);
        // The read end of result is not in keep, so it must be closed along with extra.
        const std::set<int> keep = {0, 1, 2, result.w()};
        const int rc = vorn::close_all_files(&keep);
        const bool extra_closed = ::fcntl(extra, F_GETFD) < 0;
        const bool read_end_closed = ::fcntl(result.r(), F_GETFD) < 0;
        const char verdict = rc == 0 && extra_closed && read_end_closed ? 'y' : 'n';
        const ssize_t ignored = ::write(result.w(), &verdict, 1);
        (void)ignored;
        // The child ends through sys_exit_no_cleanup rather than returning into the test
        // framework.
        vorn::sys_exit_no_cleanup(0);
    }
    result.close_write();
    EXPECT_EQ(read_all(result.r()), "y");
    EXPECT_EQ(wait_child(pid), 0);
}

// ---- queries ----

TEST_F(ProcessTest, userAndExecutableNames)
{
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // The executable name must be an absolute path ending in this test binary's name.
    EXPECT_EQ(vorn::sys_getusername(), pw->pw_name);
    EXPECT_THAT(vorn::sys_getexename(), testing::EndsWith("/vorn_process_test"));
    EXPECT_EQ(vorn::sys_getexename().front(), '/');
}

TEST_F(ProcessTest, userWithoutPasswordEntryIsAnError)
{
    // Switching to an unused user id needs root. Ids are searched from 54321 upward for one with
    // no password entry.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to change its user id";
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr)
        ++uid;
    Pipe result;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char verdict = 'n';
        // setuid happens in a forked child so the test process keeps its own user. The verdict
        // comes back through the pipe.
        if (::setuid(uid) == 0) {
            const std::string name = vorn::sys_getusername();
            const std::string text = recorded_text();
            // Without a password entry, sys_getusername returns "error" and logs the uid with e:0.
            if (name == "error" &&
                text.find("sys_getusername() e:0 uid: " + std::to_string(uid)) !=
                    std::string::npos)
                verdict = 'y';
        }
        const ssize_t ignored = ::write(result.w(), &verdict, 1);
        (void)ignored;
        vorn::sys_exit_no_cleanup(0);
    }
    result.close_write();
    EXPECT_EQ(read_all(result.r()), "y");
    EXPECT_EQ(wait_child(pid), 0);
}

} // namespace
