// The topic trie: building it from the recorded topics, whole-topic and prefix searches, the
// canonical keys of a search and the port cells it shares.

#include "constants.h"
#include "replay_test_support.h"
#include "topic_trie.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using replay::TopicTrie;
using replay_test::LogRecorder;

// Keys come back in the map's own order, which the expectations treat as byte order of the topic
// text.
std::vector<std::string> keys(const TopicTrie::SymbolInfo& symbols)
{
    std::vector<std::string> out;
    for (const auto& entry : symbols)
        out.push_back(entry.first);
    return out;
}

// Only WARN lines are kept, so lines at other levels never affect the equality checks.
std::vector<std::string> warnings(const LogRecorder& log)
{
    std::vector<std::string> out;
    for (const replay_test::LogLine& line : log.snapshot())
        if (line.level == vorn::VORN_LOG_WARN)
            out.push_back(line.text);
    return out;
}

class TopicTrieTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Topics whose parts share leading letters with those of 7|EQ|US|IBM|: a search must
        // follow whole parts only.
        std::vector<std::string> topics = {"7|EQ|US|IBM|",  "7|EQ|US|AAPL|", "7|EQ|GB|VOD|",
                                           "7|EQ|USX|CCC|", "7|EQX|US|AAA|", "70|EQ|US|BBB|",
                                           "8|FX|XX|EURUSD|"};
        // make_trie reports success and fills the shared pointer it is given.
        ASSERT_TRUE(TopicTrie::make_trie(topics, m_trie));
        ASSERT_NE(m_trie, nullptr);
    }

    // The return value of find_topic is checked against expect_found, with the request streamed
    // into any failure message, and only the keys are returned.
    std::vector<std::string> find(const std::string& topic, bool expect_found = true)
    {
        TopicTrie::SymbolInfo symbols;
        EXPECT_EQ(m_trie->find_topic(topic, symbols), expect_found) << topic;
        return keys(symbols);
    }

    std::shared_ptr<TopicTrie> m_trie;
};

TEST_F(TopicTrieTest, shouldFindAWholeTopicInAnyCaseWithOrWithoutItsTrailingDelimiter)
{
    // The requests differ in case, in leading or trailing delimiters and in empty parts; all of
    // them reduce to the same canonical key.
    for (const char* request : {"7|EQ|US|IBM|", "7|eq|us|ibm|", "7|EQ|US|IBM", "|7|EQ|US|IBM|",
                                "7||EQ|US||IBM"}) {
        SCOPED_TRACE(request);
        // Always the recorded topic's own text, which the cache and the publishers know.
        EXPECT_EQ(find(request), std::vector<std::string>{"7|EQ|US|IBM|"});
    }
}

