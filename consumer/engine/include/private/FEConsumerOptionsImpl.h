/*
 * Settings kept as optionals, so an unset value stays distinct from a chosen one; of() reaches
 * them through a public FEConsumerOptions object.
 */
#pragma once

#include "private/ZmqOptions.h"
#include "tickwire/FEConsumerOptions.h"

#include <optional>
#include <string>

namespace Korvane::Datafeed {

class FEConsumerOptionsImpl {
public:
    std::optional<int> worker_count;
    std::optional<bool> enable_compression;
    std::optional<int> high_watermark;
    // These two start set, at 5000 and 15000, unlike the other optionals.
    std::optional<int> data_channel_heartbeat_interval{5000};
    std::optional<int> data_channel_heartbeat_timeout{15000};
    std::optional<int> data_channel_heartbeat_ttl;
    FEConsumerOptions::Mode mode = FEConsumerOptions::LIVE;
    std::string replay_host;

    // options must hold an m_impl, since it is dereferenced directly.
    static const FEConsumerOptionsImpl& of(const FEConsumerOptions& options) { return *options.m_impl; }

    // The socket settings of the data channels, unset ones left unset.
    static ZmqOptions get_all_zmq_options(const FEConsumerOptions& options);
};

} // namespace Korvane::Datafeed
