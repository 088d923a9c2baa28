// Recovery and file requests: the RECOVER and REQUEST_FILE handlers, the server's answers to
// them, the end of a recovery, and the field-map download after a log-in.
#include "private/FEConsumerImpl.h"

#include "private/ConsumerChannels.h"
#include "private/ConsumerUtils.h"
#include "private/JsonMessages.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"

#include "EncryptionWrapper.h"
#include "vorn_log.h"

#include <cstdio>
#include <fstream>

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

const char FIELD_MAP_NAME[] = "field_map.txt";
const char FIELD_MAP_DIRECTORY[] = "etc/";

// Writes the field map that a log-in asked for; runs on the event thread and reports only to
// the log, since the application never asked for this request.
void field_map_downloaded(const Event& event, void*)
{
    const std::string name = event.get_value("Filename");
    const Error& error = event.error();
    if (error != Error::NoError) {
        VORN_ERROR("Error " << error.code() << " requesting " << name << ": " << log_excerpt(error.description()));
        return;
    }
    const std::string contents = event.get_value("Contents");
    const std::string path = FIELD_MAP_DIRECTORY + name;
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        VORN_ERROR("Unable to open " << path);
        return;
    }
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    file.close();
    // A short write (full disk, quota) leaves a damaged field map behind: it must not pass for
    // an update.
    if (!file) {
        VORN_ERROR("Unable to write " << path);
        return;
    }
    VORN_INFO("Updated " << path);
}

} // namespace

void FEConsumerImpl::handle_request_file(std::shared_ptr<Command> command)
{
    std::string name;
    if (!read_argument(*command, 0, name, "handle_request_file"))
        return;
    // Named before the log-in test, so that a refused request still says which file it was.
    command->results["Filename"] = name;
    if (!m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be logged in before requesting a file");
        return;
    }
    command->error = send_to_server(command->id, JsonMessages::ConfigurationRequest(name));
}

void FEConsumerImpl::handle_recover(std::shared_ptr<Command> command)
{
    std::string topic;
    long start = 0;
    long end = 0;
    FEConsumer::DataMode mode{};
    try {
        topic = argument<std::string>(*command, 0);
        start = argument<long>(*command, 1);
        end = argument<long>(*command, 2);
        mode = argument<FEConsumer::DataMode>(*command, 3);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_recover", e);
        return;
    }
    if (!m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be logged in before issuing recover request");
        return;
    }
    command->error =
        send_to_server(command->id, JsonMessages::TimeRecoveryRequest(topic, start, end, static_cast<int>(mode)));
}

void FEConsumerImpl::request_field_map()
{
    // Nothing waits for the download, and its outcome goes only to the log.
    (void)request_file(FIELD_MAP_NAME, true, EventHandler{&field_map_downloaded, nullptr}, nullptr);
}

void FEConsumerImpl::handle_recovery_permission_response(const std::shared_ptr<Command>& command,
                                                         const ServerMessage& message)
{
    const auto [permission, pending] = pending_answer<RecoveryPermissionResponse>(command, message);
    if (!pending)
        return;
    const std::string& topic = permission->get_topic();
    if (permission->has_error()) {
        command->error =
            Error(Error::REQUEST_FAILED, permission->refusal_text());
        VORN_ERROR("Unable to complete recovery for topic " << log_excerpt(topic) << " - "
                                                                << log_excerpt(command->error.description()));
        signal_pending_command(pending->id, *command);
        return;
    }

    std::string one_time_topic;
    command->error = grant_one_time_topic(m_recovery_topics, m_channels->get_recovery(),
                                          permission->get_one_time_topic(), permission->get_iv(),
                                          "recovery of " + topic, topic, one_time_topic);
    if (command->error != Error::NoError) {
        signal_pending_command(pending->id, *command);
        return;
    }
    // The response names only the requested topic, which several recoveries may share: the
    // request id finds the one-time topic of this one if it fails.
    m_recovery_requests[pending->id] = one_time_topic;
    command->awaiting_response = true;
}

