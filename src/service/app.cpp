#include "service/app.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "const/client_const.h"
#include "const/const.h"
#include "const/notify_const.h"
#include "const/service_const.h"
#include "db/db.h"
#include "http_client/curl_adapter.h"
#include "log/log.h"
#include "monitor/cleanup.h"
#include "monitor/monitor.h"
#include "monitor/tilvo_file_store.h"
#include "net/server_settings.h"
#include "net/tracking.h"
#include "notify/notify.h"
#include "platform/process.h"
#include "report/sentry_service.h"
#include "service/client.h"
#include "service/engine.h"
#include "service/http_server.h"
#include "systray/systray.h"
#include "util/config.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/timer.h"

namespace tilvo::service {

namespace sc = service_const;
using client_const::CTX_CLIENT;

namespace {

// Text on the process's own standard error, past the redirection of std::cerr.
void tell_stderr(const std::string& text) {
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
}

std::string py_tuple(const std::vector<std::string>& items) {
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += log::repr(items[i]);
    }
    return out + ")";
}

}  // namespace

void setup_env() {
    db::create();
    db::alter();
    // Edits finished during the last run never enter the monitor; the open ones are resumed.
    (void)monitor::cleanup();
}

void post_install() {
    const platform::SystemDescription system = platform::describe_system();
    log::info(log::pct(sc::BANNER_START, {consts::get_version_display()}), CTX_CLIENT);
    log::info(log::pct(sc::BANNER_SERVER, {std::string(sc::SERVER_COMPONENT) + " " + sc::SERVER_COMPONENT_VERSION}),
              CTX_CLIENT);
    log::info(log::pct(sc::BANNER_DB, {SQLITE_VERSION, sqlite3_libversion()}), CTX_CLIENT);
    log::info(log::pct(sc::BANNER_DIST, {py_tuple(system.dist)}), CTX_CLIENT);
    log::info(log::pct(sc::BANNER_UNAME, {py_tuple(system.uname)}), CTX_CLIENT);
    log::info(log::pct(sc::BANNER_PLATFORM, {system.platform}), CTX_CLIENT);
    if (util::is_done_installation()) {
        const auto& entry = notify_const::MSG_DICT.at(notify_const::MSG_APP_STARTED);
        notify::put(notify_const::CMD_APP_STARTED, notify::Data{{notify_const::CMD_MESSAGE_TITLE, entry.title},
                                                                {notify_const::CMD_MESSAGE_MSG, entry.message}});
    }
}

SslFiles get_ssl_cert_and_key() {
    if (util::get_local_config().text(sc::CONFIG_SSL) != std::optional<std::string>("true")) return {};
    const auto dir = util::get_config_dir();
    return SslFiles{(dir / client_const::CERT_FNAME).string(), (dir / client_const::PRIVATE_KEY_FNAME).string(),
                    (dir / client_const::CERT_CHAIN_FNAME).string()};
}

ServerConfig get_server_config(const std::optional<std::string>& ssl_certificate,
                               const std::optional<std::string>& ssl_private_key,
                               const std::optional<std::string>& ssl_certificate_chain) {
    ServerConfig config;
    config.host = client_const::HOST;
    config.port = client_const::PORT;
    if (ssl_certificate && ssl_private_key) {
        config.ssl_certificate = ssl_certificate;
        config.ssl_private_key = ssl_private_key;
        config.ssl_certificate_chain = ssl_certificate_chain;
    }
    return config;
}

