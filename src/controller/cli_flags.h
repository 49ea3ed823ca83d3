// The command line's pieces that run, serve and report share: checks of the
// flags' values, and the flags of the farm and of the findings.
#pragma once

#include "controller/commands.h"
#include "controller/result.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace tqc::cli {

inline constexpr long long max_number = 999999999999999999; // 18 digits

CLI::Validator duration_check();
CLI::Validator whole_number(long long low, long long high);
bool split_listen(const std::string& text, std::string* host, std::uint16_t* port);
// CLI11 takes an empty text for a valid value.
std::string cli_text(const Result<void>& checked);
double seconds(const std::string& text);
Result<KeepAlive> parse_keepalive(const std::string& text);

// The flags that say which peers may connect and how dead ones are found,
// the same for run and serve.
struct FarmFlags {
    std::string allow;
    std::string keepalive = "60s,10s,6";
    std::string return_wait = "10s";
    std::string db_wait = "10s";

    void add(CLI::App* cmd);
    void apply(FarmOptions* farm) const;
    // --db-wait in seconds.
    double db_wait_s() const;
};

// serve's triggers: --on-new-definitions FILE, --every DURATION, --plan
// PLAN.json (every is the text of --every).
void add_trigger_flags(CLI::App* cmd, ServeOptions& serve, std::string& every);

// The flags of the findings, the same on run and serve; the --logs option.
CLI::Option* add_findings_flags(CLI::App* cmd, FindingsFlags& f, std::string& cap);

// --db FILE of the commands that read a database.
CLI::Option* add_db_option(CLI::App* cmd, std::string& db);

// The bundle of a release: report's --bundle FILE, --release, --samples and
// --bundle-password (the --bundle option); serve's --bundle-password and
// --bundle-max (max is the text of that flag).
CLI::Option* add_report_bundle_flags(CLI::App* cmd, ReportOptions& report);
void add_serve_bundle_flags(CLI::App* cmd, ServeOptions& serve, std::string& max);

// The releases' subcommands: gate and triage.
CLI::App* add_gate_command(CLI::App& app, GateOptions& gate);
CLI::App* add_triage_command(CLI::App& app, TriageOptions& triage);
CLI::Validator version_check();

} // namespace tqc::cli
