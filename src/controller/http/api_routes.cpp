/*
 * Routes HTTP requests for the controller's API through a table of rows that the constructor fills
 * with add. handle first serves the page's embedded files, then splits the path into segments,
 * walks the rows in order and calls the first whose pattern and method both match; rows that match
 * only by pattern give a 405 with their Allow list. body_limit uses the same matching to find a
 * row's body limit. The campaign routes share named for id parsing and lookup, json_body for
 * request bodies and started for the 201 reply, turning farm errors into JSON error responses.
 */
#include "controller/http/api_routes.h"

#include "controller/http/automation_routes.h"
#include "controller/http/client_routes.h"
#include "controller/http/findings_routes.h"
#include "controller/http/web_assets.h"
#include "controller/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tqc {

using nlohmann::json;

std::string dump_json(const json& value) {
    // Indent -1 gives one compact line, ensure_ascii false keeps UTF-8 as it is, and replace puts
    // U+FFFD in place of invalid bytes instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

HttpResponse json_response(int status, const json& body) {
    HttpResponse res;
    res.status = status;
    res.content_type = "application/json";
    res.body = dump_json(body) + "\n";
    return res;
}

HttpResponse json_error(int status, const std::string& message) {
    return json_response(status, json{{"error", message}});
}

namespace {

// A campaign id in a path: a positive whole number that fits.
std::optional<std::int64_t> parse_id(const std::string& text) {
    std::int64_t id = 0;
    // At most 18 digits keeps the value below 10^18, inside int64, so from_chars cannot overflow;
    // digits only refuses "-5" and "+5". "000" parses to 0 and is refused below, while "007"
    // passes as 7.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    std::from_chars(text.data(), text.data() + text.size(), id);
    if (id <= 0) {
        return std::nullopt;
    }
    return id;
}

HttpResponse bad_id(const std::string& text) {
    return json_error(400, "a campaign id is a positive whole number, not '" + text + "'");
}

// The library's messages start with "[json.exception.parse_error.101] ".
std::string json_message(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        // "[json.exception.parse_error.101] syntax error ..." becomes "syntax error ..."; a text
        // without "] " is kept whole.
        std::size_t end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

// The plan that runs a campaign again on its clients (which: "all") or on
// those that did not complete (which: "failed"), or why there is none.
Result<json> rerun_plan(const json& campaign, const std::string& which) {
    const auto id = campaign.value("id", std::int64_t{0});
    // A campaign without a "state" field reads as "" and is not treated as running.
    if (campaign.value("state", "") == "running") {
        return fail(
            fmt::format("campaign {} is running; it can be run again when it has ended", id));
    }
    json clients = json::array();
    for (const json& c : campaign.value("clients", json::array())) {
        // With "failed", a client without a "completed" field counts as not completed and is run
        // again.
        if (which == "all" || !c.value("completed", false)) {
            clients.push_back(c.value("id", ""));
        }
    }
    if (clients.empty()) {
        return fail(which == "all" ? fmt::format("campaign {} had no clients", id)
                                   : fmt::format("every client of campaign {} completed: none to "
                                                 "run again",
                                                 id));
    }
    // The rerun keeps every setting of the stored plan and replaces only its client list.
    json plan = campaign.value("plan", json::object());
    plan["clients"] = std::move(clients);
    return plan;
}

HttpResponse page_file(const EmbeddedFile& f) {
    HttpResponse res;
    res.content_type = std::string(f.content_type);
    res.body = std::string(f.body);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The page may load scripts, styles, images and connections only from this server, and may not
    // be framed or send forms.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    return res;
}

// "/a/b/c" -> {"a", "b", "c"}; "/" -> {}.
std::vector<std::string> segments_of(std::string_view path, bool encoded = false) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        end = end == std::string_view::npos ? path.size() : end;
        // A leading slash yields no segment, but a later empty one is kept: "/a//b" gives {"a",
        // "", "b"}, which no placeholder accepts.
        if (end > at || at > 0) {
            // Each segment is split out before it is decoded, so decoding cannot add or remove
            // segments.
            out.push_back(encoded ? percent_decoded(path.substr(at, end - at), false)
                                  : std::string(path.substr(at, end - at)));
        }
        at = end + 1;
    }
    if (path.size() > 1 && path.back() == '/') {
        out.emplace_back(); // "/api/campaigns/" is not "/api/campaigns"
    }
    return out;
}

} // namespace

