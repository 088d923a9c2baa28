#include "replay_file.h"

#include "constants.h"
#include "file_resolver.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <sys/stat.h>

#include <exception>
#include <string_view>

namespace replay {
namespace {

// The white space of the C locale: space, tab, line feed, vertical tab, form feed, carriage
// return.
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// Reads up to the next line feed (consumed, not kept) or the end of the file, like getline;
// false as soon as the line grows past the bound, so that a file without line feeds never
// holds much more than that in memory. Taken in chunks through istream::getline, which scans
// the stream's buffer for the line feed.
bool read_bounded_line(std::ifstream& in, std::string& text)
{
    text.clear();
    char chunk[4096];
    for (;;) {
        in.getline(chunk, sizeof chunk);
        const auto got = static_cast<size_t>(in.gcount());
        if (in.fail() && !in.eof() && !in.bad() && got == sizeof chunk - 1) {
            // A full chunk without a line feed: the line goes on.
            in.clear();
            text.append(chunk, got);
            if (text.size() > startup_options::MAX_LINE_BYTES)
                return false;
            continue;
        }
        // A line feed ends the line: extracted and counted, not stored. Otherwise the end of
        // the file (or a read error) did, which getline reports as a failure only when the
        // chunk took nothing.
        const bool at_line_feed = !in.fail() && !in.eof();
        text.append(chunk, at_line_feed ? got - 1 : got);
        in.clear(in.rdstate() & ~std::ios::failbit);
        return text.size() <= startup_options::MAX_LINE_BYTES;
    }
}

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
    auto read_buffer = std::make_unique_for_overwrite<char[]>(READ_BUFFER);
    // Only before the stream is opened does the buffer take effect.
    file.rdbuf()->pubsetbuf(read_buffer.get(), READ_BUFFER);
    if (!resolved.empty())
        file.open(resolved, std::ios::in | std::ios::binary);
    // A directory opens but yields nothing, so it is refused here like an empty file.
    if (!file.is_open() || file.peek() == std::ifstream::traits_type::eof()) {
        VORN_ERROR("Invalid path to file or empty file given " << shown);
        return false;
    }
    m_file = std::move(file);
    m_read_buffer = std::move(read_buffer);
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
    m_line_number = 0;
    return true;
}

bool ReplayFile::end()
{
    return !m_file.is_open() || m_file.peek() == std::ifstream::traits_type::eof();
}

bool ReplayFile::get_line(std::string& line)
{
    if (!m_file.is_open())
        return false;
    try {
        std::string& text = m_text;
        std::string_view record;
        while (record.empty() && m_file.is_open() &&
               m_file.peek() != std::ifstream::traits_type::eof()) {
            ++m_line_number;
            if (!read_bounded_line(m_file, text))
                REPLAY_PANIC("Data file " << m_file_path << " line " << m_line_number
                                          << " is longer than " << startup_options::MAX_LINE_BYTES
                                          << " bytes, ending process now");
            record = trimmed(text);
            // The buffer's own position: tellg() would set failbit once the last line
            // without a line feed has set eofbit.
            VORN_CATDEBUG(vorn::DEB_TRACE,
                          m_file_path << " is currently at g: "
                                      << m_file.rdbuf()->pubseekoff(0, std::ios::cur,
                                                                    std::ios::in));
        }
        if (record.empty())
            return false;
        line.assign(record);
        return true;
    } catch (const std::exception& e) {
        VORN_WARN("Unable to extract line from file " << m_file_path << " with error "
                                                      << e.what());
        return false;
    }
}

} // namespace replay
