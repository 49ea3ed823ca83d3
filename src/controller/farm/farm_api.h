// What the HTTP layer of `serve` (and the `run` front-end) uses of the farm.
// The JSON shapes (Client, Plan, Campaign, CampaignClient, Exchange) are
// those of the run summary and the report.
#pragma once

#include "controller/findings/findings_db.h"
#include "controller/findings/releases.h"
#include "controller/model.h"
#include "controller/result.h"
#include "controller/store/history.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace tqc {

// What came of forgetting a machine, with why not, for people.
struct Forgetting {
    enum class Verdict { forgotten, unknown, refused } verdict;
    std::string why;
};

// A release's bundle (findings/release_bundle.h) to download.
struct BundleDownload {
    std::string zip;       // its bytes
    std::string too_large; // else why there are none: heavier than a download may be
};

// Every call is thread-safe: the farm runs on its own thread.
class FarmApi {
  public:
    virtual ~FarmApi() = default;
    // Array of Client JSON.
    virtual nlohmann::json clients() = 0;
    // Array of Campaign JSON (newest first, without per-client rows).
    virtual nlohmann::json campaigns() = 0;
    // Campaign JSON with "clients"; nullopt when there is no such campaign.
    // An error when it cannot be told (the database cannot be read).
    virtual Result<std::optional<nlohmann::json>> campaign(std::int64_t id) = 0;
    // Starts a campaign from a Plan JSON; its id, or why not (bad plan, no
    // clients, one running).
    virtual Result<std::int64_t> start_campaign(const nlohmann::json& plan) = 0;
    // The same for a campaign that runs campaign `of` again (its plan, with
    // the clients chosen); the new campaign names it in "rerun_of".
    virtual Result<std::int64_t> rerun_campaign(const nlohmann::json& plan, std::int64_t of) = 0;
    // Sends 1105 to the campaign's scanning clients, or says why not
    // (unknown id, not running).
    virtual Result<void> stop_campaign(std::int64_t id) = 0;
    // One machine's history (store/history.h), also of one that left the
    // list; nullopt when the database never saw it.
    virtual Result<std::optional<nlohmann::json>> client_history(const HistoryQuery& query);
    // Takes an offline machine off the list (its history stays).
    virtual Forgetting forget_client(const std::string& id);
    // Array of Exchange JSON: the last ones (at most 200), oldest first.
    virtual nlohmann::json recent_exchanges() = 0;
    // Prometheus text exposition.
    virtual std::string metrics() = 0;
    // {"store": {"failing", "error", "since", "failed_writes", "waiting",
    // "dropped_exchanges"}}: whether results are being stored, and if not
    // why ("error": "PATH: reason").
    virtual nlohmann::json status() = 0;
    // Every event as it happens: name is "client" (a client's state changed:
    // data is Client JSON), "exchange" (data is Exchange JSON), "campaign"
    // (data is Campaign JSON without "clients"), "store" (the database
    // failed, failed otherwise or recovered: data is status()'s "store").
    // The callback runs on the farm's thread: it must only queue, never
    // block.
    virtual int
    subscribe(std::function<void(const std::string& name, const nlohmann::json& data)> cb) = 0;
    // The same for the kinds of event named only: a farm builds no event
    // that nobody asked for (an exchange event per message costs as much as
    // the exchange). "client" events also tell of a client that left the
    // list ({"id", "forgotten": true}).
    virtual int
    subscribe(std::function<void(const std::string& name, const nlohmann::json& data)> cb,
              std::initializer_list<EventKind> kinds) {
        static_cast<void>(kinds);
        return subscribe(std::move(cb));
    }
    // The same, hearing of clients only what detail says (a farm may tell
    // more).
    virtual int
    subscribe(std::function<void(const std::string& name, const nlohmann::json& data)> cb,
              std::initializer_list<EventKind> kinds, ClientDetail detail) {
        static_cast<void>(detail);
        return subscribe(std::move(cb), kinds);
    }
    virtual void unsubscribe(int id) = 0;

    // The findings, where the farm reads them (--logs); a farm without them
    // has none. Filtered and paged: {"total", "offset", "limit",
    // "findings": [Finding JSON]}, new first.
    virtual Result<nlohmann::json> findings(const FindingsQuery& query);
    // A campaign's findings grouped by file content, new first, paged:
    // {"campaign", "finding_counts", "findings", "groups_total", "offset",
    // "limit", "groups": [FindingGroup JSON]}; nullopt: no such campaign.
    virtual Result<std::optional<nlohmann::json>>
    campaign_findings(std::int64_t id, std::int64_t offset, std::int64_t limit);
    // The false positives of each definitions version, newest first.
    virtual Result<nlohmann::json> findings_by_version();
    // The kept copy of a flagged file by its SHA-256, if there is one.
    virtual std::optional<std::string> sample_file(const std::string& sha256);
    // The releases the campaigns tested, newest first, each with its gate:
    // [Release JSON without findings].
    virtual Result<nlohmann::json> releases();
    // One release against the baseline given (else the previous release
    // scanned), with its findings and machines; nullopt: no campaign
    // tested it.
    virtual Result<std::optional<nlohmann::json>>
    release(const std::string& version, const std::optional<std::string>& baseline);
    // A release's bundle for the definitions team against the baseline
    // given (else the previous release scanned), written to a temporary
    // file and read back; nullopt: no campaign tested the release.
    virtual Result<std::optional<BundleDownload>>
    release_bundle(const std::string& version, const std::optional<std::string>& baseline);
    // Records a verdict; false when no finding has that SHA-256 and
    // detection.
    virtual Result<bool> triage(const TriageRequest& request);
};

} // namespace tqc
