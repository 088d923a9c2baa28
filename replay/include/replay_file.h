// One recorded data file, read record by record.
#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>

namespace replay {

// A recorded data file holds one record per line. White space at either end of a line (a
// carriage return before the line feed too) is not part of the record, and blank lines are
// skipped.
class ReplayFile {
public:
    ReplayFile() = default;
    ReplayFile(ReplayFile&&) = default;
    ReplayFile& operator=(ReplayFile&&) = default;
    // An open stream has one reader.
    ReplayFile(const ReplayFile&) = delete;
    ReplayFile& operator=(const ReplayFile&) = delete;

    // Finds the file as a data file and opens it; an empty file, and anything but a regular
    // file (a FIFO, a device), is refused. Allowed once per object: a second call fails and
    // keeps the first file.
    bool set_file_path(const char* file_path);
    // Back to the first byte, with the stream's state cleared; false when no file is set.
    bool begin();
    // True when no file is open or the next read would meet the end of the file.
    bool end();
    // The next non-blank line, trimmed, into line. False, with line untouched, when the file
    // holds no further non-blank line or cannot be read. A line longer than
    // startup_options::MAX_LINE_BYTES ends the process with a PANIC line that names the file
    // and the line's number.
    bool get_line(std::string& line);
    // The path under which the file was found; empty until set_file_path succeeds.
    const char* get_file_name() const { return m_file_path.c_str(); }

private:
    // The stream's buffer: a recording is read through from start to end, so a large buffer
    // saves a read call per few lines. Its own allocation, so that moving the file keeps the
    // stream's pointer to it valid.
    static constexpr size_t READ_BUFFER = 256 * 1024;
    std::unique_ptr<char[]> m_read_buffer;
    std::string m_file_path;
    std::ifstream m_file;
    // The line read last, kept from line to line so that reading one costs no allocation.
    std::string m_text;
    // Lines read since the file was opened or rewound, blank ones included: the number of the
    // line read last, for the refusal of one that is too long.
    size_t m_line_number = 0;
};

} // namespace replay
