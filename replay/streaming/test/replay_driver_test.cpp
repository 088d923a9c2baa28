// The program driver: its steps in-process (logging set-up, banner, Phase 1, publisher count)
// and the real program run as a subprocess for its start-up lines, failure texts and exit
// statuses.

#include "constants.h"
#include "md_message_reader.h"
#include "program_driver.h"
#include "replay_test_support.h"

#include <MD_Message.h>
#include <vorn_Logger.h>
#include <zmq.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using replay::ProgramArguments;
using replay::ProgramDriver;
using replay_test::LogLine;
using replay_test::LogRecorder;
using replay_test::TempDir;
using replay_test::read_file;
using replay_test::WorkingDirectory;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Field map written to etc/fields.txt as one "NAME id TYPE" line per field. It holds the five
// fields that the start-up failure text lists as required, plus LAST_PRICE and TRADE_DATETIME, so
// every record built below converts in Phase 1.
const char* const FIELD_MAP = "VENDOR_SYMBOL 2 STRING\n"
                              "ISO_CODE 3 STRING\n"
                              "SECURITY_TYPE 4 STRING\n"
                              "PRODUCT 5 INT\n"
                              "QVD_SEQ_NUM 6 INT\n"
                              "LAST_PRICE 30 DOUBLE\n"
                              "TRADE_DATETIME 37 DATETIME\n";

// White list naming ids 6, 30 and 37, all present in FIELD_MAP. The start-up test expects "Loaded
// 3 fields" from it. An id missing from the field map fails start-up instead, as the "white-listed
// id without a field" case shows.
const char* const WHITE_LIST = "<W><FieldDefinition>"
                               "<Entry><Code>6</Code><Name>QVD_SEQ_NUM</Name></Entry>"
                               "<Entry><Code>30</Code><Name>LAST_PRICE</Name></Entry>"
                               "<Entry><Code>37</Code><Name>TRADE_DATETIME</Name></Entry>"
                               "</FieldDefinition></W>";

// Builds one JSON line in which PRODUCT, SECURITY_TYPE and ISO_CODE are fixed at 1/EQ/US, so only
// the symbol tells topics apart. `extra` is spliced in just before the closing brace and so must
// begin with a comma. For example, record("T1", 7) ends with
// "QVD_SEQ_NUM":"7","LAST_PRICE":"10.5"} and a newline.
std::string record(const std::string& symbol, int seq, const std::string& extra = "")
{
    return R"({"PRODUCT":"1","SECURITY_TYPE":"EQ","ISO_CODE":"US","VENDOR_SYMBOL":")" + symbol +
           R"(","QVD_SEQ_NUM":")" + std::to_string(seq) + R"(","LAST_PRICE":"10.5")" + extra +
           "}\n";
}

// count lines over `topics` topics, topic i named T<i>.
std::string records(int count, int topics)
{
    std::string text;
    // Symbols cycle round-robin over i % topics. records(250, 5) gives T0..T4 with 50 lines each,
    // which the replay-count test expects. records(120, 3) gives 40 lines each.
    for (int i = 0; i < count; ++i)
        text += record("T" + std::to_string(i % topics), i);
    return text;
}

// A TCP port that was free a moment ago.
uint16_t free_port()
{
    // Binding to port 0 on loopback lets the kernel pick a port, and getsockname reads it back.
    // The socket is closed before returning, so another process may take the port before the
    // program binds it. Any failed step leaves port at 0 and fails the test through EXPECT_NE.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    EXPECT_NE(port, 0);
    return port;
}

// The text of each log line, without level, time stamp and source.
std::vector<std::string> texts(const std::vector<LogLine>& lines, vorn::LogLevel level)
{
    // Filters by level alone and keeps the recorded order, so lines of other levels never shift
    // the indexes the tests compare.
    std::vector<std::string> out;
    for (const LogLine& line : lines)
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

// Base options for the in-process tests. Three threads and a queue of 16 fall inside the range
// Phase 1 accepts. The ports are taken in the caller's order, and the banner test passes {5003,
// 5001} to see them printed sorted.
ProgramArguments arguments(uint32_t speed, std::vector<uint16_t> ports)
{
    ProgramArguments a;
    a.m_field_map_path = "fields.txt";
    a.m_white_list_path = "white.xml";
    a.m_file_path = {"md.json"};
    a.m_replay = 1;
    a.m_speed = speed;
    a.m_log_level = 2;
    a.m_log_file_name = "replay_log.txt";
    a.m_threads = 3;
    a.m_queue_size = 16;
    a.m_hwm = 1000;
    a.m_ctrl_ch_port = 27000;
    a.m_pub_ch_ports = std::move(ports);
    return a;
}

// Phase 1 in-process, with a deadline: a pipeline that never reports must fail the test, not
// hang it.
bool process(ProgramDriver& driver)
{
    // launch::async puts Phase 1 on its own thread, so the wait can time out. On a timeout,
    // returning would run the future's destructor, which blocks on the still-running task.
    // Instead, stdio is flushed so the failure text reaches the output, and the process ends with
    // _Exit.
    auto phase1 = std::async(std::launch::async, [&driver] { return driver.start_processing(); });
    if (phase1.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "Phase 1 did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // get() returns start_processing's result, or rethrows any exception it raised into the test.
    return phase1.get();
}

// Each test gets a fresh temporary directory holding etc/fields.txt and etc/white.xml. m_cwd is
// built from m_dir's path, which works only because m_dir is declared first and members initialise
// in declaration order. TearDown clears the debug categories that set_logging may enable, so they
// do not carry into the next test.
class ReplayDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir.write("etc/fields.txt", FIELD_MAP);
        m_dir.write("etc/white.xml", WHITE_LIST);
    }
    void TearDown() override { vorn::Logger::clear_debug(); }

    TempDir m_dir;
    WorkingDirectory m_cwd{m_dir.path()};
    LogRecorder m_log;
};

