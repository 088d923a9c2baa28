#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmx {

// AES-256-CBC for control traffic. Every message gets a fresh random IV; callers send the IV
// beside the cipher text. Results follow the crypto wrappers' convention: 0 is success, any
// other value is a code whose text lands in the caller's string, and outputs are written only
// on success.
class EncryptionWrapper {
public:
    using key_type = std::vector<uint8_t>;
    using data_type = std::vector<uint8_t>;
    using cipher_ctx_ptr = std::shared_ptr<EVP_CIPHER_CTX>;

    // Only AES-256-CBC is implemented; the mode argument is kept so callers can name it.
    enum Mode { AES_256_CBC = 0, CHACHA20 = 1 };

    // What every OpenSSL status call returns when its step is done.
    static constexpr int SUCCESS = 1;

    // Result codes of our own. OpenSSL packs its library number into the high bits of its codes,
    // so these small values never collide with one of its errors.
    static constexpr unsigned long EMPTY_KEY = 1;
    static constexpr unsigned long BAD_KEY_LENGTH = 2;
    static constexpr unsigned long BAD_IV_LENGTH = 3;
    static constexpr unsigned long DATA_TOO_LONG = 4;
    // A failed OpenSSL step that queued no error of its own.
    static constexpr unsigned long UNREPORTED_FAILURE = 5;

    static constexpr size_t KEY_LENGTH = 32;
    static constexpr size_t IV_LENGTH = 16;

    EncryptionWrapper() = default;
    explicit EncryptionWrapper(const key_type& key);

    void set_key(const key_type& key);
    const key_type& get_key() const { return m_shared_key; }

    unsigned long encrypt(const std::string& data, data_type& encrypted_out, key_type& iv_out,
                          std::string& err_desc) const;
    unsigned long encrypt(const std::string& data, data_type& encrypted_out, key_type& iv_out,
                          std::string& err_desc, Mode mode) const;

    unsigned long decrypt(const data_type& encrypted, const key_type& iv, std::string& data_out,
                          std::string& err_desc) const;
    unsigned long decrypt(const data_type& encrypted, const key_type& iv, std::string& data_out,
                          std::string& err_desc, Mode mode) const;

    // Takes the oldest OpenSSL error of the calling thread; 0 (text untouched) when there is none.
    unsigned long get_error(std::string& err_desc) const;

    static data_type hex_to_bytes(const std::string& hex_string);
    static std::string bytes_to_hex(const data_type& bytes);

private:
    // Shared by both directions: the key checks that come before any OpenSSL call.
    unsigned long begin_operation(std::string& err_desc) const;
    // The result of a failed OpenSSL step: its queued error, or ours when it queued none.
    unsigned long failure(std::string& err_desc) const;

    key_type m_shared_key;
};

} // namespace qmx
