#include "private/RecoveryChannel.h"

#include "private/ChannelFrames.h"

#include "vorn_log.h"

namespace Korvane::Datafeed {

RecoveryChannel::RecoveryChannel(const ChannelOptions& options)
    : XsubDataChannel({"RecoveryChannel", "Recovery channel", "RecoverySocket", "recovery"}, options)
{
}

RecoveryChannel::~RecoveryChannel()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~RecoveryChannel()");
    stop();
}

unsigned RecoveryChannel::forget(const std::string& one_time_topic)
{
    return take_count(m_message_counts, one_time_topic);
}

void RecoveryChannel::on_data_message(zmq::multipart_t& message)
{
    if (message.size() < 3) {
        VORN_ERROR("Received message with too few frames: " << message.str());
        return;
    }
    if (!ChannelFrames::read_header(message[1], m_header)) {
        VORN_ERROR("Received message with bad metadata");
        return;
    }
    switch (m_header.type) {
    case ServerMessages::RECOVERY_UPDATE:
        on_update(message);
        break;
    case ServerMessages::RECOVERY_COMPLETE:
        on_complete(message);
        break;
    default:
        // Types of other channels: nothing of a recovery.
        break;
    }
}

void RecoveryChannel::on_update(zmq::multipart_t& message)
{
    const zmq::message_t& topic = message[0];
    if (topic.size() <= ONE_TIME_TOPIC_LENGTH) {
        VORN_ERROR("Recovery message with topic " << topic.to_string()
                                                  << " contained subscribed topic with too few characters: expected at least "
                                                  << ONE_TIME_TOPIC_LENGTH << ", actual: " << topic.size());
        return;
    }
    const char* text = topic.data<char>();
    auto record = std::make_unique<Message>();
    // Byte 36 separates the one-time topic from the topic.
    record->assign_topic(text + ONE_TIME_TOPIC_LENGTH + 1, topic.size() - ONE_TIME_TOPIC_LENGTH - 1);
    // Decoded before it is counted: the engine compares the count with the server's, and an
    // update that reaches no callback must show up as missing.
    if (!record->assign_data(message[2], m_allocator)) {
        VORN_ERROR("Could not decode recovery update for topic " << record->topic << " ("
                                                                 << message[2].size() << " bytes); dropped");
        return;
    }
    ++m_message_counts[std::string(text, ONE_TIME_TOPIC_LENGTH)];
    m_notify_queue.push(std::move(record));
}

void RecoveryChannel::on_complete(zmq::multipart_t& message)
{
    auto complete = std::make_shared<RecoveryComplete>();
    if (!complete->parse(m_header, message)) {
        VORN_CATDEBUG(vorn::DEB_TRACE, "Bad message from server: " << message.str());
        return;
    }
    // The recovery is over: its count goes with this message and is forgotten here.
    complete->set_actual_message_count(take_count(m_message_counts, complete->get_topic()));
    m_server_message_callback(std::move(complete));
}

} // namespace Korvane::Datafeed
