// Subscribing and unsubscribing: the SUBSCRIBE and UNSUBSCRIBE handlers, the subscriber channel
// of each publisher port, the Workers' snapshot buffering, and the server's answers that move a
// subscription forward. Everything here runs on the command thread, except is_subscribed.
#include "private/FEConsumerImpl.h"

#include "private/ChannelMapping.h"
#include "private/ConsumerUtils.h"
#include "private/FEConsumerOptionsImpl.h"
#include "private/JsonMessages.h"
#include "private/ServerMessages.h"
#include "private/Worker.h"
#include "private/Subscriber.h"
#include "private/SubscriptionMap.h"

#include "LockingUuidGenerator.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <set>

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

// A one-time topic is the text of a UUID: 8-4-4-4-12 hexadecimal digits. The consumer
// subscribes it as it stands on a channel's XSUB, where an empty text takes every topic the
// port carries and a long one stays in the socket's subscriptions until the consumer goes.
bool is_one_time_topic(const std::string& text)
{
    constexpr size_t UUID_TEXT_SIZE = 36;
    if (text.size() != UUID_TEXT_SIZE)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

Error bad_one_time_topic(const std::string& what)
{
    return Error(Error::PROTOCOL_ERROR, "Bad one time topic for " + what + ": not the text of a UUID");
}

} // namespace