TEST_F(ReplayDriverTest, shouldLogTheBannerAndEveryOptionValue)
{
    // check_inputs must pass before log_inputs. m_log.clear() then drops whatever check_inputs
    // logged, so the expected list holds the banner alone: 18 INFO lines, with files shown as "[
    // {a.json}, {b.json} ]" and ports in ascending order.
    ProgramArguments a = arguments(750000, {5003, 5001});
    a.m_file_path = {"a.json", "b.json"};
    a.m_replay = 4;
    a.m_log_trace = true;
    ProgramDriver driver(a);
    ASSERT_TRUE(driver.check_inputs());
    m_log.clear();
    driver.log_inputs("./replay");
    int major = 0;
    int minor = 0;
    int patch = 0;
    // The version is read from the linked library at run time, so the expected line matches
    // whatever ZeroMQ the test binary links.
    zmq_version(&major, &minor, &patch);
    const std::string dashes(44, '-');
    const std::vector<std::string> expected = {
        dashes,
        "Korvane ",
        "Starting process [./replay] with Replay Version 0.9.0",
        "ZeroMQ Version              : " + std::to_string(major) + "." + std::to_string(minor) +
            "." + std::to_string(patch),
        "Field Map Path              : fields.txt",
        "White List Path             : white.xml",
        "(Data) Files Path           : [ {a.json}, {b.json} ]",
        "Number of times to replay   : 4",
        "Speed: #msg/sec             : 750000",
        "Log Level                   : 2",
        "Log Trace                   : true",
        "Log to File                 : false",
        "Filter Threads              : 3",
        "Queue Size                  : 16",
        "Highwater Mark              : 1000",
        "Control Channel Port        : 27000",
        "Publisher/Mkdt Channel Port : [ {5001}, {5003} ]",
        dashes,
    };
    EXPECT_THAT(texts(m_log.snapshot(), vorn::VORN_LOG_INFO), ElementsAreArray(expected));
}

TEST_F(ReplayDriverTest, shouldNameTheLogFileInTheBannerOnlyWhenLoggingToAFile)
{
    // Logging to a file adds two lines after "Log to File", so the banner grows from 18 to 20
    // lines. Index 11 keeps "Log to File", the new lines sit at 12 and 13, and "Filter Threads"
    // moves from 12 to 14.
    ProgramArguments a = arguments(250000, {5001});
    a.m_log_file = true;
    a.m_log_append = true;
    a.m_log_file_name = "x.log";
    ProgramDriver driver(a);
    driver.log_inputs("replay");
    const auto lines = texts(m_log.snapshot(), vorn::VORN_LOG_INFO);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[11], "Log to File                 : true");
    EXPECT_EQ(lines[12], "Log File Name               : x.log");
    EXPECT_EQ(lines[13], "Append to Log File          : true");
    EXPECT_EQ(lines[14], "Filter Threads              : 3");
}

TEST_F(ReplayDriverTest, shouldLogNothingOfTheBannerAboveInfo)
{
    // With the threshold at WARN, every banner line, all logged at INFO, is dropped before it
    // reaches the recorder.
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    ProgramDriver driver(arguments(250000, {5001}));
    driver.log_inputs("replay");
    EXPECT_TRUE(texts(m_log.snapshot(), vorn::VORN_LOG_INFO).empty());
}

