#include "notify/notify.h"

#include <algorithm>
#include <chrono>

#include "const/client_const.h"
#include "const/notify_const.h"
#include "log/log.h"

namespace tilvo::notify {

namespace nc = tilvo::notify_const;
using tilvo::client_const::APP_NAME;
using tilvo::client_const::CTX_NOTIFY;

void put(int cmd, std::optional<Data> data) {
    if (cmd == nc::CMD_MESSAGE || cmd == nc::CMD_APP_STARTED) {
        queue().push(Entry{cmd, data ? std::move(data) : Data{}});
    } else if (cmd == nc::CMD_QUIT) {
        queue().push(Entry{cmd, std::nullopt});
    } else {
        log::warn(log::pct(nc::LOG_INVALID_COMMAND, {log::to_text(cmd)}), CTX_NOTIFY);
    }
}

std::string fill_template(const std::string& tmpl,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
    std::string out;
    out.reserve(tmpl.size());
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl.compare(i, 2, "%(") == 0) {
            const std::size_t close = tmpl.find(')', i + 2);
            if (close != std::string::npos && close + 1 < tmpl.size() && tmpl[close + 1] == 's') {
                const std::string name = tmpl.substr(i + 2, close - i - 2);
                const auto it = std::find_if(values.begin(), values.end(),
                                             [&](const auto& nv) { return nv.first == name; });
                if (it != values.end()) {
                    out += it->second ? *it->second : std::string("None");
                    i = close + 2;
                    continue;
                }
            }
        }
        out.push_back(tmpl[i]);
        ++i;
    }
    return out;
}

void send_message(int status, const std::string& filename, const std::optional<std::string>& store,
                  const std::optional<std::string>& subtitle, const NamedValues& extra) {
    const auto entry = nc::MSG_DICT.find(status);
    if (entry == nc::MSG_DICT.end()) {
        log::error(log::pct(nc::LOG_INVALID_STATUS, {log::to_text(status), filename}), CTX_NOTIFY);
        return;
    }
    const std::string store_name = (store && !store->empty()) ? *store : std::string(nc::DEFAULT_STORE);
    std::vector<std::pair<std::string, std::optional<std::string>>> values = {
        {nc::VAL_FILENAME, filename},
        {nc::VAL_STORE, store_name},
        {nc::VAL_SUBTITLE, subtitle},
    };
    for (const auto& [name, value] : extra) values.emplace_back(name, value);

    const std::string message = fill_template(entry->second.message, values);
    const std::string title = fill_template(entry->second.title, values);
    put(nc::CMD_MESSAGE, Data{{nc::CMD_MESSAGE_MSG, message}, {nc::CMD_MESSAGE_TITLE, title}});
}

Notify::Notify(PopupTarget& systray_obj, double timeout_seconds)
    : systray_obj_(systray_obj), timeout_seconds_(timeout_seconds) {}

void Notify::show_popup(const std::string& title, const std::string& message) {
    systray_obj_.show_popup(title, message);
}

void Notify::run() {
    auto entry = queue().pop(std::chrono::duration<double>(timeout_seconds_));
    if (!entry) return;
    log::info(nc::LOG_CMD_DATA, CTX_NOTIFY, entry->cmd, data_text(entry->data));

    const Data data = entry->data.value_or(Data{});
    if (entry->cmd == nc::CMD_MESSAGE) {
        const auto message = find(data, nc::CMD_MESSAGE_MSG);
        if (!message) {
            log::error(log::pct(nc::LOG_MESSAGE_NOT_SPECIFIED, {log::to_text(entry->cmd)}), CTX_NOTIFY);
            return;
        }
        const std::string title = find(data, nc::CMD_MESSAGE_TITLE).value_or(APP_NAME);
        show_popup(title, *message);
    } else if (entry->cmd == nc::CMD_APP_STARTED) {
        const std::string title = log::pct(find(data, nc::CMD_MESSAGE_TITLE).value_or(""), {APP_NAME});
        const std::string message = log::pct(find(data, nc::CMD_MESSAGE_MSG).value_or(""), {APP_NAME});
        show_popup(title, message);
        if (on_app_started_shown_) on_app_started_shown_();
    }
}

}  // namespace tilvo::notify
