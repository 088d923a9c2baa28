// A test of the consumer in a working directory of its own (the consumer reads ./etc and
// ./endpoints_override.cfg), with the library's log lines collected in LogLines.
#pragma once

#include "tickwire/FEConsumer.h"

#include "ConsumerTestSinks.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class ConsumerDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the logger off the host's log-control bus while a test opens a log.
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
        char buffer[4096];
        ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
        m_previous_dir = buffer;
        ASSERT_EQ(0, chdir(m_dir.path().c_str()));
        LogLines::clear();
        Korvane::Datafeed::FEConsumer::set_logging_callback(&LogLines::on_records);
    }

    void TearDown() override
    {
        Korvane::Datafeed::FEConsumer::set_logging_callback(nullptr);
        EXPECT_EQ(0, chdir(m_previous_dir.c_str()));
    }

    tickwire_test::TempDir m_dir;
    std::string m_previous_dir;
};

// What may lie where the consumer expects a small local file (./etc/tickwire.cfg,
// ./endpoints_override.cfg), none of which it must read: opening a FIFO for reading waits for a
// writer, /dev/zero never ends, and a large file would be read whole.
struct HostileFile {
    const char* kind;
    std::function<bool(const std::string& path)> make;
    const char* why; // the end of the ERROR line that refuses it
};

inline std::vector<HostileFile> hostile_files()
{
    return {
        {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, "not a regular file"},
        {"link to /dev/zero", [](const std::string& path) { return symlink("/dev/zero", path.c_str()) == 0; },
         "not a regular file"},
        // Sparse: it costs no disk, but a reader gets 256 MB of zero bytes.
        {"256 MB file",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             const bool made = fd >= 0 && ftruncate(fd, 256L * 1024 * 1024) == 0;
             if (fd >= 0)
                 close(fd);
             return made;
         },
         "larger than 65536 bytes"},
        {"directory", [](const std::string& path) { return std::filesystem::create_directory(path); },
         "not a regular file"},
    };
}

// Lets a reader that waits in the open of a FIFO go on (it then reads an empty file), so that a
// test of a consumer that does wait there fails instead of hanging.
inline void release_fifo_reader(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
}
