#include "systray/systray_linux.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "const/client_const.h"
#include "const/systray_const.h"
#include "log/log.h"
#include "platform/linux/bus_handles.h"

namespace tilvo::systray {

namespace stc = systray_const;
namespace fs = std::filesystem;
using client_const::APP_NAME;
using client_const::CTX_SYSTRAY;
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

namespace {

// The bound of one bus exchange is a real-time limit on waiting for another process, like
// a socket time-out, so it is measured on the monotonic clock.
Deadline deadline_from_now() { return SteadyClock::now() + std::chrono::milliseconds(stc::NOTIFY_TIMEOUT_MS); }

std::uint64_t usec_left(Deadline deadline) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()) + 1;
}

std::string errno_text(int r) { return std::system_category().message(r < 0 ? -r : r); }

using platform::Bus;

using platform::Message;

// The outcome of one method call: its reply, or why there is none.
struct Answer {
    Message reply;
    std::string error_name;  // the D-Bus error of an error answer
    std::string reason;      // why there is no reply
    bool broken = false;     // the connection itself failed

    bool ok() const { return reply != nullptr; }
    // The bus says nobody owns the name and nothing can be started for it.
    bool service_unknown() const {
        return error_name == SD_BUS_ERROR_SERVICE_UNKNOWN || error_name == SD_BUS_ERROR_NAME_HAS_NO_OWNER;
    }
};

Answer failed(int r, bool broken) {
    Answer a;
    a.reason = errno_text(r);
    a.broken = broken;
    return a;
}

struct Pending {
    bool done = false;
    Answer answer;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        pending->answer.error_name = (e && e->name) ? e->name : "";
        pending->answer.reason = (e && e->message) ? e->message : pending->answer.error_name;
    } else {
        pending->answer.reply.reset(sd_bus_message_ref(m));
    }
    return 0;
}

// Sends the call and runs the connection (finishing its set-up if need be) until the answer
// comes or the deadline passes. A late answer is discarded with the slot.
Answer exchange(sd_bus* bus, sd_bus_message* call, Deadline deadline) {
    Pending pending;
    const std::uint64_t left = usec_left(deadline);
    if (left == 0) {
        pending.answer.reason = stc::ERR_TIMED_OUT;
        return std::move(pending.answer);
    }
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_async(bus, &slot, call, on_reply, &pending, left);
    if (r < 0) return failed(r, true);
    while (!pending.done) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            pending.answer = failed(r, true);
            break;
        }
        if (r > 0) continue;
        const std::uint64_t wait = usec_left(deadline);
        if (wait == 0) {
            pending.answer.reason = stc::ERR_TIMED_OUT;
            break;
        }
        r = sd_bus_wait(bus, wait);
        if (r < 0 && r != -EINTR) {
            pending.answer = failed(r, true);
            break;
        }
    }
    sd_bus_slot_unref(slot);
    return std::move(pending.answer);
}

// A method call of `member`; `append` adds its arguments and returns sd-bus's result.
template <typename Append>
Answer call(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* member,
            Deadline deadline, Append&& append) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, dest, path, iface, member);
    if (r < 0) return failed(r, true);
    Message m(raw);
    r = append(m.get());
    if (r < 0) return failed(r, false);
    return exchange(bus, m.get(), deadline);
}

int no_arguments(sd_bus_message*) { return 0; }

// Whether the string array that the reply carries holds `wanted`.
bool reply_lists(sd_bus_message* reply, const char* wanted) {
    char** items = nullptr;
    if (sd_bus_message_read_strv(reply, &items) < 0 || !items) return false;
    bool found = false;
    for (char** p = items; *p; ++p) {
        if (std::strcmp(*p, wanted) == 0) found = true;
        std::free(*p);
    }
    std::free(items);
    return found;
}

