#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmx {

// Elliptic-curve Diffie-Hellman on secp521r1. One instance serves one key exchange:
// generate_keys, public_key (sent to the peer), derive_secret (with the peer's text), then
// shared_key, the SHA-256 digest of the ECDH secret, which keys the EncryptionWrapper.
// Results: 0 success, otherwise an OpenSSL error code with its text in the caller's string.
class DHWrapper {
public:
    // A failed step for which OpenSSL queued no error (such as a peer text without hex digits).
    static constexpr unsigned long UNREPORTED_FAILURE = 5;

    DHWrapper();
    ~DHWrapper();

    // The key pair is owned here; copies would share it and derive from the same secret.
    DHWrapper(const DHWrapper&) = delete;
    DHWrapper& operator=(const DHWrapper&) = delete;

    unsigned long generate_keys(std::string& err);
    // The own public point, uncompressed, as 266 upper-case hex digits beginning with 04.
    unsigned long public_key(std::string& out, std::string& err);
    unsigned long derive_secret(const std::string& peer_hex, std::string& err);
    // Empty until derive_secret first succeeds; a caller's copy outlives the wrapper.
    std::shared_ptr<std::vector<uint8_t>> shared_key();
    unsigned long get_error(std::string& err);

private:
    unsigned long failure(std::string& err);

    std::shared_ptr<EVP_PKEY> m_key_pair;
    std::shared_ptr<std::vector<uint8_t>> m_derived_key;
};

} // namespace qmx
