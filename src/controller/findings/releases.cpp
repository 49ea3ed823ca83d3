/*
 * Builds per-release reports from the controller's SQLite database: which findings machines on a
 * definitions release flagged, compared with an earlier release, and whether the release passes.
 * campaign_releases ties each campaign to the release it tested. scan_of gathers, across every
 * campaign of one release, the flagged findings, the machines on and off the release, and whether
 * their reports were read. build_release scans the release and a baseline, marks each finding new,
 * known or fixed, and decide turns the counts into the gate's verdict and exit code. Triage
 * verdicts are appended to the triage table; the newest row per SHA-256 and detection is the
 * current one.
 */
#include "controller/findings/releases.h"

#include "controller/findings/findings_db.h"
#include "controller/findings/findings_output.h"
#include "controller/model.h"
#include "controller/versions.h"
#include "controller/wire.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace tqc {

namespace {

using nlohmann::json;

struct CampaignRelease {
    std::int64_t id = 0;
    double started = 0;
    // The plan's release or, failing that, the newest definitions its clients reported; never
    // empty in what campaign_releases returns.
    std::string release;
};

// Every campaign that tested a release, with it, oldest first.
std::vector<CampaignRelease> campaign_releases(SQLite::Database& db) {
    // Keyed by id, so the result comes out in ascending campaign id order.
    std::map<std::int64_t, CampaignRelease> rows;
    // json_valid keeps a plan that is not JSON from raising an error; it yields NULL, and a
    // release that is not text (a number, say) is dropped by the isText check below.
    SQLite::Statement named(db, "SELECT id, started, CASE WHEN json_valid(plan) THEN"
                                " json_extract(plan, '$.release') END FROM campaigns");
    while (named.executeStep()) {
        CampaignRelease& c = rows[named.getColumn(0).getInt64()];
        c.id = named.getColumn(0).getInt64();
        c.started = named.getColumn(1).getDouble();
        if (named.getColumn(2).isText()) {
            c.release = named.getColumn(2).getString();
        }
    }
    // Without a release in its plan: the newest definitions its clients
    // reported after the update step.
    SQLite::Statement reported(db, "SELECT campaign_id, kov_version FROM campaign_clients"
                                   " GROUP BY campaign_id, kov_version");
    std::map<std::int64_t, std::string> newest;
    while (reported.executeStep()) {
        const std::int64_t id = reported.getColumn(0).getInt64();
        std::string version = reported.getColumn(1).getString();
        auto it = newest.find(id);
        // Empty versions are skipped. The highest is chosen by compare_versions, not by string
        // order.
        if (!version.empty() && (it == newest.end() || compare_versions(version, it->second) > 0)) {
            newest[id] = std::move(version);
        }
    }
    std::vector<CampaignRelease> out;
    for (auto& [id, c] : rows) {
        c.id = id;
        if (c.release.empty()) {
            auto it = newest.find(id);
            if (it == newest.end()) {
                // A campaign with no release in its plan and no reported version is left out, so
                // campaign_release answers nullopt for it.
                continue;
            }
            c.release = it->second;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// What makes two findings the same: the content (else the path) and the
// detection.
using FindingKey = std::pair<std::string, std::string>;

// sha256 is set when the key is the content. Paths and machines (host names) are merged over every
// campaign of the release.
struct Flagged {
    std::optional<std::string> sha256;
    std::set<std::string> paths;
    std::set<std::string> machines;
};

// What the machines on one release flagged and how its reports went.
struct Scanned {
    // Keyed by (SHA-256 or "path:" plus the path, detection name): one content at several paths is
    // one finding, while findings of unknown content stay apart by path.
    std::map<FindingKey, Flagged> flags;
    // Clients that reported exactly this release's definitions in at least one of its campaigns.
    std::set<std::string> on; // client ids
    int read = 0;             // machines whose latest report was read
    std::vector<MachineNote> unread;
    std::vector<MachineNote> off;
    // The newest start among the release's campaigns; 0 when it has none.
    double last_started = 0;
};

// Campaigns are walked in the order given, ascending id, so a later campaign overwrites a client's
// entry in latest_off and latest_report.
Scanned scan_of(SQLite::Database& db, const std::string& version,
                const std::vector<CampaignRelease>& campaigns) {
    Scanned s;
    struct Part {
        std::int64_t campaign = 0;
        std::string host, address, definitions;
    };
    std::map<std::string, Part> latest_off; // by client
    struct Report {
        std::int64_t campaign = 0;
        bool read = false;
        std::string host, address, notes;
    };
    std::map<std::string, Report> latest_report; // on the release, by client
    SQLite::Statement parts(db, "SELECT client_id, host, address, kov_version FROM"
                                " campaign_clients WHERE campaign_id = ?");
    // A database of an older controller has no findings tables.
    std::optional<SQLite::Statement> reports, flags;
    // Without the findings tables, reports and flags stay unset: read stays 0 and no finding is
    // flagged, which makes the gate incomplete.
    if (has_findings(db)) {
        reports.emplace(db, "SELECT client_id, read, notes FROM finding_reports"
                            " WHERE campaign_id = ? AND kov_version = ?");
        flags.emplace(db, "SELECT host, path, name, sha256 FROM findings"
                          " WHERE campaign_id = ? AND kov_version = ? AND state != 'gone'");
    }
    for (const CampaignRelease& c : campaigns) {
        if (c.release != version) {
            continue;
        }
        s.last_started = std::max(s.last_started, c.started);
        // Only clients on the release in this campaign; reports from the other clients are skipped
        // below.
        std::map<std::string, std::pair<std::string, std::string>> hosts; // on it, by client
        parts.bind(1, c.id);
        while (parts.executeStep()) {
            std::string client = parts.getColumn(0).getString();
            std::string host = parts.getColumn(1).getString();
            std::string address = parts.getColumn(2).getString();
            std::string definitions = parts.getColumn(3).getString();
            if (definitions == version) {
                s.on.insert(client);
                hosts[client] = {std::move(host), std::move(address)};
            } else {
                latest_off[client] = {c.id, std::move(host), std::move(address),
                                      std::move(definitions)};
            }
        }
        // Reset so the statement can be stepped again with the next campaign's id.
        parts.reset();
        if (reports && flags) {
            reports->bind(1, c.id);
            reports->bind(2, version);
            while (reports->executeStep()) {
                std::string client = reports->getColumn(0).getString();
                auto host = hosts.find(client);
                if (host == hosts.end()) {
                    continue;
                }
                // Overwrites, so only the client's latest campaign counts. Each client is counted
                // once in read or unread.
                latest_report[client] = {c.id, reports->getColumn(1).getInt() != 0,
                                         host->second.first, host->second.second,
                                         reports->getColumn(2).getString()};
            }
            reports->reset();
            flags->bind(1, c.id);
            flags->bind(2, version);
            while (flags->executeStep()) {
                std::optional<std::string> sha256;
                // A NULL hash means the content is unknown. The key then falls back to the path,
                // prefixed so it cannot equal a 64-digit hash.
                if (!flags->getColumn(3).isNull()) {
                    sha256 = flags->getColumn(3).getString();
                }
                std::string path = flags->getColumn(1).getString();
                Flagged& f =
                    s.flags[{sha256 ? *sha256 : "path:" + path, flags->getColumn(2).getString()}];
                f.sha256 = sha256;
                f.paths.insert(std::move(path));
                f.machines.insert(flags->getColumn(0).getString());
            }
            flags->reset();
        }
    }
    // Counted per client from its latest report. A client read in an earlier campaign but unread
    // in a later one counts as unread.
    for (auto& [client, r] : latest_report) {
        if (r.read) {
            ++s.read;
        } else {
            s.unread.push_back({client, r.host, r.address, version, r.campaign, r.notes});
        }
    }
    for (auto& [client, p] : latest_off) {
        // A client on the release in any campaign is not listed as off, even if a later campaign
        // found it on other definitions.
        if (s.on.count(client) == 0) {
            s.off.push_back({client, p.host, p.address, p.definitions, p.campaign,
                             not_on_release(p.definitions, version)});
        }
    }
    return s;
}

// The current verdict per (SHA-256, detection) is the row with the highest id. write_triage only
// appends, so the history stays and the newest row wins. Without the table the map is empty.
std::map<FindingKey, Triage> current_verdicts(SQLite::Database& db) {
    std::map<FindingKey, Triage> out;
    if (!db.tableExists("triage")) {
        return out;
    }
    SQLite::Statement q(db, "SELECT sha256, detection, verdict, note, who, at FROM triage"
                            " WHERE id IN (SELECT max(id) FROM triage GROUP BY sha256, detection)");
    while (q.executeStep()) {
        Triage t;
        // Verdict text that does not parse reads as open.
        t.verdict = parse<Verdict>(q.getColumn(2).getString()).value_or(Verdict::open);
        t.note = q.getColumn(3).getString();
        t.who = q.getColumn(4).getString();
        t.at = q.getColumn(5).getDouble();
        out[{q.getColumn(0).getString(), q.getColumn(1).getString()}] = std::move(t);
    }
    return out;
}

std::string machine_text(const MachineNote& m) {
    return !m.host.empty() ? m.host : m.address;
}

// Adds into the gate, so its counters must start at zero and machines_read must already be set by
// build_release.
void decide(Release& r) {
    Gate& g = r.gate;
    for (const ReleaseFinding& f : r.findings) {
        const bool judged = f.triage.verdict != Verdict::open;
        g.with_verdict += judged ? 1 : 0;
        if (f.state == ReleaseState::fresh) {
            ++g.fresh;
            if (!judged) {
                ++g.fresh_open;
                g.reasons.push_back(fmt::format("new false positive: {} in {} (definitions {})",
                                                f.detection, f.paths.front(), r.version));
            }
        } else if (f.state == ReleaseState::known) {
            ++g.known;
        } else {
            ++g.fixed;
        }
    }
    bool incomplete = false;
    if (g.machines_read == 0) {
        incomplete = true;
        g.reasons.push_back(
            r.machines == 0
                ? fmt::format("no machine is on the release {}", r.version)
                : fmt::format("no machine on the release {} has had its reports read", r.version));
    }
    for (const MachineNote& m : r.unread) {
        incomplete = true;
        g.reasons.push_back(fmt::format("{}: reports not read: {}", machine_text(m), m.why));
    }
    // Fail outranks incomplete. For example, one new finding without a verdict and one unread
    // machine give "fail" and exit code 3, while both reasons are still listed.
    if (g.fresh_open > 0) {
        g.verdict = "fail";
        g.exit_code = 3;
    } else if (incomplete) {
        g.verdict = "incomplete";
        g.exit_code = 4;
    } else {
        g.verdict = "pass";
        g.exit_code = 0;
    }
}

// wanted_baseline, when given, replaces the search for the previous release. verdicts is the map
// from current_verdicts.
Release build_release(SQLite::Database& db, const std::string& version,
                      const std::vector<CampaignRelease>& campaigns,
                      const std::optional<std::string>& wanted_baseline,
                      const std::map<FindingKey, Triage>& verdicts) {
    Release r;
    r.version = version;
    for (const CampaignRelease& c : campaigns) {
        if (c.release == version) {
            r.campaigns.push_back(c.id);
        }
    }
    Scanned now = scan_of(db, version, campaigns);
    r.last_started = now.last_started;
    r.machines = static_cast<int>(now.on.size());
    r.not_on_release = std::move(now.off);
    r.unread = std::move(now.unread);
    r.gate.machines_read = now.read;
    // The baseline: the previous release that a machine on it scanned
    // with its reports read.
    r.baseline = wanted_baseline;
    Scanned before;
    // The search tries older releases newest first. For release 7.11 with 7.10 and 7.9 tested
    // before it, 7.10 is taken if any of its machines had its latest report read, else 7.9. With
    // none, there is no baseline and every finding is new.
    if (!r.baseline) {
        std::set<std::string> older;
        for (const CampaignRelease& c : campaigns) {
            if (compare_versions(c.release, version) < 0) {
                older.insert(c.release);
            }
        }
        std::vector<std::string> order(older.begin(), older.end());
        std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
            return compare_versions(a, b) > 0;
        });
        for (const std::string& candidate : order) {
            Scanned s = scan_of(db, candidate, campaigns);
            if (s.read > 0) {
                r.baseline = candidate;
                before = std::move(s);
                break;
            }
        }
    } else {
        // A wanted baseline is used as given, even with no report read. If no campaign tested it,
        // before is empty and every finding counts as new.
        before = scan_of(db, *r.baseline, campaigns);
    }
    auto add = [&](const FindingKey& key, const Flagged& f, ReleaseState state) {
        ReleaseFinding out;
        out.sha256 = f.sha256;
        out.detection = key.second;
        out.paths.assign(f.paths.begin(), f.paths.end());
        out.machines.assign(f.machines.begin(), f.machines.end());
        out.state = state;
        // A finding keyed by path gets no verdict and stays open, so a new one always fails the
        // gate; triage_request only takes a SHA-256.
        if (f.sha256) {
            if (auto it = verdicts.find({*f.sha256, key.second}); it != verdicts.end()) {
                out.triage = it->second;
            }
        }
        r.findings.push_back(std::move(out));
    };
    for (const auto& [key, f] : now.flags) {
        add(key, f, before.flags.count(key) != 0 ? ReleaseState::known : ReleaseState::fresh);
    }
    // Fixed: flagged before, not now, where the release was scanned.
    if (now.read > 0) {
        for (const auto& [key, f] : before.flags) {
            if (now.flags.count(key) == 0) {
                add(key, f, ReleaseState::fixed);
            }
        }
    }
    // Sorted by the order of ReleaseState's values, then by detection. The stable sort keeps the
    // key order among equal findings.
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const ReleaseFinding& a, const ReleaseFinding& b) {
                         if (a.state != b.state) {
                             return a.state < b.state;
                         }
                         return a.detection < b.detection;
                     });
    decide(r);
    return r;
}

