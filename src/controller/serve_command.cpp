// `tq_controller serve`: the long-running farm. It keeps every client that
// registers, serves the HTTP API, the event stream and the dashboard page,
// and runs the campaigns started from there, until SIGINT or SIGTERM.
#include "controller/alerts/webhooks.h"
#include "controller/automation/triggers.h"
#include "controller/commands.h"
#include "controller/farm/farm.h"
#include "controller/http/server.h"
#include "controller/serve_log.h"
#include "controller/store/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tqc {

namespace {

// The HTTP side's options of the command line; the token file read (an
// unreadable or empty one is a usage error). warnings: lines for the log.
Result<HttpOptions> http_options_of(const ServeOptions& options,
                                    std::vector<std::string>* warnings) {
    HttpOptions http;
    http.host = options.http_host;
    http.port = options.http_port;
    http.allow_hosts = options.http_allow_hosts;
    http.private_reads = options.private_reads;
    http.tls_cert = options.tls_cert;
    http.tls_key = options.tls_key;
    http.request_timeout =
        std::chrono::milliseconds(std::llround(options.http_request_timeout_s * 1000));
    if (!options.api_token_file.empty()) {
        auto tokens = ApiTokens::load(options.api_token_file, warnings);
        if (!tokens) {
            return fail("--api-token-file: " + tokens.error());
        }
        http.tokens = std::move(*tokens);
    }
    return http;
}

// The triggers of the command line, with their plan read and checked.
Result<std::vector<FixedTrigger>> fixed_triggers(const ServeOptions& options) {
    std::vector<FixedTrigger> out;
    if (options.plan_file.empty()) {
        return out;
    }
    std::ifstream in(options.plan_file);
    if (!in) {
        return fail("--plan: " + options.plan_file + ": " + std::strerror(errno));
    }
    nlohmann::json plan;
    try {
        plan = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        return fail("--plan: " + options.plan_file + " is not a JSON plan: " + e.what());
    }
    if (auto checked = plan_from_json(plan); !checked) {
        return fail("--plan: " + options.plan_file + ": " + checked.error());
    }
    // Absolute paths: what a trigger of the command line did is found again
    // by them after a start from another folder.
    auto absolute = [](const std::string& path) -> Result<std::string> {
        std::error_code ec;
        std::filesystem::path full = std::filesystem::absolute(path, ec);
        if (ec) {
            return fail(ec.message());
        }
        return full.lexically_normal().string();
    };
    FixedTrigger t;
    auto plan_file = absolute(options.plan_file);
    t.plan_file = plan_file ? *plan_file : options.plan_file;
    t.plan = plan.dump();
    if (!options.on_new_definitions.empty()) {
        t.kind = TriggerKind::definitions;
        auto file = absolute(options.on_new_definitions);
        Result<void> checked = file ? check_definitions_path(*file) : fail(file.error());
        if (!checked) {
            return fail("--on-new-definitions: " + options.on_new_definitions + ": " +
                        checked.error());
        }
        t.file = *file;
        out.push_back(t);
    }
    if (options.every_s) {
        t.kind = TriggerKind::every;
        t.file.clear();
        t.interval_s = *options.every_s;
        out.push_back(t);
    }
    return out;
}

} // namespace

