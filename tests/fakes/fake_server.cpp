#include "fakes/fake_server.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace fs = std::filesystem;
using nlohmann::json;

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
    if (a.body_file) j["body_file"] = a.body_file->string();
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

    CertFiles files{folder / "cert.pem", folder / "key.pem"};
    FILE* f = std::fopen(files.cert.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "open cert");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(files.key.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "open key");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace tilvo::fakes