ApiRoutes::ApiRoutes(FarmApi& farm, RouteLimits limits,
                     std::function<void(PrometheusText&)> more_metrics, AutomationApi* automation)
    : farm_(farm), limits_(limits), more_metrics_(std::move(more_metrics)) {
    // Rows are tried in the order added, so the first row whose pattern and method match wins; the
    // automation routes come last.
    add("GET", "/api/clients", [this](const Call&) { return json_response(200, farm_.clients()); });
    add("GET", "/api/exchanges",
        [this](const Call&) { return json_response(200, farm_.recent_exchanges()); });
    add("GET", "/api/campaigns",
        [this](const Call&) { return json_response(200, farm_.campaigns()); });
    add(
        "POST", "/api/campaigns", [this](const Call& c) { return start_campaign(c.req); },
        limits_.max_plan_body);
    add("GET", "/api/campaigns/{id}", [this](const Call& c) { return campaign(c.args[0]); });
    add("POST", "/api/campaigns/{id}/stop",
        [this](const Call& c) { return stop_campaign(c.args[0]); });
    add("POST", "/api/campaigns/{id}/rerun",
        [this](const Call& c) { return rerun_campaign(c.args[0], c.req); });
    // Served by the transport; the row names its method for a 405.
    add("GET", event_stream_path,
        [](const Call&) { return json_error(500, "the event stream is not served here"); });
    add("GET", "/api/campaigns/{id}/findings", [this](const Call& c) {
        // This row parses the id itself and answers 400 for a bad one before the findings code
        // sees it.
        auto id = parse_id(c.args[0]);
        return id ? campaign_findings_route(farm_, c.req, *id) : bad_id(c.args[0]);
    });
    add("GET", "/api/findings",
        [this](const Call& c) { return findings_list_route(farm_, c.req); });
    add("GET", "/api/findings/versions",
        [this](const Call&) { return findings_versions_route(farm_); });
    add("GET", "/api/samples/{sha256}",
        [this](const Call& c) { return sample_route(farm_, c.args[0]); });
    add("GET", "/api/releases", [this](const Call&) { return releases_route(farm_); });
    add("GET", "/api/releases/{version}",
        [this](const Call& c) { return release_route(farm_, c.req, c.args[0], false); });
    add("GET", "/api/releases/{version}/gate",
        [this](const Call& c) { return release_route(farm_, c.req, c.args[0], true); });
    add("GET", "/api/releases/{version}/bundle.zip",
        [this](const Call& c) { return release_bundle_route(farm_, c.req, c.args[0]); });
    add("POST", "/api/triage", [this](const Call& c) { return triage_route(farm_, c.req); });
    add("GET", "/api/clients/{id}/history",
        [this](const Call& c) { return client_history_route(farm_, c.req, c.args[0]); });
    add("DELETE", "/api/clients/{id}",
        [this](const Call& c) { return forget_client_route(farm_, c.args[0]); });
    add("GET", "/api/campaigns/{id}/csv", [this](const Call& c) {
        // The CSV export goes through named, so a bad id, an unknown campaign or a failed read
        // gives the same 400, 404 or 500 as the JSON route.
        auto found = named(c.args[0]);
        if (auto* refused = std::get_if<HttpResponse>(&found)) {
            return std::move(*refused);
        }
        return campaign_csv_response(std::get<Named>(found).campaign);
    });
    add("GET", "/api/status", [this](const Call&) { return json_response(200, farm_.status()); });
    add("GET", "/metrics", [this](const Call&) { return metrics(); });
    add_automation_routes(*this, automation, limits_.max_plan_body);
}

