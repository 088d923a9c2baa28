#include "private/ControlBacklog.h"

#include "private/Command.h"
#include "private/ServerMessages.h"

namespace Korvane::Datafeed {

namespace {

// The request id of an answer that carries one in its frames.
template <class Response>
bool request_id_of(const ServerMessage& message, boost::uuids::uuid& id)
{
    const auto* response = dynamic_cast<const Response*>(&message);
    if (!response)
        return false;
    id = response->get_request_id();
    return true;
}

// The key of the one "no connection" answer that waits at a time for the session's end, apart
// from the one a pending request may wait for.
const char* const NO_CONNECTION_KEY = "no connection";

const ServerMessage* message_of(const Command& command)
{
    if (command.args.empty())
        return nullptr;
    const auto* message = boost::any_cast<std::shared_ptr<const ServerMessage>>(&command.args.front());
    return message ? message->get() : nullptr;
}

} // namespace

bool ControlBacklog::admit(const ServerMessage& message, const PendingLookup& pending, const HeldLookup& held,
                           Clock::time_point now)
{
    if (message.get_source() != ServerMessages::CONTROL)
        return true;
    // One thread delivers the server's messages; the others deliver a handful of the library's
    // own. A race between them overshoots the mark by one or two at most.
    if (m_waiting.load() < MARK) {
        ++m_waiting;
        return true;
    }
    // Asked without the mutex: the lookups take the locks of what they look in.
    const std::vector<Key> keys = keys_of(message, pending, held);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Key& key : keys) {
        size_t& claimed = m_claimed[key];
        if (claimed < allowance(key)) {
            ++claimed;
            m_claims[&message] = key;
            ++m_waiting;
            return true;
        }
    }
    count_drop(!keys.empty(), now);
    return false;
}

void ControlBacklog::count_drop(bool repeat, Clock::time_point now)
{
    if (m_dropped.total() == 0)
        m_report_due = now + REPORT_INTERVAL;
    ++(repeat ? m_dropped.repeats : m_dropped.unawaited);
}

ControlBacklog::Drops ControlBacklog::taken(const Command& command, Clock::time_point now)
{
    if (!command.in_control_backlog)
        return {};
    const size_t left = --m_waiting;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_claims.empty()) {
        const auto claim = m_claims.find(message_of(command));
        if (claim != m_claims.end()) {
            const auto claimed = m_claimed.find(claim->second);
            if (claimed != m_claimed.end() && --claimed->second == 0)
                m_claimed.erase(claimed);
            m_claims.erase(claim);
        }
    }
    // A burst of drops ends once what was waiting has all been taken: nothing more is dropped
    // before the backlog reaches the mark again.
    if (m_dropped.total() == 0 || (left > 0 && now < m_report_due))
        return {};
    const Drops dropped = m_dropped;
    m_dropped = {};
    return dropped;
}

std::vector<std::string> ControlBacklog::report_lines(const Drops& drops)
{
    std::vector<std::string> lines;
    if (drops.unawaited > 0)
        lines.push_back("Dropped " + std::to_string(drops.unawaited) +
                        " server answers that no request or subscription waits for: " + std::to_string(MARK) +
                        " control messages were already waiting for the command thread");
    if (drops.repeats > 0)
        lines.push_back("Dropped " + std::to_string(drops.repeats) +
                        " server answers that repeat one already waiting for the command thread: of each answer "
                        "a request or a subscription waits for, and of each message that ends the session, one "
                        "waits at a time");
    return lines;
}

void ControlBacklog::expect(const boost::uuids::uuid& id, const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_expected.emplace(id, topic).second)
        ++m_expected_topics[topic];
}

void ControlBacklog::forget(const boost::uuids::uuid& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_expected.find(id);
    if (found == m_expected.end())
        return;
    const auto topic = m_expected_topics.find(found->second);
    if (topic != m_expected_topics.end() && --topic->second == 0)
        m_expected_topics.erase(topic);
    m_expected.erase(found);
}

size_t ControlBacklog::allowance(const Key& key) const
{
    return std::get<0>(key) == ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE ? m_grants_per_request : 1;
}

