// The replay engine's session: a control connection straight to the replay host, subscriptions
// requested in clear and granted once per publisher port. Everything but connect runs on the
// command thread.
#include "private/REConsumerImpl.h"

#include "private/ConsumerChannels.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/SubscriptionMap.h"
#include "private/Worker.h"

#include "LockingUuidGenerator.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <set>

#define TW_TRACE(...) VORN_CATDEBUG(::vorn::DEB_TRACE, __VA_ARGS__)

namespace Korvane::Datafeed {

REConsumerImpl::REConsumerImpl(const FEConsumerOptions& options, const SocketFactorySet& factories)
    : FEConsumerImpl(options, factories),
      m_replay_subscriptions(std::make_unique<RESubscriptionMap>(m_timer_manager, m_server_message_callback))
{
}

// The overridden handlers must not run while this object is half destroyed, and the replay
// subscribers report to the engine until they are stopped: both end in teardown.
REConsumerImpl::~REConsumerImpl() { teardown(); }

void REConsumerImpl::release_subscriptions()
{
    m_replay_subscriptions.reset();
    FEConsumerImpl::release_subscriptions();
}

void REConsumerImpl::set_session_flags(bool value)
{
    m_session->set_connected(value);
    m_session->set_logged_in(value);
    m_session->set_authenticated(value);
}

void REConsumerImpl::disconnect_channels()
{
    const std::shared_ptr<ZmqComponent> control = m_channels->get_control();
    if (control)
        disconnect_component(control, m_session->get_control_host());
    std::string host;
    if (m_session->get_market_data_host(host) && m_replay_subscriptions)
        for (const auto& subscriber : m_replay_subscriptions->get_subscribers())
            disconnect_component(subscriber, host);
    set_session_flags(false);
}

Error REConsumerImpl::connect(bool async, const EventHandler& handler)
{
    TW_TRACE("connect(" << async << ", " << handler << ")");
    std::string host;
    m_options.get_replay_host(host);
    if (host.empty())
        return Error(Error::INVALID_ARGUMENT, "Replay host is not set.");
    std::shared_ptr<Command> command;
    const Error result = run_command(Command::CONNECT, {host}, async, handler, &command);
    if (result.code() == Error::TIMED_OUT && m_session->is_connected())
        VORN_ERROR("Connection timed out: " << result.code() << ": " << result.description());
    else if (result != Error::NoError)
        VORN_ERROR("Error connecting: " << result.code() << ": " << result.description());
    // The flags must fall back before the application hears of the failure, so that it finds
    // the session disconnected and free to connect again.
    if (!async && result.code() == Error::TIMED_OUT)
        undo_timed_out_connect(command);
    return result;
}

// The replay server knows no log-in or login session: closing the session is dropping its
// connections, which clears the flags.
void REConsumerImpl::handle_disconnect(std::shared_ptr<Command> command)
{
    if (!m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Already disconnected");
        return;
    }
    disconnect_channels();
}

void REConsumerImpl::handle_connect(std::shared_ptr<Command> command)
{
    if (m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "REConsumer is already connected.");
        return;
    }
    std::string host;
    if (!read_argument(*command, 0, host, "handle_connect"))
        return;
    // A failed connect leaves nothing set: the application may try again.
    set_session_flags(false);
    const Error hosts = m_session->set_hosts(host);
    if (hosts != Error::NoError) {
        command->error = hosts;
        return;
    }
    const boost::uuids::uuid id = m_uuid_generator->get_uuid();
    m_session->set_connection_id(id);

