/*
 * Tests the AES-256-CBC wrapper against its contract: round trips across block boundaries, a fresh
 * IV for each message, result codes and OpenSSL texts for each refused input, and outputs left as
 * they were on failure. Keys come from test_key, and OpenSSL's own error texts are rebuilt through
 * openssl_text so that a returned code can be checked against its description. The hex helpers are
 * checked in both directions, including how odd-length and upper-case input is read.
 */
#include "EncryptionWrapper.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <numeric>
#include <string>

using qmx::EncryptionWrapper;

namespace {

// Fills 32 consecutive byte values starting at first, so test_key() and test_key(1) differ in
// every byte while both have the one length the wrapper accepts.
EncryptionWrapper::key_type test_key(uint8_t first = 0)
{
    EncryptionWrapper::key_type key(32);
    std::iota(key.begin(), key.end(), first);
    return key;
}

// Gives the text that get_error writes for the same code, so a returned code and the description
// beside it can be compared.
std::string openssl_text(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

TEST(EncryptionWrapper, shouldRefuseBothDirectionsWithoutKeyAndLeaveOutputsAlone)
{
    EncryptionWrapper wrapper;
    EncryptionWrapper::data_type cipher{1, 2, 3};
    EncryptionWrapper::key_type iv{4, 5};
    std::string err = "before";
    // Code 1 is EMPTY_KEY. begin_operation returns it before any OpenSSL call, so cipher and iv
    // keep the values set above.
    EXPECT_EQ(1u, wrapper.encrypt("text", cipher, iv, err));
    EXPECT_EQ("EMPTY SHARED KEY", err);
    EXPECT_EQ((EncryptionWrapper::data_type{1, 2, 3}), cipher);
    EXPECT_EQ((EncryptionWrapper::key_type{4, 5}), iv);

    std::string plain = "kept";
    err.clear();
    // Decrypt runs the same key check first, so even well-sized inputs are refused and plain stays
    // as it was.
    EXPECT_EQ(1u, wrapper.decrypt(EncryptionWrapper::data_type(16), EncryptionWrapper::key_type(16),
                                  plain, err));
    EXPECT_EQ("EMPTY SHARED KEY", err);
    EXPECT_EQ("kept", plain);
}

TEST(EncryptionWrapper, shouldRoundTripTextsOfEverySizeWithCipherPaddedToNextWholeBlock)
{
    const EncryptionWrapper wrapper(test_key());
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        SCOPED_TRACE("text of " + std::to_string(n) + " bytes");
        std::string text(n, '\0');
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i * 7);

        EncryptionWrapper::data_type cipher;
        EncryptionWrapper::key_type iv;
        std::string err;
        ASSERT_EQ(0u, wrapper.encrypt(text, cipher, iv, err)) << err;
        // PKCS#7 always pads. With n = 15 the cipher text is 16 bytes, with 16 or 17 it is 32, and
        // with 0 it is still one full block of 16.
        EXPECT_EQ(16 * (n / 16 + 1), cipher.size());
        EXPECT_EQ(16u, iv.size());
        EXPECT_TRUE(err.empty());

        // Preset so that a successful decrypt has to replace the whole string, not append to it.
        std::string plain = "previous";
        ASSERT_EQ(0u, wrapper.decrypt(cipher, iv, plain, err)) << err;
        EXPECT_EQ(text, plain);
    }
}

TEST(EncryptionWrapper, shouldUseFreshIvForEveryMessage)
{
    const EncryptionWrapper wrapper(test_key());
    EncryptionWrapper::data_type c1, c2;
    EncryptionWrapper::key_type iv1, iv2;
    std::string err;
    ASSERT_EQ(0u, wrapper.encrypt("same text", c1, iv1, err));
    ASSERT_EQ(0u, wrapper.encrypt("same text", c2, iv2, err));
    // The text and key are the same both times, so only the random IV can make the two cipher
    // texts differ.
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(c1, c2);
}

