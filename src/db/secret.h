#pragma once
// Secrets at rest: the access token and the cookie value are stored protected and read back
// plain. The protect/unprotect pair is a platform seam; on Linux it is AES-256-GCM with a
// key kept in the Secret Service or in a key file (key_store.h).
#include "log/log.h"
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tilvo::db {

// A protected value that cannot be read back (failed authentication, malformed), a key that
// cannot be made or loaded, or a failure of the crypto library.
class SecretError : public std::runtime_error, public log::Traced {
public:
    using std::runtime_error::runtime_error;
};

class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    // The stored form of a plain value.
    virtual std::string protect(std::string_view plain) = 0;
    // True when a stored value is in protected form (anything else is a plain value that an
    // earlier version wrote).
    virtual bool is_protected(std::string_view stored) const = 0;
    // The plain value of a protected one. Throws SecretError when it fails authentication.
    virtual std::string unprotect(std::string_view stored) = 0;
};

// Stored value to plain value: protected values are unprotected, plain ones come back as
// they are.
std::string reveal(SecretProtector& protector, std::string_view stored);

// AES-256-GCM with a fresh random 96-bit nonce per value, stored as text:
// "tv1:" + base64(nonce | ciphertext | tag), with the prefix as associated data.
class AesGcmProtector : public SecretProtector {
public:
    // keys: 32-byte keys; the first protects, each is tried in turn when unprotecting.
    explicit AesGcmProtector(std::vector<std::string> keys);

    std::string protect(std::string_view plain) override;
    bool is_protected(std::string_view stored) const override;
    std::string unprotect(std::string_view stored) override;

private:
    std::vector<std::string> keys_;
};

// Standard base64 with padding. base64_decode throws SecretError on malformed input.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);
// Bytes from the system's cryptographic random source. Throws SecretError.
std::string random_bytes(std::size_t n);

}  // namespace tilvo::db