void ApiRoutes::add(std::string method, const std::string& pattern, Handler handler,
                    std::size_t max_body) {
    routes_.push_back(Route{std::move(method), segments_of(pattern), max_body, std::move(handler)});
}

bool ApiRoutes::matches(const Route& route, const std::vector<std::string>& segments,
                        std::vector<std::string>* args) {
    // Segment counts must agree first, so a trailing slash, which adds an empty segment, never
    // matches a pattern without one.
    if (route.pattern.size() != segments.size()) {
        return false;
    }
    // args is cleared only once the counts agree; a true result always leaves exactly this row's
    // captures.
    args->clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& p = route.pattern[i];
        // A placeholder needs at least one character between the braces, so "{}" is compared
        // literally.
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            if (segments[i].empty()) {
                return false;
            }
            args->push_back(segments[i]);
        } else if (p != segments[i]) {
            return false;
        }
    }
    return true;
}

bool ApiRoutes::is_event_stream(const HttpRequest& req) {
    return req.path == event_stream_path && (req.method == "GET" || req.method == "HEAD");
}

std::size_t ApiRoutes::body_limit(const std::string& method, const std::string& path) const {
    // Uses the decoded path and the method as given, so HEAD matches no row and gets the default
    // limit.
    const std::vector<std::string> segments = segments_of(path);
    std::vector<std::string> args;
    for (const Route& r : routes_) {
        if (r.method == method && matches(r, segments, &args)) {
            // A row added without a limit (0) falls back to limits_.max_body, as does a path that
            // no row matches.
            return r.max_body > 0 ? r.max_body : limits_.max_body;
        }
    }
    return limits_.max_body;
}

HttpResponse ApiRoutes::handle(const HttpRequest& req) const {
    // HEAD runs the GET row's handler.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    if (const EmbeddedFile* f = find_embedded_file(req.path)) {
        // A page file asked for with any other method is a 404, not a 405.
        return method == "GET" ? page_file(*f) : json_error(404, "no such path: " + req.path);
    }
    // When a raw path is present it is split before decoding, so characters encoded in it cannot
    // create new segments.
    const std::vector<std::string> segments =
        req.raw_path.empty() ? segments_of(req.path) : segments_of(req.raw_path, true);
    std::string allow; // the methods of the rows whose pattern matches
    std::vector<std::string> args;
    for (const Route& r : routes_) {
        if (!matches(r, segments, &args)) {
            continue;
        }
        if (r.method == method) {
            return r.handler(Call{req, std::move(args)});
        }
        // Each method is listed once: POST /api/campaigns/7 matches only the GET row and gets a
        // 405 with Allow: GET.
        if (allow.find(r.method) == std::string::npos) {
            allow += (allow.empty() ? "" : ", ") + r.method;
        }
    }
    if (allow.empty()) {
        return json_error(404, "no such path: " + req.path);
    }
    // A known path with another method: 405 naming the allowed ones.
    HttpResponse res =
        json_error(405, req.method + " is not allowed on " + req.path + " (only " + allow + ")");
    res.set_header("Allow", allow);
    return res;
}

std::variant<ApiRoutes::Named, HttpResponse> ApiRoutes::named(const std::string& id_text) const {
    auto id = parse_id(id_text);
    if (!id) {
        return bad_id(id_text);
    }
    // farm_.campaign yields an error (500), nothing (404) or the campaign.
    auto campaign = farm_.campaign(*id);
    if (!campaign) {
        return json_error(500, campaign.error());
    }
    if (!*campaign) {
        return json_error(404, "no campaign " + std::to_string(*id));
    }
    return Named{*id, std::move(**campaign)};
}

HttpResponse ApiRoutes::campaign(const std::string& id_text) const {
    auto found = named(id_text);
    if (auto* refused = std::get_if<HttpResponse>(&found)) {
        return std::move(*refused);
    }
    return json_response(200, std::get<Named>(found).campaign);
}

