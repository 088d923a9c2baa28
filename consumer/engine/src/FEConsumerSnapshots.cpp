// Snapshots: the end of a subscription's snapshot (the server's SNAPSHOT_COMPLETE and
// SNAPSHOT_ERROR relayed by the Workers, and the Workers' answers), and out-of-band snapshot
// requests with their answers.
#include "private/FEConsumerImpl.h"

#include "private/ConsumerChannels.h"
#include "private/ConsumerUtils.h"
#include "private/JsonMessages.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/ServerMessages.h"
#include "private/SubscriptionMap.h"
#include "private/Worker.h"

#include "TimerManager.h"
#include "vorn_log.h"

#include <boost/asio/error.hpp>
#include <boost/uuid/nil_generator.hpp>

#include <algorithm>
#include <chrono>

// Trace-level logging for the engine's entry points. The arguments form one streamed expression,
// such as "name(" << value << ")".
#define TW_TRACE(...) VORN_CATDEBUG(::vorn::DEB_TRACE, __VA_ARGS__)

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

// Builds the text of the time-out error that the engine makes itself. The seconds are read when
// the time-out fires, so a timeout of 30 reads "...after 30 seconds" even if the setting changed
// after the wait was armed.
std::string timed_out_text(unsigned seconds)
{
    return "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after " + std::to_string(seconds) +
           " seconds";
}

} // namespace

// ---- settings ----

unsigned FEConsumerImpl::snapshot_timeout_sec() const { return m_subscriptions->snapshot_timeout_sec(); }

// The value is kept in the subscription map. arm_out_of_band_snapshot_wait reads it there when a
// wait is armed, so a change affects only out-of-band waits armed afterwards.
void FEConsumerImpl::snapshot_timeout_sec(unsigned seconds)
{
    TW_TRACE("snapshot_timeout_sec(" << seconds << ")");
    m_subscriptions->snapshot_timeout_sec(seconds);
}

// ---- out-of-band snapshots ----

void FEConsumerImpl::handle_request_snapshot(std::shared_ptr<Command> command)
{
    std::string topic;
    FEConsumer::DataMode mode = FEConsumer::REAL_TIME;
    // Argument 0 is the topic and argument 1 the data mode. A missing or mistyped argument becomes
    // the command's error, and nothing is sent.
    try {
        topic = argument<std::string>(*command, 0);
        mode = argument<FEConsumer::DataMode>(*command, 1);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_request_snapshot", e);
        return;
    }
    // The arguments are checked before the login, so a malformed command reports its argument
    // error even when logged out.
    if (!m_session->is_logged_in()) {
        command->error = Error(Error::INVALID_ARGUMENT, "Must be logged in before issuing snapshot request");
        return;
    }
    // The request goes out under the command's id, with the mode as its integer value. The result
    // of the send is the command's only outcome here.
    command->error = send_to_server(command->id, JsonMessages::SnapshotRequest(topic, static_cast<int>(mode)));
}

// Handles the first answer to a snapshot request. A refusal ends the pending request with
// REQUEST_FAILED. A grant registers the one-time topic on the out-of-band channel and keeps the
// pending request open.
void FEConsumerImpl::handle_snapshot_permission_response(const std::shared_ptr<Command>& command,
                                                         const ServerMessage& message)
{
    // pending_answer gives the typed message and the matching pending request. Without a match,
    // the message is ignored.
    const auto [permission, pending] = pending_answer<SnapshotPermissionResponse>(command, message);
    if (!pending)
        return;
    const std::string& topic = permission->get_topic();
    if (permission->has_error()) {
        command->error = Error(Error::REQUEST_FAILED, permission->refusal_text());
        VORN_ERROR("Unable to request out of band snapshot for topic " << log_excerpt(topic) << " - "
                                                                        << log_excerpt(command->error.description()));
        signal_pending_command(pending->id, *command);
        return;
    }
    std::string one_time_topic;
    // On success, one_time_topic is filled in. It is recorded in m_snapshot_topics, where the
    // control-message handler later looks up the requested topic by its one-time topic.
    command->error = grant_one_time_topic(m_snapshot_topics, m_channels->get_out_of_band_snapshot(),
                                          permission->get_one_time_topic(), permission->get_iv(),
                                          "out of band shapshot for " + topic, topic, one_time_topic);
    if (command->error != Error::NoError) {
        signal_pending_command(pending->id, *command);
        return;
    }
    // The images and the end marker come on their own; this bounds the wait for the marker.
    arm_out_of_band_snapshot_wait(one_time_topic, pending->id);
    // As in the other handlers here, this command reports nothing now. The pending request stays
    // open, and handle_snapshot_response signals it later.
    command->awaiting_response = true;
}

