// The routes of one machine (/api/clients/ID/...: its history, forgetting
// it) and a campaign's table as CSV. ID is a client's id, percent-encoded
// in the path.
#pragma once

#include "controller/farm/farm_api.h"
#include "controller/http/request.h"

#include <cstdint>
#include <string>

namespace tqc {

HttpResponse client_history_route(FarmApi& farm, const HttpRequest& req, const std::string& id);
HttpResponse forget_client_route(FarmApi& farm, const std::string& id);
// campaign: Campaign JSON with "clients".
HttpResponse campaign_csv_response(const nlohmann::json& campaign);

} // namespace tqc
