#include "replay_file.h"

#include "constants.h"
#include "file_resolver.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

namespace replay {
namespace {

// A read that leaves less room than this in its block goes to a new block instead: a read
// call costs much more than its bytes.
constexpr size_t MIN_READ = 16 * 1024;

} // namespace

bool ReplayFile::set_file_path(const char* file_path)
{
    if (!m_file_path.empty()) {
        VORN_ERROR("This object is already set to the file path " << m_file_path);
        return false;
    }
    const char* shown = file_path != nullptr ? file_path : "";
    std::string resolved;
    if (!FileResolver::resolve_file(resolved, file_path, FileResolver::DATA))
        VORN_ERROR("Data file " << shown << " cannot be empty/invalid");

    // Only a regular file has an end: a FIFO would block the open until a writer comes, and a
    // device such as /dev/zero never ends. Looked at before opening, so nothing blocks here.
    struct stat status {};
    if (!resolved.empty() && ::stat(resolved.c_str(), &status) == 0 &&
        !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        VORN_ERROR("Data file " << shown << " is not a regular file");
        return false;
    }
    std::ifstream file;
    if (!resolved.empty())
        file.open(resolved, std::ios::in | std::ios::binary);
    // A directory opens but yields nothing, so it is refused here like an empty file.
    if (!file.is_open() || file.peek() == std::ifstream::traits_type::eof()) {
        VORN_ERROR("Invalid path to file or empty file given " << shown);
        return false;
    }
    m_file = std::move(file);
    m_file_path = std::move(resolved);
    VORN_INFO("Successfully found data file " << m_file_path);
    return true;
}

bool ReplayFile::begin()
{
    if (m_file_path.empty() || !m_file.is_open()) {
        VORN_WARN("File path not set");
        return false;
    }
    m_file.clear();
    m_file.seekg(0);
    // Lines of the block may still be on their way, the one just taken among them: the next
    // pass reads on after them rather than over them.
    m_taken = m_filled;
    m_block_offset = -static_cast<int64_t>(m_filled);
    m_line_number = 0;
    return true;
}

bool ReplayFile::end()
{
    return !m_file.is_open() ||
           (m_taken == m_filled && m_file.peek() == std::ifstream::traits_type::eof());
}

bool ReplayFile::read_more()
{
    const size_t pending = m_filled - m_taken;
    if (!m_block || m_block->capacity() - m_filled < MIN_READ) {
        // A line longer than a block gets a block of twice its length so far, so that it is
        // copied a few times at most however long it grows up to the bound.
        std::unique_ptr<ReadBlock, Release> block(
            ReadBlock::take(std::max(ReadBlock::STANDARD, 2 * (pending + MIN_READ))));
        if (pending != 0)
            std::memcpy(block->data(), m_block->data() + m_taken, pending);
        m_block = std::move(block);
        m_block_offset += static_cast<int64_t>(m_taken);
        m_taken = 0;
        m_filled = pending;
    }
    const std::streamsize got = m_file.rdbuf()->sgetn(
        m_block->data() + m_filled, static_cast<std::streamsize>(m_block->capacity() - m_filled));
    if (got <= 0)
        return false;
    m_filled += static_cast<size_t>(got);
    return true;
}

bool ReplayFile::next_line(FileLine& line)
{
    if (!m_file.is_open())
        return false;
    try {
        for (;;) {
            const size_t pending = m_filled - m_taken;
            const char* const start = pending == 0 ? nullptr : m_block->data() + m_taken;
            const auto* feed =
                pending == 0 ? nullptr : static_cast<const char*>(std::memchr(start, '\n', pending));
            if (feed == nullptr) {
                if (pending > startup_options::MAX_LINE_BYTES)
                    refuse_long_line(m_line_number + 1);
                if (read_more())
                    continue;
                if (pending == 0)
                    return false;
                feed = start + pending; // the last line, without a line feed
            }
            ++m_line_number;
            const auto size = static_cast<size_t>(feed - start);
            if (size > startup_options::MAX_LINE_BYTES)
                refuse_long_line(m_line_number);
            m_taken += size < pending ? size + 1 : size;
            VORN_CATDEBUG(vorn::DEB_TRACE,
                          m_file_path << " is currently at g: "
                                      << m_block_offset + static_cast<int64_t>(m_taken));
            const std::string_view record = trimmed_record({start, size});
            if (!record.empty()) {
                if (m_returned[0].get() != m_block.get()) {
                    m_block->hold();
                    m_returned[1] = std::move(m_returned[0]);
                    m_returned[0].reset(m_block.get());
                }
                line = FileLine{m_block.get(), record.data(), record.size(),
                                m_file_path.c_str(), m_line_number};
                return true;
            }
        }
    } catch (const std::exception& e) {
        VORN_WARN("Unable to extract line from file " << m_file_path << " with error "
                                                      << e.what());
        return false;
    }
}

void ReplayFile::refuse_long_line(size_t line_number) const
{
    REPLAY_PANIC("Data file " << m_file_path << " line " << line_number << " is longer than "
                              << startup_options::MAX_LINE_BYTES << " bytes, ending process now");
}

bool ReplayFile::get_line(std::string& line)
{
    FileLine record;
    if (!next_line(record))
        return false;
    line.assign(record.data, record.size);
    return true;
}

} // namespace replay
