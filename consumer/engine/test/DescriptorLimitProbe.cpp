// An application that runs short of descriptors, run by descriptor_limit_test in a process of
// its own, since the limit it lowers holds for the whole process. It uses the public interface
// only and writes one line on standard output saying what happened:
//
//     descriptor_limit_probe build <limit> <workers> <live|replay>
//         lowers the soft RLIMIT_NOFILE to <limit> and builds a consumer:
//         "built ..." or "refused ..." (std::runtime_error), with whether a PANIC record was
//         logged and the descriptors and threads of the process before and after
//     descriptor_limit_probe register <workers>
//         builds a consumer, leaves fewer descriptors free than a callback's notification
//         descriptor needs, registers a callback, then registers it again with descriptors free:
//         "register <code> <fd> again <code>"
//     descriptor_limit_probe subscribe <control port>
//         connects a replay consumer to the server on that port of 127.0.0.1, then subscribes a
//         topic with fewer descriptors free than its subscriber channel needs, then again with
//         descriptors free: "subscribe <code> again <code>", or "connect <code>" when the
//         connect failed
//
// The process itself ending, with exit(1) or otherwise, is what the test looks for.

#include "tickwire/Error.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Korvane::Datafeed;

namespace {

std::mutex g_panic_mutex;
std::string g_panic_text;

// The records go nowhere but here: no log line needs a descriptor, and the PANIC records are the
// ones the test asks about.
void keep_panic_records(const LogMessage* records, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (records[i].get_level() != 5)
            continue;
        std::lock_guard lock(g_panic_mutex);
        if (!g_panic_text.empty())
            g_panic_text += " / ";
        g_panic_text += records[i].get_text();
    }
}

size_t entries(const char* directory)
{
    size_t n = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    // The directory's own descriptor was open while it was read.
    return std::string(directory) == "/proc/self/fd" ? n - 1 : n;
}

size_t open_descriptors() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

void set_soft_limit(rlim_t limit)
{
    rlimit current{};
    getrlimit(RLIMIT_NOFILE, &current);
    current.rlim_cur = limit;
    if (setrlimit(RLIMIT_NOFILE, &current) != 0) {
        std::perror("setrlimit");
        std::exit(20);
    }
}

rlim_t soft_limit()
{
    rlimit current{};
    getrlimit(RLIMIT_NOFILE, &current);
    return current.rlim_cur;
}

FEConsumerOptions options_for(int workers, const std::string& mode)
{
    FEConsumerOptions options;
    options.set_worker_count(workers);
    // Nothing listens there; the consumer is only built.
    if (mode == "replay")
        options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:1");
    return options;
}

// What a consumer that was refused must give back comes back as its constructor unwinds, but the
// counts are read within a deadline rather than once, so that a thread on its way out is not
// taken for one left behind. The deadline only bounds a count that never settles, so it leaves a
// loaded machine ample time (both counts together stay well within the test's wait for a probe).
template <typename Count>
size_t settled(Count count, size_t wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t now = count();
    while (now != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = count();
    }
    return now;
}

int build(rlim_t limit, int workers, const std::string& mode)
{
    const rlim_t original = soft_limit();
    const size_t fds_before = open_descriptors();
    const size_t threads_before = threads();
    std::string outcome;
    std::string what;
    set_soft_limit(limit);
    try {
        FEConsumer consumer(options_for(workers, mode));
        outcome = "built";
    } catch (const std::runtime_error& e) {
        outcome = "refused";
        what = e.what();
    } catch (const std::exception& e) {
        outcome = "other";
        what = e.what();
    }
    set_soft_limit(original);
    const size_t fds_after = settled(open_descriptors, fds_before);
    const size_t threads_after = settled(threads, threads_before);
    std::string panic;
    {
        std::lock_guard lock(g_panic_mutex);
        panic = g_panic_text;
    }
    std::printf("%s fds %zu %zu threads %zu %zu panic [%s] what [%s]\n", outcome.c_str(), fds_before, fds_after,
                threads_before, threads_after, panic.c_str(), what.c_str());
    return 0;
}

// Takes every free descriptor slot but two, under a limit just above what is open; closing the
// returned descriptors gives them back.
std::vector<int> leave_two_descriptors()
{
    set_soft_limit(static_cast<rlim_t>(open_descriptors() + 64));
    std::vector<int> filler;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    for (int i = 0; i < 2 && !filler.empty(); ++i) {
        close(filler.back());
        filler.pop_back();
    }
    return filler;
}

int register_short_of_descriptors(int workers)
{
    FEConsumer consumer(options_for(workers, "live"));
    // The notification descriptor is a loopback pair, which takes three while it is made.
    const std::vector<int> filler = leave_two_descriptors();
    int fd = -1;
    const Error refused = consumer.register_callback("", [](const std::string&, MD::MD_Message&, void*) {}, nullptr, fd);
    for (const int f : filler)
        close(f);
    int again_fd = -1;
    const Error again =
        consumer.register_callback("", [](const std::string&, MD::MD_Message&, void*) {}, nullptr, again_fd);
    std::printf("register %d %d again %d\n", refused.code(), fd, again.code());
    return 0;
}

int subscribe_short_of_descriptors(const std::string& control_port)
{
    FEConsumerOptions options;
    options.set_mode(FEConsumerOptions::REPLAY, "tcp://127.0.0.1:" + control_port);
    FEConsumer consumer(options);
    // Ample for the grant and the subscriber channel of the second subscribe under a sanitizer
    // on a loaded machine; only a subscribe that never completes waits it out.
    consumer.timeout_sec(60);
    int fd = -1;
    (void)consumer.register_callback("", [](const std::string&, MD::MD_Message&, void*) {}, nullptr, fd);
    const Error connected = consumer.connect();
    if (connected != Error::NoError) {
        std::printf("connect %d\n", connected.code());
        return 0;
    }
    // The subscriber channel of the granted port needs several sockets, each with a descriptor.
    const std::vector<int> filler = leave_two_descriptors();
    const Error refused = consumer.subscribe("1|EQ|US|ABC|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    for (const int f : filler)
        close(f);
    const Error again = consumer.subscribe("1|EQ|US|ABC|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    std::printf("subscribe %d again %d\n", refused.code(), again.code());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A sanitizer's runtime may start a thread of its own with the process's first: started
    // here, it is not counted as one the consumer left behind.
    std::thread([] {}).join();
    FEConsumer::set_logging_callback(&keep_panic_records);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "build" && argc == 5)
        return build(static_cast<rlim_t>(std::stoul(argv[2])), std::stoi(argv[3]), argv[4]);
    if (what == "register" && argc == 3)
        return register_short_of_descriptors(std::stoi(argv[2]));
    if (what == "subscribe" && argc == 3)
        return subscribe_short_of_descriptors(argv[2]);
    std::fprintf(stderr, "usage: %s build <limit> <workers> <live|replay> | register <workers> | subscribe <port>\n",
                 argv[0]);
    return 64;
}
