#include "controller/farm/farm_api.h"

namespace tqc {

// A farm that reads no findings has none to show.

Result<nlohmann::json> FarmApi::findings(const FindingsQuery& query) {
    return nlohmann::json{{"total", 0},
                          {"offset", query.offset},
                          {"limit", query.limit},
                          {"findings", nlohmann::json::array()}};
}

Result<std::optional<nlohmann::json>>
FarmApi::campaign_findings(std::int64_t id, std::int64_t offset, std::int64_t limit) {
    auto found = campaign(id);
    if (!found) {
        return fail(found.error());
    }
    if (!*found) {
        return std::nullopt;
    }
    return nlohmann::json{{"campaign", id},
                          {"finding_counts", {{"new", 0}, {"known", 0}, {"gone", 0}}},
                          {"findings", 0},
                          {"groups_total", 0},
                          {"offset", offset},
                          {"limit", limit},
                          {"groups", nlohmann::json::array()}};
}

Result<std::optional<nlohmann::json>> FarmApi::client_history(const HistoryQuery&) {
    return std::nullopt;
}

Forgetting FarmApi::forget_client(const std::string& id) {
    return {Forgetting::Verdict::unknown, "no client " + id + " in the farm's list"};
}

Result<nlohmann::json> FarmApi::findings_by_version() {
    return nlohmann::json::array();
}

std::optional<std::string> FarmApi::sample_file(const std::string&) {
    return std::nullopt;
}

Result<nlohmann::json> FarmApi::releases() {
    return nlohmann::json::array();
}

Result<std::optional<nlohmann::json>> FarmApi::release(const std::string&,
                                                       const std::optional<std::string>&) {
    return std::nullopt;
}

Result<std::optional<BundleDownload>> FarmApi::release_bundle(const std::string&,
                                                              const std::optional<std::string>&) {
    return std::nullopt;
}

Result<bool> FarmApi::triage(const TriageRequest&) {
    return false;
}

} // namespace tqc
