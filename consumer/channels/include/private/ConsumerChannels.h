#pragma once

#include "private/ChannelMapping.h"
#include "private/ChannelOptions.h"
#include "private/ZmqComponent.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Korvane::Datafeed {

class ControlChannel;
class OutOfBandSnapshotChannel;
class RecoveryChannel;

// Creates, starts and holds the engine's fixed channels, one per channel type in ascending
// type order, each registered under a fresh uuid before it exists. They stay the same objects
// for the engine's whole life, across reconnections.
class ConsumerChannels {
public:
    using Creator = std::function<std::shared_ptr<ZmqComponent>(const ChannelOptions&)>;

    // When it returns every channel runs. An empty callback factory throws
    // std::bad_function_call; a channel that cannot be made or started throws its error, and
    // the channels made before it are stopped again.
    ConsumerChannels(const ChannelCreationOptions& options, const std::shared_ptr<ChannelMapping>& registry);
    // Tells every channel to stop before waiting for any.
    ~ConsumerChannels();

    ConsumerChannels(const ConsumerChannels&) = delete;
    ConsumerChannels& operator=(const ConsumerChannels&) = delete;

    // Empty when the channel of that place is not a ControlChannel.
    std::shared_ptr<ControlChannel> get_control() const;
    std::shared_ptr<RecoveryChannel> get_recovery() const;
    std::shared_ptr<OutOfBandSnapshotChannel> get_out_of_band_snapshot() const;
    const std::vector<std::shared_ptr<ZmqComponent>>& get_channels() const { return m_channels; }

    // The creators of the fixed channels by type: control, recovery, out-of-band snapshot.
    static std::map<ConsumerChannelTypes::Channel, Creator> creators();

    template <class T>
    static std::shared_ptr<ZmqComponent> create_channel(const ChannelOptions& options)
    {
        return std::make_shared<T>(options);
    }

private:
    std::vector<std::shared_ptr<ZmqComponent>> create_channels(const ChannelCreationOptions& options);

    std::shared_ptr<ChannelMapping> m_registry;
    std::vector<std::shared_ptr<ZmqComponent>> m_channels;
};

} // namespace Korvane::Datafeed
