/*
 * Registers the command line's flags on CLI11 subcommands and checks their values. Each add_
 * function binds options to fields of the options structs from commands.h. Each check wraps a tqc
 * parser in a CLI::Validator that returns empty text to accept a value and an error message to
 * refuse it. Several flags are kept as text, such as durations, sizes, keep-alive and the allow
 * list. They are checked while parsing and converted again later, as FarmFlags::apply does. Flags
 * that only make sense together are tied with needs, so the parser itself refuses an incomplete
 * set.
 */
#include "controller/cli_flags.h"

#include "controller/automation/triggers.h"
#include "controller/findings/report_format.h"
#include "controller/findings/samples.h"
#include "controller/plan.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace tqc::cli {

// A duration flag: "500ms", "1s", "30m", "1h" (a bare number is seconds),
// more than zero.
CLI::Validator duration_check() {
    // The empty description keeps CLI11's help text free of a validator line. Every duration flag
    // shares this check, so all of them accept the same units and range.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // parse_duration yields seconds, so "30m" becomes 1800 and is accepted, being above 0
            // and under the cap.
            auto seconds = tqc::parse_duration(value);
            if (!seconds) {
                return "not a duration: " + value + " (use 500ms, 1s, 30m or 1h)";
            }
            if (*seconds <= 0) {
                return "must be more than 0";
            }
            // 30 days is 2592000 seconds; "720h" is exactly that and passes, while "721h" is
            // refused.
            if (*seconds > 30.0 * 24 * 3600) {
                return "must be at most 30 days";
            }
            return {};
        },
        "");
}

// A whole number from low to high, in decimal digits only: the parser would
// otherwise read "0x10" as 16 and "010" as 8.
CLI::Validator whole_number(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
            // The 18-digit cap keeps std::stoll in range: any 18-digit number is below the long
            // long maximum, so it cannot throw. Signs, spaces and an empty text fail the digit
            // test, so "-5" is refused as text, not by its value.
            const bool digits = !value.empty() && value.size() <= 18 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            // std::stoll is reached only when digits holds, because || stops at the first true
            // operand.
            if (!digits || std::stoll(value) < low || std::stoll(value) > high) {
                // Passing max_number as high means no upper bound in practice, so the message
                // names only the lower one.
                return high == max_number
                           ? fmt::format("{} is not a whole number of {} or more", value, low)
                           : fmt::format("{} is not a whole number from {} to {}", value, low,
                                         high);
            }
            return {};
        },
        "");
}

