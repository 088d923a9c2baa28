/*
 * Creates, starts and owns the consumer's control, recovery and out-of-band snapshot channels.
 * Each channel is built from a per-type creator, registered in the shared channel mapping,
 * reported as not connected and then started. The channels are kept in one vector, which the
 * getters index by channel type. The destructor stops them all, and a construction that throws
 * half-way stops the ones already made.
 */
#include "private/ConsumerChannels.h"

#include "private/ControlChannel.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/RecoveryChannel.h"

#include "LockingUuidGenerator.h"

#include <stdexcept>

namespace Korvane::Datafeed {

namespace {

// Stops the channels made so far in parallel when the set-up fails half-way.
struct StopOnFailure {
    // Holds a reference to the vector being filled, so the guard must be declared after that
    // vector and destroyed before it.
    std::vector<std::shared_ptr<ZmqComponent>>& channels;
    bool done = false;
    ~StopOnFailure()
    {
        // done is set only after every channel has started, so a throw from a creator, a callback
        // or start() stops the channels already pushed.
        if (!done)
            ZmqComponent::stop_all(channels);
    }
};

} // namespace

// create_channels uses m_registry, so m_registry must be declared before m_channels for this
// initialiser order to work.
ConsumerChannels::ConsumerChannels(const ChannelCreationOptions& options,
                                   const std::shared_ptr<ChannelMapping>& registry)
    : m_registry(registry), m_channels(create_channels(options))
{
}

ConsumerChannels::~ConsumerChannels()
{
    ZmqComponent::stop_all(m_channels);
}

std::shared_ptr<ControlChannel> ConsumerChannels::get_control() const
{
    if (m_channels.empty())
        return nullptr;
    // dynamic_pointer_cast yields null if the slot holds a channel of another type.
    return std::dynamic_pointer_cast<ControlChannel>(m_channels[ConsumerChannelTypes::CONTROL_CHANNEL]);
}

std::shared_ptr<RecoveryChannel> ConsumerChannels::get_recovery() const
{
    // The size check returns null instead of indexing past the end of a short vector.
    if (m_channels.size() <= ConsumerChannelTypes::RECOVERY_CHANNEL)
        return nullptr;
    return std::dynamic_pointer_cast<RecoveryChannel>(m_channels[ConsumerChannelTypes::RECOVERY_CHANNEL]);
}

std::shared_ptr<OutOfBandSnapshotChannel> ConsumerChannels::get_out_of_band_snapshot() const
{
    if (m_channels.size() <= ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL)
        return nullptr;
    return std::dynamic_pointer_cast<OutOfBandSnapshotChannel>(
        m_channels[ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL]);
}

std::map<ConsumerChannelTypes::Channel, ConsumerChannels::Creator> ConsumerChannels::creators()
{
    return {
        {ConsumerChannelTypes::CONTROL_CHANNEL, &ConsumerChannels::create_channel<ControlChannel>},
        {ConsumerChannelTypes::RECOVERY_CHANNEL, &ConsumerChannels::create_channel<RecoveryChannel>},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, &ConsumerChannels::create_channel<OutOfBandSnapshotChannel>},
    };
}

std::vector<std::shared_ptr<ZmqComponent>> ConsumerChannels::create_channels(const ChannelCreationOptions& options)
{
    if (!options.uuid_generator)
        throw std::invalid_argument("Channel set-up needs a uuid generator");
    std::vector<std::shared_ptr<ZmqComponent>> channels;
    StopOnFailure guard{channels};
    // std::map iterates in ascending key order, so the vector's positions follow the type values
    // that the getters use as indices.
    for (const auto& [type, create] : creators()) {
        ChannelOptions channel_options;
        // The same fresh uuid is both the channel's id and its key in the registry.
        channel_options.id = options.uuid_generator->get_uuid();
        channel_options.connection_callback = options.connection_callback_factory(channel_options.id);
        channel_options.server_message_callback = options.server_message_callback_factory(type);
        channel_options.factories = options.factories;
        channel_options.socket_options = options.socket_options;
        channel_options.timer_manager = options.timer_manager;

        // Registered before it exists and reported as not connected before its thread runs, so
        // the engine's connection bookkeeping knows every channel from the start. With a fresh
        // uuid and no address the add cannot be refused.
        (void)m_registry->add(ChannelMapping::Details(channel_options.id, type, boost::none));
        channels.push_back(create(channel_options));
        channel_options.connection_callback(false);
        channels.back()->start();
    }
    guard.done = true;
    return channels;
}

} // namespace Korvane::Datafeed
