// The Phase 1 pipeline: the File thread's batches, the reorder buffer, and the whole pipeline
// from data files to the topic cache over several Filter threads. Every case works in a
// private directory that it makes the working directory (ctest runs each case in a process of
// its own).

#include "constants.h"
#include "file_channel_handler.h"
#include "file_market_data_channel_handler.h"
#include "filter_channel_handler.h"
#include "md_message_reader.h"
#include "message_priority_queue.h"
#include "replay_file_manager.h"
#include "replay_messages.h"
#include "replay_test_support.h"

#include <MD_Message.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using replay::Cache;
using replay::ReplayFileManager;
using replay_test::LogRecorder;
using replay_test::TempDir;
using replay_test::WorkingDirectory;

// One field per line as name, id and type. Records are converted against this map, and the
// sequence number sits at id 6 as a 64-bit integer, which seq_of reads.
const char* const FIELD_MAP = "VENDOR_SYMBOL 2 STRING\n"
                              "ISO_CODE 3 STRING\n"
                              "SECURITY_TYPE 4 STRING\n"
                              "PRODUCT 5 INT\n"
                              "QVD_SEQ_NUM 6 INT64\n"
                              "I_INT 11 INT\n";

// A white list with no field definitions at all.
const char* const EMPTY_WHITE_LIST = "<W><FieldDefinition/></W>";

// A recorded line of a topic, carrying its sequence number.
std::string record(const std::string& symbol, int seq, const std::string& type = "EQ")
{
    // Every value is written as a JSON string, numbers included. The topic built from it is
    // PRODUCT, SECURITY_TYPE, ISO_CODE and VENDOR_SYMBOL joined by '|' with a trailing '|', in
    // upper case: record("acmx", 0) is cached under "1|EQ|US|ACMX|". "UNKNOWN" is not in the field
    // map.
    return R"({"PRODUCT":"1","SECURITY_TYPE":")" + type +
           R"(","ISO_CODE":"US","VENDOR_SYMBOL":")" + symbol + R"(","QVD_SEQ_NUM":")" +
           std::to_string(seq) + R"(","UNKNOWN":"u"})";
}

// count records numbered from first, with symbols going round S0 to S4 by number. For example,
// lines(3, 3) gives sequence numbers 3, 4 and 5 with symbols S3, S4 and S0.
std::string lines(int count, int first = 0)
{
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += record("S" + std::to_string(i % 5), i) + "\n";
    return text;
}

// Returns -1, with a failed expectation, when the message has no 64-bit integer at id 6.
int64_t seq_of(const MD::MD_Message& msg)
{
    int64_t seq = -1;
    EXPECT_TRUE(msg.getInt64(6, seq));
    return seq;
}

// The sequence numbers of one topic, in the order the cache holds its messages; empty when the
// topic was never cached.
std::vector<int64_t> seqs(const Cache& cache, const std::string& topic)
{
    std::vector<int64_t> out;
    const auto it = cache.find(topic);
    if (it == cache.end())
        return out;
    for (const auto& msg : it->second)
        out.push_back(seq_of(*msg));
    return out;
}

// Total number of messages over all topics.
size_t cached_messages(const Cache& cache)
{
    size_t n = 0;
    for (const auto& [topic, messages] : cache)
        n += messages.size();
    return n;
}

// Base fixture; the File-thread and reorder-buffer fixtures derive from it and share its
// directory, log recorder and loaded resources.
class ReplayPipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written under etc and loaded by bare names, which the lookup finds under ./etc.
        m_dir.write("etc/fields.txt", FIELD_MAP);
        m_dir.write("etc/white.xml", EMPTY_WHITE_LIST);
        ASSERT_TRUE(replay::MDMessageReader::set_field_map("fields.txt"));
        ASSERT_TRUE(replay::MDMessageReader::create_filter("white.xml"));
    }
    // Releases what set_field_map and create_filter loaded.
    void TearDown() override { replay::MDMessageReader::destroy_resources(); }

    // arrived tells whether a message came on the outcome socket before the deadline; frames holds
    // that message's frames as strings.
    struct Outcome {
        bool arrived = false;
        std::vector<std::string> frames;
    };

    // Runs the three kinds of thread as the driver does and waits for the outcome with a
    // deadline; the threads are stopped either way.
    Outcome run(const std::vector<std::string>& files, size_t filters, unsigned queue_size,
                Cache& cache)
    {
        using namespace startup_options;
        // Each data file is read in one pass only.
        Outcome outcome;
        ReplayFileManager manager;
        if (!manager.set_files(files, 1)) {
            ADD_FAILURE() << "data files not set up";
            return outcome;
        }
        const int hwm = 1000;
        // One context is shared by all threads of the run; they talk over the addresses from
        // startup_options.
        auto context = std::make_shared<zmq::context_t>(0, 1023);
        // queue_size is the File thread's batch size and also the collector's, so both agree on
        // how many lines make a batch.
        replay::FileChannelHandler file(FILE_CH_NAME, context, hwm, RAW_ADDR, FILTER_ADDR,
                                        QUEUE_SENT_ADDR, manager, queue_size);
        std::vector<std::unique_ptr<replay::FilterChannelHandler>> workers;
        for (size_t i = 0; i < filters; ++i)
            workers.push_back(std::make_unique<replay::FilterChannelHandler>(
                FILTER_CH_NAME + std::to_string(i), context, RAW_ADDR, FILTER_ADDR, hwm));
        replay::FileMarketDataChannelHandler collector(FILE_MKDT_CH_NAME, context, FILTER_ADDR,
                                                       QUEUE_SENT_ADDR, TERMINATE_ADDR, cache,
                                                       hwm, queue_size);
        // The test takes the place of the receiver of the collector's outcome, and binds before
        // any thread starts.
        zmq::socket_t result(*context, zmq::socket_type::pair);
        result.bind(TERMINATE_ADDR);
        file.start();
        for (auto& w : workers)
            w->start();
        collector.start();

        zmq::pollitem_t item{result.handle(), 0, ZMQ_POLLIN, 0};
        // Waits up to 60 seconds. On timeout arrived stays false and frames stays empty.
        if (zmq::poll(&item, 1, 60s) > 0) {
            zmq::multipart_t msg;
            outcome.arrived = msg.recv(result);
            for (const auto& frame : msg)
                outcome.frames.push_back(frame.to_string());
        }
        // The outcome socket is closed first; then the collector, the File thread and the Filters
        // are stopped in that order, whether or not an outcome came.
        result.close();
        collector.stop();
        file.stop();
        for (auto& w : workers)
            w->stop();
        return outcome;
    }

    // A successful run ends with one frame holding the single byte 1; a failure sends the byte 0
    // and then a reason.
    static std::vector<std::string> success() { return {std::string(1, '\1')}; }

    TempDir m_dir;
    WorkingDirectory m_cwd{m_dir.path()};
    LogRecorder m_log;
};

