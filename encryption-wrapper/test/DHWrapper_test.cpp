/*
 * Tests the elliptic-curve key agreement. Two wrappers that exchange hex public points must reach
 * the same 32-byte session key, and a third party must not. Bad peer texts and missing key pairs
 * must fail without touching a key that was already handed out. Helpers run generate_keys and
 * public_key under EXPECT, so a failure is recorded while the test goes on. The last test calls
 * the internal derivation step directly, to see that the raw ECDH secret is wiped after both
 * success and failure.
 */
#include "DHWrapper.h"

#include "DHWrapper_internal.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <cctype>
#include <string>

using qmx::DHWrapper;

namespace {

std::string public_text(DHWrapper& wrapper)
{
    std::string text;
    std::string err;
    EXPECT_EQ(0u, wrapper.public_key(text, err)) << err;
    return text;
}

// Returns the same wrapper so that generation and export chain in one expression, as in
// public_text(generated(wrapper)).
DHWrapper& generated(DHWrapper& wrapper)
{
    std::string err;
    EXPECT_EQ(0u, wrapper.generate_keys(err)) << err;
    return wrapper;
}

} // namespace

TEST(DHWrapper, shouldAgreeOnOneSessionKeyBetweenTwoParties)
{
    DHWrapper alice, bob, eve;
    generated(alice);
    generated(bob);
    generated(eve);
    std::string err;
    ASSERT_EQ(0u, alice.derive_secret(public_text(bob), err)) << err;
    ASSERT_EQ(0u, bob.derive_secret(public_text(alice), err)) << err;
    ASSERT_TRUE(alice.shared_key());
    ASSERT_TRUE(bob.shared_key());
    // The session key is a SHA-256 digest of the ECDH secret, hence 32 bytes.
    EXPECT_EQ(32u, alice.shared_key()->size());
    EXPECT_EQ(*alice.shared_key(), *bob.shared_key());

    // eve pairs bob's point with her own private key, so her secret, and with it her digest,
    // differs from alice's.
    ASSERT_EQ(0u, eve.derive_secret(public_text(bob), err)) << err;
    EXPECT_NE(*alice.shared_key(), *eve.shared_key());
}

TEST(DHWrapper, shouldGivePublicKeyAsUncompressedPointInHex)
{
    DHWrapper wrapper;
    const std::string first = public_text(generated(wrapper));
    // An uncompressed secp521r1 point is 1 + 66 + 66 = 133 bytes, which is 266 hex characters.
    ASSERT_EQ(266u, first.size());
    EXPECT_EQ("04", first.substr(0, 2));
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789ABCDEF")) << first;

    // Generating again replaces the pair, so the exported point must change.
    const std::string second = public_text(generated(wrapper));
    EXPECT_NE(first, second);
}

TEST(DHWrapper, shouldAcceptPeerTextInEitherCase)
{
    DHWrapper alice, bob;
    generated(alice);
    generated(bob);
    std::string lower = public_text(bob);
    // read_hex_number takes a-f and A-F alike, so the lower-cased text decodes to the same point.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string err;
    ASSERT_EQ(0u, alice.derive_secret(lower, err)) << err;
    ASSERT_EQ(0u, bob.derive_secret(public_text(alice), err)) << err;
    EXPECT_EQ(*alice.shared_key(), *bob.shared_key());
}

TEST(DHWrapper, shouldHoldNoSessionKeyBeforeDerivation)
{
    DHWrapper wrapper;
    EXPECT_FALSE(wrapper.shared_key());
    generated(wrapper);
    // generate_keys touches only the pair. A session key exists only after derive_secret succeeds.
    EXPECT_FALSE(wrapper.shared_key());
}

TEST(DHWrapper, shouldRefuseBadPeerTextsAndKeepEarlierKey)
{
    DHWrapper own, peer;
    generated(own);
    generated(peer);
    const std::string good = public_text(peer);

    // Changing the last digit moves Y off the curve for the same X.
    std::string off_curve = good;
    // The choice makes sure the last digit really changes, whatever it was before.
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::string text;
        const char* reason; // part of OpenSSL's text, or null for a failure of our own
    };
    // Empty text and "xyz" fail as holding no hex digits, and "0000" strips down to no bytes at
    // all. The short and off-curve texts reach OpenSSL's point import. A null reason means no
    // error text is checked.
    const Case cases[] = {
        {"point not on the curve", off_curve, "point is not on curve"},
        {"empty text", "", nullptr},
        {"no hex digits", "xyz", nullptr},
        {"only zeros", "0000", nullptr},
        {"too short for the curve", "04ABCDEF", nullptr},
    };

    // Runs every case once with no key and once after a good derivation, to show that a failure
    // neither creates a key nor replaces one.
    for (bool derived_before : {false, true}) {
        DHWrapper wrapper;
        generated(wrapper);
        std::string err;
        if (derived_before) {
            ASSERT_EQ(0u, wrapper.derive_secret(good, err)) << err;
        }
        const auto before = wrapper.shared_key();
        // The bytes are copied as well, since the same pointer could come back holding different
        // contents.
        const auto before_bytes = before ? *before : std::vector<uint8_t>{};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (derived_before ? ", key derived before" : ", fresh"));
            err.clear();
            EXPECT_NE(0u, wrapper.derive_secret(c.text, err));
            EXPECT_FALSE(err.empty());
            if (c.reason) {
                EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
            }
            EXPECT_EQ(before, wrapper.shared_key());
            if (before) {
                EXPECT_EQ(before_bytes, *wrapper.shared_key());
            }
        }
    }
}