TEST_F(TopicTrieTest, shouldSelectTheSameTopicsForEverySpellingOfAPrefix)
{
    // In byte order of the whole text, in which "X" comes before "|".
    const std::vector<std::string> expected = {"7|EQ|GB|VOD|", "7|EQ|USX|CCC|", "7|EQ|US|AAPL|",
                                               "7|EQ|US|IBM|"};
    // "7|EQ" must pick the GB, USX and US parts but not 7|EQX or 70, whose first two parts only
    // begin the same way.
    for (const char* request : {"7|eq", "|7|EQ|", "7||EQ", "7|EQ|", "7|EQ"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(find(request), expected);
    }
}

TEST_F(TopicTrieTest, shouldNeverMatchPartsThatOnlyShareLeadingLetters)
{
    // "7" matches every topic whose first part is exactly 7, so 70 is left out; 7|EQX comes first
    // because "X" sorts before "|".
    EXPECT_EQ(find("7"), (std::vector<std::string>{"7|EQX|US|AAA|", "7|EQ|GB|VOD|", "7|EQ|USX|CCC|",
                                                   "7|EQ|US|AAPL|", "7|EQ|US|IBM|"}));
    EXPECT_EQ(find("7|EQ|US"), (std::vector<std::string>{"7|EQ|US|AAPL|", "7|EQ|US|IBM|"}));
    EXPECT_EQ(find("70|"), std::vector<std::string>{"70|EQ|US|BBB|"});
    // "IB" is only the start of the symbol IBM, so nothing matches and the search fails.
    EXPECT_EQ(find("7|EQ|US|IB", false), std::vector<std::string>{});
}

TEST(TopicTrieCanonicalTest, shouldEndEveryPartWithTheDelimiter)
{
    struct Case {
        const char* topic;
        const char* canonical;
    };
    // Letters are upper-cased, empty parts are dropped and every part ends with "|"; input with no
    // non-empty part gives an empty string.
    const std::vector<Case> cases = {
        {"7|eq", "7|EQ|"},         {"7|EQ|", "7|EQ|"},        {"|7||EQ", "7|EQ|"},
        {"7|eq|us|ibm", "7|EQ|US|IBM|"}, {"7", "7|"},          {"|", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(TopicTrie::canonical_topic(c.topic), c.canonical);
    }
}

TEST_F(TopicTrieTest, shouldRefuseARequestThatNamesNoRecordedTopicWithItsWarning)
{
    struct Case {
        const char* request;
        const char* warning;
    };
    // Zero parts and five parts are both refused by count. Otherwise the first unknown level is
    // named (pc, issue, iso, symbol), upper-cased.
    const std::vector<Case> cases = {
        {"", "Received topic [] with incorrect number of parts 0"},
        {"|", "Received topic [|] with incorrect number of parts 0"},
        {"1|a|B|C|D", "Received topic [1|A|B|C|D] with incorrect number of parts 5"},
        {"9|EQ", "Unable to find pc: 9"},
        {"7|fut", "Unable to find issue: FUT"},
        {"7|EQ|de", "Unable to find iso: DE"},
        {"7|EQ|US|msft|", "Unable to find symbol: MSFT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        LogRecorder log;
        // Pre-filling the map with "kept" shows that a failed search adds nothing and removes
        // nothing.
        TopicTrie::SymbolInfo symbols = {{"kept", nullptr}};
        EXPECT_FALSE(m_trie->find_topic(c.request, symbols));
        EXPECT_EQ(keys(symbols), std::vector<std::string>{"kept"});
        EXPECT_EQ(warnings(log), std::vector<std::string>{c.warning});
        // The look-up a request is checked with first refuses it the same way.
        EXPECT_FALSE(m_trie->has_topic(c.request));
        // The recorder still holds the first warning, so has_topic logs the same text a second
        // time.
        EXPECT_EQ(warnings(log), (std::vector<std::string>{c.warning, c.warning}));
    }
}

TEST_F(TopicTrieTest, shouldHaveEveryTopicThatASearchFindsWithoutAWarning)
{
    // These cover a bare first part, a lower-case prefix, a full topic without its trailing
    // delimiter, and "70" next to "7".
    for (const char* request : {"7", "7|eq", "|7|EQ|US|", "7|EQ|US|IBM", "7|EQX|US|AAA|", "70",
                                "8|FX|XX|EURUSD|"}) {
        SCOPED_TRACE(request);
        LogRecorder log;
        EXPECT_TRUE(m_trie->has_topic(request));
        EXPECT_FALSE(find(request).empty());
        EXPECT_EQ(warnings(log), std::vector<std::string>{});
    }
}

TEST_F(TopicTrieTest, shouldShareItsPortCellsWithEverySearch)
{
    TopicTrie::SymbolInfo first;
    ASSERT_TRUE(m_trie->find_topic("7|EQ|US", first));
    // Every cell starts at NONE_PORT; the cells are pointers into the trie, so a value written
    // through one search result is seen by later searches.
    for (const auto& [topic, cell] : first) {
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(*cell, startup_options::NONE_PORT) << topic;
    }
    *first.at("7|EQ|US|IBM|") = 7002;

    TopicTrie::SymbolInfo second;
    ASSERT_TRUE(m_trie->find_topic("7|eq|us|ibm", second));
    EXPECT_EQ(*second.at("7|EQ|US|IBM|"), 7002);
    // Both searches hand out the same pointer, not copies holding the same value.
    EXPECT_EQ(second.at("7|EQ|US|IBM|"), first.at("7|EQ|US|IBM|"));

    // A search adds to what the map holds already.
    ASSERT_TRUE(m_trie->find_topic("8", second));
    EXPECT_EQ(keys(second), (std::vector<std::string>{"7|EQ|US|IBM|", "8|FX|XX|EURUSD|"}));
}

TEST(TopicTrieBuildTest, shouldKeepTheFirstOfTwoTopicsWithTheSameParts)
{
    LogRecorder log;
    // All three spellings have the same parts once empty parts are dropped and letters
    // upper-cased; the first is kept, and each later one logs the duplicate warning with its parts
    // listed.
    std::vector<std::string> topics = {"1|EQ|US|IBM|", "1|EQ||US|IBM|", "1|eq|us|ibm|"};
    std::shared_ptr<TopicTrie> trie;
    ASSERT_TRUE(TopicTrie::make_trie(topics, trie));
    EXPECT_EQ(warnings(log),
              (std::vector<std::string>{
                  "Duplicate topic [[ {1}, {EQ}, {US}, {IBM} ]]. Skipping duplicate instance.",
                  "Duplicate topic [[ {1}, {EQ}, {US}, {IBM} ]]. Skipping duplicate instance."}));
    TopicTrie::SymbolInfo symbols;
    ASSERT_TRUE(trie->find_topic("1", symbols));
    EXPECT_EQ(keys(symbols), std::vector<std::string>{"1|EQ|US|IBM|"});
}

TEST(TopicTrieBuildTest, shouldFailOnATopicOfOtherThanFourPartsAndKeepTheOldTrie)
{
    std::vector<std::string> good = {"1|EQ|US|IBM|"};
    std::shared_ptr<TopicTrie> trie;
    ASSERT_TRUE(TopicTrie::make_trie(good, trie));
    // Kept so that each failed build can be checked to leave the caller's pointer unchanged.
    const std::shared_ptr<TopicTrie> before = trie;

    struct Case {
        std::vector<std::string> topics;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {{"1|EQ|US|A|", "1|EQ|US|B|", "1|EQ|US|", "1|EQ|US|C|"},
         "Topic [[ {1}, {EQ}, {US} ]] has an incorrect number of parts. Expected 4, got 3"},
        {{"1|EQ|US|A|X|"},
         "Topic [[ {1}, {EQ}, {US}, {A}, {X} ]] has an incorrect number of parts. Expected 4, got 5"},
        {{"|"}, "Topic [[  ]] has an incorrect number of parts. Expected 4, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        LogRecorder log;
        std::vector<std::string> topics = c.topics;
        EXPECT_FALSE(TopicTrie::make_trie(topics, trie));
        EXPECT_EQ(trie, before);
        EXPECT_EQ(warnings(log), std::vector<std::string>{c.warning});
    }
}

TEST(TopicTrieBuildTest, shouldBuildAnEmptyTrieFromNoTopics)
{
    std::vector<std::string> none;
    std::shared_ptr<TopicTrie> trie;
    // An empty topic list still succeeds with a non-null trie; any search then fails at the first
    // part.
    ASSERT_TRUE(TopicTrie::make_trie(none, trie));
    ASSERT_NE(trie, nullptr);
    LogRecorder log;
    TopicTrie::SymbolInfo symbols;
    EXPECT_FALSE(trie->find_topic("1|", symbols));
    EXPECT_EQ(warnings(log), std::vector<std::string>{"Unable to find pc: 1"});
}

} // namespace