// Distinct releases ordered by compare_versions, highest first, not by string order.
std::vector<std::string> releases_newest_first(const std::vector<CampaignRelease>& campaigns) {
    std::set<std::string> versions;
    for (const CampaignRelease& c : campaigns) {
        versions.insert(c.release);
    }
    std::vector<std::string> out(versions.begin(), versions.end());
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return compare_versions(a, b) > 0;
    });
    return out;
}

json notes_json(const std::vector<MachineNote>& notes) {
    json out = json::array();
    for (const MachineNote& m : notes) {
        out.push_back({{"client", m.client},
                       {"host", m.host},
                       {"address", m.address},
                       {"definitions", m.definitions},
                       {"campaign", m.campaign},
                       {"why", m.why}});
    }
    return out;
}

// Only lowercase digits pass; triage_request lowercases its input before checking.
bool is_hex_sha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0 &&
                      std::isupper(static_cast<unsigned char>(c)) == 0;
           });
}

} // namespace

// The verdicts are read once and shared. Each release searches for its own baseline.
std::vector<Release> read_releases(SQLite::Database& db) {
    const auto campaigns = campaign_releases(db);
    const auto verdicts = current_verdicts(db);
    std::vector<Release> out;
    for (const std::string& version : releases_newest_first(campaigns)) {
        out.push_back(build_release(db, version, campaigns, std::nullopt, verdicts));
    }
    return out;
}