void FEConsumerImpl::to_upper_case(std::string& text)
{
    // As the servers store their topics: a to z only, whatever locale the application set, so
    // that the bytes of a UTF-8 symbol stay as they are.
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

void FEConsumerImpl::format_topic(std::string& topic)
{
    to_upper_case(topic);
    if (topic.empty() || topic.back() != '|')
        topic += '|';
}

bool FEConsumerImpl::is_subscribed(const std::string& topic)
{
    std::string normal = topic;
    format_topic(normal);
    return m_subscriptions->has_subscription(normal);
}

bool FEConsumerImpl::read_subscribe_request(Command& command, SubscribeRequest& request)
{
    try {
        request.topic = argument<std::string>(command, 0);
        request.snapshot_mode = argument<FEConsumer::SnapshotMode>(command, 1);
        request.data_mode = argument<FEConsumer::DataMode>(command, 2);
    } catch (const std::exception& e) {
        command.error = bad_argument("handle_subscribe", e);
        return false;
    }
    return true;
}

void FEConsumerImpl::record_subscribe_request(Command& command, SubscribeRequest& request)
{
    format_topic(request.topic);
    command.results["Topic"] = request.topic;
    command.results["SnapshotMode"] = std::to_string(static_cast<int>(request.snapshot_mode));
    command.results["DataMode"] = std::to_string(static_cast<int>(request.data_mode));
}

std::string FEConsumerImpl::requested_topic(const Command& subscribe)
{
    const auto topic = subscribe.results.find("Topic");
    return topic == subscribe.results.end() ? std::string() : topic->second;
}

void FEConsumerImpl::handle_subscribe(std::shared_ptr<Command> command)
{
    SubscribeRequest request;
    if (!read_subscribe_request(*command, request))
        return;
    record_subscribe_request(*command, request);
    const std::string& topic = request.topic;
    const FEConsumer::SnapshotMode snapshot_mode = request.snapshot_mode;
    const FEConsumer::DataMode data_mode = request.data_mode;

    const auto overlap = m_subscriptions->has_overlapping_subscription(topic);
    if (overlap.first) {
        command->error = Error(Error::INVALID_ARGUMENT, "Unable to have overlapping subscriptions, unsubscribe from " +
                                                            overlap.second + " before subscribing to " + topic);
        return;
    }
    if (!m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be logged in before subscribing");
        return;
    }
    bool compress = false;
    m_options.get_enable_compression(compress);
    command->error = send_to_server(
        command->id, JsonMessages::SubscribeRequest(topic, static_cast<int>(snapshot_mode), static_cast<int>(data_mode),
                                                    compress));
}

void FEConsumerImpl::handle_unsubscribe(std::shared_ptr<Command> command)
{
    std::string topic;
    if (!read_argument(*command, 0, topic, "handle_unsubscribe"))
        return;
    format_topic(topic);
    command->results["Topic"] = topic;
    const std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription(topic);
    if (!subscription) {
        command->error = Error(Error::INVALID_ARGUMENT, "Cannot unsubscribe from " + topic + ": topic is not subscribed");
        return;
    }
    if (subscription->subscriber) {
        command->error =
            subscription->subscriber->unsubscribe(m_command_socket, subscription->one_time_topic, subscription->port);
        if (command->error != Error::NoError)
            return;
    }
    if (subscription->disrupted) {
        // The server no longer has it: nothing will answer.
        remove_subscription(topic, subscription->one_time_topic);
        command->awaiting_response = false;
        return;
    }
    m_subscriptions->set_pending_unsubscribe(topic, command->id);
}

SubscriptionMap& FEConsumerImpl::subscribe_registry() { return *m_subscriptions; }

void FEConsumerImpl::collect_subscribers(std::vector<std::shared_ptr<ZmqComponent>>& components)
{
    if (m_subscriptions)
        for (const auto& subscriber : m_subscriptions->get_subscribers())
            components.push_back(subscriber);
}

std::shared_ptr<Subscriber> FEConsumerImpl::create_new_subscriber(unsigned short port)
{
    bool compression = false;
    m_options.get_enable_compression(compression);
    return make_subscriber(port, compression, *m_subscriptions);
}

std::shared_ptr<Subscriber> FEConsumerImpl::make_subscriber(unsigned short port, bool compression,
                                                            SubscriptionMap& registry)
{
    const boost::uuids::uuid id = m_uuid_generator->get_uuid();
    m_channel_registry->add(ChannelMapping::Details(id, ConsumerChannelTypes::MARKET_DATA_CHANNEL, boost::none));
    std::shared_ptr<Subscriber> subscriber;
    try {
        subscriber = std::make_shared<Subscriber>(get_connection_change_callback(id), id, port, m_worker_ids,
                                                  get_high_watermark(), compression, m_factories, m_latency_tracker,
                                                  FEConsumerOptionsImpl::get_all_zmq_options(m_options),
                                                  m_dropped_records, true, m_awaited_markers);
        subscriber->start();
    } catch (const std::exception& e) {
        VORN_ERROR("Unable to create a subscriber for port " << port << ": " << e.what());
        return nullptr;
    }
    for (const auto& worker : m_workers)
        (void)worker->connect(m_command_socket, subscriber->pub_address());

    if (m_session->is_connected()) {
        std::string host;
        if (m_session->get_market_data_host(host)) {
            update_channel_host(id, Subscriber::address_for_port(host, port));
            const Error error = subscriber->connect(m_command_socket, host);
            if (error != Error::NoError) {
                VORN_ERROR("Unable to connect new subscriber for port " << port << ": " << error.description());
                update_channel_host(id, boost::none);
                ZmqComponent::stop_all(std::vector<std::shared_ptr<ZmqComponent>>{subscriber});
                return nullptr;
            }
        } else {
            VORN_WARN("Created new subscriber despite market data not being enabled for server");
        }
    }
    Command::s_callback_threads.add(subscriber->thread_id(), subscriber->thread_alive());
    registry.add_subscriber_for_port(subscriber, port);
    VORN_INFO("Created new subscriber on port " << port);
    return subscriber;
}

void FEConsumerImpl::subscribe_workers(const std::string& one_time_topic, const std::string& topic, bool snapshot)
{
    if (!snapshot)
        return;
    const unsigned capacity = max_snapshot_queue_size();
    for (size_t i = 0; i < m_workers.size(); ++i) {
        const Error error = m_workers[i]->set_pending_snap(m_command_socket, one_time_topic, topic, capacity);
        if (error != Error::NoError)
            VORN_ERROR("Could not set pending snapshots for topic " << one_time_topic << " (" << topic << ") on worker "
                                                                    << i << ": " << error.description());
    }
}

void FEConsumerImpl::remove_subscription(const std::string& topic, const std::string& one_time_topic)
{
    remove_subscription(*m_subscriptions, topic, one_time_topic);
}

void FEConsumerImpl::remove_subscription(SubscriptionMap& registry, const std::string& topic,
                                         const std::string& one_time_topic)
{
    std::shared_ptr<Subscriber> subscriber;
    if (const auto subscription = registry.get_subscription(topic);
        subscription && subscription->one_time_topic == one_time_topic)
        subscriber = subscription->subscriber;
    registry.remove_subscription(topic);
    unset_pending_snapshots(topic, one_time_topic, subscriber);
}

namespace {

// Whether a channel may be asked in this pass; false for one that has timed out in it.
bool answers(const void* channel, const std::set<const void*>* unanswered)
{
    return unanswered == nullptr || unanswered->count(channel) == 0;
}

void note_unanswered(const void* channel, const Error& error, std::set<const void*>* unanswered)
{
    if (unanswered != nullptr && error.code() == Error::TIMED_OUT)
        unanswered->insert(channel);
}

} // namespace

void FEConsumerImpl::unset_pending_snapshots(const std::string& topic, const std::string& one_time_topic,
                                             const std::shared_ptr<Subscriber>& subscriber, Unanswered* unanswered)
{
    // Through the subscriber that carried the topic, the end reaches each Worker after the
    // updates relayed before it, which it then holds back and drops with the snapshot; told
    // directly, a Worker could end the snapshot first and deliver them as live updates.
    if (subscriber && answers(subscriber.get(), unanswered)) {
        const Error error = subscriber->unset_pending_snap(m_command_socket, one_time_topic);
        if (error == Error::NoError)
            return;
        note_unanswered(subscriber.get(), error, unanswered);
        VORN_ERROR("Could not relay the end of the pending snapshots for topic "
                   << one_time_topic << " (" << topic << ") through its subscriber: " << error.description());
    }
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (!answers(m_workers[i].get(), unanswered))
            continue;
        const Error error = m_workers[i]->unset_pending_snap(m_command_socket, one_time_topic);
        note_unanswered(m_workers[i].get(), error, unanswered);
        if (error != Error::NoError)
            VORN_ERROR("Could not unset pending snapshots for topic " << one_time_topic << " (" << topic
                                                                      << ") on worker " << i << ": "
                                                                      << error.description());
    }
}

