/*
 * Implements the report command. From the options it picks a release bundle, a campaign's
 * findings, one campaign, or the whole farm, and prints the result to stdout as text, CSV or JSON.
 * Each campaign or farm builder returns a Report holding the JSON and its text together, nullopt
 * when the campaign doesn't exist, or a store error. report_command maps these outcomes to exit
 * codes 0 and 1. The bundle path skips StoreView and opens the database directly with SQLite.
 */
#include "controller/commands.h"
#include "controller/csv.h"
#include "controller/findings/findings_db.h"
#include "controller/findings/findings_output.h"
#include "controller/findings/release_bundle.h"
#include "controller/findings/samples.h"
#include "controller/store/queries.h"
#include "controller/tables.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace tqc {

namespace {

// What to print: the JSON, and the tables of the same. (clang-tidy 14 takes
// nlohmann::json's noexcept move for one that may throw.)
struct Report { // NOLINT(bugprone-exception-escape)
    nlohmann::json json;
    std::string text;
};

// nullopt: the database has no such campaign.
Result<std::optional<Report>> campaign_report(StoreView& view, std::int64_t id) {
    // Three outcomes are possible: a store error, nullopt for no such id, or the campaign's JSON.
    auto read = view.campaign(id);
    if (!read) {
        return fail(read.error());
    }
    if (!*read) {
        return std::nullopt;
    }
    const nlohmann::json& campaign = **read;
    // The rerun note is printed only when rerun_of is an integer; a missing or null member adds
    // nothing.
    const auto& rerun_of = campaign.value("rerun_of", nlohmann::json());
    std::string text =
        fmt::format("campaign {}: {}, started {}{}\n{}\n\n", campaign["id"].get<long long>(),
                    campaign["state"].get<std::string>(),
                    local_time(campaign["started"].get<double>()),
                    rerun_of.is_number_integer()
                        ? fmt::format(", rerun of campaign {}", rerun_of.get<long long>())
                        : "",
                    plan_text(campaign["plan"])) +
        campaign_table(campaign);
    return Report{campaign, text};
}

Result<std::optional<Report>> farm_report(StoreView& view) {
    auto clients = view.clients();
    if (!clients) {
        return fail(clients.error());
    }
    auto campaigns = view.campaigns();
    if (!campaigns) {
        return fail(campaigns.error());
    }
    Report r;
    // The JSON holds the same two lists the tables are built from, so --json and the text show the
    // same data.
    r.json = {{"clients", *clients}, {"campaigns", *campaigns}};
    r.text = fmt::format("clients ({})\n", clients->size()) + clients_table(*clients) +
             fmt::format("\ncampaigns ({})\n", campaigns->size()) + campaigns_table(*campaigns);
    return r;
}

// The findings of a campaign: text, JSON, CSV or JUnit XML.
Result<std::optional<Report>> findings_report(StoreView& view, const ReportOptions& options,
                                              std::int64_t id) {
    auto read = view.campaign(id);
    if (!read) {
        return fail(read.error());
    }
    if (!*read) {
        return std::nullopt;
    }
    const nlohmann::json& campaign = **read;
    // The findings are loaded from the database by path rather than through view, after view has
    // confirmed the campaign exists.
    auto findings = load_findings(options.db, id);
    if (!findings) {
        return fail(findings.error());
    }
    Report r;
    nlohmann::json list = nlohmann::json::array();
    for (const Finding& f : *findings) {
        list.push_back(to_json(f));
    }
    r.json = {{"campaign", id},
              {"finding_counts", campaign.value("finding_counts", nlohmann::json())},
              {"findings", std::move(list)}};
    // CSV wins when both CSV and JUnit are requested; the JSON is built in every case for --json.
    if (options.csv) {
        r.text = findings_csv(*findings);
    } else if (options.junit) {
        r.text = findings_junit(campaign, *findings);
    } else {
        r.text = fmt::format("campaign {}: {}, started {}\n", id, campaign.value("state", ""),
                             local_time(campaign.value("started", 0.0))) +
                 findings_table(*findings);
    }
    return r;
}

// The bundle of a release: 0 written, 1 not (the database, the file, no
// such release), with a line that says why.
int bundle_report(const ReportOptions& options) {
    const std::string samples = samples_folder(options.samples, options.db);
    std::error_code ec;
    // The folder is checked only when --samples was given.
    if (!options.samples.empty() && !std::filesystem::is_directory(samples, ec)) {
        std::fprintf(stderr, "tq_controller report: --samples: %s is no folder\n", samples.c_str());
        return 1;
    }
    std::optional<Release> release;
    std::optional<BundleContents> contents;
    try {
        SQLite::Database db(options.db, SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        release = read_release(db, options.release);
        // contents is set only when a release was found, and the !release return below runs before
        // write_bundle dereferences it.
        if (release) {
            contents = bundle_contents(db, *release, samples);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tq_controller report: --db: %s: %s\n", options.db.c_str(), e.what());
        return 1;
    }
    if (!release) {
        std::fprintf(
            stderr,
            "tq_controller report: --release: no campaign has tested the release %s in %s\n",
            options.release.c_str(), options.db.c_str());
        return 1;
    }
    auto written = write_bundle(*contents, options.bundle_password, options.bundle);
    if (!written) {
        std::fprintf(stderr, "tq_controller report: --bundle: %s\n", written.error().c_str());
        return 1;
    }
    const std::string text =
        fmt::format("release {}: {} written, {} ({} finding{}, {} sample{} in it, {} not kept)\n",
                    release->version, options.bundle, bytes_text(written->bytes), written->findings,
                    written->findings == 1 ? "" : "s", written->samples,
                    written->samples == 1 ? "" : "s", written->not_kept);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int report_command(const ReportOptions& options) {
    // --bundle takes priority over every other option and never opens a StoreView.
    if (!options.bundle.empty()) {
        return bundle_report(options);
    }
    auto view = StoreView::open(options.db);
    if (!view) {
        std::fprintf(stderr, "tq_controller: --db: %s\n", view.error().c_str());
        return 1;
    }
    std::optional<std::int64_t> campaign = options.campaign;
    if (options.findings && !campaign) {
        // The newest campaign: the one after the latest definitions release.
        auto campaigns = view->campaigns();
        if (!campaigns) {
            std::fprintf(stderr, "tq_controller: --db: %s\n", campaigns.error().c_str());
            return 1;
        }
        if (campaigns->empty()) {
            std::fprintf(stderr, "tq_controller: --findings: no campaign in %s\n",
                         options.db.c_str());
            return 1;
        }
        campaign = (*campaigns)[0].value("id", std::int64_t{0});
    }
    // --findings ranks above --campaign; with neither, the farm report is built.
    auto report = options.findings   ? findings_report(*view, options, *campaign)
                  : options.campaign ? campaign_report(*view, *options.campaign)
                                     : farm_report(*view);
    if (!report) {
        std::fprintf(stderr, "tq_controller: --db: %s\n", report.error().c_str());
        return 1;
    }
    // Only the two campaign reports return nullopt, so campaign is always set when this message
    // prints.
    if (!*report) {
        std::fprintf(stderr, "tq_controller: --campaign: no campaign %lld in %s\n",
                     static_cast<long long>(*campaign), options.db.c_str());
        return 1;
    }
    std::string text = (*report)->text;
    // --csv without --findings turns the campaign or farm JSON into CSV; with --findings,
    // findings_report has already made the CSV.
    if (options.csv && !options.findings) {
        text = campaign_csv((*report)->json);
    }
    // --json overrides both text and CSV. The replace handler makes dump substitute U+FFFD for
    // invalid UTF-8 instead of throwing.
    if (options.json) {
        text = (*report)->json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace tqc
