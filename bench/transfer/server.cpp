// The transfer benchmark's HTTPS server, run as its own process so that no client shares its
// address space or its cores' time with it:
//
//   bench_transfer_server <file> <cert-out.pem>
//
// It makes a fresh P-256 key and a self-signed certificate for 127.0.0.1 (written to
// <cert-out.pem>, for the clients to trust), listens on a free loopback port, prints
// "port <n>", and then serves every connection on a thread of its own, one request each:
// GET streams <file>; POST or PUT reads the body (Content-Length, answering
// "Expect: 100-continue") and drops it after hashing it. After each transfer it prints
// "download <bytes>" or "upload <bytes> <sha-256 of the body>" on standard output. It runs until
// it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "digest.h"

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
std::mutex g_out;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_transfer_server: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

void report(const char* kind, unsigned long long bytes, const std::string& digest = {}) {
    std::lock_guard lock(g_out);
    if (digest.empty()) {
        std::printf("%s %llu\n", kind, bytes);
    } else {
        std::printf("%s %llu %s\n", kind, bytes, digest.c_str());
    }
    std::fflush(stdout);
}


// A self-signed certificate for 127.0.0.1 with a fresh P-256 key.
SSL_CTX* make_context(const char* cert_out) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) die("key generation failed");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!ext) die("certificate extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256())) die("certificate signing failed");
    FILE* f = std::fopen(cert_out, "w");
    if (!f || !PEM_write_X509(f, cert)) die("cannot write the certificate");
    std::fclose(f);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_text(SSL* ssl, const std::string& s) { return write_all(ssl, s.data(), s.size()); }

void serve(SSL_CTX* ctx, int fd, const std::string& file) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::vector<char> buf(CHUNK);
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf.data(), 16384);
        if (n <= 0) break;
        head.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (end != std::string::npos) {
        const std::size_t body_start = end + 4;
        std::string lower = head.substr(0, body_start);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.rfind("get ", 0) == 0) {
            const int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (f >= 0 && ::fstat(f, &st) == 0 &&
                write_text(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                                    "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) {
                unsigned long long sent = 0;
                while (true) {
                    const ssize_t n = ::pread(f, buf.data(), buf.size(), static_cast<off_t>(sent));
                    if (n <= 0 || !write_all(ssl, buf.data(), static_cast<std::size_t>(n))) break;
                    sent += static_cast<unsigned long long>(n);
                }
                report("download", sent);
            }
            if (f >= 0) ::close(f);
        } else {
            unsigned long long length = 0;
            if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
                length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
            }
            bool ok = true;
            if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
                ok = write_text(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            // Every byte received is hashed, so that the benchmark can check the whole body.
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            EVP_DigestUpdate(md, head.data() + body_start, head.size() - body_start);
            unsigned long long got = head.size() - body_start;
            while (ok && got < length) {
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
                got += static_cast<unsigned long long>(n);
            }
            const std::string digest = bench_transfer::digest_hex(md);
            EVP_MD_CTX_free(md);
            if (ok) {
                report("upload", got, digest);
                write_text(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_transfer_server <file> <cert-out.pem>\n");
        return 2;
    }
    const std::string file = argv[1];
    SSL_CTX* ctx = make_context(argv[2]);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("cannot listen");
    }
    report("port", ntohs(addr.sin_port));
    while (true) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([ctx, c, &file] {
            serve(ctx, c, file);
            ::close(c);
        }).detach();
    }
}
