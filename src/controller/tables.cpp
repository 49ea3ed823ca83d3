#include "controller/tables.h"

#include "controller/plan.h"
#include "controller/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tqc {

namespace {

// Characters as a terminal shows them: UTF-8 continuation bytes take no
// column.
std::size_t columns(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// A text of the JSON as a terminal may show it: whatever a client sent, and
// a database written before escaping was as thorough, is escaped here.
std::string shown(const std::string& text) {
    return printable(text, whole_text);
}

// A member list of j, by reference (an empty one when it has none): a
// campaign's lists name the whole farm, too many to copy.
const nlohmann::json& list_of(const nlohmann::json& j, const char* key) {
    static const nlohmann::json none = nlohmann::json::array();
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : none;
}

std::string str(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? shown(it->get<std::string>()) : std::string();
}

std::string definitions(const nlohmann::json& c) {
    std::string version = str(c, "kov_version");
    std::string date = str(c, "compiling_date");
    return date.empty() ? version : version + " (" + date + ")";
}

// "2 (1 new, 1 gone)": files flagged now, and what changed against the
// baseline; "-" when the report was not read.
std::string flagged_cell(const nlohmann::json& counts) {
    if (!counts.is_object()) {
        return "-";
    }
    const int fresh = counts.value("new", 0), known = counts.value("known", 0),
              gone = counts.value("gone", 0);
    std::string changes;
    if (fresh > 0) {
        changes += fmt::format("{} new", fresh);
    }
    if (gone > 0) {
        changes += fmt::format("{}{} gone", changes.empty() ? "" : ", ", gone);
    }
    return std::to_string(fresh + known) + (changes.empty() ? "" : " (" + changes + ")");
}

// A client's outcome, with the step that failed it: "failed (collect)";
// "-" while it has none.
std::string outcome_cell(const nlohmann::json& c) {
    const std::string outcome = str(c, "outcome");
    if (outcome.empty()) {
        return "-";
    }
    const std::string cause = str(c, "cause");
    return outcome == "failed" && !cause.empty()
               ? outcome + " (" + cause.substr(0, cause.find(':')) + ")"
               : outcome;
}

// "rerun of 3: " before a campaign's plan, when it ran another again.
std::string rerun_cell(const nlohmann::json& c) {
    const auto& of = c.value("rerun_of", nlohmann::json());
    return of.is_number_integer() ? fmt::format("rerun of {}: ", of.get<long long>()) : "";
}

} // namespace

std::string counts_text(const nlohmann::json& campaign, const std::string& completed) {
    std::string text =
        fmt::format("{} of {} {}, {} failed", campaign.value("completed", 0),
                    campaign.value("total", 0), completed, campaign.value("failed", 0));
    if (const int stopped = campaign.value("stopped", 0); stopped > 0) {
        text += fmt::format(", {} stopped", stopped);
    }
    return text;
}

std::string local_time(double unix_seconds) {
    auto t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm local{};
    localtime_r(&t, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width(header.size());
    for (std::size_t k = 0; k < header.size(); ++k) {
        width[k] = columns(header[k]);
        for (const auto& row : rows) {
            if (k < row.size()) {
                width[k] = std::max(width[k], columns(row[k]));
            }
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t k = 0; k < header.size(); ++k) {
            std::string cell = k < cells.size() ? cells[k] : "";
            out += cell;
            if (k + 1 < header.size()) {
                out += std::string(width[k] - columns(cell) + 2, ' ');
            }
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out + "\n";
    };
    std::string out = line(header);
    std::vector<std::string> rule;
    rule.reserve(width.size());
    for (std::size_t w : width) {
        rule.emplace_back(w, '-');
    }
    out += line(rule);
    for (const auto& row : rows) {
        out += line(row);
    }
    return out;
}

std::string plan_text(const nlohmann::json& plan) {
    std::vector<std::string> parts;
    if (plan.contains("update") && plan["update"].is_string()) {
        parts.push_back(plan["update"].get<std::string>() + " update");
    }
    if (plan.contains("engine") && plan["engine"].is_string()) {
        parts.emplace_back("engine update");
    }
    if (plan.value("scan", false)) {
        parts.push_back(fmt::format("scan {} ({} tests, status every {}, limit {})",
                                    str(plan, "scan_code"), plan.value("tests", 9),
                                    format_duration(plan.value("poll_s", 1.0)),
                                    format_duration(plan.value("scan_limit_s", 1800.0))));
    }
    std::size_t files = plan.value("collect", nlohmann::json::array()).size();
    if (files > 0) {
        parts.push_back(fmt::format("collect {} file{}", files, files == 1 ? "" : "s"));
    }
    if (parts.empty()) {
        return "registration only";
    }
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : ", ") + p;
    }
    return out;
}

std::string campaign_table(const nlohmann::json& campaign) {
    const nlohmann::json& clients = list_of(campaign, "clients");
    // Step columns in plan order, only those that occur.
    const char* const order[] = {"update", "engine",   "scan",   "status",
                                 "stop",   "findings", "collect"};
    std::vector<std::string> steps;
    for (const char* name : order) {
        for (const auto& c : clients) {
            bool found = false;
            for (const auto& s : list_of(c, "steps")) {
                found = found || str(s, "step") == name;
            }
            if (found) {
                steps.emplace_back(name);
                break;
            }
        }
    }
    std::vector<std::string> header = {"host", "address", "definitions", "engine"};
    header.insert(header.end(), steps.begin(), steps.end());
    const bool findings = std::any_of(clients.begin(), clients.end(), [](const nlohmann::json& c) {
        return c.value("report", nlohmann::json()).is_object();
    });
    header.emplace_back("exit");
    if (findings) {
        header.emplace_back("flagged");
    }
    for (const char* h : {"collected", "time", "outcome"}) {
        header.emplace_back(h);
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
    for (const auto& c : clients) {
        std::vector<std::string> row = {str(c, "host"), str(c, "address"), definitions(c),
                                        str(c, "engine_version")};
        const nlohmann::json& client_steps = list_of(c, "steps");
        for (const std::string& name : steps) {
            std::string cell = "-";
            for (const auto& s : client_steps) {
                if (str(s, "step") == name) {
                    cell = str(s, "outcome");
                }
            }
            row.push_back(cell);
        }
        for (const auto& s : client_steps) {
            if (!str(s, "text").empty()) {
                notes.push_back(fmt::format("{}: {}: {}: {}", str(c, "id"), str(s, "step"),
                                            str(s, "outcome"), str(s, "text")));
            }
        }
        const auto& exit = c.value("exit_code", nlohmann::json());
        row.push_back(exit.is_number_integer()  ? std::to_string(exit.get<int>())
                      : c.value("ended", false) ? "ended"
                                                : "-");
        if (findings) {
            row.push_back(flagged_cell(c.value("finding_counts", nlohmann::json())));
        }
        std::string collected;
        for (const auto& path : list_of(c, "collected")) {
            collected += (collected.empty() ? "" : ", ") + shown(path.get<std::string>());
        }
        row.push_back(collected.empty() ? "-" : collected);
        row.push_back(format_duration(c.value("duration_s", 0.0)));
        row.push_back(outcome_cell(c));
        rows.push_back(std::move(row));
    }
    std::string out = format_table(header, rows);
    if (!notes.empty()) {
        out += "\n";
        for (const std::string& n : notes) {
            out += n + "\n";
        }
    }
    const auto& ended = campaign.value("ended", nlohmann::json());
    std::string took =
        ended.is_number()
            ? " in " + format_duration(ended.get<double>() - campaign.value("started", 0.0))
            : "";
    out += fmt::format("\ncampaign {} {}: {}{}\n", campaign.value("id", 0), str(campaign, "state"),
                       counts_text(campaign, "clients completed"), took);
    return out;
}

std::string clients_table(const nlohmann::json& clients) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : clients) {
        auto marked = [&](const std::string& text, const char* outdated) {
            return c.value(outdated, false) ? text + " (outdated)" : text;
        };
        rows.push_back({str(c, "host"), str(c, "address"),
                        marked(definitions(c), "definitions_outdated"),
                        marked(str(c, "engine_version"), "engine_outdated"),
                        local_time(c.value("last_seen", 0.0))});
    }
    return format_table({"host", "address", "definitions", "engine", "last seen"}, rows);
}

std::string campaigns_table(const nlohmann::json& campaigns) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : campaigns) {
        const auto& ended = c.value("ended", nlohmann::json());
        rows.push_back(
            {std::to_string(c.value("id", 0)), str(c, "state"), local_time(c.value("started", 0.0)),
             ended.is_number() ? format_duration(ended.get<double>() - c.value("started", 0.0))
                               : "-",
             std::to_string(c.value("total", 0)), std::to_string(c.value("completed", 0)),
             std::to_string(c.value("failed", 0)), std::to_string(c.value("stopped", 0)),
             rerun_cell(c) + plan_text(c.value("plan", nlohmann::json()))});
    }
    return format_table(
        {"id", "state", "started", "took", "clients", "completed", "failed", "stopped", "plan"},
        rows);
}

} // namespace tqc