// "ADDR:PORT" with an IPv4 address, or "[ADDR]:PORT" with an IPv6 one.
bool split_listen(const std::string& text, std::string* host, std::uint16_t* port) {
    // rfind takes the last colon, so "[::1]:5000" splits into "[::1]" and "5000". A colon first
    // (no host) or last (no port) is refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    std::string h = text.substr(0, colon);
    // h is never empty here, since colon is not 0, so front() and back() are valid. Brackets are
    // stripped only when both ends have them.
    if (h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    std::string p = text.substr(colon + 1);
    // Up to five plain digits keeps std::stoul from throwing. p cannot be empty, because a
    // trailing colon was refused above.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long number = std::stoul(p);
    // "70000" passes the digit test but is above the largest TCP port.
    if (number > 65535) {
        return false;
    }
    *host = h;
    *port = static_cast<std::uint16_t>(number);
    return true;
}

// The --every text stays in every for the caller to convert. Here every_interval only decides
// whether it is accepted.
void add_trigger_flags(CLI::App* cmd, ServeOptions& serve, std::string& every) {
    auto* plan = cmd->add_option("--plan", serve.plan_file,
                                 "The plan (a JSON file, as POST /api/campaigns takes) that "
                                 "--on-new-definitions and --every start on every connected "
                                 "client")
                     ->type_name("PLAN.json");
    auto* definitions =
        cmd->add_option("--on-new-definitions", serve.on_new_definitions,
                        "Start the --plan when the definitions file of the staging folder shows "
                        "a new version (its \"Version: \" line, as the client reads it); a "
                        "change while a campaign runs starts one when it has ended")
            ->type_name("FILE");
    auto* interval =
        cmd->add_option("--every", every,
                        "Start the --plan this often (such as 24h); a time that comes while a "
                        "campaign runs starts one when it has ended")
            ->check(CLI::Validator(
                [](std::string& value) {
                    auto seconds = tqc::every_interval(value);
                    return seconds ? std::string() : seconds.error();
                },
                ""))
            ->type_name("DURATION");
    // Either trigger without --plan is refused by the parser. --plan given alone is allowed.
    definitions->needs(plan);
    interval->needs(plan);
}

// CLI11 takes an empty text for a valid value.
std::string cli_text(const tqc::Result<void>& checked) {
    return checked ? std::string() : checked.error();
}

// A text that does not parse becomes 0. Callers pass texts that duration_check has already
// accepted.
double seconds(const std::string& text) {
    return tqc::parse_duration(text).value_or(0);
}

// "--keepalive IDLE,INTERVAL,PROBES": two durations of at least a second
// and a count.
tqc::Result<tqc::KeepAlive> parse_keepalive(const std::string& text) {
    const auto first = text.find(',');
    // Searching for the second comma only after the first one. When there is no first comma,
    // second is set to npos so the error branch is taken.
    const auto second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second == std::string::npos) {
        return tqc::fail("expected IDLE,INTERVAL,PROBES such as 60s,10s,6, got " + text);
    }
    // For "60s,10s,6": first is 3 and second is 7, so idle is "60s", interval is substr(4, 3) =
    // "10s" and probes is "6".
    auto idle = tqc::parse_duration(text.substr(0, first));
    auto interval = tqc::parse_duration(text.substr(first + 1, second - first - 1));
    const std::string probes = text.substr(second + 1);
    // Both durations must lie from 1 to 86400 seconds. A text that fails to parse is refused
    // before it is dereferenced.
    if (!idle || !interval || *idle < 1 || *interval < 1 || *idle > 86400 || *interval > 86400) {
        return tqc::fail("IDLE and INTERVAL are durations from 1s to 24h, got " + text);
    }
    // At most three digits keeps std::stoi in range, and the < 1 test refuses "0". A third comma
    // lands in probes and fails the digit test.
    if (probes.empty() || probes.size() > 3 ||
        probes.find_first_not_of("0123456789") != std::string::npos || std::stoi(probes) < 1) {
        return tqc::fail("PROBES is a number from 1 to 999, got " + text);
    }
    return tqc::KeepAlive{*idle, *interval, std::stoi(probes)};
}

// The flags that say which peers may connect and how dead ones are found,
// the same for run and serve.
void FarmFlags::add(CLI::App* cmd) {
    // The empty default means no --allow-clients, and apply then leaves the farm's own allow list
    // as it was.
    cmd->add_option("--allow-clients", allow,
                    "Only peers from these networks may connect as clients; others are "
                    "closed before a byte is read (the wire has no authentication: name "
                    "the farm's networks). Default: any")
        ->type_name("CIDR[,CIDR...]")
        ->check(CLI::Validator(
            [](std::string& value) {
                // The list is parsed here only to check it; apply parses it again for use.
                auto parsed = tqc::AllowList::parse(value);
                return parsed ? std::string() : parsed.error();
            },
            ""));
    // capture_default_str shows the "60s,10s,6" default in the help text. The default itself must
    // pass parse_keepalive, because apply always parses it.
    cmd->add_option("--keepalive", keepalive,
                    "TCP keep-alive on every client connection: the first probe after IDLE "
                    "of silence, then one every INTERVAL; after PROBES unanswered the client "
                    "is offline (the client's own timings: about two minutes)")
        ->type_name("IDLE,INTERVAL,PROBES")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& value) {
                auto parsed = parse_keepalive(value);
                return parsed ? std::string() : parsed.error();
            },
            ""));
    cmd->add_option("--return-wait", return_wait,
                    "A client whose connection drops during a step has this long to register "
                    "again and go on (the plan's reply timeout when that is longer)")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
    cmd->add_option("--db-wait", db_wait,
                    "At the end, how long the database gets to take the records that still "
                    "wait before they are given up")
        ->check(duration_check())
        ->type_name("DURATION")
        ->capture_default_str();
}

