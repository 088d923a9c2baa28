// The command line of the replay server: the real program run as a subprocess over a table of
// command lines, and the parsed values read in-process.

#include "constants.h"
#include "program_arguments.h"
#include "replay_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using replay_test::TempDir;
using replay_test::read_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The outcome of one run: exit_status stays -1 when the process could not be run or waited for,
// and a run ended by a signal gets 128 plus the signal's number.
struct RunResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs the replay program with args, standard output and error going to files of a private
// directory.
RunResult run_replay(const std::vector<std::string>& args)
{
    // The output files live in dir, which stays in scope until both have been read back.
    TempDir dir;
    const std::string out_path = (dir.path() / "out").string();
    const std::string err_path = (dir.path() / "err").string();

    // argv points into the strings of words, which must stay alive and unchanged until execv;
    // REPLAY_BINARY is argv[0] and is also the path that execv runs.
    std::vector<std::string> words{REPLAY_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, file descriptors 1 and 2 are replaced by the two files. Any failure before
        // the exec ends the child with status 127 through _exit, which skips the test runner's
        // exit handlers and buffered output.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        // Run where nothing of the tree can be picked up by accident.
        if (chdir(dir.path().c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        // Reached only if execv fails, so status 127 also covers a binary that could not be
        // started.
        _exit(127);
    }
    RunResult result;
    int status = 0;
    // A failed fork or wait marks the test failed and returns exit_status -1 with empty texts.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run " << REPLAY_BINARY;
        return result;
    }
    // A child killed by signal 9 reports 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::vector<std::string> split(const std::string& text)
{
    // Splits on whitespace with no quoting, so no argument in a test line can contain a space.
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Every required option with a valid value.
const std::string VALID = "-m fields.txt -w white.xml -f data.txt -s 250000 -c 5000 -p 5001 ";

// The expected outcome of one command line; an exit_status of 0 marks an accepted line, which the
// loop below checks in its own way.
struct Case {
    const char* name;
    std::string args;
    int exit_status;
    std::string out;       // the whole standard output
    std::string err_part;  // a text standard error must contain (logged lines), or ""
};

std::string invalid(const std::string& option) // a refusal of one of the value checks
{
    return "the argument for option '" + option + "' is invalid\n";
}

// The text for a value that could not be converted to the option's type; it names the option's
// long form, while invalid() names its description.
std::string unconvertible(const std::string& value, const std::string& option)
{
    return "the argument ('" + value + "') for option '--" + option + "' is invalid\n";
}

TEST(ReplayCommandLine, shouldAnswerEachCommandLineWithItsTextAndExitStatus)
{
    // The table pins the value checks. speed takes only 250000, 500000, 750000 and 1000000. hwm
    // takes 1 to 429496729, which is 2147483647 / 5 rounded down, and 2147483648 does not fit an
    // int, so conversion refuses it. A port of 0, or more than 4 publisher ports counted before
    // duplicates go, is refused by a check; -1 and 65536 are already refused at conversion. The
    // control-port clash goes only to standard error, listing the ports sorted.
    const std::vector<Case> cases = {
        {"no arguments", "", 1, "the option '--control_port' is required but missing\n", ""},
        {"no control port", "-m f -w w -f d -s 250000 -p 5001", 1,
         "the option '--control_port' is required but missing\n", ""},
        {"no data file", "-m f -w w -s 250000 -c 5000 -p 5001", 1,
         "the option '--file' is required but missing\n", ""},
        {"no white list", "-m f -f d -s 250000 -c 5000 -p 5001", 1,
         "the option '--whitelist' is required but missing\n", ""},
        {"no field map", "-w w -f d -s 250000 -c 5000 -p 5001", 1,
         "the option '--fieldmap' is required but missing\n", ""},
        {"no speed", "-m f -w w -f d -c 5000 -p 5001", 1,
         "the option '--speed' is required but missing\n", ""},
        {"no publisher port", "-m f -w w -f d -s 250000 -c 5000", 1,
         "the option '--publisher_port' is required but missing\n", ""},
        {"valid", VALID, 0, "", ""},
        {"valid long forms",
         "--fieldmap f --whitelist w --file a b --replay 3 --speed 1000000 --log_level 6 "
         "--log_trace --log_file --log_file_append --log_file_name x.log --threads 2 "
         "--queue_size 7 --hwm 5 --control_port 6000 --publisher_port 6001 6002 6003 6004",
         0, "", ""},
        {"speed 500000", "-m f -w w -f d -s 500000 -c 5000 -p 5001", 0, "", ""},
        {"speed 750000", "-m f -w w -f d -s 750000 -c 5000 -p 5001", 0, "", ""},
        {"speed 1000000", "-m f -w w -f d -s 1000000 -c 5000 -p 5001", 0, "", ""},
        {"speed given twice", VALID + "-s 500000", 1,
         "option '--speed' cannot be specified more than once\n", ""},
        {"speed 0", "-m f -w w -f d -s 0 -c 5000 -p 5001", 1, invalid("speed"), ""},
        {"speed 249999", "-m f -w w -f d -s 249999 -c 5000 -p 5001", 1, invalid("speed"), ""},
        {"speed 250001", "-m f -w w -f d -s 250001 -c 5000 -p 5001", 1, invalid("speed"), ""},
        {"speed 1250000", "-m f -w w -f d -s 1250000 -c 5000 -p 5001", 1, invalid("speed"), ""},
        {"speed abc", "-m f -w w -f d -s abc -c 5000 -p 5001", 1,
         unconvertible("abc", "speed"), ""},
        {"log level 7", VALID + "-l 7", 1, invalid("log level"), ""},
        {"log level 6", VALID + "-l 6", 0, "", ""},
        {"replay 0", VALID + "-r 0", 0, "", ""},
        {"replay -1", VALID + "-r -1", 1, unconvertible("-1", "replay"), ""},
        {"replay beyond 32 bits", VALID + "-r 4294967296", 1, invalid("replay"), ""},
        {"replay at 32 bits", VALID + "-r 4294967295", 0, "", ""},
        {"threads 0", VALID + "-t 0", 1, invalid("threads"), ""},
        {"threads -1", VALID + "--threads=-1", 1, unconvertible("-1", "threads"), ""},
        {"threads 1", VALID + "-t 1", 0, "", ""},
        {"queue size 0", VALID + "-q 0", 1, invalid("queue size"), ""},
        {"queue size beyond 32 bits", VALID + "-q 4294967296", 1, invalid("queue size"), ""},
        {"queue size at 32 bits", VALID + "-q 4294967295", 0, "", ""},
        {"hwm 0", VALID + "--hwm 0", 1, invalid("hwm"), ""},
        {"hwm -1", VALID + "--hwm=-1", 1, invalid("hwm"), ""},
        {"hwm above a fifth of INT_MAX", VALID + "--hwm 429496730", 1, invalid("hwm"), ""},
        {"hwm at a fifth of INT_MAX", VALID + "--hwm 429496729", 0, "", ""},
        {"hwm 1", VALID + "--hwm 1", 0, "", ""},
        {"hwm beyond int", VALID + "--hwm 2147483648", 1, unconvertible("2147483648", "hwm"),
         ""},
        {"control port 0", "-m f -w w -f d -s 250000 -c 0 -p 5001", 1, invalid("control port"),
         "0 cannot be used as a control port"},
        {"control port -1", "-m f -w w -f d -s 250000 -c -1 -p 5001", 1,
         unconvertible("-1", "control_port"), ""},
        {"control port -5001", "-m f -w w -f d -s 250000 --control_port=-5001 -p 5001", 1,
         unconvertible("-5001", "control_port"), ""},
        {"control port 65536", "-m f -w w -f d -s 250000 -c 65536 -p 5001", 1,
         unconvertible("65536", "control_port"), ""},
        {"control port equal to a publisher port",
         "-m f -w w -f d -s 250000 -c 5001 -p 5002 5001", 1, "",
         "Control Channel Port 5001 cannot be the same as Publisher Ports [ {5001}, {5002} ]"},
        {"publisher port 0", "-m f -w w -f d -s 250000 -c 5000 -p 5001 -p 0", 1,
         invalid("publisher port"), "0 cannot be used as a publisher port"},
        {"publisher port 70000", "-m f -w w -f d -s 250000 -c 5000 -p 70000", 1,
         unconvertible("70000", "publisher_port"), ""},
        {"publisher port -1", "-m f -w w -f d -s 250000 -c 5000 -p 5001 -p -1", 1,
         unconvertible("-1", "publisher_port"), ""},
        {"too many publisher ports", "-m f -w w -f d -s 250000 -c 5000 -p 5001 5002 5003 5004 5005",
         1, invalid("publisher port"),
         "Max expected is 4, given: [ {5001}, {5002}, {5003}, {5004}, {5005} ]"},
        {"five copies of one port", "-m f -w w -f d -s 250000 -c 5000 -p 5001 5001 -p 5001 5001 5001",
         1, invalid("publisher port"),
         "Max expected is 4, given: [ {5001}, {5001}, {5001}, {5001}, {5001} ]"},
        {"duplicated ports within the limit", "-m f -w w -f d -s 250000 -c 5000 -p 5003 5001 5003",
         0, "", ""},
        {"unknown option", VALID + "--bogus", 1, "unrecognised option '--bogus'\n", ""},
        {"value missing", VALID + "-n", 1,
         "the required argument for option '--log_file_name' is missing\n", ""},
        {"help after an unconvertible value", "--speed abc --help", 1,
         unconvertible("abc", "speed"), ""},
        {"help with a valid command line", VALID + "--help", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_replay(split(c.args));
        // Every refused line in the table also exits with 1, so only the field-map line on
        // standard error tells the two branches apart.
        if (c.exit_status == 0) {
            // Accepted: the program goes on to load the field map, which none of these
            // command lines names as an existing file.
            EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
            // Log level 6 silences that ERROR line.
            const bool silent = c.args.find("l 6") != std::string::npos ||
                                c.args.find("log_level 6") != std::string::npos;
            if (!silent) {
                EXPECT_THAT(r.err,
                            HasSubstr("Failure to start: check field map file for correct path"));
            }
        } else {
            EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
            // A refused line must stop before the field map is loaded.
            EXPECT_THAT(r.err, Not(HasSubstr("Failure to start")));
        }
        // Standard output is compared whole, so any extra text on it fails the case.
        EXPECT_EQ(r.out, c.out);
        // An empty err_part skips any standard-error check beyond the branch's own.
        if (!c.err_part.empty()) {
            EXPECT_THAT(r.err, HasSubstr(c.err_part));
        }
    }
}

TEST(ReplayCommandLine, shouldPrintTheOptionsDescriptionForHelpAndItsShortForm)
{
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        // Help alone exits with status 1 after printing the options description to standard
        // output.
        const RunResult r = run_replay({help});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_THAT(r.out, StartsWith("Options:\n"));
        EXPECT_THAT(r.out, HasSubstr("  -h [ --help ]"));
        // The description shows each default, such as 3000000 for hwm and replay_log.txt for the
        // log file name.
        EXPECT_THAT(r.out, HasSubstr("  --hwm arg (=3000000)"));
        EXPECT_THAT(r.out, HasSubstr("-n [ --log_file_name ] arg (=replay_log.txt)"));
        EXPECT_THAT(r.out, HasSubstr("# of messages/sec sent in intervals of"));
        EXPECT_THAT(r.out, HasSubstr("250000, max 1 million"));
        EXPECT_THAT(r.out, HasSubstr("Display help\n\n"));
        // Only the driver's closing lines.
        EXPECT_THAT(r.err, Not(HasSubstr("ERROR")));
        EXPECT_THAT(r.err, HasSubstr("Exiting Application."));
    }
}

// In-process: what the parse stores.

bool parse(const std::string& args, replay::ProgramArguments& out, std::string* text = nullptr)
{
    // The first word fills argv[0], the program name's place, as in a real command line; argv
    // points into words, which outlives the call.
    std::vector<std::string> words = split("replay " + args);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    std::ostringstream os;
    // What the parse would print goes to os instead, so a refusal's text can be compared, as with
    // invalid("threads") below.
    const bool ok =
        replay::read_program_arguments(static_cast<int>(argv.size()), argv.data(), out, os);
    if (text != nullptr)
        *text = os.str();
    return ok;
}

TEST(ReplayCommandLine, shouldFillDefaultsForOptionalOptions)
{
    replay::ProgramArguments a;
    // Only the required options are given, so the rest must hold their defaults; 5000 and 5001
    // come from VALID.
    ASSERT_TRUE(parse(VALID, a));
    EXPECT_EQ(a.m_field_map_path, "fields.txt");
    EXPECT_EQ(a.m_white_list_path, "white.xml");
    EXPECT_EQ(a.m_file_path, std::vector<std::string>{"data.txt"});
    EXPECT_EQ(a.m_replay, startup_options::DEFAULT_REPLAY);
    EXPECT_EQ(a.m_speed, 250000u);
    EXPECT_EQ(a.m_log_level, startup_options::DEFAULT_LOG_LEVEL);
    EXPECT_FALSE(a.m_log_trace);
    EXPECT_FALSE(a.m_log_file);
    EXPECT_FALSE(a.m_log_append);
    EXPECT_EQ(a.m_log_file_name, "replay_log.txt");
    EXPECT_EQ(a.m_threads, startup_options::DEFAULT_THREADS);
    EXPECT_EQ(a.m_queue_size, startup_options::DEFAULT_QUEUE_SIZE);
    EXPECT_EQ(a.m_hwm, startup_options::DEFAULT_HWM);
    EXPECT_EQ(a.m_ctrl_ch_port, 5000);
    EXPECT_EQ(a.m_pub_ch_ports, std::vector<uint16_t>{5001});
}

TEST(ReplayCommandLine, shouldStoreEveryGivenValue)
{
    replay::ProgramArguments a;
    // Files and publisher ports accumulate across repeated options in the order given, in long and
    // short forms alike; -v, -L and -a set the three log flags.
    ASSERT_TRUE(parse("-m f -w w --file a.txt b.txt -f c.txt -r 0 -s 750000 -l 0 -v -L -a "
                      "-n other.log -t 3 -q 9 --hwm 77 -c 6000 "
                      "--publisher_port 5001 5002 -p 5003",
                      a));
    EXPECT_EQ(a.m_file_path, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(a.m_replay, 0u);
    EXPECT_EQ(a.m_speed, 750000u);
    EXPECT_EQ(a.m_log_level, 0u);
    EXPECT_TRUE(a.m_log_trace);
    EXPECT_TRUE(a.m_log_file);
    EXPECT_TRUE(a.m_log_append);
    EXPECT_EQ(a.m_log_file_name, "other.log");
    EXPECT_EQ(a.m_threads, 3u);
    EXPECT_EQ(a.m_queue_size, 9u);
    EXPECT_EQ(a.m_hwm, 77);
    EXPECT_EQ(a.m_ctrl_ch_port, 6000);
    EXPECT_EQ(a.m_pub_ch_ports, (std::vector<uint16_t>{5001, 5002, 5003}));
}

TEST(ReplayCommandLine, shouldLeaveTheArgumentsAsTheyWereWhenRefused)
{
    replay::ProgramArguments a;
    ASSERT_TRUE(parse(VALID, a));
    std::string text;
    // The refused line differs from the first in its field map and ports, yet a keeps the values
    // of the accepted parse.
    EXPECT_FALSE(parse("-m other -w w -f d -s 250000 -c 6000 -p 6001 -t 0", a, &text));
    EXPECT_EQ(text, invalid("threads"));
    EXPECT_EQ(a.m_field_map_path, "fields.txt");
    EXPECT_EQ(a.m_ctrl_ch_port, 5000);
}

TEST(ReplayCommandLine, shouldSortAndDeduplicatePortsBeforeCheckingTheControlPort)
{
    struct PortCase {
        const char* name;
        uint16_t control;
        std::vector<uint16_t> given;
        bool ok;
        std::vector<uint16_t> after;
    };
    // check_inputs sorts and deduplicates the publisher ports in place even when it refuses: 5003,
    // 5002, 5001 become 5001, 5002, 5003 and then clash with control port 5002.
    const std::vector<PortCase> cases = {
        {"repeated", 5000, {5003, 5001, 5003}, true, {5001, 5003}},
        {"control among them", 5002, {5003, 5002, 5001}, false, {5001, 5002, 5003}},
        {"single", 5000, {5001}, true, {5001}},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder per case, so has() sees only this case's lines.
        replay_test::LogRecorder log;
        replay::ProgramArguments a;
        a.m_ctrl_ch_port = c.control;
        a.m_pub_ch_ports = c.given;
        EXPECT_EQ(replay::check_inputs(a), c.ok);
        EXPECT_EQ(a.m_pub_ch_ports, c.after);
        EXPECT_EQ(log.has(vorn::VORN_LOG_ERROR, "cannot be the same as Publisher Ports"), !c.ok);
    }
}

} // namespace
