// Protocol-version-1 topics split through the function that libtickwire exports.

#include "tickwire/MessageTopic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korvane::Datafeed::split_message_topic_pv1;

TEST(MessageTopic, shouldSplitVersionOneTopics)
{
    struct Case {
        std::string topic;
        bool ok;
        int number;
        std::string part2;
        std::string part3;
        std::string part4;
    };
    const std::vector<Case> cases = {
        {"123|EQ|US|IBM|", true, 123, "EQ", "US", "IBM"},
        {"123|EQ|US|IBM", true, 123, "EQ", "US", "IBM"},
        {"123|EQ|US|", true, 123, "EQ", "US", ""},
        {"123|A|B|C|D|E|", true, 123, "A", "B", "C"},
        {"||||", true, 0, "", "", ""},
        {" -7|A|B|C|", true, -7, "A", "B", "C"},
        {"+7|A|B|C|", true, 7, "A", "B", "C"},
        {"- 7|A|B|C|", true, -7, "A", "B", "C"},
        {"|A|B|C|", true, 0, "A", "B", "C"},
        {"X.42|A|B|C|", true, 42, "A", "B", "C"},
        {"X.Y.42|A|B|C|", true, 0, "A", "B", "C"},
        {".5|A|B|C|", true, 5, "A", "B", "C"},
        {"007|A|B|C|", true, 7, "A", "B", "C"},
        {"4294967295|A|B|C|", true, -1, "A", "B", "C"},
        // Digits lead, so a "." is not a prefix mark.
        {"1.5|A|B|C|", true, 1, "A", "B", "C"},
        // A "." only after the first "|": the number is read from the front.
        {"XY|A.B|C|D|", true, 0, "A.B", "C", "D"},
        {" 12|EQ.X|C|D|", true, 12, "EQ.X", "C", "D"},
        // Only the digits count; what follows them is not part of the number.
        {"12ab|A|B|C|", true, 12, "A", "B", "C"},
        {"ABC|A|B|C|", true, 0, "A", "B", "C"},
        {std::string("9|A|B|C\0|X|", 11), true, 9, "A", "B", "C"},
        // Too few bars; what was read before the failure stays written.
        {"123|EQ|US", false, 123, "EQ", "old", "old"},
        {"123|EQ", false, 123, "old", "old", "old"},
        {"123", false, -99, "old", "old", "old"},
        {"", false, -99, "old", "old", "old"},
        {std::string("1|A|\0B|C|", 9), false, 1, "A", "old", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("topic '" + c.topic + "'");
        int number = -99;
        std::string part2 = "old", part3 = "old", part4 = "old";
        EXPECT_EQ(c.ok, split_message_topic_pv1(c.topic, number, part2, part4, part3));
        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.part2, part2);
        EXPECT_EQ(c.part3, part3);
        EXPECT_EQ(c.part4, part4);
    }
}
