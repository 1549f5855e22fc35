// Transfer benchmark: downloads and uploads one large file (1 GiB unless TILVO_BENCH_TRANSFER_MIB
// says otherwise) through HTTPClient and through the curl command-line tool, against the same
// small local server, in the same run. The last line holds the figures:
//   transfer download_ratio_vs_curl=<curl time / our time> upload_ratio_vs_curl=<...>
//            peak_rss_growth_mib=<peak resident growth during our transfers>
// Each transfer runs TILVO_BENCH_TRANSFER_ROUNDS times (default 3), alternating with curl; the
// best time of each side counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client/curl_adapter.h"
#include "http_client/http_client.h"

namespace fs = std::filesystem;
using tilvo::http_client::HTTPClient;

namespace {

// ---- a bare HTTP/1.1 server: GET streams the file with sendfile, POST/PUT reads and drops ----

class BareServer {
public:
    explicit BareServer(fs::path file) : file_(std::move(file)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~BareServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::uint64_t last_upload_size() const { return last_upload_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::thread([this, c] { serve(c); ::close(c); }).detach();
        }
    }

    static bool send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int c) {
        std::string head;
        char buf[8192];
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::string rest = head.substr(end + 4);
        head.resize(end + 2);
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (head.rfind("GET ", 0) == 0) {
            int f = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            ::fstat(f, &st);
            if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                                 "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")) {
                ::close(f);
                return;
            }
            off_t off = 0;
            while (off < st.st_size) {
                ssize_t n = ::sendfile(c, f, &off, static_cast<std::size_t>(st.st_size - off));
                if (n <= 0) break;
            }
            ::close(f);
            return;
        }
        std::uint64_t length = 0;
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
            length = std::strtoull(lower.c_str() + p + 17, nullptr, 10);
        }
        if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
            if (!send_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
        std::uint64_t got = rest.size();
        std::vector<char> sink(256 * 1024);
        while (got < length) {
            ssize_t n = ::recv(c, sink.data(), sink.size(), 0);
            if (n <= 0) return;
            got += static_cast<std::uint64_t>(n);
        }
        last_upload_ = got;
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }

    fs::path file_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> last_upload_{0};
    std::thread thread_;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the curl command-line tool and returns its wall time.
double run_curl(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"curl", "-s", "-S", "--fail"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    double t0 = now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp("curl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double t = now() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return t;
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main() {
    const char* mib_env = std::getenv("TILVO_BENCH_TRANSFER_MIB");
    const char* rounds_env = std::getenv("TILVO_BENCH_TRANSFER_ROUNDS");
    const std::uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
    const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
    const std::uint64_t size = mib * 1024 * 1024;

    char tmpl[] = "/tmp/tilvo-bench-transfer-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::path source = dir / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::string block(1024 * 1024, '\0');
        std::uint32_t x = 2463534242u;
        for (auto& ch : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            ch = static_cast<char>(x);
        }
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    int rc = 0;
    try {
        tilvo::http_client::global_init();
        BareServer server(source);
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
        HTTPClient client(tilvo::http_client::OAuth2("bench-token"));
        const fs::path ours_out = dir / "ours.bin";
        const fs::path curl_out = dir / "curl.bin";

        double best_ours_down = 1e30, best_curl_down = 1e30, best_ours_up = 1e30, best_curl_up = 1e30;
        long peak_growth_kib = 0;
        for (int round = 0; round < rounds; ++round) {
            best_curl_down = std::min(best_curl_down, run_curl({"-o", curl_out.string(), url}));
            fs::remove(curl_out);

            reset_peak_rss();
            const long rss_before = status_kib("VmRSS:");
            double t0 = now();
            auto r = client.get(url, {.headers = {{"User-Agent", "bench"}}, .download_to_path = ours_out});
            best_ours_down = std::min(best_ours_down, now() - t0);
            if (r->status_code() != 200 || fs::file_size(ours_out) != size) throw std::runtime_error("bad download");
            r.reset();
            fs::remove(ours_out);

            t0 = now();
            auto up = std::make_shared<tilvo::http_client::UploadFile>(source);
            auto u = client.post(url, up, {.headers = {{"User-Agent", "bench"}}, .stream = true});
            best_ours_up = std::min(best_ours_up, now() - t0);
            if (u->status_code() != 200 || server.last_upload_size() != size) throw std::runtime_error("bad upload");
            peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - rss_before);

            best_curl_up = std::min(best_curl_up, run_curl({"-X", "POST", "-T", source.string(), "-o", "/dev/null", url}));
            if (server.last_upload_size() != size) throw std::runtime_error("bad curl upload");
        }
        const double mib_d = static_cast<double>(mib);
        std::printf("size: %llu MiB, rounds: %d\n", static_cast<unsigned long long>(mib), rounds);
        std::printf("download: ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", best_ours_down,
                    mib_d / best_ours_down, best_curl_down, mib_d / best_curl_down);
        std::printf("upload:   ours %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", best_ours_up,
                    mib_d / best_ours_up, best_curl_up, mib_d / best_curl_up);
        std::printf("transfer download_ratio_vs_curl=%.2f upload_ratio_vs_curl=%.2f peak_rss_growth_mib=%.1f\n",
                    best_curl_down / best_ours_down, best_curl_up / best_ours_up,
                    static_cast<double>(peak_growth_kib) / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_transfer failed: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