    const std::shared_ptr<ZmqComponent> control = m_channels->get_control();
    if (!control) {
        command->error = Error(Error::CONNECTION_ERROR, "No control channel to connect");
        return;
    }
    const std::string control_host = m_session->get_control_host();
    update_channel_host(control->get_id(), control_host);
    const Error error = control->connect(m_command_socket, control_host, id);
    if (error != Error::NoError) {
        command->error = error;
        disconnect_component(control, control_host);
        return;
    }
    // The session is the application's to disconnect from here on, and a second connect is
    // refused; but it is connected only once the control channel reports the connection up
    // (CONNECTION_CHANGED clears this before it completes the connect): a server that is not
    // there leaves it down until the connect times out.
    set_session_flags(true);
    m_connection_down.store(true);
    // Subscribers come into being per publisher port when a subscription is granted. Either
    // form completes when the control channel reports its connection, or fails at its
    // time-out: the asynchronous one reports what the blocking one returns.
    m_connect_waiters.insert(command->id);
    command->awaiting_response = true;
}

void REConsumerImpl::handle_subscribe(std::shared_ptr<Command> command)
{
    SubscribeRequest request;
    if (!read_subscribe_request(*command, request))
        return;
    if (request.snapshot_mode == FEConsumer::SNAPSHOT) {
        VORN_WARN("Snapshot not implemented for Replay. Setting snapshot mode to NO_SNAPSHOT");
        request.snapshot_mode = FEConsumer::NO_SNAPSHOT;
    }
    record_subscribe_request(*command, request);
    const std::string& topic = request.topic;
    const FEConsumer::DataMode data_mode = request.data_mode;

    if (m_replay_subscriptions->has_overlapping_subscription(topic).first) {
        command->error =
            Error(Error::INVALID_ARGUMENT, "Unable to have overlapping subscriptions, while subscribing to " + topic);
        return;
    }
    if (!m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be logged in before subscribing");
        return;
    }
    // The replay server never compresses what it plays, whatever the options ask for.
    command->error = m_channels->get_control()->unencrypted_request(
        m_command_socket, command->id,
        JsonMessages::SubscribeRequest(topic, static_cast<int>(request.snapshot_mode), static_cast<int>(data_mode),
                                       false));
}

SubscriptionMap& REConsumerImpl::subscribe_registry() { return *m_replay_subscriptions; }

void REConsumerImpl::collect_subscribers(std::vector<std::shared_ptr<ZmqComponent>>& components)
{
    FEConsumerImpl::collect_subscribers(components);
    if (m_replay_subscriptions)
        for (const auto& subscriber : m_replay_subscriptions->get_subscribers())
            components.push_back(subscriber);
}

std::shared_ptr<Subscriber> REConsumerImpl::create_new_subscriber(unsigned short port)
{
    // Uncompressed: the replay server sends its recorded messages one by one. It also ignores
    // unsubscriptions and goes on sending what a failed or ended subscription granted, which the
    // subscriber drops.
    return make_subscriber(port, false, *m_replay_subscriptions);
}

void REConsumerImpl::handle_subscriber_connection_lost(std::shared_ptr<Command> command)
{
    boost::uuids::uuid channel{};
    if (!m_replay_subscriptions || !read_argument(*command, 0, channel, "handle_subscriber_connection_lost"))
        return;
    const std::vector<std::shared_ptr<Subscriber>> subscribers = m_replay_subscriptions->get_subscribers();
    const auto lost = std::find_if(subscribers.begin(), subscribers.end(),
                                   [&](const auto& subscriber) { return subscriber->get_id() == channel; });
    if (lost == subscribers.end())
        return;
    const unsigned short port = (*lost)->get_port();
    const std::vector<std::shared_ptr<Subscription>> ended = m_replay_subscriptions->take_topics_on_port(port);
    if (ended.empty())
        return;
    std::set<std::string> topics;
    std::set<boost::uuids::uuid> waiting;
    for (const auto& record : ended) {
        // Not subscribed again when the subscriber reconnects, and its data no longer taken.
        if (record->subscriber)
            (void)record->subscriber->unsubscribe(m_command_socket, record->one_time_topic, record->port);
        // A server that is still up may yet answer a subscribe ended here: that answer is ours.
        remember_withdrawal(*record, record->state == Subscription::PENDING);
        if (!record->request_id.is_nil())
            waiting.insert(record->request_id);
        topics.insert(record->topic);
    }
    std::string names;
    for (const std::string& topic : topics)
        names += (names.empty() ? "" : ", ") + topic;
    VORN_WARN("The connection to publisher port " << port << " of the replay server at "
                                                   << m_session->get_control_host()
                                                   << " is down: its subscriptions ended: " << names
                                                   << ". Subscribe again once it is back");
    Command failure;
    failure.error = Error(Error::CONNECTION_ERROR,
                          "The connection to the replay server went down before the subscription completed");
    for (const boost::uuids::uuid& id : waiting) {
        m_granted_subscribes.erase(id);
        signal_pending_command(id, failure);
    }
}

