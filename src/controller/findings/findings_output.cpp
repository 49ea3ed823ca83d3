/*
 * Turns a campaign's findings into what the operator reads: group_by_content merges findings by
 * state and file, and findings_table prints those groups as a table followed by the lines about
 * new false positives. findings_csv writes one row per finding, and findings_junit writes one test
 * suite per client listed in the campaign JSON. utf8_text and xml_text make client text fit for
 * the XML. cell makes it fit for the terminal table. No state is shared between calls.
 */
#include "controller/findings/findings_output.h"

#include "controller/csv.h"
#include "controller/findings/report_reader.h"
#include "controller/findings/samples.h"
#include "controller/tables.h"
#include "controller/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace tqc {

namespace {

// Linear search that keeps first-seen order; the lists hold one group's names or paths.
template <typename T> void add_once(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(value);
    }
}

// A cell of a table: one line, printable, not too wide.
std::string cell(const std::string& text, std::size_t max = 60) {
    // Escaped as every text from a client on a terminal is.
    return printable(text, max);
}

} // namespace

// The separator goes in only once out has text, so an empty first item adds nothing: {"", "a",
// "b"} gives "a, b".
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

// Makes the text valid UTF-8 first, so every byte of 0x80 or more belongs to a whole sequence and
// passes through the default branch unchanged; only ASCII is escaped or replaced.
std::string xml_text(const std::string& text) {
    std::string out;
    const std::string utf8 = utf8_text(text);
    for (std::size_t k = 0; k < utf8.size(); ++k) {
        const auto c = static_cast<unsigned char>(utf8[k]);
        // U+FFFE and U+FFFF are no characters of XML either: U+FFFD.
        if (c == 0xEF && k + 2 < utf8.size() && static_cast<unsigned char>(utf8[k + 1]) == 0xBF &&
            (static_cast<unsigned char>(utf8[k + 2]) & 0xFE) == 0xBE) {
            // U+FFFE is EF BF BE and U+FFFF is EF BF BF; masking the third byte with 0xFE maps
            // both to 0xBE. Both become U+FFFD, and k += 2 plus the loop's ++k steps over all
            // three bytes.
            out += "\xEF\xBF\xBD";
            k += 2;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // DEL (0x7F) and bytes of 0x80 or more are copied as they are; below 0x20, only tab, LF
        // and CR are kept.
        default:
            // XML 1.0 has no control characters but tab and line ends.
            out += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// A machine without a host name is shown by its address.
std::string machine_name(const ClientInfo& c) {
    return !c.host.empty() ? c.host : c.address;
}

} // namespace

// Valid input is returned as it is; the byte-by-byte walk runs only when something is wrong.
std::string utf8_text(const std::string& bytes) {
    if (valid_utf8(bytes)) {
        return bytes;
    }
    std::string out;
    std::size_t k = 0;
    while (k < bytes.size()) {
        // The longest valid sequence at k, else one replacement character.
        std::size_t n = 1;
        // Tries lengths 1 to 4 at k and stops at the first one that valid_utf8 accepts, without
        // reading past the end.
        for (; n <= 4 && k + n <= bytes.size(); ++n) {
            if (valid_utf8(std::string_view(bytes).substr(k, n))) {
                break;
            }
        }
        // The loop ends with n at most 4 and inside the input only if it broke on a match.
        // Otherwise the byte at k becomes one U+FFFD and the walk moves on by one byte, so each
        // unmatched byte gets its own replacement.
        if (n <= 4 && k + n <= bytes.size()) {
            out.append(bytes, k, n);
            k += n;
        } else {
            out += "\xef\xbf\xbd";
            ++k;
        }
    }
    return out;
}

// The key is the state, then "|", then file_key, so one file that is new on one machine and known
// on another forms two groups. index maps a key to the group's position in groups.
std::vector<FindingGroup> group_by_content(const std::vector<Finding>& findings) {
    std::map<std::string, std::size_t> index;
    std::vector<FindingGroup> groups;
    for (const Finding& f : findings) {
        std::string key = to_string(f.state) + "|" + file_key(f);
        // emplace leaves an existing entry alone, so it points at the group made by the first
        // finding with this key; that finding sets sha256 and size.
        auto [it, added] = index.emplace(key, groups.size());
        if (added) {
            FindingGroup g;
            g.key = key;
            g.state = f.state;
            g.sha256 = f.sha256;
            g.size = f.size;
            groups.push_back(std::move(g));
        }
        FindingGroup& g = groups[it->second];
        add_once(g.names, f.name);
        add_once(g.paths, f.path);
        // Machines are told apart by client id; the first ClientInfo seen for an id is kept.
        if (std::none_of(g.machines.begin(), g.machines.end(),
                         [&](const ClientInfo& c) { return c.id == f.client.id; })) {
            g.machines.push_back(f.client);
        }
        // For sample, size and baseline, the first finding that has a value wins and later ones
        // are ignored.
        if (!g.sample && f.sample) {
            g.sample = f.sample;
        }
        if (!g.size && f.size) {
            g.size = f.size;
        }
        if (!g.baseline && f.baseline) {
            g.baseline = f.baseline;
        }
        // Counts every finding, including several from one machine, so findings can exceed
        // machines.size().
        ++g.findings;
    }
    // States are ordered by FindingState's own order, then by most machines first, then by names
    // and then paths compared as sorted lists. Groups that tie on all of these keep their
    // first-seen order because the sort is stable.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const FindingGroup& a, const FindingGroup& b) {
                         if (a.state != b.state) {
                             return a.state < b.state;
                         }
                         if (a.machines.size() != b.machines.size()) {
                             return a.machines.size() > b.machines.size();
                         }
                         return a.names < b.names || (a.names == b.names && a.paths < b.paths);
                     });
    return groups;
}

