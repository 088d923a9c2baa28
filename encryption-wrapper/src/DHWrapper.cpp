#include "DHWrapper.h"

#include "DHWrapper_internal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

namespace qmx {

namespace {

constexpr size_t ERROR_TEXT_LENGTH = 256;

using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

pkey_ctx_ptr make_ctx(EVP_PKEY_CTX* ctx) { return pkey_ctx_ptr(ctx, EVP_PKEY_CTX_free); }

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The peer's text is read as one hexadecimal number, as OpenSSL's point-from-hex reader does:
// the leading run of hex digits counts, and the number's big-endian bytes (no leading zero
// bytes) go to the point decoder. False when the text starts with no hex digit.
bool read_hex_number(const std::string& text, std::vector<unsigned char>& bytes)
{
    size_t digits = 0;
    while (digits < text.size() && hex_value(text[digits]) >= 0) ++digits;
    if (digits == 0) return false;

    bytes.clear();
    bytes.reserve(digits / 2 + 1);
    size_t i = 0;
    if (digits % 2 != 0) bytes.push_back(static_cast<unsigned char>(hex_value(text[i++])));
    for (; i < digits; i += 2)
        bytes.push_back(static_cast<unsigned char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));

    size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(zeros));
    return true;
}

// Wipes a buffer of secret bytes when it goes out of scope, on every path out. The buffer is
// read at that moment, so one that was moved from in between is left alone (it is empty).
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<unsigned char>& m_bytes;
};

// The session key is wiped when its last holder lets it go.
std::shared_ptr<std::vector<uint8_t>> wiped_on_release(std::vector<uint8_t>&& key)
{
    return std::shared_ptr<std::vector<uint8_t>>(new std::vector<uint8_t>(std::move(key)), [](std::vector<uint8_t>* k) {
        OPENSSL_cleanse(k->data(), k->size());
        delete k;
    });
}

bool is_ec_key(EVP_PKEY* key)
{
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return true;
    // The same error OpenSSL gives when an elliptic-curve view of another key is asked for.
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_A_EC_KEY);
    return false;
}

} // namespace

DHWrapper::DHWrapper() : m_key_pair(EVP_PKEY_new(), EVP_PKEY_free)
{
    // Error texts then carry library and reason names rather than bare numbers.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

DHWrapper::~DHWrapper()
{
    m_derived_key.reset();
    m_key_pair.reset();
}

unsigned long DHWrapper::get_error(std::string& err)
{
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[ERROR_TEXT_LENGTH];
        ERR_error_string_n(code, text, sizeof text);
        err = text;
    }
    return code;
}

unsigned long DHWrapper::failure(std::string& err)
{
    const unsigned long code = get_error(err);
    if (code != 0) return code;
    err = "OpenSSL step failed without reporting an error";
    return UNREPORTED_FAILURE;
}

unsigned long DHWrapper::generate_keys(std::string& err)
{
    // A report must name this call's failure, not one that an earlier call on this thread left.
    ERR_clear_error();

    pkey_ctx_ptr ctx = make_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return failure(err);
    if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_secp521r1) != 1) return failure(err);

    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
        EVP_PKEY_free(generated);
        return failure(err);
    }
    // Replaced only once a whole new pair exists, so a failed call keeps the previous pair.
    m_key_pair.reset(generated, EVP_PKEY_free);
    return 0;
}

unsigned long DHWrapper::public_key(std::string& out, std::string& err)
{
    ERR_clear_error();
    if (!is_ec_key(m_key_pair.get())) return failure(err);

    // Keys made here keep OpenSSL's default point form, uncompressed: 0x04, X, Y.
    unsigned char* encoded = nullptr;
    const size_t length = EVP_PKEY_get1_encoded_public_key(m_key_pair.get(), &encoded);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> holder(
        encoded, [](unsigned char* p) { OPENSSL_free(p); });
    if (length == 0 || encoded == nullptr) return failure(err);

    // Upper-case, as OpenSSL's point-to-hex writer gives it; peers read either case.
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[encoded[i] >> 4]);
        text.push_back(digits[encoded[i] & 0x0F]);
    }
    out = std::move(text);
    return 0;
}

unsigned long DHWrapper::derive_secret(const std::string& peer_hex, std::string& err)
{
    ERR_clear_error();
    EVP_PKEY* own = m_key_pair.get();
    if (!is_ec_key(own)) return failure(err);

    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1)
        return failure(err);

    std::vector<unsigned char> point;
    if (!read_hex_number(peer_hex, point)) {
        err = "Peer public key text holds no hexadecimal digits";
        return UNREPORTED_FAILURE;
    }
    if (point.empty()) {
        err = "Peer public key text is zero, which encodes no point";
        return UNREPORTED_FAILURE;
    }

    // Importing the point runs OpenSSL's point decoder, which refuses points off the curve.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    pkey_ctx_ptr import_ctx = make_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!import_ctx || EVP_PKEY_fromdata_init(import_ctx.get()) != 1) return failure(err);
    EVP_PKEY* peer_raw = nullptr;
    if (EVP_PKEY_fromdata(import_ctx.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        EVP_PKEY_free(peer_raw);
        return failure(err);
    }
    pkey_ptr peer(peer_raw, EVP_PKEY_free);

    std::vector<unsigned char> secret;
    std::vector<uint8_t> key;
    WipeOnExit wipe_key(key);
    if (!dh_internal::derive_key(own, peer.get(), EVP_sha256(), secret, key)) return failure(err);
    m_derived_key = wiped_on_release(std::move(key));
    return 0;
}

namespace dh_internal {

bool derive_key(EVP_PKEY* own, EVP_PKEY* peer, const EVP_MD* md, std::vector<unsigned char>& secret,
                std::vector<uint8_t>& key)
{
    pkey_ctx_ptr derive_ctx = make_ctx(EVP_PKEY_CTX_new(own, nullptr));
    if (!derive_ctx || EVP_PKEY_derive_init(derive_ctx.get()) != 1 || EVP_PKEY_derive_set_peer(derive_ctx.get(), peer) != 1)
        return false;
    size_t secret_length = 0;
    if (EVP_PKEY_derive(derive_ctx.get(), nullptr, &secret_length) != 1) return false;
    // Sized once and never shrunk, so that the wipe covers every byte the derivation may have
    // written, whichever step fails after it.
    secret.assign(secret_length, 0);
    WipeOnExit wipe_secret(secret);
    if (EVP_PKEY_derive(derive_ctx.get(), secret.data(), &secret_length) != 1) return false;

    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    WipeOnExit wipe_digest(digest);
    unsigned int digest_length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md_ctx || EVP_DigestInit_ex(md_ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(md_ctx.get(), secret.data(), secret_length) != 1 ||
        EVP_DigestFinal_ex(md_ctx.get(), digest.data(), &digest_length) != 1)
        return false;
    key.assign(digest.begin(), digest.begin() + digest_length);
    return true;
}

} // namespace dh_internal

std::shared_ptr<std::vector<uint8_t>> DHWrapper::shared_key() { return m_derived_key; }

} // namespace qmx
