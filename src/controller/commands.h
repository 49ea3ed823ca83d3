// The subcommands behind the command line.
#pragma once

#include "controller/farm/options.h"
#include "controller/findings/findings_config.h"
#include "controller/plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqc {

struct RunOptions {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 5000;
    std::string db = "farm.sqlite";
    Plan plan;
    std::optional<int> clients;   // start once this many have registered
    std::optional<double> wait_s; // start with whoever registered by then
    std::string json;             // summary file, empty: none
    bool quiet = false;           // no transcript
    bool no_progress = false;     // no progress line on a terminal
    FarmOptions farm;             // allow list and keep-alive; the rest follows the plan
    FindingsFlags findings;
    bool fail_on_new = false; // the release's gate decides the exit code
    double db_wait_s = 10;    // at the end, for the records that wait
};

struct ReportOptions {
    std::string db = "farm.sqlite";
    std::optional<std::int64_t> campaign;
    bool json = false;
    bool findings = false; // the findings of a campaign (the newest by default)
    bool csv = false;
    bool junit = false;
    // The bundle of a release (findings/release_bundle.h) to this zip file;
    // empty: none.
    std::string bundle;
    std::string release;
    std::string bundle_password = default_bundle_password;
    std::string samples; // empty: "samples" beside the database
};

struct ServeOptions {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 5000;
    std::string http_host = "127.0.0.1";
    std::uint16_t http_port = 8080;
    std::string db = "farm.sqlite";
    bool transcript = false; // a log line per exchange
    // The HTTP side's login and names (see HttpOptions).
    std::vector<std::string> http_allow_hosts;
    std::string api_token_file; // empty: no login
    bool private_reads = false;
    std::string tls_cert;
    std::string tls_key;
    FarmOptions farm; // with the defaults for plans that do not say
    FindingsFlags findings;
    std::vector<std::string> webhooks; // URLs for the farm's alerts
    // Campaigns without a person: the plan file that the triggers start, on
    // a new version in this definitions file and every so long.
    std::string plan_file;
    std::string on_new_definitions;
    std::optional<double> every_s;
    // A trigger's campaign waits until no client has connected for this
    // long.
    double trigger_settle_s = 5;
    // A new definitions version starts its campaign only when the file and
    // its staging folder have been unchanged this long.
    double release_settle_s = 10;
    // The pause before a failed webhook delivery is tried again, doubling
    // with each attempt.
    double webhook_retry_s = 1;
    // A request must arrive whole within this time.
    double http_request_timeout_s = 10;
    // GET /api/releases/V/bundle.zip: the bundle's password, and the most
    // a bundle weighs that is handed out.
    std::string bundle_password = default_bundle_password;
    std::int64_t bundle_max = default_bundle_max;
    double db_wait_s = 10; // at a stop, for the records that wait
};

// The gate of a release (the newest when none is named): exit 0 pass, 3 a
// new false positive without a verdict, 4 incomplete, 1 when the database
// cannot be read.
struct GateOptions {
    std::string db = "farm.sqlite";
    std::string release;  // empty: the newest
    std::string baseline; // empty: the previous release scanned
    std::string junit;    // file, empty: none
    bool json = false;
};
int gate_command(const GateOptions& options);

// A verdict on a finding (SHA-256, detection), also while serve runs on
// the database: 0 recorded, 1 not (no such finding, the database), 2 bad
// usage.
struct TriageOptions {
    std::string db = "farm.sqlite";
    std::string sha256;
    std::string detection;
    std::string verdict;
    std::string note;
};
int triage_command(const TriageOptions& options);

// Exit codes: 0 every client completed its plan, 1 some did not (or the run
// could not take place), 2 bad usage; with fail_on_new the gate of the
// campaign's release decides first: 3 a new false positive without a
// verdict, 4 incomplete.
int run_command(const RunOptions& options);
int report_command(const ReportOptions& options);
// Serves until SIGINT or SIGTERM: 0 after an orderly stop, 1 when the
// database could not be written, 2 when it cannot start (bad flags, the
// database or a port in use).
int serve_command(const ServeOptions& options);

// A database file that a start creates: removed again (with SQLite's side
// files) when the start fails, so that a port in use leaves no empty farm
// behind. Declared before the Store, so that it is closed first.
class NewDatabase {
  public:
    explicit NewDatabase(std::string path);
    ~NewDatabase();
    NewDatabase(const NewDatabase&) = delete;
    NewDatabase& operator=(const NewDatabase&) = delete;
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_;
};

// Raises the soft limit of open files to the hard limit (every client is a
// socket); the new soft limit.
long raise_open_file_limit();

} // namespace tqc