TEST_F(ReplayPipelineTest, shouldCacheEachTopicsMessagesInLineOrderAcrossFiltersAndFiles)
{
    // Topics come in an irregular pattern, so that consecutive lines go to different Filters
    // and batches end in the middle of a topic's run.
    std::string first;
    // second collects the lines from 1700 onwards.
    std::string second;
    std::map<std::string, std::vector<int64_t>> expected;
    // Symbols mix case and digits; the topic holds them upper-cased.
    const char* const symbols[] = {"ACMX", "zeph", "Qlvr", "NORV", "tola", "7731", "XRZ6"};
    for (int i = 0; i < 3000; ++i) {
        const std::string symbol = symbols[(i * i + i / 7) % 7];
        std::string upper = symbol;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The sequence number is the line's number, so each topic's expected list is in line
        // order.
        expected["1|EQ|US|" + upper + "|"].push_back(i);
        (i < 1700 ? first : second) += record(symbol, i) + "\n";
    }
    m_dir.write("data/one.json", first);
    m_dir.write("data/two.json", second);

    Cache cache;
    // Four Filters and batches of 97 lines. Since 97 divides neither 1700 nor 3000, batches end
    // neither where a file ends nor at the last line.
    const Outcome outcome = run({"one.json", "two.json"}, 4, 97, cache);
    ASSERT_TRUE(outcome.arrived);
    EXPECT_EQ(outcome.frames, success());
    // One cache entry per topic and no more; a topic split by letter case would show up as an
    // extra entry.
    ASSERT_EQ(cache.size(), expected.size());
    for (const auto& [topic, want] : expected) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(seqs(cache, topic), want);
    }
    // No ERROR line anywhere in the run.
    EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), 0u);
}

// Whatever the batch size, the number of Filters and the blank lines, every record is cached
// exactly once, and within each topic the sequence numbers rise in line order.
TEST_F(ReplayPipelineTest, shouldCacheEveryRecordOnceWhateverTheBatchBoundaries)
{
    struct BatchCase {
        const char* name;
        std::string content;
        size_t filters;
        unsigned queue_size;
        size_t records;
    };
    // Sizes are chosen around the batch. 1000 lines by 500 fill two batches exactly, 1001 leave a
    // last batch of one, a batch size of 1 sends each line alone, and 10 lines with batches of 500
    // never fill one.
    const std::vector<BatchCase> cases = {
        {"two full batches", lines(1000), 3, 500, 1000},
        {"a last batch of one line", lines(1001), 3, 500, 1001},
        {"blank lines after the last record", lines(2) + "\n  \n\t\n", 2, 2, 2},
        {"blank lines between records", "\n" + lines(3) + "\n\n" + lines(3, 3), 1, 2, 6},
        {"a batch of one line each", lines(25), 2, 1, 25},
        {"a queue larger than the file", lines(10), 4, 500, 10},
        {"one filter", lines(777), 1, 64, 777},
    };
    int n = 0;
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "case" + std::to_string(n++) + ".json";
        m_dir.write("data/" + file, c.content);
        Cache cache;
        const Outcome outcome = run({file}, c.filters, c.queue_size, cache);
        ASSERT_TRUE(outcome.arrived);
        EXPECT_EQ(outcome.frames, success());
        EXPECT_EQ(cached_messages(cache), c.records);
        for (const auto& [topic, messages] : cache) {
            // Starts below the first sequence number, 0, so the first message passes.
            int64_t previous = -1;
            for (const auto& msg : messages) {
                EXPECT_GT(seq_of(*msg), previous) << topic;
                previous = seq_of(*msg);
            }
        }
    }
}

// A file with no records still ends in success, with nothing cached.
TEST_F(ReplayPipelineTest, shouldSucceedWithAnEmptyCacheForFilesOfBlankLinesOnly)
{
    m_dir.write("data/blank.json", "\n   \n\t\n");
    Cache cache;
    const Outcome outcome = run({"blank.json"}, 2, 5, cache);
    ASSERT_TRUE(outcome.arrived);
    EXPECT_EQ(outcome.frames, success());
    EXPECT_TRUE(cache.empty());
}

// The security type and symbol are spelled three ways, yet all three lines go under one upper-case
// topic, in line order.
TEST_F(ReplayPipelineTest, shouldMergeTopicsThatDifferOnlyInLetterCase)
{
    m_dir.write("data/case.json", record("acmx", 0, "eq") + "\n" + record("ACMX", 1) + "\n" +
                                      record("AcMx", 2, "Eq") + "\n");
    Cache cache;
    ASSERT_TRUE(run({"case.json"}, 3, 2, cache).arrived);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(seqs(cache, "1|EQ|US|ACMX|"), (std::vector<int64_t>{0, 1, 2}));
}

// Only fields named in the field map survive conversion.
TEST_F(ReplayPipelineTest, shouldKeepOnlyTheFieldsTheFieldMapKnows)
{
    m_dir.write("data/one.json", record("ZEPH", 4) + "\n");
    Cache cache;
    ASSERT_TRUE(run({"one.json"}, 1, 10, cache).arrived);
    const auto& messages = cache.at("1|EQ|US|ZEPH|");
    ASSERT_EQ(messages.size(), 1u);
    std::vector<uint16_t> ids;
    // The ids follow the record's field order: PRODUCT 5, SECURITY_TYPE 4, ISO_CODE 3,
    // VENDOR_SYMBOL 2, QVD_SEQ_NUM 6.
    messages[0]->get_field_ids(ids);
    // The empty white list admits the topic members too; "UNKNOWN" is dropped.
    EXPECT_EQ(ids, (std::vector<uint16_t>{5, 4, 3, 2, 6}));
    // The message is built as an mInt.
    EXPECT_EQ(messages[0]->protocol(), MD::PROTOCOLS::MINT);
}

// The File thread alone, with the test standing in for the Filters and the collector.

class ReplayFileThreadTest : public ReplayPipelineTest {
protected:
    // A File thread over one data file of the test's directory, not yet started, and the
    // sockets of a Filter, of the collector's information and of its releases in place of the
    // other threads. raw_hwm is the Filter's receive high-water mark.
    struct FileThread {
        // The receive high-water mark is set before connect, because ZeroMQ applies it to
        // connections made after it is set. The File thread is made last, once every socket it
        // talks to exists.
        FileThread(const std::string& file, unsigned queue_size, int raw_hwm = 1000)
        {
            EXPECT_TRUE(manager.set_files({file}, 1));
            raw.set(zmq::sockopt::rcvhwm, raw_hwm);
            raw.connect("inproc://raw-test");
            // info is bound here, so the File thread connects to it; for raw and release the test
            // connects and the File thread binds.
            info.bind("inproc://filter-test");
            release.connect("inproc://release-test");
            thread = std::make_unique<replay::FileChannelHandler>(
                "File", context, 1000, "inproc://raw-test", "inproc://filter-test",
                "inproc://release-test", manager, queue_size);
        }

