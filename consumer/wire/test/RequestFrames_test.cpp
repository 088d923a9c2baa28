/*
 * Tests the two ways a request is framed into a multipart. In plain form, the request id, an empty
 * frame and the JSON text are appended after any frames already present. In encrypted form, the
 * request id, a 16-byte IV and the ciphertext are appended using a session key. A wrapper without
 * a key must return a protocol error and leave the multipart as it was. A fixed id and key keep
 * every run identical.
 */
#include "private/RequestFrames.h"

#include "EncryptionWrapper.h"

#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include <numeric>

using namespace Korvane::Datafeed;
using namespace Korvane::Datafeed::JsonMessages;

namespace {

boost::uuids::uuid request_id()
{
    boost::uuids::uuid id{};
    // Fills the 16 id bytes with 0xA0, 0xA1, … 0xAF.
    std::iota(std::begin(id.data), std::end(id.data), uint8_t{0xA0});
    return id;
}

std::string id_bytes()
{
    const auto id = request_id();
    return std::string(reinterpret_cast<const char*>(id.data), id.size());
}

qmx::EncryptionWrapper::key_type session_key()
{
    // A 32-byte key holding 1 through 32.
    qmx::EncryptionWrapper::key_type key(32);
    std::iota(key.begin(), key.end(), uint8_t{1});
    return key;
}

} // namespace

TEST(RequestFrames, shouldSendPlainRequestAsIdEmptyFrameAndJson)
{
    // A topic holding "}" must still travel whole: control frames are not cut at a brace.
    const SubscribeRequest request("A}|B|", 0, 2, false);
    zmq::multipart_t frames;
    frames.addstr("already here");
    plain_request_frames(request, request_id(), frames);

    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ("already here", frames[0].to_string());
    EXPECT_EQ(id_bytes(), frames[1].to_string());
    EXPECT_EQ(0u, frames[2].size());
    EXPECT_EQ(request.json_string(), frames[3].to_string());
}

TEST(RequestFrames, shouldSendEncryptedRequestAsIdIvAndCipherText)
{
    const qmx::EncryptionWrapper cryptor(session_key());
    const SubscribeRequest request("1|EQ|US|IBM|", 1, 0, true);
    zmq::multipart_t frames;
    ASSERT_EQ(Error::NoError, encrypted_request_frames(request, request_id(), cryptor, frames));

    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(id_bytes(), frames[0].to_string());
    ASSERT_EQ(16u, frames[1].size());
    const std::string json = request.json_string();
    // The ciphertext is padded to the next multiple of 16, with a full block added when the JSON
    // is already a multiple: 40 bytes become 48, and 48 become 64.
    EXPECT_EQ(16 * (json.size() / 16 + 1), frames[2].size());

    const auto iv = frames[1].to_string();
    const auto cipher = frames[2].to_string();
    std::string plain;
    std::string err;
    // Decrypting with the sent IV must give back the exact JSON.
    ASSERT_EQ(0u, cryptor.decrypt(qmx::EncryptionWrapper::data_type(cipher.begin(), cipher.end()),
                                  qmx::EncryptionWrapper::key_type(iv.begin(), iv.end()), plain, err))
        << err;
    EXPECT_EQ(json, plain);
}

TEST(RequestFrames, shouldReportEncryptionFailureAndAppendNothing)
{
    // Default-constructed with no key, so encryption fails with the empty-key error.
    const qmx::EncryptionWrapper no_key;
    zmq::multipart_t frames;
    frames.addstr("kept");
    const Error result = encrypted_request_frames(Heartbeat(), request_id(), no_key, frames);
    EXPECT_EQ(Error(Error::PROTOCOL_ERROR, "Error 1 encrypting request: EMPTY SHARED KEY"), result);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("kept", frames[0].to_string());
}