void FEConsumerImpl::withdraw_subscription(const Subscription& subscription, bool subscribe_answer_due)
{
    if (subscription.subscriber)
        (void)subscription.subscriber->unsubscribe(m_command_socket, subscription.one_time_topic, subscription.port);
    remember_withdrawal(subscription, subscribe_answer_due);
    remove_subscription(subscription.topic, subscription.one_time_topic);
}

void FEConsumerImpl::withdraw_all_subscriptions()
{
    // Taken out whole, not removed one at a time: the pass costs what each record costs. A
    // channel that times out would make each of thousands of records wait out the time-out in
    // turn; it is asked once, and the records after it go on without it.
    Unanswered unanswered;
    for (const auto& subscription : m_subscriptions->take_all()) {
        const std::shared_ptr<Subscriber>& subscriber = subscription->subscriber;
        if (subscriber && answers(subscriber.get(), &unanswered))
            note_unanswered(subscriber.get(),
                            subscriber->unsubscribe(m_command_socket, subscription->one_time_topic, subscription->port),
                            &unanswered);
        remember_withdrawal(*subscription, subscription->state == Subscription::PENDING);
        unset_pending_snapshots(subscription->topic, subscription->one_time_topic, subscriber, &unanswered);
    }
}

void FEConsumerImpl::remember_withdrawal(const Subscription& subscription, bool subscribe_answer_due, bool timed_out)
{
    // A replay server answers no withdrawal.
    const bool unsubscribe_answer_due = !is_replay_mode();
    if (!subscribe_answer_due && !unsubscribe_answer_due)
        return;
    Withdrawal& entry = m_withdrawals[subscription.one_time_topic];
    entry.topic = subscription.topic;
    entry.subscribe_answer_due = subscribe_answer_due;
    entry.unsubscribe_answer_due = unsubscribe_answer_due;
    entry.timed_out = timed_out;
    entry.request_id = subscription.request_id;
}

bool FEConsumerImpl::answers_withdrawal(const std::string& topic, const std::string& one_time_topic, bool subscribe)
{
    const auto found = m_withdrawals.find(one_time_topic);
    if (found == m_withdrawals.end() || found->second.topic != topic)
        return false;
    Withdrawal& withdrawal = found->second;
    bool& due = subscribe ? withdrawal.subscribe_answer_due : withdrawal.unsubscribe_answer_due;
    if (!due)
        return false;
    due = false;
    if (subscribe && withdrawal.timed_out)
        // The request it answers is gone, as for any answer whose command timed out.
        VORN_ERROR("Received " << static_cast<int>(ServerMessages::SUBSCRIBE_RESPONSE) << " for id "
                               << withdrawal.request_id << ", but no request with that id exists");
    else
        VORN_INFO(get_log_prefix() << "Received " << (subscribe ? "subscribe_response" : "unsubscribe_response")
                                   << " for " << topic << " (" << one_time_topic
                                   << ") after withdrawing that subscription");
    if (!withdrawal.subscribe_answer_due && !withdrawal.unsubscribe_answer_due)
        m_withdrawals.erase(found);
    return true;
}

