// The plan of a campaign: which steps every client takes, in this order:
// definitions update, engine update, scan with status polls (and a stop when
// it outlives its limit), the findings of the scan (where the farm reads the
// scanners' reports), collect. The same plan comes from the flags of
// `run` and, as JSON, from the HTTP API.
#pragma once

#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

struct Plan {
    std::optional<std::string> update; // "full" (1102) or "incremental" (1103)
    std::optional<std::string> engine; // "FOLDER|PARAMETERS" (1111)
    bool scan = false;
    std::string scan_code = "1104"; // or "1112"
    int tests = 9;                  // number_tests: scan paths to run, 0 to 9
    double poll_s = 1;              // between status polls
    double scan_limit_s = 30 * 60;  // then a stop (1105)
    int collect_found = 20;         // flagged files collected per client; 0: none
    // Definitions version whose findings are "known"; none: the previous
    // version scanned on each machine.
    std::optional<std::string> baseline;
    // The definitions version the campaign tests; none: the newest that its
    // clients report after the update step.
    std::optional<std::string> release;
    std::vector<std::string> collect; // files to collect (1107), one task each
    double reply_timeout_s = 30;
    double timeout_s = 60 * 60; // the whole campaign
    // Client ids; none: all connected. Shared: a campaign's summary is copied
    // as it goes, and its list may name the whole farm.
    std::shared_ptr<const std::vector<std::string>> clients;
};

// with_clients: also the list of clients, when the plan names them.
nlohmann::json to_json(const Plan& plan, bool with_clients = true);
// A plan from its JSON; absent members take the defaults above. The error
// names the member: "tests: must be a whole number from 0 to 9".
Result<Plan> plan_from_json(const nlohmann::json& json);

// One line that says what a plan does: "full update, engine update, scan
// 1104 with 9 tests, collect 2 files".
std::string plan_summary(const Plan& plan);

// Checks of single values, shared by the flags and the JSON.
Result<void> check_engine(std::string_view engine);
Result<void> check_collect_path(std::string_view path);
// A definitions version as a client reports it: one line of at most 29
// characters.
Result<void> check_version(std::string_view version);
inline constexpr int max_collect_found = 1000;

// Durations: a number with ms, s, m or h ("500ms", "1s", "30m", "1h"); a bare
// number is seconds. nullopt when the text is none.
std::optional<double> parse_duration(std::string_view text);
// "250ms", "12s", "1m30s", "1h", "2h5m".
std::string format_duration(double seconds);

} // namespace tqc