TEST_F(ReplayDriverTest, shouldSetTheThresholdAndDebugCategoriesFromTheOptions)
{
    struct LevelCase {
        size_t level;
        bool trace;
        vorn::LogLevel threshold;
        uint32_t categories;
    };
    // Traced through set_logging, log level 0 maps to ALL, 1 to DEBUG, 2 to INFO and 6 to NONE.
    // DEB_APP is enabled at levels 0 and 1. At level 2, categories are enabled only when trace is
    // set, which adds DEB_APP | DEB_TRACE.
    const std::vector<LevelCase> cases = {
        {0, false, vorn::VORN_LOG_ALL, vorn::DEB_APP},
        {1, false, vorn::VORN_LOG_DEBUG, vorn::DEB_APP},
        {2, false, vorn::VORN_LOG_INFO, 0},
        {2, true, vorn::VORN_LOG_INFO, vorn::DEB_APP | vorn::DEB_TRACE},
        {6, false, vorn::VORN_LOG_NONE, 0},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.trace ? " with trace" : ""));
        // Categories are cleared before each case so an earlier case's flags cannot add to this
        // one. The threshold is reset to ALL at the end of the loop so the next case, and the
        // recorder, start from the most verbose level.
        vorn::Logger::clear_debug();
        ProgramArguments a = arguments(250000, {5001});
        a.m_log_level = c.level;
        a.m_log_trace = c.trace;
        ProgramDriver driver(a);
        EXPECT_TRUE(driver.set_logging());
        EXPECT_EQ(vorn::g_currloglevel.load(), c.threshold);
        EXPECT_EQ(vorn::g_logDebugFlags.load(), c.categories);
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
}

TEST_F(ReplayDriverTest, shouldFailSettingUpLoggingWhenTheLogFileCannotBeOpened)
{
    ProgramArguments a = arguments(250000, {5001});
    a.m_log_file = true;
    a.m_log_file_name = "no/such/dir/x.log";
    {
        ProgramDriver driver(a);
        EXPECT_FALSE(driver.set_logging());
        // The driver's end closes the logger, whose writer thread may still hold the lines.
    }
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_INFO, "Opening log file: no/such/dir/x.log"));
    // Error 2 is ENOENT, the errno of opening a path whose directories do not exist. Both lines
    // are checked only after the inner scope ends.
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "Unable to open log file no/such/dir/x.log, "
                                                "error: 2"));
}

TEST_F(ReplayDriverTest, shouldReadTheDataOnceWhateverTheReplayCount)
{
    // 250 records over 5 topics, replayed 3 times. The cache still holds 50 messages per topic, so
    // the replay count does not multiply what Phase 1 caches.
    m_dir.write("data/md.json", records(250, 5));
    ProgramArguments a = arguments(500000, {5001, 5002});
    a.m_replay = 3;
    ProgramDriver driver(a);
    ASSERT_TRUE(driver.set_up_resources());
    ASSERT_TRUE(process(driver));
    ASSERT_EQ(driver.cache().size(), 5u);
    for (const auto& [topic, messages] : driver.cache()) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(messages.size(), 50u);
    }
    const auto info = texts(m_log.snapshot(), vorn::VORN_LOG_INFO);
    EXPECT_THAT(info, ::testing::Contains("Starting to processs messages in files: [ {md.json} ]"));
    EXPECT_THAT(info, ::testing::Contains("Starting Phase 1: processing all data from file."));
    EXPECT_THAT(info, ::testing::Contains("Done with Phase 1."));
}

