// The topic cache: messages kept as their encoded bytes, given back as messages in order.
#include "cache.h"
#include "replay_phase2_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test loads the phase-2 field map into its own temporary directory first. The directory is a
// member, so it lives as long as the test.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { replay_test::load_phase2_field_map(m_dir); }

    replay_test::TempDir m_dir;
};

// The line number goes in LINE_FIELD, so a test can read back which message it was given. The
// symbol's length sets the message's size.
std::unique_ptr<MD::MD_Message> line_message(int line, const std::string& symbol)
{
    auto msg = std::make_unique<MD::mInt>(false);
    msg->addInt(replay_test::LINE_FIELD, line);
    msg->addString(2, symbol);
    return msg;
}

TEST_F(CacheTest, shouldGiveBackEveryMessageByteForByteInTheOrderItWasAdded)
{
    // Sizes from a few bytes to more than a block, so that messages fall on both sides of
    // block ends.
    for (const size_t symbol_size : {size_t{1}, size_t{300}, size_t{5000}, size_t{60000}}) {
        SCOPED_TRACE(symbol_size);
        replay::CachedMessages cached;
        std::vector<std::string> expected;
        for (int line = 0; line < 200; ++line) {
            // The symbol's letter cycles with the line, so neighbouring messages differ in their
            // bytes as well as in their line field.
            const auto msg = line_message(line, std::string(symbol_size, char('A' + line % 26)));
            expected.emplace_back(reinterpret_cast<const char*>(msg->getBinary()), msg->getSize());
            cached.push_back(msg);
        }
        ASSERT_EQ(cached.size(), expected.size());
        int line = 0;
        for (const auto& msg : cached) {
            ASSERT_NE(msg.get(), nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg->getBinary()), msg->getSize()),
                      expected[static_cast<size_t>(line)]);
            int read = -1;
            EXPECT_TRUE(msg->getInt(replay_test::LINE_FIELD, read));
            EXPECT_EQ(read, line);
            ++line;
        }
    }
}

TEST_F(CacheTest, shouldLeaveTheCacheAsItWasWhenAGivenMessageIsChanged)
{
    replay::CachedMessages cached;
    cached.push_back(line_message(7, "ACMX"));
    // The update succeeds on the message handed out, but reading the cache again still gives 7.
    // The message given is the cache's bytes made into a separate message.
    EXPECT_TRUE(cached[0]->updateInt(replay_test::LINE_FIELD, 99));
    int read = 0;
    EXPECT_TRUE(cached[0]->getInt(replay_test::LINE_FIELD, read));
    EXPECT_EQ(read, 7);
}

TEST_F(CacheTest, shouldHoldManyMessagesInLittleMoreThanTheirBytes)
{
    replay::CachedMessages cached;
    size_t encoded = 0;
    const size_t count = 100000;
    for (size_t line = 0; line < count; ++line) {
        const auto msg = line_message(static_cast<int>(line), "ACMX C190");
        encoded += msg->getSize();
        cached.push_back(msg);
    }
    // Allows half again the encoded bytes plus 16 bytes per message. For 100000 small messages,
    // that is the whole slack the cache may use.
    EXPECT_LE(cached.memory_bytes(), encoded * 3 / 2 + 16 * count);
}

TEST_F(CacheTest, shouldLinkMessagesOfSharedBlocksInOrderAmongCopiedOnesAndHoldEachBlockOnce)
{
    std::vector<std::string> expected;
    std::vector<std::shared_ptr<const char>> blocks;
    replay::CachedMessages cached;
    {
        // Two blocks of three messages each, with a copied message between them.
        for (int b = 0; b < 2; ++b) {
            std::string bytes;
            std::vector<size_t> sizes;
            for (int line = 0; line < 3; ++line) {
                const auto msg = line_message(b * 10 + line, "ACMX");
                bytes.append(reinterpret_cast<const char*>(msg->getBinary()), msg->getSize());
                sizes.push_back(msg->getSize());
            }
            // Stands in for a block that holds several encoded messages back to back, as a cache
            // links it without copying.
            std::shared_ptr<char> block(new char[bytes.size()], std::default_delete<char[]>());
            std::memcpy(block.get(), bytes.data(), bytes.size());
            blocks.emplace_back(block);
            const char* at = block.get();
            for (const size_t size : sizes) {
                EXPECT_TRUE(cached.link(blocks.back(), at, size));
                expected.emplace_back(at, size);
                at += size;
            }
            if (b == 0) {
                const auto copied = line_message(5, "COPY");
                expected.emplace_back(reinterpret_cast<const char*>(copied->getBinary()),
                                      copied->getSize());
                cached.push_back(copied);
            }
        }
    }
    // A count of two means one copy in the vector and one in the cache. Linking three messages
    // from a block must not take three references.
    for (const auto& block : blocks)
        EXPECT_EQ(block.use_count(), 2) << "held once by the topic, whatever it links from it";
    ASSERT_EQ(cached.size(), expected.size());
    for (size_t i = 0; i < cached.size(); ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached.bytes(i)), cached.bytes_size(i)),
                  expected[i]);
    // A zero size and a null block are both refused, and the cache size is left unchanged.
    EXPECT_FALSE(cached.link(blocks[0], blocks[0].get(), 0));
    EXPECT_FALSE(cached.link(nullptr, "x", 1));
    EXPECT_EQ(cached.size(), expected.size());
    // The topic keeps the blocks alive on its own.
    blocks.clear();
    int read = -1;
    EXPECT_TRUE(cached[6]->getInt(replay_test::LINE_FIELD, read));
    EXPECT_EQ(read, 12);
}