        ReplayFileManager manager;
        // Declared before the sockets, so the sockets are destroyed before the context.
        std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>(0, 1023);
        zmq::socket_t raw{*context, zmq::socket_type::pull};
        zmq::socket_t info{*context, zmq::socket_type::pull};
        zmq::socket_t release{*context, zmq::socket_type::pair};
        std::unique_ptr<replay::FileChannelHandler> thread; // stopped first
    };

    // indexes and messages come from the runs received; size and last come from the batch's
    // information.
    struct Batch {
        std::vector<unsigned> indexes;
        unsigned messages = 0;
        unsigned size = 0;
        bool last = false;
    };

    // Receives the lines and information that come until batch `number` has its information
    // and every line of it; lines of the batch after it may come meanwhile and are kept.
    bool receive_batch(zmq::socket_t& raw, zmq::socket_t& info, uint32_t number, Batch& batch)
    {
        // Lines and information may come in any order relative to each other. Both sockets are
        // therefore read each round, until the batch is known to be complete or the 20 seconds run
        // out.
        zmq::pollitem_t items[] = {{raw.handle(), 0, ZMQ_POLLIN, 0},
                                   {info.handle(), 0, ZMQ_POLLIN, 0}};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto known = m_infos.find(number);
            // A batch's lines may come before its information. The batch counts as complete only
            // once its information is known and it holds at least as many indexes as that size.
            if (known != m_infos.end() && m_lines[number].indexes.size() >= known->second.size) {
                batch = m_lines[number];
                batch.size = known->second.size;
                batch.last = known->second.last;
                return true;
            }
            // The poll only paces the loop. Both sockets are then read without waiting, so a round
            // in which neither has a message loses nothing.
            zmq::poll(items, 2, 100ms);
            zmq::multipart_t msg;
            if (msg.recv(raw, ZMQ_DONTWAIT)) {
                // A run of lines: the first one's index, the others following it.
                uint32_t first = 0;
                uint32_t run_batch = 0;
                std::vector<uint32_t> sizes;
                // A run carries its first index, its batch's number and one size per line; its
                // lines have consecutive indexes from first.
                EXPECT_TRUE(replay::MessageRaw::run(msg, first, run_batch, sizes));
                Batch& lines = m_lines[run_batch];
                for (uint32_t i = 0; i < sizes.size(); ++i)
                    lines.indexes.push_back(first + i);
                // Counts runs, not lines, so a test can tell how many messages a batch came in.
                ++lines.messages;
            }
            if (msg.recv(info, ZMQ_DONTWAIT)) {
                // Information comes in batch order.
                Batch& next = m_infos[static_cast<uint32_t>(m_infos.size())];
                EXPECT_TRUE(replay::QueueInfo::queue_size(msg, next.size));
                EXPECT_TRUE(replay::QueueInfo::is_last(msg, next.last));
            }
        }
        return false;
    }

    std::map<uint32_t, Batch> m_lines;
    std::map<uint32_t, Batch> m_infos;
};

// Each case lists the batches the File thread must announce, in order, with the size and last flag
// of each.
TEST_F(ReplayFileThreadTest, shouldSendFullBatchesAndMarkTheLastOne)
{
    struct FileCase {
        const char* name;
        std::string content;
        unsigned queue_size;
        std::vector<std::pair<unsigned, bool>> batches; // size and last flag
    };
    // When the file ends right after a full batch, as with 2 lines followed by blank lines, the
    // end is only learnt afterwards, so an empty batch marked last follows. A file with no records
    // gives just that empty batch.
    const std::vector<FileCase> cases = {
        {"1000 lines by 500", lines(1000), 500, {{500, false}, {500, true}}},
        {"1001 lines by 500", lines(1001), 500, {{500, false}, {500, false}, {1, true}}},
        {"blank lines after a full batch", lines(2) + "\n\n", 2, {{2, false}, {0, true}}},
        {"blank lines only", "\n \n", 3, {{0, true}}},
        {"fewer lines than a batch", lines(3), 10, {{3, true}}},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "file" + std::to_string(n++) + ".json";
        m_dir.write("data/" + file, c.content);
        FileThread f(file, c.queue_size);
        // Names bound to the FileThread's own sockets.
        auto [raw, info, release] = std::tie(f.raw, f.info, f.release);
        f.thread->start();
        // The previous case's results are cleared, as batch numbers start again from 0.
        m_lines.clear();
        m_infos.clear();
        for (size_t b = 0; b < c.batches.size(); ++b) {
            SCOPED_TRACE("batch " + std::to_string(b));
            Batch batch;
            ASSERT_TRUE(receive_batch(raw, info, static_cast<uint32_t>(b), batch));
            EXPECT_EQ(batch.size, c.batches[b].first);
            EXPECT_EQ(batch.last, c.batches[b].second);
            // The indexes must be exactly 0 to size - 1 in arrival order, so runs come in index
            // order and no line is missing or repeated.
            std::vector<unsigned> numbered(batch.size);
            for (unsigned i = 0; i < batch.size; ++i)
                numbered[i] = i;
            EXPECT_EQ(batch.indexes, numbered);
            // Lines travel in runs, and a full batch in several, so that every Filter gets
            // a share of it.
            if (batch.size > 1) {
                // Fewer messages than lines means runs carry several lines each.
                EXPECT_LT(batch.messages, batch.size);
            }
            if (batch.size >= 100) {
                EXPECT_GT(batch.messages, 1u);
            }
            // An empty message on release lets the File thread send one more batch.
            release.send(zmq::message_t(), zmq::send_flags::none);
        }
        // The release after the last batch finds the walk at its end: nothing more comes.
        zmq::pollitem_t items[] = {{raw.handle(), 0, ZMQ_POLLIN, 0},
                                   {info.handle(), 0, ZMQ_POLLIN, 0}};
        // Nothing arrives on either socket within 200 ms.
        EXPECT_EQ(zmq::poll(items, 2, 200ms), 0);
    }
}

// ahead is the number of batches batches_for allows before a release; the file holds two more
// batches than that.
TEST_F(ReplayFileThreadTest, shouldSendNoMoreBatchesAheadOfTheirReleasesThanTheCollectorHolds)
{
    // The collector refuses lines of a batch beyond those it holds, and that batch would never
    // complete.
    constexpr unsigned SIZE = 1000;
    const uint32_t ahead = replay::MessagePriorityQueue::batches_for(SIZE);
    m_dir.write("data/file.json", lines(static_cast<int>((ahead + 2) * SIZE)));
    FileThread f("file.json", SIZE);
    auto [raw, info, release] = std::tie(f.raw, f.info, f.release);
    f.thread->start();
    Batch batch;
    // Batches count from 0, so receiving batch ahead - 1 means ahead batches have arrived, each
    // with its information.
    ASSERT_TRUE(receive_batch(raw, info, ahead - 1, batch));
    EXPECT_EQ(m_infos.size(), ahead);
    zmq::pollitem_t items[] = {{raw.handle(), 0, ZMQ_POLLIN, 0},
                               {info.handle(), 0, ZMQ_POLLIN, 0}};
    EXPECT_EQ(zmq::poll(items, 2, 200ms), 0) << "nothing more before a release";
    // Each release lets exactly one more batch through; the last of the ahead + 2 batches is
    // marked last.
    for (uint32_t number = ahead; number < ahead + 2; ++number) {
        SCOPED_TRACE(number);
        release.send(zmq::message_t(), zmq::send_flags::none);
        ASSERT_TRUE(receive_batch(raw, info, number, batch));
        EXPECT_EQ(batch.size, SIZE);
        EXPECT_EQ(batch.last, number == ahead + 1);
        EXPECT_EQ(m_infos.size(), number + 1) << "one batch a release";
    }
}