std::vector<ControlBacklog::Key> ControlBacklog::keys_of(const ServerMessage& message, const PendingLookup& pending,
                                                         const HeldLookup& held) const
{
    const int type = message.get_type();
    boost::uuids::uuid id{};
    const auto answer = [&](bool carries_id) {
        return carries_id && pending(id) ? std::vector<Key>{Key{type, id, ""}} : std::vector<Key>{};
    };
    switch (type) {
    case ServerMessages::SUBSCRIBE_RESPONSE:
    case ServerMessages::UNSUBSCRIBE_RESPONSE: {
        // These name the topic, not the request: the answer of a pending SUBSCRIBE or
        // UNSUBSCRIBE, or the server's own change of a subscription the application holds.
        std::string topic;
        if (const auto* subscribe = dynamic_cast<const SubscribeResponse*>(&message))
            topic = subscribe->get_topic();
        else if (const auto* unsubscribe = dynamic_cast<const UnsubscribeResponse*>(&message))
            topic = unsubscribe->get_topic();
        else
            return {};
        bool expected = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            expected = m_expected_topics.count(topic) != 0;
        }
        if (!expected && !held(topic))
            return {};
        return {Key{type, boost::uuids::uuid{}, std::move(topic)}};
    }
    case ServerMessages::FORCE_DISCONNECT:
        return {Key{type, boost::uuids::uuid{}, ""}};
    case ServerMessages::HEARTBEAT: {
        // The channel's own, when the server has been silent; the server's answers to heartbeats
        // complete nothing.
        const auto* heartbeat = dynamic_cast<const Heartbeat*>(&message);
        if (!heartbeat || !heartbeat->timed_out())
            return {};
        return {Key{type, boost::uuids::uuid{}, ""}};
    }
    case ServerMessages::REQUEST_RESPONSE: {
        const auto* response = dynamic_cast<const RequestResponse*>(&message);
        if (!response)
            return {};
        id = response->get_request_id();
        std::vector<Key> keys = answer(true);
        if (response->get_response_code() == RequestResponse::REQUEST_FAIL_NO_CONNECTION)
            keys.emplace_back(type, boost::uuids::uuid{}, NO_CONNECTION_KEY);
        return keys;
    }
    case ServerMessages::LOGIN_RESPONSE:
        return answer(request_id_of<LoginResponse>(message, id));
    case ServerMessages::LOGOUT_RESPONSE:
        return answer(request_id_of<LogoutResponse>(message, id));
    case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE:
        return answer(request_id_of<SubscribePermissionResponse>(message, id));
    case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
        return answer(request_id_of<RecoveryPermissionResponse>(message, id));
    case ServerMessages::RECOVERY_RESPONSE:
        return answer(request_id_of<RecoveryResponse>(message, id));
    case ServerMessages::CONFIGURATION_RESPONSE:
        return answer(request_id_of<ConfigurationResponse>(message, id));
    case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
        return answer(request_id_of<SnapshotPermissionResponse>(message, id));
    case ServerMessages::SNAPSHOT_RESPONSE:
        return answer(request_id_of<SnapshotResponse>(message, id));
    default:
        return {};
    }
}

LineRate::Note LineRate::note(Clock::time_point now)
{
    Note note;
    if (!m_open || now - m_window >= WINDOW) {
        // A burst that went on through the second is reported by its count and goes on being
        // counted; after a quiet second a new one begins.
        if (m_open && m_count > 0)
            note.more = m_count;
        else
            m_full = 0;
        m_open = true;
        m_count = 0;
        m_window = now;
    }
    if (m_full < m_full_lines) {
        ++m_full;
        note.full = true;
    } else {
        ++m_count;
    }
    return note;
}

uint64_t LineRate::flush(Clock::time_point now)
{
    if (!m_open || m_count == 0 || now - m_window < WINDOW)
        return 0;
    const uint64_t more = m_count;
    m_count = 0;
    m_window = now;
    return more;
}

} // namespace Korvane::Datafeed