void FEConsumerImpl::handle_recovery_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const RecoveryResponse*>(&message);
    if (!response)
        return;
    // The response ends what the request id records, whether or not its command still waits.
    std::string one_time_topic;
    const auto request = m_recovery_requests.find(response->get_request_id());
    if (request != m_recovery_requests.end()) {
        one_time_topic = request->second;
        m_recovery_requests.erase(request);
    }
    const std::shared_ptr<Command> pending = find_pending(command, message.get_type(), response->get_request_id());
    if (!pending)
        return;
    const std::string& topic = response->get_topic();
    if (response->has_error()) {
        command->error =
            Error(Error::REQUEST_FAILED, response->refusal_text());
        // No data follows a refused recovery: the entry and the channel's subscription would
        // otherwise stay for the life of the engine.
        if (!one_time_topic.empty())
            (void)end_recovery(one_time_topic);
        else
            m_recovery_topics.erase(topic);
        VORN_ERROR("Unable to complete recovery for topic " << log_excerpt(topic) << ": "
                                                                << log_excerpt(command->error.description()));
    } else {
        VORN_INFO("Subscribed to " << topic << " for recovery");
    }
    signal_pending_command(pending->id, *command);
}

void FEConsumerImpl::handle_configuration_response(const std::shared_ptr<Command>& command,
                                                   const ServerMessage& message)
{
    const auto [response, pending] = pending_answer<ConfigurationResponse>(command, message);
    if (!pending)
        return;
    if (response->has_error()) {
        const auto name = pending->results.find("Filename");
        const std::string file = name != pending->results.end() ? name->second : std::string();
        command->error = Error(Error::ITEM_NOT_FOUND, "Unable to request " + file + ", " +
                                                          response->refusal_text());
    } else {
        command->results["Contents"] = response->get_text();
    }
    signal_pending_command(pending->id, *command);
}

void FEConsumerImpl::handle_recovery_complete(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* complete = dynamic_cast<const RecoveryComplete*>(&message);
    if (!complete)
        return;
    const std::string& one_time_topic = complete->get_topic();
    const auto entry = m_recovery_topics.find(one_time_topic);
    if (entry == m_recovery_topics.end()) {
        command->awaiting_response = true;
        VORN_ERROR("Received recovery_complete for topic " << log_excerpt(one_time_topic)
                                                           << ", but that topic is not known");
        return;
    }
    const std::string topic = entry->second;
    const unsigned received = complete->get_actual_message_count();
    command->type = Command::RECOVERY_COMPLETE;
    command->results["Topic"] = topic;
    command->results["MessageCount"] = std::to_string(received);
    if (complete->received_all_messages()) {
        VORN_INFO("Received all " << received << " recovery messages for " << topic << " (" << one_time_topic << ")");
    } else {
        command->error = Error(Error::PROTOCOL_ERROR, "Received " + std::to_string(received) +
                                                          " recovery messages for " + topic + " (" + one_time_topic +
                                                          "), but was expecting " +
                                                          std::to_string(complete->get_expected_message_count()));
    }
    // The channel's subscription goes too: it would be sent to the server again on every
    // reconnect.
    (void)end_recovery(one_time_topic);
}

unsigned FEConsumerImpl::end_recovery(const std::string& one_time_topic)
{
    m_recovery_topics.erase(one_time_topic);
    return withdraw_one_time_topic(m_channels->get_recovery(), one_time_topic);
}

unsigned FEConsumerImpl::withdraw_one_time_topic(const std::shared_ptr<XsubDataChannel>& channel,
                                                 const std::string& one_time_topic)
{
    unsigned received = 0;
    if (!channel)
        return received;
    const Error error = channel->withdraw(m_command_socket, one_time_topic, received);
    if (error != Error::NoError)
        VORN_ERROR("Unable to unsubscribe " << channel->id_text() << " from " << log_excerpt(one_time_topic) << ": "
                                            << error.code() << ": " << log_excerpt(error.description()));
    return received;
}

} // namespace Korvane::Datafeed
