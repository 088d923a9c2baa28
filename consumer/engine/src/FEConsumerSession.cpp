// The session side of the consumer engine: authenticate, connect, log in, disconnect, the
// components' connection reports, heartbeats and the server's session answers. Everything that
// changes the session runs on the command thread.
#include "private/FEConsumerImpl.h"

#include "private/ChannelMapping.h"
#include "private/ConnectionRecoverer.h"
#include "private/ConsumerChannels.h"
#include "private/ConsumerUtils.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/SubscriptionMap.h"

#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <sstream>

#define TW_TRACE(...) VORN_CATDEBUG(::vorn::DEB_TRACE, __VA_ARGS__)

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

const char* flag_text(bool value) { return value ? "1" : "0"; }

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long the command thread may go on with a command after its requester stopped waiting:
// long enough that the requester is always told of the time-out first, rather than of a step
// that the deadline cut short.
constexpr std::chrono::milliseconds DEADLINE_MARGIN{250};

// The deadline of a command's work on the command thread, just after its requester stops
// waiting.
ConnectionInfo::Clock::time_point command_deadline(const Command& command)
{
    if (command.timeout == 0)
        return ConnectionInfo::Clock::time_point::max();
    return ConnectionInfo::Clock::now() + std::chrono::seconds(command.timeout) + DEADLINE_MARGIN;
}

} // namespace

// ---- authenticate, connect, log in, disconnect ----

void FEConsumerImpl::handle_authenticate(std::shared_ptr<Command> command)
{
    std::string host, user, serial, key_id, key, counter, path;
    bool force_input = false;
    try {
        host = argument<std::string>(*command, 0);
        user = argument<std::string>(*command, 1);
        serial = argument<std::string>(*command, 2);
        key_id = argument<std::string>(*command, 3);
        key = argument<std::string>(*command, 4);
        counter = argument<std::string>(*command, 5);
        path = argument<std::string>(*command, 6);
        force_input = argument<bool>(*command, 7);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_authenticate", e);
        return;
    }
    command->results["Host"] = host;
    command->results["User"] = user;
    command->results["Serial"] = serial;
    command->results["KeyId"] = key_id;
    command->results["Key"] = key;
    command->results["Counter"] = counter;
    command->results["Path"] = path;
    command->results["ForceInput"] = flag_text(force_input);

    drop_abandoned_connect_waiters();
    if (m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Cannot authenticate while already connected");
        return;
    }
    // Every step shares the command's deadline, so that a silent service cannot hold this
    // thread after the requester has been told the command timed out.
    const auto deadline = command_deadline(*command);
    Error error = m_session->update_endpoints(host, m_inhouse, deadline);
    if (error != Error::NoError) {
        command->error = error;
        return;
    }
    const vorn::OtpAuthenticator::ConnectionInfo credentials{user, serial, key_id, key, counter, path, path, true};
    error = m_session->authenticate_otp(
        credentials, force_input, [this](const std::string& reason) { otp_renew_failed(reason); }, deadline);
    if (error != Error::NoError) {
        command->error = error;
        return;
    }
    command->error = m_session->authenticate_with_server(host, deadline);
}

void FEConsumerImpl::handle_connect(std::shared_ptr<Command> command)
{
    drop_abandoned_connect_waiters();
    if (!m_session->is_authenticated()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must authenticate before trying to connect");
        return;
    }
    if (m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must call disconnect before connecting again");
        return;
    }

    struct Target {
        std::shared_ptr<ZmqComponent> component;
        std::string host;
    };
    std::vector<Target> targets{{m_channels->get_control(), m_session->get_control_host()}};
    std::string host;
    if (m_session->get_recovery_host(host))
        targets.push_back({m_channels->get_recovery(), host});
    if (m_session->get_snapshot_host(host))
        targets.push_back({m_channels->get_out_of_band_snapshot(), host});

    const boost::uuids::uuid id = m_session->get_connection_id();
    bool ok = true;
    // Every fixed channel is tried even after one failed; the last failure is the answer.
    for (const Target& target : targets) {
        if (!target.component)
            continue;
        update_channel_host(target.component->get_id(), target.host);
        const Error error = target.component->connect(m_command_socket, target.host, id);
        if (error != Error::NoError) {
            ok = false;
            command->error = error;
        }
    }
    // Each publisher port's subscriber appends its own port to the market-data host.
    if (m_session->get_market_data_host(host)) {
        for (const auto& subscriber : m_subscriptions->get_subscribers()) {
            update_channel_host(subscriber->get_id(), Subscriber::address_for_port(host, subscriber->get_port()));
            targets.push_back({subscriber, host});
            const Error error = subscriber->connect(m_command_socket, host);
            if (error != Error::NoError) {
                ok = false;
                command->error = error;
                break;
            }
        }
    }
    if (ok) {
        m_session->set_connected(true);
        m_connection_down.store(false);
        if (!command->async)
            m_connect_waiters.insert(command->id);
        return;
    }
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        if (it->component)
            disconnect_component(it->component, it->host);
}

