#include "DHWrapper.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(32u, alice.shared_key()->size());
    EXPECT_EQ(*alice.shared_key(), *bob.shared_key());

    ASSERT_EQ(0u, eve.derive_secret(public_text(bob), err)) << err;
    EXPECT_NE(*alice.shared_key(), *eve.shared_key());
}

TEST(DHWrapper, shouldGivePublicKeyAsUncompressedPointInHex)
{
    DHWrapper wrapper;
    const std::string first = public_text(generated(wrapper));
    ASSERT_EQ(266u, first.size());
    EXPECT_EQ("04", first.substr(0, 2));
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789ABCDEF")) << first;

    const std::string second = public_text(generated(wrapper));
    EXPECT_NE(first, second);
}

TEST(DHWrapper, shouldAcceptPeerTextInEitherCase)
{
    DHWrapper alice, bob;
    generated(alice);
    generated(bob);
    std::string lower = public_text(bob);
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
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::string text;
        const char* reason; // part of OpenSSL's text, or null for a failure of our own
    };
    const Case cases[] = {
        {"point not on the curve", off_curve, "point is not on curve"},
        {"empty text", "", nullptr},
        {"no hex digits", "xyz", nullptr},
        {"only zeros", "0000", nullptr},
        {"too short for the curve", "04ABCDEF", nullptr},
    };

    for (bool derived_before : {false, true}) {
        DHWrapper wrapper;
        generated(wrapper);
        std::string err;
        if (derived_before) {
            ASSERT_EQ(0u, wrapper.derive_secret(good, err)) << err;
        }
        const auto before = wrapper.shared_key();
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
    DHWrapper wrapper, peer;
    generated(peer);
    std::string out = "untouched";
    std::string err;
    EXPECT_NE(0u, wrapper.public_key(out, err));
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
        held = wrapper.shared_key();
        copy = *held;
        // A later success installs a new key and leaves the handed-out one as it was.
        ASSERT_EQ(0u, wrapper.derive_secret(public_text(peer2), err)) << err;
        EXPECT_NE(held, wrapper.shared_key());
        EXPECT_NE(copy, *wrapper.shared_key());
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(copy, *held);
}