nlohmann::json to_json(const FindingGroup& g) {
    // An empty optional becomes JSON null rather than a missing key.
    auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json machines = nlohmann::json::array();
    for (const ClientInfo& c : g.machines) {
        machines.push_back({{"id", c.id}, {"host", c.host}, {"address", c.address}});
    }
    // sample is given only as whether a copy was kept, not by its name.
    return {{"key", g.key},
            {"state", to_string(g.state)},
            {"sha256", optional(g.sha256)},
            {"size", optional(g.size)},
            {"names", g.names},
            {"paths", g.paths},
            {"machines", machines},
            {"sample", g.sample.has_value()},
            {"baseline", optional(g.baseline)},
            {"findings", g.findings}};
}

// With 6 machines and max 4 this gives "a, b, c, d and 2 more".
std::string machines_text(const std::vector<ClientInfo>& machines, std::size_t max) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < machines.size() && k < max; ++k) {
        names.push_back(machine_name(machines[k]));
    }
    std::string out = joined(names);
    if (machines.size() > max) {
        out += fmt::format(" and {} more", machines.size() - max);
    }
    return out;
}

// All findings count toward the totals. Definitions versions are collected only from findings that
// are not gone, and baselines from any finding that has one.
std::string findings_table(const std::vector<Finding>& findings) {
    FindingCounts counts;
    std::set<std::string> versions, baselines;
    for (const Finding& f : findings) {
        counts.add(f.state);
        if (f.state != FindingState::gone) {
            versions.insert(f.client.kov_version);
        }
        if (f.baseline) {
            baselines.insert(*f.baseline);
        }
    }
    std::string out = fmt::format("\nfindings: {} new, {} known, {} gone", counts.fresh,
                                  counts.known, counts.gone);
    // With no findings that are new or known, the line has no parenthesis at all, even if some
    // gone findings have baselines.
    if (!versions.empty()) {
        out += " (definitions " + joined({versions.begin(), versions.end()});
        out += baselines.empty()
                   ? ", no baseline)"
                   : "; baseline " + joined({baselines.begin(), baselines.end()}) + ")";
    }
    out += "\n";
    const std::vector<FindingGroup> groups = group_by_content(findings);
    // The sample column shows the sample's name when a copy was kept, "not kept" when the content
    // is known but no copy exists, and "-" when the content itself is unknown.
    if (!groups.empty()) {
        std::vector<std::vector<std::string>> rows;
        rows.reserve(groups.size());
        for (const FindingGroup& g : groups) {
            rows.push_back({to_string(g.state), cell(joined(g.names)), cell(joined(g.paths)),
                            machines_text(g.machines, 4),
                            g.sample   ? *g.sample
                            : g.sha256 ? "not kept"
                                       : "-"});
        }
        out += format_table({"state", "detection", "file", "machines", "sample kept as"}, rows);
    }
    // What is new, last: the answer after a definitions release.
    std::size_t shown = 0, fresh = 0;
    // Groups are sorted with the new ones first. fresh counts every new group, but only the first
    // 10 get a line: with 13 new groups, 10 lines are printed and then "... and 3 more".
    for (const FindingGroup& g : groups) {
        if (g.state != FindingState::fresh) {
            continue;
        }
        if (++fresh > 10) {
            continue;
        }
        ++shown;
        out += fmt::format("new false positive: {} in {} on {}{}, {}\n", cell(joined(g.names)),
                           cell(joined(g.paths), 200), machines_text(g.machines),
                           g.sample ? ", kept as " + *g.sample : ", no copy kept",
                           g.baseline ? "new since " + *g.baseline
                                      : "new: no earlier definitions scanned");
    }
    if (fresh > shown) {
        out +=
            fmt::format("... and {} more new false positives (report --findings)\n", fresh - shown);
    }
    // Printed only when there is no new group; when there are baselines, they are named as what
    // the scan was compared with.
    if (fresh == 0) {
        out += baselines.empty() ? "no new false positives\n"
                                 : "no new false positives since " +
                                       joined({baselines.begin(), baselines.end()}) + "\n";
    }
    return out;
}

