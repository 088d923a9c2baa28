// Phase 2 of the replay server from set-up to shutdown: the two ZeroMQ contexts, the port
// bookkeeping, the topic trie, the control thread and one publisher thread per port, then the
// wait for SIGINT or SIGTERM and the orderly stop.
#pragma once

#include "cache.h"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace replay {

class MarketDataChannelList;
struct MarketDataChannelItem;

// What Phase 2 takes from the command line and the start-up checks.
struct StreamingOptions {
    uint16_t control_port = 0;
    // Ascending and distinct; the lowest num_publishers of them get a publisher.
    std::vector<uint16_t> publisher_ports;
    int hwm = 0;
    uint32_t replay = 0;
    // The field map's id of the sequence number, an INT field.
    uint16_t sequence_field = 0;
};

// Runs Phase 2 on the cache, which must stay unchanged until it returns. Installs the handler
// of SIGINT and SIGTERM; a signal from then on ends the run, however early it comes. True when
// Phase 2 ran and was ended by a signal, false after an ERROR line when its set-up failed (no
// thread ran then). A port that cannot be bound ends the process with a PANIC line.
bool run_streaming(const Cache& cache, const StreamingOptions& options, uint8_t num_publishers);

// Text form of the port bookkeeping, for diagnostics:
//   Streaming (<count>): [<topic> <topic> ]
//   Pending (<count>): [<topic> ]
// and for a list, per port: "Publisher [<port>]", the item and an empty line.
std::ostream& operator<<(std::ostream& os, const MarketDataChannelItem& item);
std::ostream& operator<<(std::ostream& os, const MarketDataChannelList& list);

} // namespace replay