namespace {

int serve(int argc, char** argv) {
    util::bound_allocator_caches();
    platform::ignore_broken_pipes();
    // A stop from the console (Windows) ends the process at once, as a forced terminate does.
    platform::on_console_stop([] {
        log::error(sc::LOG_CONSOLE_STOP, CTX_CLIENT);
        std::_Exit(0);
    });
    util::limit_allocator_arenas();  // before any thread starts
    util::set_process_args(argc, argv);
    util::get_local_config();  // a malformed config.txt stops start-up here
    http_client::global_init();

    // 1-3: the database and the sweep, the registry built from it, and the monitor, whose
    // network monitor thread runs from here on. The monitor's destructor stops that thread on
    // every way out of this function (it is not a background thread).
    setup_env();
    auto filestore = std::make_shared<monitor::TilvoFileStore>();
    db::release_memory();  // what loading every row left behind
    util::release_free_memory();
    auto monitor_loop = std::make_shared<monitor::Monitor>(filestore);
    auto stop_network_monitor = [&monitor_loop] {
        monitor_loop->net_monitor().stop();
        monitor_loop->net_monitor().join();
    };

    // 4-9: the monitor task, tray, notifier and their tasks. The engine goes before the
    // monitor, so its tasks have ended when the monitor is destroyed.
    Engine engine;
    engine.add_periodic("monitor", client_const::MONITOR_FREQUENCY, [monitor_loop] { monitor_loop->run(); });
    // The tray's Quit (Windows) runs the quit check and names the documents it would leave.
    std::shared_ptr<systray::Tray> tray = systray::make_systray([] { return monitor::cleanup(); });
    auto notifier = std::make_shared<notify::Notify>(*tray);
    systray::SystrayPlugin tray_plugin(tray);
    engine.subscribe(tray_plugin.name(), tray_plugin.priority(), [&tray_plugin] { tray_plugin.start(); },
                     [&tray_plugin] { tray_plugin.stop(); });
    engine.add_periodic("notify", client_const::MONITOR_FREQUENCY, [notifier] { notifier->run(); });

    // 6, 10-12: device tracking (periodic, and once shortly after start), then the first
    // server settings pass, which arms its own later passes.
    auto tracking = std::make_shared<net::Tracking>();
    engine.add_periodic("tracking", client_const::DEVICE_TRACKING_FREQUENCY, [tracking] { tracking->run(); });
    util::OneShotTimer::start(client_const::INITIAL_DEVICE_TRACKING_DELAY, [tracking] { tracking->run(); });
    auto server_settings = std::make_shared<net::ServerSettings>();
    server_settings->run();

    // 13-15: the endpoint object, logging, the banner.
    auto client = std::make_shared<Client>(filestore);
    // The quit check of a plain terminate; its list of open documents is not used there.
    client->set_sweep([] { (void)monitor::cleanup(); });
    log::init(util::get_log_folder());
    log::add_error_sink(report::sentry_sink());  // the error reporter, after the file sink
    post_install();

    // 16-18: the listener.
    SslFiles ssl = get_ssl_cert_and_key();
    ServerConfig config = get_server_config(ssl.certificate, ssl.private_key, ssl.chain);
    HttpServer server(config.host, config.port, [client](const HttpRequest& req, HttpResponse& res) {
        _CORS_handler(res);
        try {
            client->handle(req, res);
        } catch (...) {
            log::exception(log::pct(sc::LOG_UNHANDLED, {log::outside(req.path)}), CTX_CLIENT);
            res = HttpResponse{};
            _CORS_handler(res);
            res.status = 500;
        }
    });
    server.set_refusal_handler([](int status, HttpResponse& res) {
        if (status == 413) log::refusal(log::Refusal::bad_body, log::Level::error, sc::LOG_BODY_TOO_LARGE, CTX_CLIENT);
        if (status == 403) {
            log::refusal(log::Refusal::foreign_host, log::Level::warning, sc::LOG_FOREIGN_HOST, CTX_CLIENT);
        }
        _CORS_handler(res);
    });
    server.set_access_logger([](const HttpRequest& req, const HttpResponse& res) {
        log::access(access_line(req, res));
    });
    if (config.tls()) {
        try {
            server.set_tls(make_tls_context(TlsFiles{*config.ssl_certificate, *config.ssl_private_key,
                                                     config.ssl_certificate_chain}));
        } catch (const std::exception& e) {
            std::string why = std::string(e.what()) + ". " +
                              log::pct(sc::TLS_HELP, {util::get_config_dir().string()});
            log::error(why, CTX_CLIENT);
            throw StartupError(why);
        }
    }
    engine.subscribe("server", Engine::LISTENER_PRIORITY, [&server] { server.start(); },
                     [&server] { server.stop(); });

    // 19: run until the engine stops or the process exits.
    try {
        engine.start();
        engine.block();
    } catch (...) {
        log::exception(std::string(sc::LOG_ENGINE_EXCEPTION) + sc::SERVER_COMPONENT, CTX_CLIENT);
        engine.stop();  // before the listener and the tasks' state go out of scope
        stop_network_monitor();
        throw;
    }
    stop_network_monitor();
    return 0;
}

}  // namespace

std::optional<std::string> command_line_answer(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == sc::ARG_HELP) return std::string(sc::HELP_TEXT);
        if (arg == sc::ARG_VERSION) {
            return log::pct(sc::VERSION_TEXT, {consts::get_version_short(), consts::BUILD});
        }
    }
    return std::nullopt;
}

int run(int argc, char** argv) {
    if (const auto answer = command_line_answer(argc, argv)) {
        std::fwrite(answer->data(), 1, answer->size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    try {
        return serve(argc, argv);
    } catch (const std::exception& e) {
        tell_stderr(std::string("tilvo: ") + e.what());
        return 1;
    }
}

}  // namespace tilvo::service
