/*
 * Appends an outgoing request to a multipart as three frames: the 16-byte request id, then either
 * the IV and ciphertext of the JSON text, or an empty frame and the JSON text in the clear.
 */
#include "private/RequestFrames.h"

#include "EncryptionWrapper.h"

#include <zmq_addon.hpp>

namespace Korvane::Datafeed::JsonMessages {

Error encrypted_request_frames(const JsonMessage& message, const boost::uuids::uuid& request_id,
                               const qmx::EncryptionWrapper& encryption, zmq::multipart_t& frames)
{
    qmx::EncryptionWrapper::data_type cipher;
    qmx::EncryptionWrapper::key_type iv;
    std::string err;
    const unsigned long rc = encryption.encrypt(message.json_string(), cipher, iv, err);
    // Returning before any addmem leaves the caller's frames untouched on failure.
    if (rc != 0)
        return Error(Error::PROTOCOL_ERROR, "Error " + std::to_string(rc) + " encrypting request: " + err);

    frames.addmem(request_id.data, request_id.size());
    frames.addmem(iv.data(), iv.size());
    frames.addmem(cipher.data(), cipher.size());
    return Error::NoError;
}

void plain_request_frames(const JsonMessage& message, const boost::uuids::uuid& request_id,
                          zmq::multipart_t& frames)
{
    frames.addmem(request_id.data, request_id.size());
    // An empty frame holds the IV's place.
    frames.add(zmq::message_t());
    frames.addstr(message.json_string());
}

} // namespace Korvane::Datafeed::JsonMessages
