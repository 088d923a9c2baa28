// One-time topics and the per-port progress of a subscription.

#include "ott_map.h"
#include "replay_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using replay::OneTimeTopicMap;
using replay::PortSet;
using replay::TopicStatus;
using replay_test::LogRecorder;

// Builds an id whose 16 bytes count up from first, wrapping past 255: uuid_of(3) holds bytes 3 to
// 18. So no two arguments share an id, and none gives the nil id.
boost::uuids::uuid uuid_of(unsigned char first)
{
    boost::uuids::uuid id{};
    for (unsigned char i = 0; i < 16; ++i)
        id.data[i] = static_cast<unsigned char>(first + i);
    return id;
}

// Keeps only the text of ERROR lines, in the order the recorder captured them, so a test can
// compare the exact failures logged.
std::vector<std::string> errors(const LogRecorder& log)
{
    std::vector<std::string> out;
    for (const replay_test::LogLine& line : log.snapshot())
        if (line.level == vorn::VORN_LOG_ERROR)
            out.push_back(line.text);
    return out;
}

// Accepts only the lowercase 8-4-4-4-12 form of a random UUID. That means 36 characters, hyphens
// at 8, 13, 18 and 23, and hex digits everywhere else.
bool is_version4_text(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version nibble and position 19 the variant, which for this form is one
    // of 8, 9, a or b.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// Sixteen characters, the same length the other fixtures use for a request id.
const std::string REQUEST_ID = "0123456789abcdef";

TEST(OneTimeTopicMapTest, shouldRecordASubscriptionUnderAFreshOneTimeTopic)
{
    OneTimeTopicMap map;
    std::string ott;
    // The ports are listed out of order; both still report below, so the set does not depend on
    // insertion order.
    ASSERT_TRUE(map.add_topic("7|eq|us", uuid_of(3), REQUEST_ID, {7002, 7001}, ott));
    EXPECT_TRUE(is_version4_text(ott)) << ott;

    const auto info = map.get_topic_info(ott);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->m_conn_id, uuid_of(3));
    EXPECT_EQ(info->m_request_id, REQUEST_ID);

    const auto status = map.get_topic_status(ott);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->is_streaming());
    // Each listed port turns pending complete once; 7003 was never listed, so it is refused.
    EXPECT_TRUE(status->set_status_pending_complete(7001));
    EXPECT_TRUE(status->set_status_pending_complete(7002));
    EXPECT_FALSE(status->set_status_pending_complete(7003));
    // The map hands out the record itself, not a copy.
    map.get_topic_status(ott)->set_status_streaming();
    EXPECT_TRUE(status->is_streaming());

    std::string second;
    // An identical grant still gets a new one-time topic; grants are never merged.
    ASSERT_TRUE(map.add_topic("7|eq|us", uuid_of(3), REQUEST_ID, {7001}, second));
    EXPECT_NE(second, ott);
}

// Publishers subscribe the client to the real topic as a text prefix; it must end at a part
// boundary, or "7|EQ" would also deliver "7|EQX|..." and "70|..." to a client that never asked.
TEST(OneTimeTopicMapTest, shouldKeepTheRealTopicInCanonicalFormEndingInTheDelimiter)
{
    struct Case {
        const char* requested;
        const char* real;
    };
    // Cases cover upper-casing ("7|eq" becomes "7|EQ|"), dropping empty parts ("|7||EQ|US|IBM|"
    // becomes "7|EQ|US|IBM|") and adding the final delimiter ("7" becomes "7|").
    const std::vector<Case> cases = {
        {"7|eq", "7|EQ|"},
        {"7|EQ|", "7|EQ|"},
        {"7|eq|us|ibm", "7|EQ|US|IBM|"},
        {"|7||EQ|US|IBM|", "7|EQ|US|IBM|"},
        {"7", "7|"},
    };
    OneTimeTopicMap map;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        std::string ott;
        ASSERT_TRUE(map.add_topic(c.requested, uuid_of(3), REQUEST_ID, {7001}, ott));
        EXPECT_EQ(map.get_topic_info(ott)->m_real_topic, c.real);
    }
}

