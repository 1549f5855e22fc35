#pragma once
// The parts of an error event: secret masking of its texts, the frames of the logging call,
// the chain of nested exceptions, and the preparation that the store protocol asks of a client
// (event id, time stamp, level, platform, client name and version).
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tilvo::report {

using Json = nlohmann::ordered_json;

// The text with every secret replaced by report_const::SECRET_MASK: the value of an
// "access_token" query parameter (as the logs mask it), and the value after "access_token",
// "lock_token", "oauth_token", "refresh_token" or "password" followed by "=" or ":" (quoted or
// not, in a query, a header, a JSON text or a map's text form), the rest of a "Cookie:" or
// "Set-Cookie:" line, and a "cookies" value (a JSON object or one text).
std::string mask_secrets(std::string_view text);

// Return addresses of the calling thread's stack, innermost first, starting at `from` (a return
// address of the caller, from __builtin_return_address(0)), so that neither this function nor
// its caller is among them whatever frames the build adds (a sanitizer's interceptor, say).
// When `from` is not found: without this function's frame and the `skip` frames above it.
std::vector<void*> capture_stack(void* from, int skip);

// One frame: "function" (demangled, "<unknown>" without a symbol), "module" (the file name of
// the program or library holding the address, "<unknown>" without one) and
// "instruction_addr" (the address's offset in that module, "0x..." hex, for offline lookup).
Json sentry_frame(void* address);
// {"frames": [...]} of the addresses in the order given.
Json sentry_stacktrace(const std::vector<void*>& addresses);
// The frames of the logging call: `take` frames of `stack` (innermost first, as captured),
// turned so that the outermost comes first.
Json logging_call_stacktrace(const std::vector<void*>& stack, int take);
// The same for the stack an exception recorded when it was made (log::Traced): its own
// constructors left out, so the innermost frame is the function that threw.
Json throw_site_stacktrace(const std::vector<void*>& stack, int take);

// The exception's type name, "std::_Nested_exception<T>" given as T.
std::string exception_type_name(std::exception_ptr ep);

// The chain of `ep` and its nested causes (std::nested_exception), the logged one first, at most
// report_const::MAX_EXCEPTION_CHAIN entries: each {"type", "value", "stacktrace"} with the value
// masked; the stack trace is where the exception was thrown for the service's own exceptions
// (log::Traced), else `first_stacktrace` (where it was logged).
Json sentry_exception_chain(std::exception_ptr ep, const Json& first_stacktrace);

// A random version-4 UUID as 32 lower-case hex digits.
std::string new_event_id();
// "2026-12-24T10:48:54.123456Z" of wall-clock seconds.
std::string iso_timestamp(double when);

// The fields a client adds before handing an event to its transport, in front of the event's
// own members: "event_id", "timestamp" (the process clock), "level", "platform" and "sdk".
Json prepare_event(const Json& event, std::string_view level);

}  // namespace tilvo::report