// Without a version, the newest release is used. Returns nullopt when no campaign tested any
// release, or none tested the one asked for.
std::optional<Release> read_release(SQLite::Database& db, const std::optional<std::string>& version,
                                    const std::optional<std::string>& baseline) {
    const auto campaigns = campaign_releases(db);
    const auto versions = releases_newest_first(campaigns);
    if (versions.empty()) {
        return std::nullopt;
    }
    const std::string chosen = version.value_or(versions.front());
    if (std::find(versions.begin(), versions.end(), chosen) == versions.end()) {
        return std::nullopt;
    }
    return build_release(db, chosen, campaigns, baseline, current_verdicts(db));
}

// Runs the whole campaign_releases scan and picks out one campaign.
std::optional<std::string> campaign_release(SQLite::Database& db, std::int64_t campaign) {
    for (const CampaignRelease& c : campaign_releases(db)) {
        if (c.id == campaign) {
            return c.release;
        }
    }
    return std::nullopt;
}

// Fresh findings are reported under the key "new".
json to_json(const Gate& g) {
    return {{"verdict", g.verdict},
            {"exit_code", g.exit_code},
            {"new", g.fresh},
            {"new_without_verdict", g.fresh_open},
            {"known", g.known},
            {"fixed", g.fixed},
            {"with_verdict", g.with_verdict},
            {"machines_read", g.machines_read},
            {"reasons", g.reasons}};
}

