#include "EncryptionWrapper.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <iomanip>
#include <sstream>

namespace qmx {

namespace {

// OpenSSL 3 writes up to this many characters for one error line.
constexpr size_t ERROR_TEXT_LENGTH = 256;

EncryptionWrapper::cipher_ctx_ptr make_cipher_ctx()
{
    return EncryptionWrapper::cipher_ctx_ptr(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

EncryptionWrapper::EncryptionWrapper(const key_type& key) : m_shared_key(key) {}

void EncryptionWrapper::set_key(const key_type& key) { m_shared_key = key; }

unsigned long EncryptionWrapper::begin_operation(std::string& err_desc) const
{
    if (m_shared_key.empty()) {
        err_desc = "EMPTY SHARED KEY";
        return EMPTY_KEY;
    }
    // OpenSSL reads exactly 32 key bytes whatever the vector holds.
    if (m_shared_key.size() != KEY_LENGTH) {
        err_desc = "SHARED KEY MUST BE 32 BYTES, NOT " + std::to_string(m_shared_key.size());
        return BAD_KEY_LENGTH;
    }
    // A report must name this call's failure, not one that an earlier call on this thread left.
    ERR_clear_error();
    return 0;
}

unsigned long EncryptionWrapper::failure(std::string& err_desc) const
{
    const unsigned long code = get_error(err_desc);
    if (code != 0) return code;
    err_desc = "OpenSSL step failed without reporting an error";
    return UNREPORTED_FAILURE;
}

unsigned long EncryptionWrapper::encrypt(const std::string& data, data_type& encrypted_out,
                                         key_type& iv_out, std::string& err_desc) const
{
    return encrypt(data, encrypted_out, iv_out, err_desc, AES_256_CBC);
}

unsigned long EncryptionWrapper::encrypt(const std::string& data, data_type& encrypted_out,
                                         key_type& iv_out, std::string& err_desc, Mode) const
{
    if (const unsigned long rc = begin_operation(err_desc)) return rc;
    // EVP counts lengths in int; the padded length must fit too.
    if (data.size() > static_cast<size_t>(INT_MAX) - 2 * IV_LENGTH) {
        err_desc = "DATA TOO LONG TO ENCRYPT";
        return DATA_TOO_LONG;
    }

    cipher_ctx_ptr ctx = make_cipher_ctx();
    if (!ctx) return failure(err_desc);

    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    key_type iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != SUCCESS) return failure(err_desc);

    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, m_shared_key.data(), iv.data()) != SUCCESS)
        return failure(err_desc);

    // PKCS#7 always adds 1 to 16 bytes, so the cipher text is the next whole block above the text.
    const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
    data_type out(block * (data.size() / block + 1));

    int update_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &update_len,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != SUCCESS)
        return failure(err_desc);
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + update_len, &final_len) != SUCCESS)
        return failure(err_desc);
    out.resize(static_cast<size_t>(update_len + final_len));

    encrypted_out = std::move(out);
    iv_out = std::move(iv);
    return 0;
}

unsigned long EncryptionWrapper::decrypt(const data_type& encrypted, const key_type& iv,
                                         std::string& data_out, std::string& err_desc) const
{
    return decrypt(encrypted, iv, data_out, err_desc, AES_256_CBC);
}

unsigned long EncryptionWrapper::decrypt(const data_type& encrypted, const key_type& iv,
                                         std::string& data_out, std::string& err_desc, Mode) const
{
    if (const unsigned long rc = begin_operation(err_desc)) return rc;
    // The IV comes off the wire; OpenSSL would read 16 bytes from whatever it was given.
    if (iv.size() != IV_LENGTH) {
        err_desc = "IV MUST BE 16 BYTES, NOT " + std::to_string(iv.size());
        return BAD_IV_LENGTH;
    }
    if (encrypted.size() > static_cast<size_t>(INT_MAX) - 2 * IV_LENGTH) {
        err_desc = "DATA TOO LONG TO DECRYPT";
        return DATA_TOO_LONG;
    }

    cipher_ctx_ptr ctx = make_cipher_ctx();
    if (!ctx) return failure(err_desc);

    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_shared_key.data(), iv.data()) !=
        SUCCESS)
        return failure(err_desc);

    // OpenSSL asks for one block of room beyond the input on update.
    data_type out(encrypted.size() + IV_LENGTH);
    int update_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &update_len, encrypted.data(),
                          static_cast<int>(encrypted.size())) != SUCCESS)
        return failure(err_desc);
    // The final step checks and strips the padding: a wrong key or IV fails here.
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + update_len, &final_len) != SUCCESS)
        return failure(err_desc);

    data_out.assign(reinterpret_cast<const char*>(out.data()),
                    static_cast<size_t>(update_len + final_len));
    return 0;
}

unsigned long EncryptionWrapper::get_error(std::string& err_desc) const
{
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[ERROR_TEXT_LENGTH];
        ERR_error_string_n(code, text, sizeof text);
        err_desc = text;
    }
    return code;
}

EncryptionWrapper::data_type EncryptionWrapper::hex_to_bytes(const std::string& hex_string)
{
    data_type bytes;
    bytes.reserve(hex_string.size() / 2);
    for (size_t offset = 0; offset + 1 < hex_string.size(); offset += 2) {
        // A pair is read as far as its digits go, so "1g" gives 0x01 and "g1" gives 0x00.
        unsigned value = 0;
        for (size_t i = 0; i < 2; ++i) {
            const int digit = hex_value(hex_string[offset + i]);
            if (digit < 0) break;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    }
    return bytes;
}

std::string EncryptionWrapper::bytes_to_hex(const data_type& bytes)
{
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (uint8_t b : bytes) out << std::setw(2) << static_cast<unsigned>(b);
    return out.str();
}

} // namespace qmx