TEST(EncryptionWrapper, shouldReportBadDecryptWhenPaddingCheckFailsAndKeepOutput)
{
    // Fixed inputs whose decryption under this key ends in invalid padding.
    const EncryptionWrapper wrapper(test_key(9));
    const EncryptionWrapper::data_type cipher(32, 0x00);
    const EncryptionWrapper::key_type iv(16, 0x00);
    std::string plain = "kept";
    std::string err;
    const unsigned long rc = wrapper.decrypt(cipher, iv, plain, err);
    ASSERT_NE(0u, rc);
    // failure returns the code it took from the queue and writes that same code's text, so the two
    // must match.
    EXPECT_EQ(openssl_text(rc), err);
    EXPECT_NE(std::string::npos, err.find("bad decrypt")) << err;
    EXPECT_EQ("kept", plain);
}

TEST(EncryptionWrapper, shouldFailWithWrongKeyOrCorruptedCipherText)
{
    const EncryptionWrapper sender(test_key());
    EncryptionWrapper::data_type cipher;
    EncryptionWrapper::key_type iv;
    std::string err;
    ASSERT_EQ(0u, sender.encrypt("{\"message_type\":\"heartbeat\"}", cipher, iv, err));

    // Corrupting the last block always breaks the padding or the text; both must not pass as
    // the original message.
    struct Case {
        const char* name;
        EncryptionWrapper::key_type key;
        EncryptionWrapper::data_type cipher;
    };
    EncryptionWrapper::data_type damaged = cipher;
    damaged.back() ^= 0x5A;
    // Dropping one byte leaves a length that is not a whole number of blocks.
    EncryptionWrapper::data_type truncated(cipher.begin(), cipher.end() - 1);
    const Case cases[] = {
        {"wrong key", test_key(1), cipher},
        {"damaged last block", test_key(), damaged},
        {"truncated cipher text", test_key(), truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncryptionWrapper receiver(c.key);
        std::string plain = "kept";
        std::string text;
        const unsigned long rc = receiver.decrypt(c.cipher, iv, plain, text);
        // A wrong key or a damaged last block gives random-looking final bytes whose padding can
        // still be valid by chance. Success is therefore tolerated as long as the text differs
        // from the original.
        if (rc == 0) {
            // Valid padding by chance: the text still cannot be the original.
            EXPECT_NE("{\"message_type\":\"heartbeat\"}", plain);
        } else {
            EXPECT_FALSE(text.empty());
            EXPECT_EQ("kept", plain);
        }
    }
}

TEST(EncryptionWrapper, shouldReportWrongFinalBlockLengthForPartialOrEmptyCipherText)
{
    const EncryptionWrapper wrapper(test_key());
    // With 0 bytes there is no block at all, and with 17 one byte is left over, so the final step
    // has no whole last block to check and strip.
    for (size_t n : {0u, 17u}) {
        SCOPED_TRACE(std::to_string(n) + " cipher bytes");
        std::string plain = "kept";
        std::string err;
        const unsigned long rc =
            wrapper.decrypt(EncryptionWrapper::data_type(n, 0x11), EncryptionWrapper::key_type(16), plain, err);
        ASSERT_NE(0u, rc);
        EXPECT_NE(std::string::npos, err.find("wrong final block length")) << err;
        EXPECT_EQ("kept", plain);
    }
}

TEST(EncryptionWrapper, shouldRefuseKeyOrIvOfWrongLengthBeforeOpenSslReadsIt)
{
    // OpenSSL reads 32 key bytes and 16 IV bytes whatever the buffers hold; under the
    // sanitizer a short buffer would show up as an overflow here.
    std::string err;
    EncryptionWrapper::data_type cipher{7};
    EncryptionWrapper::key_type iv{8};
    // Lengths below, at half of, just around and at double the 32 bytes required. 16 is a valid
    // AES-128 key size but is still refused here.
    for (size_t key_length : {1u, 16u, 31u, 33u, 64u}) {
        SCOPED_TRACE("key of " + std::to_string(key_length) + " bytes");
        const EncryptionWrapper wrapper(EncryptionWrapper::key_type(key_length, 0x42));
        err.clear();
        EXPECT_EQ(EncryptionWrapper::BAD_KEY_LENGTH, wrapper.encrypt("text", cipher, iv, err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(EncryptionWrapper::data_type{7}, cipher);
        EXPECT_EQ(EncryptionWrapper::key_type{8}, iv);
        std::string plain = "kept";
        // The key check comes before the IV check, so BAD_KEY_LENGTH is reported even though a
        // valid 16-byte IV is passed.
        EXPECT_EQ(EncryptionWrapper::BAD_KEY_LENGTH,
                  wrapper.decrypt(EncryptionWrapper::data_type(16), EncryptionWrapper::key_type(16), plain, err));
        EXPECT_EQ("kept", plain);
    }

    const EncryptionWrapper wrapper(test_key());
    EncryptionWrapper::data_type good_cipher;
    EncryptionWrapper::key_type good_iv;
    // A real cipher text under the right key, so the IV length is the only thing that can make the
    // calls below fail.
    ASSERT_EQ(0u, wrapper.encrypt("text", good_cipher, good_iv, err));
    for (size_t iv_length : {0u, 1u, 15u, 17u, 32u}) {
        SCOPED_TRACE("IV of " + std::to_string(iv_length) + " bytes");
        EncryptionWrapper::key_type bad_iv(good_iv.begin(), good_iv.end());
        // resize keeps the leading bytes of the real IV and either cuts them or pads with zeros,
        // which gives each wrong length.
        bad_iv.resize(iv_length, 0);
        std::string plain = "kept";
        err.clear();
        EXPECT_EQ(EncryptionWrapper::BAD_IV_LENGTH, wrapper.decrypt(good_cipher, bad_iv, plain, err));
        EXPECT_NE(std::string::npos, err.find("IV")) << err;
        EXPECT_EQ("kept", plain);
    }
}

TEST(EncryptionWrapper, shouldReportTheFailureOfTheCallNotOneLeftQueuedEarlier)
{
    const EncryptionWrapper wrapper(test_key());
    // An unrelated failure earlier on this thread left its error queued.
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY);
    std::string plain;
    std::string err;
    // begin_operation clears the queue first. Without that, ERR_get_error would hand back the
    // older EC-key error, because it takes the oldest entry.
    const unsigned long rc =
        wrapper.decrypt(EncryptionWrapper::data_type(17), EncryptionWrapper::key_type(16), plain, err);
    ASSERT_NE(0u, rc);
    EXPECT_NE(std::string::npos, err.find("wrong final block length")) << err;
}

TEST(EncryptionWrapper, shouldLeaveTextAloneWhenNoErrorIsQueued)
{
    // Empties this thread's queue so nothing from earlier tests is left. get_error needs no key,
    // so a default wrapper is enough.
    ERR_clear_error();
    const EncryptionWrapper wrapper;
    std::string err = "unchanged";
    EXPECT_EQ(0u, wrapper.get_error(err));
    EXPECT_EQ("unchanged", err);
}

TEST(EncryptionWrapper, shouldKeepKeyAcrossCopiesAndReplaceItOnSetKey)
{
    EncryptionWrapper original(test_key());
    // The key is held as a vector member, so the copy owns its own bytes and set_key on the
    // original leaves them alone.
    const EncryptionWrapper copy = original;
    original.set_key(test_key(5));
    EXPECT_EQ(test_key(), copy.get_key());
    EXPECT_EQ(test_key(5), original.get_key());
}

TEST(EncryptionWrapper, shouldConvertBytesToLowerCaseHexAndBack)
{
    struct Case {
        EncryptionWrapper::data_type bytes;
        std::string hex;
    };
    const Case to_hex[] = {
        {{}, ""},
        {{0x00, 0x0A, 0xFF}, "000aff"},
        {{0x0F, 0xA0}, "0fa0"},
    };
    // bytes_to_hex writes two lower-case digits per byte, keeping the leading zero, so these cases
    // round-trip exactly.
    for (const Case& c : to_hex) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.hex, EncryptionWrapper::bytes_to_hex(c.bytes));
        EXPECT_EQ(c.bytes, EncryptionWrapper::hex_to_bytes(c.hex));
    }

    // hex_to_bytes accepts upper case and reads only whole pairs. "abc" gives just 0xAB and "a"
    // gives nothing, because the lone last digit is dropped.
    const Case from_hex[] = {
        {{0x00, 0x0A, 0xFF}, "000AFF"},
        {{0xAB}, "abc"},
        {{}, "a"},
        {{}, ""},
    };
    for (const Case& c : from_hex) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.bytes, EncryptionWrapper::hex_to_bytes(c.hex));
    }
}
