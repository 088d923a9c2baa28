// One recorded data file, read record by record.
#pragma once

#include "read_block.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace replay {

// White space around a record is not part of it: that of the C locale, space, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr bool is_record_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline std::string_view trimmed_record(std::string_view text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_record_space(text[first]))
        ++first;
    while (last > first && is_record_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// A record as read, trimmed, where it lies in the block it was read into: valid while that
// block is held. file and line_number say where it lies in the data file, so that a record
// that does not convert can be named; file is valid while the ReplayFile lives unmoved.
struct FileLine {
    ReadBlock* block = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    const char* file = nullptr;
    size_t line_number = 0; // from 1, blank lines counted
};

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
    // The same, without a copy: the record where it was read. The file holds its block until
    // it has returned records of two other blocks since: a caller that keeps records until
    // one of another block comes need not hold their block.
    bool next_line(FileLine& line);
    // The path under which the file was found; empty until set_file_path succeeds.
    const char* get_file_name() const { return m_file_path.c_str(); }

private:
    struct Release {
        void operator()(ReadBlock* block) const { block->release(); }
    };

    // Reads more of the file after the bytes not yet taken, into the block in hand while it
    // has room, else into a new one that the bytes not yet taken move to. False at the end of
    // the file.
    bool read_more();
    // Ends the process: the line of that number is longer than the bound.
    [[noreturn]] void refuse_long_line(size_t line_number) const;

    std::string m_file_path;
    std::ifstream m_file;
    // The block read into: bytes up to m_filled are read, those from m_taken on are not yet
    // taken as lines. The file reads in blocks of its own rather than through the stream's
    // buffer, so that its lines go to the Filters where they were read.
    std::unique_ptr<ReadBlock, Release> m_block;
    // The blocks of the records returned last, the latest block first, held for the records
    // that a caller may still keep.
    std::unique_ptr<ReadBlock, Release> m_returned[2];
    size_t m_taken = 0;
    size_t m_filled = 0;
    // Where the block's first byte lies in the file; below 0 when the block holds bytes of
    // the pass before.
    int64_t m_block_offset = 0;
    // Lines read since the file was opened or rewound, blank ones included: the number of the
    // line read last, for the refusal of one that is too long and for FileLine.
    size_t m_line_number = 0;
};

} // namespace replay
