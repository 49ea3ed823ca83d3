// The findings as the operator sees them: grouped by file content (new on
// top), as a text table with the verdict line that ends run's summary, as
// CSV, and as JUnit XML that shows each flagged file as a failed test.
#pragma once

#include "controller/findings/finding.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tqc {

// The findings of one content (the same path where the content is unknown)
// in one state, across machines.
struct FindingGroup {
    std::string key;
    FindingState state = FindingState::fresh;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> size;
    std::vector<std::string> names; // detections
    std::vector<std::string> paths;
    std::vector<ClientInfo> machines;
    std::optional<std::string> sample;
    std::optional<std::string> baseline;
    int findings = 0;
};
// New, then known, then gone; within each, the most machines first.
std::vector<FindingGroup> group_by_content(const std::vector<Finding>& findings);
nlohmann::json to_json(const FindingGroup& g);

// "vm-1, vm-2, vm-3" (host names, else addresses), the first max of them.
std::string machines_text(const std::vector<ClientInfo>& machines, std::size_t max = 8);

// The findings table and, last, what is new (or that nothing is).
std::string findings_table(const std::vector<Finding>& findings);
std::string findings_csv(const std::vector<Finding>& findings);
// campaign: Campaign JSON with "clients" (each with "report").
std::string findings_junit(const nlohmann::json& campaign, const std::vector<Finding>& findings);

// "a, b, c" (with another separator when given).
std::string joined(const std::vector<std::string>& items, const char* separator = ", ");
// Bytes of another system as valid UTF-8 (invalid sequences become U+FFFD).
std::string utf8_text(const std::string& bytes);
// Text for an XML attribute or element: escaped, valid UTF-8, and what XML
// 1.0 cannot carry (control characters but tab and line ends, U+FFFE,
// U+FFFF) replaced.
std::string xml_text(const std::string& text);

} // namespace tqc
