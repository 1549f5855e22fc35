// The transfer benchmark's client for our side: one transfer through HTTPClient in a process
// of its own, as the service makes it (a download to a file, or a streamed file upload).
//
//   bench_transfer_client get <url> <out-file> <ca.pem>
//   bench_transfer_client post <url> <in-file> <ca.pem>
//
// Trusts <ca.pem> in place of the system's authorities and prints "rss_growth_kib <n>": the
// peak resident size during the transfer less the resident size just before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "http_client/curl_adapter.h"
#include "http_client/http_client.h"

namespace fs = std::filesystem;
namespace hc = tilvo::http_client;

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "post") != 0)) {
        std::fprintf(stderr, "usage: bench_transfer_client get|post <url> <file> <ca.pem>\n");
        return 2;
    }
    const std::string url = argv[2];
    const fs::path file = argv[3];
    const std::string ca = argv[4];
    try {
        hc::global_init();
        hc::CurlAdapter::set_handle_hook_for_tests([ca](CURL* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str()); });
        hc::HTTPClient client(hc::OAuth2("bench-token"));
        std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size := current
        const long before = status_kib("VmRSS:");
        std::shared_ptr<hc::Response> r;
        if (argv[1][0] == 'g') {
            r = client.get(url, {.headers = {{"User-Agent", "bench"}}, .download_to_path = file});
        } else {
            auto up = std::make_shared<hc::UploadFile>(file);
            r = client.post(url, up, {.headers = {{"User-Agent", "bench"}}, .stream = true});
        }
        if (r->status_code() != 200) {
            std::fprintf(stderr, "bench_transfer_client: status %ld\n", static_cast<long>(r->status_code()));
            return 1;
        }
        r.reset();
        std::printf("rss_growth_kib %ld\n", status_kib("VmHWM:") - before);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_transfer_client: %s\n", e.what());
        return 1;
    }
    return 0;
}