// at is 0 when the finding has no triage row, and is then written as null.
json to_json(const ReleaseFinding& f) {
    return {{"sha256", f.sha256 ? json(*f.sha256) : json(nullptr)},
            {"detection", f.detection},
            {"paths", f.paths},
            {"machines", f.machines},
            {"state", to_string(f.state)},
            {"verdict", to_string(f.triage.verdict)},
            {"note", f.triage.note},
            {"who", f.triage.who},
            {"at", f.triage.at > 0 ? json(f.triage.at) : json(nullptr)}};
}

// The count of machines not on the release is always given; the findings and the machine lists
// only when with_findings is set.
json to_json(const Release& r, bool with_findings) {
    json j = {
        {"version", r.version},     {"baseline", r.baseline ? json(*r.baseline) : json(nullptr)},
        {"campaigns", r.campaigns}, {"last_started", r.last_started},
        {"machines", r.machines},   {"machines_not_on_release", r.not_on_release.size()},
        {"gate", to_json(r.gate)}};
    if (with_findings) {
        json findings = json::array();
        for (const ReleaseFinding& f : r.findings) {
            findings.push_back(to_json(f));
        }
        j["findings"] = std::move(findings);
        j["not_on_release"] = notes_json(r.not_on_release);
        j["unread"] = notes_json(r.unread);
    }
    return j;
}

