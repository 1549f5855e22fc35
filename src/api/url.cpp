#include "api/url.h"

#include "const/api_const.h"

namespace tilvo::api {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~' || c == '/';
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string percent_encode(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string build_url(std::string_view url_template, std::string_view base_url, std::string_view api,
                      std::string_view cfs_path, std::string_view uuid) {
    const std::string encoded = cfs_path.empty() ? std::string() : percent_encode(cfs_path);
    struct Field {
        std::string_view name;
        std::string_view value;
    };
    const Field fields[] = {{"{url}", base_url}, {"{api}", api}, {"{path}", encoded}, {"{uuid}", uuid}};

    // One pass over the template, so a value is never scanned for placeholders itself.
    std::string out;
    std::size_t i = 0;
    while (i < url_template.size()) {
        bool replaced = false;
        if (url_template[i] == '{') {
            for (const Field& f : fields) {
                if (url_template.substr(i, f.name.size()) == f.name) {
                    out.append(f.value);
                    i += f.name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(url_template[i]);
            ++i;
        }
    }
    if (starts_with(out, api_const::HTTP_PREFIX) || starts_with(out, api_const::HTTPS_PREFIX)) {
        return out;
    }
    return api_const::HTTPS_PREFIX + out;
}

}  // namespace tilvo::api
