/*
 * Checks that the generator's UUIDs carry the version 4 and variant bits, that their text form is
 * lower-case hexadecimal with dashes, and that callers on several threads get distinct values.
 */
#include "LockingUuidGenerator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

TEST(LockingUuidGenerator, shouldSetTheVersionAndVariantBitsOfEveryUuid)
{
    qmx::LockingUuidGenerator generator;
    for (int i = 0; i < 200; ++i) {
        const boost::uuids::uuid id = generator.get_uuid();
        // Version 4 sits in the high nibble of byte 6, and the variant's top two bits, 10, in byte
        // 8.
        EXPECT_EQ(id.data[6] & 0xF0, 0x40);
        EXPECT_EQ(id.data[8] & 0xC0, 0x80);
    }
}

TEST(LockingUuidGenerator, shouldWriteTheLowerCaseTextForm)
{
    qmx::LockingUuidGenerator generator;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = generator.get_uuid_string();
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 36u);
        for (size_t pos = 0; pos < text.size(); ++pos) {
            // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12.
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23)
                EXPECT_EQ(text[pos], '-');
            else
                EXPECT_NE(std::string("0123456789abcdef").find(text[pos]), std::string::npos);
        }
        // Position 14 is the version digit and position 19 the variant digit, the same bits the
        // previous test checks in the bytes.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(LockingUuidGenerator, shouldGiveDistinctUuidsToConcurrentCallers)
{
    qmx::LockingUuidGenerator generator;
    constexpr int threads = 4;
    constexpr int each = 500;
    std::vector<std::vector<boost::uuids::uuid>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                made[t].push_back(generator.get_uuid());
        });
    for (auto& w : workers)
        w.join();
    std::set<boost::uuids::uuid> all;
    for (auto& list : made)
        all.insert(list.begin(), list.end());
    // Any duplicate among the 4 × 500 = 2000 values would make the set smaller.
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * each));
}
