#pragma once

#include "tickwire/Export.h"

#include <ostream>
#include <string>

namespace Korvane::Datafeed {

class FEConsumerOptionsImpl;

// The options from which an application builds a consumer. Every option may be left unset;
// each part of the consumer that reads one then applies its own fallback. The data-channel
// heartbeat interval (5000 ms) and time-out (15000 ms) are set from the start.
class TICKWIRE_EXPORT FEConsumerOptions {
public:
    // Which server the consumer talks to: the live service or a replay server.
    enum Mode : int {
        LIVE = 0,
        REPLAY = 1,
    };

    // Mode LIVE, no replay host, the two heartbeat options above set, the rest unset.
    FEConsumerOptions();
    // Copies every option; the copy is independent of its original.
    FEConsumerOptions(const FEConsumerOptions& other);
    FEConsumerOptions& operator=(const FEConsumerOptions& other);
    ~FEConsumerOptions();

    // Each setter stores the value as given and returns this record. The consumer built from
    // the record corrects a value out of range to the nearest one in range, with a WARN:
    // worker count 1 to 64; high watermark 0 (no limit) and up; heartbeat interval and
    // time-out 0 and up; heartbeat ttl 0 to 6553599.
    // The threads that decode market data (1 when unset).
    FEConsumerOptions& set_worker_count(int count);
    // Asks the live service for compressed data; replay mode never compresses.
    FEConsumerOptions& set_enable_compression(bool enable);
    // The high-water mark, in messages, of live data on its way to the application: of the
    // consumer's channel sockets, of the relay into each worker (which holds at least the mark
    // and at most one batch of 64 more), of each worker's output and of the queue of each data
    // callback registered for LIVE_DATA. What comes while that many wait at the relay, a
    // worker's output or a callback is dropped and counted: a WARN per burst, the total in the
    // latency report, so that what the callbacks got and the drops add up to what the server
    // sent. Records of RECOVERY and OUT_OF_BAND_SNAPSHOT
    // callbacks are never dropped by the mark: those bursts were asked for, end by themselves,
    // and their completion events count every record. Nor is a snapshot marker that a pending
    // subscription snapshot waits for; markers that none waits for are bounded with a mark or
    // without one (at most 1,024 on their way into each worker, the rest dropped and counted).
    // Unset or 0: no limit, so an application that stops dispatching grows without bound.
    FEConsumerOptions& set_high_watermark(int watermark);
    // The ZeroMQ heartbeats of the consumer's channel sockets, in milliseconds: the interval
    // between them, the silence after which the connection is dropped, and the time-to-live
    // announced to the peer.
    FEConsumerOptions& set_data_channel_heartbeat_interval(int milliseconds);
    FEConsumerOptions& set_data_channel_heartbeat_timeout(int milliseconds);
    FEConsumerOptions& set_data_channel_heartbeat_ttl(int milliseconds);
    // The host ("tcp://host:port") is stored only with REPLAY; other modes keep the stored one.
    FEConsumerOptions& set_mode(Mode mode, std::string host);

    // Each getter returns false, leaving its argument untouched, when the option is unset.
    bool get_worker_count(int& count) const;
    bool get_enable_compression(bool& enable) const;
    bool get_high_watermark(int& watermark) const;
    bool get_data_channel_heartbeat_interval(int& milliseconds) const;
    bool get_data_channel_heartbeat_timeout(int& milliseconds) const;
    bool get_data_channel_heartbeat_ttl(int& milliseconds) const;
    // Always true.
    bool get_mode(Mode& mode) const;
    // False while no replay host is stored.
    bool get_replay_host(std::string& host) const;

private:
    friend class FEConsumerOptionsImpl;
    FEConsumerOptionsImpl* m_impl;
};

// Six lines, one per option but mode and replay host; an unset option reads "<Not set>".
TICKWIRE_EXPORT std::ostream& operator<<(std::ostream& os, const FEConsumerOptions& options);

} // namespace Korvane::Datafeed
