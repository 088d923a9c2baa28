#pragma once

#include "tickwire/Error.h"
#include "tickwire/Export.h"

#include <string>

namespace Korvane::Datafeed {

class EventImpl;

// What the application's event callback receives when a command completes: which command,
// how it ended, which request it answers, and its named text results. Result keys are
// compared in upper case, so "Topic", "topic" and "TOPIC" name the same result.
class TICKWIRE_EXPORT Event {
public:
    // The numbers of the engine's command types.
    enum EventType : int {
        STOP = 0,
        AUTHENTICATE = 1,
        CONNECTION_CHANGED = 2,
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,
        DISCONNECT = 5,
        LOGIN = 6,
        SUBSCRIBE = 7,
        UNSUBSCRIBE = 8,
        REQUEST_FILE = 9,
        SNAPSHOT_COMPLETE = 10,
        RECOVER = 11,
        RECOVERY_COMPLETE = 12,
        REQUEST_SNAPSHOT = 13,
    };

    // Type STOP, no error, no results, empty id and all-values texts.
    Event();
    Event(const Event& other);
    // Takes over the other's record without allocating or copying anything; the other is
    // left as a default-constructed event reads and may be used, assigned and destroyed.
    Event(Event&& other) noexcept;
    Event& operator=(const Event& other);
    // The same for an existing event, whose own record is freed; self-assignment is harmless.
    Event& operator=(Event&& other) noexcept;
    ~Event();

    EventType type() const;
    const Error& error() const;
    // The request id as 36-character lower-case UUID text.
    const std::string& id() const;
    // Every result as "KEY: value", joined by ", ", in key order.
    const std::string& all_values() const;

    // The result under the upper-cased key, or a reference to an empty string.
    const std::string& get_value(const std::string& key) const;
    bool has_value(const std::string& key) const;

    // The type's name, or its decimal number when it has none.
    static std::string to_string(EventType type);

private:
    friend class EventImpl;
    // Made by every constructor but the move, which takes the other's; null only in an event
    // that was moved from, which reads as a default-constructed one.
    EventImpl* m_impl;
};

} // namespace Korvane::Datafeed
