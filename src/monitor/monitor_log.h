#pragma once
// Log lines of the monitor that carry outside text (server paths, file names, answers of the
// file server, error texts).
//
// Each value has its control characters escaped ("\x1b"), so that no outside text puts a
// line break or a terminal sequence into a log line, and goes to the logging module as an
// argument, so that braces in it are kept as they are. Messages written with "%s"/"%r" take
// their values already rendered: pass log::repr(x) for a "%r" that quotes a text.
#include <initializer_list>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tilvo::monitor {

// The text with every control character (below 0x20, and 0x7f) written as "\xNN".
std::string clean_text(std::string_view text);

template <class T>
std::string clean(const T& value) {
    return clean_text(log::to_text(value));
}

// Writes a "%s"/"%r" message: the n-th placeholder is replaced by the n-th value, cleaned.
void log_pct(log::Level level, std::string_view format, std::string_view context,
             std::initializer_list<std::string> values,
             bool with_exception = false);

}  // namespace tilvo::monitor
