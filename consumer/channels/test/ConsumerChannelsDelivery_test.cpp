// The channels that the set-up makes carry their data to the application apart: recovery data
// as data source 1, out-of-band snapshot images as data source 2, each through the channel's
// own notify queue and the collector.

#include "XsubChannelTestSupport.h"

#include "private/Collector.h"
#include "private/ConsumerChannels.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/RecoveryChannel.h"

#include "LockingUuidGenerator.h"
#include "TimerManager.h"

#include <tickwire_test_log.h>
#include <tickwire_test_support.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Korvane::Datafeed;
using namespace channel_test;
using tickwire_test::wait_until;

namespace {

// Topics one callback received, in arrival order; the mutex pairs `on_data`, which appends, with
// `topics_of`, which reads.
struct Delivered {
    std::mutex mutex;
    std::vector<std::string> topics;
};

// Matches the collector's callback shape: `closure` is the `Delivered` given at registration, and
// only the topic is kept while the message itself is ignored.
void on_data(const std::string& topic, MD::MD_Message&, void* closure)
{
    auto* delivered = static_cast<Delivered*>(closure);
    std::lock_guard<std::mutex> lock(delivered->mutex);
    delivered->topics.push_back(topic);
}

// Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
std::vector<std::string> topics_of(Delivered& delivered)
{
    std::lock_guard<std::mutex> lock(delivered.mutex);
    return delivered.topics;
}

// Same callback with two closures: which `Delivered` gets a topic shows which data source the
// collector delivered it under, since each registration names its own source.
TEST(ConsumerChannelsDelivery, recoveryDataAndSnapshotImagesReachTheCallbacksOfTheirOwnDataSource)
{
    load_field_map();
    tickwire_test::LogRecorder log;
    const SocketFactorySet factories = make_factories();
    // One timer manager serves the channels and the collector's latency tracker.
    const auto timers = std::make_shared<qmx::TimerManager>();
    EngineRecorder engine;

    ChannelCreationOptions options;
    options.uuid_generator = std::make_shared<qmx::LockingUuidGenerator>();
    // Every channel's server messages go to the engine recorder whatever its type; only the data
    // path is under test here.
    options.server_message_callback_factory = [&](ConsumerChannelTypes::Channel) -> ServerMessageCallback {
        return [&](std::shared_ptr<const ServerMessage> message) { engine.on_message(std::move(message)); };
    };
    options.connection_callback_factory = [&](boost::uuids::uuid) -> ConnectionCallback {
        return [&](bool up) { engine.on_connection(up); };
    };
    options.factories = factories;
    options.timer_manager = timers;
    ConsumerChannels channels(options, std::make_shared<ChannelMapping>());
    const auto recovery = channels.get_recovery();
    const auto snapshot = channels.get_out_of_band_snapshot();
    // Both channels must exist before the collector wraps them, or the queues below would hold
    // null channels.
    ASSERT_TRUE(recovery);
    ASSERT_TRUE(snapshot);

    // Each channel's notify queue is tagged with the data source that `register_callback` later
    // matches on.
    Collector collector({SourcedDataQueue(recovery, DATA_SOURCE_RECOVERY),
                         SourcedDataQueue(snapshot, DATA_SOURCE_OUT_OF_BAND_SNAPSHOT)},
                        std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers), timers);
    collector.start();
    Delivered recovered;
    Delivered imaged;
    int fd = -1;
    ASSERT_EQ(collector.register_callback("", on_data, &recovered, DATA_SOURCE_RECOVERY, fd), Error::NoError);
    ASSERT_EQ(collector.register_callback("", on_data, &imaged, DATA_SOURCE_OUT_OF_BAND_SNAPSHOT, fd), Error::NoError);

    // One DEALER issues the connect and subscribe requests to both channels; the 60 s timeout
    // leaves room for a loaded machine.
    const auto requester = make_socket(factories, ZMQ_DEALER);
    ZmqComponent::set_request_timeout(requester, 60);
    TestXpub recovery_server(factories);
    TestXpub snapshot_server(factories);
    const std::string recovery_id = one_time_topic('r');
    const std::string snapshot_id = one_time_topic('s');
    ASSERT_EQ(recovery->connect(requester, recovery_server.address()), Error::NoError);
    ASSERT_EQ(recovery->subscribe(requester, recovery_id), Error::NoError);
    // The XPUB sees the subscription before anything is sent, so the publish below has a
    // subscriber and is not dropped.
    ASSERT_TRUE(recovery_server.expect(true, recovery_id));
    ASSERT_EQ(snapshot->connect(requester, snapshot_server.address()), Error::NoError);
    ASSERT_EQ(snapshot->subscribe(requester, snapshot_id), Error::NoError);
    ASSERT_TRUE(snapshot_server.expect(true, snapshot_id));

    recovery_server.send({recovery_id + "|1|EQ|US|OLD|", header(1, ServerMessages::RECOVERY_UPDATE), encoded(1)});
    // The snapshot message carries two more frames between header and payload than the recovery
    // one.
    snapshot_server.send({snapshot_id + "|1|EQ|US|NOW|", header(1, ServerMessages::SNAPSHOT_UPDATE),
                          std::string(16, '\0'), "1|EQ|US|NOW|", encoded(2)});

    // `dispatch` runs delivery on this thread, so the loop keeps calling it until each side has
    // its one topic.
    ASSERT_TRUE(wait_until([&] {
        EXPECT_EQ(collector.dispatch(10), Error::NoError);
        return topics_of(recovered).size() == 1 && topics_of(imaged).size() == 1;
    }));
    // The delivered topic lacks the subscription id: `recovery_id + "|1|EQ|US|OLD|"` arrives as
    // `"1|EQ|US|OLD|"`.
    EXPECT_EQ(topics_of(recovered), std::vector<std::string>{"1|EQ|US|OLD|"});
    EXPECT_EQ(topics_of(imaged), std::vector<std::string>{"1|EQ|US|NOW|"});
}

} // namespace
