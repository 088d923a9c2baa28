/*
 * Checks the process-wide type map returned by MD_TypeMap::instance(). It covers lookup by numeric
 * id and by exact name, the iteration order, and agreement between each row's size and
 * DATATYPES::length. It also checks that threads calling instance() at the same time get one
 * shared object, and that destroy() lets a later instance() build a fresh, complete map.
 */
#include "MD_TypeMap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace MD;

TEST(TypeMap, LooksUpByIdWithGapAndUpperBound) {
    const MD_TypeMap& tm = MD_TypeMap::instance();
    EXPECT_EQ(tm.size(), 22u);
    EXPECT_EQ(tm.maxId(), 22);
    // Ids run up to maxId() 22, but 21 has no row, so findById must return end() for that gap as
    // well as for 23 and 255 above the top.
    EXPECT_EQ(tm.findById(21), tm.end());
    EXPECT_EQ(tm.findById(23), tm.end());
    EXPECT_EQ(tm.findById(255), tm.end());
    auto it = tm.findById(22);
    ASSERT_NE(it, tm.end());
    EXPECT_EQ(it->second.name, "EPOCH_NSEC");
    EXPECT_EQ(it->second.size, 8);
}

TEST(TypeMap, LooksUpByExactName) {
    const MD_TypeMap& tm = MD_TypeMap::instance();
    auto it = tm.findByName("INT");
    ASSERT_NE(it, tm.end());
    EXPECT_EQ(it->second.id, DATATYPES::INT);
    EXPECT_EQ(it->second.size, 4);
    // Name lookup is exact bytes: a different case, a trailing blank or an empty name finds
    // nothing.
    for (const char* bad : {"int", "Int", "", "INT ", "NOPE"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(tm.findByName(bad), tm.end());
    }
}

TEST(TypeMap, IteratesInNameByteOrderAndAgreesWithLengthTable) {
    const char* expected[] = {"BUFFER", "CHAR", "CHILD_MSG", "DATE", "DATETIME", "DOUBLE",
                              "EPOCH_NSEC", "FLOAT", "FOLDED_INT", "FRACTION", "INT",
                              "INT64", "LONG_INT", "MSG_T", "OPTI_PRICE", "RAW", "SHORT",
                              "STRING", "TIME", "UINT", "ULONG_INT", "VECTOR"};
    const MD_TypeMap& tm = MD_TypeMap::instance();
    size_t i = 0;
    // Rows come in byte order of their names, so "CHAR" precedes "CHILD_MSG" ('A' < 'I') and "INT"
    // precedes "INT64". Each row's id must lead findById back to the same iterator.
    for (auto it = tm.begin(); it != tm.end(); ++it, ++i) {
        ASSERT_LT(i, std::size(expected));
        EXPECT_EQ(it->first, expected[i]);
        EXPECT_EQ(it->second.size, DATATYPES::length[it->second.id]) << it->first;
        EXPECT_EQ(tm.findById(it->second.id), it);
    }
    EXPECT_EQ(i, std::size(expected));
    // Slot 21 of the length table is never reached by the loop, because no row has that id, so
    // slot 21 (0) and slot 20 (8) are checked directly.
    EXPECT_EQ(DATATYPES::length[20], 8);
    EXPECT_EQ(DATATYPES::length[21], 0);
}

TEST(TypeMap, ConcurrentFirstUseBuildsOneMapAndDestroyRebuilds) {
    // Destroying first makes the eight threads race to build the map instead of finding one
    // already made. Each thread stores the address it got, and all eight must match.
    MD_TypeMap::destroy();
    std::vector<const MD_TypeMap*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &MD_TypeMap::instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    MD_TypeMap::destroy();
    const MD_TypeMap& fresh = MD_TypeMap::instance();
    EXPECT_EQ(fresh.size(), 22u);
    EXPECT_NE(fresh.findByName("DATETIME"), fresh.end());
}
