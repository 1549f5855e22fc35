#include "platform/thread.h"
#include "service/app.h"

#include <sqlite3.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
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
#include "util/json.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/timer.h"
#include "util/path_text.h"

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
    (void)monitor::cleanup(true);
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
    return SslFiles{util::utf8_text(dir / client_const::CERT_FNAME), util::utf8_text(dir / client_const::PRIVATE_KEY_FNAME),
                    util::utf8_text(dir / client_const::CERT_CHAIN_FNAME)};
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

// A start that cannot go on: the status to exit with and what to tell the user.
struct Refusal {
    int status;
    std::string message;
};

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    const std::size_t bytes = size * n;
    if (body->size() + bytes > sc::PROBE_MAX_BODY) return 0;  // not our answer: stop reading
    body->append(data, bytes);
    return bytes;
}

// The body of GET /tilvo/version from whatever listens on the port (HTTPS unverified, then
// plain HTTP), or nothing.
std::optional<std::string> probe_version(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, sc::PROBE_TIMEOUT_MS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) return std::nullopt;
    return body;
}

// Whether the port answers `version` with our own body: another instance of the service.
bool another_instance_answers(const std::string& host, int port) {
    const std::string ours = util::json_dumps(version_dictionary());
    for (const char* format : {sc::PROBE_URL_TLS, sc::PROBE_URL_PLAIN}) {
        if (probe_version(log::pct(format, {host, std::to_string(port)})) == ours) return true;
    }
    return false;
}

[[noreturn]] void refuse(const Refusal& refusal) {
    log::error(refusal.message, CTX_CLIENT);
    tell_stderr(sc::MSG_REFUSED_PREFIX + refusal.message);
    std::exit(refusal.status);
}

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
    http_client::global_init();

    // Every check that can refuse the start runs before any network call or database sweep,
    // so that a refused start costs nothing and a service manager does not loop on it: the
    // port (another instance of ours: say so on standard error only, and leave everything as
    // it is), config.txt, the TLS files.
    std::shared_ptr<Client> client;  // set before the listener accepts
    HttpServer server(client_const::HOST, client_const::PORT, [&client](const HttpRequest& req, HttpResponse& res) {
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
    std::optional<Refusal> refusal;
    try {
        server.bind();
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::address_in_use && another_instance_answers(client_const::HOST, client_const::PORT)) {
            tell_stderr(sc::MSG_ALREADY_RUNNING);
            return sc::EXIT_ALREADY_RUNNING;
        }
        const std::string port = std::to_string(client_const::PORT);
        refusal = Refusal{sc::EXIT_PORT_TAKEN,
                          log::pct(sc::MSG_PORT_TAKEN, {client_const::HOST, port, e.code().message(), port})};
    }
    std::optional<Refusal> config_refusal;
    try {
        util::get_local_config();
    } catch (const std::exception& e) {
        config_refusal = Refusal{sc::EXIT_CONFIG, e.what()};
    }
    // Logging starts here, so that a refusal reaches error.log as well as standard error.
    log::init(util::get_log_folder());
    if (config_refusal) refuse(*config_refusal);
    if (refusal) refuse(*refusal);
    SslFiles ssl = get_ssl_cert_and_key();
    ServerConfig config = get_server_config(ssl.certificate, ssl.private_key, ssl.chain);
    if (config.tls()) {
        try {
            server.set_tls(make_tls_context(TlsFiles{*config.ssl_certificate, *config.ssl_private_key,
                                                     config.ssl_certificate_chain}));
        } catch (const std::exception& e) {
            refuse(Refusal{sc::EXIT_CONFIG, std::string(e.what()) + ". " +
                                                log::pct(sc::TLS_HELP, {util::utf8_text(util::get_config_dir())})});
        }
    }
    log::add_error_sink(report::sentry_sink());  // the error reporter, after the file sink
    post_install();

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
    // The installation marker goes once the start notice was shown, not when it was queued.
    notifier->set_on_app_started_shown([] { util::consume_done_installation(); });
    systray::SystrayPlugin tray_plugin(tray);
    engine.subscribe(tray_plugin.name(), tray_plugin.priority(), [&tray_plugin] { tray_plugin.start(); },
                     [&tray_plugin] { tray_plugin.stop(); });
    engine.add_periodic("notify", client_const::MONITOR_FREQUENCY, [notifier] { notifier->run(); });

    // 6, 10-12: device tracking (periodic, and once shortly after start), then the first
    // server settings pass, which arms its own later passes.
    auto tracking = std::make_shared<net::Tracking>();
    engine.add_periodic("tracking", client_const::DEVICE_TRACKING_FREQUENCY, [tracking] { tracking->run(); });
    util::OneShotTimer::start(client_const::INITIAL_DEVICE_TRACKING_DELAY, [tracking] {
        platform::set_thread_name(sc::FIRST_TRACKING_THREAD_NAME);
        tracking->run();
    });
    auto server_settings = std::make_shared<net::ServerSettings>();
    server_settings->run();

    // 13: the endpoint object, which the bound listener answers through once it accepts.
    client = std::make_shared<Client>(filestore);
    // The quit check of a plain terminate; its list of open documents is not used there.
    client->set_sweep([] { (void)monitor::cleanup(); });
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
    engine.subscribe("server", Engine::LISTENER_PRIORITY, [&server] { server.start(); },
                     [&server] { server.stop(); });

    // 19: run until the engine stops or the process exits.
    try {
        engine.start();
        util::os().notify_ready();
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
        if (arg == sc::ARG_HELP || arg == sc::ARG_HELP_SHORT) return std::string(sc::HELP_TEXT);
        if (arg == sc::ARG_VERSION || arg == sc::ARG_VERSION_SHORT) {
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
