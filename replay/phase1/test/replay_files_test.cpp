// Finding input files, reading recorded data files and walking the list of them pass after
// pass. Every case works in a private directory that it makes the working directory, which is
// safe because ctest runs each case in a process of its own.

#include "constants.h"
#include "file_resolver.h"
#include "replay_file.h"
#include "replay_file_manager.h"
#include "replay_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace {

using replay::FileResolver;
using replay::ReplayFile;
using replay::ReplayFileManager;
using replay_test::LogRecorder;
using replay_test::TempDir;
using replay_test::WorkingDirectory;

// Members are built in the order declared, so m_dir exists before m_cwd is given its path. They
// are destroyed in the reverse order: m_log first and m_dir last.
class ReplayFilesTest : public ::testing::Test {
protected:
    TempDir m_dir;
    WorkingDirectory m_cwd{m_dir.path()};
    // Collects what the code under test logs during the case. Tests query it by level and text
    // through has, count, texts and snapshot, and clear it between steps.
    LogRecorder m_log;

    // Writes relative to the temporary directory. The default content is a single one-byte record,
    // which is enough for a file that must exist and not be empty.
    void write(const std::string& relative, const std::string& content = "x\n")
    {
        m_dir.write(relative, content);
    }
};

// The cases fix the search order of FileResolver::resolve_file. The path as given wins; otherwise
// a DATA file is looked for under ./data and then ./etc, while CONFIG and UNKNOWN look under ./etc
// and then ./data. A path found under a directory comes back with a "./" prefix, and one found as
// given comes back unchanged.
TEST_F(ReplayFilesTest, shouldLookAsGivenThenInTheTypesDirectoryThenInEtcAndData)
{
    struct Case {
        const char* name;
        std::vector<std::string> files; // made before the lookup
        std::string path;
        FileResolver::FILE_TYPE type;
        std::string expected; // empty: not found
    };
    // Each case lays out its files so that only the search order decides. For "b.txt" both
    // data/b.txt and etc/b.txt exist and DATA yields ./data/b.txt; for "d.xml", with both present,
    // CONFIG yields ./etc/d.xml.
    const std::vector<Case> cases = {
        {"as given wins over ./data", {"a.txt", "data/a.txt"}, "a.txt", FileResolver::DATA,
         "a.txt"},
        {"data file under ./data", {"data/b.txt", "etc/b.txt"}, "b.txt", FileResolver::DATA,
         "./data/b.txt"},
        {"data file only under ./etc", {"etc/c.txt"}, "c.txt", FileResolver::DATA,
         "./etc/c.txt"},
        {"configuration file under ./etc first", {"etc/d.xml", "data/d.xml"}, "d.xml",
         FileResolver::CONFIG, "./etc/d.xml"},
        {"configuration file only under ./data", {"data/e.xml"}, "e.xml", FileResolver::CONFIG,
         "./data/e.xml"},
        {"unknown type: ./etc before ./data", {"etc/f", "data/f"}, "f", FileResolver::UNKNOWN,
         "./etc/f"},
        {"unknown type only under ./data", {"data/g"}, "g", FileResolver::UNKNOWN, "./data/g"},
        {"nested relative path", {"data/sub/h.txt"}, "sub/h.txt", FileResolver::DATA,
         "./data/sub/h.txt"},
        {"a directory counts", {"etc/dir/inner"}, "dir", FileResolver::CONFIG, "./etc/dir"},
        {"nowhere", {}, "missing.txt", FileResolver::DATA, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : c.files)
            write(f);
        // The sentinel shows that a failed lookup leaves the output string as it was.
        std::string out = "untouched";
        const bool found = FileResolver::resolve_file(out, c.path.c_str(), c.type);
        EXPECT_EQ(found, !c.expected.empty());
        // On success out holds the expected path; on failure it must still read "untouched".
        EXPECT_EQ(out, c.expected.empty() ? "untouched" : c.expected);
        // Each case removes both directories and the path as given, so the next case sees only its
        // own files. std::filesystem::remove returns false rather than throwing when the path is
        // not there.
        std::filesystem::remove_all("etc");
        std::filesystem::remove_all("data");
        std::filesystem::remove(c.path);
    }
    // Not finding a file, as in the "nowhere" case, is not logged as an error by the lookup
    // itself.
    EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), 0u);
}

