// The live engine against a fake of the live service whose permissions misbehave: a one-time
// topic that is not the text of a UUID fails its subscribe, recovery or snapshot request and is
// subscribed nowhere, and a subscribe that fails after a grant withdraws it at once and leaves
// the topic free.

#include "LiveSessionFixture.h"

#include <chrono>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace live_session;
using namespace std::chrono_literals;
using tickwire_test::wait_until;

namespace {

class HostileLiveGrantTest : public DataSessionTest {
protected:
    size_t server_lines(const std::string& part) { return count_lines(m_server->log(), part); }

    // The topic's data arrives: a record of `number` reaches the callback.
    void expect_delivered(Received& received, const std::string& topic, int number)
    {
        m_server->publish(topic, encoded(number, "X"));
        const std::string ending = " " + std::to_string(number) + " X";
        EXPECT_TRUE(wait_until([&] {
            m_consumer->dispatch(10);
            for (const std::string& record : received.all())
                if (starts_with(record, topic + " ") && record.size() >= ending.size() &&
                    record.compare(record.size() - ending.size(), ending.size(), ending) == 0)
                    return true;
            return false;
        }, 10s)) << topic << ending;
    }
};

} // namespace

TEST_F(HostileLiveGrantTest, aOneTimeTopicThatIsNotTheTextOfAUuidFailsItsRequestAndIsSubscribedNowhere)
{
    open_session();
    Received received;
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &received, fd));
    const std::vector<std::string> modes = {"empty", "short", "long", "not-uuid"};
    for (size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i]);
        const std::string topic = "1|A|X|" + std::to_string(i) + "|";
        m_server->command("one-time-topic " + modes[i]);
        const Error subscribed = m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::PROTOCOL_ERROR, subscribed.code()) << subscribed.description();
        const Error recovered = m_consumer->recover(topic, 0, 10, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::PROTOCOL_ERROR, recovered.code()) << recovered.description();
        const Error snapshot = m_consumer->request_snapshot(topic, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::PROTOCOL_ERROR, snapshot.code()) << snapshot.description();

        m_server->command("one-time-topic normal");
        const Error again = m_consumer->subscribe(topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::NO_ERROR, again.code()) << again.description();
        expect_delivered(received, topic, static_cast<int>(i));
    }
    // One connection to the publisher port, in order: each good subscription came after any bad
    // one, and only the good ones came.
    EXPECT_EQ(modes.size(), server_lines(" subscribed "));
    EXPECT_EQ(0u, server_lines(" refused "));
}

// A subscribe that ends in failure after a port granted it (no answer within the time-out; a
// second port's grant of the same topic) withdraws what it was granted at once, without waiting
// for any later answer, and the topic can be subscribed again.
TEST_F(HostileLiveGrantTest, aSubscribeThatFailsAfterAGrantIsWithdrawnAtOnceAndLeavesTheTopicFree)
{
    open_session();
    Received received;
    int fd = -1;
    ASSERT_EQ(Error::NoError, m_consumer->register_callback("", &Received::on_data, &received, fd));
    struct Case {
        std::string topic;
        std::string set_up;
        std::string undo;
        Error::ErrorCode code;
        // The failing subscribe's time-out: short where the failure is the time-out itself, and
        // far beyond a loaded machine's round trip where the server's answer makes it.
        unsigned timeout_sec;
    };
    const std::vector<Case> cases = {
        {"2|A|X|1|", "hold-subscribe-responses on", "hold-subscribe-responses off", Error::TIMED_OUT, 2},
        {"2|A|X|2|", "topic 2|A|X|2| 0,1", "topic 2|A|X|2| 0", Error::ALREADY_EXISTS, 60},
    };
    // The first port's subscriber is made here, so that each grant below is in place well
    // within its subscribe's time-out.
    const Error warm = m_consumer->subscribe("0|A|X|WARM|", FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
    ASSERT_EQ(Error::NO_ERROR, warm.code()) << warm.description();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set_up);
        m_server->command(c.set_up);
        m_consumer->timeout_sec(c.timeout_sec);
        const size_t withdrawn = server_lines(" unsubscribed ");
        const Error failed = m_consumer->subscribe(c.topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(c.code, failed.code()) << failed.description();
        EXPECT_TRUE(wait_until([&] { return server_lines(" unsubscribed ") > withdrawn; }, 10s));
        EXPECT_FALSE(m_consumer->is_subscribed(c.topic));

        m_server->command(c.undo);
        m_consumer->timeout_sec(60);
        const Error again = m_consumer->subscribe(c.topic, FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        EXPECT_EQ(Error::NO_ERROR, again.code()) << again.description();
        expect_delivered(received, c.topic, 1);
    }
}
