// Helpers of the replay server's tests: the shared temporary directory, log sink and deadline
// wait under the names the tests use, and making a directory the working directory.
#pragma once

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <filesystem>

namespace replay_test {

using tickwire_test::LogLine;
using tickwire_test::LogRecorder;
using tickwire_test::TempDir;
using tickwire_test::read_file;
using tickwire_test::wait_until;

// Makes a directory the working directory for the life of the object. Only for tests that run
// in a process of their own (ctest runs every case so).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory()
    {
        std::error_code ec;
        std::filesystem::current_path(m_previous, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

} // namespace replay_test
