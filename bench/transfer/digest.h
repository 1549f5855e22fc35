#pragma once
// The SHA-256 digests by which the transfer benchmark checks every byte: lower-case hex.
#include <openssl/evp.h>

#include <string>

namespace bench_transfer {

inline std::string digest_hex(EVP_MD_CTX* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, digest, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace bench_transfer