// Handles the second answer to a snapshot request, which ends the pending request either way. A
// refusal also withdraws every one-time topic already granted under that request's id.
void FEConsumerImpl::handle_snapshot_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    const auto [response, pending] = pending_answer<SnapshotResponse>(command, message);
    if (!pending)
        return;
    const std::string& topic = response->get_topic();
    if (response->has_error()) {
        command->error =
            Error(Error::REQUEST_FAILED, response->refusal_text());
        // The snapshot was granted under this request's id: its one-time topic is found through
        // that id, since the response names only the requested topic.
        std::vector<std::string> granted;
        // The topics are collected first and ended afterwards. end_out_of_band_snapshot erases
        // from m_snapshot_waits, which would invalidate this loop's iterator.
        for (const auto& [one_time_topic, wait] : m_snapshot_waits)
            if (wait.request_id == pending->id)
                granted.push_back(one_time_topic);
        for (const std::string& one_time_topic : granted)
            (void)end_out_of_band_snapshot(one_time_topic);
        VORN_ERROR("Unable to complete snapshot request for topic " << log_excerpt(topic) << ": "
                                                                   << log_excerpt(command->error.description()));
    } else {
        VORN_INFO("Subscribed to " << topic << " for snapshot");
    }
    // Reached on refusal and success alike. On success the images and the end marker still arrive
    // through the out-of-band channel.
    signal_pending_command(pending->id, *command);
}

// Null messages are dropped here. A server marker is queued with one argument only, which is how
// the handler tells it apart from the engine's own time-out.
void FEConsumerImpl::on_out_of_band_snapshot_control_message(const std::shared_ptr<const ServerMessage>& message)
{
    if (!message)
        return;
    TW_TRACE("on_out_of_bound_snapshot_control_message(" << *message << ")");
    queue_async(Command::OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, {message});
}

void FEConsumerImpl::arm_out_of_band_snapshot_wait(const std::string& one_time_topic, boost::uuids::uuid request_id)
{
    // operator[] creates the entry on the first arming. Arming the same one-time topic again
    // reuses the entry and its timer but gives it a new wait number. Any time-out already queued
    // for the older number is then ignored.
    OutOfBandSnapshotWait& entry = m_snapshot_waits[one_time_topic];
    entry.request_id = request_id;
    // Each arming takes the next number from one engine-wide counter, so the number identifies
    // this arming among all waits.
    entry.wait = ++m_snapshot_wait_count;
    if (!entry.timer)
        entry.timer = m_timer_manager->create_timer();
    const auto now = std::chrono::steady_clock::now();
    // room is the whole seconds left before steady_clock's largest time point. Clamping the delay
    // to it keeps now + delay from overflowing. With 30 and plenty of room, the delay is 30 s;
    // with 0, the timer is due at once.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    const auto delay = std::chrono::seconds(std::min<long long>(m_subscriptions->snapshot_timeout_sec(), room.count()));
    // In Boost.Asio, setting a new expiry aborts a wait already pending on this timer. That
    // handler then sees operation_aborted.
    entry.timer->expires_at(now + delay);
    // The handler captures the shared guard rather than this. It calls the engine only while
    // holding the guard's mutex and only if guard->engine is set; otherwise it does nothing.
    std::shared_ptr<TimeoutGuard> guard = m_timeout_guard;
    entry.timer->async_wait([guard, one_time_topic, wait = entry.wait](const boost::system::error_code& ec) {
        // Waits cancelled by end_out_of_band_snapshot or by a re-arm return without reporting.
        if (ec == boost::asio::error::operation_aborted)
            return;
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->engine)
            guard->engine->on_out_of_band_snapshot_timeout(one_time_topic, wait);
    });
}

void FEConsumerImpl::on_out_of_band_snapshot_timeout(const std::string& one_time_topic, uint64_t wait)
{
    // Timer thread: the end is made like the server's error, with the wait's number, so that the
    // command thread can tell a wait that ended meanwhile from the current one.
    std::shared_ptr<const ServerMessage> message = std::make_shared<SnapshotError>(
        boost::uuids::nil_uuid(), one_time_topic, timed_out_text(m_subscriptions->snapshot_timeout_sec()));
    queue_async(Command::OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, {message, wait});
}

