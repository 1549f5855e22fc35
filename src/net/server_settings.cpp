#include "platform/thread.h"
#include "net/server_settings.h"

#include <cmath>

#include "api/api.h"
#include "const/client_const.h"
#include "db/db.h"
#include "log/log.h"
#include "report/sentry_service.h"
#include "util/host.h"
#include "util/json.h"
#include "util/timer.h"

namespace tilvo::net {

using client_const::CTX_SERVER_SETTINGS;

ServerSettings::ServerSettings(report::SentryService* reporter)
    : reporter_(reporter ? *reporter : report::sentry()) {}

ServerSettings::~ServerSettings() { stop(); }

void ServerSettings::_update_sentry_sample_rate(const nlohmann::ordered_json& server_settings,
                                                report::SentryService& reporter) {
    if (!server_settings.is_object()) return;
    const auto it = server_settings.find(net_const::KEY_SENTRY_SAMPLE_RATE);
    if (it == server_settings.end()) return;
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 || it->get<double>() > 1) {
        std::string shown = util::json_dumps(*it);
        if (shown.size() > net_const::BAD_VALUE_MAX_CHARS) shown = shown.substr(0, net_const::BAD_VALUE_MAX_CHARS) + "...";
        log::warn(log::pct(net_const::MSG_BAD_SAMPLE_RATE, {shown}), CTX_SERVER_SETTINGS);
        return;
    }
    reporter.update_sample_rate(it->get<double>(), report_const::REASON_CONFIG_UPDATE);
}

void ServerSettings::run() {
    std::vector<db::UserRow> rows;
    try {
        rows = db::get_all_cfs_user_identities();
    } catch (...) {
        arm();
        throw;
    }
    for (const db::UserRow& row : rows) {
        try {
            auto client = api::get_pelnor_obj(row.username, row.fs_url);
            if (auto settings = client->get_server_settings()) _update_sentry_sample_rate(*settings, reporter_);
            reporter_.update_user_info(row.username, util::get_pelnor_domain(row.fs_url));
        } catch (const std::exception& e) {
            log::exception(log::pct(net_const::MSG_SETTINGS_ERROR, {e.what()}), CTX_SERVER_SETTINGS);
        }
    }
    arm();
}

void ServerSettings::arm() {
    std::weak_ptr<ServerSettings> self = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    timer_ = util::OneShotTimer::start(APPLY_SETTINGS_INTERVAL, [self] {
        platform::set_thread_name(net_const::SETTINGS_THREAD_NAME);
        if (auto settings = self.lock()) settings->run();
    });
}

void ServerSettings::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    if (timer_) timer_->cancel();
}

std::shared_ptr<util::OneShotTimer> ServerSettings::next_timer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timer_;
}

}  // namespace tilvo::net
