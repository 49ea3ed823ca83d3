// What the farm knows, in the JSON shapes that the run summary, the report
// and the HTTP API share (Client, Campaign, CampaignClient, Exchange).
#pragma once

#include "controller/plan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

// Seconds since the epoch, with fraction.
double unix_now();

// States and outcomes, as the farm keeps them; their names appear only at
// the edges (JSON, database, console), through to_string and parse.
enum class Step { update, engine, scan, status, stop, findings, collect };
// failed: the controller's own part of a step went wrong (a scanner report
// that cannot be read, a collected file that cannot be taken).
enum class Outcome { done, error_reply, no_reply, protocol_error, disconnected, skipped, failed };
// A campaign that ended: done (every client completed), partial (some
// completed, some did not), failed (none completed), stopped (by the
// operator), interrupted (the controller ended before it did).
enum class CampaignState { running, done, partial, failed, stopped, interrupted };
// How a client's part in a campaign ended: every step done; a step failed
// (its cause says which and why); or its steps were cut by a stop.
enum class ClientOutcome { completed, failed, stopped };
enum class ClientState { idle, updating, scanning, stopping, collecting, failed };
// What the farm tells its subscribers of: a client's state changed, a task
// or reply passed, a campaign's progress.
enum class EventKind { client, exchange, campaign, store };
constexpr std::size_t event_kinds = 4;
// Which "client" events a subscriber hears: every change of a client (its
// state, its versions, whether it is outdated), or only its coming and
// going (connected, disconnected, left the list), of which a busy farm makes
// a few per client instead of several per task. Where nobody hears every
// change, a coming or going carries only the client's id, host, address,
// versions, connected and state (the whole client JSON otherwise).
enum class ClientDetail { every_change, presence };
// A finding against the baseline: new (the baseline did not flag that
// content), known (it did), gone (the baseline flagged it, this scan not).
enum class FindingState { fresh, known, gone };

// The name of each value, in the order of the enum.
template <typename E> struct Names;
template <> struct Names<Step> {
    static constexpr std::string_view list[] = {"update", "engine",   "scan",   "status",
                                                "stop",   "findings", "collect"};
};
template <> struct Names<Outcome> {
    static constexpr std::string_view list[] = {
        "done", "error reply", "no reply", "protocol error", "disconnected", "skipped", "failed"};
};
template <> struct Names<CampaignState> {
    static constexpr std::string_view list[] = {"running", "done",    "partial",
                                                "failed",  "stopped", "interrupted"};
};
template <> struct Names<ClientOutcome> {
    static constexpr std::string_view list[] = {"completed", "failed", "stopped"};
};
template <> struct Names<EventKind> {
    static constexpr std::string_view list[] = {"client", "exchange", "campaign", "store"};
};
template <> struct Names<ClientState> {
    static constexpr std::string_view list[] = {"idle",     "updating",   "scanning",
                                                "stopping", "collecting", "failed"};
};

template <> struct Names<FindingState> {
    static constexpr std::string_view list[] = {"new", "known", "gone"};
};

template <typename E> std::string to_string(E value) {
    return std::string(Names<E>::list[static_cast<std::size_t>(value)]);
}
template <typename E> std::optional<E> parse(std::string_view name) {
    for (std::size_t k = 0; k < std::size(Names<E>::list); ++k) {
        if (Names<E>::list[k] == name) {
            return static_cast<E>(k);
        }
    }
    return std::nullopt;
}

// A client as it registered (and as its last version reply left it).
struct ClientInfo {
    std::string id; // "<host>|<address>"
    std::string host;
    std::string address;
    std::string kov_version;
    std::string compiling_date;
    std::string engine_version;
};

