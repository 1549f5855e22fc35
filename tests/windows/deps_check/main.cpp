// Calls into every library of the Windows prefix and checks the answers; prints one line per
// library and, when all of them work, "deps_check: all libraries work".
// Arguments: a CA certificate, and a server certificate issued by it for 127.0.0.1 with its key:
// libcurl then fetches a gzip-compressed body over TLS from a cpp-httplib server in this
// process, trusting that CA only.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pcre2.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void report(const char* library, bool ok, const std::string& detail) {
    std::printf("%s: %s %s\n", library, ok ? "ok" : "FAILED", detail.c_str());
    if (!ok) ++failures;
}

void check_openssl() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const char text[] = "abc";
    bool ok = EVP_Digest(text, 3, digest, &size, EVP_sha224(), nullptr) == 1;
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    ok = ok && hex == "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
    unsigned char random[16] = {};
    ok = ok && RAND_bytes(random, sizeof random) == 1;
    // AES-256-GCM, as the secrets at rest use it: a round trip with its tag.
    unsigned char key[32] = {1}, iv[12] = {2}, out[16], back[16], tag[16];
    int n = 0;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    ok = ok && EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(enc, out, &n, random, sizeof random) == 1 &&
         EVP_EncryptFinal_ex(enc, out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    ok = ok && EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
         EVP_DecryptUpdate(dec, back, &n, out, sizeof out) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) == 1 &&
         EVP_DecryptFinal_ex(dec, back + n, &n) == 1 && std::equal(back, back + 16, random);
    EVP_CIPHER_CTX_free(dec);
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    ok = ok && tls != nullptr;
    SSL_CTX_free(tls);
    report("openssl", ok, fmt::format("{} sha224(abc)={}", OpenSSL_version(OPENSSL_VERSION), hex));
}

void check_curl() {
    bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* handle = curl_easy_init();
    ok = ok && handle != nullptr;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string ssl = info->ssl_version ? info->ssl_version : "";
    bool https = false;
    for (const char* const* p = info->protocols; *p; ++p) https = https || std::string(*p) == "https";
    ok = ok && ssl.rfind("OpenSSL/", 0) == 0 && (info->features & CURL_VERSION_SSL) &&
         (info->features & CURL_VERSION_LIBZ) && https;
    // No built-in CA file or folder: the service names its own, or asks for the system's store.
    const std::string cafile = info->cainfo ? info->cainfo : "", capath = info->capath ? info->capath : "";
    ok = ok && cafile.empty() && capath.empty();
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
    curl_easy_cleanup(handle);
    report("curl", ok, fmt::format("libcurl {} ssl={} libz={} https={}", info->version, ssl,
                                   info->libz_version ? info->libz_version : "none", https));
}

void check_sqlite() {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(":memory:", &db) == SQLITE_OK;
    std::string answer;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "SELECT 6 * 7, sqlite_compileoption_used('MAX_VARIABLE_NUMBER=250000')",
                                  -1, &stmt, nullptr) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) answer = fmt::format("{} {}", sqlite3_column_int(stmt, 0), sqlite3_column_int(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ok = ok && answer == "42 1" && sqlite3_threadsafe() == 1;
    report("sqlite", ok, fmt::format("{} answer={}", sqlite3_libversion(), answer));
}

void check_pcre2() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(^(\d+)-(\w+)$)"), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    bool ok = re != nullptr;
    std::string group;
    if (re) {
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(re, nullptr);
        const std::string subject = "2026-no\xc3\xabl";
        if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr) == 3) {
            PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
            group = subject.substr(v[4], v[5] - v[4]);
        }
        pcre2_match_data_free(data);
        pcre2_code_free(re);
    }
    ok = ok && group == "no\xc3\xabl";
    report("pcre2", ok, fmt::format("{}.{} group={}", PCRE2_MAJOR, PCRE2_MINOR, group));
}

void check_utf8proc() {
    utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>("e\xcc\x81"));
    const bool ok = nfc && std::string(reinterpret_cast<char*>(nfc)) == "\xc3\xa9";
    std::free(nfc);
    report("utf8proc", ok, fmt::format("{} NFC(e+U+0301)=U+00E9", utf8proc_version()));
}

void check_zlib_fmt_json_httplib() {
    const std::string text(1000, 'x');
    std::vector<Bytef> packed(compressBound(text.size()));
    uLongf packed_size = packed.size();
    std::string back(text.size(), '\0');
    uLongf back_size = back.size();
    bool ok = compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size()) == Z_OK &&
              uncompress(reinterpret_cast<Bytef*>(back.data()), &back_size, packed.data(), packed_size) == Z_OK &&
              back == text && packed_size < 100;
    report("zlib", ok, fmt::format("{} 1000 bytes -> {}", zlibVersion(), packed_size));
    const std::string formatted = fmt::format("{:>5}|{:.2f}", 42, 3.14159);
    report("fmt", formatted == "   42|3.14", formatted);
    const auto json = nlohmann::json::parse(R"({"name":"caf\u00e9","n":[1,2]})");
    const std::string dumped = json.dump();
    report("nlohmann-json", dumped == "{\"n\":[1,2],\"name\":\"caf\xc3\xa9\"}", dumped);
    httplib::Headers headers{{"Accept-Encoding", "gzip"}};
    report("cpp-httplib", httplib::detail::can_compress_content_type("text/plain") && headers.size() == 1,
           CPPHTTPLIB_VERSION);
}

size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One GET with the options the service's transfers use; returns the curl code.
CURLcode fetch(const std::string& url, const char* ca_file, std::string& body, curl_off_t& wire_size) {
    CURL* handle = curl_easy_init();
    if (!handle) return CURLE_FAILED_INIT;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &wire_size);
    curl_easy_cleanup(handle);
    return code;
}

void check_tls_transfer(const char* ca_file, const char* cert_file, const char* key_file) {
    httplib::SSLServer server(cert_file, key_file);
    const std::string text(20000, 'a');
    server.Get("/text", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
    const int port = server.is_valid() ? server.bind_to_any_port("127.0.0.1") : -1;
    if (port <= 0) {
        report("tls", false, "the server could not start");
        return;
    }
    std::thread listener([&] { server.listen_after_bind(); });
    const std::string url = fmt::format("https://127.0.0.1:{}/text", port);
    std::string body, untrusted_body;
    curl_off_t wire = 0, untrusted_wire = 0;
    const CURLcode trusted = fetch(url, ca_file, body, wire);
    // Without the CA the same server must be refused: nothing is trusted by default.
    const CURLcode untrusted = fetch(url, nullptr, untrusted_body, untrusted_wire);
    server.stop();
    listener.join();
    const bool ok = trusted == CURLE_OK && body == text && wire > 0 && wire < 1000 &&
                    untrusted == CURLE_PEER_FAILED_VERIFICATION && untrusted_body.empty();
    report("tls", ok, fmt::format("trusted CA: {} ({} bytes from {} on the wire); no CA: {}",
                                  curl_easy_strerror(trusted), body.size(), wire, curl_easy_strerror(untrusted)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: deps_check CA-CERT SERVER-CERT SERVER-KEY\n");
        return 2;
    }
    check_openssl();
    check_curl();
    check_sqlite();
    check_pcre2();
    check_utf8proc();
    check_zlib_fmt_json_httplib();
    check_tls_transfer(argv[1], argv[2], argv[3]);
    if (failures != 0) {
        std::printf("deps_check: %d libraries failed\n", failures);
        return 1;
    }
    std::printf("deps_check: all libraries work\n");
    return 0;
}
