// What the farm knows, in the JSON shapes that the run summary, the report
// and the HTTP API share (Client, Campaign, CampaignClient, Exchange).
#pragma once

#include "controller/plan.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqc {

// Seconds since the epoch, with fraction.
double unix_now();

// Step names and outcomes as they appear in CampaignClient.steps.
namespace step {
inline constexpr char update[] = "update";
inline constexpr char engine[] = "engine";
inline constexpr char scan[] = "scan";
inline constexpr char status[] = "status";
inline constexpr char stop[] = "stop";
inline constexpr char collect[] = "collect";
} // namespace step
namespace outcome {
inline constexpr char done[] = "done";
inline constexpr char error_reply[] = "error reply";
inline constexpr char no_reply[] = "no reply";
inline constexpr char protocol_error[] = "protocol error";
inline constexpr char disconnected[] = "disconnected";
inline constexpr char skipped[] = "skipped";
} // namespace outcome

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
    std::string step;
    std::string outcome;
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
    std::string state; // running, done, failed, stopped, interrupted
    Plan plan;
    double started = 0;
    std::optional<double> ended;
    int total = 0;
    int completed = 0;
    int failed = 0;
};

// Definitions and engine versions: dotted numbers compared part by part
// (numerically where both parts are numbers), so 7.10 is newer than 7.9.
int compare_versions(const std::string& a, const std::string& b);

nlohmann::json client_info_json(const ClientInfo& info); // the identity and versions
nlohmann::json to_json(const CampaignClient& c);
nlohmann::json to_json(const CampaignSummary& c); // without "clients"
CampaignClient campaign_client_from_json(const nlohmann::json& j);

} // namespace tqc