TEST_F(ReplayFileThreadTest, shouldSendRunsOnlyToFiltersWithRoomForThem)
{
    // One Filter takes nothing; the other must still get every run but the few that fill the
    // first one's queue (ZeroMQ's queue on the connection holds about both marks). Shared out
    // in turn, each would get half of them.
    m_dir.write("data/file.json", lines(8000));
    // Both receivers use the receive mark the File thread's Filters use.
    const int hwm = replay::FileChannelHandler::filter_input_hwm(1000);
    FileThread f("file.json", 8000, hwm);
    zmq::socket_t& raw = f.raw;
    // A second receiver on the same endpoint that is never read, so its queue fills and stays
    // full.
    zmq::socket_t held(*f.context, zmq::socket_type::pull);
    held.set(zmq::sockopt::rcvhwm, hwm);
    held.connect("inproc://raw-test");
    f.thread->start();
    // Far more than half of the lines reach the Filter that takes them.
    size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads until more than 6000 of the 8000 lines have arrived or 20 seconds have passed.
    while (taken <= 6000 && std::chrono::steady_clock::now() < deadline) {
        zmq::pollitem_t items[] = {{raw.handle(), 0, ZMQ_POLLIN, 0}};
        zmq::poll(items, 1, 100ms);
        zmq::multipart_t msg;
        uint32_t first = 0;
        uint32_t number = 0;
        std::vector<uint32_t> sizes;
        // Only messages that decode as runs count, by their number of lines.
        if (msg.recv(raw, ZMQ_DONTWAIT) && replay::MessageRaw::run(msg, first, number, sizes))
            taken += sizes.size();
    }
    EXPECT_GT(taken, 6000u);
    // The other was a Filter, and got its few.
    size_t waiting = 0;
    // Counts, without waiting, the runs queued for the receiver that was never read.
    for (zmq::multipart_t msg; msg.recv(held, ZMQ_DONTWAIT); ++waiting) {
    }
    EXPECT_GT(waiting, 0u);
    // The File thread is stopped while held is still open; held is declared after f and is
    // therefore closed before it at the end of the scope.
    f.thread->stop();
}

// The reorder buffer.

zmq::multipart_t filtered(const std::string& topic, int seq, unsigned index)
{
    // One converted line as a Filter sends it: topic, message bytes and the line's index as a
    // 32-bit number, after whatever frames MessageFiltered starts with.
    auto msg = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    EXPECT_TRUE(msg->addInt64(6, seq));
    replay::MessageFiltered out;
    out.message().addstr(topic);
    out.message().addmem(msg->getBinary(), msg->getSize());
    out.message().addtyp(static_cast<uint32_t>(index));
    return std::move(out.message());
}

// Several converted lines in one message, as a Filter sends a run: (topic, seq, index) each.
zmq::multipart_t filtered_run(const std::vector<std::tuple<std::string, int, unsigned>>& lines)
{
    // Copies each line's frames from SUBJECT onwards and leaves out those before it, so all lines
    // share one message's leading frames.
    replay::MessageFiltered out;
    for (const auto& [topic, seq, index] : lines) {
        zmq::multipart_t one = filtered(topic, seq, index);
        for (size_t frame = replay::MessageFiltered::SUBJECT; frame < one.size(); ++frame)
            out.message().add(zmq::message_t(one[frame].data(), one[frame].size()));
    }
    return std::move(out.message());
}

zmq::multipart_t info(unsigned size, bool last)
{
    // A batch's information: its number of lines and whether it is the last batch.
    return std::move(replay::QueueInfo(size, last).message());
}

class ReplayQueueTest : public ReplayPipelineTest {
protected:
    // A pair of sockets over one inproc address. The queue writes its outcome to m_outcome_out,
    // and outcome() reads it from m_outcome_in.
    void SetUp() override
    {
        ReplayPipelineTest::SetUp();
        m_outcome_in.bind("inproc://outcome");
        m_outcome_out.connect("inproc://outcome");
    }

    // Reads without waiting; an empty vector means no outcome was sent.
    std::vector<std::string> outcome()
    {
        std::vector<std::string> frames;
        zmq::multipart_t msg;
        if (msg.recv(m_outcome_in, ZMQ_DONTWAIT))
            for (const auto& frame : msg)
                frames.push_back(frame.to_string());
        return frames;
    }

    // A context of its own, apart from those of the pipeline runs.
    zmq::context_t m_context{0, 16};
    zmq::socket_t m_outcome_in{m_context, zmq::socket_type::pair};
    zmq::socket_t m_outcome_out{m_context, zmq::socket_type::pair};
};

TEST_F(ReplayQueueTest, shouldPutABatchBackInIndexOrderAndReportTheLastOne)
{
    Cache cache;
    // The first batch is taken to have 3 lines until its information says otherwise.
    replay::MessagePriorityQueue queue(3, cache);
    // Lines of a batch may overtake its information.
    for (const unsigned index : {2u, 0u}) {
        // The sequence number is 10 plus the index, so the cached order shows the index order.
        // Index 2 is spelled in lower case, yet it lands under "1|EQ|US|B|".
        auto msg = filtered(index == 2 ? "1|eq|us|b|" : "1|EQ|US|B|", 10 + index, index);
        EXPECT_TRUE(queue.add(msg, false));
        EXPECT_FALSE(queue.is_full());
    }
    auto batch_info = info(3, false);
    // The second argument marks the message as a batch's information rather than lines.
    EXPECT_TRUE(queue.add(batch_info, true));
    EXPECT_FALSE(queue.is_full());
    auto middle = filtered("1|EQ|US|A|", 11, 1);
    EXPECT_TRUE(queue.add(middle, false));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    EXPECT_EQ(outcome(), std::vector<std::string>{}) << "not the last batch";
    // B gets index 0 (10) and then index 2 (12); A gets index 1 (11).
    EXPECT_EQ(seqs(cache, "1|EQ|US|B|"), (std::vector<int64_t>{10, 12}));
    EXPECT_EQ(seqs(cache, "1|EQ|US|A|"), (std::vector<int64_t>{11}));
    // Sending empties the queue for the next batch.
    EXPECT_EQ(queue.size(), 0u);

    // The last batch is smaller; its target size holds until its information comes.
    auto last = filtered("1|EQ|US|A|", 13, 0);
    EXPECT_TRUE(queue.add(last, false));
    auto last_info = info(1, true);
    EXPECT_TRUE(queue.add(last_info, true));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    EXPECT_EQ(outcome(), success());
    EXPECT_EQ(seqs(cache, "1|EQ|US|A|"), (std::vector<int64_t>{11, 13}));
}