void FEConsumerImpl::handle_connection_changed(std::shared_ptr<Command> command)
{
    bool connected = false;
    if (!read_argument(*command, 0, connected, "handle_connection_changed"))
        return;
    command->results["Connected"] = flag_text(connected);
    // Before the event is raised, so that an application reading the state queries on it
    // finds what the event says.
    m_connection_down.store(!connected);
    if (!connected) {
        VORN_INFO("Disconnected from broadcast server at " << m_session->get_control_host());
        return;
    }
    VORN_INFO("Connected to broadcast server at " << m_session->get_control_host());
    bool answered = false;
    bool abandoned = false;
    for (const boost::uuids::uuid& waiter : m_connect_waiters)
        (signal_pending_command(waiter, *command) ? answered : abandoned) = true;
    m_connect_waiters.clear();
    // Came up just as its requester was told that the connect timed out.
    if (abandoned && !answered)
        undo_abandoned_connect();
}

void FEConsumerImpl::handle_log_in(std::shared_ptr<Command> command)
{
    bool request_files = false;
    if (!read_argument(*command, 0, request_files, "handle_log_in"))
        return;
    if (m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Already logged in");
        return;
    }
    if (!m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be connected before logging in");
        return;
    }
    command->results["RequestFiles"] = flag_text(request_files);
    command->error = send_to_server(command->id, JsonMessages::LoginRequest());
}

void FEConsumerImpl::handle_disconnect(std::shared_ptr<Command> command)
{
    // A recovery of a lost session would otherwise open it again behind the application's
    // back; ending one is what this disconnect does, whatever step it had reached. A loss
    // reported from now on (a FORCE_DISCONNECT the server sent before it learnt of the
    // disconnect) starts none either.
    m_application_closed = true;
    const bool recovering = m_recoverer->end_recovery();
    if (!recovering && !m_session->is_connected()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Already disconnected");
        return;
    }
    close_connection();
}

Error FEConsumerImpl::send_to_server(boost::uuids::uuid request_id, const JsonMessages::JsonMessage& message)
{
    return m_channels->get_control()->encrypted_request(m_command_socket, request_id, message,
                                                        m_session->get_cryptor());
}

void FEConsumerImpl::close_connection()
{
    const bool logged_in = m_session->is_logged_in();
    const bool connected = m_session->is_connected();
    const bool authenticated = m_session->is_authenticated();
    const bool closing = logged_in || connected || authenticated;
    if (closing) {
        withdraw_all_subscriptions();
        end_requests_of_session(m_session->get_connection_id());
    }

    if (logged_in) {
        const boost::uuids::uuid request_id = Command::generate_uuid();
        VORN_INFO("Logging out due to closed connection, request id: " << request_id);
        const Error error = send_to_server(request_id, JsonMessages::LogoutRequest());
        if (error != Error::NoError)
            VORN_ERROR("Error sending logout message: " << error.code() << ": " << log_excerpt(error.description()));
        m_session->set_logged_in(false);
    }
    if (connected)
        disconnect_channels();
    if (authenticated)
        m_session->clear_otp_session();
    if (closing)
        VORN_INFO("Connection closed");
}