// The header's columns are in the same order as fields below; empty cells stand for absent
// optionals, and rows end in CRLF.
std::string findings_csv(const std::vector<Finding>& findings) {
    std::string out = "campaign,client,host,address,kov_version,compiling_date,engine_version,"
                      "state,name,path,sha256,size,baseline,sample,note\r\n";
    for (const Finding& f : findings) {
        std::vector<std::string> fields = {std::to_string(f.campaign),
                                           f.client.id,
                                           f.client.host,
                                           f.client.address,
                                           f.client.kov_version,
                                           f.client.compiling_date,
                                           f.client.engine_version,
                                           to_string(f.state),
                                           f.name,
                                           f.path,
                                           f.sha256.value_or(""),
                                           f.size ? std::to_string(*f.size) : "",
                                           f.baseline.value_or(""),
                                           f.sample.value_or(""),
                                           f.note};
        out += csv_line(fields);
    }
    return out;
}

// by_client holds pointers into findings, which stay valid only for this call. Only clients listed
// in the campaign JSON get a suite. Findings whose client id is not among them are not written.
std::string findings_junit(const nlohmann::json& campaign, const std::vector<Finding>& findings) {
    std::map<std::string, std::vector<const Finding*>> by_client;
    for (const Finding& f : findings) {
        by_client[f.client.id].push_back(&f);
    }
    std::string suites;
    int tests = 0, failures = 0, errors = 0;
    for (const auto& c : campaign.value("clients", nlohmann::json::array())) {
        const std::string id = c.value("id", "");
        const std::string host = c.value("host", "");
        const std::string address = c.value("address", "");
        const std::string version = c.value("kov_version", "");
        std::string cases;
        int suite_tests = 0, suite_failures = 0, suite_errors = 0;
        // Each case takes the client id as its classname. A case with an empty body is written as
        // a self-closing element, which JUnit counts as a pass.
        auto add_case = [&](const std::string& name, const std::string& body) {
            ++suite_tests;
            cases += "    <testcase classname=\"" + xml_text(id) + "\" name=\"" + xml_text(name) +
                     "\"" + (body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n");
        };
        const nlohmann::json report = c.value("report", nlohmann::json());
        // A missing report is skipped: it counts as a test but not as an error. A report that
        // exists but was not read is an error that carries its notes.
        if (!report.is_object()) {
            add_case("scanner report",
                     "      <skipped message=\"no report read for this machine\"/>\n");
        } else if (!report.value("read", false)) {
            ++suite_errors;
            add_case("scanner report", "      <error message=\"" +
                                           xml_text(report.value("notes", "")) +
                                           "\" type=\"report not read\"/>\n");
        }
        bool flagged = false;
        // A gone finding is a passing case. A new or known finding is a failure whose type is the
        // state and whose text names the baseline, the sha256 and the sample where there is one.
        for (const Finding* f : by_client[id]) {
            if (f->state == FindingState::gone) {
                add_case(f->path + " (no longer flagged)", "");
                continue;
            }
            flagged = true;
            ++suite_failures;
            std::string text = f->state == FindingState::fresh
                                   ? (f->baseline ? "new since " + *f->baseline
                                                  : "new (no earlier definitions scanned)")
                                   : "known: flagged by " + f->baseline.value_or("the baseline");
            if (f->sha256) {
                text += "; sha256 " + *f->sha256;
            }
            if (f->sample) {
                text += "; kept as " + *f->sample;
            }
            add_case(f->path,
                     "      <failure message=\"" +
                         xml_text(f->name + " (definitions " + f->client.kov_version + ")") +
                         "\" type=\"" + to_string(f->state) + "\">" + xml_text(text) +
                         "</failure>\n");
        }
        // A gone finding leaves flagged false, so a client whose findings are all gone still gets
        // the "no false positives" pass. A client with no read report never gets it.
        if (!flagged && report.is_object() && report.value("read", false)) {
            add_case("no false positives", "");
        }
        tests += suite_tests;
        failures += suite_failures;
        errors += suite_errors;
        // The suite is named by host, else by address, and the per-suite counts are added into the
        // totals on the testsuites element.
        suites += fmt::format(
            "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\">\n"
            "    <properties>\n"
            "      <property name=\"address\" value=\"{}\"/>\n"
            "      <property name=\"definitions\" value=\"{}\"/>\n"
            "      <property name=\"engine\" value=\"{}\"/>\n"
            "    </properties>\n{}  </testsuite>\n",
            xml_text(host.empty() ? address : host), suite_tests, suite_failures, suite_errors,
            xml_text(address), xml_text(version), xml_text(c.value("engine_version", "")), cases);
    }
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<testsuites name=\"tq farm findings, campaign {}\" tests=\"{}\" "
                       "failures=\"{}\" errors=\"{}\">\n{}</testsuites>\n",
                       campaign.value("id", 0), tests, failures, errors, suites);
}

} // namespace tqc