// A symbolic link counts by what it points at. The link is found, and its own path, not the
// target's, is returned; a dangling link counts as missing. An absolute path is taken as given
// whatever the type.
TEST_F(ReplayFilesTest, shouldFollowSymbolicLinksAndTakeAbsolutePaths)
{
    write("real.txt");
    std::filesystem::create_directories("data");
    // The link's target is relative to the link's own directory, so "../real.txt" placed in data/
    // names real.txt in the working directory.
    std::filesystem::create_symlink("../real.txt", "data/link.txt");
    std::filesystem::create_symlink("nowhere.txt", "data/broken.txt");
    std::string out;
    EXPECT_TRUE(FileResolver::resolve_file(out, "link.txt", FileResolver::DATA));
    EXPECT_EQ(out, "./data/link.txt");
    // data/broken.txt exists as a link entry, but its target does not, so the lookup reports
    // nothing found.
    EXPECT_FALSE(FileResolver::resolve_file(out, "broken.txt", FileResolver::DATA));

    const std::string absolute = (m_dir.path() / "real.txt").string();
    EXPECT_TRUE(FileResolver::resolve_file(out, absolute.c_str(), FileResolver::CONFIG));
    EXPECT_EQ(out, absolute);
}

// A null pointer and an empty string are both refused with the same ERROR line, and both leave out
// untouched.
TEST_F(ReplayFilesTest, shouldRefuseAnEmptyPath)
{
    // The cast makes the braced list deduce const char* for both elements, instead of mixing a
    // nullptr_t with a char array.
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        // Cleared for each element, so has() cannot be satisfied by the line the previous element
        // logged.
        m_log.clear();
        std::string out = "untouched";
        EXPECT_FALSE(FileResolver::resolve_file(out, path, FileResolver::DATA));
        EXPECT_EQ(out, "untouched");
        EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "Empty path provided"));
    }
}

// Drains a file: get_line returns false once no record is left, which ends the loop.
std::vector<std::string> all_lines(ReplayFile& file)
{
    std::vector<std::string> lines;
    for (std::string line; file.get_line(line);)
        lines.push_back(line);
    return lines;
}

// get_line strips white space from both ends of a line, including CR, form feed and vertical tab.
// It never returns a line that is blank after stripping. After the last record it returns false
// and leaves its argument alone.
TEST_F(ReplayFilesTest, shouldReturnTrimmedRecordsAndSkipBlankLines)
{
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"blank line between records", "X\n\nY\n", {"X", "Y"}},
        {"spaces and tabs between records", "X\n \t  \nY\n", {"X", "Y"}},
        {"CRLF line ends", "{\"a\":1}\r\n{\"b\":2}\r\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"white space at both ends", "  \tX Y \r\n", {"X Y"}},
        {"no final line feed", "X\nY", {"X", "Y"}},
        {"blank lines at the end", "X\n\n\r\n  \n", {"X"}},
        {"blank lines first", "\n\r\n\nX\n", {"X"}},
        {"only a line feed", "\n", {}},
        {"form feed and vertical tab", "\f\vX\v\f\n", {"X"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so no case reads content that another case wrote.
        const std::string name = "case" + std::to_string(n++) + ".txt";
        write(name, c.content);
        ReplayFile file;
        ASSERT_TRUE(file.set_file_path(name.c_str()));
        EXPECT_EQ(all_lines(file), c.records);
        // end() holds once every record has been returned, also when trailing blank lines were
        // skipped on the way.
        EXPECT_TRUE(file.end());
        std::string line = "kept";
        EXPECT_FALSE(file.get_line(line));
        EXPECT_EQ(line, "kept");
    }
}

// When only line feeds follow the last record, end() turns true in the same call that returns that
// record, so get_line must look past the record it returns. When blank lines follow, end() stays
// false until a further get_line finds nothing and returns false.
TEST_F(ReplayFilesTest, shouldReportTheEndRightAfterTheLastRecordUnlessBlankLinesFollow)
{
    write("tight.txt", "X\nY\n");
    ReplayFile tight;
    ASSERT_TRUE(tight.set_file_path("tight.txt"));
    std::string line;
    ASSERT_TRUE(tight.get_line(line));
    EXPECT_FALSE(tight.end());
    ASSERT_TRUE(tight.get_line(line));
    EXPECT_TRUE(tight.end());

    write("loose.txt", "X\n\n\n");
    ReplayFile loose;
    ASSERT_TRUE(loose.set_file_path("loose.txt"));
    ASSERT_TRUE(loose.get_line(line));
    EXPECT_FALSE(loose.end());
    EXPECT_FALSE(loose.get_line(line));
    EXPECT_TRUE(loose.end());
}

// set_file_path resolves the name as FileResolver does, so "r.txt" is found under ./data and
// get_file_name gives the resolved "./data/r.txt". begin() rewinds, so a second drain gives the
// same records, including the last one that lacks a line feed.
TEST_F(ReplayFilesTest, shouldRewindToTheFirstRecord)
{
    write("data/r.txt", "A\nB");
    ReplayFile file;
    ASSERT_TRUE(file.set_file_path("r.txt"));
    EXPECT_STREQ(file.get_file_name(), "./data/r.txt");
    EXPECT_EQ(all_lines(file), (std::vector<std::string>{"A", "B"}));
    // After a rewind end() is false again, even though the previous drain had reached it.
    ASSERT_TRUE(file.begin());
    EXPECT_FALSE(file.end());
    EXPECT_EQ(all_lines(file), (std::vector<std::string>{"A", "B"}));
}

// A missing file, an empty file and a directory each leave the object unset: it has no file name,
// end() is true and get_line refuses without touching its argument.
TEST_F(ReplayFilesTest, shouldRefuseMissingEmptyAndDirectoryPaths)
{
    write("empty.txt", "");
    std::filesystem::create_directories("adir");
    for (const char* path : {"missing.txt", "empty.txt", "adir"}) {
        SCOPED_TRACE(path);
        m_log.clear();
        ReplayFile file;
        EXPECT_FALSE(file.set_file_path(path));
        EXPECT_STREQ(file.get_file_name(), "");
        EXPECT_TRUE(file.end());
        // Each refusal logs the path as it was passed in, not a resolved one.
        EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR,
                              std::string("Invalid path to file or empty file given ") + path));
        std::string line = "kept";
        EXPECT_FALSE(file.get_line(line));
        EXPECT_EQ(line, "kept");
    }
    // Not found at all: the lookup's line comes first.
    m_log.clear();
    ReplayFile missing;
    EXPECT_FALSE(missing.set_file_path("missing.txt"));
    const auto lines = m_log.snapshot();
    // Exactly two lines at any level: snapshot covers all levels, so no INFO line was logged
    // either.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Data file missing.txt cannot be empty/invalid");
    EXPECT_EQ(lines[1].text, "Invalid path to file or empty file given missing.txt");
}

