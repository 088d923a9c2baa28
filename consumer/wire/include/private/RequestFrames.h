#pragma once

#include "private/JsonMessages.h"
#include "tickwire/Error.h"

#include <boost/uuid/uuid.hpp>

namespace qmx {
class EncryptionWrapper;
}
namespace zmq {
class multipart_t;
}

// The frames in which a JSON request travels on the control channel, behind the routing id
// (the 16-byte connection id) that the DEALER socket adds:
//   encrypted (live):  [request id, 16 bytes][IV, 16 bytes][AES-256-CBC cipher text of the JSON]
//   plain (replay):    [request id, 16 bytes][empty frame][JSON text, no terminator]
// The request id travels as the UUID's 16 raw bytes in text order; the server echoes it in its
// answer. Both functions append their three frames to `frames`, behind any already there.
namespace Korvane::Datafeed::JsonMessages {

// Code 7 "Error <n> encrypting request: <text>" when encryption fails; nothing is appended then.
Error encrypted_request_frames(const JsonMessage& message, const boost::uuids::uuid& request_id,
                               const qmx::EncryptionWrapper& encryption, zmq::multipart_t& frames);

void plain_request_frames(const JsonMessage& message, const boost::uuids::uuid& request_id,
                          zmq::multipart_t& frames);

} // namespace Korvane::Datafeed::JsonMessages
