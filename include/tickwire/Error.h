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
        // Success; with a description, replay mode's answer to an operation it does not offer.
        NO_ERROR = 0,
        // A component got a request type it does not handle, or replied with too few frames.
        // A library fault: retrying does not help.
        UNHANDLED_REQUEST = 1,
        // A callback queue, topic prefix, descriptor, subscriber or requested file is missing.
        ITEM_NOT_FOUND = 3,
        // A subscription to the topic is already pending or active.
        ALREADY_EXISTS = 5,
        // A protocol or processing failure: bad reply in the key exchange, key or cipher error,
        // message counts that do not match, a partly failed recovery. Retry after reconnecting.
        PROTOCOL_ERROR = 7,
        // A bad argument, or a call in the wrong state or on the wrong thread. Fix the call.
        INVALID_ARGUMENT = 8,
        // The notification descriptor of a data callback could not be opened.
        DESCRIPTOR_ERROR = 9,
        // A transport failure, or the server closed the connection. Retrying may help.
        CONNECTION_ERROR = 10,
        // The server or the login service refused the request, or a log file would not open.
        REQUEST_FAILED = 13,
        // The command did not complete in time; its outcome is unknown. Retrying may help.
        TIMED_OUT = 14,
        // A subscribe response arrived for a topic without a pending request.
        UNEXPECTED_SUBSCRIBE_RESPONSE = 15,
        // An unsubscribe response arrived for a topic without a pending request.
        UNEXPECTED_UNSUBSCRIBE_RESPONSE = 16,
    };

    // Code 0, empty description.
    static const Error NoError;

    Error();
    Error(ErrorCode code, const std::string& description);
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