void FarmFlags::apply(tqc::FarmOptions* farm) const {
    if (!allow.empty()) {
        // value() relies on the validator having accepted this text during parsing. apply must
        // therefore run only after a successful parse.
        farm->allow_clients = tqc::AllowList::parse(allow).value();
    }
    // Unlike the allow list, keep-alive is always written, from the flag or from its default text.
    farm->keepalive = parse_keepalive(keepalive).value();
    // return_wait holds either its "10s" default or a text that duration_check accepted, so
    // seconds() does not fall back to 0 here.
    farm->return_wait_s = seconds(return_wait);
}

double FarmFlags::db_wait_s() const {
    return seconds(db_wait);
}
// The flags of the findings, the same on run and serve.
CLI::Option* add_findings_flags(CLI::App* cmd, tqc::FindingsFlags& f, std::string& cap) {
    // The --logs option is returned so callers can make other flags need it. --fp already needs it
    // here, because collecting files depends on reading reports.
    auto* logs = cmd->add_option("--logs", f.logs,
                                 "Folder of the scanners' reports: what the clients' \"[save "
                                 "logfile to]\" names, as this machine sees it. Without it no "
                                 "finding is read")
                     ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
                     ->type_name("DIR");
    cmd->add_option("--fp", f.fp,
                    "Folder of the collected files: what the clients' \"[save false positives "
                    "to]\" names, as this machine sees it. With it every flagged file is "
                    "collected and kept")
        ->check(CLI::Validator(CLI::ExistingDirectory).description(""))
        ->type_name("DIR")
        ->needs(logs);
    cmd->add_option("--report-format", f.report_format,
                    "Regular expression (PCRE2) of a report line that names a flagged file, "
                    "with the named groups (?P<path>...) and (?P<name>...)")
        ->check(CLI::Validator(
            [](std::string& value) {
                // The pattern is compiled here only to refuse a bad regular expression at parse
                // time.
                auto compiled = tqc::ReportFormat::compile(value);
                return compiled ? std::string() : compiled.error();
            },
            ""))
        ->type_name("REGEX")
        ->capture_default_str();
    cmd->add_option("--samples", f.samples,
                    "Folder that keeps every collected file once, by its SHA-256 (default: "
                    "samples beside the database)")
        ->type_name("DIR");
    // cap stays text for the caller. parse_size must yield more than zero, so "0M" is refused.
    cmd->add_option("--samples-cap", cap, "Most the samples folder holds (K, M, G or T)")
        ->check(CLI::Validator(
            [](std::string& value) {
                auto size = tqc::parse_size(value);
                return size && *size > 0 ? std::string()
                                         : "not a size: " + value + " (use 500M, 1G or 2T)";
            },
            ""))
        ->type_name("SIZE")
        ->capture_default_str();
    return logs;
}

CLI::Validator version_check() {
    // cli_text turns the Result into CLI11's convention: empty for valid, otherwise the error
    // text.
    return CLI::Validator([](std::string& value) { return cli_text(tqc::check_version(value)); },
                          "");
}

CLI::Option* add_db_option(CLI::App* cmd, std::string& db) {
    return cmd->add_option("--db", db, "SQLite database written by tq_controller")
        ->type_name("FILE")
        ->capture_default_str();
}

namespace {

// needs may be null: report ties the password to --bundle, while serve lets it stand alone.
void add_bundle_password(CLI::App* cmd, std::string& password, CLI::Option* needs) {
    auto* option =
        cmd->add_option("--bundle-password", password,
                        "Password of every entry of the bundle (AES-256). It only keeps virus "
                        "scanners on the way (mail, proxies, the team's disks) from "
                        "quarantining the bundle: it is no protection")
            ->check(CLI::Validator(
                [](std::string& value) {
                    // An empty password is refused outright rather than silently writing entries
                    // unencrypted.
                    return value.empty() ? std::string("an empty password encrypts nothing")
                                         : std::string();
                },
                ""))
            ->type_name("TEXT")
            ->capture_default_str();
    if (needs != nullptr) {
        option->needs(needs);
    }
}

} // namespace