// Lines are read in chunks; a line that ends at or just past a chunk's edge, or at the end of
// the file without a line feed, must come back whole.
TEST_F(ReplayFilesTest, shouldReadLinesOfEveryLengthUpToTheBoundWhole)
{
    // The lengths lie one below, on and one above 4096 and 8192, plus the largest line allowed.
    // Line ends therefore fall just before, on and just after a chunk's edge.
    const std::vector<size_t> lengths = {1,    4094, 4095, 4096, 4097, 8190,
                                         8191, 8192, startup_options::MAX_LINE_BYTES};
    std::string content;
    std::vector<std::string> expected;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Each line is made of its own letter, 'a' for the first, so a line cut in two or joined
        // with its neighbour cannot compare equal. Even positions end in "\n" and odd ones in
        // "\r\n".
        expected.push_back(std::string(lengths[i], static_cast<char>('a' + i)));
        content += expected.back() + (i % 2 == 0 ? "\n" : "\r\n");
    }
    // The unterminated last line is appended for this pass and popped afterwards, so the second
    // pass starts again from the shared lines.
    for (const size_t last : {size_t{4095}, size_t{8191}}) {
        SCOPED_TRACE(last);
        expected.push_back(std::string(last, 'z'));
        write("lines.json", content + expected.back()); // no line feed at the end
        ReplayFile file;
        ASSERT_TRUE(file.set_file_path("lines.json"));
        EXPECT_EQ(all_lines(file), expected);
        EXPECT_TRUE(file.end());
        expected.pop_back();
    }
}

// A FIFO blocks its open until a writer comes and a device may never end: only regular files
// are replayed, and the refusal comes without opening them.
TEST_F(ReplayFilesTest, shouldRefuseAFifoAndADeviceWithoutOpeningThem)
{
    // Mode 0600 gives the owner read and write. Each path must be refused with one ERROR line
    // only, the "not a regular file" one, without the "Invalid path" line that a missing or empty
    // file gets.
    ASSERT_EQ(::mkfifo("fifo.json", 0600), 0);
    for (const char* path : {"fifo.json", "/dev/zero", "/dev/null"}) {
        SCOPED_TRACE(path);
        m_log.clear();
        ReplayFile file;
        EXPECT_FALSE(file.set_file_path(path));
        EXPECT_STREQ(file.get_file_name(), "");
        EXPECT_EQ(m_log.texts(vorn::VORN_LOG_ERROR),
                  std::vector<std::string>{std::string("Data file ") + path +
                                           " is not a regular file"});
    }
}

