// tq_controller: the controlling server of a test farm.
//   run     one bounded campaign on the clients that register
//   report  what the database holds
//   serve   the long-running farm with its HTTP API and dashboard page
#include "controller/cli_flags.h"
#include "controller/commands.h"
#include "controller/findings/report_format.h"
#include "controller/findings/samples.h"
#include "controller/plan.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

using namespace tqc::cli;

int main(int argc, char** argv) try {
    CLI::App app{"tq_controller: the controlling server of a test farm. Clients (tq_client) "
                 "connect to it, register, and carry out the tasks of a campaign."};
    app.require_subcommand(1);
    app.footer("Run `tq_controller COMMAND --help` for the flags of a command.");

    // ------------------------------------------------------------------ run
    tqc::RunOptions run;
    std::string listen = "127.0.0.1:5000";
    std::string update, engine, poll = "1s", scan_limit = "30m", wait, reply_timeout = "30s",
                                timeout = "1h";
    std::vector<std::string> collect;
    std::string baseline_text;
    std::string release_text;
    int clients = 0;
    auto* cmd_run = app.add_subcommand(
        "run", "One campaign: listen, wait for the clients, run the plan on each of them at "
               "once, print the exchanges and a summary, exit 0 when every client completed "
               "its plan, 1 when any did not, 2 for bad usage.");
    cmd_run
        ->add_option("--listen", listen,
                     "Address and port to listen on (ADDR:PORT; port 0 "
                     "takes a free one, printed at start)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    cmd_run
        ->add_option("--db", run.db,
                     "SQLite database that records clients, campaigns, "
                     "exchanges and outcomes")
        ->type_name("FILE")
        ->capture_default_str();
    cmd_run
        ->add_option("--update", update,
                     "Definitions update first: full (1102) or incremental "
                     "(1103)")
        ->check(CLI::IsMember({"full", "incremental"}))
        ->type_name("KIND");
    cmd_run->add_option("--engine", engine, "Engine update (1111) with FOLDER|PARAMETERS")
        ->check(CLI::Validator(
            [](std::string& value) { return cli_text(tqc::check_engine(value)); }, ""))
        ->type_name("FOLDER|PARAMETERS");
    auto* scan = cmd_run->add_flag("--scan", run.plan.scan,
                                   "Start a scan and poll its status until it ends");
    cmd_run->add_option("--scan-code", run.plan.scan_code, "Task code of the scan")
        ->check(CLI::IsMember({"1104", "1112"}))
        ->type_name("CODE")
        ->capture_default_str()
        ->needs(scan);
    cmd_run
        ->add_option("--tests", run.plan.tests,
                     "number_tests of the scan: how many configured scan paths to run (0-9)")
        ->check(whole_number(0, 9))
        ->type_name("N")
        ->capture_default_str()
        ->needs(scan);
    cmd_run->add_option("--poll", poll, "Time between status polls of a scan")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str()
        ->needs(scan);
    cmd_run
        ->add_option("--scan-limit", scan_limit,
                     "A scan still running after this time is stopped (1105)")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str()
        ->needs(scan);
    cmd_run
        ->add_option("--collect", collect,
                     "Collect this flagged file (1107) at the end; repeatable. Each client "
                     "keeps one collected file: a later one replaces an earlier one")
        ->check(CLI::Validator(
            [](std::string& value) { return cli_text(tqc::check_collect_path(value)); }, ""))
        ->type_name("PATH")
        ->allow_extra_args(false);
    cmd_run->add_option("--clients", clients, "Start when this many clients have registered")
        ->check(whole_number(1, 1000000))
        ->type_name("N");
    cmd_run
        ->add_option("--wait", wait,
                     "Start with the clients that registered within this time (default 10s); "
                     "with --clients, the longest wait for them (default: --timeout)")
        ->check(duration_check())
        ->type_name("DURATION");
    cmd_run->add_option("--reply-timeout", reply_timeout, "Time a client has for each reply")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd_run->add_option("--timeout", timeout, "Time the whole campaign may take")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd_run->add_option("--json", run.json, "Also write the summary as JSON to this file")
        ->type_name("FILE");
    cmd_run->add_flag("--quiet", run.quiet,
                      "No transcript lines: the summary only (a terminal still shows the "
                      "progress line)");
    cmd_run->add_flag("--no-progress", run.no_progress,
                      "No progress line at the bottom of a terminal");
    FarmFlags run_farm;
    run_farm.add(cmd_run);
    std::string run_samples_cap = "1G";
    auto* run_logs = add_findings_flags(cmd_run, run.findings, run_samples_cap);
    cmd_run
        ->add_option("--collect-found", run.plan.collect_found,
                     "Collect up to N flagged files per client after the scan (0: none)")
        ->check(whole_number(0, tqc::max_collect_found))
        ->type_name("N")
        ->capture_default_str();
    cmd_run
        ->add_option("--baseline", baseline_text,
                     "Definitions version whose findings count as known (default: the "
                     "previous version scanned on each machine)")
        ->check(version_check())
        ->type_name("VERSION");
    cmd_run
        ->add_option("--release", release_text,
                     "The definitions version the campaign tests (default: the newest that "
                     "its clients report after the update); a client on other definitions "
                     "counts nowhere in it")
        ->check(version_check())
        ->type_name("VERSION");
    cmd_run
        ->add_flag("--fail-on-new", run.fail_on_new,
                   "The release's gate decides the exit code: 3 a new false positive without "
                   "a verdict, 4 incomplete (as tq_controller gate)")
        ->needs(run_logs);

    // --------------------------------------------------------------- report
    tqc::ReportOptions report;
    long long campaign = 0;
    auto* cmd_report = app.add_subcommand(
        "report", "What the database holds: its clients and campaigns, or one campaign's "
                  "result per client; or the bundle of a release for the definitions team "
                  "(--release V --bundle FILE.zip).");
    add_db_option(cmd_report, report.db);
    auto* campaign_option =
        cmd_report->add_option("--campaign", campaign, "One campaign's result per client")
            ->check(whole_number(1, max_number))
            ->type_name("N");
    auto* report_json = cmd_report->add_flag("--json", report.json, "JSON instead of tables");
    auto* findings = cmd_report->add_flag(
        "--findings", report.findings,
        "The findings of a campaign (--campaign, default the newest), new first");
    auto* csv = cmd_report->add_flag(
        "--csv", report.csv,
        "As CSV: the findings (with --findings), or a campaign's result per client (with "
        "--campaign N)");
    cmd_report
        ->add_flag("--junit", report.junit,
                   "The findings as JUnit XML: a test suite per machine, a failed test case "
                   "per flagged file")
        ->needs(findings)
        ->excludes(csv)
        ->excludes(report_json);
    csv->excludes(report_json);
    add_report_bundle_flags(cmd_report, report)
        ->excludes(findings)
        ->excludes(csv)
        ->excludes(report_json)
        ->excludes(campaign_option);

    tqc::GateOptions gate;
    auto* cmd_gate = add_gate_command(app, gate);
    tqc::TriageOptions triage;
    auto* cmd_triage = add_triage_command(app, triage);

    // ---------------------------------------------------------------- serve
    tqc::ServeOptions serve;
    std::string serve_listen = "127.0.0.1:5000";
    std::string serve_http = "127.0.0.1:8080";
    auto* cmd_serve = app.add_subcommand(
        "serve", "The long-running farm: keeps every client that registers, serves the HTTP "
                 "API and the dashboard page, and runs the campaigns started there. Ends in "
                 "order on Ctrl+C or SIGTERM (a campaign still running is marked "
                 "interrupted).");
    cmd_serve
        ->add_option("--listen", serve_listen,
                     "Address and port the clients connect to (ADDR:PORT; port 0 takes a free "
                     "one, printed at start)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    cmd_serve
        ->add_option("--http", serve_http,
                     "Address and port of the API and the page (ADDR:PORT; port 0 takes a free "
                     "one). Anything but a loopback address needs --api-token-file")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    cmd_serve
        ->add_option("--http-allow-host", serve.http_allow_hosts,
                     "A name under which the page may be reached besides this machine's "
                     "addresses and localhost, such as a reverse proxy's; repeatable. Requests "
                     "whose Host or Origin names anything else are refused (DNS rebinding)")
        ->type_name("NAME")
        ->allow_extra_args(false);
    auto* token_file =
        cmd_serve
            ->add_option("--api-token-file", serve.api_token_file,
                         "Login: a file of API tokens, one a line; every change (POST, DELETE) "
                         "then needs one as 'Authorization: Bearer TOKEN', which the page asks "
                         "for once")
            ->type_name("FILE");
    cmd_serve
        ->add_flag("--private", serve.private_reads,
                   "Reading the API, the event stream and the metrics needs the token too (the "
                   "page's own files do not)")
        ->needs(token_file);
    auto* tls_cert = cmd_serve
                         ->add_option("--tls-cert", serve.tls_cert,
                                      "Serve HTTPS with this certificate (PEM, the chain after it)")
                         ->type_name("FILE");
    auto* tls_key = cmd_serve->add_option("--tls-key", serve.tls_key, "The certificate's key (PEM)")
                        ->type_name("FILE");
    tls_cert->needs(tls_key);
    tls_key->needs(tls_cert);
    cmd_serve
        ->add_option("--db", serve.db,
                     "SQLite database that records clients, campaigns, exchanges and outcomes")
        ->type_name("FILE")
        ->capture_default_str();
    std::string http_request_timeout = "10s";
    cmd_serve
        ->add_option("--http-request-timeout", http_request_timeout,
                     "An HTTP request (TLS handshake, header and body) must arrive whole within "
                     "this time, else its connection is closed")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd_serve->add_flag("--transcript", serve.transcript,
                        "Also log every exchange (a line per task and reply)");
    FarmFlags serve_farm;
    serve_farm.add(cmd_serve);
    std::string registration_timeout = "30s", forget_after = "24h", probe;
    cmd_serve
        ->add_option("--registration-timeout", registration_timeout,
                     "A new connection that has not registered within this time is closed, "
                     "and so is a client that has not answered a probe (--probe)")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd_serve
        ->add_option("--forget-after", forget_after,
                     "A client offline for this long leaves the list of clients (the database "
                     "keeps its history; it comes back when it registers again)")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd_serve
        ->add_option("--probe", probe,
                     "Send a status task (1106) to every idle client that has been silent this "
                     "long, so that a client whose network died is offline once the probe has "
                     "no answer within --registration-timeout; each probe adds a line to the "
                     "client's console. Default: no probes")
        ->check(duration_check())
        ->type_name("INTERVAL");
    cmd_serve
        ->add_option("--webhook", serve.webhooks,
                     "POST a JSON alert to this http or https URL when a client has been offline "
                     "longer than --offline-after and when it is back, when a campaign ends, and "
                     "when new false positives appear; repeatable. Failed deliveries are tried "
                     "again a few times; a token in the URL is never logged")
        ->type_name("URL")
        ->allow_extra_args(false);
    std::string webhook_retry = "1s";
    cmd_serve
        ->add_option("--webhook-retry", webhook_retry,
                     "The pause before a failed delivery is tried again; it doubles with each "
                     "attempt (1, 2, 4 and 8 s by default), five attempts in all")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    std::string offline_after = "10m";
    cmd_serve
        ->add_option("--offline-after", offline_after,
                     "A client offline this long is announced to the webhooks (once per time "
                     "away)")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    std::string serve_samples_cap = "1G";
    add_findings_flags(cmd_serve, serve.findings, serve_samples_cap);
    std::string serve_bundle_max = std::to_string(tqc::default_bundle_max >> 20) + "M";
    add_serve_bundle_flags(cmd_serve, serve, serve_bundle_max);
    int serve_collect_found = 20;
    auto* serve_collect = cmd_serve
                              ->add_option("--collect-found", serve_collect_found,
                                           "Flagged files collected per client when a plan "
                                           "does not say (0: none)")
                              ->check(whole_number(0, tqc::max_collect_found))
                              ->type_name("N")
                              ->capture_default_str();
    std::string serve_every;
    add_trigger_flags(cmd_serve, serve, serve_every);
    std::string trigger_settle = "5s";
    cmd_serve
        ->add_option("--trigger-settle", trigger_settle,
                     "A campaign of --on-new-definitions, --every or a trigger of the API waits "
                     "until no client has connected for this long, so that the machines that "
                     "come back after a restart take part")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    std::string release_settle = "10s";
    cmd_serve
        ->add_option("--settle", release_settle,
                     "A campaign of --on-new-definitions or a definitions trigger of the API "
                     "starts only when the definitions file and everything in its folder have "
                     "been unchanged this long, so that a release copied in several steps is "
                     "tested whole")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    std::string serve_baseline;
    cmd_serve
        ->add_option("--baseline", serve_baseline,
                     "Definitions version whose findings count as known when a plan does not "
                     "say (default: the previous version scanned on each machine)")
        ->check(version_check())
        ->type_name("VERSION");

    try {
        // The first word that is no flag names the command; without this the
        // parser would take an unknown one for a missing one.
        for (int k = 1; k < argc; ++k) {
            const std::string word = argv[k];
            if (word.empty() || word[0] != '-') {
                auto named =
                    std::as_const(app).get_subcommands(std::function<bool(const CLI::App*)>(
                        [&word](const CLI::App* command) { return command->check_name(word); }));
                if (named.empty()) {
                    std::fprintf(stderr,
                                 "tq_controller: unknown command %s (commands: run, report, "
                                 "serve)\n",
                                 word.c_str());
                    return 2;
                }
                break;
            }
        }
        app.parse(argc, argv);
        if (!split_listen(listen, &run.listen_host, &run.listen_port)) {
            throw CLI::ValidationError("--listen", "expected ADDR:PORT, such as 127.0.0.1:5000, "
                                                   "got " +
                                                       listen);
        }
        if (!split_listen(serve_listen, &serve.listen_host, &serve.listen_port)) {
            throw CLI::ValidationError("--listen", "expected ADDR:PORT, such as 127.0.0.1:5000, "
                                                   "got " +
                                                       serve_listen);
        }
        if (report.csv && !report.findings && campaign_option->count() == 0) {
            throw CLI::ValidationError("--csv", "needs --campaign N or --findings");
        }
        if (!serve.plan_file.empty() && serve.on_new_definitions.empty() && serve_every.empty()) {
            throw CLI::ValidationError("--plan", "starts only with --on-new-definitions FILE or "
                                                 "--every DURATION");
        }
        if (!split_listen(serve_http, &serve.http_host, &serve.http_port)) {
            throw CLI::ValidationError("--http", "expected ADDR:PORT, such as 127.0.0.1:8080, "
                                                 "got " +
                                                     serve_http);
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string where = app.get_subcommands().empty()
                                ? std::string()
                                : " " + app.get_subcommands().front()->get_name();
        std::fprintf(stderr, "tq_controller%s: %s\n", where.c_str(), e.what());
        return 2;
    }

    if (cmd_run->parsed()) {
        if (!update.empty()) {
            run.plan.update = update;
        }
        if (!engine.empty()) {
            run.plan.engine = engine;
        }
        run.plan.poll_s = seconds(poll);
        run.plan.scan_limit_s = seconds(scan_limit);
        run.plan.collect = collect;
        run.plan.reply_timeout_s = seconds(reply_timeout);
        run.plan.timeout_s = seconds(timeout);
        if (clients > 0) {
            run.clients = clients;
        }
        if (!wait.empty()) {
            run.wait_s = seconds(wait);
        }
        run_farm.apply(&run.farm);
        run.db_wait_s = run_farm.db_wait_s();
        if (!baseline_text.empty()) {
            run.plan.baseline = baseline_text;
        }
        if (!release_text.empty()) {
            run.plan.release = release_text;
        }
        run.findings.samples_cap = tqc::parse_size(run_samples_cap).value_or(1LL << 30);
        return tqc::run_command(run);
    }
    if (cmd_serve->parsed()) {
        serve_farm.apply(&serve.farm);
        serve.db_wait_s = serve_farm.db_wait_s();
        serve.trigger_settle_s = seconds(trigger_settle);
        serve.release_settle_s = seconds(release_settle);
        serve.webhook_retry_s = seconds(webhook_retry);
        serve.http_request_timeout_s = seconds(http_request_timeout);
        serve.farm.registration_timeout_s = seconds(registration_timeout);
        serve.farm.forget_after_s = seconds(forget_after);
        serve.farm.offline_after_s = seconds(offline_after);
        if (!probe.empty()) {
            serve.farm.probe_s = seconds(probe);
        }
        serve.findings.samples_cap = tqc::parse_size(serve_samples_cap).value_or(1LL << 30);
        serve.bundle_max = tqc::parse_size(serve_bundle_max).value_or(tqc::default_bundle_max);
        if (serve_collect->count() > 0) {
            serve.farm.collect_found = serve_collect_found;
        }
        if (!serve_baseline.empty()) {
            serve.farm.baseline = serve_baseline;
        }
        if (!serve_every.empty()) {
            serve.every_s = seconds(serve_every);
        }
        return tqc::serve_command(serve);
    }
    if (cmd_gate->parsed()) {
        return tqc::gate_command(gate);
    }
    if (cmd_triage->parsed()) {
        return tqc::triage_command(triage);
    }
    if (campaign_option->count() > 0) {
        report.campaign = campaign;
    }
    return tqc::report_command(report);
} catch (const std::exception& e) {
    // What the commands do not handle themselves (memory exhausted, say):
    // one line and exit status 2, not an abort.
    std::fprintf(stderr, "tq_controller: %s\n", e.what());
    return 2;
}