// How many findings of each state.
struct FindingCounts {
    int fresh = 0;
    int known = 0;
    int gone = 0;
    // Distinct files (by content, by path where it is unknown) among the
    // new ones: one false positive on three machines is one.
    int new_files = 0;
    void add(FindingState state, int n = 1);
    int of(FindingState state) const;
    FindingCounts& operator+=(const FindingCounts& other);
    FindingCounts& operator-=(const FindingCounts& other);
    int flagged() const { return fresh + known; } // gone ones are no longer flagged
    bool operator==(const FindingCounts& other) const = default;
};

// What the findings step made of a client's scanner report.
struct ReportInfo {
    std::string path;  // the report as the controller's machine sees it
    bool read = false; // read whole (up to its cap): the findings are complete
    std::int64_t bytes = 0;
    int lines = 0;
    int flagged = 0;   // lines that name a flagged file
    int unmatched = 0; // other lines, not empty
    std::string first_unmatched;
    std::string notes;                   // what was wrong with it, for people
    std::optional<std::string> baseline; // definitions version compared with
    std::optional<std::int64_t> baseline_campaign;
    FindingCounts counts;
};

struct StepResult {
    Step step = Step::update;
    Outcome outcome = Outcome::done;
    std::string text;
};

// One client's part in a campaign.
struct CampaignClient {
    ClientInfo info;
    std::vector<StepResult> steps;
    std::optional<int> exit_code; // the scanner's, when a status reply named it
    bool ended = false;           // the scan ended
    std::vector<std::string> collected;
    std::optional<ReportInfo> report; // the findings step read (or tried) it
    double duration_s = 0;
    // From the scan task to the status reply that said the scan ended (the
    // last scan, when a drop made the client start it anew).
    std::optional<double> scan_s;
    bool completed = false; // every step done
    bool finished = false;  // no step left to run
    // Set when its part ended (finished, or cut short by a stop).
    std::optional<ClientOutcome> outcome;
};

// A finished part's outcome: completed when every step was done; stopped
// when a stop was asked and nothing went wrong but steps that the stop cut
// (skipped); else failed.
ClientOutcome outcome_of(const CampaignClient& c, bool stop_asked);
// Why a part did not complete, "STEP: OUTCOME" and the step's text after
// ": ": the first step that went wrong (a skipped one only when no other
// did); "" when every step was done.
std::string cause_of(const CampaignClient& c);
// Why a machine with these definitions is not on the release: "definitions
// 7.10.1.23, not the release 7.10.2.0" ("unknown" where it reported none).
std::string not_on_release(const std::string& definitions, const std::string& release);

struct CampaignSummary {
    std::int64_t id = 0;
    CampaignState state = CampaignState::running;
    Plan plan;
    double started = 0;
    std::optional<double> ended;
    int total = 0;
    int completed = 0;
    int failed = 0;
    int stopped = 0;                      // clients whose steps a stop cut
    std::optional<std::int64_t> rerun_of; // the campaign it runs again
    FindingCounts findings;
    // Counts a finished client's outcome.
    void count(ClientOutcome outcome);
};

// The state of a campaign whose clients all finished, from its counts.
CampaignState end_state(const CampaignSummary& c, bool stop_asked);

nlohmann::json client_info_json(const ClientInfo& info); // the identity and versions
nlohmann::json to_json(const CampaignClient& c);
// The median of the figures given (nullopt: none).
std::optional<double> median(std::vector<double> values);
// The median scan time among a campaign's clients (nullopt: no scan ended).
std::optional<double> scan_median(const std::vector<CampaignClient>& clients);
// A campaign's client rows, each marked outdated against the newest among
// them, and with "scan_median_s", the campaign's median scan time.
nlohmann::json campaign_clients_json(const std::vector<CampaignClient>& clients);
// Without "clients"; its plan without the list of clients, and
// "named_clients" says whether the plan named them (else: every connected
// client).
nlohmann::json to_json(const CampaignSummary& c);
nlohmann::json to_json(const FindingCounts& c); // {"new", "known", "gone"}
nlohmann::json to_json(const ReportInfo& r);

} // namespace tqc