void REConsumerImpl::handle_control_message(std::shared_ptr<Command> command)
{
    std::shared_ptr<const ServerMessage> message;
    if (!read_argument(*command, 0, message, "handle_control_message"))
        return;
    command->awaiting_response = false;
    if (!message)
        return;
    if (message->get_source() == ServerMessages::STREAMING) {
        command->awaiting_response = true;
        const EventBurst::Note note = m_snapshot_messages.note();
        if (note.counted > 0)
            VORN_INFO("SNAPSHOT not implemented for Replay: " << note.counted << " more snapshot messages"
                                                              << (note.ongoing ? " so far" : ""));
        if (note.opens)
            VORN_INFO("SNAPSHOT not implemented for Replay");
        return;
    }
    if (message->get_source() == ServerMessages::RECOVERY) {
        log_only(*command, "RECOVERY not implemented for Replay");
        return;
    }
    if (message->get_source() != ServerMessages::CONTROL) {
        command->awaiting_response = true;
        return;
    }
    const int type = message->get_type();
    switch (type) {
    case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE:
        handle_permission(command, *message);
        break;
    case ServerMessages::SUBSCRIBE_RESPONSE:
        handle_answer(command, *message);
        break;
    case ServerMessages::HEARTBEAT: {
        const auto* heartbeat = dynamic_cast<const Heartbeat*>(message.get());
        if (heartbeat && heartbeat->timed_out()) {
            handle_heartbeat_timeout();
        } else if (heartbeat) {
            TW_TRACE("Received response for heartbeat with id " << heartbeat->get_request_id());
        }
        command->awaiting_response = true;
        break;
    }
    case ServerMessages::REQUEST_RESPONSE:
        handle_refusal(command, *message);
        break;
    case ServerMessages::FORCE_DISCONNECT:
        log_only(*command, "FORCE_DISCONNECT not implemented for Replay");
        break;
    case ServerMessages::UNSUBSCRIBE_RESPONSE:
        log_only(*command, "UNSUBSCRIBE_RESPONSE not implemented for Replay");
        break;
    case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
        log_only(*command, "RECOVERY_PERMISSION_RESPONSE not implemented for Replay");
        break;
    case ServerMessages::RECOVERY_RESPONSE:
        command->awaiting_response = true;
        break;
    case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
        log_only(*command, "SNAPSHOT_PERMISSION_RESPONSE not implemented for Replay");
        break;
    case ServerMessages::SNAPSHOT_RESPONSE:
        log_only(*command, "SNAPSHOT_RESPONSE not implemented for Replay");
        break;
    default:
        unhandled_message(command, *message);
        break;
    }
}

void REConsumerImpl::log_only(Command& command, const char* text)
{
    command.awaiting_response = true;
    log_answer_only(text);
}

void REConsumerImpl::handle_refusal(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const RequestResponse*>(&message);
    const std::shared_ptr<Command> pending =
        response && response->has_error() ? get_pending_command(response->get_request_id()) : nullptr;
    if (!pending || pending->type != Command::SUBSCRIBE) {
        log_only(*command, "REQUEST_RESPONSE not implemented for Replay");
        return;
    }
    // The server could not take the request: no permission or answer will follow, and its
    // requester would otherwise wait out the whole time-out.
    command->error = Error(Error::INVALID_ARGUMENT, response->refusal_text());
    abandon_subscribe(*m_replay_subscriptions, pending->id);
    signal_pending_command(pending->id, *command);
}

