#pragma once
// A notification service of the tests' own: it owns org.freedesktop.Notifications on the
// session bus while it lives, records every Notify call and answers it, or leaves it
// unanswered while `hang` is set. It runs its connection on a thread of its own.
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tilvo::test_support {

struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::int32_t expire_timeout = 0;
};

class NotificationServer {
public:
    explicit NotificationServer(bool body_markup = false) : body_markup_(body_markup) {
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus for the test server");
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
            throw std::runtime_error("cannot serve org.freedesktop.Notifications");
        }
        loop_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~NotificationServer() {
        stop_ = true;
        loop_.join();
        for (auto* m : unanswered_) sd_bus_message_unref(m);
        sd_bus_flush_close_unref(bus_);
    }

    std::atomic<bool> hang{false};
    // Called with each Notify call on the server's thread; set before any call comes.
    std::function<void(const NotifyCall&)> on_call;

    std::vector<NotifyCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static int on_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        NotifyCall c;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &c.replaces_id, &icon, &summary, &body);
        if (r >= 0) r = sd_bus_message_skip(m, "asa{sv}");
        if (r >= 0) r = sd_bus_message_read(m, "i", &c.expire_timeout);
        if (r < 0) return r;
        c.app_name = app;
        c.icon = icon;
        c.summary = summary;
        c.body = body;
        if (self->on_call) self->on_call(c);
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(c);
        if (self->hang) {
            self->unanswered_.push_back(sd_bus_message_ref(m));
            return 1;
        }
        return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(self->calls_.size()));
    }
    static int on_capabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        if (self->body_markup_) return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
        return sd_bus_reply_method_return(m, "as", 1, "body");
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", on_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    const bool body_markup_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    mutable std::mutex mutex_;
    std::vector<NotifyCall> calls_;
    std::vector<sd_bus_message*> unanswered_;
};

}  // namespace tilvo::test_support
