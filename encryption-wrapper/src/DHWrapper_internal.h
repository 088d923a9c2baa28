// The derivation step of the key agreement, visible to its tests.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <vector>

namespace qmx::dh_internal {

// The ECDH secret of own's private key and peer's point goes into `secret`, scratch memory of
// the caller's that is sized here, and its digest under md into `key`. Whatever happens, the
// secret is wiped before the return; `key` is written only on success. False when a step
// failed, with OpenSSL's error queued where it gave one.
bool derive_key(EVP_PKEY* own, EVP_PKEY* peer, const EVP_MD* md, std::vector<unsigned char>& secret,
                std::vector<uint8_t>& key);

} // namespace qmx::dh_internal
