// Transfer benchmark: downloads and uploads one large file over HTTPS, each transfer a fresh
// process: our client (bench_transfer_client, HTTPClient as the service uses it), the curl
// command-line tool with an equal 256 KiB output buffer (stdbuf on its standard output, which
// goes to the same disk), and bare libcurl with the same kind of sink (bench_transfer_bare) as
// the floor. The server is a process of its own (bench_transfer_server). After one warm-up of
// every client, each run times all three in an order rotated from run to run; medians count.
//
//   bench_transfer [--sweep-upload]
//
// TILVO_BENCH_TRANSFER_MIB sets the file size (default 1024 MiB; a small size gives a quick run),
// TILVO_BENCH_TRANSFER_RUNS the number of runs (default 9, at least 7), TILVO_BENCH_DIR the
// folder for the files (default /tmp). The last line holds the figures:
//   transfer download_ratio_vs_curl=<r> upload_ratio_vs_curl=<r> download_ratio_vs_bare=<r>
//            peak_rss_growth_mib=<m>
//            verified_bytes=<n> all_verified=<0|1>
// where a ratio is the reference's median time over ours (above 1: we are faster) and the growth
// is the largest peak resident growth of our client during a transfer. Every transfer of every
// run is verified whole, outside the timed part: the SHA-256 of each downloaded file against the
// source's, and the SHA-256 that the server computed of each upload body against the same.
// --sweep-upload instead times bare libcurl uploads with upload buffers of 16 KiB to 512 KiB.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "digest.h"

namespace fs = std::filesystem;