void FEConsumerImpl::forget_withdrawals()
{
    m_withdrawals.clear();
}

void FEConsumerImpl::abandon_subscribe(SubscriptionMap& registry, boost::uuids::uuid request_id, bool timed_out)
{
    m_granted_subscribes.erase(request_id);
    std::set<std::string> unset;
    for (const auto& granted : registry.remove_by_request_id(request_id)) {
        if (granted->subscriber)
            (void)granted->subscriber->unsubscribe(m_command_socket, granted->one_time_topic, granted->port);
        remember_withdrawal(*granted, granted->state == Subscription::PENDING, timed_out);
        // The ports of one replay grant share its one-time topic.
        if (unset.insert(granted->one_time_topic).second)
            unset_pending_snapshots(granted->topic, granted->one_time_topic, granted->subscriber);
    }
}

void FEConsumerImpl::drop_abandoned_subscribes()
{
    // Every subscribe in flight stays in m_granted_subscribes until it ends; only those that
    // ended since the last pass are looked at, so a pass costs what changed.
    std::vector<boost::uuids::uuid> ended;
    {
        std::lock_guard<std::mutex> lock(m_ended_subscribes_mutex);
        ended.swap(m_ended_subscribes);
    }
    std::vector<boost::uuids::uuid> still_pending;
    for (const boost::uuids::uuid& id : ended) {
        const auto granted = m_granted_subscribes.find(id);
        // Not granted yet: a grant that comes later finds no pending command and is refused.
        if (granted == m_granted_subscribes.end())
            continue;
        // An end is noted once its command has left the pending commands; one found there still
        // is looked at again on the next pass rather than forgotten.
        if (get_pending_command(id)) {
            still_pending.push_back(id);
            continue;
        }
        m_granted_subscribes.erase(granted);
        // Answered: its records carry no request id any more, and nothing is found. Timed out:
        // the server would go on sending what nobody subscribed.
        abandon_subscribe(subscribe_registry(), id, true);
    }
    if (still_pending.empty())
        return;
    std::lock_guard<std::mutex> lock(m_ended_subscribes_mutex);
    m_ended_subscribes.insert(m_ended_subscribes.end(), still_pending.begin(), still_pending.end());
}

Error FEConsumerImpl::decrypt_one_time_topic(const std::vector<unsigned char>& cipher,
                                             const std::vector<unsigned char>& iv, const std::string& what,
                                             std::string& one_time_topic) const
{
    std::string error_text;
    const unsigned long code = m_session->get_cryptor().decrypt(cipher, iv, one_time_topic, error_text);
    if (code == 0)
        return Error::NoError;
    return Error(Error::PROTOCOL_ERROR,
                 "Error " + std::to_string(code) + " decrypting one time topic for " + what + ": " + error_text);
}

Error FEConsumerImpl::grant_one_time_topic(std::map<std::string, std::string>& grants,
                                           const std::shared_ptr<ZmqComponent>& channel,
                                           const std::vector<unsigned char>& cipher,
                                           const std::vector<unsigned char>& iv, const std::string& what,
                                           const std::string& topic, std::string& one_time_topic)
{
    const Error undecrypted = decrypt_one_time_topic(cipher, iv, what, one_time_topic);
    if (undecrypted != Error::NoError)
        return undecrypted;
    if (!is_one_time_topic(one_time_topic))
        return bad_one_time_topic(what);
    if (!channel)
        return Error(Error::ITEM_NOT_FOUND, "No channel for the one time topic of " + topic);
    const bool inserted = grants.emplace(one_time_topic, topic).second;
    const Error error = channel->subscribe(m_command_socket, one_time_topic);
    if (error != Error::NoError && inserted)
        grants.erase(one_time_topic);
    return error;
}