// Returns what withdraw_one_time_topic returns, which the callers in this file discard. For a
// topic with no wait entry, only the map erase, which finds nothing, and the withdrawal run.
unsigned FEConsumerImpl::end_out_of_band_snapshot(const std::string& one_time_topic)
{
    const auto wait = m_snapshot_waits.find(one_time_topic);
    if (wait != m_snapshot_waits.end()) {
        // Cancelling covers a handler that has not yet run. A time-out already queued is caught
        // later by the wait lookup, because the entry is gone.
        if (wait->second.timer)
            wait->second.timer->cancel();
        m_snapshot_waits.erase(wait);
    }
    m_snapshot_topics.erase(one_time_topic);
    // After a time-out the server may still be sending; after its end marker, the subscription
    // would be sent to it again on every reconnect.
    return withdraw_one_time_topic(m_channels->get_out_of_band_snapshot(), one_time_topic);
}

void FEConsumerImpl::handle_out_of_band_snapshot_control_message(std::shared_ptr<Command> command)
{
    std::shared_ptr<const ServerMessage> message;
    // Only the engine's own time-out carries a second argument: the number of its wait.
    const bool timed_out = command->args.size() > 1;
    uint64_t timed_out_wait = 0;
    try {
        message = argument<std::shared_ptr<const ServerMessage>>(*command, 0);
        if (timed_out)
            timed_out_wait = argument<uint64_t>(*command, 1);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_out_of_band_snapshot_control_message", e);
        return;
    }
    // Anything but a final marker of these two types is logged and dropped.
    const auto* final_message = dynamic_cast<const FinalSnapshotMessage*>(message.get());
    if (!final_message || (message->get_type() != ServerMessages::SNAPSHOT_COMPLETE &&
                           message->get_type() != ServerMessages::SNAPSHOT_ERROR)) {
        if (message)
            VORN_ERROR("Unknown control message sent to out of band snapshot channel: " << *message);
        else
            VORN_ERROR("Unknown control message sent to out of band snapshot channel: (null)");
        return;
    }
    // A marker with an empty one-time topic field is keyed by its topic field instead.
    const std::string& one_time_topic = final_message->get_one_time_topic().empty()
                                            ? final_message->get_topic()
                                            : final_message->get_one_time_topic();
    if (timed_out) {
        // A wait that ended before its time-out was handled reports nothing.
        const auto wait = m_snapshot_waits.find(one_time_topic);
        // Example: a wait armed as 7 and re-armed as 8 makes the queued time-out for 7 find 8, so
        // it is dropped. A missing entry means the wait already ended.
        if (wait == m_snapshot_waits.end() || wait->second.wait != timed_out_wait) {
            command->awaiting_response = true;
            return;
        }
    }
    // A server marker that arrives after a time-out has ended the snapshot finds no entry. It is
    // logged and dropped.
    const auto found = m_snapshot_topics.find(one_time_topic);
    if (found == m_snapshot_topics.end()) {
        VORN_ERROR("Received snapshot_error for topic " << log_excerpt(one_time_topic)
                                                        << ", but that topic is not known");
        command->awaiting_response = true;
        return;
    }
    const std::string topic = found->second;
    // Both marker types become a SNAPSHOT_COMPLETE result whose Topic is the requested topic, not
    // the one-time topic. Example: announced 10 but 9 counted gives PROTOCOL_ERROR "Received 9
    // snapshots for T (ott), but was expecting 10".
    const unsigned count = final_message->get_actual_message_count();
    command->type = Command::SNAPSHOT_COMPLETE;
    command->results["Topic"] = topic;
    command->results["SnapshotCount"] = std::to_string(count);
    if (const auto* complete = dynamic_cast<const SnapshotComplete*>(final_message)) {
        if (complete->get_message_count() != count) {
            command->error = Error(Error::PROTOCOL_ERROR, "Received " + std::to_string(count) + " snapshots for " +
                                                              topic + " (" + one_time_topic +
                                                              "), but was expecting " +
                                                              std::to_string(complete->get_message_count()));
        } else {
            VORN_INFO("Received all " << count << " snapshots for " << topic << " (" << one_time_topic << ")");
        }
    } else if (const auto* error = dynamic_cast<const SnapshotError*>(final_message)) {
        command->error = Error(Error::PROTOCOL_ERROR, "Failed to receive snapshots for " + topic + " (" +
                                                          one_time_topic + "): " + error->get_error_message());
    }
    (void)end_out_of_band_snapshot(one_time_topic);
}

