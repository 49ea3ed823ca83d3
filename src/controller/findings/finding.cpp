/*
 * Turns findings into JSON and gives the key that makes two findings the same file. It also sorts
 * a scan's flags against a baseline's: flags match by content hash, and by path where a hash is
 * missing on either side.
 */
#include "controller/findings/finding.h"

#include <unordered_map>

namespace tqc {

// An absent optional field goes out as JSON null rather than being left out; the state goes out as
// its to_string name.
nlohmann::json to_json(const Finding& f) {
    auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json j = {{"campaign", f.campaign},
                        {"client", f.client.id},
                        {"host", f.client.host},
                        {"address", f.client.address},
                        {"kov_version", f.client.kov_version},
                        {"compiling_date", f.client.compiling_date},
                        {"engine_version", f.client.engine_version},
                        {"path", f.path},
                        {"name", f.name},
                        {"sha256", optional(f.sha256)},
                        {"size", optional(f.size)},
                        {"state", to_string(f.state)},
                        {"baseline", optional(f.baseline)},
                        {"sample", optional(f.sample)},
                        {"note", f.note}};
    return j;
}

// Content wins: two findings with equal hashes are one file under any path. Without a hash, the
// key is the path behind a "path:" prefix.
std::string file_key(const Finding& f) {
    return f.sha256 ? *f.sha256 : "path:" + f.path;
}

Classified classify(const std::vector<Flag>& current, const std::vector<Flag>& baseline) {
    // Indexed, so that a campaign of 10,000 findings against as many is
    // quick: by content, by path, and by path of those without content.
    std::unordered_map<std::string, std::vector<std::size_t>> by_sha, by_path, unknown_by_path;
    for (std::size_t k = 0; k < baseline.size(); ++k) {
        by_path[baseline[k].path].push_back(k);
        if (baseline[k].sha256) {
            by_sha[*baseline[k].sha256].push_back(k);
        } else {
            unknown_by_path[baseline[k].path].push_back(k);
        }
    }
    // Returns a copy, empty when the key has no entry.
    auto hits = [](const auto& index, const std::string& key) {
        auto it = index.find(key);
        return it == index.end() ? std::vector<std::size_t>() : it->second;
    };
    Classified out;
    std::vector<bool> matched(baseline.size(), false);
    for (const Flag& flag : current) {
        std::vector<std::size_t> same;
        // A flag with a hash matches baseline flags with the same hash, and baseline flags with
        // the same path but no hash. A flag without a hash matches every baseline flag of its
        // path. E.g. baseline a.exe with hash X: current a.exe with hash Y is new, and current
        // a.exe with no hash is known.
        if (flag.sha256) {
            same = hits(by_sha, *flag.sha256);
            for (std::size_t k : hits(unknown_by_path, flag.path)) {
                same.push_back(k);
            }
        } else {
            same = hits(by_path, flag.path);
        }
        // One baseline flag may be matched by several current flags, and one flag may match many;
        // a baseline flag that any flag matched is not gone.
        for (std::size_t k : same) {
            matched[k] = true;
        }
        out.states.push_back(same.empty() ? FindingState::fresh : FindingState::known);
    }
    // Gone indices come in baseline order.
    for (std::size_t k = 0; k < baseline.size(); ++k) {
        if (!matched[k]) {
            out.gone.push_back(k);
        }
    }
    return out;
}

} // namespace tqc
