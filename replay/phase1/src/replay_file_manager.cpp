/*
 * Opens every given data file up front and walks their lines in order through an iterator,
 * repeating the whole list for a set number of passes or without end. set_files builds the
 * complete list before it replaces the held one, so one bad path leaves the earlier list and
 * replay count as they were. The iterator keeps a file position and a pass count. Each line taken
 * calls advance, which leaves a file once it reports its end and, after the last file, either
 * parks at the end position or rewinds every file through restart. begin rewinds every file before
 * it starts.
 */
#include "replay_file_manager.h"

#include <vorn_log.h>
#include <vorn_os_utils.h>

#include <sstream>

namespace replay {

bool ReplayFileManager::set_files(const std::vector<std::string>& file_paths, size_t replay)
{
    if (file_paths.empty()) {
        VORN_ERROR("List of files to play is empty");
        return false;
    }
    FileList files;
    files.reserve(file_paths.size());
    for (const std::string& path : file_paths) {
        ReplayFile file;
        if (!file.set_file_path(path.c_str())) {
            VORN_ERROR("Unable to configure " << path << " with replay " << replay);
            return false;
        }
        files.push_back(std::move(file));
    }
    // Swapped in only once every path has opened.
    m_files = std::move(files);
    m_replay = replay;
    VORN_INFO("Successfully found all data files: "
              << [&] {
                     std::ostringstream os;
                     vorn::print_container(os, file_paths);
                     return os.str();
                 }());
    return true;
}

bool ReplayFileManager::restart()
{
    for (ReplayFile& file : m_files) {
        if (!file.begin()) {
            VORN_ERROR("Unable to restart file " << file.get_file_name() << "to beginning");
            return false;
        }
    }
    return true;
}

ReplayFileManager::iterator ReplayFileManager::begin()
{
    if (!restart())
        return end();
    return iterator(0, this);
}

ReplayFileManager::iterator ReplayFileManager::end()
{
    return iterator(m_files.size(), this);
}

bool ReplayFileManager::iterator::next(std::string& line)
{
    FileLine record;
    if (!next(record))
        return false;
    line.assign(record.data, record.size);
    return true;
}

bool ReplayFileManager::iterator::next(FileLine& line)
{
    // The end position indexes past the list, so it yields nothing.
    if (m_pos >= m_file_manager->m_files.size())
        return false;
    const bool res = m_file_manager->m_files[m_pos].next_line(line);
    // Called even when the file gave no line, so a file that has run dry is left at once.
    advance();
    return res;
}

ReplayFileManager::iterator& ReplayFileManager::iterator::operator++()
{
    // advance indexes the current file, so it must not run at the end position.
    if (m_pos < m_file_manager->m_files.size())
        advance();
    return *this;
}

// Leaves the current file once it is read to its end; after the last file of a pass either
// ends the walk or rewinds every file for the next pass.
void ReplayFileManager::iterator::advance()
{
    FileList& files = m_file_manager->m_files;
    if (!files[m_pos].end())
        return;
    ++m_pos;
    if (m_pos < files.size())
        return;
    const size_t replay = m_file_manager->m_replay;
    // With a finite count, once the pass count goes past it, m_pos stays equal to the file count,
    // which compares as end().
    if (replay != REPLAY_INDEF) {
        ++m_iteration;
        if (m_iteration > replay)
            return;
    }
    // If a rewind fails, the position also stays past the last file, and the walk ends.
    if (m_file_manager->restart())
        m_pos = 0;
}

ReplayFile& ReplayFileManager::iterator::operator*() const
{
    return m_file_manager->m_files[m_pos];
}

ReplayFile* ReplayFileManager::iterator::operator->() const
{
    return &m_file_manager->m_files[m_pos];
}

} // namespace replay