void REConsumerImpl::handle_permission(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto [permission, pending] = pending_answer<SubscribePermissionResponse>(command, message);
    if (!pending)
        return;
    const std::string& topic = permission->get_topic();
    // Ports granted before a failure registered their part of the request already; left behind,
    // they would stream the topic and refuse every later subscription of it as overlapping.
    const auto complete = [this, &command, id = pending->id] {
        abandon_subscribe(*m_replay_subscriptions, id);
        signal_pending_command(id, *command);
    };

    if (permission->has_error()) {
        command->error = Error(Error::REQUEST_FAILED, "Unable to subscribe to " + topic + ", " +
                                                          permission->refusal_text());
        complete();
        return;
    }
    // In replay the one-time topic travels in clear.
    const std::vector<unsigned char>& bytes = permission->get_one_time_topic();
    const std::string one_time_topic(bytes.begin(), bytes.end());
    FEConsumer::DataMode data_mode = FEConsumer::REAL_TIME;
    try {
        data_mode = argument<FEConsumer::DataMode>(*pending, 2);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_control_message", e);
        complete();
        return;
    }
    command->error = subscribe_granted(*m_replay_subscriptions, *permission, requested_topic(*pending),
                                       one_time_topic, false, data_mode, pending->id);
    if (command->error != Error::NoError) {
        complete();
        return;
    }
    m_granted_subscribes.insert(pending->id);
    // The SUBSCRIBE command goes on waiting for the subscribe answer.
    command->awaiting_response = true;
}

void REConsumerImpl::handle_answer(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const SubscribeResponse*>(&message);
    if (!response)
        return;
    const std::string& topic = response->get_topic();
    const std::vector<std::shared_ptr<Subscription>> subscriptions = m_replay_subscriptions->get_subscription(topic);
    const std::string& one_time_topic = response->get_one_time_topic();
    const bool current = std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& subscription) {
        return subscription->one_time_topic == one_time_topic;
    });
    // The answer of a subscribe this consumer gave up or that failed after a grant.
    if (!current && answers_withdrawal(topic, one_time_topic, true)) {
        command->awaiting_response = true;
        return;
    }
    std::shared_ptr<Subscription> settled;
    for (const auto& subscription : subscriptions)
        if (subscription->state != Subscription::PENDING) {
            settled = subscription;
            break;
        }
    if (subscriptions.empty() || settled) {
        command->type = Command::SUBSCRIBE;
        command->error = Error(Error::UNEXPECTED_SUBSCRIBE_RESPONSE, "Received subscribe_response for " + topic +
                                                                         ", but there is no pending request for that topic");
        command->results["Topic"] = topic;
        if (settled) {
            command->results["SnapshotMode"] = std::to_string(settled->snapshot ? 1 : 0);
            command->results["DataMode"] = std::to_string(static_cast<int>(settled->data_mode));
            command->held_one_time_topic = settled->one_time_topic;
        }
        return;
    }
    const boost::uuids::uuid request_id = subscriptions.front()->request_id;
    const std::shared_ptr<Command> pending = get_pending_command(request_id);
    if (!pending) {
        // Timed out and not withdrawn yet: this answer is the one the withdrawal is due.
        command->awaiting_response = true;
        abandon_subscribe(*m_replay_subscriptions, request_id, true);
        (void)answers_withdrawal(topic, one_time_topic, true);
        return;
    }
    if (response->has_error()) {
        command->error =
            Error(Error::REQUEST_FAILED, response->refusal_text());
        VORN_ERROR("Could not subscribe to " << topic << " (" << response->get_one_time_topic() << ") - "
                                             << command->error.description());
        abandon_subscribe(*m_replay_subscriptions, request_id);
    } else {
        m_replay_subscriptions->complete_subscription(topic);
        VORN_INFO("Subscribed to '" << topic << "'");
    }
    signal_pending_command(pending->id, *command);
}

void REConsumerImpl::handle_heartbeat_timeout() { VORN_INFO("Heartbeat not implemented"); }

} // namespace Korvane::Datafeed
