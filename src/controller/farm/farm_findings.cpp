// The farm's findings and a machine's history as the API shows them: read
// from the database on the caller's thread (the farm's thread never waits
// for the disk).
#include "controller/farm/farm.h"
#include "controller/findings/findings_output.h"
#include "controller/findings/release_bundle.h"
#include "controller/findings/samples.h"
#include "controller/store/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace tqc {

namespace {

// How long a reader waits for the farm's queued findings to be written.
constexpr std::chrono::seconds read_wait{2};

// f(database), or the database's failure as "PATH: what went wrong".
template <typename F>
auto reading(const std::string& path, F f)
    -> Result<decltype(f(std::declval<SQLite::Database&>()))> {
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        return f(db);
    } catch (const std::exception& e) {
        return fail(path + ": " + e.what());
    }
}

} // namespace

Result<std::optional<nlohmann::json>> Farm::client_history(const HistoryQuery& query) {
    // Its parts in campaigns so far are in the database before it is read.
    static_cast<void>(store_.flush(read_wait));
    return reading(store_.path(),
                   [&](SQLite::Database& db) { return read_client_history(db, query); });
}

Result<nlohmann::json> Farm::findings(const FindingsQuery& query) {
    // What the farm already counted is in the database before it is read
    // (while the database fails: what it has).
    static_cast<void>(store_.flush(read_wait));
    return reading(store_.path(), [&](SQLite::Database& db) {
        FindingsPage page = read_findings(db, query);
        nlohmann::json list = nlohmann::json::array();
        for (const Finding& f : page.findings) {
            list.push_back(to_json(f));
        }
        return nlohmann::json{{"total", page.total},
                              {"offset", query.offset},
                              {"limit", query.limit},
                              {"findings", std::move(list)}};
    });
}

Result<std::optional<nlohmann::json>> Farm::campaign_findings(std::int64_t id, std::int64_t offset,
                                                              std::int64_t limit) {
    auto found = campaign(id);
    if (!found) {
        return fail(found.error());
    }
    if (!*found) {
        return std::nullopt;
    }
    const nlohmann::json counts = (**found).value("finding_counts", nlohmann::json::object());
    // The groups agree with those counts: what they count is written first.
    static_cast<void>(store_.flush(read_wait));
    auto groups = reading(store_.path(), [&](SQLite::Database& db) {
        FindingsQuery query;
        query.campaign = id;
        query.limit = -1;
        return group_by_content(read_findings(db, query).findings);
    });
    if (!groups) {
        return fail(groups.error());
    }
    nlohmann::json page = nlohmann::json::array();
    std::int64_t findings = 0;
    for (std::size_t k = 0; k < groups->size(); ++k) {
        findings += (*groups)[k].findings;
        if (static_cast<std::int64_t>(k) >= offset &&
            static_cast<std::int64_t>(k) < offset + limit) {
            page.push_back(to_json((*groups)[k]));
        }
    }
    return nlohmann::json{{"campaign", id},           {"finding_counts", counts},
                          {"findings", findings},     {"groups_total", groups->size()},
                          {"offset", offset},         {"limit", limit},
                          {"groups", std::move(page)}};
}

Result<nlohmann::json> Farm::findings_by_version() {
    static_cast<void>(store_.flush(read_wait));
    return reading(store_.path(), [](SQLite::Database& db) {
        nlohmann::json out = nlohmann::json::array();
        for (const VersionFindings& v : read_versions(db)) {
            out.push_back(to_json(v));
        }
        return out;
    });
}

Result<nlohmann::json> Farm::releases() {
    static_cast<void>(store_.flush(read_wait));
    return reading(store_.path(), [](SQLite::Database& db) {
        nlohmann::json out = nlohmann::json::array();
        for (const Release& r : read_releases(db)) {
            out.push_back(to_json(r, false));
        }
        return out;
    });
}

Result<std::optional<nlohmann::json>> Farm::release(const std::string& version,
                                                    const std::optional<std::string>& baseline) {
    static_cast<void>(store_.flush(read_wait));
    return reading(store_.path(), [&](SQLite::Database& db) -> std::optional<nlohmann::json> {
        auto r = read_release(db, version, baseline);
        if (!r) {
            return std::nullopt;
        }
        return to_json(*r);
    });
}

Result<std::optional<BundleDownload>>
Farm::release_bundle(const std::string& version, const std::optional<std::string>& baseline) {
    namespace fs = std::filesystem;
    static_cast<void>(store_.flush(read_wait));
    const FindingsConfig& config = options_.findings;
    // The release and what goes in are read in one go; the zip is written
    // with the database closed.
    std::optional<Release> release;
    std::optional<BundleContents> contents;
    auto read = reading(store_.path(), [&](SQLite::Database& db) {
        release = read_release(db, version, baseline);
        if (release) {
            contents = bundle_contents(db, *release, config.samples_dir);
        }
        return true;
    });
    if (!read) {
        return fail(read.error());
    }
    if (!release) {
        return std::nullopt;
    }
    BundleDownload download;
    auto too_large = [&](std::int64_t bytes) {
        return fmt::format("the bundle of release {} weighs {}, more than the {} that a download "
                           "carries (serve --bundle-max); tq_controller report --release {} "
                           "--bundle FILE writes it",
                           version, bytes_text(bytes), bytes_text(config.bundle_max), version);
    };
    if (contents->sample_bytes > config.bundle_max) {
        download.too_large = too_large(contents->sample_bytes);
        return download;
    }
    // A file of this request's own beside the database (the samples are on
    // that disk too), removed once read.
    static std::atomic<unsigned> bundles{0};
    const std::string file = (fs::path(store_.path()).parent_path() /
                              fmt::format(".release-bundle-{}-{}.zip", ::getpid(), bundles++))
                                 .string();
    struct Removed {
        const std::string& path;
        ~Removed() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } removed{file};
    auto written = write_bundle(*contents, config.bundle_password, file);
    if (!written) {
        return fail(written.error());
    }
    if (written->bytes > config.bundle_max) {
        download.too_large = too_large(written->bytes);
        return download;
    }
    std::ifstream in(file, std::ios::binary);
    download.zip.resize(static_cast<std::size_t>(written->bytes));
    if (!in.read(download.zip.data(), static_cast<std::streamsize>(download.zip.size()))) {
        return fail(file + ": could not be read back");
    }
    return download;
}

Result<bool> Farm::triage(const TriageRequest& request) {
    // The findings it names are in the database first.
    static_cast<void>(store_.flush(read_wait));
    return record_triage(store_.path(), request, unix_now());
}

std::optional<std::string> Farm::sample_file(const std::string& sha256) {
    if (!options_.findings.samples) {
        return std::nullopt;
    }
    return options_.findings.samples->find(sha256);
}

} // namespace tqc