TEST(OneTimeTopicMapTest, shouldRefuseAnIncompleteGrantAndStoreNothing)
{
    struct Case {
        const char* name;
        std::string topic;
        boost::uuids::uuid conn;
        std::string request;
        PortSet ports;
        const char* error;
    };
    // The checks run in the order topic, connection, request, ports, and only the first failure is
    // logged. "||" has no non-empty part, so it counts as an empty topic.
    const std::vector<Case> cases = {
        {"empty topic", "", uuid_of(1), REQUEST_ID, {7001}, "Real Topic cannot be empty"},
        {"topic of no part", "||", uuid_of(1), REQUEST_ID, {7001}, "Real Topic cannot be empty"},
        {"nil connection", "7|", boost::uuids::uuid{}, REQUEST_ID, {7001}, "Connection id cannot be nil"},
        {"empty request id", "7|", uuid_of(1), "", {7001}, "Request Id cannot be empty"},
        {"no port", "7|", uuid_of(1), REQUEST_ID, {}, "Number of ports must be greater than 0"},
        {"first failing check wins", "", boost::uuids::uuid{}, "", {}, "Real Topic cannot be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        OneTimeTopicMap map;
        // A refused grant leaves the output string as it found it.
        std::string ott = "unchanged";
        EXPECT_FALSE(map.add_topic(c.topic, c.conn, c.request, c.ports, ott));
        EXPECT_EQ(ott, "unchanged");
        EXPECT_EQ(errors(log), std::vector<std::string>{c.error});
    }
}

TEST(OneTimeTopicMapTest, shouldForgetARemovedOneTimeTopicAndRefuseUnknownOnes)
{
    OneTimeTopicMap map;
    std::string ott;
    ASSERT_TRUE(map.add_topic("7|", uuid_of(1), REQUEST_ID, {7001}, ott));
    // Held across the removal to show that a record already handed out stays valid after its entry
    // is gone.
    const auto kept_info = map.get_topic_info(ott);

    LogRecorder log;
    EXPECT_TRUE(map.remove_topic(ott));
    EXPECT_EQ(map.get_topic_info(ott), nullptr);
    EXPECT_EQ(map.get_topic_status(ott), nullptr);
    EXPECT_EQ(kept_info->m_real_topic, "7|"); // a record handed out stays valid
    EXPECT_TRUE(errors(log).empty());

    // A second removal and an empty name each fail, and each logs its own error line, in call
    // order.
    EXPECT_FALSE(map.remove_topic(ott));
    EXPECT_FALSE(map.remove_topic(""));
    EXPECT_EQ(errors(log), (std::vector<std::string>{
                               "Unable to remove ott " + ott +
                                   " because ott to request info cannot be found",
                               "ott cannot be empty"}));
    EXPECT_EQ(map.get_topic_info("never-made"), nullptr);
    EXPECT_EQ(map.get_topic_status("never-made"), nullptr);
}

TEST(TopicStatusTest, shouldStreamOnlyOnceEveryPortHasReported)
{
    TopicStatus status({7001, 7002});
    EXPECT_FALSE(status.is_streaming());
    EXPECT_TRUE(status.set_status_pending_complete(7001));
    // Once reported, 7001 is no longer pending, so a repeat report is refused.
    EXPECT_FALSE(status.set_status_pending_complete(7001));
    // Streaming is refused while any port, here 7002, is still pending.
    status.set_status_streaming();
    EXPECT_FALSE(status.is_streaming());

    EXPECT_TRUE(status.set_status_pending_complete(7002));
    status.set_status_streaming();
    EXPECT_TRUE(status.is_streaming());
    // A streaming port is no longer pending complete, so 7002 cannot report again.
    EXPECT_FALSE(status.set_status_pending_complete(7002)); // STREAMING is not PENDING
    // 7003 is not in the set, so it cannot be rolled back.
    EXPECT_FALSE(status.set_status_pending(7003));

    // A rolled-back port starts over.
    EXPECT_TRUE(status.set_status_pending(7002));
    EXPECT_FALSE(status.is_streaming());
    EXPECT_TRUE(status.set_status_pending_complete(7002));
}

TEST(TopicStatusTest, shouldCountASubscriptionOfNoPortAsStreaming)
{
    // With no ports there is nothing left to wait for, so the status counts as streaming from the
    // start.
    TopicStatus status(PortSet{});
    EXPECT_TRUE(status.is_streaming());
    status.set_status_streaming();
    EXPECT_TRUE(status.is_streaming());
}

} // namespace
