// Both sides of the key agreement and the cipher against an independent implementation in
// Python, as the live service would run them.

#include "DHWrapper.h"
#include "EncryptionWrapper.h"
#include "tickwire_python_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using qmx::DHWrapper;
using qmx::EncryptionWrapper;
using tickwire_test::PythonPeer;

namespace {

// Splits a reply line from the peer at whitespace. An empty reply gives an empty vector, which the
// callers' size checks catch.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class CryptoInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_peer = std::make_unique<PythonPeer>(TICKWIRE_SOURCE_DIR "/encryption-wrapper/test/crypto_peer.py");
        const std::string hello = m_peer->read_line();
        // The peer's first line is either READY or SKIP followed by a reason. substr(5) drops
        // "SKIP " so only the reason is shown, and skipping from SetUp skips the whole test.
        if (hello.rfind("SKIP", 0) == 0) GTEST_SKIP() << hello.substr(5);
        ASSERT_EQ("READY", hello);
    }

    // Runs the exchange and returns the session key both sides agree on.
    EncryptionWrapper::key_type agree()
    {
        // One exchange runs as follows. "keygen" is answered with "PUB <hex point>", then "derive
        // <our point>" is answered with "KEY <hex key> <secret length>".
        const auto pub = words(m_peer->ask("keygen"));
        EXPECT_EQ(2u, pub.size());
        EXPECT_EQ("PUB", pub.at(0));

        DHWrapper own;
        std::string err;
        std::string own_text;
        EXPECT_EQ(0u, own.generate_keys(err)) << err;
        EXPECT_EQ(0u, own.public_key(own_text, err)) << err;
        EXPECT_EQ(0u, own.derive_secret(pub.at(1), err)) << err;

        const auto key = words(m_peer->ask("derive " + own_text));
        EXPECT_EQ(3u, key.size()) << key.at(0);
        EXPECT_EQ("KEY", key.at(0));
        EXPECT_EQ("66", key.at(2)) << "secp521r1 secret is the 66-byte X coordinate";
        EXPECT_TRUE(own.shared_key());
        // bytes_to_hex writes lower case, so this equality also requires the peer to give its key
        // in lower-case hex.
        EXPECT_EQ(key.at(1), EncryptionWrapper::bytes_to_hex(*own.shared_key()));
        // A copy is returned, since own and the key it holds end with this function.
        return *own.shared_key();
    }

    std::unique_ptr<PythonPeer> m_peer;
};

// Builds n bytes from a fixed formula of position, so a failing size gives the same text on every
// run, and the text holds non-printable bytes.
std::string sample(size_t n)
{
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return text;
}

} // namespace

TEST_F(CryptoInterop, shouldDeriveTheSameSessionKeyAsThePeer)
{
    const auto first = agree();
    EXPECT_EQ(32u, first.size());
    // A fresh exchange gives a fresh key.
    EXPECT_NE(first, agree());
}

TEST_F(CryptoInterop, shouldExchangeCipherTextsBothWaysUnderTheAgreedKey)
{
    const EncryptionWrapper wrapper(agree());
    // Sizes on both sides of the 16-byte block, including an empty text that still makes one
    // padded block.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE("text of " + std::to_string(n) + " bytes");
        const std::string text = sample(n);
        const EncryptionWrapper::data_type text_bytes(text.begin(), text.end());

        EncryptionWrapper::data_type cipher;
        EncryptionWrapper::key_type iv;
        std::string err;
        ASSERT_EQ(0u, wrapper.encrypt(text, cipher, iv, err)) << err;
        const auto plain = words(m_peer->ask("decrypt " + EncryptionWrapper::bytes_to_hex(iv) + " " +
                                             EncryptionWrapper::bytes_to_hex(cipher)));
        ASSERT_FALSE(plain.empty());
        ASSERT_EQ("PLAIN", plain[0]);
        // For an empty text the peer's reply can end after PLAIN, so a missing word stands for
        // empty hex.
        EXPECT_EQ(EncryptionWrapper::bytes_to_hex(text_bytes), plain.size() > 1 ? plain[1] : "");

        // The peer answers "CIPHER <iv hex> <cipher hex>", so word 1 is the IV and word 2 the
        // cipher text.
        const auto sent = words(m_peer->ask("encrypt " + EncryptionWrapper::bytes_to_hex(text_bytes)));
        ASSERT_EQ(3u, sent.size());
        ASSERT_EQ("CIPHER", sent[0]);
        std::string decrypted;
        ASSERT_EQ(0u, wrapper.decrypt(EncryptionWrapper::hex_to_bytes(sent[2]),
                                      EncryptionWrapper::hex_to_bytes(sent[1]), decrypted, err))
            << err;
        EXPECT_EQ(text, decrypted);
    }
}
