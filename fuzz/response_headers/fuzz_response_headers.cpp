// The header collection of the HTTP client: the header lines of a response chain, as libcurl
// hands them over one line at a time (line end included), into the CaseInsensitiveDict of
// HeaderCallback, then read as the file-server client reads it (Set-Cookie masked for the log).
//
// Beyond "no crash": the dictionary agrees with a plain model (one entry per lower-cased name,
// the last value wins, first-seen order, surrounding white space dropped), and copies, erasure
// and the masking keep it consistent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http_client/case_insensitive_dict.h"
#include "http_client/http_client.h"

namespace {

using tilvo::http_client::CaseInsensitiveDict;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

std::string_view strip(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The expected contents: lower-cased name -> (name as last written, value), and first-seen order.
struct Model {
    std::map<std::string, std::pair<std::string, std::string>> entries;
    std::vector<std::string> order;

    void collect(std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = line.substr(0, colon);
        const std::string key = ascii_lower(name);
        if (!entries.count(key)) order.push_back(key);
        entries[key] = {std::string(name), std::string(strip(line.substr(colon + 1)))};
    }
};

void check_equal(const CaseInsensitiveDict& dict, const Model& model) {
    FUZZ_CHECK(dict.size() == model.order.size());
    std::size_t i = 0;
    for (const auto& [name, value] : dict) {
        FUZZ_CHECK(i < model.order.size());
        const auto& expected = model.entries.at(model.order[i]);
        FUZZ_CHECK(name == expected.first);
        FUZZ_CHECK(value == expected.second);
        FUZZ_CHECK(dict.get(ascii_lower(name)) == value);
        ++i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tilvo::fuzz::as_text(data, size);
    tilvo::http_client::HeaderCallback callback;
    Model model;
    std::size_t start = 0;
    while (start < input.size()) {
        auto end = input.find('\n', start);
        end = end == std::string_view::npos ? input.size() : end + 1;
        const auto line = input.substr(start, end - start);
        callback.collect(line);
        model.collect(line);
        start = end;
    }
    const CaseInsensitiveDict& headers = callback.headers;
    check_equal(headers, model);

    const CaseInsensitiveDict copy = headers.copy();
    FUZZ_CHECK(copy == headers);
    FUZZ_CHECK(copy.lower_items().size() == headers.size());
    FUZZ_CHECK(copy.to_string().size() >= 2);

    // The log view masks the cookies and credentials of a copy, leaving the response as it was.
    CaseInsensitiveDict shown = headers.copy();
    for (const char* name : {"Set-Cookie", "Authorization"}) {
        if (shown.contains(name)) shown.set(name, "********");
    }
    FUZZ_CHECK(shown.size() == headers.size());
    if (const auto cookie = headers.get("set-cookie")) {
        FUZZ_CHECK(shown.get("SET-COOKIE") == std::string("********"));
        FUZZ_CHECK(model.entries.at("set-cookie").second == *cookie);
    }

    // Erasing every other entry keeps the rest findable and in order.
    CaseInsensitiveDict thinned = headers.copy();
    Model rest = model;
    for (std::size_t i = 0; i < model.order.size(); i += 2) {
        FUZZ_CHECK(thinned.erase(model.order[i]));
        FUZZ_CHECK(!thinned.contains(model.order[i]));
        rest.entries.erase(model.order[i]);
    }
    rest.order.clear();
    for (std::size_t i = 1; i < model.order.size(); i += 2) rest.order.push_back(model.order[i]);
    check_equal(thinned, rest);
    return 0;
}
