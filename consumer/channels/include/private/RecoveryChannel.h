#pragma once

#include "private/ServerMessages.h"
#include "private/XsubDataChannel.h"

#include <map>
#include <string>

namespace Korvane::Datafeed {

// Receives the data that the server replays for a recovery request: an XSUB on the server's
// recovery endpoint, subscribed to the one-time topic of each granted recovery. Updates are
// decoded into records and queued for the collector (this is the recovery data source); the
// channel counts them per one-time topic and hands the engine each RECOVERY_COMPLETE with the
// number it received, so the engine can compare it with the number the server announced.
//
// Server messages: [one-time topic, separator byte, topic][header][payload]; the header's low
// nibble is 0 for an update (payload: the encoded market-data message) and 1 for the end of a
// recovery (payload: the server's count, uint32).
//
// Requests and threads: see XsubDataChannel; the counts are the component thread's.
class RecoveryChannel : public XsubDataChannel {
public:
    // Opens no socket and no pipe. Throws std::invalid_argument without a timer manager.
    explicit RecoveryChannel(const ChannelOptions& options);
    ~RecoveryChannel() override;

protected:
    void on_data_message(zmq::multipart_t& message) override;
    unsigned forget(const std::string& one_time_topic) override;

private:
    void on_update(zmq::multipart_t& message);
    void on_complete(zmq::multipart_t& message);

    // Updates received so far, by the one-time topic of their recovery. Touched on the
    // component thread only.
    std::map<std::string, unsigned int> m_message_counts;
    MsgHeader m_header;
};

} // namespace Korvane::Datafeed
