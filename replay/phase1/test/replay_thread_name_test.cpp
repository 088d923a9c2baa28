// Thread names: the system takes at most 15 characters, so the threads whose channel names are
// longer name themselves.
#include "constants.h"
#include "file_market_data_channel_handler.h"
#include "qmx_tools.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Reads each thread's name from /proc/self/task/<id>/comm; a thread that ends between the listing
// and the read yields no line and is left out.
std::set<std::string> thread_names()
{
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.insert(name);
    }
    return names;
}

bool has_thread_named(const std::string& name)
{
    // Polls every 10 ms for up to 20 seconds, because the thread gives itself its name after it
    // starts, which may be later than start() returning.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (thread_names().count(name) != 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ReplayThreadName, shouldNameTheCollectorThreadWithinFifteenCharacters)
{
    const std::string& name = startup_options::FILE_MKDT_THREAD_NAME;
    // Fails here, before any thread starts, if the constant is longer than the 15 characters the
    // system allows a thread name.
    ASSERT_LE(name.size(), 15u);
    auto context = std::make_shared<zmq::context_t>(0, 1023);
    replay::Cache cache;
    replay::FileMarketDataChannelHandler collector(
        startup_options::FILE_MKDT_CH_NAME, context, qmx_tools::unique_ipc_address("inproc://"),
        qmx_tools::unique_ipc_address("inproc://"), qmx_tools::unique_ipc_address("inproc://"),
        cache, 100, 10);
    collector.start();
    EXPECT_TRUE(has_thread_named(name));
    collector.stop();
}

} // namespace
