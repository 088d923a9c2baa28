/*
 * Receives snapshot images for one-time requests on an XSUB data channel. Each received multipart
 * is parsed into a typed server message and dispatched by type. Images are decoded into Message
 * records, counted per one-time topic and pushed to the notify queue. Complete and error messages
 * carry that count out to the server-message callback. forget removes a request's count when no
 * final message is expected.
 */
#include "private/OutOfBandSnapshotChannel.h"

#include "vorn_log.h"

namespace Korvane::Datafeed {

OutOfBandSnapshotChannel::OutOfBandSnapshotChannel(const ChannelOptions& options)
    : XsubDataChannel({"OutOfBandSnapshotChannel", "Out of band snapshot channel", "OutOfBandSnapshotSocket",
                       "out of band snapshot"},
                      options)
{
    // Unknown types go to the bad-type handler, and SNAPSHOT_COMPLETE and SNAPSHOT_ERROR share one
    // final-message handler.
    auto map = std::make_shared<BroadcastMessageHandlerMap<ServerMessages::StreamingType>>();
    map->default_handler = [this](std::shared_ptr<ServerMessage>& message) { handle_bad_message_type(message); };
    map->on_type_ptr_cast<SnapshotUpdate>(
        ServerMessages::SNAPSHOT_UPDATE,
        [this](const std::shared_ptr<SnapshotUpdate>& update) { handle_snapshot_update(update); });
    for (const auto type : {ServerMessages::SNAPSHOT_COMPLETE, ServerMessages::SNAPSHOT_ERROR})
        map->on_type_ptr_cast<FinalSnapshotMessage>(
            type, [this](const std::shared_ptr<FinalSnapshotMessage>& final) { handle_final_message(final); });
    auto parser = std::make_shared<BroadcastMessageParser>(ServerMessages::STREAMING);
    // on_data_message hands every received multipart to this parser.
    m_demux = std::make_shared<Demux>(parser, map);
}

OutOfBandSnapshotChannel::~OutOfBandSnapshotChannel()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~OutOfBandSnapshotChannel()");
    // stop runs in the destructor, while members that the handlers capture through this are still
    // alive.
    stop();
}

void OutOfBandSnapshotChannel::on_data_message(zmq::multipart_t& message)
{
    m_demux->get_parser()->parse(message);
}

unsigned OutOfBandSnapshotChannel::forget(const std::string& one_time_topic)
{
    return take_count(m_image_counts, one_time_topic);
}

void OutOfBandSnapshotChannel::handle_snapshot_update(const std::shared_ptr<SnapshotUpdate>& update)
{
    const std::string& topic = update->get_topic();
    // The topic must be longer than the one-time topic, because a separator byte follows it; a
    // topic of exactly that length names no image topic.
    if (topic.size() <= ONE_TIME_TOPIC_LENGTH) {
        VORN_ERROR("Snapshot update with topic " << topic
                                                 << " contained subscribed topic with too few characters: expected at least "
                                                 << ONE_TIME_TOPIC_LENGTH << ", actual: " << topic.size());
        return;
    }
    auto record = std::make_unique<Message>();
    // Assigned before decoding, so it holds this request's topic even if the image is dropped
    // below.
    m_current_one_time_topic.assign(topic, 0, ONE_TIME_TOPIC_LENGTH);
    // Byte 36 separates the one-time topic from the image's topic.
    record->assign_topic(topic.data() + ONE_TIME_TOPIC_LENGTH + 1, topic.size() - ONE_TIME_TOPIC_LENGTH - 1);
    if (!record->assign_data(update->get_message_binary(), m_allocator)) {
        // Not counted, so the engine reports the request's count as short.
        VORN_ERROR("Could not decode snapshot image for topic " << record->topic << " ("
                                                                << update->get_message_binary().size()
                                                                << " bytes); dropped");
        return;
    }
    // A record whose topic fields fail is dropped and not counted either.
    if (!record->populate_topic_fields(update->get_version())) {
        VORN_ERROR("Could not assign topic fields");
        return;
    }
    // Counted only after both steps succeed, so the count sent with the final message equals the
    // records pushed for that request.
    ++m_image_counts[m_current_one_time_topic];
    m_notify_queue.push(std::move(record));
}

void OutOfBandSnapshotChannel::handle_final_message(const std::shared_ptr<FinalSnapshotMessage>& message)
{
    // The request is over: its count goes with this message and is forgotten here.
    message->set_actual_message_count(take_count(m_image_counts, message->get_one_time_topic()));
    // The callback receives the message only after its count has been set.
    m_server_message_callback(message);
}

void OutOfBandSnapshotChannel::handle_bad_message_type(const std::shared_ptr<ServerMessage>& message)
{
    VORN_ERROR("Message with unhandled type sent to out of band snapshot channel: " << *message);
}

} // namespace Korvane::Datafeed