// ---- subscription snapshots ----

void FEConsumerImpl::tell_workers_snapshot_complete(const std::string& one_time_topic)
{
    // Every Worker is sent the one-time topic over the command socket. Their answers come back
    // through handle_snapshot_complete_ack.
    for (const auto& worker : m_workers)
        worker->snapshot_complete(m_command_socket, one_time_topic);
}

// Nothing happens without Workers or while the subscription is not waiting on snapshots. With 3
// Workers, the broadcast goes out once the third relayed SNAPSHOT_COMPLETE has been counted.
void FEConsumerImpl::finish_snapshot_if_complete(const std::shared_ptr<Subscription>& subscription)
{
    if (!subscription || subscription->state != Subscription::WAITING_ON_SNAPSHOTS || m_workers.empty())
        return;
    if (subscription->snapshot_completes >= m_workers.size())
        tell_workers_snapshot_complete(subscription->one_time_topic);
}

// m_markers_without_subscription's note limits the logging. counted > 0 reports a summary of the
// markers counted since the last report, and opens logs the current marker in full.
void FEConsumerImpl::report_marker_without_subscription(const char* type, const std::string& one_time_topic)
{
    const EventBurst::Note note = m_markers_without_subscription.note();
    if (note.counted > 0)
        VORN_ERROR("Received " << note.counted << " more snapshot markers for topics of no subscription"
                               << (note.ongoing ? ", and they keep coming" : ""));
    if (note.opens)
        VORN_ERROR("Received " << type << " for topic " << log_excerpt(one_time_topic)
                               << ", but no subscription exists for that topic");
}

void FEConsumerImpl::handle_snapshot_complete(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    // Set first, so every early return drops the marker without a result. The SNAPSHOT_COMPLETE
    // result for a subscription comes from handle_snapshot_complete_ack.
    command->awaiting_response = true;
    const auto* complete = dynamic_cast<const SnapshotComplete*>(&message);
    if (!complete)
        return;
    const std::string& one_time_topic =
        complete->get_one_time_topic().empty() ? complete->get_topic() : complete->get_one_time_topic();
    const std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription_from_ott(one_time_topic);
    if (!subscription) {
        report_marker_without_subscription("SNAPSHOT_COMPLETE", one_time_topic);
        return;
    }
    // The Workers relay the marker as soon as the data port carries it, which can be before the
    // control channel brings the subscribe response: such copies are counted too, and the
    // subscribe response finishes the snapshot when they are all there.
    const bool pending = subscription->state == Subscription::PENDING && subscription->snapshot;
    if (subscription->state != Subscription::WAITING_ON_SNAPSHOTS && !pending) {
        const EventBurst::Note note = m_markers_not_awaited.note();
        if (note.counted > 0)
            VORN_WARN("Received " << note.counted << " more SNAPSHOT_COMPLETE for subscriptions that are not waiting on "
                                  << "snapshots" << (note.ongoing ? ", and they keep coming" : ""));
        if (note.opens)
            VORN_WARN("Received SNAPSHOT_COMPLETE for topic "
                      << log_excerpt(one_time_topic)
                      << ", but that subscription is not waiting on snapshots (perhaps due to a timeout)");
        return;
    }
    // Each Worker relays its own copy, so this counts copies. Every copy overwrites the expected
    // count, so the last copy's announced count is the one compared in the ack handling.
    ++subscription->snapshot_completes;
    subscription->snapshot_expected = complete->get_message_count();
    finish_snapshot_if_complete(subscription);
}

