#pragma once

#include "private/MessageHandlerMap.h"
#include "private/MessageParser.h"
#include "private/ServerMessages.h"
#include "private/XsubDataChannel.h"

#include <map>
#include <memory>
#include <string>

namespace Korvane::Datafeed {

// Receives the snapshots that the application asks for apart from any subscription: an XSUB on
// the server's snapshot endpoint, subscribed to the one-time topic of each granted snapshot
// request. Images are decoded into records and queued for the collector (this is the
// out-of-band snapshot data source); the channel counts them per one-time topic and hands the
// engine the SNAPSHOT_COMPLETE or SNAPSHOT_ERROR that ends a request with the number it
// received.
//
// Server messages are parsed like the publishers' (topic frame, then the header): type 1 an
// image whose topic frame is the one-time topic, a separator byte and the image's topic; types
// 2 and 3 the end of a request. Anything else is logged and dropped.
//
// Requests and threads: see XsubDataChannel; the parser and the counts are the component
// thread's.
class OutOfBandSnapshotChannel : public XsubDataChannel {
public:
    using Demux = MessageDemux<zmq::multipart_t&, ServerMessages::StreamingType, std::shared_ptr<ServerMessage>>;

    // Opens no socket and no pipe. Throws std::invalid_argument without a timer manager.
    explicit OutOfBandSnapshotChannel(const ChannelOptions& options);
    ~OutOfBandSnapshotChannel() override;

protected:
    void on_data_message(zmq::multipart_t& message) override;
    unsigned forget(const std::string& one_time_topic) override;

private:
    void handle_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update);
    void handle_final_message(const std::shared_ptr<FinalSnapshotMessage>& message);
    void handle_bad_message_type(const std::shared_ptr<ServerMessage>& message);

    // Images received so far, by the one-time topic of their request. Touched on the component
    // thread only.
    std::map<std::string, unsigned int> m_image_counts;
    std::shared_ptr<Demux> m_demux;
    std::string m_current_one_time_topic;
};

} // namespace Korvane::Datafeed
