// The seed corpus of fuzz_batch_unpack: well-formed batches, each a small binary file. With
// TICKWIRE_WRITE_SEEDS set this test (re)writes them; otherwise it checks that every committed
// seed still is the batch it was made from.
#include "BatchBuilder.h"
#include "FuzzBatchInput.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace {

const std::filesystem::path CORPUS =
    std::filesystem::path(TICKWIRE_SOURCE_DIR) / "compression-wrapper/test/corpus/fuzz_batch_unpack";

struct Seed {
    std::vector<uint8_t> packed;
    uint64_t announced_extra = 0;   // announce more than the block holds
};

std::vector<uint8_t> input_of(const Seed& seed)
{
    std::vector<uint8_t> metadata;
    const std::vector<uint8_t> block = qmx_test::compress(seed.packed, &metadata);
    if (seed.announced_extra != 0)
        metadata = qmx_test::metadata_bytes(seed.packed.size() + seed.announced_extra);
    return qmx_test::fuzz_input_from_batch(metadata, block);
}

std::map<std::string, Seed> seeds()
{
    using qmx_test::pack;
    std::map<std::string, Seed> s;
    const std::string header("\x21\0\0\0\0\0\0\0\x2a", 9);
    s["two_messages"] = {pack({{"1|SPOT|XLON|VOD|", header, std::string(120, 'v')},
                               {"1|SPOT|XNAS|MSFT|", header, std::string(200, 'm')}})};
    std::vector<qmx_test::Frames> many;
    for (int i = 0; i < 40; ++i)
        many.push_back({"7|FUT|XCME|ES" + std::to_string(i) + "|", header, std::string(100 + i, char('a' + i % 26))});
    s["forty_messages"] = {pack(many)};
    s["empty_batch"] = {{}};
    s["message_without_frames"] = {pack({{}, {"only"}})};
    s["empty_frames"] = {pack({{"", ""}, {""}})};
    std::vector<uint8_t> cut = pack({{"whole"}, {"cut", "short frame"}});
    cut.resize(cut.size() - 4);
    s["cut_message"] = {cut};
    s["announces_more"] = {pack({{"a", "b"}}), 10};
    return s;
}

std::vector<uint8_t> read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Compared by content rather than byte for byte, since another LZ4 release may pick other
// matches for the same data.
TEST(BatchSeeds, shouldHoldTheBatchesTheyWereMadeFrom)
{
    const bool write = std::getenv("TICKWIRE_WRITE_SEEDS") != nullptr;
    if (write)
        std::filesystem::create_directories(CORPUS);
    qmx::Lz4Compressor compressor;
    for (const auto& [name, seed] : seeds()) {
        SCOPED_TRACE(name);
        const auto path = CORPUS / name;
        if (write) {
            const std::vector<uint8_t> bytes = input_of(seed);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const std::vector<uint8_t> input = read(path);
        ASSERT_FALSE(input.empty());
        zmq::multipart_t batch = qmx_test::batch_from_fuzz_input(input.data(), input.size());
        auto metadata = compressor.create_metadata();
        ASSERT_TRUE(metadata->deserialize(batch[1].data<uint8_t>(), batch[1].size()));
        std::vector<uint8_t> packed;
        const int code = compressor.decompress(metadata, batch[2].data<uint8_t>(), batch[2].size(), packed);
        if (seed.announced_extra != 0) {
            EXPECT_EQ(code, qmx::ICompressor::CODEC_FAILED);
        } else {
            ASSERT_EQ(code, 0);
            EXPECT_EQ(packed, seed.packed);
        }
    }
}
