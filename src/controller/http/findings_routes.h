// The findings' routes of the API, beside the others of api_routes:
//   GET /api/findings?campaign=N&new=1&state=S&version=V&offset=O&limit=L
//   GET /api/campaigns/ID/findings?offset=O&limit=L   (grouped by content)
//   GET /api/findings/versions                       (by definitions version)
//   GET /api/samples/SHA256                          (the kept copy, to download)
#pragma once

#include "controller/farm/farm_api.h"
#include "controller/http/request.h"

#include <optional>
#include <string>

namespace tqc {

// The response for one of the paths above, or nullopt for another path.
// campaign_id: the ID of /api/campaigns/ID/findings, checked by the caller.
std::optional<HttpResponse> findings_route(FarmApi& farm, const HttpRequest& req);
HttpResponse campaign_findings_route(FarmApi& farm, const HttpRequest& req,
                                     std::int64_t campaign_id);

} // namespace tqc