TEST(DHWrapper, shouldRefuseToWorkBeforeKeysAreGenerated)
{
    // A default-constructed wrapper holds an empty key object that is not an EC key, so is_ec_key
    // queues the "expecting an ec key" error.
    DHWrapper wrapper, peer;
    generated(peer);
    std::string out = "untouched";
    std::string err;
    EXPECT_NE(0u, wrapper.public_key(out, err));
    // public_key writes out only after the whole hex text is built, so a refused call leaves it as
    // it was.
    EXPECT_EQ("untouched", out);
    EXPECT_NE(std::string::npos, err.find("expecting an ec key")) << err;

    err.clear();
    EXPECT_NE(0u, wrapper.derive_secret(public_text(peer), err));
    EXPECT_NE(std::string::npos, err.find("expecting an ec key")) << err;
    EXPECT_FALSE(wrapper.shared_key());
}

TEST(DHWrapper, shouldKeepHandedOutKeyValidAfterWrapperAndLaterDerivations)
{
    std::shared_ptr<std::vector<uint8_t>> held;
    std::vector<uint8_t> copy;
    {
        DHWrapper wrapper, peer1, peer2;
        generated(wrapper);
        generated(peer1);
        generated(peer2);
        std::string err;
        ASSERT_EQ(0u, wrapper.derive_secret(public_text(peer1), err)) << err;
        // held shares ownership of the key, and the wiping deleter runs only when the last holder
        // lets go.
        held = wrapper.shared_key();
        copy = *held;
        // A later success installs a new key and leaves the handed-out one as it was.
        ASSERT_EQ(0u, wrapper.derive_secret(public_text(peer2), err)) << err;
        EXPECT_NE(held, wrapper.shared_key());
        EXPECT_NE(copy, *wrapper.shared_key());
    }
    // The wrapper was destroyed at the end of the block, so held is now the last holder and its
    // bytes must be intact.
    ASSERT_TRUE(held);
    EXPECT_EQ(copy, *held);
}

TEST(DHWrapperDerivation, shouldWipeTheRawSecretWhetherTheDerivationSucceedsOrFails)
{
    using pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    // P-521 is the curve DHWrapper generates on, so these keys fit derive_key the way its own keys
    // would.
    pkey own(EVP_EC_gen("P-521"), EVP_PKEY_free);
    pkey peer(EVP_EC_gen("P-521"), EVP_PKEY_free);
    ASSERT_TRUE(own && peer);

    // The key each side should get, computed apart: SHA-256 of the ECDH secret.
    std::vector<unsigned char> expected(32);
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                       EVP_PKEY_CTX_free);
        size_t length = 0;
        ASSERT_EQ(1, EVP_PKEY_derive_init(ctx.get()));
        ASSERT_EQ(1, EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
        ASSERT_EQ(1, EVP_PKEY_derive(ctx.get(), nullptr, &length));
        std::vector<unsigned char> secret(length);
        ASSERT_EQ(1, EVP_PKEY_derive(ctx.get(), secret.data(), &length));
        unsigned int digest_length = 0;
        // EVP_Digest is a one-shot path, separate from derive_key's init, update and final steps.
        ASSERT_EQ(1, EVP_Digest(secret.data(), length, expected.data(), &digest_length, EVP_sha256(), nullptr));
    }

    struct Case {
        const char* name;
        const EVP_MD* md;   // none makes the digest step fail after the secret was derived
        bool ok;
    };
    const Case cases[] = {
        {"digest succeeds", EVP_sha256(), true},
        {"digest step fails", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> secret;
        // Preset to one byte so the failing case can show that key is written only on success.
        std::vector<uint8_t> key = {0xAA};
        EXPECT_EQ(c.ok, qmx::dh_internal::derive_key(own.get(), peer.get(), c.md, secret, key));
        // The secret was derived into this memory (66 bytes on this curve), and nothing of it is left.
        ASSERT_EQ(66u, secret.size());
        EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(c.ok ? expected : std::vector<uint8_t>{0xAA}, key);
    }
}
