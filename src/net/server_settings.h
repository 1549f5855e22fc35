#pragma once
// Server settings refresh: fetches every stored user's server settings, applies the error
// report sample rate they carry and tells the error reporter the user and the domain.
//
// Start-up makes one object with std::make_shared and calls run() once; each pass arms a
// one-shot timer (util::OneShotTimer, a detached thread) that runs the next pass
// APPLY_SETTINGS_INTERVAL seconds after its end, so passes never overlap. The timer holds the
// object weakly: once its owners let it go, the chain ends. Holds no state besides that timer.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "const/net_const.h"

namespace tilvo::report {
class SentryService;
}
namespace tilvo::util {
class OneShotTimer;
}

namespace tilvo::net {

class ServerSettings : public std::enable_shared_from_this<ServerSettings> {
public:
    static constexpr double APPLY_SETTINGS_INTERVAL = net_const::APPLY_SETTINGS_INTERVAL;

    // `reporter` nullptr: the process's error reporter (report::sentry()).
    explicit ServerSettings(report::SentryService* reporter = nullptr);
    ~ServerSettings();

    // One pass; at its end, also after every failure, the next pass is armed.
    void run();
    // No further pass: cancels the armed timer (the chain ends).
    void stop();

    // Passes "sentrySampleRate" of the map to the reporter's update_sample_rate with the reason
    // "config update". A map without it changes nothing; a value that is not a number from 0 to
    // 1 changes nothing and is logged as one warning naming the value.
    static void _update_sentry_sample_rate(const nlohmann::ordered_json& server_settings,
                                           report::SentryService& reporter);

    // Tests: the timer of the next pass, if armed.
    std::shared_ptr<util::OneShotTimer> next_timer() const;

private:
    void arm();

    report::SentryService& reporter_;
    mutable std::mutex mutex_;  // guards timer_ and stopped_
    std::shared_ptr<util::OneShotTimer> timer_;
    bool stopped_ = false;
};

}  // namespace tilvo::net
