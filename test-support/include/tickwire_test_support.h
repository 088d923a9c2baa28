// Helpers that the tests of every module share: a private temporary directory, reading a whole
// file, listing what a directory holds, the process's resident set, and waiting on a condition
// with a deadline instead of a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tickwire_test {

// A directory of its own for each test, removed with everything in it at the end; tests run in
// parallel, so no two may share a fixed path.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tickwire-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // The full path of name inside the directory; the file need not exist.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

    // Writes content to the relative path, making its directories; returns the full path.
    std::string write(const std::string& relative, const std::string& content) const
    {
        const std::filesystem::path file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::filesystem::path m_path;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The number on the line of this process's /proc/self/status that begins with `key` ("VmRSS:",
// "Threads:"): the kernel's own figure, read in one go.
inline long self_status_number(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    ADD_FAILURE() << "no " << key << " in /proc/self/status";
    return 0;
}

// The resident set of this process, in kB.
inline long resident_kb()
{
    return self_status_number("VmRSS:");
}

// The text with each newline written as "\n".
inline std::string one_line(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Everything under dir, one entry a line in name order, so that a test can tell what an operation
// moved, replaced or removed: "name/" for a directory, "name -> target" for a symbolic link
// (never followed), "name |" for a FIFO, "name: content" for a regular file (its newlines written
// as "\n", so that every entry is one line), "name ?" otherwise.
inline std::string tree(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> lines; // by name
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.lexically_relative(dir).string();
        std::error_code entry_ec;
        const fs::file_status st = it->symlink_status(entry_ec);
        if (fs::is_symlink(st))
            lines[name] = name + " -> " + fs::read_symlink(p, entry_ec).string();
        else if (fs::is_directory(st))
            lines[name] = name + "/";
        else if (fs::is_fifo(st))
            lines[name] = name + " |";
        else if (fs::is_regular_file(st))
            lines[name] = name + ": " + one_line(read_file(p));
        else
            lines[name] = name + " ?";
    }
    std::string out;
    for (const auto& [name, line] : lines)
        out += line + "\n";
    return out;
}

// Waits for cond with a deadline; true when it became true.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tickwire_test
