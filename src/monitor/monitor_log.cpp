#include "monitor/monitor_log.h"

#include <cstdio>

namespace tilvo::monitor {

std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof(buf), "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void log_pct(log::Level level, std::string_view format, std::string_view context,
             std::initializer_list<std::string> values,
             bool with_exception) {
    // The format becomes a brace format: literal braces doubled, each "%s"/"%r" a positional
    // argument; "%%" is one "%".
    std::string brace_format;
    brace_format.reserve(format.size() + 8);
    std::size_t n = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '{' || c == '}') {
            brace_format += c;
            brace_format += c;
        } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            brace_format += '%';
            ++i;
        } else if (c == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'r') &&
                   n < values.size()) {
            brace_format += '{';
            brace_format += std::to_string(n++);
            brace_format += '}';
            ++i;
        } else {
            brace_format += c;
        }
    }
    log::FormatArgs args;
    for (const auto& v : values) args.positional.push_back(clean_text(v));
    log::write(level, brace_format, context, args, with_exception);
}

}  // namespace tilvo::monitor