int serve_command(const ServeOptions& options) {
    raise_open_file_limit();
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM end the server in order: blocked here, before any
    // thread exists, and taken by sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto say = [](const std::string& text) {
        std::fprintf(stderr, "tq_controller: %s\n", text.c_str());
    };
    std::vector<std::string> warnings;
    auto http_options = http_options_of(options, &warnings);
    if (!http_options) {
        say(http_options.error());
        return 2;
    }

    std::vector<WebhookUrl> webhook_urls;
    for (const std::string& text : options.webhooks) {
        auto url = parse_webhook_url(text);
        if (!url) {
            say("--webhook: " + url.error());
            return 2;
        }
        webhook_urls.push_back(std::move(*url));
    }

    NewDatabase fresh(options.db);
    auto opened = Store::open(options.db);
    if (!opened) {
        say("--db: " + opened.error());
        return 2;
    }
    std::unique_ptr<Store> store = std::move(*opened);

    auto findings = findings_config(options.findings, options.db);
    if (!findings) {
        say(findings.error());
        return 2;
    }
    // The log exists before the farm, which logs through it. After a
    // signal, a log that nobody reads is no longer waited for.
    std::atomic<bool> stopping{false};
    ServeLog log(STDERR_FILENO, stopping);
    FarmOptions farm_options = options.farm;
    farm_options.log = [&log](const std::string& line) { log.line(line); };
    farm_options.findings = *findings;
    farm_options.findings.bundle_password = options.bundle_password;
    farm_options.findings.bundle_max = options.bundle_max;
    // Alerts are delivered on a thread of their own; the farm only queues.
    WebhookOptions webhook_options;
    webhook_options.log = [&log](const std::string& line) { log.line(line); };
    webhook_options.first_retry_s = options.webhook_retry_s;
    Webhooks webhooks(std::move(webhook_urls), webhook_options);
    if (!options.webhooks.empty()) {
        farm_options.alerts = &webhooks;
    }
    Farm farm(*store, farm_options);
    if (auto listening = farm.listen(options.listen_host, options.listen_port); !listening) {
        say(fmt::format("--listen: cannot listen for clients on {}:{}: {}", options.listen_host,
                        options.listen_port, listening.error()));
        return 2;
    }

    auto fixed = fixed_triggers(options);
    if (!fixed) {
        say(fixed.error());
        return 2;
    }
    auto book = PlanBook::open(options.db);
    if (!book) {
        say("--db: " + book.error());
        return 2;
    }
    TriggerOptions trigger_options;
    trigger_options.log = [&log](const std::string& line) { log.line(line); };
    trigger_options.settle_s = options.trigger_settle_s;
    trigger_options.release_settle_s = options.release_settle_s;
    Triggers triggers(farm, **book, *fixed, trigger_options);
    http_options->automation = &triggers;

    http_options->log = [&log](const std::string& line) { log.line("http: " + line); };
    const bool login = http_options->tokens.has_value();
    HttpServer http(farm.io(), farm, std::move(*http_options));
    if (auto bound = http.bind(); !bound) {
        say(bound.error().rfind("--", 0) == 0 ? bound.error() : "--http: " + bound.error());
        return 2;
    }
    if (!http.loopback() && !login) {
        say(fmt::format("--http: {}:{} is reachable from other machines, and without a login "
                        "anyone there could run the farm; give --api-token-file FILE (with "
                        "--tls-cert and --tls-key), or keep --http on 127.0.0.1",
                        options.http_host, options.http_port));
        return 2;
    }
    for (const std::string& warning : warnings) {
        log.line("warning: " + warning);
    }
    if (!http.loopback() && options.tls_cert.empty()) {
        log.line(fmt::format("warning: the API token travels in clear text over plain HTTP on "
                             "{}: anyone on the network between can read and reuse it; give "
                             "--tls-cert and --tls-key, or put a TLS proxy in front",
                             http.url()));
    }
    fresh.keep();

    EventLogger events(log, options.transcript);
    auto on_event = [&events](const std::string& name, const nlohmann::json& data) {
        events.on_event(name, data);
    };
    // The log tells of clients only as they come and go.
    if (options.transcript) {
        farm.subscribe(
            on_event,
            {EventKind::client, EventKind::exchange, EventKind::campaign, EventKind::store},
            ClientDetail::presence);
    } else {
        farm.subscribe(on_event, {EventKind::client, EventKind::campaign, EventKind::store},
                       ClientDetail::presence);
    }
    // Campaigns that the last controller left running: the store marked
    // them interrupted as it opened.
    for (std::int64_t id : store->interrupted_at_open()) {
        log.line(fmt::format("campaign {} was running when the last controller stopped: marked "
                             "interrupted",
                             id));
    }
    // Before the farm starts, so that the triggers see every client.
    if (auto started = triggers.start(); !started) {
        say("--db: " + started.error());
        return 2;
    }
    webhooks.start();
    farm.start();
    http.start();
    log.line(fmt::format("dashboard at {} - clients connect to {} - database {}", http.url(),
                         farm.local_address(), options.db));
    if (!options.farm.allow_clients.any()) {
        log.line("clients only from " + options.farm.allow_clients.text());
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    stopping = true;
    const auto stop_start = std::chrono::steady_clock::now();
    log.line(fmt::format("{}: stopping", signal == SIGINT ? "SIGINT" : "SIGTERM"));
    http.stop();
    triggers.stop();
    farm.stop();     // a campaign still running is marked interrupted
    webhooks.stop(); // what could not be delivered yet is given up
    int status = 0;
    // The database gets a while to take what waits.
    if (auto written =
            store->flush(std::chrono::milliseconds(std::llround(options.db_wait_s * 1000)));
        !written) {
        const auto lost = store->health().waiting;
        log.line(fmt::format("{} record{} could not be stored", lost, lost == 1 ? "" : "s"));
        log.line("--db: " + written.error());
        status = 1;
    }
    log.line(fmt::format(
        "stopped in {:.2f} s",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count()));
    return status;
}

} // namespace tqc