// A second set_file_path is refused and the first file stays in use. The name is "one.txt" with no
// "./" prefix because the file was found as given in the working directory.
TEST_F(ReplayFilesTest, shouldKeepTheFirstFileWhenSetTwice)
{
    write("one.txt", "1\n");
    write("two.txt", "2\n");
    ReplayFile file;
    ASSERT_TRUE(file.set_file_path("one.txt"));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_INFO, "Successfully found data file one.txt"));
    EXPECT_FALSE(file.set_file_path("two.txt"));
    EXPECT_TRUE(
        m_log.has(vorn::VORN_LOG_ERROR, "This object is already set to the file path one.txt"));
    EXPECT_STREQ(file.get_file_name(), "one.txt");
    EXPECT_EQ(all_lines(file), std::vector<std::string>{"1"});
}

// begin() on an object without a file returns false and logs at WARN, not ERROR.
TEST_F(ReplayFilesTest, shouldRefuseToRewindAFileThatIsNotSet)
{
    ReplayFile file;
    EXPECT_FALSE(file.begin());
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_WARN, "File path not set"));
}

// The read position is logged at DEBUG only while the logger's debug setting includes DEB_TRACE.
// The expected position 4 is the two bytes of "X\n" plus the two of "Y\n" read so far.
TEST_F(ReplayFilesTest, shouldTraceTheReadPositionOnlyWhenTraceIsOn)
{
    write("t.txt", "X\nY\n");
    ReplayFile file;
    ASSERT_TRUE(file.set_file_path("t.txt"));
    std::string line;
    ASSERT_TRUE(file.get_line(line));
    EXPECT_FALSE(m_log.has(vorn::VORN_LOG_DEBUG, "is currently at g:"));

    vorn::Logger::set_debug(vorn::DEB_TRACE);
    ASSERT_TRUE(file.get_line(line));
    // The debug setting belongs to the Logger, not to this file object, so it is cleared as soon
    // as the traced read is done.
    vorn::Logger::clear_debug();
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_DEBUG, "t.txt is currently at g: 4"));
}

// A recording larger than the file's blocks, with a line longer than a block: records
// cross block ends anywhere, and the records of a pass are read in place.
std::string long_recording(std::vector<std::string>& records)
{
    // The recording comes out the same on every run because the generator starts from a fixed
    // seed.
    std::string content;
    unsigned seed = 7;
    const auto next = [&seed](unsigned bound) {
        // Unsigned arithmetic wraps modulo 2 to the 32nd. The low eight bits are shifted away
        // before the value is reduced to [0, bound).
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % bound;
    };
    for (int i = 0; i < 6000; ++i) {
        // Record 2500 is longer than a standard block, so it cannot lie within one; every other
        // record has 1 to 700 bytes.
        const size_t length = i == 2500 ? replay::ReadBlock::STANDARD + 4321 : 1 + next(700);
        std::string record(length, static_cast<char>('a' + i % 26));
        // The braces at both ends survive trimming, so a record that lost or gained a byte at
        // either end would not compare equal.
        record.front() = '{';
        record.back() = '}';
        records.push_back(record);
        // next(4) picks the line's form: 0 ends it with CRLF, 1 puts spaces before it and blank
        // lines after it, and 2 or 3 end it with a plain line feed.
        switch (next(4)) {
        case 0: content += record + "\r\n"; break;
        case 1: content += " \t" + record + "\n\n \n"; break;
        default: content += record + "\n"; break;
        }
    }
    return content;
}