std::string FEConsumerImpl::get_log_prefix() const
{
    return "[" + boost::uuids::to_string(m_session->get_connection_id()) + "] ";
}

void FEConsumerImpl::handle_subscribe_permission_response(const std::shared_ptr<Command>& command,
                                                          const ServerMessage& message)
{
    const auto [permission, pending] = pending_answer<SubscribePermissionResponse>(command, message);
    if (!pending)
        return;
    const std::string& topic = permission->get_topic();
    // Ports that said "OK" before this one registered their part of the request already: a
    // failure takes them back with it.
    const auto complete = [this, &command, id = pending->id] {
        abandon_subscribe(*m_subscriptions, id);
        signal_pending_command(id, *command);
    };

    if (permission->has_error()) {
        command->error = Error(Error::REQUEST_FAILED, "Unable to subscribe to " + topic + ", " +
                                                          permission->refusal_text());
        complete();
        return;
    }

    std::string one_time_topic;
    command->error = decrypt_one_time_topic(permission->get_one_time_topic(), permission->get_iv(), topic, one_time_topic);
    if (command->error != Error::NoError) {
        complete();
        return;
    }

    FEConsumer::SnapshotMode snapshot_mode = FEConsumer::NO_SNAPSHOT;
    FEConsumer::DataMode data_mode = FEConsumer::REAL_TIME;
    try {
        snapshot_mode = argument<FEConsumer::SnapshotMode>(*pending, 1);
        data_mode = argument<FEConsumer::DataMode>(*pending, 2);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_control_message", e);
        complete();
        return;
    }
    command->error = subscribe_granted(*m_subscriptions, *permission, requested_topic(*pending), one_time_topic,
                                       snapshot_mode == FEConsumer::SNAPSHOT, data_mode, pending->id);
    if (command->error != Error::NoError) {
        complete();
        return;
    }
    m_granted_subscribes.insert(pending->id);
    // The SUBSCRIBE command goes on waiting for the subscribe response.
    command->awaiting_response = true;
}

Error FEConsumerImpl::subscribe_granted(SubscriptionMap& registry, const SubscribePermissionResponse& permission,
                                        const std::string& requested_topic, const std::string& one_time_topic,
                                        bool snapshot, FEConsumer::DataMode data_mode, boost::uuids::uuid request_id)
{
    const std::string& topic = permission.get_topic();
    const unsigned short port = permission.get_port();
    // The server answers with the topic as it was asked for; a grant of any other would be
    // filed as this request's and block or shadow that topic's own subscription.
    if (topic != requested_topic)
        return Error(Error::PROTOCOL_ERROR, "Permission for another topic than " + requested_topic);
    if (!is_one_time_topic(one_time_topic))
        return bad_one_time_topic(topic);
    std::shared_ptr<Subscriber> subscriber = registry.get_subscriber_for_port(port);
    if (!subscriber && registry.subscriber_count() >= MAX_PUBLISHER_PORTS)
        return Error(Error::PROTOCOL_ERROR, "Permission for " + topic + " names publisher port " +
                                                std::to_string(port) + " beyond the limit of " +
                                                std::to_string(MAX_PUBLISHER_PORTS) + " ports");
    if (!subscriber)
        subscriber = create_new_subscriber(port);
    if (!subscriber)
        return Error(Error::ITEM_NOT_FOUND, "No subscriber exists for port " + std::to_string(port));
    // A second grant of a topic, on another port or the same one again, fails the whole
    // subscribe (code 5), and the caller rolls back what the first one registered: the request
    // ends in one outcome, with no data flowing for a subscribe that reported failure.
    if (!registry.add_pending_subscription(subscriber, topic, one_time_topic, port, snapshot, data_mode, request_id))
        return Error(Error::ALREADY_EXISTS, "Pending or active subscription for " + topic + " already exists");
    subscribe_workers(one_time_topic, topic, snapshot);
    const Error error =
        subscriber->subscribe(m_command_socket, one_time_topic, port, permission.get_identity(), topic);
    // By request, not by topic: a replay topic's other ports are this request's grants too, and
    // each must be withdrawn from its own port.
    if (error != Error::NoError)
        abandon_subscribe(registry, request_id);
    return error;
}

