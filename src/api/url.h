#pragma once
// REST URLs of the file server: percent-encoding of server paths and template filling.
#include <string>
#include <string_view>

namespace tilvo::api {

// UTF-8 bytes of a server path with every byte except ASCII letters, digits and "_.-~/"
// written as "%XX" (upper-case hex digits).
std::string percent_encode(std::string_view path);

// Fills a URL template of api_const ("{url}", "{api}", "{path}", "{uuid}") with the base URL
// (unchanged, a trailing "/" included), the API segment, the percent-encoded server path and
// the device id; a result without "http://" or "https://" in front gets "https://".
// The values are inserted as they are: braces inside them are not read as placeholders.
std::string build_url(std::string_view url_template, std::string_view base_url, std::string_view api,
                      std::string_view cfs_path, std::string_view uuid);

}  // namespace tilvo::api