TEST_F(ReplayFilesTest, shouldReadRecordsAcrossBlockEndsAndKeepThemUntilTwoOtherBlocksCame)
{
    std::vector<std::string> records;
    write("long.json", long_recording(records));
    ReplayFileManager manager;
    // With two passes the walk wraps from the end of the recording back to its start. Taking n
    // modulo the record count maps a second-pass line back to its record.
    ASSERT_TRUE(manager.set_files({"long.json"}, 2));
    // Records are kept as the File thread keeps a run: until one of another block comes.
    std::vector<std::pair<replay::FileLine, size_t>> kept;
    const auto check_kept = [&]() {
        for (const auto& [line, n] : kept)
            ASSERT_EQ(std::string_view(line.data, line.size), records[n % records.size()])
                << "record " << n;
        kept.clear();
    };
    size_t n = 0;
    std::set<replay::ReadBlock*> blocks;
    for (auto it = manager.begin(); it != manager.end();) {
        replay::FileLine line;
        // A step that yields no record still ends this round; the loop condition alone decides
        // when the walk is over.
        if (!it.next(line))
            continue;
        // When a line from another block arrives, the lines kept from the previous block are
        // checked before they are dropped: their bytes must still match the records they were.
        if (!kept.empty() && kept.back().first.block != line.block)
            check_kept();
        kept.emplace_back(line, n++);
        blocks.insert(line.block);
    }
    check_kept();
    // Every record is read once in each of the two passes.
    EXPECT_EQ(n, 2 * records.size());
    // Counts distinct block addresses seen; more than two shows that the recording was read
    // through several blocks.
    EXPECT_GT(blocks.size(), 2u) << "the recording spans several blocks";
}

// The manager.

std::vector<std::string> walk(ReplayFileManager& manager, size_t limit)
{
    // Takes at most limit steps, which also bounds an endless walk; a step that yields no record
    // uses up one of them.
    std::vector<std::string> lines;
    auto it = manager.begin();
    for (size_t i = 0; i < limit && it != manager.end(); ++i) {
        std::string line;
        if (it.next(line))
            lines.push_back(line);
    }
    return lines;
}

// Each pass reads every file in list order with blank lines skipped, and the walk ends after the
// set number of passes. get_replay reports that number.
TEST_F(ReplayFilesTest, shouldWalkEveryFileOncePerPass)
{
    write("data/first.txt", "X\n\nY\n");
    write("data/second.txt", "Z\n");
    const std::vector<std::string> paths{"first.txt", "second.txt"};

    struct Case {
        size_t replay;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {1, {"X", "Y", "Z"}},
        {2, {"X", "Y", "Z", "X", "Y", "Z"}},
        {3, {"X", "Y", "Z", "X", "Y", "Z", "X", "Y", "Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replay);
        ReplayFileManager manager;
        ASSERT_TRUE(manager.set_files(paths, c.replay));
        EXPECT_EQ(manager.get_replay(), c.replay);
        EXPECT_EQ(walk(manager, 100), c.lines);
    }
}

// The walk meets end() in the very step that returns the last line, so a loop on it != end() reads
// every line and needs no extra step.
TEST_F(ReplayFilesTest, shouldReachTheEndInTheStepThatReadsTheLastLine)
{
    write("a.txt", "X\n\nY\n");
    write("b.txt", "Z");
    ReplayFileManager manager;
    ASSERT_TRUE(manager.set_files({"a.txt", "b.txt"}, 2));
    auto it = manager.begin();
    std::vector<std::pair<std::string, size_t>> seen;
    std::string line;
    while (it != manager.end()) {
        ASSERT_TRUE(it.next(line));
        // The iteration is read after the step, so the line that finishes a pass, "Z", already
        // shows the next pass's number: 2 after the first pass and 3 after the second.
        seen.emplace_back(line, it.get_iteration());
    }
    // The pass number moves on when the last file of a pass is done.
    const std::vector<std::pair<std::string, size_t>> expected = {
        {"X", 1}, {"Y", 1}, {"Z", 2}, {"X", 2}, {"Y", 2}, {"Z", 3}};
    EXPECT_EQ(seen, expected);
    // Past the end, next() returns false and line keeps the last record read.
    EXPECT_FALSE(it.next(line));
    EXPECT_EQ(line, "Z");
}

// With REPLAY_INDEF the files are read over and over, end() is never reached, and the pass number
// stays at 1.
TEST_F(ReplayFilesTest, shouldWalkWithoutEndForAnIndefiniteReplay)
{
    write("a.txt", "X\n");
    write("b.txt", "Y\n");
    ReplayFileManager manager;
    ASSERT_TRUE(manager.set_files({"a.txt", "b.txt"}, ReplayFileManager::REPLAY_INDEF));
    auto it = manager.begin();
    std::vector<std::string> lines;
    std::string line;
    for (int i = 0; i < 7; ++i) {
        ASSERT_NE(it, manager.end());
        ASSERT_TRUE(it.next(line));
        lines.push_back(line);
        EXPECT_EQ(it.get_iteration(), 1u);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"X", "Y", "X", "Y", "X", "Y", "X"}));
}

