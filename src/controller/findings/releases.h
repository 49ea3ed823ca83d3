// Releases: the farm's answer per definitions version. Every campaign tests
// one release: the version its plan names, else the newest definitions
// version that its clients reported after the update step. A client of the
// campaign on other definitions is not on the release: what it flagged
// counts nowhere in it. What the scanners flagged under a release, across
// all its campaigns and machines, is one set of findings, each a file's
// content (its SHA-256; its path where the content is unknown) with a
// detection: a rescan adds machines to a finding, never a second one.
// Against the baseline (the previous release the farm scanned, by version)
// each is new, known or fixed. Triage gives a finding a verdict; the gate
// says whether the release may go out.
#pragma once

#include "controller/model.h"
#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

// new: flagged under the release, by no machine under the baseline; known:
// flagged under both; fixed: flagged under the baseline, not under the
// release (which did scan).
enum class ReleaseState { fresh, known, fixed };
template <> struct Names<ReleaseState> {
    static constexpr std::string_view list[] = {"new", "known", "fixed"};
};

// A person's verdict on a finding, farm-wide per (SHA-256, detection):
// confirmed (a false positive, reported), true_detection (the file is not
// clean), ignored; open is none.
enum class Verdict { open, confirmed, true_detection, ignored };
template <> struct Names<Verdict> {
    static constexpr std::string_view list[] = {"open", "confirmed", "true_detection", "ignored"};
};

struct Triage {
    Verdict verdict = Verdict::open;
    std::string note;
    std::string who;
    double at = 0; // unix time
};

struct ReleaseFinding {
    std::optional<std::string> sha256; // none: the content is unknown
    std::string detection;
    std::vector<std::string> paths;    // as the reports give them
    std::vector<std::string> machines; // hosts
    ReleaseState state = ReleaseState::fresh;
    Triage triage;
};

// A machine of the release's campaigns that counts nowhere in it (not on
// the release), or whose reports could not be read.
struct MachineNote {
    std::string client;
    std::string host;
    std::string address;
    std::string definitions;
    std::int64_t campaign = 0;
    std::string why;
};

// pass (exit 0), fail (3): a new finding without a verdict, incomplete
// (4): no machine on the release completed its scan with its report read,
// or a machine's report could not be read. A new finding without a verdict
// decides first.
struct Gate {
    std::string verdict = "incomplete";
    int exit_code = 4;
    int fresh = 0;
    int fresh_open = 0; // new, without a verdict
    int known = 0;
    int fixed = 0;
    int with_verdict = 0;
    int machines_read = 0;
    std::vector<std::string> reasons;
};

struct Release {
    std::string version;
    std::optional<std::string> baseline;
    std::vector<std::int64_t> campaigns;  // oldest first
    double last_started = 0;              // its newest campaign's start
    int machines = 0;                     // on the release
    std::vector<ReleaseFinding> findings; // new, known, fixed; by detection
    std::vector<MachineNote> not_on_release;
    std::vector<MachineNote> unread;
    Gate gate;
};

// The releases the database's campaigns tested, newest version first, each
// against its own baseline.
std::vector<Release> read_releases(SQLite::Database& db);
// One release (the newest when none is named) against the baseline given,
// else the previous release scanned; nullopt when no campaign tested it.
std::optional<Release> read_release(SQLite::Database& db, const std::optional<std::string>& version,
                                    const std::optional<std::string>& baseline = std::nullopt);
// The release a campaign tested; nullopt when it tested none (no client
// reported definitions and its plan names none).
std::optional<std::string> campaign_release(SQLite::Database& db, std::int64_t campaign);

// One finding: sha256, detection, paths, machines, state, verdict, note,
// who and at.
nlohmann::json to_json(const ReleaseFinding& finding);
// with_findings: also the findings and the machines (one release's view).
nlohmann::json to_json(const Release& release, bool with_findings = true);
nlohmann::json to_json(const Gate& gate);
// For a person: the gate's verdict with its reasons, then the findings.
std::string release_text(const Release& release);
// JUnit XML: a test suite for the release, a test case per finding (a new
// one without a verdict fails) and one per machine that counts nowhere or
// whose reports were not read (an error).
std::string release_junit(const Release& release);

// Triage: a verdict on (SHA-256, detection), its note, who gave it and
// when; each one is kept, the newest holds.
struct TriageRequest {
    std::string sha256;
    std::string detection;
    Verdict verdict = Verdict::open;
    std::string note;
    std::string who;
};
// The request from its parts, checked: the error names what is wrong.
Result<TriageRequest> triage_request(std::string sha256, std::string detection,
                                     std::string_view verdict, std::string note, std::string who);
void write_triage(SQLite::Database& db, const TriageRequest& request, double at);
// Records a verdict in the database at db_path (its own connection: also
// while a controller writes it); false when no finding has that SHA-256
// and detection.
Result<bool> record_triage(const std::string& db_path, const TriageRequest& request, double at);
// Every (SHA-256, detection)'s verdicts, newest first.
nlohmann::json triage_history(SQLite::Database& db, const std::string& sha256,
                              const std::string& detection);

} // namespace tqc
