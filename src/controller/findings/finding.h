// A finding: one file that a client's scanner flagged in a campaign, with
// its detection, its content (SHA-256) when it was collected, and its state
// against the baseline (new, known, gone).
#pragma once

#include "controller/model.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqc {

struct Finding {
    std::int64_t campaign = 0;
    ClientInfo client; // as it scanned: versions and date
    std::string path;  // as the report gives it (bytes of the client's system)
    std::string name;  // detection
    std::optional<std::string> sha256;
    std::optional<std::int64_t> size;
    FindingState state = FindingState::fresh;
    std::optional<std::string> baseline; // definitions version compared with
    std::optional<std::string> sample;   // where its copy is kept
    std::string note;                    // why there is no copy
    // Sends no alert: it has a verdict, its release flagged it in an
    // earlier campaign, or its machine is not on the campaign's release.
    bool quiet = false;
};

nlohmann::json to_json(const Finding& f);
// What makes two findings the same file: the content, else the path.
std::string file_key(const Finding& f);

// Flagged files of a scan, as the baseline compares them.
struct Flag {
    std::string path;
    std::string name;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> size;
};

// The states of the current scan's flags against the baseline's: new when
// no flag of the baseline has the same content (the same path when either
// content is unknown), else known; and the baseline's flags that the
// current scan no longer has (gone), by index.
struct Classified {
    std::vector<FindingState> states; // one per current flag
    std::vector<std::size_t> gone;    // indices into the baseline
};
Classified classify(const std::vector<Flag>& current, const std::vector<Flag>& baseline);

} // namespace tqc