void FEConsumerImpl::end_requests_of_session(boost::uuids::uuid session)
{
    // The server forgets a session's requests with it, and the channels' counts are of this
    // session's data only: nothing of these requests can come any more.
    const std::string ended = "ended when session " + boost::uuids::to_string(session) + " closed, after ";
    const EventHandler handler = get_event_handler();
    // The request ids of the recoveries that still wait for their response, by one-time topic.
    std::map<std::string, boost::uuids::uuid> responses_due;
    for (const auto& [request_id, one_time_topic] : m_recovery_requests)
        responses_due[one_time_topic] = request_id;
    m_recovery_requests.clear();
    const std::map<std::string, std::string> recoveries = m_recovery_topics;
    for (const auto& [one_time_topic, topic] : recoveries) {
        const unsigned received = end_recovery(one_time_topic);
        const Error error(Error::CONNECTION_ERROR, "Recovery of " + topic + " (" + one_time_topic + ") " + ended +
                                                       std::to_string(received) + " recovery messages");
        VORN_WARN(error.description());
        const auto due = responses_due.find(one_time_topic);
        if (due != responses_due.end() && fail_pending_command(due->second, error))
            continue;
        ResultMap results;
        results["Topic"] = topic;
        results["MessageCount"] = std::to_string(received);
        raise_event(Command::RECOVERY_COMPLETE, error, results, handler);
    }
    const std::map<std::string, std::string> snapshots = m_snapshot_topics;
    for (const auto& [one_time_topic, topic] : snapshots) {
        const auto wait = m_snapshot_waits.find(one_time_topic);
        const boost::uuids::uuid request_id = wait != m_snapshot_waits.end() ? wait->second.request_id
                                                                             : boost::uuids::uuid{};
        const unsigned received = end_out_of_band_snapshot(one_time_topic);
        const Error error(Error::CONNECTION_ERROR, "Snapshot of " + topic + " (" + one_time_topic + ") " + ended +
                                                       std::to_string(received) + " snapshots");
        VORN_WARN(error.description());
        if (fail_pending_command(request_id, error))
            continue;
        ResultMap results;
        results["Topic"] = topic;
        results["SnapshotCount"] = std::to_string(received);
        raise_event(Command::SNAPSHOT_COMPLETE, error, results, handler);
    }
}

void FEConsumerImpl::reset_connection()
{
    const boost::uuids::uuid lost = m_session->get_connection_id();
    close_connection();
    // A session the application closed, or is closing, stays closed.
    if (m_application_closed || disconnect_queued()) {
        VORN_INFO("Connection " << lost << " lost after the application closed it; not recovering it");
        return;
    }
    m_recoverer->recover_connection(this, lost);
}

bool FEConsumerImpl::disconnect_queued() const
{
    return m_command_queue.any_of([](const std::shared_ptr<Command>& queued) {
        return queued && queued->type == Command::DISCONNECT && !queued->is_completed();
    });
}

void FEConsumerImpl::disconnect_component(const std::shared_ptr<ZmqComponent>& component, const std::string& host)
{
    if (!component)
        return;
    // Whatever the channel answers, the session no longer uses that endpoint.
    (void)component->disconnect(m_command_socket, host);
    update_channel_host(component->get_id(), boost::none);
}

void FEConsumerImpl::drop_abandoned_connect_waiters()
{
    bool abandoned = false;
    for (auto it = m_connect_waiters.begin(); it != m_connect_waiters.end();) {
        const std::shared_ptr<Command> waiter = get_pending_command(*it);
        if (waiter && !waiter->is_completed()) {
            ++it;
            continue;
        }
        it = m_connect_waiters.erase(it);
        abandoned = true;
    }
    // A CONNECT whose requester gave up before the channels came up leaves the flag set with
    // nobody to clear it, and every later CONNECT and AUTHENTICATE would be refused.
    if (abandoned && m_connect_waiters.empty())
        undo_abandoned_connect();
}

void FEConsumerImpl::undo_abandoned_connect()
{
    if (!m_session->is_connected())
        return;
    VORN_WARN("Connect timed out before the connection came up; disconnecting the channels again");
    // Its requester was told the connect failed: the session ends as its DISCONNECT would end
    // it, with no event.
    handle_disconnect(std::make_shared<Command>());
}

void FEConsumerImpl::disconnect_channels()
{
    disconnect_component(m_channels->get_control(), m_session->get_control_host());
    std::string host;
    if (m_session->get_recovery_host(host))
        disconnect_component(m_channels->get_recovery(), host);
    if (m_session->get_snapshot_host(host))
        disconnect_component(m_channels->get_out_of_band_snapshot(), host);
    if (m_session->get_market_data_host(host))
        for (const auto& subscriber : m_subscriptions->get_subscribers())
            disconnect_component(subscriber, host);
    m_session->set_connected(false);
}

