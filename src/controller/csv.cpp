#include "controller/csv.h"

#include "controller/findings/findings_output.h"

#include <fmt/format.h>

#include <string_view>

namespace tqc {

std::string csv_cell(const std::string& text) {
    std::string value = utf8_text(text);
    if (!value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos) {
        value.insert(0, 1, '\'');
    }
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string out = "\"";
    for (char c : value) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

std::string csv_line(const std::vector<std::string>& cells) {
    std::string line;
    for (const std::string& cell : cells) {
        line += (line.empty() ? "" : ",") + csv_cell(cell);
    }
    return line + "\r\n";
}

namespace {

std::string text_of(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return "";
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_number_float()) {
        return fmt::format("{:.1f}", it->get<double>());
    }
    return it->dump();
}

// "3.2" for three times the median; "" when either is unknown.
std::string times_median(const nlohmann::json& row) {
    const auto scan = row.find("scan_s");
    const auto mid = row.find("scan_median_s");
    if (scan == row.end() || mid == row.end() || !scan->is_number() || !mid->is_number() ||
        mid->get<double>() <= 0) {
        return "";
    }
    return fmt::format("{:.1f}", scan->get<double>() / mid->get<double>());
}

std::string count_of(const nlohmann::json& row, const char* state) {
    const auto counts = row.find("finding_counts");
    return counts != row.end() && counts->is_object() ? text_of(*counts, state) : "";
}

} // namespace

std::string campaign_csv(const nlohmann::json& campaign) {
    std::string out =
        csv_line({"campaign", "client", "host", "address", "outcome", "cause", "kov_version",
                  "compiling_date", "engine_version", "outdated", "exit_code", "scan_s",
                  "scan_x_median", "duration_s", "new", "known", "collected"});
    const std::string id = text_of(campaign, "id");
    for (const nlohmann::json& c : campaign.value("clients", nlohmann::json::array())) {
        std::string collected;
        for (const nlohmann::json& path : c.value("collected", nlohmann::json::array())) {
            collected += (collected.empty() ? "" : "\n") + path.get<std::string>();
        }
        out += csv_line({id, text_of(c, "id"), text_of(c, "host"), text_of(c, "address"),
                         text_of(c, "outcome"), text_of(c, "cause"), text_of(c, "kov_version"),
                         text_of(c, "compiling_date"), text_of(c, "engine_version"),
                         c.value("outdated", false) ? "yes" : "", text_of(c, "exit_code"),
                         text_of(c, "scan_s"), times_median(c), text_of(c, "duration_s"),
                         count_of(c, "new"), count_of(c, "known"), collected});
    }
    return out;
}

} // namespace tqc
