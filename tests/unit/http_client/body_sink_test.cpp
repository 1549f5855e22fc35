#include "http_client/body_sink.h"

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "support/test_support.h"

namespace tilvo::http_client {
namespace {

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

}  // namespace
}  // namespace tilvo::http_client
