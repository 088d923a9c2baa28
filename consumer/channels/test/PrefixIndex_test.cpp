// The longest-prefix lookup that routes records to data callbacks.

#include "private/PrefixIndex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using Korvane::Datafeed::PrefixIndex;

// "ABD|" resolves through "AB" to 3. "A" and "abc|" fall back to the empty prefix, because
// matching is bytewise and case-sensitive. The two-byte "\xff\x00" is shorter than the registered
// three-byte key, so it also gets 0.
TEST(PrefixIndex, shouldFindTheLongestRegisteredBytewisePrefixOfATopic)
{
    PrefixIndex index;
    index.add("", 0);
    index.add("ABC|", 1);
    index.add("ABC|DEF|", 2);
    index.add("AB", 3);
    // The length-taking constructor keeps the embedded NUL byte as part of the key.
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
    // "ABC|" and "ABC|DE" only begin a registered prefix rather than contain one, so they match
    // nothing.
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
    // The cast covers bytes 128 to 255 as well. So the index must order its children by byte value
    // however char is signed.
    for (int b = 0; b < 256; ++b)
        index.add(std::string("1|EQ|") + static_cast<char>(b), static_cast<uint32_t>(b));
    // Registering "1|EQ|" after its 256 children gives a value to a node that already exists.
    index.add("1|EQ|", 1000);
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(static_cast<uint32_t>(b), index.longest_prefix_of(std::string("1|EQ|") + static_cast<char>(b) + "X|"));
    }
    EXPECT_EQ(1000u, index.longest_prefix_of("1|EQ|"));
    // That is 256 one-byte children plus "1|EQ|" itself.
    EXPECT_EQ(257u, index.size());
}

TEST(PrefixIndex, shouldKeepTheLastValueOfAPrefixAddedTwice)
{
    PrefixIndex index;
    index.add("A|", 1);
    index.add("A|", 2);
    EXPECT_EQ(2u, index.longest_prefix_of("A|B|"));
    // A second add of the same prefix replaces the value and does not add an entry.
    EXPECT_EQ(1u, index.size());
}

TEST(PrefixIndex, shouldForgetARemovedPrefixAndKeepWhatLiesAboveAndBelowIt)
{
    PrefixIndex index;
    index.add("A|", 1);
    index.add("A|B|", 2);
    index.add("A|B|C|", 3);
    index.add("A|X|", 4);
    // "A|B|" still has a descendant, "A|B|C|". Its removal must drop only its value and keep the
    // path. "A|B|Z|" then falls back to "A|".
    EXPECT_TRUE(index.remove("A|B|"));
    struct Case {
        std::string topic;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"A|B|C|D|", 3}, {"A|B|", 1}, {"A|B|Z|", 1}, {"A|X|Y|", 4}, {"A|", 1}, {"B|", PrefixIndex::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(c.expected, index.longest_prefix_of(c.topic));
    }
    EXPECT_EQ(3u, index.size());

    // What was never registered, or is gone already, is refused and changes nothing.
    for (const char* prefix : {"A|B|", "A|B", "A|B|C|D|", "Q|", ""}) {
        SCOPED_TRACE(prefix);
        EXPECT_FALSE(index.remove(prefix));
    }
    EXPECT_EQ(3u, index.size());
    EXPECT_EQ(3u, index.longest_prefix_of("A|B|C|"));

    // A leaf's removal cuts its branch back to the prefix above it.
    EXPECT_TRUE(index.remove("A|B|C|"));
    EXPECT_EQ(1u, index.longest_prefix_of("A|B|C|"));
    EXPECT_TRUE(index.remove("A|"));
    EXPECT_TRUE(index.remove("A|X|"));
    EXPECT_EQ(0u, index.size());
    EXPECT_EQ(PrefixIndex::NONE, index.longest_prefix_of("A|X|Y|"));

    // The empty prefix is one like any other.
    index.add("", 9);
    EXPECT_EQ(9u, index.longest_prefix_of("A|"));
    EXPECT_TRUE(index.remove(""));
    EXPECT_EQ(PrefixIndex::NONE, index.longest_prefix_of("A|"));
}

TEST(PrefixIndex, shouldAgreeWithAPlainScanThroughThousandsOfAddsAndRemoves)
{
    // Rounds of growth to thousands of prefixes (sharing long prefixes, branching widely) and
    // thinning to a tenth: enough churn that slices move, freed nodes are taken again and the
    // arrays are compacted, each checked against a plain scan of what is registered.
    std::mt19937 random(7);
    std::map<std::string, uint32_t> reference;
    PrefixIndex index;
    const auto topic = [&random] {
        // There are 40 groups, and three times in four a symbol from 300 is added. This gives at
        // most 40 + 40 × 300 = 12040 distinct prefixes, each ending in "|".
        std::string t = "7|EQ|G" + std::to_string(random() % 40) + "|";
        if (random() % 4 != 0)
            t += "S" + std::to_string(random() % 300) + "|";
        return t;
    };
    const auto expect_agreement = [&] {
        ASSERT_EQ(reference.size(), index.size());
        for (const auto& [prefix, value] : reference)
            ASSERT_EQ(value, index.longest_prefix_of(prefix + "Z")) << prefix;
        for (int probe = 0; probe < 200; ++probe) {
            const std::string t = topic() + "X|";
            uint32_t expected = PrefixIndex::NONE;
            size_t longest = 0;
            for (const auto& [prefix, value] : reference) {
                // The reference is a plain scan that keeps the longest registered prefix the probe
                // starts with.
                if (t.compare(0, prefix.size(), prefix) == 0 && (expected == PrefixIndex::NONE || prefix.size() > longest)) {
                    expected = value;
                    longest = prefix.size();
                }
            }
            ASSERT_EQ(expected, index.longest_prefix_of(t)) << t;
        }
    };
    uint32_t value = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int step = 0; step < 10000; ++step, ++value) {
            const std::string t = topic();
            if (random() % 4 != 0) {
                reference[t] = value;
                index.add(t, value);
            } else {
                // A remove of an absent prefix must return false, just as erasing it from the map
                // reports 0.
                ASSERT_EQ(reference.erase(t) != 0, index.remove(t)) << t;
            }
        }
        expect_agreement();
        size_t kept = 0;
        for (auto it = reference.begin(); it != reference.end();) {
            // In map order, the entries at positions 0, 10, 20 and so on are kept; the others are
            // removed.
            if (kept++ % 10 == 0) {
                ++it;
                continue;
            }
            ASSERT_TRUE(index.remove(it->first)) << it->first;
            it = reference.erase(it);
        }
        expect_agreement();
    }
    for (auto it = reference.begin(); it != reference.end(); it = reference.erase(it))
        ASSERT_TRUE(index.remove(it->first)) << it->first;
    EXPECT_EQ(0u, index.size());
    // Once every prefix is removed, a topic that matched before matches nothing.
    EXPECT_EQ(PrefixIndex::NONE, index.longest_prefix_of("7|EQ|G1|S1|"));
}
