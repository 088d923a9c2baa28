#pragma once

#include "tickwire/Error.h"
#include "tickwire/Export.h"

#include <string>

namespace Korvane::Datafeed {

class EventImpl;

// What the application's event callback receives when a command completes: which command,
// how it ended, which request it answers, and its named text results. Result keys are
// compared in upper case, so "Topic", "topic" and "TOPIC" name the same result. The callback
// gets the event by reference for the length of the call; copy it to keep it.
class TICKWIRE_EXPORT Event {
public:
    // The numbers of the engine's command types. The outcome of an FEConsumer operation X
    // arrives as the event of type X; the types marked "library" come without a call.
    enum EventType : int {
        STOP = 0,
        AUTHENTICATE = 1,
        // Library: the connection as a whole went up or down; result "Connected" ("true" or
        // "false").
        CONNECTION_CHANGED = 2,
        // Library: the outcome of restoring a lost live session; result "LastHeartbeat". Code 7
        // when some subscriptions could not be restored.
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,
        DISCONNECT = 5,
        LOGIN = 6,
        // Results "Topic" (as sent, in upper case and ending in "|"), "SnapshotMode" and
        // "DataMode".
        SUBSCRIBE = 7,
        UNSUBSCRIBE = 8,
        // Results "Filename" and, on success, "Contents".
        REQUEST_FILE = 9,
        // Library: the snapshot of a subscription ended; results "Topic" and "SnapshotCount".
        SNAPSHOT_COMPLETE = 10,
        RECOVER = 11,
        // Library: the data of a recovery ended; results "Topic" and "MessageCount", code 7 when
        // the count differs from what the server announced.
        RECOVERY_COMPLETE = 12,
        REQUEST_SNAPSHOT = 13,
    };

    // Type STOP, no error, no results, empty id and all-values texts.
    Event();
    // Copies the whole record; the copy is independent of the other.
    Event(const Event& other);
    // Takes over the other's record without allocating or copying anything; the other is
    // left as a default-constructed event reads and may be used, assigned and destroyed.
    Event(Event&& other) noexcept;
    // Replaces this event's record with a copy of the other's; self-assignment is harmless.
    Event& operator=(const Event& other);
    // Takes over the other's record as the move constructor does, freeing this event's own;
    // self-assignment is harmless.
    Event& operator=(Event&& other) noexcept;
    ~Event();

    // Which command the event reports; see EventType.
    EventType type() const;
    // How the command ended: Error::NoError on success. Valid while the event lives.
    const Error& error() const;
    // The request id as 36-character lower-case UUID text.
    const std::string& id() const;
    // Every result as "KEY: value", joined by ", ", in key order.
    const std::string& all_values() const;

    // The result under the upper-cased key, or a reference to an empty string.
    const std::string& get_value(const std::string& key) const;
    // Whether the command has a result under the upper-cased key.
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
