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

} // namespace

bool ControlBacklog::admit(const ServerMessage& message, const PendingLookup& pending, Clock::time_point now)
{
    if (message.get_source() != ServerMessages::CONTROL)
        return true;
    // One thread delivers the server's messages; the others deliver a handful of the library's
    // own. A race between them overshoots the bounds by one or two at most.
    const size_t waiting = m_waiting.load();
    if (waiting < MARK || (waiting < CEILING && awaited(message, pending))) {
        ++m_waiting;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dropped++ == 0)
        m_report_due = now + REPORT_INTERVAL;
    return false;
}

uint64_t ControlBacklog::taken(const Command& command, Clock::time_point now)
{
    if (!command.in_control_backlog)
        return 0;
    const size_t left = --m_waiting;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A burst of drops ends once what was waiting has all been taken: nothing more is dropped
    // before the backlog reaches the mark again.
    if (m_dropped == 0 || (left > 0 && now < m_report_due))
        return 0;
    const uint64_t dropped = m_dropped;
    m_dropped = 0;
    return dropped;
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

bool ControlBacklog::awaited(const ServerMessage& message, const PendingLookup& pending) const
{
    boost::uuids::uuid id{};
    switch (message.get_type()) {
    case ServerMessages::SUBSCRIBE_RESPONSE:
    case ServerMessages::UNSUBSCRIBE_RESPONSE: {
        // These name the topic, not the request.
        std::string topic;
        if (const auto* subscribe = dynamic_cast<const SubscribeResponse*>(&message))
            topic = subscribe->get_topic();
        else if (const auto* unsubscribe = dynamic_cast<const UnsubscribeResponse*>(&message))
            topic = unsubscribe->get_topic();
        else
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_expected_topics.count(topic) != 0;
    }
    case ServerMessages::FORCE_DISCONNECT:
        return true;
    case ServerMessages::HEARTBEAT: {
        // The channel's own, when the server has been silent; the server's answers to heartbeats
        // complete nothing.
        const auto* heartbeat = dynamic_cast<const Heartbeat*>(&message);
        return heartbeat && heartbeat->timed_out();
    }
    case ServerMessages::REQUEST_RESPONSE: {
        const auto* response = dynamic_cast<const RequestResponse*>(&message);
        if (!response)
            return false;
        return response->get_response_code() == RequestResponse::REQUEST_FAIL_NO_CONNECTION ||
               pending(response->get_request_id());
    }
    case ServerMessages::LOGIN_RESPONSE:
        return request_id_of<LoginResponse>(message, id) && pending(id);
    case ServerMessages::LOGOUT_RESPONSE:
        return request_id_of<LogoutResponse>(message, id) && pending(id);
    case ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE:
        return request_id_of<SubscribePermissionResponse>(message, id) && pending(id);
    case ServerMessages::RECOVERY_PERMISSION_RESPONSE:
        return request_id_of<RecoveryPermissionResponse>(message, id) && pending(id);
    case ServerMessages::RECOVERY_RESPONSE:
        return request_id_of<RecoveryResponse>(message, id) && pending(id);
    case ServerMessages::CONFIGURATION_RESPONSE:
        return request_id_of<ConfigurationResponse>(message, id) && pending(id);
    case ServerMessages::SNAPSHOT_PERMISSION_RESPONSE:
        return request_id_of<SnapshotPermissionResponse>(message, id) && pending(id);
    case ServerMessages::SNAPSHOT_RESPONSE:
        return request_id_of<SnapshotResponse>(message, id) && pending(id);
    default:
        return false;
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
