#include "util/file_info.h"


#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <utf8proc.h>

#include "const/client_const.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/platform.h"

namespace tilvo::util {

namespace pc = path_const;

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdDeleter {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Md = std::unique_ptr<EVP_MD, MdDeleter>;

// A fresh digest context; nullptr when the digest is unknown or cannot start.
MdCtx new_digest(std::string_view name) {
    Md md(EVP_MD_fetch(nullptr, std::string(name).c_str(), nullptr));
    if (!md) return nullptr;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) return nullptr;
    return ctx;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
    return hex_text(out, len);
}

}  // namespace

std::string hex_text(const unsigned char* bytes, std::size_t count) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        hex += HEX[bytes[i] >> 4];
        hex += HEX[bytes[i] & 0x0F];
    }
    return hex;
}

std::string get_checksum(const fs::path& localpath) {
    // An unbuffered stream reading straight into our buffer: one read call per block, as the
    // system call would be.
    std::filebuf file;
    file.pubsetbuf(nullptr, 0);
    if (!file.open(localpath, std::ios::in | std::ios::binary)) return {};
    MdCtx ctx = new_digest(pc::CHECKSUM_DIGEST);
    std::vector<char> buf(pc::CHECKSUM_BUFFER_SIZE);
    bool ok = static_cast<bool>(ctx);
    try {
        while (ok) {
            // A read error throws (a folder, an I/O error): no digest of part of the file.
            const std::streamsize n = file.sgetn(buf.data(), static_cast<std::streamsize>(buf.size()));
            if (n <= 0) break;
            if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    return ok ? hex_digest(ctx.get()) : std::string();
}

std::string copyfileobj2(std::istream& fsrc, std::ostream& fdst, std::size_t length, std::string_view digest) {
    MdCtx ctx = new_digest(digest);
    if (!ctx) throw std::runtime_error(std::string(pc::MSG_UNKNOWN_DIGEST) + ": " + std::string(digest));
    if (length == 0) length = pc::CHECKSUM_BUFFER_SIZE;
    std::vector<char> buf(length);
    for (;;) {
        fsrc.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize n = fsrc.gcount();
        if (fsrc.bad()) throw std::runtime_error(pc::MSG_COPY_READ_FAILED);
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
        fdst.write(buf.data(), n);
        if (!fdst) throw std::runtime_error(pc::MSG_COPY_WRITE_FAILED);
        if (fsrc.eof()) break;
    }
    fdst.flush();
    if (!fdst) throw std::runtime_error(pc::MSG_COPY_WRITE_FAILED);
    return hex_digest(ctx.get());
}

std::string copy_file_checksum(const fs::path& src, const fs::path& dst) {
    std::ifstream in(src, std::ios::binary);
    if (!in) throw_errno("cannot open for reading", src, errno ? errno : ENOENT);
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    if (!out) throw_errno("cannot open for writing", dst, errno ? errno : EACCES);
    std::string digest = copyfileobj2(in, out);
    out.close();
    if (!out) throw std::runtime_error(pc::MSG_COPY_WRITE_FAILED);
    return digest;
}

std::optional<std::string> timestamp_to_str(std::optional<double> tm) {
    if (!tm || *tm == 0 || !std::isfinite(*tm)) return std::nullopt;
    double whole = 0;
    const double frac = std::modf(*tm, &whole);
    auto seconds = static_cast<long long>(whole);
    auto micros = static_cast<long long>(std::nearbyint(frac * 1e6));  // half to even
    if (micros >= 1000000) {
        seconds += 1;
        micros -= 1000000;
    } else if (micros < 0) {
        seconds -= 1;
        micros += 1000000;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!::gmtime_r(&t, &parts)) return std::nullopt;
    char date[64];
    const std::size_t n = std::strftime(date, sizeof date, pc::TIMESTAMP_FORMAT, &parts);
    char full[96];
    std::snprintf(full, sizeof full, "%.*s.%06lld", static_cast<int>(n), date, micros);
    return std::string(full);
}

std::string lower_text(std::string_view text) {
    std::string out;
    lower_text_into(text, out);
    return out;
}

void lower_text_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x80) {  // ASCII fast path
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            ++p, --left;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: the byte stays as it is
            out += static_cast<char>(b);
            ++p, --left;
            continue;
        }
        utf8proc_uint8_t enc[4];
        const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
        out.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(m));
        p += n, left -= n;
    }
}

std::string canonical_path(std::string_view path) {
    utf8proc_uint8_t* composed = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.data()), static_cast<utf8proc_ssize_t>(path.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {  // not valid UTF-8: compare by the lower-cased bytes
        std::free(composed);
        return lower_text(path);
    }
    std::string nfc(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
    std::free(composed);
    return lower_text(nfc);
}

}  // namespace tilvo::util
