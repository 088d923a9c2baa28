#pragma once

#include "tickwire/Export.h"

#include <string>

namespace Korvane::Datafeed {

class ErrorImpl;

// The result of every consumer operation: a code and a description. Returned and copied by
// value, never thrown. Success is exactly `error == Error::NoError`: code 0 with an empty
// description (code 0 with a text is a refusal, as replay mode gives for operations it does
// not offer).
class TICKWIRE_EXPORT Error {
public:
    // Codes travel unchanged between the library's components, so any int is a valid value;
    // the named ones are those the library produces.
    enum ErrorCode : int {
        // Success. With a description it is replay mode's answer to an operation a replay
        // server does not serve ("Replay Mode does not use login", "Replay Mode does not
        // currently support unsubscribe", ...): nothing was done, and retrying changes nothing.
        NO_ERROR = 0,
        // A library component was sent a request type it does not handle ("Unknown request
        // type: ", "Unknown command: "), or its reply had too few frames. A library fault:
        // retrying does not help.
        UNHANDLED_REQUEST = 1,
        // Something named is not there: unregister_callback or get_notify_socket for a prefix or
        // descriptor without a callback; a requested file the server refused ("Unable to request
        // <name>, <code>: <key>"); a granted port or one-time topic without a channel to take it.
        // Retrying the same call gives the same answer.
        ITEM_NOT_FOUND = 3,
        // The server granted the topic of one subscribe twice ("Pending or active subscription
        // for <topic> already exists"); the subscribe fails and what the first grant set up is
        // withdrawn. Subscribing a topic the application already holds gives code 8 instead.
        ALREADY_EXISTS = 5,
        // A protocol or processing failure: a bad reply in the key exchange ("Server sent bad
        // reply message"), a key or cipher error, a log-in the server refused ("Unable to log
        // in,"), a server answer that does not fit the request (a grant of another topic, a
        // one-time topic that is not a UUID, too many publisher ports), snapshot or recovery
        // counts that do not match, a partly failed connection recovery, a request a component
        // could not send or handle. Retrying may help after reconnecting; a refused log-in only
        // with other credentials.
        PROTOCOL_ERROR = 7,
        // The call cannot be made as it stands; fix it rather than retry. A bad argument (an empty
        // topic, a topic or prefix longer than 1024 bytes, not UTF-8, holding a control character
        // or an empty part, null callback, source above 2, unknown descriptor, prefix already
        // registered for the source, replay host not "tcp://host:port"); the wrong state ("Must be
        // logged in before subscribing", "Already disconnected", and "Unable to have overlapping
        // subscriptions" when the topic, a prefix of it or a topic it is a prefix of is already
        // subscribed or pending); the wrong thread ("Can not call synchronous FEConsumer methods
        // from callback threads"); a consumer being destroyed. Also a server reply that is not
        // valid JSON, a request the server refused with a request response, and a failed poll in
        // dispatch.
        INVALID_ARGUMENT = 8,
        // register_callback could not open the notification descriptor of the callback
        // ("Unable to open file descriptor for callback"), as when the process is out of
        // descriptors. Retry once descriptors have been freed.
        DESCRIPTOR_ERROR = 9,
        // A transport failure: a TCP connect, read or write of the login steps, a ZeroMQ connect,
        // disconnect or send on a channel, or the server closing the session ("Server closed
        // connection (id: <id>), reason: <reason>"). Retrying, after connecting again where the
        // session was closed, may help.
        CONNECTION_ERROR = 10,
        // The server or the login service refused a request with a response code other than
        // "OK" (subscribe, snapshot, recovery, log-out, one-time-password login; the description
        // holds the code and its key, as in "Unable to subscribe to <topic>, <code>: <key>"), or
        // log_open could not open the log file. A replay server refuses a topic it does not
        // hold, or one it granted before in the same run: retrying does not help there.
        REQUEST_FAILED = 13,
        // The command did not finish within timeout_sec ("Timed out in <TYPE>"), or a component
        // did not reply to an internal request in time; the outcome is unknown. Retrying may
        // help. A blocking connect that times out leaves the session disconnected.
        TIMED_OUT = 14,
        // A subscribe response arrived for a topic without a pending request; reported as a
        // SUBSCRIBE event that no call is waiting for. Nothing to retry.
        UNEXPECTED_SUBSCRIBE_RESPONSE = 15,
        // An unsubscribe response arrived for a topic without a pending request; reported as an
        // UNSUBSCRIBE event that no call is waiting for. Nothing to retry.
        UNEXPECTED_UNSUBSCRIBE_RESPONSE = 16,
    };

    // Code 0, empty description.
    static const Error NoError;

    // Code 0 with an empty description: equal to NoError.
    Error();
    Error(ErrorCode code, const std::string& description);
    // Copies code and description into a record of its own; the copy outlives its original.
    Error(const Error& other);
    // Takes over the other's record, description buffer included, without allocating. The
    // other is left equal to NoError and may be used, assigned and destroyed as usual.
    Error(Error&& other) noexcept;
    ~Error();

    // Copies code and description into this error's own record; self-assignment is harmless.
    Error& operator=(const Error& other);
    // Moves code and description into this error's own record (the description's buffer goes
    // with it) and leaves the other equal to NoError; self-assignment is harmless.
    Error& operator=(Error&& other) noexcept;

    // Any int the library passes on, not only the named codes.
    ErrorCode code() const;
    // Valid while this error lives and is not assigned to.
    const std::string& description() const;

    // Equal codes and byte-wise equal descriptions.
    bool operator==(const Error& other) const;
    bool operator!=(const Error& other) const;

private:
    // Made by every constructor but the move, which takes the other's; null only in an error
    // that was moved from, which reads as NoError and gets a record again when assigned to.
    ErrorImpl* m_impl;
};

} // namespace Korvane::Datafeed