std::variant<json, HttpResponse> json_body(const HttpRequest& req, const std::string& what) {
    std::string type = req.header("Content-Type");
    // rfind at position 0 tests for a prefix, so "application/json; charset=utf-8" is accepted.
    if (type.rfind("application/json", 0) != 0) {
        return json_error(415, "a " + what +
                                   " is sent as JSON with Content-Type: application/json (got '" +
                                   type + "')");
    }
    json body;
    try {
        body = json::parse(req.body);
    } catch (const json::exception& e) {
        return json_error(400, "the " + what + " is not valid JSON: " + json_message(e));
    }
    // Valid JSON that is not an object, such as [1,2], is refused with its type name, "array".
    if (!body.is_object()) {
        return json_error(400,
                          "a " + what + " is a JSON object, not " + std::string(body.type_name()));
    }
    return body;
}

HttpResponse ApiRoutes::start_campaign(const HttpRequest& req) const {
    auto body = json_body(req, "plan");
    if (auto* refused = std::get_if<HttpResponse>(&body)) {
        return std::move(*refused);
    }
    const json& plan = std::get<json>(body);
    // What is wrong with the plan itself is the request's fault (400);
    // what the farm then refuses (no client, a campaign running) is a
    // conflict with its state (409).
    if (auto checked = plan_from_json(plan); !checked) {
        return json_error(400, checked.error());
    }
    // plan_from_json only checks the plan; the JSON as sent is what goes to the farm.
    return started(farm_.start_campaign(plan));
}

HttpResponse ApiRoutes::rerun_campaign(const std::string& id_text, const HttpRequest& req) const {
    // The campaign is looked up before the body is read, so an unknown id gives 404 even when the
    // body is also wrong.
    auto found = named(id_text);
    if (auto* refused = std::get_if<HttpResponse>(&found)) {
        return std::move(*refused);
    }
    auto body = json_body(req, "rerun");
    if (auto* refused = std::get_if<HttpResponse>(&body)) {
        return std::move(*refused);
    }
    const json& asked = std::get<json>(body);
    const json which = asked.value("clients", json());
    // The body must hold exactly one member, "clients", set to "all" or "failed":
    // {"clients":"all","x":1} is refused.
    if (asked.size() != 1 || !which.is_string() || (which != "all" && which != "failed")) {
        return json_error(400, R"(a rerun is {"clients": "all"} or {"clients": "failed"})");
    }
    const Named& of = std::get<Named>(found);
    auto plan = rerun_plan(of.campaign, which.get<std::string>());
    if (!plan) {
        return json_error(409, plan.error());
    }
    return started(farm_.rerun_campaign(*plan, of.id));
}

HttpResponse ApiRoutes::started(const Result<std::int64_t>& started) const {
    if (!started) {
        return json_error(409, started.error());
    }
    const std::int64_t id = *started;
    auto campaign = farm_.campaign(id);
    // If the new campaign cannot be read back, the 201 still goes out with just {"id": id}.
    HttpResponse res = json_response(201, campaign && *campaign ? **campaign : json{{"id", id}});
    res.set_header("Location", "/api/campaigns/" + std::to_string(id));
    return res;
}

HttpResponse ApiRoutes::stop_campaign(const std::string& id_text) const {
    auto found = named(id_text);
    if (auto* refused = std::get_if<HttpResponse>(&found)) {
        return std::move(*refused);
    }
    const std::int64_t id = std::get<Named>(found).id;
    if (auto stopped = farm_.stop_campaign(id); !stopped) {
        return json_error(409, stopped.error());
    }
    return json_response(200, json{{"id", id}, {"stopping", true}});
}

HttpResponse ApiRoutes::metrics() const {
    HttpResponse res;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = farm_.metrics();
    // The farm's text is ended with a newline before more_metrics_ appends its own lines, so the
    // two never run together.
    if (!res.body.empty() && res.body.back() != '\n') {
        res.body += '\n';
    }
    if (more_metrics_) {
        PrometheusText more;
        more_metrics_(more);
        res.body += more.text();
    }
    return res;
}

} // namespace tqc
