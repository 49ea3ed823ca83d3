#include "controller/model.h"

#include "controller/versions.h"

#include <algorithm>
#include <chrono>

namespace tqc {

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

nlohmann::json client_info_json(const ClientInfo& info) {
    return {{"id", info.id},
            {"host", info.host},
            {"address", info.address},
            {"kov_version", info.kov_version},
            {"compiling_date", info.compiling_date},
            {"engine_version", info.engine_version}};
}

nlohmann::json to_json(const CampaignClient& c) {
    nlohmann::json j = client_info_json(c.info);
    nlohmann::json steps = nlohmann::json::array();
    for (const StepResult& s : c.steps) {
        steps.push_back(
            {{"step", to_string(s.step)}, {"outcome", to_string(s.outcome)}, {"text", s.text}});
    }
    j["steps"] = std::move(steps);
    j["exit_code"] = c.exit_code ? nlohmann::json(*c.exit_code) : nlohmann::json(nullptr);
    j["ended"] = c.ended;
    j["collected"] = c.collected;
    j["finding_counts"] =
        c.report && c.report->read ? to_json(c.report->counts) : nlohmann::json(nullptr);
    j["report"] = c.report ? to_json(*c.report) : nlohmann::json(nullptr);
    j["duration_s"] = c.duration_s;
    j["scan_s"] = c.scan_s ? nlohmann::json(*c.scan_s) : nlohmann::json(nullptr);
    j["completed"] = c.completed;
    j["outcome"] = c.outcome ? nlohmann::json(to_string(*c.outcome)) : nlohmann::json(nullptr);
    j["cause"] = cause_of(c);
    return j;
}

ClientOutcome outcome_of(const CampaignClient& c, bool stop_asked) {
    auto is = [&c](auto pred) { return std::all_of(c.steps.begin(), c.steps.end(), pred); };
    if (is([](const StepResult& s) { return s.outcome == Outcome::done; })) {
        return ClientOutcome::completed;
    }
    if (stop_asked && is([](const StepResult& s) {
            return s.outcome == Outcome::done || s.outcome == Outcome::skipped;
        })) {
        return ClientOutcome::stopped;
    }
    return ClientOutcome::failed;
}

std::string not_on_release(const std::string& definitions, const std::string& release) {
    return "definitions " + (definitions.empty() ? std::string("unknown") : definitions) +
           ", not the release " + release;
}

std::string cause_of(const CampaignClient& c) {
    const StepResult* first = nullptr;
    for (const StepResult& s : c.steps) {
        if (s.outcome == Outcome::done) {
            continue;
        }
        if (s.outcome != Outcome::skipped) {
            first = &s;
            break;
        }
        first = first ? first : &s;
    }
    if (!first) {
        return "";
    }
    std::string cause = to_string(first->step) + ": " + to_string(first->outcome);
    return first->text.empty() ? cause : cause + ": " + first->text;
}

void CampaignSummary::count(ClientOutcome outcome) {
    ++(outcome == ClientOutcome::completed ? completed
       : outcome == ClientOutcome::stopped ? stopped
                                           : failed);
}

CampaignState end_state(const CampaignSummary& c, bool stop_asked) {
    if (stop_asked) {
        return CampaignState::stopped;
    }
    if (c.failed == 0 && c.stopped == 0) {
        return CampaignState::done;
    }
    return c.completed == 0 ? CampaignState::failed : CampaignState::partial;
}

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<double> scan_median(const std::vector<CampaignClient>& clients) {
    std::vector<double> scans;
    for (const CampaignClient& c : clients) {
        if (c.scan_s) {
            scans.push_back(*c.scan_s);
        }
    }
    return median(std::move(scans));
}

nlohmann::json campaign_clients_json(const std::vector<CampaignClient>& clients) {
    NewestVersions newest;
    for (const CampaignClient& c : clients) {
        newest.note(c.info);
    }
    const std::optional<double> scan_mid = scan_median(clients);
    nlohmann::json rows = nlohmann::json::array();
    for (const CampaignClient& c : clients) {
        nlohmann::json row = to_json(c);
        put_outdated(row, newest.of(c.info));
        row["scan_median_s"] = scan_mid ? nlohmann::json(*scan_mid) : nlohmann::json(nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json to_json(const CampaignSummary& c) {
    // The plan without its list of clients, which may name the whole farm
    // and goes out with every change of the campaign; the per-client rows
    // name them.
    return {{"id", c.id},
            {"state", to_string(c.state)},
            {"plan", to_json(c.plan, false)},
            {"named_clients", c.plan.clients != nullptr},
            {"started", c.started},
            {"ended", c.ended ? nlohmann::json(*c.ended) : nlohmann::json(nullptr)},
            {"total", c.total},
            {"completed", c.completed},
            {"failed", c.failed},
            {"stopped", c.stopped},
            {"rerun_of", c.rerun_of ? nlohmann::json(*c.rerun_of) : nlohmann::json(nullptr)},
            {"finding_counts", to_json(c.findings)}};
}

void FindingCounts::add(FindingState state, int n) {
    (state == FindingState::fresh ? fresh : state == FindingState::known ? known : gone) += n;
}

int FindingCounts::of(FindingState state) const {
    return state == FindingState::fresh ? fresh : state == FindingState::known ? known : gone;
}

FindingCounts& FindingCounts::operator+=(const FindingCounts& other) {
    fresh += other.fresh;
    known += other.known;
    gone += other.gone;
    new_files += other.new_files;
    return *this;
}

FindingCounts& FindingCounts::operator-=(const FindingCounts& other) {
    fresh -= other.fresh;
    known -= other.known;
    gone -= other.gone;
    new_files -= other.new_files;
    return *this;
}

nlohmann::json to_json(const FindingCounts& c) {
    return {{"new", c.fresh}, {"known", c.known}, {"gone", c.gone}, {"new_files", c.new_files}};
}

nlohmann::json to_json(const ReportInfo& r) {
    auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return {{"path", r.path},
            {"read", r.read},
            {"bytes", r.bytes},
            {"lines", r.lines},
            {"flagged", r.flagged},
            {"unmatched", r.unmatched},
            {"first_unmatched", r.first_unmatched},
            {"notes", r.notes},
            {"baseline", optional(r.baseline)},
            {"baseline_campaign", optional(r.baseline_campaign)}};
}

} // namespace tqc
