#include "controller/model.h"

#include <chrono>
#include <cstdlib>

namespace tqc {

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int compare_versions(const std::string& a, const std::string& b) {
    std::size_t i = 0, k = 0;
    while (i < a.size() || k < b.size()) {
        std::size_t ie = a.find('.', i), ke = b.find('.', k);
        std::string pa = a.substr(i, ie == std::string::npos ? std::string::npos : ie - i);
        std::string pb = b.substr(k, ke == std::string::npos ? std::string::npos : ke - k);
        i = ie == std::string::npos ? a.size() : ie + 1;
        k = ke == std::string::npos ? b.size() : ke + 1;
        auto numeric = [](const std::string& s) {
            return !s.empty() && s.size() < 18 && s.find_first_not_of("0123456789") == s.npos;
        };
        int c = 0;
        if (numeric(pa) && numeric(pb)) {
            long long x = std::atoll(pa.c_str()), y = std::atoll(pb.c_str());
            c = x < y ? -1 : x > y ? 1 : 0;
        } else {
            c = pa.compare(pb) < 0 ? -1 : pa.compare(pb) > 0 ? 1 : 0;
        }
        if (c != 0) {
            return c;
        }
    }
    return 0;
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
        steps.push_back({{"step", s.step}, {"outcome", s.outcome}, {"text", s.text}});
    }
    j["steps"] = std::move(steps);
    j["exit_code"] = c.exit_code ? nlohmann::json(*c.exit_code) : nlohmann::json(nullptr);
    j["ended"] = c.ended;
    j["collected"] = c.collected;
    j["duration_s"] = c.duration_s;
    j["completed"] = c.completed;
    return j;
}

nlohmann::json to_json(const CampaignSummary& c) {
    return {{"id", c.id},
            {"state", c.state},
            {"plan", to_json(c.plan)},
            {"started", c.started},
            {"ended", c.ended ? nlohmann::json(*c.ended) : nlohmann::json(nullptr)},
            {"total", c.total},
            {"completed", c.completed},
            {"failed", c.failed}};
}

CampaignClient campaign_client_from_json(const nlohmann::json& j) {
    CampaignClient c;
    c.info.id = j.value("id", "");
    c.info.host = j.value("host", "");
    c.info.address = j.value("address", "");
    c.info.kov_version = j.value("kov_version", "");
    c.info.compiling_date = j.value("compiling_date", "");
    c.info.engine_version = j.value("engine_version", "");
    for (const auto& s : j.value("steps", nlohmann::json::array())) {
        c.steps.push_back({s.value("step", ""), s.value("outcome", ""), s.value("text", "")});
    }
    if (j.contains("exit_code") && j["exit_code"].is_number_integer()) {
        c.exit_code = j["exit_code"].get<int>();
    }
    c.ended = j.value("ended", false);
    c.collected = j.value("collected", std::vector<std::string>{});
    c.duration_s = j.value("duration_s", 0.0);
    c.completed = j.value("completed", false);
    c.finished = true;
    return c;
}

} // namespace tqc