// Runs are counted by their lines: two runs of two and one single line fill a batch of 5, whatever
// order they arrive in.
TEST_F(ReplayQueueTest, shouldPutRunsOfLinesBackInIndexOrderWhicheverRunComesFirst)
{
    Cache cache;
    replay::MessagePriorityQueue queue(5, cache);
    auto later = filtered_run({{"1|EQ|US|A|", 13, 3}, {"1|EQ|US|B|", 14, 4}});
    auto single = filtered("1|EQ|US|B|", 12, 2);
    auto first = filtered_run({{"1|EQ|US|A|", 10, 0}, {"1|eq|us|a|", 11, 1}});
    // The later run arrives first and the first run last.
    for (zmq::multipart_t* msg : {&later, &single, &first}) {
        EXPECT_TRUE(queue.add(*msg, false));
        EXPECT_FALSE(queue.is_full());
    }
    EXPECT_EQ(queue.size(), 5u) << "lines, not messages";
    auto batch_info = info(5, true);
    ASSERT_TRUE(queue.add(batch_info, true));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    EXPECT_EQ(outcome(), success());
    // A holds indexes 0, 1 and 3 (10, 11, 13), including the lower-case spelling at index 1; B
    // holds indexes 2 and 4.
    EXPECT_EQ(seqs(cache, "1|EQ|US|A|"), (std::vector<int64_t>{10, 11, 13}));
    EXPECT_EQ(seqs(cache, "1|EQ|US|B|"), (std::vector<int64_t>{12, 14}));
    EXPECT_EQ(queue.size(), 0u);
}

// A run as the Filters send it from the File thread's runs: each line's index followed by
// its batch's number.
zmq::multipart_t numbered_run(uint32_t batch, const std::vector<std::pair<int, unsigned>>& lines)
{
    // Unlike filtered(), the position frame holds two 32-bit numbers, index then batch, 8 bytes in
    // all; every line has topic "T|".
    replay::MessageFiltered out;
    for (const auto& [seq, index] : lines) {
        zmq::multipart_t one = filtered("T|", seq, index);
        out.message().add(std::move(one[replay::MessageFiltered::SUBJECT]));
        out.message().add(std::move(one[replay::MessageFiltered::MD_MSG]));
        const uint32_t position[] = {index, batch};
        out.message().addmem(position, sizeof position);
    }
    return std::move(out.message());
}

// Lines and information of batch 1 arrive while batch 0 is still incomplete. They are held apart
// and cached only after batch 0.
TEST_F(ReplayQueueTest, shouldKeepTheNextBatchApartUntilTheCurrentOneIsCached)
{
    Cache cache;
    replay::MessagePriorityQueue queue(2, cache);
    // The next batch's lines and information overtake the end of the current one.
    auto next_lines = numbered_run(1, {{20, 0}});
    // Batch 1's line comes before anything of batch 0.
    EXPECT_TRUE(queue.add(next_lines, false));
    auto current_first = numbered_run(0, {{10, 0}});
    EXPECT_TRUE(queue.add(current_first, false));
    auto current_info = info(2, false);
    EXPECT_TRUE(queue.add(current_info, true));
    auto next_info = info(1, true);
    // Information comes in batch order, so the second one belongs to batch 1: one line, and the
    // last batch.
    EXPECT_TRUE(queue.add(next_info, true));
    EXPECT_EQ(queue.target_size(), 2u) << "the current batch's size holds";
    // batches() is how many batches the queue holds; batch numbers count from 0, so this number is
    // one past them.
    auto beyond_held = numbered_run(queue.batches(), {{30, 0}});
    EXPECT_FALSE(queue.add(beyond_held, false)) << "no batch beyond those held";
    auto beyond_next = numbered_run(1, {{21, 1}});
    // Index 1 lies beyond batch 1's single line.
    EXPECT_FALSE(queue.add(beyond_next, false)) << "beyond the next batch's own size";
    EXPECT_FALSE(queue.is_full());
    auto current_last = numbered_run(0, {{11, 1}});
    EXPECT_TRUE(queue.add(current_last, false));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    EXPECT_EQ(outcome(), std::vector<std::string>{}) << "not the last batch";
    EXPECT_EQ(seqs(cache, "T|"), (std::vector<int64_t>{10, 11}));
    // The next batch, complete already, is now the current one.
    EXPECT_EQ(queue.target_size(), 1u);
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    EXPECT_EQ(outcome(), success());
    EXPECT_EQ(seqs(cache, "T|"), (std::vector<int64_t>{10, 11, 20}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST_F(ReplayQueueTest, shouldHoldEveryBatchSentAheadAndCacheThemInTurn)
{
    Cache cache;
    replay::MessagePriorityQueue queue(1, cache);
    // Every batch the queue can hold is filled ahead, each by one line at index 0 with a sequence
    // number ten times its batch number.
    const uint32_t HELD = queue.batches();
    // With batches of one line, the count of held batches is at its largest.
    EXPECT_EQ(HELD, replay::MessagePriorityQueue::MAX_BATCHES) << "small batches, the most";
    // The latest batch's line comes first, and every batch's information after all lines.
    for (uint32_t batch = HELD; batch-- > 0;) {
        // The loop counts down from HELD - 1 to 0, so the latest batch's line comes first.
        auto line = numbered_run(batch, {{static_cast<int>(10 * batch), 0}});
        EXPECT_TRUE(queue.add(line, false)) << "batch " << batch;
    }
    for (uint32_t batch = 0; batch < HELD; ++batch) {
        auto batch_info = info(1, batch + 1 == HELD);
        EXPECT_TRUE(queue.add(batch_info, true)) << "batch " << batch;
    }
    // This information would belong to batch HELD, which lies beyond those held.
    auto beyond_info = info(1, true);
    EXPECT_FALSE(queue.add(beyond_info, true)) << "information of a batch beyond those held";
    // size() counts the lines of all held batches, one per batch here.
    EXPECT_EQ(queue.size(), HELD);
    std::vector<int64_t> expected;
    for (uint32_t batch = 0; batch < HELD; ++batch) {
        SCOPED_TRACE(batch);
        ASSERT_TRUE(queue.is_full());
        // Each send caches only the current batch and then moves on to the next.
        EXPECT_TRUE(queue.send(m_outcome_out));
        expected.push_back(10 * batch);
        EXPECT_EQ(seqs(cache, "T|"), expected);
    }
    EXPECT_EQ(outcome(), success()) << "once, after the last batch";
    EXPECT_FALSE(queue.is_full());
    // The ring has come round: the next batch goes where the first was.
    auto again = numbered_run(HELD, {{99, 0}});
    // Batch number HELD is accepted once batch 0's place is free again.
    EXPECT_TRUE(queue.add(again, false));
}

TEST_F(ReplayQueueTest, shouldHoldFewerBatchesAheadTheLargerTheyAre)
{
    // Lines in flight stay about the same whatever the batch size, and never fewer than two
    // batches are held, the current one and the next.
    Cache cache;
    const uint32_t large = 2 * replay::MessagePriorityQueue::LINES_IN_FLIGHT;
    // For example, 500 lines give 32 batches and 2048 give 8, which is 16000 and 16384 lines in
    // all. Batches of twice LINES_IN_FLIGHT give the least, 2, and a size of 0 gives 32, the same
    // as 500.
    for (const auto& [size, held] :
         std::vector<std::pair<uint32_t, uint32_t>>{{500, 32}, {2048, 8}, {large, 2}, {0, 32}}) {
        SCOPED_TRACE(size);
        replay::MessagePriorityQueue queue(size, cache);
        EXPECT_EQ(queue.batches(), held);
        EXPECT_EQ(replay::MessagePriorityQueue::batches_for(size), held)
            << "as many as the File thread sends ahead";
        auto last_held = numbered_run(held - 1, {{1, 0}});
        // A batch of 0 lines has no index 0, so the line is refused in that case.
        EXPECT_EQ(queue.add(last_held, false), size > 0);
        auto beyond = numbered_run(held, {{2, 0}});
        // The batch numbered held lies beyond them whatever the size.
        EXPECT_FALSE(queue.add(beyond, false));
    }
}

// The queue holds index 2 of a batch of 4, and a run is refused as a whole. A repeated index logs
// an ERROR naming it, an index past the batch is refused without one, and no line of a refused run
// is kept.
TEST_F(ReplayQueueTest, shouldRefuseARunWhollyWhenOneOfItsLinesIsRepeatedOrBeyondTheBatch)
{
    Cache cache;
    replay::MessagePriorityQueue queue(4, cache);
    auto held = filtered("T|", 1, 2);
    ASSERT_TRUE(queue.add(held, false));
    struct RunCase {
        const char* name;
        std::vector<std::tuple<std::string, int, unsigned>> lines;
        const char* error; // the ERROR line, or none
    };
    const std::vector<RunCase> cases = {
        {"repeats a held index", {{"T|", 0, 0}, {"T|", 0, 1}, {"T|", 0, 2}},
         "Failure to add msg 2 to message queue -- already exists!"},
        {"repeats its own index", {{"T|", 0, 3}, {"T|", 0, 3}},
         "Failure to add msg 3 to message queue -- already exists!"},
        {"reaches beyond the batch", {{"T|", 0, 3}, {"T|", 0, 4}}, nullptr},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        auto run = filtered_run(c.lines);
        EXPECT_FALSE(queue.add(run, false));
        if (c.error != nullptr)
            EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, c.error));
        else
            EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), 0u);
        EXPECT_EQ(queue.size(), 1u) << "nothing of a refused run is kept";
    }
    // The indexes of the refused runs are still free.
    auto rest = filtered_run({{"T|", 0, 0}, {"T|", 1, 1}, {"T|", 3, 3}});
    EXPECT_TRUE(queue.add(rest, false));
    auto batch_info = info(4, false);
    ASSERT_TRUE(queue.add(batch_info, true));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    // Indexes 0, 1 and 3 with the held 2 make the batch whole; in index order the sequence numbers
    // read 0, 1, 1 (the held line) and 3.
    EXPECT_EQ(seqs(cache, "T|"), (std::vector<int64_t>{0, 1, 1, 3}));
}