CLI::Option* add_report_bundle_flags(CLI::App* cmd, ReportOptions& report) {
    auto* bundle =
        cmd->add_option("--bundle", report.bundle,
                        "Write the bundle of the --release for the definitions team to this "
                        "zip: manifest.csv and manifest.json (per finding its SHA-256, "
                        "detection, paths, machines, state, verdict and note) and each kept "
                        "sample once, named by its SHA-256; every entry encrypted")
            ->check(CLI::Validator(
                [](std::string& value) {
                    return value.empty() ? std::string("needs a file name") : std::string();
                },
                ""))
            ->type_name("FILE.zip");
    auto* release = cmd->add_option("--release", report.release,
                                    "The definitions version whose bundle --bundle writes")
                        ->check(version_check())
                        ->type_name("VERSION");
    // With needs in both directions, --bundle and --release must be given together.
    release->needs(bundle);
    bundle->needs(release);
    // On report, --samples only affects the bundle, hence it needs --bundle.
    cmd->add_option("--samples", report.samples,
                    "Folder of the kept samples (default: samples beside the database)")
        ->type_name("DIR")
        ->needs(bundle);
    add_bundle_password(cmd, report.bundle_password, bundle);
    return bundle;
}

void add_serve_bundle_flags(CLI::App* cmd, ServeOptions& serve, std::string& max) {
    // serve has no --bundle flag, so its password depends on no other option.
    add_bundle_password(cmd, serve.bundle_password, nullptr);
    cmd->add_option("--bundle-max", max,
                    "Most a release's bundle weighs that GET /api/releases/V/bundle.zip hands "
                    "out (K, M or G; it is held in memory for the answer); a heavier one is "
                    "refused with 413, and `report --bundle` writes it")
        ->check(CLI::Validator(
            [](std::string& value) {
                // A size of 0, or one that does not parse, is refused. The text goes to max for
                // the caller to convert.
                auto size = tqc::parse_size(value);
                return size && *size > 0 ? std::string()
                                         : "not a size: " + value + " (use 64M or 1G)";
            },
            ""))
        ->type_name("SIZE")
        ->capture_default_str();
}

CLI::App* add_gate_command(CLI::App& app, GateOptions& gate) {
    auto* cmd = app.add_subcommand(
        "gate", "Whether a release may go out, from what the farm found: exit 0 pass, 3 a new "
                "false positive without a verdict, 4 incomplete (no machine on the release had "
                "its reports read, or a machine's reports could not be read). Also while serve "
                "runs on the database.");
    // gate and triage read the same --db flag as the other commands that read a database.
    add_db_option(cmd, gate.db);
    cmd->add_option("--release", gate.release, "Definitions version (default: the newest tested)")
        ->check(version_check())
        ->type_name("VERSION");
    cmd->add_option("--baseline", gate.baseline,
                    "Definitions version whose findings count as known (default: the previous "
                    "release the farm scanned)")
        ->check(version_check())
        ->type_name("VERSION");
    cmd->add_option("--junit", gate.junit,
                    "Also write JUnit XML: a test case per finding (a new one without a "
                    "verdict fails) and per machine that counts nowhere")
        ->type_name("FILE");
    cmd->add_flag("--json", gate.json, "JSON instead of text");
    return cmd;
}

CLI::App* add_triage_command(CLI::App& app, TriageOptions& triage) {
    auto* cmd = app.add_subcommand(
        "triage", "A verdict on a finding, farm-wide (its SHA-256 and detection): a finding "
                  "with one sends no alert and does not fail the gate. Also while serve runs on "
                  "the database.");
    add_db_option(cmd, triage.db);
    cmd->add_option("--sha256", triage.sha256, "The flagged file's content")
        ->required()
        ->type_name("HEX");
    cmd->add_option("--detection", triage.detection, "The detection's name")
        ->required()
        ->type_name("NAME");
    // IsMember limits --verdict to these four texts before triage_command sees it.
    cmd->add_option("--verdict", triage.verdict,
                    "confirmed (a false positive, reported), true_detection (the file is not "
                    "clean), ignored, or open (none)")
        ->required()
        ->check(CLI::IsMember({"confirmed", "true_detection", "ignored", "open"}))
        ->type_name("VERDICT");
    cmd->add_option("--note", triage.note, "Why, for the team")->type_name("TEXT");
    return cmd;
}

} // namespace tqc::cli
