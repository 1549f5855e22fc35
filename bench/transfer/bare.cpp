// The transfer benchmark's floor: one transfer with bare libcurl, in a process of its own, with
// only the options the transfer needs and the same kind of sink as the service (downloads go
// through one page-aligned 256 KiB buffer written out whenever it is full; uploads are read from
// the file in the pieces libcurl asks for).
//
//   bench_transfer_bare get <url> <out-file> <ca.pem> [receive-buffer-bytes]
//   bench_transfer_bare post <url> <in-file> <ca.pem> [upload-buffer-bytes]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "const/http_client_const.h"

namespace {

constexpr std::size_t SINK = tilvo::http_client_const::SINK_BUFFER_SIZE;

struct Sink {
    int fd = -1;
    char* buffer = nullptr;
    std::size_t used = 0;
    bool failed = false;

    void flush() {
        std::size_t off = 0;
        while (off < used) {
            const ssize_t n = ::write(fd, buffer + off, used - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        used = 0;
    }
};

size_t write_body(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    size_t left = size * nmemb;
    while (left > 0) {
        const std::size_t n = std::min(SINK - sink->used, left);
        std::memcpy(sink->buffer + sink->used, data, n);
        sink->used += n;
        data += n;
        left -= n;
        if (sink->used == SINK) sink->flush();
    }
    return sink->failed ? 0 : size * nmemb;
}

size_t read_upload(char* buffer, size_t size, size_t nitems, void* userdata) {
    const int fd = *static_cast<int*>(userdata);
    while (true) {
        const ssize_t n = ::read(fd, buffer, size * nitems);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

size_t discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "post") != 0)) {
        std::fprintf(stderr, "usage: bench_transfer_bare get|post <url> <file> <ca.pem> [upload-buffer]\n");
        return 2;
    }
    const bool get = argv[1][0] == 'g';
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
    curl_easy_setopt(curl, CURLOPT_CAINFO, argv[4]);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Sink sink;
    int in_fd = -1;
    if (get) {
        sink.fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        void* block = nullptr;
        if (sink.fd < 0 || ::posix_memalign(&block, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), SINK) != 0) {
            std::perror(argv[3]);
            return 1;
        }
        sink.buffer = static_cast<char*>(block);
        if (argc > 5) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, std::atol(argv[5]));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    } else {
        in_fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (in_fd < 0 || ::fstat(in_fd, &st) != 0) {
            std::perror(argv[3]);
            return 1;
        }
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        if (argc > 5) curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, std::atol(argv[5]));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &read_upload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &in_fd);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    }
    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (get) {
        sink.flush();
        if (::close(sink.fd) != 0) sink.failed = true;
    }
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || code != 200 || sink.failed) {
        std::fprintf(stderr, "bench_transfer_bare: %s, status %ld\n", curl_easy_strerror(rc), code);
        return 1;
    }
    return 0;
}
