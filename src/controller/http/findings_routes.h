// The findings' routes of the API, rows of api_routes' table:
//   GET /api/findings?campaign=N&new=1&state=S&version=V&offset=O&limit=L
//   GET /api/campaigns/ID/findings?offset=O&limit=L   (grouped by content)
//   GET /api/findings/versions                       (by definitions version)
//   GET /api/samples/SHA256                          (the kept copy, to download)
//   GET /api/releases                                (each with its gate)
//   GET /api/releases/V?baseline=B                   (findings, machines, gate)
//   GET /api/releases/V/gate?baseline=B
//   GET /api/releases/V/bundle.zip?baseline=B        (for the definitions team)
//   POST /api/triage  {"sha256", "detection", "verdict", "note"}
#pragma once

#include "controller/farm/farm_api.h"
#include "controller/http/request.h"

#include <cstdint>
#include <string>

namespace tqc {

// ?offset= (default 0) and ?limit= (default_limit, at most max_limit) of a
// paged list, or why not (naming the parameter).
struct Page {
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};
Result<Page> page_params(const HttpRequest& req, std::int64_t default_limit,
                         std::int64_t max_limit);

HttpResponse findings_list_route(FarmApi& farm, const HttpRequest& req);
// campaign_id: the ID of /api/campaigns/ID/findings, checked by the caller.
HttpResponse campaign_findings_route(FarmApi& farm, const HttpRequest& req,
                                     std::int64_t campaign_id);
HttpResponse findings_versions_route(FarmApi& farm);
HttpResponse sample_route(FarmApi& farm, const std::string& sha256);
HttpResponse releases_route(FarmApi& farm);
// gate_only: the gate's JSON alone.
HttpResponse release_route(FarmApi& farm, const HttpRequest& req, const std::string& version,
                           bool gate_only);
// The release's bundle (findings/release_bundle.h); 413 when it weighs
// more than the farm hands out in one answer.
HttpResponse release_bundle_route(FarmApi& farm, const HttpRequest& req,
                                  const std::string& version);
HttpResponse triage_route(FarmApi& farm, const HttpRequest& req);

} // namespace tqc