bool FEConsumerImpl::update_channel_host(boost::uuids::uuid component, boost::optional<std::string> host)
{
    const auto details = m_channel_registry->get_by_id(component);
    if (!details)
        return false;
    return m_channel_registry->update(component,
                                      ChannelMapping::Details(component, details->get_type(), std::move(host)));
}

void FEConsumerImpl::set_component_connected(boost::uuids::uuid component, bool connected)
{
    std::lock_guard<std::mutex> lock(m_connection_state_mutex);
    const auto details = m_channel_registry->get_by_id(component);
    if (details)
        VORN_INFO(details->get_description() << " connected: " << (connected ? "true" : "false"));
    else
        VORN_ERROR("No details for channel " << component);

    const bool before = m_session->is_fully_connected();
    const bool was_connected = m_session->set_connected(component, connected);
    // Queued ahead of the change it may cause, so that the engine has dealt with the loss by the
    // time the application hears of it. Only a connection that was up can be lost: a connect to a
    // port that does not answer reports each failed attempt as closed, and ends nothing.
    if (!connected && was_connected && details &&
        details->get_type() == ConsumerChannelTypes::MARKET_DATA_CHANNEL)
        queue_async(Command::SUBSCRIBER_CONNECTION_LOST, {component});
    const bool after = m_session->is_fully_connected();
    if (after == before)
        return;
    VORN_INFO("Component " << component << " connected = " << flag_text(connected));
    queue_async(Command::CONNECTION_CHANGED, {after});
}

void FEConsumerImpl::handle_subscriber_connection_lost(std::shared_ptr<Command>) {}

void FEConsumerImpl::otp_renew_failed(const std::string& reason)
{
    on_server_message(std::make_shared<ForceDisconnect>("Failed to renew otp authentication: " + reason));
}

// ---- heartbeats ----

void FEConsumerImpl::init_heartbeat_thread()
{
    if (!m_heartbeat_thread.joinable())
        m_heartbeat_thread = std::thread([this] { heartbeat_loop(); });
}

void FEConsumerImpl::heartbeat_loop()
{
    while (m_running.load()) {
        if (m_session->is_logged_in()) {
            auto command = std::make_shared<Command>();
            command->init(Command::HEARTBEAT, {}, true, m_timer_manager, heartbeat_timeout_sec(), get_event_handler());
            TW_TRACE("Created heartbeat with id " << command->id);
            queue_and_wait(command);
        }
        // The interval is read again at every wake-up and counted from the last heartbeat (or
        // look at the session), so that a shorter one set during the wait applies at once: the
        // server's silence limit may already be shorter than the interval this wait began with.
        const auto last = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_heartbeat_mutex);
        // The destructor and the interval setter take this mutex before they notify, so neither
        // wake-up can slip in between a check and the wait.
        while (m_running.load()) {
            const auto until = last + std::chrono::seconds(heartbeat_interval_sec());
            if (std::chrono::steady_clock::now() >= until)
                break;
            m_heartbeat_condition.wait_until(lock, until);
        }
    }
}

void FEConsumerImpl::handle_heartbeat(std::shared_ptr<Command> command)
{
    // The heartbeat thread looks at the session only when it makes a heartbeat: one made just
    // before a close is handled after it, when the control connection it was for is gone. A
    // session that is not logged in needs none, and sending one would only fail.
    if (!m_session->is_logged_in()) {
        VORN_DEBUG("Heartbeat " << command->id << " dropped: its session has closed");
        return;
    }
    TW_TRACE("Sending heartbeat with id " << command->id);
    command->error = send_to_server(command->id, JsonMessages::Heartbeat());
}

void FEConsumerImpl::handle_heartbeat_timeout()
{
    const int64_t last = get_last_control_message_time();
    const int64_t now = now_ms();
    VORN_ERROR("[" << m_session->get_connection_id()
                   << "] Unable to receive messages on the control channel for at least " << (now - last) / 1000
                   << " seconds, last message was received at " << last << " and the current time is " << now);
    reset_connection();
}

unsigned FEConsumerImpl::heartbeat_interval_sec() const
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    return m_heartbeat_interval_sec;
}

