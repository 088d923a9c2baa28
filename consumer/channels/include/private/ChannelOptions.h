#pragma once

#include "private/ChannelMapping.h"
#include "private/SocketFactorySet.h"
#include "private/ZmqOptions.h"

#include <boost/uuid/uuid.hpp>

#include <functional>
#include <memory>

namespace qmx {
class LockingUuidGenerator;
class TimerManager;
} // namespace qmx

namespace Korvane::Datafeed {

class ServerMessage;

// Receives each server message a channel decodes; parsed messages are shared read-only.
using ServerMessageCallback = std::function<void(std::shared_ptr<const ServerMessage>)>;
// Told true when a channel's network socket connects, false when it disconnects or closes.
using ConnectionCallback = std::function<void(bool)>;

// The inputs of one of the engine's fixed channels.
struct ChannelOptions {
    boost::uuids::uuid id{};
    ConnectionCallback connection_callback;
    ServerMessageCallback server_message_callback;
    SocketFactorySet factories;
    ZmqOptions socket_options;
    // The engine's timer thread; a channel keeps it alive as long as the timers it made.
    std::shared_ptr<qmx::TimerManager> timer_manager;
};

// The inputs of the channel set-up, from which each channel's options are made.
struct ChannelCreationOptions {
    std::shared_ptr<qmx::LockingUuidGenerator> uuid_generator;
    std::function<ServerMessageCallback(ConsumerChannelTypes::Channel)> server_message_callback_factory;
    SocketFactorySet factories;
    std::function<ConnectionCallback(boost::uuids::uuid)> connection_callback_factory;
    ZmqOptions socket_options;
    std::shared_ptr<qmx::TimerManager> timer_manager;
};

} // namespace Korvane::Datafeed
