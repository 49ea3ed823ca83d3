/*
 * Turns FarmApi results about a single client, and a campaign's JSON, into HTTP responses. Each
 * helper maps the farm's outcome onto a status code: 400 for bad paging, 500 for a database
 * failure, 404 for an unknown client and 409 for a refused forget.
 */
#include "controller/http/client_routes.h"

#include "controller/csv.h"
#include "controller/http/api_routes.h"
#include "controller/http/findings_routes.h"

namespace tqc {

HttpResponse client_history_route(FarmApi& farm, const HttpRequest& req, const std::string& id) {
    // The page defaults to 50 rows, and max_history_limit bounds the requested limit. Malformed
    // paging parameters are answered with 400.
    auto page = page_params(req, 50, max_history_limit);
    if (!page) {
        return json_error(400, page.error());
    }
    // The result is nested. An outer failure means the query failed (500), and an empty inner
    // value means the id is unknown (404).
    auto history = farm.client_history({id, page->offset, page->limit});
    if (!history) {
        return json_error(500, history.error());
    }
    if (!*history) {
        return json_error(404, "no client " + id + " in the database");
    }
    return json_response(200, **history);
}

HttpResponse forget_client_route(FarmApi& farm, const std::string& id) {
    const Forgetting done = farm.forget_client(id);
    switch (done.verdict) {
    case Forgetting::Verdict::forgotten:
        return json_response(200, {{"id", id}, {"forgotten", true}});
    case Forgetting::Verdict::unknown:
        return json_error(404, done.why);
    case Forgetting::Verdict::refused:
        // A refused verdict leaves the switch and reaches the 409 answer below, together with any
        // verdict not listed in the cases.
        break;
    }
    return json_error(409, done.why);
}

HttpResponse campaign_csv_response(const nlohmann::json& campaign) {
    HttpResponse res;
    res.content_type = "text/csv; charset=utf-8";
    res.body = campaign_csv(campaign);
    res.set_header("Content-Disposition", "attachment; filename=\"campaign-" +
                                              std::to_string(campaign.value("id", 0LL)) + ".csv\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
}

} // namespace tqc
