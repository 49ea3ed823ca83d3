#include "controller/farm/alerts.h"

#include "controller/farm/client_registry.h"
#include "controller/farm/options.h"
#include "controller/farm/run.h"
#include "controller/findings/findings_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tqc {

namespace {

// "45 s", "12 min", "3.5 h".
std::string duration_text(double s) {
    if (s < 120) {
        return fmt::format("{} s", std::lround(s));
    }
    if (s < 2 * 3600) {
        return fmt::format("{} min", std::lround(s / 60));
    }
    return fmt::format("{:.1f} h", s / 3600);
}

std::string client_name(const ClientInfo& info) {
    return info.host.empty() ? info.address : info.host + " (" + info.address + ")";
}

nlohmann::json alert(const char* event, std::string text) {
    return {{"event", event}, {"time", unix_now()}, {"text", std::move(text)}};
}

} // namespace

bool Alerts::enabled() const {
    return options_.alerts != nullptr;
}

void Alerts::post(const nlohmann::json& alert) const {
    options_.alerts->post(alert);
}

void Alerts::check_offline(const Client& client, double now) {
    thread_.check();
    if (!enabled() || client.conn || !client.offline_since ||
        now - *client.offline_since < options_.offline_after_s) {
        return;
    }
    if (offline_.count(client.info.id) > 0) {
        return;
    }
    if (offline_.size() >= offline_kept) {
        offline_.erase(
            std::min_element(offline_.begin(), offline_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    offline_.emplace(client.info.id, *client.offline_since);
    nlohmann::json a = alert(
        "client_offline", fmt::format("client {} has been offline for {}", client_name(client.info),
                                      duration_text(now - *client.offline_since)));
    a["client"] = client_info_json(client.info);
    a["client"]["offline_since"] = *client.offline_since;
    a["client"]["last_contact"] = client.last_contact;
    post(a);
}

void Alerts::registered(const Client& client) {
    thread_.check();
    auto it = offline_.find(client.info.id);
    if (it == offline_.end()) {
        return;
    }
    const double since = it->second;
    offline_.erase(it);
    const double away = std::max(0.0, unix_now() - since);
    nlohmann::json a =
        alert("client_back", fmt::format("client {} is back after {} offline",
                                         client_name(client.info), duration_text(away)));
    a["client"] = client_info_json(client.info);
    a["client"]["offline_since"] = since;
    a["client"]["offline_s"] = away;
    post(a);
}

void Alerts::campaign_ended(const Run& run) {
    thread_.check();
    if (!enabled()) {
        return;
    }
    const CampaignSummary& c = run.summary;
    nlohmann::json campaign = to_json(c);
    campaign.erase("plan");
    campaign.erase("named_clients");
    const std::string link = fmt::format("/#/campaigns/{}", c.id);
    // What is new comes first, as everywhere.
    // New to its release and without a verdict: a rescan or a file the
    // team judged already alerts nobody.
    if (!run.alert_files.empty()) {
        nlohmann::json files = nlohmann::json::array();
        for (const FindingGroup& g : group_by_content(run.first_new)) {
            files.push_back(to_json(g));
        }
        const std::size_t n = run.alert_files.size();
        int findings = 0;
        for (const auto& part : run.alert_findings) {
            findings += part.second;
        }
        nlohmann::json a =
            alert("new_false_positives",
                  fmt::format("campaign {}: {} new false positive{} ({} file{})", c.id, findings,
                              findings == 1 ? "" : "s", n, n == 1 ? "" : "s"));
        a["campaign"] = campaign;
        a["new_files"] = n;
        a["files"] = files;
        a["link"] = link;
        post(a);
    }
    nlohmann::json a =
        alert("campaign_ended", fmt::format("campaign {} {}: {} of {} completed, {} failed", c.id,
                                            to_string(c.state), c.completed, c.total, c.failed));
    a["campaign"] = campaign;
    a["link"] = link;
    post(a);
}

} // namespace tqc