std::string file_uri(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = stc::FILE_URI_PREFIX;
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string desktop_icon(const fs::path& exe) {
    std::error_code ec;
    const fs::path icon = exe.parent_path().parent_path() / stc::ICON_INSTALL_PATH;
    if (!exe.empty() && fs::is_regular_file(icon, ec)) return file_uri(fs::absolute(icon, ec).lexically_normal());
    return stc::ICON_NAME;
}

std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

DesktopTray::DesktopTray(std::string icon) : icon_(std::move(icon)) {}

DesktopTray::DesktopTray() {
    std::error_code ec;
    icon_ = desktop_icon(fs::read_symlink("/proc/self/exe", ec));
}

DesktopTray::~DesktopTray() { disconnect(); }

void DesktopTray::start() {
    const Deadline deadline = deadline_from_now();
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_user(&raw);
    if (r < 0) {
        log::info(log::pct(stc::LOG_NO_SESSION_BUS, {errno_text(r)}), CTX_SYSTRAY);
        return;
    }
    Bus bus(raw);
    // Is the service running, or can the bus start it? Neither question starts it.
    Answer owner = call(bus.get(), stc::BUS_NAME, stc::BUS_PATH, stc::BUS_INTERFACE, stc::BUS_NAME_HAS_OWNER, deadline,
                        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", stc::NOTIFICATIONS_NAME); });
    if (!owner.ok()) {
        log::info(log::pct(stc::LOG_NO_SESSION_BUS, {owner.reason}), CTX_SYSTRAY);
        return;
    }
    int running = 0;
    if (sd_bus_message_read(owner.reply.get(), "b", &running) >= 0 && running) return;
    Answer activatable = call(bus.get(), stc::BUS_NAME, stc::BUS_PATH, stc::BUS_INTERFACE, stc::BUS_LIST_ACTIVATABLE,
                              deadline, no_arguments);
    if (activatable.ok() && reply_lists(activatable.reply.get(), stc::NOTIFICATIONS_NAME)) return;
    log::info(stc::LOG_NO_NOTIFICATION_SERVICE, CTX_SYSTRAY);
}

bool DesktopTray::connect() {
    if (bus_ && sd_bus_is_open(bus_) > 0) return true;
    disconnect();
    // No bus (any more): the notice is dropped, as start said.
    return sd_bus_open_user(&bus_) >= 0;
}

void DesktopTray::disconnect() {
    if (bus_) sd_bus_close_unref(bus_);
    bus_ = nullptr;
    body_markup_.reset();
}

void DesktopTray::show_popup(const std::string& title, const std::string& message) {
    const Deadline deadline = deadline_from_now();
    if (!connect()) return;
    auto fail = [this](const Answer& a, const char* method) {
        if (a.broken) disconnect();
        return PopupError(log::pct(stc::ERR_SHOW_POPUP, {stc::NOTIFICATIONS_INTERFACE, method, a.reason}));
    };
    if (!body_markup_) {
        Answer caps = call(bus_, stc::NOTIFICATIONS_NAME, stc::NOTIFICATIONS_PATH, stc::NOTIFICATIONS_INTERFACE,
                           stc::CAPABILITIES_METHOD, deadline, no_arguments);
        if (caps.service_unknown()) return;
        if (!caps.ok()) throw fail(caps, stc::CAPABILITIES_METHOD);
        body_markup_ = reply_lists(caps.reply.get(), stc::CAPABILITY_BODY_MARKUP);
    }
    // The summary is plain text; the body is markup for a service that says so.
    const std::string body = *body_markup_ ? escape_markup(message) : message;
    Answer sent = call(bus_, stc::NOTIFICATIONS_NAME, stc::NOTIFICATIONS_PATH, stc::NOTIFICATIONS_INTERFACE,
                       stc::NOTIFY_METHOD, deadline, [&](sd_bus_message* m) {
                           return sd_bus_message_append(m, "susssasa{sv}i", APP_NAME, std::uint32_t{0},
                                                        icon_.c_str(), title.c_str(), body.c_str(), 0, 0,
                                                        std::int32_t{stc::NOTIFY_EXPIRE_DEFAULT});
                       });
    if (sent.service_unknown()) {
        body_markup_.reset();  // another service may come, with other capabilities
        return;
    }
    if (!sent.ok()) throw fail(sent, stc::NOTIFY_METHOD);
}

}  // namespace tilvo::systray
