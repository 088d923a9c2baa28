// The list of recorded data files, walked line by line, pass after pass.
#pragma once

#include "replay_file.h"

#include <cstddef>
#include <string>
#include <vector>

namespace replay {

class ReplayFileManager {
public:
    using FileList = std::vector<ReplayFile>;
    // A replay count of this many passes means: without end.
    static constexpr size_t REPLAY_INDEF = 0;

    // Walks every line of every file in list order, then starts the next pass. The walk
    // reaches end() in the same step that reads the last line of the last pass. Valid while
    // its manager lives and its file list is not replaced.
    class iterator {
    public:
        // The next line of the walk into line; false (line untouched) when the current file
        // held no further line, in which case the walk has still moved on.
        bool next(std::string& line);
        // The same, the line where it was read.
        bool next(FileLine& line);
        // Moves on as next() does after a read, without reading.
        iterator& operator++();
        // The current file; not to be used at end().
        ReplayFile& operator*() const;
        ReplayFile* operator->() const;
        // The number of the current pass, from 1; stays 1 with REPLAY_INDEF.
        size_t get_iteration() const { return m_iteration; }

        // Equal at the same position of the same manager, whatever the pass.
        bool operator==(const iterator& other) const
        {
            return m_pos == other.m_pos && m_file_manager == other.m_file_manager;
        }
        bool operator!=(const iterator& other) const { return !(*this == other); }

    private:
        friend class ReplayFileManager;
        iterator(size_t pos, ReplayFileManager* manager) : m_pos(pos), m_file_manager(manager) {}
        void advance();

        size_t m_pos;
        // Not const: reading a line moves the file's stream.
        ReplayFileManager* m_file_manager;
        size_t m_iteration = 1;
    };

    // Sets up every file of file_paths, in order, and the number of passes. On failure the
    // manager keeps what it had.
    bool set_files(const std::vector<std::string>& file_paths, size_t replay);

    // At the first line of the first file, after rewinding every file; equal to end() when a
    // file cannot be rewound.
    iterator begin();
    iterator end();

    const FileList& get_files() const { return m_files; }
    size_t get_replay() const { return m_replay; }

private:
    // Rewinds every file in order; false at the first that cannot be rewound.
    bool restart();

    FileList m_files;
    size_t m_replay = 0;
};

} // namespace replay
