#include "http_client/body_sink.h"

#include <cstdint>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "support/test_support.h"

namespace tilvo::http_client {
namespace {

std::uintptr_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
#endif
}

std::string read_all(BodySink& sink, std::size_t step) {
    sink.rewind();
    std::string all, piece;
    while (true) {
        sink.read(step, piece);
        if (piece.empty()) return all;
        EXPECT_LE(piece.size(), step);
        all += piece;
    }
}

TEST(HttpSpooledBodySink, StaysInMemoryUpToTheLimitAndSpillsBeyond) {
    const std::string mib = fakes::generated_body(http_client_const::MEGABYTE);
    SpooledBodySink at_limit;
    at_limit.write(mib.substr(0, 1000));
    at_limit.write(mib.substr(1000));
    EXPECT_FALSE(at_limit.spilled());
    EXPECT_EQ(read_all(at_limit, 10240), mib);

    SpooledBodySink beyond;
    beyond.write(mib);
    beyond.write("x");
    EXPECT_TRUE(beyond.spilled());
    beyond.write("yz");
    EXPECT_EQ(read_all(beyond, 10240), mib + "xyz");
    EXPECT_EQ(read_all(beyond, 7), mib + "xyz");  // read again from the start
    beyond.close();
    EXPECT_TRUE(beyond.closed());
    EXPECT_THROW(beyond.write("more"), std::system_error);
    beyond.close();  // idempotent

    SpooledBodySink empty;
    EXPECT_EQ(read_all(empty, 16), "");
}

TEST(HttpFileBodySink, TruncatesWritesBufferedAndReadsBack) {
    test_support::TempDir dir;
    auto path = dir / "body";
    { std::ofstream(path) << "old content that must go"; }
    FileBodySink sink(path);
    const std::string big = fakes::generated_body(700000, "abc");
    sink.write("head-");
    sink.write(big);
    EXPECT_EQ(read_all(sink, 4096), "head-" + big);
    sink.close();
    std::ifstream in(path, std::ios::binary);
    std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, "head-" + big);
    EXPECT_THROW(FileBodySink(dir / "no-such-folder" / "f"), std::system_error);
}

TEST(HttpFileBodySink, KeepsOnePageAlignedBufferAcrossFlushes) {
    test_support::TempDir dir;
    FileBodySink sink(dir / "body");
    EXPECT_EQ(sink.buffer_address(), nullptr);
    // Pieces of libcurl's sizes and odd ones, crossing the buffer's end many times, and pieces
    // larger than the buffer both on an empty and on a partly filled buffer.
    const std::size_t block = http_client_const::SINK_BUFFER_SIZE;
    const std::string body = fakes::generated_body(6 * block + 12345, "sink");
    const std::size_t pieces[] = {16, 16384, 16384 + 7, 1, block + 1, 3, 2 * block, 100000};
    std::size_t at = 0;
    const char* first = nullptr;
    for (std::size_t i = 0; at < body.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], body.size() - at);
        sink.write(std::string_view(body).substr(at, n));
        at += n;
        if (!first) first = sink.buffer_address();
        ASSERT_NE(sink.buffer_address(), nullptr);
        EXPECT_EQ(sink.buffer_address(), first) << "after piece " << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(sink.buffer_address()) % page_size(), 0u);
    }
    EXPECT_EQ(read_all(sink, 65536), body);
    sink.write("tail");  // writing after reading back appends
    EXPECT_EQ(sink.buffer_address(), first);
    EXPECT_EQ(read_all(sink, 65536), body + "tail");
    sink.close();
    EXPECT_EQ(sink.buffer_address(), nullptr);
}

}  // namespace
}  // namespace tilvo::http_client