std::string release_text(const Release& r) {
    std::string text =
        fmt::format("release {}: {} ({} machine{} on it, {} not; baseline {}; campaign{} {})\n",
                    r.version, r.gate.verdict, r.machines, r.machines == 1 ? "" : "s",
                    r.not_on_release.size(), r.baseline.value_or("none"),
                    r.campaigns.size() == 1 ? "" : "s", fmt::join(r.campaigns, ", "));
    for (const std::string& reason : r.gate.reasons) {
        text += "  " + printable(reason) + "\n";
    }
    text += fmt::format("{} new ({} without a verdict), {} known, {} fixed\n", r.gate.fresh,
                        r.gate.fresh_open, r.gate.known, r.gate.fixed);
    for (const ReleaseFinding& f : r.findings) {
        std::string machines;
        // At most eight machines are named. With 11, the first eight are listed, then " and 3
        // more".
        for (std::size_t k = 0; k < f.machines.size() && k < 8; ++k) {
            machines += (k == 0 ? "" : ", ") + printable(f.machines[k], 40);
        }
        if (f.machines.size() > 8) {
            machines += fmt::format(" and {} more", f.machines.size() - 8);
        }
        text += fmt::format("  {:<5} {:<14} {} {} [{}] on {}\n", to_string(f.state),
                            to_string(f.triage.verdict), printable(f.detection, 60),
                            printable(f.paths.front(), 80),
                            f.sha256 ? f.sha256->substr(0, 12) : "content unknown", machines);
    }
    for (const MachineNote& m : r.not_on_release) {
        text += fmt::format("  not on the release: {} ({})\n", printable(machine_text(m), 60),
                            printable(m.why));
    }
    return text;
}

// A finding fails only when it is new and has no verdict, the same rule by which decide fails the
// gate. Machines not on the release or with unread reports become error cases, which match the
// gate's incomplete.
std::string release_junit(const Release& r) {
    std::string cases;
    int tests = 0, failures = 0, errors = 0;
    // A detection's dots would make a Java package of it in CI readers.
    auto class_name = [](std::string text) {
        std::replace(text.begin(), text.end(), '.', '_');
        return xml_text(text);
    };
    for (const ReleaseFinding& f : r.findings) {
        ++tests;
        const std::string detail =
            fmt::format("sha256 {}; machines: {}; paths: {}", f.sha256.value_or("unknown"),
                        joined(f.machines), joined(f.paths));
        std::string body;
        if (f.state == ReleaseState::fresh && f.triage.verdict == Verdict::open) {
            ++failures;
            body = "      <failure message=\"" +
                   xml_text(fmt::format("new false positive: {} in {} (definitions {})",
                                        f.detection, f.paths.front(), r.version)) +
                   "\" type=\"new\">" + xml_text(detail) + "</failure>\n";
        } else {
            std::string why = f.triage.verdict != Verdict::open
                                  ? fmt::format("{} ({}): verdict {}", to_string(f.state),
                                                f.detection, to_string(f.triage.verdict))
                                  : fmt::format("{} ({})", to_string(f.state), f.detection);
            if (!f.triage.note.empty()) {
                why += ": " + f.triage.note;
            }
            why += "; ";
            why += detail;
            body = "      <system-out>" + xml_text(why) + "</system-out>\n";
        }
        cases += "    <testcase classname=\"" + class_name(f.detection) + "\" name=\"" +
                 xml_text(f.paths.front()) + "\" time=\"0\">\n" + body + "    </testcase>\n";
    }
    auto machine_case = [&](const MachineNote& m, const char* type) {
        ++tests;
        ++errors;
        cases += "    <testcase classname=\"machines\" name=\"" + xml_text(machine_text(m)) +
                 "\" time=\"0\">\n      <error message=\"" + xml_text(m.why) + "\" type=\"" + type +
                 "\"/>\n    </testcase>\n";
    };
    for (const MachineNote& m : r.not_on_release) {
        machine_case(m, "not on the release");
    }
    for (const MachineNote& m : r.unread) {
        machine_case(m, "reports not read");
    }
    const std::string name = class_name("definitions " + r.version);
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<testsuites name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
                       "time=\"0\">\n"
                       "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
                       "time=\"0\">\n"
                       "    <properties>\n"
                       "      <property name=\"release\" value=\"{}\"/>\n"
                       "      <property name=\"baseline\" value=\"{}\"/>\n"
                       "      <property name=\"gate\" value=\"{}\"/>\n"
                       "    </properties>\n"
                       "{}  </testsuite>\n</testsuites>\n",
                       name, tests, failures, errors, name, tests, failures, errors,
                       xml_text(r.version), xml_text(r.baseline.value_or("")), r.gate.verdict,
                       cases);
}