namespace {

struct Run {
    double wall = 0;
    double cpu = 0;  // user + system seconds
    std::string out;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv to its end; standard output goes to `stdout_file` when given, else is captured.
Run run(const std::vector<std::string>& argv, const std::string& stdout_file = {}) {
    int pipe_fd[2];
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const double t0 = now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        int out = pipe_fd[1];
        if (!stdout_file.empty()) out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(out, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fd[1]);
    Run r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.wall = now() - t0;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Server {
public:
    Server(const std::string& binary, const fs::path& file, const fs::path& cert) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(p[1], 1);
            ::execl(binary.c_str(), binary.c_str(), file.c_str(), cert.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        out_ = ::fdopen(p[0], "r");
        port_ = expect("port");
    }
    ~Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(out_);
    }
    int port() const { return static_cast<int>(port_); }
    // The next report of the server, which must be of `kind`; returns its number (and in
    // `digest`, when given, the hash that follows it).
    unsigned long long expect(const char* kind, std::string* digest = nullptr) {
        char line[256];
        if (!std::fgets(line, sizeof line, out_)) throw std::runtime_error("the server stopped");
        const std::size_t k = std::strlen(kind);
        if (std::strncmp(line, kind, k) != 0 || line[k] != ' ') throw std::runtime_error(std::string("server: ") + line);
        char* end = nullptr;
        const unsigned long long n = std::strtoull(line + k + 1, &end, 10);
        if (digest) {
            std::string rest = end ? end : "";
            while (!rest.empty() && (rest.front() == ' ')) rest.erase(rest.begin());
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
            *digest = rest;
        }
        return n;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    unsigned long long port_ = 0;
};

// SHA-256 of a file, lower-case hex.
std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::string out = bench_transfer::digest_hex(md);
    EVP_MD_CTX_free(md);
    return out;
}

long growth_kib(const Run& r) {
    const auto p = r.out.find("rss_growth_kib ");
    return p == std::string::npos ? 0 : std::strtol(r.out.c_str() + p + 15, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    const bool sweep = argc > 1 && std::strcmp(argv[1], "--sweep-upload") == 0;
    const char* mib_env = std::getenv("TILVO_BENCH_TRANSFER_MIB");
    const char* runs_env = std::getenv("TILVO_BENCH_TRANSFER_RUNS");
    const char* dir_env = std::getenv("TILVO_BENCH_DIR");
    const unsigned long long mib = mib_env ? std::max(1ULL, std::strtoull(mib_env, nullptr, 10)) : 1024;
    const int runs = std::max(7, runs_env ? std::atoi(runs_env) : 9);
    const unsigned long long size = mib * 1024 * 1024;
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();

    std::string tmpl = (fs::path(dir_env && *dir_env ? dir_env : "/tmp") / "tilvo-bench-transfer-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror(tmpl.c_str());
        return 2;
    }
    const fs::path dir = tmpl;
    const fs::path source = dir / "source.bin";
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
        for (unsigned long long i = 0; i < mib; ++i) {
            block[i % block.size()] ^= static_cast<char>(i);  // no two MiB alike
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    int rc = 0;
    try {
        const fs::path ca = dir / "ca.pem";
        Server server((bin / "bench_transfer_server").string(), source, ca);
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/file";
        const std::string sink_arg = "-o" + std::to_string(256 * 1024);
        const fs::path out = dir / "out.bin";
        const std::string source_hash = file_sha256(source);
        unsigned long long verified = 0;
        int transfers = 0;

        if (sweep) {
            const std::vector<long> sizes = {16384, 32768, 65536, 131072, 262144, 524288};
            std::vector<std::vector<double>> times(sizes.size()), cpu(sizes.size());
            for (int r = -1; r < runs; ++r) {
                for (std::size_t k = 0; k < sizes.size(); ++k) {
                    const std::size_t i = (k + static_cast<std::size_t>(std::max(r, 0))) % sizes.size();
                    Run u = run({(bin / "bench_transfer_bare").string(), "post", url, source.string(), ca.string(),
                                 std::to_string(sizes[i])});
                    std::string digest;
                    if (server.expect("upload", &digest) != size || digest != source_hash) {
                        throw std::runtime_error("upload not received whole");
                    }
                    if (r >= 0) {
                        times[i].push_back(u.wall);
                        cpu[i].push_back(u.cpu);
                    }
                }
            }
            std::printf("size: %llu MiB, runs: %d (after one warm-up), bare libcurl uploads over HTTPS\n", mib, runs);
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                const double m = median(times[i]);
                std::printf("upload_buffer=%ld KiB median %.3f s (%.0f MiB/s) cpu %.3f s\n", sizes[i] / 1024, m,
                            static_cast<double>(mib) / m, median(cpu[i]));
            }
        } else {
            enum Client { OURS, CURL, BARE };
            const char* names[] = {"ours", "curl", "bare"};
            auto download = [&](int c) {
                Run r;
                if (c == OURS) {
                    r = run({(bin / "bench_transfer_client").string(), "get", url, out.string(), ca.string()});
                } else if (c == CURL) {
                    r = run({"stdbuf", sink_arg, "curl", "-s", "-S", "--fail", "--cacert", ca.string(), url}, out.string());
                } else {
                    r = run({(bin / "bench_transfer_bare").string(), "get", url, out.string(), ca.string()});
                }
                if (server.expect("download") != size || fs::file_size(out) != size) {
                    throw std::runtime_error(std::string("short download by ") + names[c]);
                }
                if (file_sha256(out) != source_hash) throw std::runtime_error(std::string("wrong bytes from ") + names[c]);
                verified += size;
                ++transfers;
                return r;
            };
            auto upload = [&](int c) {
                Run r;
                if (c == OURS) {
                    r = run({(bin / "bench_transfer_client").string(), "post", url, source.string(), ca.string()});
                } else if (c == CURL) {
                    r = run({"curl", "-s", "-S", "--fail", "--cacert", ca.string(), "-X", "POST", "-T", source.string(),
                             "-o", "/dev/null", url});
                } else {
                    r = run({(bin / "bench_transfer_bare").string(), "post", url, source.string(), ca.string()});
                }
                std::string digest;
                if (server.expect("upload", &digest) != size || digest != source_hash) {
                    throw std::runtime_error(std::string("upload not received whole from ") + names[c]);
                }
                verified += size;
                ++transfers;
                return r;
            };

            // Warm-up: every client once each way.
            long growth = 0;
            for (int c = 0; c < 3; ++c) {
                Run d = download(c);
                if (c == OURS) growth = std::max(growth, growth_kib(d));
                fs::remove(out);
                Run u = upload(c);
                if (c == OURS) growth = std::max(growth, growth_kib(u));
            }
            std::vector<double> down[3], up[3], down_cpu[3], up_cpu[3];
            for (int r = 0; r < runs; ++r) {
                for (int k = 0; k < 3; ++k) {
                    const int c = (k + r) % 3;
                    Run d = download(c);
                    fs::remove(out);
                    down[c].push_back(d.wall);
                    down_cpu[c].push_back(d.cpu);
                    if (c == OURS) growth = std::max(growth, growth_kib(d));
                }
                for (int k = 0; k < 3; ++k) {
                    const int c = (k + r + 1) % 3;
                    Run u = upload(c);
                    up[c].push_back(u.wall);
                    up_cpu[c].push_back(u.cpu);
                    if (c == OURS) growth = std::max(growth, growth_kib(u));
                }
            }
            const double m = static_cast<double>(mib);
            std::printf("size: %llu MiB over HTTPS, runs: %d rotated (after one warm-up), medians of wall time "
                        "and of the client's CPU time\n", mib, runs);
            for (int c = 0; c < 3; ++c) {
                std::printf("download %s: %.3f s (%.0f MiB/s) cpu %.3f s   upload %s: %.3f s (%.0f MiB/s) cpu %.3f s\n",
                            names[c], median(down[c]), m / median(down[c]), median(down_cpu[c]), names[c],
                            median(up[c]), m / median(up[c]), median(up_cpu[c]));
            }
            std::printf("verified: %d transfers, every byte hashed at the sink (downloads) and the server (uploads)\n",
                        transfers);
            std::printf("transfer download_ratio_vs_curl=%.2f upload_ratio_vs_curl=%.2f download_ratio_vs_bare=%.2f "
                        "peak_rss_growth_mib=%.1f verified_bytes=%llu all_verified=1\n",
                        median(down[CURL]) / median(down[OURS]), median(up[CURL]) / median(up[OURS]),
                        median(down[BARE]) / median(down[OURS]), static_cast<double>(growth) / 1024.0, verified);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_transfer failed: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