void FEConsumerImpl::heartbeat_interval_sec(unsigned seconds)
{
    std::unique_lock<std::mutex> lock(m_settings_mutex);
    TW_TRACE("heartbeat_interval_sec(" << seconds << ")");
    if (seconds == 0) {
        VORN_WARN("Heartbeat interval duration must not be less than 1 second");
        seconds = 1;
    }
    const unsigned timeout = heartbeat_timeout_sec();
    if (seconds >= timeout) {
        seconds = timeout - 1;
        VORN_WARN("New heartbeat interval duration must be less than timeout duration of "
                  << timeout << ", setting interval to maximum value of " << seconds);
    }
    m_heartbeat_interval_sec = seconds;
    lock.unlock();
    // The heartbeat thread reads the interval holding its own mutex, so this one is taken only
    // once the settings mutex is free; it wakes the thread to count its wait anew.
    {
        std::lock_guard<std::mutex> wake(m_heartbeat_mutex);
    }
    m_heartbeat_condition.notify_all();
}

unsigned FEConsumerImpl::heartbeat_timeout_sec() const
{
    return static_cast<unsigned>(m_channels->get_control()->get_heartbeat_timeout().count());
}

void FEConsumerImpl::heartbeat_timeout_sec(unsigned seconds)
{
    TW_TRACE("heartbeat_timeout_sec(" << seconds << ")");
    if (seconds < 2) {
        VORN_WARN("Heartbeat timeout duration must not be less than 2 seconds");
        seconds = 2;
    }
    const unsigned interval = heartbeat_interval_sec();
    if (interval >= seconds) {
        seconds = interval + 1;
        VORN_WARN("New heartbeat timeout duration must be greater than interval duration of "
                  << interval << ", setting timeout to minimum value of " << seconds);
    }
    m_channels->get_control()->set_heartbeat_timeout(std::chrono::seconds(seconds));
}

int64_t FEConsumerImpl::get_last_control_message_time() const
{
    return m_channels->get_control()->get_last_message_time();
}

// ---- server messages ----

std::shared_ptr<Command> FEConsumerImpl::find_pending(const std::shared_ptr<Command>& command, int type,
                                                      boost::uuids::uuid request_id)
{
    std::shared_ptr<Command> pending = get_pending_command(request_id);
    if (!pending) {
        command->awaiting_response = true;
        report_unknown_request(type, request_id);
    }
    return pending;
}

void FEConsumerImpl::report_unknown_request(int type, const boost::uuids::uuid& request_id)
{
    // A server can send these as fast as the network carries them.
    const LineRate::Note note = m_unknown_request_lines.note();
    if (note.more > 0)
        VORN_ERROR("Received " << note.more << " more answers for ids with no request");
    if (note.full)
        VORN_ERROR("Received " << type << " for id " << request_id << ", but no request with that id exists");
}

