/*
 * Registers the plan and trigger routes on the route table, each one a thin wrapper around an
 * AutomationApi call. When automation is null, the two list routes answer 200 with an empty array
 * and every other route answers 404 through none(). The PUT and POST routes first parse the
 * request body as JSON, then turn the result into a response through answer(). When something is
 * created they also add a Location header pointing at the new item.
 */
#include "controller/http/automation_routes.h"

#include "controller/http/api_routes.h"

namespace tqc {

using nlohmann::json;

namespace {

// Answer holds either a Refused, which carries its own status and text, or the JSON result. Only
// the JSON case uses the status argument, so a refused save keeps its own code instead of 201.
HttpResponse answer(Answer<json> a, int status = 200) {
    if (auto* refused = std::get_if<Refused>(&a)) {
        return json_error(refused->status, refused->text);
    }
    return json_response(status, std::get<json>(a));
}

HttpResponse none() {
    return json_error(404, "this server keeps no saved plans or triggers");
}

} // namespace

void add_automation_routes(ApiRoutes& routes, AutomationApi* automation,
                           std::size_t max_plan_body) {
    using Call = ApiRoutes::Call;
    routes.add("GET", "/api/plans", [automation](const Call&) {
        return automation ? answer(automation->plans()) : json_response(200, json::array());
    });
    routes.add("GET", "/api/plans/{name}", [automation](const Call& c) {
        return automation ? answer(automation->plan(c.args[0])) : none();
    });
    routes.add(
        "PUT", "/api/plans/{name}",
        [automation](const Call& c) {
            if (!automation) {
                return none();
            }
            // json_body yields either the parsed JSON or a ready-made error response, and that
            // error response is returned as it is.
            auto body = json_body(c.req, "plan");
            if (auto* refused = std::get_if<HttpResponse>(&body)) {
                return std::move(*refused);
            }
            auto saved = automation->save_plan(c.args[0], std::get<json>(body));
            const auto* done = std::get_if<json>(&saved);
            // created is true only if the save succeeded and its JSON has "created": true. For
            // example, {"created":true} gives 201 with Location /api/plans/NAME; any other result
            // gives 200 with no Location.
            const bool created = done != nullptr && done->value("created", false);
            HttpResponse res = answer(std::move(saved), created ? 201 : 200);
            if (created) {
                res.set_header("Location", "/api/plans/" + c.args[0]);
            }
            return res;
        },
        max_plan_body);
    routes.add("DELETE", "/api/plans/{name}", [automation](const Call& c) {
        return automation ? answer(automation->delete_plan(c.args[0])) : none();
    });
    routes.add("GET", "/api/triggers", [automation](const Call&) {
        return json_response(200, automation ? automation->triggers() : json::array());
    });
    routes.add("POST", "/api/triggers", [automation](const Call& c) {
        if (!automation) {
            return none();
        }
        auto body = json_body(c.req, "trigger");
        if (auto* refused = std::get_if<HttpResponse>(&body)) {
            return std::move(*refused);
        }
        auto added = automation->add_trigger(std::get<json>(body));
        std::string id;
        if (const auto* t = std::get_if<json>(&added)) {
            id = t->value("id", "");
        }
        // The 201 status applies only when add_trigger succeeded, and Location is set only when
        // its result carries a non-empty "id".
        HttpResponse res = answer(std::move(added), 201);
        if (!id.empty()) {
            res.set_header("Location", "/api/triggers/" + id);
        }
        return res;
    });
    routes.add("DELETE", "/api/triggers/{id}", [automation](const Call& c) {
        return automation ? answer(automation->delete_trigger(c.args[0])) : none();
    });
}

} // namespace tqc