TEST_F(ReplayDriverTest, shouldFailPhase1ForMissingDataFilesAnEmptyCacheOrUnusableSizes)
{
    // Holds only whitespace lines, so the file exists but yields no topic. The last three cases
    // reuse it with sizes outside the accepted range (0 threads, 400 threads, a batch of 0), and
    // the size check's message must come first, ahead of any data error. Only a prefix of each
    // message is matched.
    m_dir.write("data/blank.json", "\n \n");
    struct Phase1Case {
        const char* name;
        std::vector<std::string> files;
        size_t threads;
        size_t queue_size;
        std::string error;
    };
    const std::vector<Phase1Case> cases = {
        {"a data file not found", {"absent.json"}, 2, 10,
         "Failure to start: check inputs files for correct path"},
        {"only blank lines", {"blank.json"}, 2, 10,
         "Cache with # topics 0 may be currently invalid. Reason:"},
        {"no filter thread", {"blank.json"}, 0, 10, "Failure to start: Phase 1 needs 1 to"},
        {"too many filter threads", {"blank.json"}, 400, 10,
         "Failure to start: Phase 1 needs 1 to"},
        {"an empty batch size", {"blank.json"}, 1, 0, "Failure to start: Phase 1 needs 1 to"},
    };
    for (const Phase1Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramArguments a = arguments(250000, {5001});
        a.m_file_path = c.files;
        a.m_threads = c.threads;
        a.m_queue_size = c.queue_size;
        ProgramDriver driver(a);
        ASSERT_TRUE(driver.set_up_resources());
        // Clearing after set_up_resources makes errors.back() a Phase 1 message rather than a
        // set-up one.
        m_log.clear();
        EXPECT_FALSE(process(driver));
        const auto errors = texts(m_log.snapshot(), vorn::VORN_LOG_ERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_THAT(errors.back(), ::testing::StartsWith(c.error));
        EXPECT_TRUE(driver.cache().empty());
    }
}

TEST_F(ReplayDriverTest, shouldCountPublishersBySpeedPortsAndCachedTopics)
{
    struct CountCase {
        uint32_t speed;
        std::vector<uint16_t> ports;
        int topics;
        uint8_t publishers;
        std::vector<std::string> warnings;
    };
    // Each publisher is counted at 250000 msgs/sec, so the needed count is speed / 250000: 1000000
    // needs 4, 750000 needs 3, 500000 needs 2. That count is capped by the ports given (4 needed,
    // 2 ports gives 2) and then by the cached topics (2 topics gives 2). Surplus ports only warn;
    // the count is not raised to use them.
    const std::vector<CountCase> cases = {
        {1000000, {5001, 5002}, 3, 2,
         {"4 publisher ports are required to reach speed of 1000000 msgs/speed -- only 2 "
          "given."}},
        {250000, {5001, 5002, 5003}, 3, 1, {"3 publisher ports given, expected only 1"}},
        {500000, {5001, 5002}, 1, 1,
         {"Only 1 tickers are present in cache -- forcing number of publisher ports to 1"}},
        {750000, {5001, 5002, 5003, 5004}, 2, 2,
         {"4 publisher ports given, expected only 3",
          "Only 2 tickers are present in cache -- forcing number of publisher ports to 2"}},
        {500000, {5001, 5002}, 5, 2, {}},
        {1000000, {5001, 5002, 5003, 5004}, 4, 4, {}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " with " + std::to_string(c.ports.size()) +
                     " ports and " + std::to_string(c.topics) + " topics");
        // 20 records over at most 5 topics give every topic at least one line, so the cache size
        // equals c.topics. The file is rewritten in each case.
        m_dir.write("data/md.json", records(20, c.topics));
        ProgramDriver driver(arguments(c.speed, c.ports));
        ASSERT_TRUE(driver.set_up_resources());
        ASSERT_TRUE(process(driver));
        ASSERT_EQ(driver.cache().size(), static_cast<size_t>(c.topics));
        // Clearing after Phase 1 leaves only calculate_publishers' output: the warnings and
        // exactly three INFO lines.
        m_log.clear();
        EXPECT_EQ(driver.calculate_publishers(), c.publishers);
        EXPECT_EQ(texts(m_log.snapshot(), vorn::VORN_LOG_WARN), c.warnings);
        EXPECT_THAT(texts(m_log.snapshot(), vorn::VORN_LOG_INFO),
                    ElementsAreArray({std::string(44, '-'), std::string("Starting Phase 2 prework"),
                                      "Max expected throughput is " +
                                          std::to_string(c.publishers * 250000) + " msgs/sec, " +
                                          std::to_string(c.publishers) +
                                          " publishers will be created"}));
    }
}

// The real program.

struct RunResult {
    // Stays -1 only when fork fails. Otherwise it holds the exit code, or 128 plus the signal
    // number for a killed child.
    int exit_status = -1;
    std::string err;
    std::string out;
};

// Whether the program has started Phase 2: its line is on standard error, or in the log file
// (any "*.log" of dir) when it logs to one.
bool streaming(const std::filesystem::path& dir, const std::string& err_path)
{
    // Checked on every poll of run_replay until the stop is sent. The log file's name is not known
    // here, so any ".log" entry is searched. With the error_code overload, a directory that cannot
    // be read ends the loop without throwing.
    const std::string line = "Starting Phase 2: streaming";
    if (read_file(err_path).find(line) != std::string::npos)
        return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".log" && read_file(entry.path()).find(line) != std::string::npos)
            return true;
    return false;
}