// A file without records costs one step that returns false and leaves line alone. The walk then
// stands on the next file, whose only record is read in the same step that reaches the end.
TEST_F(ReplayFilesTest, shouldMoveOnFromAFileWithoutRecords)
{
    write("blank.txt", "\n");
    write("full.txt", "R\n");
    ReplayFileManager manager;
    ASSERT_TRUE(manager.set_files({"blank.txt", "full.txt"}, 1));
    auto it = manager.begin();
    std::string line = "kept";
    EXPECT_FALSE(it.next(line));
    EXPECT_EQ(line, "kept");
    EXPECT_STREQ(it->get_file_name(), "full.txt");
    EXPECT_TRUE(it.next(line));
    EXPECT_EQ(line, "R");
    EXPECT_EQ(it, manager.end());
}

// ++ moves on only from a file that has been read to its end; on a file not yet read it stays put.
// The current file can be reached through both -> and *, and ++ at the end changes nothing.
TEST_F(ReplayFilesTest, shouldStepWithoutReadingOnlyPastFinishedFiles)
{
    write("a.txt", "X\n");
    write("b.txt", "Y\n");
    ReplayFileManager manager;
    ASSERT_TRUE(manager.set_files({"a.txt", "b.txt"}, 1));
    auto it = manager.begin();
    ++it; // a.txt is not read yet: the walk stays on it
    EXPECT_STREQ(it->get_file_name(), "a.txt");
    std::string line;
    ASSERT_TRUE((*it).get_line(line));
    ++it; // now it is done
    EXPECT_STREQ(it->get_file_name(), "b.txt");
    ASSERT_TRUE(it->get_line(line));
    ++it;
    EXPECT_EQ(it, manager.end());
    ++it; // harmless at the end
    EXPECT_EQ(it, manager.end());
}

// A failed set_files leaves the manager as it was. The empty list and the list with a missing file
// are each refused as a whole, and the earlier list of one file with four passes stays in use.
TEST_F(ReplayFilesTest, shouldKeepItsFilesWhenANewListFails)
{
    write("a.txt", "X\n");
    ReplayFileManager manager;
    EXPECT_FALSE(manager.set_files({}, 1));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "List of files to play is empty"));

    ASSERT_TRUE(manager.set_files({"a.txt"}, 4));
    EXPECT_TRUE(
        m_log.has(vorn::VORN_LOG_INFO, "Successfully found all data files: [ {a.txt} ]"));

    m_log.clear();
    EXPECT_FALSE(manager.set_files({"a.txt", "missing.txt"}, 2));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, "Unable to configure missing.txt with replay 2"));
    ASSERT_EQ(manager.get_files().size(), 1u);
    EXPECT_EQ(manager.get_replay(), 4u);
    // Four passes over a one-record file give four copies of that record.
    EXPECT_EQ(walk(manager, 10), std::vector<std::string>(4, "X"));
}

// A manager without files yields a walk that starts at its end; next() refuses and leaves line
// alone.
TEST_F(ReplayFilesTest, shouldGiveAnEmptyWalkWithoutFiles)
{
    ReplayFileManager manager;
    auto it = manager.begin();
    EXPECT_EQ(it, manager.end());
    std::string line = "kept";
    EXPECT_FALSE(it.next(line));
    EXPECT_EQ(line, "kept");
}

} // namespace

namespace {

// The PANIC line must reach standard error, so the logger keeps its own sink here.
class ReplayFileDeathTest : public ::testing::Test {
protected:
    TempDir m_dir;
    WorkingDirectory m_cwd{m_dir.path()};
};

// A line is held whole in memory, so its length is bounded: one at the bound is read, one
// byte more ends the process with the file and the line's number (blank lines count).
TEST_F(ReplayFileDeathTest, shouldEndTheProcessAtALineLongerThanTheBound)
{
    // With the threadsafe style, the child process runs the test again from its start up to
    // EXPECT_EXIT, so the file and the reads before it are made again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string longest(startup_options::MAX_LINE_BYTES, 'x');
    m_dir.write("long.json", "a\n\n" + longest + "\n" + longest + "y\n");
    ReplayFile file;
    ASSERT_TRUE(file.set_file_path("long.json"));
    std::string line;
    ASSERT_TRUE(file.get_line(line));
    ASSERT_TRUE(file.get_line(line));
    EXPECT_EQ(line, longest);
    // The child must exit with code 1, and its standard error must match the message.
    EXPECT_EXIT(file.get_line(line), ::testing::ExitedWithCode(1),
                "Data file long.json line 4 is longer than 1048576 bytes");
}

} // namespace
