#include "util/json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>

#include "const/util_const.h"
#include "support/json_shapes.h"

using nlohmann::ordered_json;
using tilvo::util::json_dumps;

TEST(UtilJsonDumps, NestedValuesInInsertionOrder) {
    ordered_json j;
    j["status"] = "success";
    j["token"] = 4294967295u;
    j["a"] = ordered_json::array({true, false, nullptr, -3, 1.5, "x"});
    j["nested"] = {{"z", 1}, {"b", ordered_json::object()}};
    EXPECT_EQ(json_dumps(j),
              R"({"status": "success", "token": 4294967295, "a": [true, false, null, -3, 1.5, "x"], )"
              R"("nested": {"z": 1, "b": {}}})");
}

TEST(UtilJsonDumps, EmptyContainersAndScalars) {
    EXPECT_EQ(json_dumps(ordered_json::object()), "{}");
    EXPECT_EQ(json_dumps(ordered_json::array()), "[]");
    EXPECT_EQ(json_dumps(ordered_json(nullptr)), "null");
    EXPECT_EQ(json_dumps(ordered_json(0.1)), "0.1");
    EXPECT_EQ(json_dumps(ordered_json(2.0)), "2.0");
}

TEST(UtilJsonDumps, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},                 // é
        {"\xE2\x82\xAC", R"("\u20ac")"},                    // €
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},          // U+1F600, a surrogate pair
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"a\xFF" "b", R"("a\ufffdb")"},                    // a stray byte
        {"\xC3", R"("\ufffd")"},                            // a cut sequence
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // an encoded surrogate is not UTF-8
        {"caf\xE9.txt", R"("caf\ufffd.txt")"},              // a Latin-1 file name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_dumps(ordered_json(c.in)), c.want) << c.want;
    }
}

TEST(UtilJsonDumps, NonAsciiKeysAreEscapedToo) {
    ordered_json j;
    j["\xC3\xBC" "ber"] = "\xC3\x9F";
    EXPECT_EQ(json_dumps(j), R"({"\u00fcber": "\u00df"})");
}

TEST(UtilJsonDumps, ParsesBackToTheSameValue) {
    ordered_json j = ordered_json::parse(R"({"k": ["\u00e9\ud83d\ude00", {"x": null}], "n": -12.25})");
    EXPECT_EQ(ordered_json::parse(json_dumps(j)), j);
}

namespace {

std::string nested_arrays(int levels, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

TEST(UtilJsonParse, NestingBoundAndNumberRange) {
    using tilvo::util::json_parse;
    using tilvo::util::JsonInputError;
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested_arrays(64), true},
        {nested_arrays(65), false},
        {nested_arrays(10000), false},
        {"{\"cookies\": " + nested_arrays(63, "1") + "}", true},
        {"{\"cookies\": " + nested_arrays(64, "1") + "}", false},
        {R"({"a": {"b": [{"c": []}]}})", true},
        // an unclosed deep text is refused by the depth bound before its end is seen
        {std::string(100000, '['), false},
        {"[1e999999]", false},
        {"[-1e999999]", false},
        {"[1.7976931348623157e308, 5e-324, 1e-999999]", true},
        {"18446744073709551616", true},  // beyond 64 bits: a double, still in range
        {"{not json", false},
        {"", false},
        {"\"\xFF\"", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        const std::string shown = c.text.substr(0, 40);
        if (c.accepted) {
            EXPECT_NO_THROW(json_parse(c.text)) << shown;
        } else {
            EXPECT_THROW(json_parse(c.text), JsonInputError) << shown;
        }
    }
    EXPECT_EQ(json_parse(R"({"z": 1, "a": [true]})").dump(), R"({"z":1,"a":[true]})") << "member order kept";
}

TEST(UtilJsonDumps, WritesWhatTheParserAcceptsAndRefusesDeeper) {
    const std::string deepest = "{\"cookies\": " + nested_arrays(63, "\"x\"") + "}";
    const ordered_json parsed = tilvo::util::json_parse(deepest);
    EXPECT_EQ(ordered_json::parse(json_dumps(parsed)), parsed);

    // Built in code rather than parsed: one level more than the bound, then far more.
    for (int levels : {65, 100000}) {
        ordered_json v = ordered_json::array();
        for (int i = 1; i < levels; ++i) v = ordered_json::array({std::move(v)});
        EXPECT_THROW(json_dumps(v), tilvo::util::JsonDepthError) << levels;
        ordered_json o = ordered_json::object();
        o["k"] = std::move(v);
        EXPECT_THROW(json_dumps(o), tilvo::util::JsonDepthError) << levels;
    }
    ordered_json v = ordered_json::array();
    for (int i = 1; i < 64; ++i) v = ordered_json::array({std::move(v)});
    EXPECT_EQ(json_dumps(v), nested_arrays(64));
}

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The least CPU time of several parses of the text (the least is the least disturbed).
double parse_seconds(const std::string& text) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double t0 = thread_cpu_seconds();
        auto parsed = tilvo::util::json_parse(text);
        const double t = thread_cpu_seconds() - t0;
        EXPECT_FALSE(parsed.is_null());
        best = std::min(best, t);
    }
    return best;
}

std::string object_of_members(int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    return out + "}";
}

}  // namespace

TEST(UtilJsonParse, ObjectsWithMoreThanTheMostMembersAreRefused) {
    using tilvo::util::JsonInputError;
    using tilvo::util::json_parse;
    const int most = tilvo::util_const::MAX_JSON_MEMBERS;
    EXPECT_EQ(json_parse(object_of_members(most)).size(), static_cast<std::size_t>(most));
    EXPECT_THROW(json_parse(object_of_members(most + 1)), JsonInputError);
    // 125,000 members in 1 MiB: refused at the first member too many, not built.
    EXPECT_THROW(json_parse(object_of_members(125000)), JsonInputError);
    // Nested inside another: counted per object, and a sibling starts again from zero.
    const std::string two = "{\"a\": " + object_of_members(most) + ", \"b\": " + object_of_members(most) + "}";
    EXPECT_EQ(json_parse(two)["b"].size(), static_cast<std::size_t>(most));
    EXPECT_THROW(json_parse("[" + object_of_members(10) + ", " + object_of_members(most + 1) + "]"), JsonInputError);
    // Duplicate keys count as members too.
    std::string dup = "{";
    for (int i = 0; i <= most; ++i) dup += (i ? ",\"k\":" : "\"k\":") + std::to_string(i);
    EXPECT_THROW(json_parse(dup + "}"), JsonInputError);
}

TEST(UtilJsonParse, TimeGrowsLinearlyWithTheBodyForEveryShape) {
#ifdef _WIN32
    GTEST_SKIP() << "the thread CPU clock of Windows counts in 15.6 ms steps, too coarse for the small body";
#endif
    using namespace tilvo::test_support;
    for (JsonShape shape : ALL_JSON_SHAPES) {
        const std::string small = json_shape(shape, 256 * 1024);
        const std::string large = json_shape(shape, 1024 * 1024);
        ASSERT_LE(large.size(), 1024u * 1024u) << json_shape_name(shape);
        // A quadratic parse gives 16 here, a linear one 4: a busy machine can push one
        // measurement over the bound, so the best of three rounds counts.
        double ratio = 1e9;
        for (int round = 0; round < 3 && ratio > 6.0; ++round)
            ratio = std::min(ratio, parse_seconds(large) / std::max(parse_seconds(small), 1e-6));
        EXPECT_LE(ratio, 6.0) << json_shape_name(shape);
    }
}