// Unlike SNAPSHOT_COMPLETE, a single copy of the error ends the snapshot. The subscription becomes
// ACTIVE, its timer is cancelled, and the Workers are told to finish.
void FEConsumerImpl::handle_snapshot_error(const std::shared_ptr<Command>& command,
                                          const std::shared_ptr<const ServerMessage>& message)
{
    const auto* error = dynamic_cast<const SnapshotError*>(message.get());
    if (!error) {
        command->awaiting_response = true;
        return;
    }
    const std::string& one_time_topic =
        error->get_one_time_topic().empty() ? error->get_topic() : error->get_one_time_topic();
    const std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription_from_ott(one_time_topic);
    if (!subscription) {
        command->awaiting_response = true;
        report_marker_without_subscription("SNAPSHOT_ERROR", one_time_topic);
        return;
    }
    if (subscription->state != Subscription::WAITING_ON_SNAPSHOTS) {
        command->awaiting_response = true;
        // Like an early SNAPSHOT_COMPLETE, it can overtake the subscribe response, which then
        // hands it back; dropped, it would hold the topic's updates until the time-out.
        if (subscription->state == Subscription::PENDING && subscription->snapshot)
            subscription->early_snapshot_error = message;
        return;
    }
    // Because the state is ACTIVE before the Workers answer, handle_snapshot_complete_ack later
    // finds it not waiting and reports nothing. This error result is therefore the only one.
    subscription->state = Subscription::ACTIVE;
    m_subscriptions->cancel_snapshot_timer(subscription->topic);
    tell_workers_snapshot_complete(one_time_topic);
    command->type = Command::SNAPSHOT_COMPLETE;
    command->error = Error(Error::PROTOCOL_ERROR,
                           "Failed to receive snapshots for " + subscription->topic + ": " + error->get_error_message());
    command->results["Topic"] = subscription->topic;
    command->results["SnapshotCount"] = "0";
}

// The arguments are a topic, the count one Worker received and that Worker's error. The topic is
// tried first as a subscription topic, then as a one-time topic. The answers are summed until
// their number reaches the Worker count.
void FEConsumerImpl::handle_snapshot_complete_ack(std::shared_ptr<Command> command)
{
    std::string topic;
    unsigned count = 0;
    Error error;
    try {
        topic = argument<std::string>(*command, 0);
        count = argument<unsigned int>(*command, 1);
        error = argument<Error>(*command, 2);
    } catch (const std::exception& e) {
        command->error = bad_argument("handle_snapshot_complete_ack", e);
        return;
    }
    std::shared_ptr<Subscription> subscription = m_subscriptions->get_subscription(topic);
    if (!subscription)
        subscription = m_subscriptions->get_subscription_from_ott(topic);
    if (!subscription) {
        command->error = Error(Error::INVALID_ARGUMENT, "Recevied snapshot complete ack for topic " + topic +
                                                            ", but no subscription exists for that topic");
        return;
    }
    // Example with 3 Workers reporting 4, 3 and 5: the first two answers only accumulate, and the
    // third finishes the snapshot with 12 received.
    ++subscription->snapshot_acks;
    subscription->snapshot_received += count;
    if (error != Error::NoError)
        subscription->snapshot_errors.push_back(error);
    if (subscription->snapshot_acks < m_workers.size())
        return;
    // The timer is cancelled once all answers are in, even if the subscription has stopped waiting
    // on snapshots.
    m_subscriptions->cancel_snapshot_timer(subscription->topic);
    if (subscription->state != Subscription::WAITING_ON_SNAPSHOTS) {
        command->awaiting_response = true;
        return;
    }
    subscription->state = Subscription::ACTIVE;
    command->type = Command::SNAPSHOT_COMPLETE;
    const std::string& one_time_topic = subscription->one_time_topic;
    // Example: 12 expected but 11 received appends "Received 11 snapshots for T (ott), but was
    // expecting 12" to any errors the Workers reported.
    if (subscription->snapshot_received != subscription->snapshot_expected)
        subscription->snapshot_errors.emplace_back(
            Error::PROTOCOL_ERROR, "Received " + std::to_string(subscription->snapshot_received) + " snapshots for " +
                                       subscription->topic + " (" + one_time_topic + "), but was expecting " +
                                       std::to_string(subscription->snapshot_expected));
    if (subscription->snapshot_errors.empty()) {
        VORN_INFO("Received all " << subscription->snapshot_received << " snapshots for " << subscription->topic
                                  << " (" << one_time_topic << ")");
    } else {
        std::string text;
        for (const Error& collected : subscription->snapshot_errors) {
            if (!text.empty())
                text += "; ";
            text += collected.description();
        }
        // The errors are joined with "; " in the order they were collected. The code of the first
        // one collected becomes the result's code.
        command->error = Error(subscription->snapshot_errors.front().code(), text);
    }
    command->results["Topic"] = subscription->topic;
    command->results["SnapshotCount"] = std::to_string(subscription->snapshot_received);
}

} // namespace Korvane::Datafeed
