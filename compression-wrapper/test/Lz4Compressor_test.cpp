/*
 * Unit tests of the LZ4 codec and its metadata frames. An Lz4Metadata serializes to 16 bytes: the
 * oldest timestamp, then the uncompressed size, both little-endian. A GenericMetadata serializes
 * to 8 bytes holding the timestamp only. Lz4Compressor::compress writes the input length into the
 * metadata it is given, and decompress decodes the size that metadata announces. Announcements
 * above MAX_UNCOMPRESSED_SIZE, or above 255 times the block length, are refused with CODEC_FAILED
 * before any output is allocated. Both calls answer BAD_METADATA when the metadata is null or of
 * another kind.
 */
#include "Lz4Compressor.h"

#include "BatchBuilder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>
#include <limits>

TEST(Lz4Metadata, shouldWriteBothFieldsLittleEndianIntoSixteenBytes)
{
    qmx::Lz4Metadata metadata;
    metadata.set_oldest_timestamp(0x0102030405060708);
    metadata.set_uncompressed_size(0x1112131415161718);
    EXPECT_EQ(metadata.size(), 16u);

    // The buffer is one byte short, so serialize must refuse it; the 0xEE fill proves that it also
    // writes nothing.
    uint8_t small[15];
    std::memset(small, 0xEE, sizeof(small));
    EXPECT_FALSE(metadata.serialize(small, sizeof(small)));
    for (uint8_t b : small)
        ASSERT_EQ(b, 0xEE);

    uint8_t out[16];
    ASSERT_TRUE(metadata.serialize(out, sizeof(out)));
    // The timestamp comes first with its least significant byte first, so 0x0102030405060708
    // becomes 8, 7, …, 1, and the size follows in the same order.
    const uint8_t expected[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);

    qmx::Lz4Metadata read;
    // A 15-byte read fails and leaves the fields at their defaults, so the size stays 0.
    EXPECT_FALSE(read.deserialize(out, 15));
    EXPECT_EQ(read.get_uncompressed_size(), 0u);
    ASSERT_TRUE(read.deserialize(out, 16));
    EXPECT_EQ(read.get_oldest_timestamp(), 0x0102030405060708);
    EXPECT_EQ(read.get_uncompressed_size(), 0x1112131415161718u);
}

TEST(GenericMetadata, shouldCarryOnlyTheTimestamp)
{
    qmx::GenericMetadata metadata;
    metadata.set_oldest_timestamp(-2);
    EXPECT_EQ(metadata.size(), 8u);
    uint8_t out[8];
    ASSERT_TRUE(metadata.serialize(out, sizeof(out)));
    // -2 in two's complement, least significant byte first.
    const uint8_t expected[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
    qmx::GenericMetadata read;
    ASSERT_TRUE(read.deserialize(out, sizeof(out)));
    EXPECT_EQ(read.get_oldest_timestamp(), -2);
}

TEST(Lz4Compressor, shouldGiveBackWhatItCompressed)
{
    qmx::Lz4Compressor compressor;
    auto metadata = compressor.create_metadata();
    ASSERT_NE(dynamic_cast<qmx::Lz4Metadata*>(metadata.get()), nullptr);
    for (int acceleration : {1, 8}) {
        SCOPED_TRACE(acceleration);
        compressor.set_acceleration(acceleration);
        std::vector<uint8_t> data;
        // The values repeat every 23 bytes, so LZ4 finds matches and the block must come out
        // smaller than the 5000 input bytes.
        for (int i = 0; i < 5000; ++i)
            data.push_back(static_cast<uint8_t>((i * 7) % 23));
        std::vector<uint8_t> block;
        ASSERT_EQ(compressor.compress(metadata, data.data(), data.size(), block), 0);
        EXPECT_LT(block.size(), data.size());
        // compress has filled in the size, so the same metadata object can then drive decompress.
        EXPECT_EQ(static_cast<qmx::Lz4Metadata&>(*metadata).get_uncompressed_size(), data.size());
        std::vector<uint8_t> back;
        ASSERT_EQ(compressor.decompress(metadata, block.data(), block.size(), back), 0);
        EXPECT_EQ(back, data);
    }
}

TEST(Lz4Compressor, shouldRefuseMetadataOfAnotherKind)
{
    qmx::Lz4Compressor compressor;
    const uint8_t data[4] = {1, 2, 3, 4};
    std::vector<uint8_t> out;
    // A null pointer and a GenericMetadata are both the wrong kind for this codec.
    for (std::shared_ptr<qmx::ICompressionMetadata> metadata :
         {std::shared_ptr<qmx::ICompressionMetadata>(), std::shared_ptr<qmx::ICompressionMetadata>(std::make_shared<qmx::GenericMetadata>())}) {
        SCOPED_TRACE(metadata ? "generic" : "none");
        EXPECT_EQ(compressor.compress(metadata, data, sizeof(data), out), qmx::ICompressor::BAD_METADATA);
        EXPECT_EQ(compressor.decompress(metadata, data, sizeof(data), out), qmx::ICompressor::BAD_METADATA);
    }
}

TEST(Lz4Compressor, shouldDecodeOnlyTheAnnouncedSizeAndFailWhenTheBlockHoldsLess)
{
    qmx::Lz4Compressor compressor;
    auto metadata = std::make_shared<qmx::Lz4Metadata>();
    const std::vector<uint8_t> data(300, 'z');
    const std::vector<uint8_t> block = qmx_test::compress(data);
    std::vector<uint8_t> out;

    // Announcing less than the block holds decodes only a prefix: 100 of the 300 'z' bytes.
    metadata->set_uncompressed_size(100);
    ASSERT_EQ(compressor.decompress(metadata, block.data(), block.size(), out), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 'z'));

    // One byte more than the block holds makes decoding fail instead of padding the output.
    metadata->set_uncompressed_size(301);
    EXPECT_EQ(compressor.decompress(metadata, block.data(), block.size(), out), qmx::ICompressor::CODEC_FAILED);

    // These bytes do not form a valid LZ4 block for a 50-byte output.
    const uint8_t garbage[] = {0xF0, 0xFF, 0xFF, 0xFF, 0x01};
    metadata->set_uncompressed_size(50);
    EXPECT_EQ(compressor.decompress(metadata, garbage, sizeof(garbage), out), qmx::ICompressor::CODEC_FAILED);
}

