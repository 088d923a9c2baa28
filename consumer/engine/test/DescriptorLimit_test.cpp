// A consumer in an application that runs short of descriptors: building it either succeeds or
// throws std::runtime_error, leaving no thread or descriptor behind, and an operation that needs
// a descriptor returns its error code; the process goes on in every case. Each case runs the
// probe program in a process of its own, since the limit it lowers holds for a whole process.

#include "tickwire_python_peer.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tickwire_test::TempDir;

struct ProbeRun {
    bool exited = false;
    int status = -1;  // the exit status, or the signal that ended it
    std::string out;  // its standard output
    std::string err;  // its standard error
};

// That build also checks dynamic types, with a pipe of its own on a cache miss: with the
// descriptors used up the check cannot read the object and reports a false type error, which
// ends the probe. The cases run in the ThreadSanitizer tree and in builds without sanitizers.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_TYPE_CHECKS_NEED_DESCRIPTORS() \
    GTEST_SKIP() << "needs a build without the undefined-behaviour type checks (runs under tsan)"
#else
#define SKIP_WHERE_TYPE_CHECKS_NEED_DESCRIPTORS() (void)0
#endif

// Starts the probe with args, its output going to files named after tag in dir.
pid_t start_probe(const TempDir& dir, const std::string& tag, const std::vector<std::string>& args)
{
    const std::string out_file = dir.file(tag + ".out");
    const std::string err_file = dir.file(tag + ".err");
    std::vector<char*> argv;
    std::string program = DESCRIPTOR_LIMIT_PROBE;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(101);
        // The probe counts its descriptors: it starts with the three standard ones only.
        close_range(3, ~0U, 0);
        execv(argv[0], argv.data());
        _exit(102);
    }
    if (child < 0)
        ADD_FAILURE() << "fork failed";
    return child;
}

// Waits for a started probe, killing it after the deadline.
ProbeRun finish_probe(const TempDir& dir, const std::string& tag, pid_t child,
                      std::chrono::steady_clock::time_point deadline)
{
    ProbeRun run;
    if (child < 0)
        return run;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the probe did not end in time: it hangs";
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    run.out = tickwire_test::read_file(dir.file(tag + ".out"));
    run.err = tickwire_test::read_file(dir.file(tag + ".err"));
    return run;
}

constexpr auto PROBE_DEADLINE = std::chrono::seconds(60);

ProbeRun run_probe(const TempDir& dir, const std::vector<std::string>& args)
{
    const pid_t child = start_probe(dir, "probe", args);
    return finish_probe(dir, "probe", child, std::chrono::steady_clock::now() + PROBE_DEADLINE);
}

// Runs the probe once for each argument list, a few at a time; the results in the same order.
std::vector<ProbeRun> run_probes(const TempDir& dir, const std::vector<std::vector<std::string>>& runs)
{
    constexpr size_t AT_ONCE = 4;
    std::vector<ProbeRun> results;
    for (size_t first = 0; first < runs.size(); first += AT_ONCE) {
        const size_t last = std::min(runs.size(), first + AT_ONCE);
        std::vector<pid_t> children;
        for (size_t i = first; i < last; ++i)
            children.push_back(start_probe(dir, std::to_string(i), runs[i]));
        const auto deadline = std::chrono::steady_clock::now() + PROBE_DEADLINE;
        for (size_t i = first; i < last; ++i)
            results.push_back(finish_probe(dir, std::to_string(i), children[i - first], deadline));
    }
    return results;
}

std::string describe(const ProbeRun& run)
{
    std::ostringstream os;
    os << (run.exited ? "exit status " : "signal ") << run.status << "\nstdout: " << run.out
       << "\nstderr (first 2000 bytes): " << run.err.substr(0, 2000);
    return os.str();
}

// What "build" wrote: its outcome, descriptors and threads before and after, the PANIC records.
struct BuildOutcome {
    std::string outcome;
    size_t fds_before = 0, fds_after = 0, threads_before = 0, threads_after = 0;
    std::string panic;
};

bool parse(const std::string& line, BuildOutcome& out)
{
    std::istringstream in(line);
    std::string fds, threads;
    if (!(in >> out.outcome >> fds >> out.fds_before >> out.fds_after >> threads >> out.threads_before >>
          out.threads_after))
        return false;
    const size_t open = line.find("panic [");
    const size_t close = line.find("] what [");
    if (open == std::string::npos || close == std::string::npos)
        return false;
    out.panic = line.substr(open + 7, close - open - 7);
    return true;
}