TEST_F(CacheTest, shouldHoldABlockOnceWhateverPlaceInItTheHoldersOfItsRunsPointAt)
{
    // Runs of one block interleaved with runs of others, each run linked through a holder
    // that points at its own first message, as the thread that fills the cache links them.
    constexpr int BLOCKS = 3;
    constexpr int RUNS = 4;
    std::vector<std::shared_ptr<char>> blocks;
    std::vector<std::vector<std::string>> runs(BLOCKS * RUNS);
    std::vector<size_t> run_at(BLOCKS * RUNS);
    for (int b = 0; b < BLOCKS; ++b) {
        std::string bytes;
        for (int r = 0; r < RUNS; ++r) {
            // Run r of block b is stored at index r*BLOCKS+b. The adding loop below then takes
            // blocks 0, 1, 2, 0, 1, 2, and so on, interleaving them.
            run_at[r * BLOCKS + b] = bytes.size();
            for (int line = 0; line < 2; ++line) {
                const auto msg = line_message(r * 100 + b * 10 + line, "ACMX");
                runs[r * BLOCKS + b].emplace_back(reinterpret_cast<const char*>(msg->getBinary()),
                                                  msg->getSize());
                bytes += runs[r * BLOCKS + b].back();
            }
        }
        blocks.emplace_back(new char[bytes.size()], std::default_delete<char[]>());
        std::memcpy(blocks.back().get(), bytes.data(), bytes.size());
    }
    replay::CachedMessages cached;
    std::vector<std::string> expected;
    for (size_t run = 0; run < runs.size(); ++run) {
        const std::shared_ptr<char>& block = blocks[run % BLOCKS];
        // An aliasing pointer: it shares ownership of the whole block but points at this run's
        // first message. The cache must still see it as the same block.
        const std::shared_ptr<const char> holder(block, block.get() + run_at[run]);
        ASSERT_TRUE(cached.hold(holder));
        const char* at = holder.get();
        for (const std::string& message : runs[run]) {
            cached.add_linked(at, static_cast<uint32_t>(message.size()));
            expected.push_back(message);
            at += message.size();
        }
    }
    EXPECT_FALSE(cached.hold(nullptr));
    for (const auto& block : blocks)
        EXPECT_EQ(block.use_count(), 2) << "held once by the topic, through whichever holder";
    ASSERT_EQ(cached.size(), expected.size());
    for (size_t i = 0; i < cached.size(); ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached.bytes(i)), cached.bytes_size(i)),
                  expected[i]);
    blocks.clear();
    int read = -1;
    EXPECT_TRUE(cached[cached.size() - 1]->getInt(replay_test::LINE_FIELD, read));
    // The last run is index 11, which is r 3 and b 2, and its second line gives 3*100 + 2*10 + 1 =
    // 321.
    EXPECT_EQ(read, 321);
}

TEST_F(CacheTest, shouldMakeBlocksOfWholeHugePagesAlignedToThem)
{
    constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;
    // Alignment is checked only for whole huge-page sizes. The 64 KiB block is checked only for
    // writing at its two ends.
    for (const size_t size : {size_t{64 * 1024}, HUGE_PAGE, 2 * HUGE_PAGE}) {
        SCOPED_TRACE(size);
        const std::shared_ptr<char> block = replay::new_block(size);
        ASSERT_NE(block, nullptr);
        if (size % HUGE_PAGE == 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % HUGE_PAGE, 0u);
        }
        // Every byte is the caller's.
        block.get()[0] = 'a';
        // Writing the last byte shows the block spans at least the size asked for.
        block.get()[size - 1] = 'z';
        EXPECT_EQ(block.get()[0] + block.get()[size - 1], 'a' + 'z');
    }
}

TEST_F(CacheTest, shouldRefuseNoBytesAndANullMessage)
{
    replay::CachedMessages cached;
    EXPECT_FALSE(cached.append("x", 0));
    // A null message is dropped rather than stored, so the cache stays empty and at(0) throws.
    cached.push_back(std::unique_ptr<MD::MD_Message>());
    EXPECT_TRUE(cached.empty());
    EXPECT_THROW(cached.at(0), std::out_of_range);
}

} // namespace