// A run packed as a Filter packs it: (topic, seq) of each line, from index first of batch. Its
// messages lie back to back in block, which the BYTES frame holds; the places where they lie
// go to where_written when given.
struct PackedLine {
    // The topic as the run spells it, and the sequence number stored at id 6.
    std::string topic;
    int seq;
};

// The RUN frame's words are first, batch, line count and topic count, then each distinct topic's
// length, then each line's topic position and message size, followed by the topic texts back to
// back. For lines A, A, B the words are first, batch, 3, 2, |A|, |B|, 0, s0, 0, s1, 1, s2.
zmq::multipart_t packed_run(uint32_t batch, uint32_t first, const std::vector<PackedLine>& lines,
                            std::vector<const char*>* where_written = nullptr)
{
    std::vector<std::string> topics;
    std::vector<uint32_t> table;
    std::string messages;
    for (const PackedLine& line : lines) {
        // Each topic is listed once, in the order it first appears.
        auto place = std::find(topics.begin(), topics.end(), line.topic);
        if (place == topics.end())
            place = topics.insert(topics.end(), line.topic);
        const auto msg = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
        EXPECT_TRUE(msg->addInt64(6, line.seq));
        table.push_back(static_cast<uint32_t>(place - topics.begin()));
        table.push_back(msg->getSize());
        messages.append(reinterpret_cast<const char*>(msg->getBinary()), msg->getSize());
    }
    std::vector<uint32_t> words = {first, batch, static_cast<uint32_t>(lines.size()),
                                   static_cast<uint32_t>(topics.size())};
    std::string texts;
    for (const std::string& topic : topics) {
        words.push_back(static_cast<uint32_t>(topic.size()));
        texts += topic;
    }
    words.insert(words.end(), table.begin(), table.end());
    // The words are copied in the machine's byte order.
    std::string run(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
    run += texts;
    const size_t head = replay::MessageFiltered::BYTES_HEAD;
    // BYTES_HEAD bytes are left free in front of the messages; the array deleter matches new[].
    std::shared_ptr<char> block(new char[head + messages.size()], std::default_delete<char[]>());
    char* const data = block.get() + head;
    std::memcpy(data, messages.data(), messages.size());
    // Each message's address is the previous one's plus its size, taken from the odd entries of
    // table.
    if (where_written != nullptr) {
        const char* at = data;
        for (size_t line = 0; line < lines.size(); ++line) {
            where_written->push_back(at);
            at += table[2 * line + 1];
        }
    }
    replay::MessageFiltered out;
    out.message().addstr(run);
    // The frame is given the shared block itself, so the block lives as long as any of its
    // holders.
    out.message().add(replay::MessageFiltered::bytes_frame(block, data, messages.size()));
    return std::move(out.message());
}

TEST_F(ReplayQueueTest, shouldCachePackedRunsInIndexOrderWhereTheFiltersWroteThem)
{
    Cache cache;
    std::vector<const char*> written;
    {
        // The queue lives only inside this block, so the checks after it run once the queue and
        // the received frames are gone.
        replay::MessagePriorityQueue queue(6, cache);
        // Packed runs overtake each other and mix with lines sent one by one.
        auto later = packed_run(0, 3, {{"1|EQ|US|B|", 13}, {"1|eq|us|a|", 14}}, &written);
        auto single = filtered("1|EQ|US|A|", 15, 5);
        auto first = packed_run(0, 0, {{"1|EQ|US|A|", 10}, {"1|EQ|US|A|", 11}, {"1|EQ|US|B|", 12}},
                                &written);
        for (zmq::multipart_t* msg : {&later, &single, &first})
            EXPECT_TRUE(queue.add(*msg, false));
        EXPECT_EQ(queue.size(), 6u);
        auto batch_info = info(6, true);
        ASSERT_TRUE(queue.add(batch_info, true));
        ASSERT_TRUE(queue.is_full());
        EXPECT_TRUE(queue.send(m_outcome_out));
        EXPECT_EQ(outcome(), success());
    }
    // The queue and its frames are gone; the cache holds the runs' messages in place.
    EXPECT_EQ(seqs(cache, "1|EQ|US|A|"), (std::vector<int64_t>{10, 11, 14, 15}));
    EXPECT_EQ(seqs(cache, "1|EQ|US|B|"), (std::vector<int64_t>{12, 13}));
    const replay::CachedMessages& a = cache.at("1|EQ|US|A|");
    const replay::CachedMessages& b = cache.at("1|EQ|US|B|");
    // written holds the later run's lines (indexes 3, 4), then the first run's (0, 1, 2).
    EXPECT_EQ(reinterpret_cast<const char*>(a.bytes(0)), written[2]);
    EXPECT_EQ(reinterpret_cast<const char*>(a.bytes(1)), written[3]);
    EXPECT_EQ(reinterpret_cast<const char*>(a.bytes(2)), written[1]);
    EXPECT_EQ(reinterpret_cast<const char*>(b.bytes(0)), written[4]);
    EXPECT_EQ(reinterpret_cast<const char*>(b.bytes(1)), written[0]);
}

TEST_F(ReplayQueueTest, shouldCacheEveryLineUnderItsTopicHoweverRunsPlaceAndSpellTheirTopics)
{
    // More topics than a batch's runs are remembered by, of equal sizes, spelled in either
    // case, at other places in every run, over two batches.
    constexpr uint32_t LINES = 120;
    // Run sizes add up to the batch's 120 lines, and the runs of a batch are added last first.
    constexpr int TOPICS = 80;
    const std::vector<uint32_t> run_sizes = {1, 5, 32, 7, 2, 32, 11, 30};
    Cache cache;
    replay::MessagePriorityQueue queue(LINES, cache);
    std::map<std::string, std::vector<int64_t>> expected;
    for (uint32_t batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch);
        std::vector<zmq::multipart_t> runs;
        uint32_t first = 0;
        for (const uint32_t size : run_sizes) {
            std::vector<PackedLine> lines;
            for (uint32_t index = first; index < first + size; ++index) {
                const int line = static_cast<int>(batch * LINES + index);
                const int topic = batch == 0 ? line * 7 % TOPICS : TOPICS - 1 - line * 3 % TOPICS;
                const std::string text = std::to_string(topic) + "|EQ|";
                // Odd lines spell the topic with a lower-case 't' and even lines with 'T'; both go
                // under the 'T' spelling.
                lines.push_back({(line % 2 ? "t" : "T") + text, line});
                expected["T" + text].push_back(line);
            }
            runs.push_back(packed_run(batch, first, lines));
            first += size;
        }
        ASSERT_EQ(first, LINES);
        for (auto run = runs.rbegin(); run != runs.rend(); ++run)
            ASSERT_TRUE(queue.add(*run, false));
        auto batch_info = info(LINES, batch == 1);
        ASSERT_TRUE(queue.add(batch_info, true));
        ASSERT_TRUE(queue.is_full());
        EXPECT_TRUE(queue.send(m_outcome_out));
    }
    EXPECT_EQ(outcome(), success());
    // One cache entry per topic, however it was spelled.
    EXPECT_EQ(cache.size(), static_cast<size_t>(TOPICS));
    for (const auto& [topic, want] : expected) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(seqs(cache, topic), want);
    }
}