void FEConsumerImpl::handle_subscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const SubscribeResponse*>(&message);
    if (!response)
        return;
    const std::string& topic = response->get_topic();
    std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription(topic);
    const bool current = subscription && subscription->one_time_topic == response->get_one_time_topic();
    if (!current && answers_withdrawal(topic, response->get_one_time_topic(), true)) {
        command->awaiting_response = true;
        return;
    }
    if (subscription && subscription->disrupted) {
        m_subscriptions->set_subscription_disrupted(topic, false);
        VORN_INFO(get_log_prefix() << "Subscription for topic " << topic << " has recovered from the disruption");
    }
    if (subscription && subscription->state == Subscription::PENDING) {
        const std::shared_ptr<Command> pending = get_pending_command(subscription->request_id);
        if (!pending) {
            // Its SUBSCRIBE timed out and nothing has withdrawn it yet: the server must stop
            // sending, not only the registry forget. This answer is the one it was due.
            command->awaiting_response = true;
            VORN_ERROR("Received " << static_cast<int>(ServerMessages::SUBSCRIBE_RESPONSE) << " for id "
                                   << subscription->request_id << ", but no request with that id exists");
            withdraw_subscription(*subscription, false);
            return;
        }
        if (response->has_error()) {
            command->error = Error(Error::REQUEST_FAILED, response->refusal_text());
            VORN_ERROR("Could not subscribe to " << topic << " (" << log_excerpt(response->get_one_time_topic())
                                                 << ") - " << log_excerpt(command->error.description()));
            withdraw_subscription(*subscription, false);
            signal_pending_command(pending->id, *command);
            return;
        }
        m_subscriptions->complete_subscription(topic);
        VORN_INFO("Subscribed to '" << topic << "'");
        signal_pending_command(pending->id, *command);
        finish_snapshot_if_complete(subscription);
        if (subscription->early_snapshot_error)
            on_server_message(std::move(subscription->early_snapshot_error));
        return;
    }
    command->type = Command::SUBSCRIBE;
    command->error = Error(Error::UNEXPECTED_SUBSCRIBE_RESPONSE,
                           "Received subscribe_response for " + topic + ", but there is no pending request for that topic");
    command->results["Topic"] = topic;
    if (subscription) {
        command->results["SnapshotMode"] = std::to_string(subscription->snapshot ? 1 : 0);
        command->results["DataMode"] = std::to_string(static_cast<int>(subscription->data_mode));
        command->held_one_time_topic = subscription->one_time_topic;
    }
}

void FEConsumerImpl::handle_unsubscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto* response = dynamic_cast<const UnsubscribeResponse*>(&message);
    if (!response)
        return;
    const std::string& topic = response->get_topic();
    const std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription(topic);
    const bool current = subscription && subscription->one_time_topic == response->get_one_time_topic();
    if (!current && answers_withdrawal(topic, response->get_one_time_topic(), false)) {
        command->awaiting_response = true;
        return;
    }
    if (subscription && subscription->state == Subscription::PENDING_UNSUBSCRIBE) {
        const std::shared_ptr<Command> pending = get_pending_command(subscription->request_id);
        if (!pending) {
            command->awaiting_response = true;
            // Repeated answers leave the subscription as it is: each would write this line again.
            report_unknown_request(static_cast<int>(message.get_type()), subscription->request_id);
            return;
        }
        if (response->has_error())
            VORN_WARN(get_log_prefix() << "Server had no subscription for " << topic << " ("
                                       << log_excerpt(response->get_one_time_topic()) << ")");
        remove_subscription(topic, response->get_one_time_topic());
        VORN_INFO("Unsubscribed from '" << topic << "'");
        signal_pending_command(pending->id, *command);
        return;
    }
    if (subscription) {
        m_subscriptions->set_subscription_disrupted(topic, true);
        VORN_INFO(get_log_prefix() << "Subscription for topic " << topic << " has been disrupted");
    }
    command->type = Command::UNSUBSCRIBE;
    command->error = Error(Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE, "Received unsubscribe_response for " + topic +
                                                                       ", but there is no pending request for that topic");
    command->results["Topic"] = topic;
    if (subscription) {
        command->results["SnapshotMode"] = std::to_string(subscription->snapshot ? 1 : 0);
        command->results["DataMode"] = std::to_string(static_cast<int>(subscription->data_mode));
        command->held_one_time_topic = subscription->one_time_topic;
    }
}

} // namespace Korvane::Datafeed
