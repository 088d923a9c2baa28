#pragma once

#include "private/ResultMap.h"
#include "tickwire/Error.h"
#include "tickwire/Event.h"

#include <boost/uuid/uuid.hpp>

#include <map>
#include <string>

namespace Korvane::Datafeed {

// The application's event callback and the closure handed back to it.
struct EventHandler {
    void (*callback)(const Event&, void*) = nullptr;
    void* closure = nullptr;
};

class EventImpl {
public:
    static const std::map<Event::EventType, std::string> EVENT_TYPE_NAMES;

    // Fills a freshly made event once its command completes: type, error, results, handler,
    // then the all-values text, the id and the id text.
    static void init_impl(Event& event, Event::EventType type, boost::uuids::uuid id,
                          const Error& error, const ResultMap& results, const EventHandler& handler);

    // Runs the event's callback, if it has one.
    static void execute_handler(const Event& event);

    // The event's record; for an event that was moved from, the record of an empty event.
    static const EventImpl& of(const Event& event);
    static const EventImpl& empty();

    Event::EventType type() const { return m_type; }
    const Error& error() const { return m_error; }
    const std::string& get_id() const { return m_id_text; }
    const std::string& all_values() const { return m_all_values; }
    const std::string& get_value(const std::string& key) const;
    bool has_value(const std::string& key) const;

private:
    Event::EventType m_type = Event::STOP;
    Error m_error;
    ResultMap m_results;
    boost::uuids::uuid m_id{};
    std::string m_all_values;
    std::string m_id_text;
    EventHandler m_handler;
};

} // namespace Korvane::Datafeed
