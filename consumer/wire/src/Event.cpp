/*
 * Event is a handle on a heap EventImpl record that holds the type, the error, the string results,
 * a handler and the id in both binary and text form. init_impl fills the record, creating it if
 * the event has none, and works out the joined results text and the id text in advance, so the
 * accessors hand out references without building anything. Every accessor goes through
 * EventImpl::of, which substitutes one shared empty record when a move has left the event without
 * its own. execute_handler calls the stored callback with the event and its closure.
 */
#include "tickwire/Event.h"

#include "private/EventImpl.h"

namespace Korvane::Datafeed {

const std::map<Event::EventType, std::string> EventImpl::EVENT_TYPE_NAMES = {
    {Event::STOP, "STOP"},
    {Event::AUTHENTICATE, "AUTHENTICATE"},
    {Event::CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {Event::CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {Event::CONNECT, "CONNECT"},
    {Event::DISCONNECT, "DISCONNECT"},
    {Event::LOGIN, "LOGIN"},
    {Event::SUBSCRIBE, "SUBSCRIBE"},
    {Event::UNSUBSCRIBE, "UNSUBSCRIBE"},
    {Event::REQUEST_FILE, "REQUEST_FILE"},
    {Event::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {Event::RECOVER, "RECOVER"},
    {Event::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
    {Event::REQUEST_SNAPSHOT, "REQUEST_SNAPSHOT"},
};

namespace {

const std::string& empty_value()
{
    static const std::string empty;
    return empty;
}

// Formats the 16 bytes as lowercase hex in 8-4-4-4-12 groups: a dash before bytes 4, 6, 8 and 10
// gives 32 digits plus 4 dashes, the 36 characters reserved.
std::string uuid_text(const boost::uuids::uuid& id)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[id.data[i] >> 4]);
        text.push_back(digits[id.data[i] & 0x0F]);
    }
    return text;
}

} // namespace

// ---- EventImpl ----

const EventImpl& EventImpl::empty()
{
    static const EventImpl empty_record;
    return empty_record;
}

const EventImpl& EventImpl::of(const Event& event) { return event.m_impl != nullptr ? *event.m_impl : empty(); }

void EventImpl::init_impl(Event& event, Event::EventType type, boost::uuids::uuid id, const Error& error,
                          const ResultMap& results, const EventHandler& handler)
{
    if (event.m_impl == nullptr) event.m_impl = new EventImpl;
    EventImpl& impl = *event.m_impl;
    impl.m_type = type;
    impl.m_error = error;
    impl.m_results = results;
    impl.m_handler = handler;

    std::string all;
    // Joins the entries in the results map's own iteration order: results {a:1, b:2} give "a: 1,
    // b: 2", and no results give an empty string.
    for (const auto& [key, value] : impl.m_results) {
        if (!all.empty()) all += ", ";
        all += key;
        all += ": ";
        all += value;
    }
    impl.m_all_values = std::move(all);
    impl.m_id = id;
    impl.m_id_text = uuid_text(id);
}

void EventImpl::execute_handler(const Event& event)
{
    if (event.m_impl == nullptr) return;
    const EventHandler& handler = event.m_impl->m_handler;
    // An event without a record, or with no callback set, runs nothing.
    if (handler.callback != nullptr) handler.callback(event, handler.closure);
}

const std::string& EventImpl::get_value(const std::string& key) const
{
    const auto found = m_results.find(key);
    return found == m_results.end() ? empty_value() : found->second;
}

bool EventImpl::has_value(const std::string& key) const { return m_results.find(key) != m_results.end(); }

// ---- Event ----

Event::Event() : m_impl(new EventImpl) {}

// Copying a moved-from event gives a record equal to the empty one rather than no record.
Event::Event(const Event& other) : m_impl(new EventImpl(EventImpl::of(other))) {}

Event::Event(Event&& other) noexcept : m_impl(other.m_impl) { other.m_impl = nullptr; }

Event& Event::operator=(const Event& other)
{
    if (this != &other) {
        // Copy first, so a failed copy leaves this event as it was.
        EventImpl* copy = new EventImpl(EventImpl::of(other));
        delete m_impl;
        m_impl = copy;
    }
    return *this;
}

Event& Event::operator=(Event&& other) noexcept
{
    if (this != &other) {
        delete m_impl;
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

Event::~Event() { delete m_impl; }

Event::EventType Event::type() const { return EventImpl::of(*this).type(); }

const Error& Event::error() const { return EventImpl::of(*this).error(); }

const std::string& Event::id() const { return EventImpl::of(*this).get_id(); }

const std::string& Event::all_values() const { return EventImpl::of(*this).all_values(); }

const std::string& Event::get_value(const std::string& key) const { return EventImpl::of(*this).get_value(key); }

bool Event::has_value(const std::string& key) const { return EventImpl::of(*this).has_value(key); }

std::string Event::to_string(EventType type)
{
    const auto found = EventImpl::EVENT_TYPE_NAMES.find(type);
    if (found != EventImpl::EVENT_TYPE_NAMES.end()) return found->second;
    // A type missing from the name table prints as its number; a value of 99 becomes "99".
    return std::to_string(static_cast<int>(type));
}

} // namespace Korvane::Datafeed