void FEConsumerImpl::handle_control_message(std::shared_ptr<Command> command)
{
    command->awaiting_response = false;
    std::shared_ptr<const ServerMessage> message;
    if (!read_argument(*command, 0, message, "handle_control_message"))
        return;
    if (!message)
        return;
    const int type = message->get_type();
    if (message->get_source() == ServerMessages::STREAMING) {
        switch (type) {
        case ServerMessages::SNAPSHOT_COMPLETE:
            handle_snapshot_complete(command, *message);
            break;
        case ServerMessages::SNAPSHOT_ERROR:
            handle_snapshot_error(command, message);
            break;
        default:
            command->awaiting_response = true;
            VORN_WARN("Unknown streaming message " << type << " sent to consumer");
            break;
        }
        return;
    }
    if (message->get_source() == ServerMessages::RECOVERY) {
        if (type == ServerMessages::RECOVERY_COMPLETE) {
            handle_recovery_complete(command, *message);
        } else {
            command->awaiting_response = true;
            VORN_WARN("Unknown recovery message " << type << " sent to consumer");
        }
        return;
    }
    if (message->get_source() != ServerMessages::CONTROL)
        return;

    switch (type) {
    case ServerMessages::LOGIN_RESPONSE:
        handle_login_response(command, *message);
        break;
    case ServerMessages::LOGOUT_RESPONSE:
        handle_logout_response(command, *message);
        break;
    case ServerMessages::REQUEST_RESPONSE:
        handle_request_response(command, *message);
        break;
    case ServerMessages::FORCE_DISCONNECT:
        handle_force_disconnect(command, *message);
        break;
    case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE:
        handle_subscribe_permission_response(command, *message);
        break;
    case ServerMessages::SUBSCRIBE_RESPONSE:
        handle_subscribe_response(command, *message);
        break;
    case ServerMessages::UNSUBSCRIBE_RESPONSE:
        handle_unsubscribe_response(command, *message);
        break;
    case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
        handle_recovery_permission_response(command, *message);
        break;
    case ServerMessages::RECOVERY_RESPONSE:
        handle_recovery_response(command, *message);
        break;
    case ServerMessages::CONFIGURATION_RESPONSE:
        handle_configuration_response(command, *message);
        break;
    case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
        handle_snapshot_permission_response(command, *message);
        break;
    case ServerMessages::SNAPSHOT_RESPONSE:
        handle_snapshot_response(command, *message);
        break;
    case ServerMessages::HEARTBEAT: {
        const auto* heartbeat = dynamic_cast<const Heartbeat*>(message.get());
        if (heartbeat && heartbeat->timed_out()) {
            handle_heartbeat_timeout();
        } else {
            command->awaiting_response = true;
            if (heartbeat)
                TW_TRACE("Received response for heartbeat with id " << heartbeat->get_request_id());
        }
        break;
    }
    default:
        unhandled_message(command, *message);
        break;
    }
}

void FEConsumerImpl::unhandled_message(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    command->awaiting_response = true;
    VORN_WARN("Unknown control message " << static_cast<int>(message.get_type()) << " sent to consumer");
}

void FEConsumerImpl::handle_login_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto [login, pending] = pending_answer<LoginResponse>(command, message);
    if (!pending)
        return;
    if (login->has_error()) {
        command->error = Error(Error::PROTOCOL_ERROR,
                               "Unable to log in," + login->refusal_text());
    } else {
        VORN_INFO("Login successful");
        forget_withdrawals();
        // The session the application closed is open again only now: an authenticate, connect
        // or log-in that failed or was refused on the way leaves a later loss unrecovered.
        m_application_closed = false;
        m_recoverer->clear_connection_disruption();
        m_session->set_logged_in(true);
        const auto files = pending->results.find("RequestFiles");
        if (files != pending->results.end() && files->second == "1")
            request_field_map();
    }
    signal_pending_command(pending->id, *command);
}

void FEConsumerImpl::handle_logout_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* logout = dynamic_cast<const LogoutResponse*>(&message);
    if (!logout)
        return;
    // The logout that closing a session sends is answered too; nothing waits for it.
    if (logout->get_request_id().is_nil()) {
        command->awaiting_response = true;
        return;
    }
    const std::shared_ptr<Command> pending = find_pending(command, message.get_type(), logout->get_request_id());
    if (!pending)
        return;
    if (logout->has_error()) {
        command->error = Error(Error::REQUEST_FAILED, logout->refusal_text());
    } else {
        VORN_INFO("Logout successful");
        m_session->set_logged_in(false);
        close_connection();
    }
    signal_pending_command(pending->id, *command);
}

void FEConsumerImpl::handle_request_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const RequestResponse*>(&message);
    if (!response)
        return;
    const std::shared_ptr<Command> pending = find_pending(command, message.get_type(), response->get_request_id());
    if (pending)
        command->error =
            Error(Error::INVALID_ARGUMENT, response->refusal_text());
    if (response->get_response_code() == RequestResponse::REQUEST_FAIL_NO_CONNECTION)
        reset_connection();
    if (pending)
        signal_pending_command(pending->id, *command);
}

void FEConsumerImpl::handle_force_disconnect(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* force = dynamic_cast<const ForceDisconnect*>(&message);
    if (!force)
        return;
    TW_TRACE("Received FORCE_DISCONNECT: " << message);
    std::ostringstream text;
    text << "Server closed connection (id: " << m_session->get_connection_id() << "), reason: ";
    VORN_ERROR(text.str() << log_excerpt(force->get_reason()));
    text << force->get_reason();
    command->error = Error(Error::CONNECTION_ERROR, text.str());
    reset_connection();
}

} // namespace Korvane::Datafeed
