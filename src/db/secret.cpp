#include "db/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "const/db_const.h"

namespace tilvo::db {

namespace dc = tilvo::db_const;

std::string reveal(SecretProtector& protector, std::string_view stored) {
    if (!protector.is_protected(stored)) return std::string(stored);
    return protector.unprotect(stored);
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) throw SecretError(dc::ERR_SECRET_MALFORMED);
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw SecretError(dc::ERR_SECRET_MALFORMED);
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw SecretError(dc::ERR_RANDOM);
    }
    return out;
}

namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Ctx new_ctx() {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw SecretError(dc::ERR_SECRET_CRYPTO);
    return ctx;
}

// The plain text, or nothing when the key does not authenticate the value.
bool decrypt_with(const std::string& key, std::string_view nonce, std::string_view cipher, std::string_view tag,
                  std::string& plain) {
    const std::string_view aad = dc::PROTECTED_PREFIX;
    Ctx ctx = new_ctx();
    int len = 0;
    plain.assign(cipher.size(), '\0');
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    if (!cipher.empty() &&
        EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(cipher), static_cast<int>(cipher.size())) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    std::string tag_copy(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_copy.size()), tag_copy.data()) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    int fin = 0;
    unsigned char dummy[16];
    return EVP_DecryptFinal_ex(ctx.get(), dummy, &fin) == 1;
}

}  // namespace

AesGcmProtector::AesGcmProtector(std::vector<std::string> keys) : keys_(std::move(keys)) {
    if (keys_.empty()) throw SecretError(dc::ERR_SECRET_CRYPTO);
    for (const auto& k : keys_) {
        if (k.size() != dc::KEY_BYTES) throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
}

std::string AesGcmProtector::protect(std::string_view plain) {
    const std::string_view aad = dc::PROTECTED_PREFIX;
    const std::string& key = keys_.front();
    std::string nonce = random_bytes(dc::NONCE_BYTES);
    std::string cipher(plain.size(), '\0');
    std::string tag(dc::TAG_BYTES, '\0');
    Ctx ctx = new_ctx();
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), u8(cipher), &len, u8(plain), static_cast<int>(plain.size())) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    int fin = 0;
    unsigned char dummy[16];
    if (EVP_EncryptFinal_ex(ctx.get(), dummy, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
        throw SecretError(dc::ERR_SECRET_CRYPTO);
    }
    return std::string(dc::PROTECTED_PREFIX) + base64_encode(nonce + cipher + tag);
}

bool AesGcmProtector::is_protected(std::string_view stored) const {
    return stored.starts_with(dc::PROTECTED_PREFIX);
}

std::string AesGcmProtector::unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    std::string raw = base64_decode(stored.substr(std::string_view(dc::PROTECTED_PREFIX).size()));
    if (raw.size() < dc::NONCE_BYTES + dc::TAG_BYTES) throw SecretError(dc::ERR_SECRET_MALFORMED);
    std::string_view all(raw);
    std::string_view nonce = all.substr(0, dc::NONCE_BYTES);
    std::string_view tag = all.substr(all.size() - dc::TAG_BYTES);
    std::string_view cipher = all.substr(dc::NONCE_BYTES, all.size() - dc::NONCE_BYTES - dc::TAG_BYTES);
    std::string plain;
    for (const auto& key : keys_) {
        if (decrypt_with(key, nonce, cipher, tag, plain)) return plain;
    }
    throw SecretError(dc::ERR_SECRET_TAMPERED);
}

}  // namespace tilvo::db