// who is passed through unchecked. The detection must be 1 to 1000 bytes and the note at most
// 4000.
Result<TriageRequest> triage_request(std::string sha256, std::string detection,
                                     std::string_view verdict, std::string note, std::string who) {
    // Lowercasing first lets an uppercase hash pass is_hex_sha256 and match the stored hashes.
    for (char& c : sha256) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!is_hex_sha256(sha256)) {
        return fail("sha256: must be 64 hexadecimal digits");
    }
    if (detection.empty() || detection.size() > 1000) {
        return fail("detection: must be a name of 1 to 1000 bytes");
    }
    auto parsed = parse<Verdict>(verdict);
    if (!parsed) {
        return fail("verdict: must be confirmed, true_detection, ignored or open");
    }
    if (note.size() > 4000) {
        return fail("note: at most 4000 bytes");
    }
    return TriageRequest{std::move(sha256), std::move(detection), *parsed, std::move(note),
                         std::move(who)};
}

// Always inserts a new row. Older verdicts stay as history for triage_history.
void write_triage(SQLite::Database& db, const TriageRequest& t, double at) {
    SQLite::Statement q(db, "INSERT INTO triage (sha256, detection, verdict, note, who, at)"
                            " VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, t.sha256);
    q.bind(2, t.detection);
    q.bind(3, to_string(t.verdict));
    q.bind(4, t.note);
    q.bind(5, t.who);
    q.bind(6, at);
    q.exec();
}

// True when the verdict was written, false when no finding has that hash and detection, and a
// failure when the database cannot be opened or written.
Result<bool> record_triage(const std::string& db_path, const TriageRequest& t, double at) {
    try {
        SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
        // Waits up to 10 seconds for another writer before giving up with an exception.
        db.setBusyTimeout(10000);
        if (!has_findings(db) || !db.tableExists("triage")) {
            return fail(db_path + ": keeps no findings (or was written by an older controller)");
        }
        // IMMEDIATE takes the write lock before the check, so the finding cannot change between
        // the check and the insert. On an early return the uncommitted transaction is rolled back
        // when it is destroyed.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement found(db, "SELECT 1 FROM findings WHERE sha256 = ? AND name = ? LIMIT 1");
        found.bind(1, t.sha256);
        found.bind(2, t.detection);
        // An unknown finding is an answer, not an error: no row is written.
        if (!found.executeStep()) {
            return false;
        }
        write_triage(db, t, at);
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        return fail(db_path + ": " + e.what());
    }
}

// Every verdict recorded for the pair, newest first. The array is empty when there is no triage
// table.
json triage_history(SQLite::Database& db, const std::string& sha256, const std::string& detection) {
    json out = json::array();
    if (!db.tableExists("triage")) {
        return out;
    }
    SQLite::Statement q(db, "SELECT verdict, note, who, at FROM triage WHERE sha256 = ?"
                            " AND detection = ? ORDER BY id DESC");
    q.bind(1, sha256);
    q.bind(2, detection);
    while (q.executeStep()) {
        out.push_back({{"verdict", q.getColumn(0).getString()},
                       {"note", q.getColumn(1).getString()},
                       {"who", q.getColumn(2).getString()},
                       {"at", q.getColumn(3).getDouble()}});
    }
    return out;
}

} // namespace tqc