// Runs the program in dir with a deadline. Should the server go on streaming after its
// prework, it is asked to stop as an operator would.
RunResult run_replay(const std::filesystem::path& dir, const std::vector<std::string>& args)
{
    // Output goes to files rather than pipes, so the parent can poll them while the child runs and
    // read them whole after it ends, with no risk of a full pipe blocking the child.
    const std::string out_path = (dir / "stdout.txt").string();
    const std::string err_path = (dir / "stderr.txt").string();
    std::vector<std::string> words{REPLAY_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`. The child inherits a copy of the address space at
    // fork, so the pointers stay valid until execv.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The files are opened before chdir because out_path and err_path may be relative to the
        // parent's directory. Every failure, and a failing execv, leaves through _exit(127), so
        // the child never runs the test framework's exit handlers or flushes the parent's buffered
        // output twice.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    int status = 0;
    bool stop_sent = false;
    // Each poll reaps the child without blocking. While the child still runs and has begun
    // streaming, SIGTERM is sent once, guarded by stop_sent, and the loop keeps polling until the
    // child exits.
    const bool ended = replay_test::wait_until(
        [&] {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return true;
            if (!stop_sent && streaming(dir, err_path)) {
                kill(pid, SIGTERM);
                stop_sent = true;
            }
            return false;
        },
        60s);
    if (!ended) {
        // The blocking waitpid after SIGKILL reaps the child and fills status, so exit_status
        // becomes 128 + 9 = 137.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end";
    }
    // For example, exit(1) gives 1, and death by an unhandled SIGTERM gives 128 + 15 = 143.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = read_file(err_path);
    result.out = read_file(out_path);
    return result;
}

// A log line of the default form "LEVEL[time stamp] file:line text", the level padded to five
// characters; false for any other line.
bool parse_log_line(const std::string& line, std::string& level, std::string& text)
{
    // The level fills columns 0 to 4 and '[' sits at index 5. For "INFO [t] main.cpp:10 Done",
    // stamp_end points at "] ", source_end at the space after "main.cpp:10", and the result is
    // level "INFO" and text "Done". Lines of any other shape, such as program output without a
    // prefix, return false.
    if (line.size() < 6 || line[5] != '[')
        return false;
    const size_t stamp_end = line.find("] ", 6);
    if (stamp_end == std::string::npos)
        return false;
    const size_t source_end = line.find(' ', stamp_end + 2);
    if (source_end == std::string::npos)
        return false;
    level = line.substr(0, 5);
    // Trailing padding is trimmed. A level of five spaces becomes empty, since npos + 1 wraps to
    // 0.
    level.erase(level.find_last_not_of(' ') + 1);
    text = line.substr(source_end + 1);
    return true;
}

// Every log line of the output as "LEVEL text", in order.
std::vector<std::string> log_lines(const std::string& output)
{
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string level;
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (parse_log_line(line, level, text))
            out.push_back(level + " " + text);
    return out;
}

// The text of every log line of a level ("INFO", "ERROR", ...), in order.
std::vector<std::string> logged(const std::string& output, const std::string& level)
{
    std::vector<std::string> out;
    for (const std::string& line : log_lines(output))
        if (line.compare(0, level.size() + 1, level + " ") == 0)
            out.push_back(line.substr(level.size() + 1));
    return out;
}

// The data holds 120 records over T0..T2 (40 each) plus one T1 record with a TRADE_DATETIME,
// giving 40, 41 and 40. The ports come from free_port in member initialisers, so they differ
// between tests. The child sets its own working directory, so this fixture leaves the test's own
// unchanged.
class ReplayProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir.write("etc/fields.txt", FIELD_MAP);
        m_dir.write("etc/white.xml", WHITE_LIST);
        m_dir.write("data/md.json",
                    records(120, 3) + record("T1", 999, R"(,"TRADE_DATETIME":"Tue Mar 10 14:30:00 2026")"));
    }

    // Every required option, then the case's own.
    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const
    {
        // The value of -f sits at index 5, which the later tests overwrite, and a second file goes
        // in at index 6. -p takes both publisher ports, and -q 7 sets the batch size that line
        // counting has to span.
        std::vector<std::string> a = {"-m", "fields.txt", "-w", "white.xml", "-f", "md.json",
                                      "-s", "500000", "-c", std::to_string(m_control), "-p",
                                      std::to_string(m_pub1), std::to_string(m_pub2), "-t", "2",
                                      "-q", "7"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    TempDir m_dir;
    uint16_t m_control = free_port();
    uint16_t m_pub1 = free_port();
    uint16_t m_pub2 = free_port();
};

TEST_F(ReplayProgramTest, shouldRunThroughPhase1AndReportTheCache)
{
    const RunResult r = run_replay(m_dir.path(), args());
    // Exit status 0 follows the SIGTERM that run_replay sends once streaming starts. All logging
    // goes to standard error, so standard output stays empty.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto info = logged(r.err, "INFO");
    const auto at = [&](const std::string& text) {
        // Returns the index of the first equal line, or info.size() when the line is absent, which
        // the ASSERT_LT below turns into a failure.
        return std::find(info.begin(), info.end(), text) - info.begin();
    };
    // In this order, with other lines between them.
    const std::vector<std::string> milestones = {
        "Korvane ",
        "Publisher/Mkdt Channel Port : [ {" + std::to_string(std::min(m_pub1, m_pub2)) + "}, {" +
            std::to_string(std::max(m_pub1, m_pub2)) + "} ]",
        "Successfully found and read field map ./etc/fields.txt",
        "Loaded 3 fields from whitelist file ./etc/white.xml",
        "Starting to processs messages in files: [ {md.json} ]",
        "Starting Phase 1: processing all data from file.",
        "Calculated date 20260310 time 143000000",
        "Done with Phase 1.",
        "Starting Phase 2 prework",
        "Max expected throughput is 500000 msgs/sec, 2 publishers will be created",
        "Final state of cache: ",
        "tickers: 3",
        "Destroying resources.",
        "Exiting Application.",
    };
    // Starting at -1 lets the first milestone sit at index 0. Each later one must come strictly
    // after the one before it.
    long previous = -1;
    for (const std::string& m : milestones) {
        SCOPED_TRACE(m);
        const long pos = at(m);
        ASSERT_LT(pos, static_cast<long>(info.size())) << r.err;
        EXPECT_GT(pos, previous);
        previous = pos;
    }
    EXPECT_EQ(info.back(), "Exiting Application.");
    // Cache report lines read PRODUCT|SECURITY_TYPE|ISO_CODE|symbol|:count. T1's 41 includes the
    // record carrying TRADE_DATETIME.
    EXPECT_THAT(info, ::testing::Contains("1|EQ|US|T0|:40"));
    EXPECT_THAT(info, ::testing::Contains("1|EQ|US|T1|:41"));
    EXPECT_THAT(info, ::testing::Contains("1|EQ|US|T2|:40"));
    EXPECT_TRUE(logged(r.err, "ERROR").empty()) << r.err;
    EXPECT_TRUE(logged(r.err, "WARN").empty()) << r.err;
}

// banner is false where start-up stops before the banner is logged (log file, port clash), and
// destructor is false for the PANIC cases, which end without the closing lines.
struct FailureCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> replace; // option, its value instead
    std::vector<std::string> extra;        // options added after the valid ones
    std::vector<std::pair<std::string, std::string>> files; // written before the run
    std::vector<std::string> lines;        // log lines "LEVEL text" expected in this order
    bool banner;                           // the banner comes before them
    bool destructor;                       // the driver's closing lines come last
};

TEST_F(ReplayProgramTest, shouldEndWithStatus1AndItsReasonForEachStartUpFailure)
{
    // PUB1, LOW and HIGH stand for ports chosen at run time and are substituted by `fill` before
    // options and lines are compared.
    const std::vector<FailureCase> cases = {
        {"field map not found",
         {{"-m", "absent.txt"}},
         {},
         {},
         {"ERROR Unable to find field map at absent.txt",
          "ERROR Failure to start: check field map file for correct path"},
         true,
         true},
        {"field map without the sequence number",
         {{"-m", "short.txt"}},
         {},
         {{"etc/short.txt", "VENDOR_SYMBOL 2 STRING\nISO_CODE 3 STRING\nSECURITY_TYPE 4 STRING\n"
                            "PRODUCT 5 INT\n"}},
         {"ERROR Field map ./etc/short.txt has no field QVD_SEQ_NUM",
          "ERROR Ensure field map contains at least the following fields [ {ISO_CODE}, "
          "{PRODUCT}, {QVD_SEQ_NUM}, {SECURITY_TYPE}, {VENDOR_SYMBOL} ]",
          "ERROR Failure to start: check field map file for correct path"},
         true,
         true},
        {"sequence number field not of type INT",
         {{"-m", "wide.txt"}},
         {},
         {{"etc/wide.txt", "VENDOR_SYMBOL 2 STRING\nISO_CODE 3 STRING\nSECURITY_TYPE 4 STRING\n"
                           "PRODUCT 5 INT\nQVD_SEQ_NUM 6 INT64\nLAST_PRICE 30 DOUBLE\n"
                           "TRADE_DATETIME 37 DATETIME\n"}},
         {"ERROR Field QVD_SEQ_NUM (id 6) of the field map has type INT64; the sequence number "
          "of streamed messages needs type INT"},
         true,
         true},
        {"white list not found",
         {{"-w", "absent.xml"}},
         {},
         {},
         {"ERROR Whitelist file absent.xml can not be empty/invalid",
          "ERROR Failure to start: check white list file for correct path"},
         true,
         true},
        {"white list without its definition",
         {{"-w", "nodef.xml"}},
         {},
         {{"etc/nodef.xml", "<W/>"}},
         {"ERROR White list file missing FieldDefinition tag",
          "ERROR Failure to start: check white list file for correct path"},
         true,
         true},
        {"white list that is not XML",
         {{"-w", "bad.xml"}},
         {},
         {{"etc/bad.xml", "<W><FieldDefinition>"}},
         {"PANIC Failed to load whitelist file: bad.xml"},
         true,
         false},
        {"white-listed id without a field",
         {{"-w", "unknown.xml"}},
         {},
         {{"etc/unknown.xml", "<W><FieldDefinition><Entry><Code>31</Code></Entry>"
                              "</FieldDefinition></W>"}},
         {"ERROR Unable to find id 31 specified in whitelist in fieldmap"},
         true,
         true},
        {"data file not found",
         {{"-f", "absent.json"}},
         {},
         {},
         {"ERROR Data file absent.json cannot be empty/invalid",
          "ERROR Invalid path to file or empty file given absent.json",
          "ERROR Unable to configure absent.json with replay 1",
          "ERROR Failure to start: check inputs files for correct path"},
         true,
         true},
        {"data files of blank lines only",
         {{"-f", "blank.json"}},
         {},
         {{"data/blank.json", "\n\n"}},
         {"INFO Starting Phase 1: processing all data from file.",
          "ERROR Cache with # topics 0 may be currently invalid. Reason:"},
         true,
         true},
        {"a line that does not convert",
         {{"-f", "broken.json"}, {"-t", "1"}},
         {},
         {{"data/broken.json", records(40, 2) + "{\"PRODUCT\":\"1\"\n" + records(40, 2)}},
         {"ERROR Received invalid json: {\"PRODUCT\":\"1\" [data file ./data/broken.json, line 41]",
          "PANIC Filter 0: Unable to convert and publish data from file, ending process now"},
         true,
         false},
        {"a log file that cannot be opened",
         {},
         {"-L", "-n", "no/such/dir/replay.log"},
         {},
         {"INFO Opening log file: no/such/dir/replay.log",
          "ERROR Unable to open log file no/such/dir/replay.log, error: 2"},
         false,
         true},
        {"the control port among the publisher ports",
         {{"-c", "PUB1"}},
         {},
         {},
         {"ERROR Control Channel Port PUB1 cannot be the same as Publisher Ports [ {LOW}, {HIGH} ]"},
         false,
         true},
    };
    const std::string pub1 = std::to_string(m_pub1);
    // Replaces every occurrence of each name. The search restarts from the beginning each time,
    // and the replacement digits never contain a name, so the loop ends.
    const auto fill = [&](std::string text) {
        const std::pair<const char*, std::string> names[] = {
            {"PUB1", pub1},
            {"LOW", std::to_string(std::min(m_pub1, m_pub2))},
            {"HIGH", std::to_string(std::max(m_pub1, m_pub2))}};
        for (const auto& [name, value] : names)
            for (size_t p; (p = text.find(name)) != std::string::npos;)
                text.replace(p, std::strlen(name), value);
        return text;
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Files stay in m_dir for later cases, but each case reads its own file names.
        for (const auto& [path, content] : c.files)
            m_dir.write(path, content);
        std::vector<std::string> a = args(c.extra);
        for (const auto& [option, value] : c.replace)
            *(std::find(a.begin(), a.end(), option) + 1) = fill(value);

        const RunResult r = run_replay(m_dir.path(), a);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        const std::vector<std::string> all = log_lines(r.err);
        // pos moves past each match, so the expected lines must appear in the given order, with
        // any other lines allowed between them.
        size_t pos = 0;
        for (const std::string& expected : c.lines) {
            const std::string want = fill(expected);
            const auto it = std::find(all.begin() + static_cast<long>(pos), all.end(), want);
            ASSERT_NE(it, all.end()) << want << "\n" << r.err;
            pos = static_cast<size_t>(it - all.begin()) + 1;
        }
        // The banner counts as present when its second line appears anywhere in the log.
        const bool banner = std::find(all.begin(), all.end(), "INFO Korvane ") != all.end();
        EXPECT_EQ(banner, c.banner);
        if (c.destructor) {
            // The closing lines must come after the last expected failure line, with "Exiting
            // Application." as the very last log line.
            const auto it = std::find(all.begin() + static_cast<long>(pos), all.end(),
                                      "INFO Destroying resources.");
            EXPECT_NE(it, all.end());
            EXPECT_EQ(all.back(), "INFO Exiting Application.");
        } else {
            EXPECT_THAT(r.err, Not(HasSubstr("Exiting Application.")));
        }
    }
}

TEST_F(ReplayProgramTest, shouldCostOnlyTheFieldForADateTimeOutsideTheYearRange)
{
    // Ten records before and ten after the bad one put T0 at 5 + 5 + 1 = 11. The run still exits 0
    // because only the date field is dropped: one ERROR for the conversion and one WARN for the
    // field, and the record stays cached.
    m_dir.write("data/old.json",
                records(10, 2) + record("T0", 50, R"(,"TRADE_DATETIME":"Sun Mar 07 09:30:05 1897")") +
                    records(10, 2));
    std::vector<std::string> a = args();
    // Index 5 is the value of -f.
    a[5] = "old.json";
    const RunResult r = run_replay(m_dir.path(), a);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(logged(r.err, "ERROR"),
                ElementsAreArray({std::string("Error converting TRADE_DATETIME with value Sun Mar "
                                              "07 09:30:05 1897 to typeid 20: Invalid year. "
                                              "Must be between 1900 and 2155")}));
    EXPECT_THAT(logged(r.err, "WARN"),
                ElementsAreArray({std::string("Unable to add TRADE_DATETIME to md_message")}));
    EXPECT_THAT(logged(r.err, "INFO"), ::testing::Contains("1|EQ|US|T0|:11"));
}

TEST_F(ReplayProgramTest, shouldKeepTheReasonOfAPanicInTheLogFile)
{
    m_dir.write("data/broken.json", records(30, 2) + "[1]\n" + records(30, 2));
    std::vector<std::string> a = args({"-L", "-n", "run.log"});
    a[5] = "broken.json";
    const RunResult r = run_replay(m_dir.path(), a);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const auto lines = log_lines(read_file(m_dir.path() / "run.log") + r.err);
    EXPECT_THAT(lines, ::testing::Contains(
                           "ERROR Unable to build topic with [1] [data file ./data/broken.json, "
                           "line 31]"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "PANIC Filter [01]: Unable to convert and publish data from file, "
                           "ending process now")));
}

TEST_F(ReplayProgramTest, shouldNameTheDataFileAndLineOfARecordThatDoesNotConvert)
{
    // The prefix {"PRODUCT":" is 12 bytes, so the line is 5012 bytes, and the error quotes only
    // its first 300 before "... (5012 bytes)".
    const std::string unclosed = R"({"PRODUCT":")" + std::string(5000, 'x');
    struct Case {
        const char* name;
        std::string first;  // data/first.json
        std::string second; // data/second.json, read after it
        std::string error;  // the one ERROR line
    };
    // Batches of 7 lines (-q 7) over two Filters: the lines are counted across batches, runs
    // and files, blank ones and those ending in a carriage return included.
    const std::vector<Case> cases = {
        {"invalid JSON, the first line of the first file",
         "{\"PRODUCT\":\"1\"\n" + records(3, 2),
         records(3, 2),
         R"(Received invalid json: {"PRODUCT":"1" [data file ./data/first.json, line 1])"},
        {"invalid JSON in the second file, after blank lines",
         records(5, 2),
         records(3, 2) + "\n \t\n\r\n" + records(2, 2) + "{\"PRODUCT\":\"1\"\r\n" +
             records(3, 2),
         R"(Received invalid json: {"PRODUCT":"1" [data file ./data/second.json, line 9])"},
        {"a record without a topic, many batches in",
         records(300, 3) + "\n[1]\n" + records(3, 2),
         records(3, 2),
         "Unable to build topic with [1] [data file ./data/first.json, line 302]"},
        {"a long line, quoted in part",
         records(20, 2) + unclosed + "\n" + records(3, 2),
         records(3, 2),
         "Received invalid json: " + unclosed.substr(0, 300) +
             "... (5012 bytes) [data file ./data/first.json, line 21]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.write("data/first.json", c.first);
        m_dir.write("data/second.json", c.second);
        std::vector<std::string> a = args();
        a[5] = "first.json";
        // Inserted after first.json, so -f takes both files and reads them in that order.
        a.insert(a.begin() + 6, "second.json");
        const RunResult r = run_replay(m_dir.path(), a);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_THAT(logged(r.err, "ERROR"), ElementsAreArray({c.error})) << r.err;
        EXPECT_THAT(logged(r.err, "PANIC"),
                    ElementsAreArray({::testing::MatchesRegex(
                        "Filter [01]: Unable to convert and publish data from file, ending "
                        "process now")}));
    }
}

TEST_F(ReplayProgramTest, shouldWriteTheLogToItsFileAndCloseItLast)
{
    // The banner and the closing line go to run.log. "Opening log file" appears on standard error,
    // and so does "Exiting Application.", which must be the last INFO line there, after the file
    // has been closed.
    const RunResult r = run_replay(m_dir.path(), args({"-L", "-n", "run.log"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string file = read_file(m_dir.path() / "run.log");
    const auto in_file = logged(file, "INFO");
    EXPECT_THAT(in_file, ::testing::Contains("Log File Name               : run.log"));
    EXPECT_THAT(in_file, ::testing::Contains("Append to Log File          : false"));
    EXPECT_THAT(in_file, ::testing::Contains("Closing log file: run.log"));
    EXPECT_THAT(logged(r.err, "INFO"), ::testing::Contains("Opening log file: run.log"));
    EXPECT_EQ(logged(r.err, "INFO").back(), "Exiting Application.");
}

} // namespace