// A line is held at index 2 of a batch of 4, and every damaged or misplaced packed run must be
// refused whole.
TEST_F(ReplayQueueTest, shouldRefusePackedRunsThatOverlapHeldLinesLeaveTheBatchOrDoNotAddUp)
{
    Cache cache;
    replay::MessagePriorityQueue queue(4, cache);
    auto held = filtered("T|", 1, 2);
    ASSERT_TRUE(queue.add(held, false));
    // A run of two lines of one topic whose RUN frame is changed: its words are first, batch,
    // lines, topics, the topic's size, then topic and size of each line.
    const auto damaged = [](const std::vector<std::pair<size_t, uint32_t>>& changes) {
        zmq::multipart_t msg = packed_run(0, 0, {{"T|", 0}, {"T|", 1}});
        auto* words = msg[replay::MessageFiltered::RUN].data<char>();
        uint32_t size = 0;
        // For these two lines, word 6 is the first line's size. memcpy reads and writes the words
        // without relying on the frame's alignment.
        std::memcpy(&size, words + 6 * sizeof size, sizeof size);
        for (auto [word, value] : changes) {
            // UINT32_MAX is replaced by twice the first line's size, which covers the bytes of
            // both lines.
            if (value == UINT32_MAX)
                value = 2 * size;
            std::memcpy(words + word * sizeof value, &value, sizeof value);
        }
        return msg;
    };
    struct RunCase {
        const char* name;
        zmq::multipart_t msg;
        const char* error; // the ERROR line, or none
    };
    std::vector<RunCase> cases;
    // A run from index 1 covers indexes 1 and 2, and 2 is already held.
    cases.push_back({"overlaps a held index", packed_run(0, 1, {{"T|", 0}, {"T|", 0}}),
                     "Failure to add msg 2 to message queue -- already exists!"});
    // Starting at 3, two lines reach index 4, past a batch of 4.
    cases.push_back({"reaches beyond the batch", packed_run(0, 3, {{"T|", 0}, {"T|", 0}}),
                     nullptr});
    // The batch numbered batches() lies one past those the queue holds.
    cases.push_back({"belongs to a batch beyond those held",
                     packed_run(queue.batches(), 0, {{"T|", 0}}),
                     nullptr});
    // Word 2 claims 3 lines, but the table holds 2.
    cases.push_back({"counts more lines than it holds", damaged({{2, 3}}), nullptr});
    // Word 5 names topic 1, where only topic 0 exists.
    cases.push_back({"names a topic it lacks", damaged({{5, 1}}), nullptr});
    // The sizes still add up, the second line taking the first one's bytes.
    cases.push_back({"gives a line no bytes", damaged({{6, 0}, {8, UINT32_MAX}}), nullptr});
    // The first line's size becomes 1, so the lines' sizes fall short of the bytes carried.
    cases.push_back({"has more bytes than its lines", damaged({{6, 1}}), nullptr});
    for (RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        EXPECT_FALSE(queue.add(c.msg, false));
        if (c.error != nullptr)
            EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR, c.error));
        else
            EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), 0u);
        EXPECT_EQ(queue.size(), 1u) << "nothing of a refused run is kept";
    }
    // The indexes of the refused runs are still free.
    auto rest = packed_run(0, 0, {{"T|", 0}, {"T|", 1}});
    EXPECT_TRUE(queue.add(rest, false));
    auto last = packed_run(0, 3, {{"T|", 3}});
    EXPECT_TRUE(queue.add(last, false));
    auto batch_info = info(4, false);
    ASSERT_TRUE(queue.add(batch_info, true));
    ASSERT_TRUE(queue.is_full());
    EXPECT_TRUE(queue.send(m_outcome_out));
    // Index 2 is the held line, with sequence number 1.
    EXPECT_EQ(seqs(cache, "T|"), (std::vector<int64_t>{0, 1, 1, 3}));
}

