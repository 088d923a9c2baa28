// The longest-prefix lookup that routes records to data callbacks.

#include "private/PrefixIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korvane::Datafeed::PrefixIndex;

TEST(PrefixIndex, shouldFindTheLongestRegisteredBytewisePrefixOfATopic)
{
    PrefixIndex index;
    index.add("", 0);
    index.add("ABC|", 1);
    index.add("ABC|DEF|", 2);
    index.add("AB", 3);
    index.add(std::string("\xff\x00Z", 3), 4);
    struct Case {
        std::string topic;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"ABC|DEF|GHI|", 2},           {"ABC|DEF|", 2}, {"ABC|DEX|", 1}, {"ABC|", 1}, {"ABD|", 3},
        {"AB", 3},                     {"A", 0},        {"XYZ|", 0},     {"", 0},     {"abc|", 0},
        {std::string("\xff\x00Z|", 4), 4}, {std::string("\xff\x00", 2), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(c.expected, index.longest_prefix_of(c.topic));
    }
    EXPECT_EQ(5u, index.size());
}

TEST(PrefixIndex, shouldMatchNothingWithoutTheEmptyPrefix)
{
    PrefixIndex index;
    EXPECT_EQ(PrefixIndex::NONE, index.longest_prefix_of("ABC|"));
    index.add("ABC|DEF|", 7);
    for (const char* topic : {"ABC|", "ABC|DE", "XYZ|", ""}) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(PrefixIndex::NONE, index.longest_prefix_of(topic));
    }
    EXPECT_EQ(7u, index.longest_prefix_of("ABC|DEF|GHI|"));
}

TEST(PrefixIndex, shouldTellManySiblingsApartWhereTheyBranch)
{
    // One node with a child for every byte value: the search switches from a scan to bisection.
    PrefixIndex index;
    for (int b = 0; b < 256; ++b)
        index.add(std::string("1|EQ|") + static_cast<char>(b), static_cast<uint32_t>(b));
    index.add("1|EQ|", 1000);
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(static_cast<uint32_t>(b), index.longest_prefix_of(std::string("1|EQ|") + static_cast<char>(b) + "X|"));
    }
    EXPECT_EQ(1000u, index.longest_prefix_of("1|EQ|"));
    EXPECT_EQ(257u, index.size());
}

TEST(PrefixIndex, shouldKeepTheLastValueOfAPrefixAddedTwice)
{
    PrefixIndex index;
    index.add("A|", 1);
    index.add("A|", 2);
    EXPECT_EQ(2u, index.longest_prefix_of("A|B|"));
    EXPECT_EQ(1u, index.size());
}