TEST(Lz4Compressor, shouldRefuseAnnouncedSizesNoBlockCouldHoldBeforeAllocating)
{
    qmx_test::LogCapture log;
    qmx::Lz4Compressor compressor;
    auto metadata = std::make_shared<qmx::Lz4Metadata>();
    const std::vector<uint8_t> block = qmx_test::compress(std::vector<uint8_t>(1000, 'a'));
    struct Case {
        const char* name;
        uint64_t announced;
    };
    // Each case breaks one bound. 2^40 is far beyond memory. INT32_MAX + 1 cannot be passed to
    // LZ4's int-sized API. 255 × block + 1 is one byte past the highest ratio LZ4 reaches.
    const Case cases[] = {
        {"far beyond memory", uint64_t(1) << 40},
        {"above INT32_MAX", uint64_t(std::numeric_limits<int32_t>::max()) + 1},
        {"above 255 times the block", 255 * block.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        metadata->set_uncompressed_size(c.announced);
        EXPECT_EQ(compressor.decompress(metadata, block.data(), block.size(), out), qmx::ICompressor::CODEC_FAILED);
        // The output staying empty shows that the refusal came before any resize.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_error("Refusing LZ4 block of " + std::to_string(block.size()) + " bytes that announces " +
                                  std::to_string(c.announced) + " uncompressed bytes"));
    }
}

TEST(Lz4Compressor, shouldAcceptTheHighestRatioTheCodecProduces)
{
    // Zeros compress as far as LZ4 goes; the refusal bound must stay above that.
    const std::vector<uint8_t> zeros(16 * 1024 * 1024, 0);
    std::vector<uint8_t> metadata_frame;
    const std::vector<uint8_t> block = qmx_test::compress(zeros, &metadata_frame);
    // 16 MiB of zeros compress past 250:1, close to the 255:1 ceiling. This shows the ratio check
    // still lets real codec output through.
    EXPECT_GT(zeros.size(), 250 * block.size());
    qmx::Lz4Compressor compressor;
    auto metadata = compressor.create_metadata();
    ASSERT_TRUE(metadata->deserialize(metadata_frame.data(), metadata_frame.size()));
    std::vector<uint8_t> out;
    ASSERT_EQ(compressor.decompress(metadata, block.data(), block.size(), out), 0);
    EXPECT_EQ(out, zeros);
}

TEST(Lz4Compressor, shouldAcceptBatchesUpToTheSizeBoundAndRefuseLargerOnesBeforeAllocating)
{
    qmx_test::LogCapture log;
    constexpr uint64_t bound = qmx::Lz4Compressor::MAX_UNCOMPRESSED_SIZE;
    // The data is exactly MAX_UNCOMPRESSED_SIZE zero bytes, so this block announces the largest
    // size that must still decode.
    const std::vector<uint8_t> zeros(bound, 0);
    std::vector<uint8_t> metadata_frame;
    const std::vector<uint8_t> block = qmx_test::compress(zeros, &metadata_frame);
    qmx::Lz4Compressor compressor;
    auto metadata = std::make_shared<qmx::Lz4Metadata>();
    {
        SCOPED_TRACE("a batch of exactly the bound");
        std::vector<uint8_t> out;
        metadata->set_uncompressed_size(bound);
        ASSERT_EQ(compressor.decompress(metadata, block.data(), block.size(), out), 0);
        EXPECT_EQ(out, zeros);
    }
    // Announcements above the bound that the ratio check alone would let through: the block is
    // large enough for them.
    const std::vector<uint8_t> large_block(uint64_t(std::numeric_limits<int32_t>::max()) / 255 + 1, 0);
    struct Case {
        const char* name;
        uint64_t announced;
        const std::vector<uint8_t>& block;
    };
    // large_block holds INT32_MAX / 255 + 1 = 8,421,505 bytes, and 255 times that is 2,147,483,775
    // ≥ 2^31 - 1. The ratio check therefore passes, and only the size bound can refuse this case.
    const Case cases[] = {
        {"one byte above the bound", bound + 1, block},
        {"2^31 - 1 behind a block of 8 MiB", uint64_t(std::numeric_limits<int32_t>::max()), large_block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This checks the setup itself: if a case failed the ratio check, it would never reach the
        // size bound it is meant to test.
        ASSERT_LE(c.announced, 255 * c.block.size());
        std::vector<uint8_t> out;
        metadata->set_uncompressed_size(c.announced);
        EXPECT_EQ(compressor.decompress(metadata, c.block.data(), c.block.size(), out),
                  qmx::ICompressor::CODEC_FAILED);
        // A capacity of zero, not just an empty vector, shows that no buffer was reserved for the
        // announced size.
        EXPECT_EQ(out.capacity(), 0u);
        EXPECT_TRUE(log.has_error("Refusing LZ4 block of " + std::to_string(c.block.size()) +
                                  " bytes that announces " + std::to_string(c.announced) + " uncompressed bytes"));
    }
}