// Below about 12 ZeroMQ itself cannot make what its context needs and ends the process with an
// assertion of its own, which no library above it can catch; the sweep starts clear of that.
constexpr int LOWEST_LIMIT = 14;
// A consumer of four workers is built here; the limits below fail it at every step of its
// construction in turn (channels, their notify queues, workers, collector, command socket).
constexpr int HIGHEST_LIMIT = 80;

TEST(DescriptorLimitTest, shouldBuildOrThrowButNeverEndTheProcessWhateverTheDescriptorLimit)
{
    SKIP_WHERE_TYPE_CHECKS_NEED_DESCRIPTORS();
    TempDir dir;
    for (const char* mode : {"live", "replay"}) {
        std::vector<std::vector<std::string>> runs;
        for (int limit = LOWEST_LIMIT; limit <= HIGHEST_LIMIT; ++limit)
            runs.push_back({"build", std::to_string(limit), "4", mode});
        const std::vector<ProbeRun> results = run_probes(dir, runs);
        bool refused_for_a_notify_queue = false;
        bool built = false;
        for (size_t i = 0; i < results.size(); ++i) {
            const ProbeRun& run = results[i];
            SCOPED_TRACE(std::string(mode) + " consumer, descriptor limit " + runs[i][1]);
            // Exit status 1 with a PANIC line is the library ending the application.
            ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
            BuildOutcome outcome;
            ASSERT_TRUE(parse(run.out, outcome)) << describe(run);
            ASSERT_TRUE(outcome.outcome == "built" || outcome.outcome == "refused") << describe(run);
            EXPECT_EQ(outcome.fds_before, outcome.fds_after) << "descriptors left behind\n" << describe(run);
            EXPECT_EQ(outcome.threads_before, outcome.threads_after) << "threads left behind\n" << describe(run);
            built = built || outcome.outcome == "built";
            if (outcome.outcome == "refused" && outcome.panic.find("notify queue") != std::string::npos)
                refused_for_a_notify_queue = true;
        }
        EXPECT_TRUE(built) << mode << ": no limit of the sweep let the consumer be built";
        // The channels' own PANIC line is still written when their notification pipe cannot be
        // opened; only the process no longer ends with it.
        EXPECT_TRUE(refused_for_a_notify_queue) << mode << ": no limit of the sweep failed at a notify queue";
    }
}

TEST(DescriptorLimitTest, shouldRefuseACallbackWhoseDescriptorCannotBeOpenedWithCode9)
{
    SKIP_WHERE_TYPE_CHECKS_NEED_DESCRIPTORS();
    TempDir dir;
    const ProbeRun run = run_probe(dir, {"register", "2"});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    // Refused with the descriptor code and no descriptor given; accepted once descriptors are free.
    EXPECT_EQ("register 9 -1 again 0\n", run.out) << describe(run);
}

} // namespace

TEST(DescriptorLimitTest, shouldFailASubscribeWhoseChannelCannotBeOpenedWithAnErrorCode)
{
    SKIP_WHERE_TYPE_CHECKS_NEED_DESCRIPTORS();
    TempDir dir;
    // A stand-in replay server that grants every subscription on a publisher of its own.
    tickwire_test::PythonPeer server(TICKWIRE_SOURCE_DIR "/consumer/engine/test/replay_hostile_grant_peer.py",
                                     std::vector<std::string>{"--mode", "ok"});
    std::istringstream ready(server.read_line(std::chrono::seconds(20)));
    std::string word;
    int control = 0;
    ready >> word >> control;
    ASSERT_EQ("ready", word);
    const ProbeRun run = run_probe(dir, {"subscribe", std::to_string(control)});
    ASSERT_TRUE(run.exited && run.status == 0) << describe(run);
    std::istringstream out(run.out);
    std::string subscribe, again;
    int refused = -1, accepted = -1;
    ASSERT_TRUE(out >> subscribe >> refused >> again >> accepted) << describe(run);
    EXPECT_EQ("subscribe", subscribe) << describe(run);
    EXPECT_NE(0, refused) << "a subscribe with no subscriber channel reported success\n" << describe(run);
    // Nothing of the failed subscribe stands in the way of the same topic afterwards.
    EXPECT_EQ(0, accepted) << describe(run);
}
