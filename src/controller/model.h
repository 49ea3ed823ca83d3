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
enum class Step { update, engine, scan, status, stop, collect };
enum class Outcome { done, error_reply, no_reply, protocol_error, disconnected, skipped };
enum class CampaignState { running, done, failed, stopped, interrupted };
enum class ClientState { idle, updating, scanning, stopping, collecting, failed };
// What the farm tells its subscribers of: a client's state changed, a task
// or reply passed, a campaign's progress.
enum class EventKind { client, exchange, campaign, store };
constexpr std::size_t event_kinds = 4;

// The name of each value, in the order of the enum.
template <typename E> struct Names;
template <> struct Names<Step> {
    static constexpr std::string_view list[] = {"update", "engine", "scan",
                                                "status", "stop",   "collect"};
};
template <> struct Names<Outcome> {
    static constexpr std::string_view list[] = {"done",           "error reply",  "no reply",
                                                "protocol error", "disconnected", "skipped"};
};
template <> struct Names<CampaignState> {
    static constexpr std::string_view list[] = {"running", "done", "failed", "stopped",
                                                "interrupted"};
};
template <> struct Names<EventKind> {
    static constexpr std::string_view list[] = {"client", "exchange", "campaign", "store"};
};
template <> struct Names<ClientState> {
    static constexpr std::string_view list[] = {"idle",     "updating",   "scanning",
                                                "stopping", "collecting", "failed"};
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
    double duration_s = 0;
    bool completed = false; // every step done
    bool finished = false;  // no step left to run
};

struct CampaignSummary {
    std::int64_t id = 0;
    CampaignState state = CampaignState::running;
    Plan plan;
    double started = 0;
    std::optional<double> ended;
    int total = 0;
    int completed = 0;
    int failed = 0;
};

nlohmann::json client_info_json(const ClientInfo& info); // the identity and versions
nlohmann::json to_json(const CampaignClient& c);
// A campaign's client rows, each marked outdated against the newest among
// them.
nlohmann::json campaign_clients_json(const std::vector<CampaignClient>& clients);
// Without "clients"; its plan without the list of clients, and
// "named_clients" says whether the plan named them (else: every connected
// client).
nlohmann::json to_json(const CampaignSummary& c);

} // namespace tqc
