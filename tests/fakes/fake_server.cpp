#include "fakes/fake_server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifndef TILVO_FAKES_DIR
#error "TILVO_FAKES_DIR must name the tests/fakes folder"
#endif

namespace tilvo::fakes {

namespace fs = std::filesystem;
using nlohmann::json;

std::string server_path(const fs::path& file) {
#ifdef _WIN32
    // Wine's own call names the host file behind a Windows path (Z:\ is the host's /).
    using ToHost = char*(__cdecl*)(const wchar_t*);
    const auto proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (!proc) throw std::runtime_error("the fake file server runs on the host: these tests need Wine");
    const auto to_host = reinterpret_cast<ToHost>(reinterpret_cast<void*>(proc));
    char* host = to_host(fs::absolute(file).c_str());
    if (!host) throw std::runtime_error("no host path for " + file.string());
    std::string out(host);
    ::HeapFree(::GetProcessHeap(), 0, host);
    return out;
#else
    return file.string();
#endif
}

namespace {

std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    if (text.empty()) return {};
    std::string out(3 * text.size() / 4 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64 from the fake server");
    std::size_t pad = 0;
    if (text.size() >= 1 && text[text.size() - 1] == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

json answer_json(const Answer& a) {
    json j = json::object();
    j["status"] = a.status;
    if (a.reason) j["reason"] = *a.reason;
    json headers = json::array();
    for (const auto& [k, v] : a.headers) headers.push_back({k, v});
    j["headers"] = headers;
    if (a.body) j["body_b64"] = base64(*a.body);
    if (a.body_file) j["body_file"] = server_path(*a.body_file);
    if (a.body_size) j["body_size"] = *a.body_size;
    if (a.body_pattern) j["body_pattern"] = *a.body_pattern;
    if (a.gzip) j["gzip"] = true;
    if (!a.content_length) j["content_length"] = false;
    if (a.delay > 0) j["delay"] = a.delay;
    if (a.redirects > 0) j["redirects"] = a.redirects;
    if (a.redirect_to) j["redirect_to"] = *a.redirect_to;
    if (a.drop) j["drop"] = true;
    if (a.drop_after) j["drop_after"] = *a.drop_after;
    return j;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    std::string n = lower(name);
    for (const auto& [k, v] : headers) {
        if (lower(k) == n) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(const std::string& name) const {
    std::vector<std::string> out;
    std::string n = lower(name);
    for (const auto& [k, v] : headers) {
        if (lower(k) == n) out.push_back(v);
    }
    return out;
}

#ifdef _WIN32

// One connection to the launcher per fake: the launcher starts it, answers with its ports and
// stops it on "STOP" (answering "STOPPED" once it has ended) or when the connection closes.
FakeFileServer::FakeFileServer(ServerOptions options) {
    const char* launcher = std::getenv("TILVO_FAKE_LAUNCHER");
    if (!launcher || !*launcher) {
        throw std::runtime_error("TILVO_FAKE_LAUNCHER is not set: scripts/test-windows starts the launcher");
    }
    json request = json::object();
    if (options.tls_cert && options.tls_key) {
        tls_ = true;
        request["tls_cert"] = server_path(*options.tls_cert);
        request["tls_key"] = server_path(*options.tls_key);
    }
    launcher_ = test_support::connect_loopback(std::atoi(launcher));
    if (launcher_ == test_support::NO_SOCKET) {
        throw std::runtime_error("the fake server launcher on port " + std::string(launcher) + " does not answer");
    }
    const std::string line = test_support::send_all(launcher_, request.dump() + "\n")
                                 ? test_support::read_line(launcher_)
                                 : std::string();
    if (std::sscanf(line.c_str(), "PORT %d CONTROL %d", &port_, &control_port_) != 2) {
        test_support::close_socket(launcher_);
        throw std::runtime_error("fake file server did not start: '" + line + "'");
    }
}

FakeFileServer::~FakeFileServer() {
    if (test_support::send_all(launcher_, "STOP\n")) test_support::read_line(launcher_);
    test_support::close_socket(launcher_);
}

#else

FakeFileServer::FakeFileServer(ServerOptions options) {
    std::string script = std::string(TILVO_FAKES_DIR) + "/fake_file_server.py";
    std::vector<std::string> args = {"python3", script, "--host", "127.0.0.1", "--port", "0", "--control-port", "0"};
    if (options.tls_cert && options.tls_key) {
        tls_ = true;
        args.insert(args.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key", options.tls_key->string()});
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    std::vector<char*> argv;  // built before fork: the child only calls async-signal-safe functions
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch = 0;
    while (true) {
        pollfd p{out[0], POLLIN, 0};
        int r = ::poll(&p, 1, 20000);
        if (r <= 0) break;
        ssize_t n = ::read(out[0], &ch, 1);
        if (n <= 0 || ch == '\n') break;
        line += ch;
    }
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "PORT %d CONTROL %d", &port_, &control_port_) != 2) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("fake file server did not start: '" + line + "'");
    }
}

FakeFileServer::~FakeFileServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

#endif

std::string FakeFileServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeFileServer::url(const std::string& path) const { return base_url() + path; }

std::string FakeFileServer::control(const std::string& method, const std::string& what, const std::string& body) const {
    httplib::Client client("127.0.0.1", control_port_);
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    std::string path = "/__fake__/" + what;
    auto res = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    if (!res) throw std::runtime_error("fake server control call failed: " + what);
    if (res->status != 200) throw std::runtime_error("fake server control call refused: " + res->body);
    return res->body;
}

void FakeFileServer::route(const Route& r) {
    Answer a;
    a.status = r.status;
    a.reason = r.reason;
    a.headers = r.headers;
    a.body = r.body;
    a.body_file = r.body_file;
    a.body_size = r.body_size;
    a.body_pattern = r.body_pattern;
    a.gzip = r.gzip;
    a.content_length = r.content_length;
    a.delay = r.delay;
    a.redirects = r.redirects;
    a.redirect_to = r.redirect_to;
    a.drop = r.drop;
    a.drop_after = r.drop_after;
    json j = answer_json(a);
    j["method"] = r.method;
    j["path"] = r.path;
    if (r.body_contains) j["body_contains"] = *r.body_contains;
    if (!r.responses.empty()) {
        json list = json::array();
        for (const auto& x : r.responses) list.push_back(answer_json(x));
        j["responses"] = list;
    }
    control("POST", "routes", j.dump());
}

std::vector<RecordedRequest> FakeFileServer::requests() const {
    json j = json::parse(control("GET", "requests", ""));
    std::vector<RecordedRequest> out;
    for (const auto& r : j.at("requests")) {
        RecordedRequest rec;
        rec.method = r.at("method").get<std::string>();
        rec.target = r.at("target").get<std::string>();
        rec.path = r.at("path").get<std::string>();
        rec.query = r.at("query").get<std::string>();
        rec.version = r.at("version").get<std::string>();
        for (const auto& h : r.at("headers")) rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        rec.body_size = r.at("body_size").get<std::uint64_t>();
        rec.body_sha224 = r.at("body_sha224").get<std::string>();
        if (!r.at("body_b64").is_null()) rec.body = unbase64(r.at("body_b64").get<std::string>());
        rec.time = r.at("time").get<double>();
        rec.tls = r.at("tls").get<bool>();
        rec.listener = r.at("listener").get<std::string>();
        out.push_back(std::move(rec));
    }
    return out;
}

std::vector<RecordedRequest> FakeFileServer::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        if (r.path == path) out.push_back(std::move(r));
    }
    return out;
}

void FakeFileServer::clear_requests() { control("POST", "clear-requests", "{}"); }

void FakeFileServer::reset() { control("POST", "reset", "{}"); }

std::string generated_body(std::uint64_t size, const std::string& pattern) {
    std::string out;
    out.resize(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
    return out;
}

std::string sha224_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha224(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

CertFiles make_self_signed_cert(const fs::path& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EC key generation failed");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
    };
    for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("certificate extension failed");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("certificate signing failed");

    // PEM through memory: a FILE* handed to OpenSSL must come from its own C library.
    BIO* cert_pem = BIO_new(BIO_s_mem());
    BIO* key_pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_pem, cert);
    PEM_write_bio_PrivateKey(key_pem, key, nullptr, nullptr, 0, nullptr, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
    CertFiles files{folder / "cert.pem", folder / "key.pem"};
    const std::pair<BIO*, const fs::path*> outputs[] = {{cert_pem, &files.cert}, {key_pem, &files.key}};
    for (const auto& [bio, file] : outputs) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out.write(data, size);
        BIO_free(bio);
        if (!out.flush()) throw std::runtime_error("cannot write " + file->string());
    }
    return files;
}

}  // namespace tilvo::fakes