// A batch that fails to cache lets go of its packed runs: after the reset, the test's copy of the
// block pointer is its only owner.
TEST_F(ReplayQueueTest, shouldKeepNoPackedRunOfABatchThatFails)
{
    Cache cache;
    replay::MessagePriorityQueue queue(3, cache);
    auto run = packed_run(0, 0, {{"T|", 0}, {"T|", 1}});
    // take_bytes gives the test its own pointer to the run's block.
    std::shared_ptr<const char> bytes = replay::MessageFiltered::take_bytes(run);
    ASSERT_NE(bytes, nullptr);
    ASSERT_TRUE(queue.add(run, false));
    auto batch_info = info(3, true);
    ASSERT_TRUE(queue.add(batch_info, true));
    // Index 2 never came, so the batch of 3 cannot be cached.
    EXPECT_FALSE(queue.send(m_outcome_out));
    EXPECT_TRUE(cache.empty());
    queue.reset(3);
    EXPECT_EQ(bytes.use_count(), 1) << "neither the cache nor the queue holds the run's bytes";
}

// A repeated index logs an ERROR. An index past the batch and a one-frame message, whether offered
// as lines or as information, are refused without one, and neither the size nor the target
// changes.
TEST_F(ReplayQueueTest, shouldRefuseRepeatedIndexesIndexesBeyondTheBatchAndOtherShapes)
{
    Cache cache;
    replay::MessagePriorityQueue queue(2, cache);
    auto first = filtered("T|", 1, 0);
    EXPECT_TRUE(queue.add(first, false));
    auto again = filtered("T|", 2, 0);
    EXPECT_FALSE(queue.add(again, false));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR,
                          "Failure to add msg 0 to message queue -- already exists!"));
    m_log.clear();
    auto beyond = filtered("T|", 3, 2);
    EXPECT_FALSE(queue.add(beyond, false));
    zmq::multipart_t short_msg;
    short_msg.addstr("x");
    EXPECT_FALSE(queue.add(short_msg, false));
    EXPECT_FALSE(queue.add(short_msg, true));
    EXPECT_EQ(m_log.count(vorn::VORN_LOG_ERROR), 0u);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.target_size(), 2u);
}

// With index 1 missing, the send fails, logs the missing index, sends a failure outcome and caches
// nothing, not even index 0.
TEST_F(ReplayQueueTest, shouldFailABatchWithAMissingMessageWithoutCachingAnyOfIt)
{
    Cache cache;
    replay::MessagePriorityQueue queue(3, cache);
    auto a = filtered("T|", 1, 0);
    auto b = filtered("T|", 3, 2);
    ASSERT_TRUE(queue.add(a, false));
    ASSERT_TRUE(queue.add(b, false));
    auto batch_info = info(3, true);
    ASSERT_TRUE(queue.add(batch_info, true));
    EXPECT_FALSE(queue.send(m_outcome_out));
    EXPECT_TRUE(m_log.has(vorn::VORN_LOG_ERROR,
                          "Attempting to cache current batch of 3, but missing message 1"));
    // The failure outcome is the byte 0 followed by a reason.
    EXPECT_EQ(outcome(), (std::vector<std::string>{std::string(1, '\0'),
                                                   "Messages were processed incorrectly and "
                                                   "thus missing"}));
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(queue.size(), 2u) << "the queue stays as it was";
}

// reset(0) drops the held lines and the target, and is_full stays false while no size is known.
// set_size refuses an empty message, while the numeric set_size sets the target directly.
TEST_F(ReplayQueueTest, shouldResetToAnEmptyBatchOfTheGivenSize)
{
    Cache cache;
    replay::MessagePriorityQueue queue(4, cache);
    auto a = filtered("T|", 1, 0);
    ASSERT_TRUE(queue.add(a, false));
    auto batch_info = info(1, false);
    ASSERT_TRUE(queue.add(batch_info, true));
    queue.reset(0);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.target_size(), 0u);
    EXPECT_FALSE(queue.is_full()) << "no information yet";
    EXPECT_FALSE(queue.set_size(zmq::multipart_t()));
    queue.set_size(7);
    EXPECT_EQ(queue.target_size(), 7u);
}

// A line that does not convert ends the process from the Filter thread. The other threads
// still run then, so the process must end without static destruction: a destructor that ran
// would print its line after the PANIC line.
struct StaticDestructorWitness {
    // Writes to standard error if static destructors run. The expected output ends with $ after
    // the PANIC and INFO lines, so such a line would fail the match.
    ~StaticDestructorWitness() { std::fputs("static destructors ran\n", stderr); }
} g_witness;

// The record after the first 300 lines has no ISO_CODE or VENDOR_SYMBOL, so its topic cannot be
// built. The Filter that gets it, one of Filters 0 to 3, logs an ERROR and a PANIC naming itself,
// and the process exits with code 1.
TEST_F(ReplayPipelineTest, shouldEndTheProcessAtOnceFromAFilterWhenALineDoesNotConvert)
{
    // With the threadsafe style, the child runs the test again from its start, fixture setup
    // included, up to EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.write("data/bad.json", lines(300) + R"({"PRODUCT":"1","SECURITY_TYPE":"EQ"})" + "\n" +
                                     lines(300, 300));
    // The regex accepts any number of INFO lines between the ERROR, the PANIC and the end, but no
    // other line after the PANIC.
    EXPECT_EXIT(
        {
            // The recorder would keep the lines from standard error.
            vorn::Logger::set_log_sink(vorn::log_write_default);
            Cache cache;
            run({"bad.json"}, 4, 50, cache);
        },
        ::testing::ExitedWithCode(1),
        "ERROR[^\n]*Unable to build topic with [^\n]*\n"
        "(INFO [^\n]*\n)*PANIC[^\n]*Filter [0-3]: Unable to convert and publish data from "
        "file, ending process now\n(INFO [^\n]*\n)*$");
}

} // namespace
