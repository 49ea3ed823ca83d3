#include "controller/http/api_routes.h"

#include "controller/http/findings_routes.h"
#include "controller/http/web_assets.h"
#include "controller/plan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tqc {

using nlohmann::json;

std::string dump_json(const json& value) {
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
        std::size_t end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

HttpResponse page_file(const EmbeddedFile& f) {
    HttpResponse res;
    res.content_type = std::string(f.content_type);
    res.body = std::string(f.body);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    return res;
}

// "/api/campaigns/ID" and "/api/campaigns/ID/stop": ID, or nullopt.
std::optional<std::string> campaign_segment(std::string_view path, std::string_view tail) {
    constexpr std::string_view prefix = "/api/campaigns/";
    if (path.substr(0, prefix.size()) != prefix || path.size() < prefix.size() + tail.size() ||
        path.substr(path.size() - tail.size()) != tail) {
        return std::nullopt;
    }
    std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - tail.size());
    if (id.empty() || id.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(id);
}

} // namespace

bool ApiRoutes::is_event_stream(const HttpRequest& req) {
    return req.path == event_stream_path && (req.method == "GET" || req.method == "HEAD");
}

HttpResponse ApiRoutes::handle(const HttpRequest& req) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    // A known path with another method: 405 naming the allowed ones.
    auto refuse = [&](const std::string& allow) {
        HttpResponse res = json_error(405, req.method + " is not allowed on " + req.path +
                                               " (only " + allow + ")");
        res.set_header("Allow", allow);
        return res;
    };

    if (const EmbeddedFile* f = find_embedded_file(req.path)) {
        return get ? page_file(*f) : json_error(404, "no such path: " + req.path);
    }
    if (req.path == "/api/clients") {
        return get ? json_response(200, farm_.clients()) : refuse("GET");
    }
    if (req.path == "/api/campaigns") {
        if (get) {
            return json_response(200, farm_.campaigns());
        }
        return post ? start_campaign(req) : refuse("GET, POST");
    }
    if (auto id = campaign_segment(req.path, "/stop")) {
        return post ? stop_campaign(*id) : refuse("POST");
    }
    if (auto id = campaign_segment(req.path, "/findings")) {
        auto number = parse_id(*id);
        return !get     ? refuse("GET")
               : number ? campaign_findings_route(farm_, req, *number)
                        : bad_id(*id);
    }
    if (auto response = findings_route(farm_, req)) {
        return std::move(*response);
    }
    if (auto id = campaign_segment(req.path, "")) {
        return get ? campaign(*id) : refuse("GET");
    }
    if (req.path == event_stream_path) {
        return refuse("GET");
    }
    if (req.path == "/api/status") {
        return get ? json_response(200, farm_.status()) : refuse("GET");
    }
    if (req.path == "/metrics") {
        return get ? metrics() : refuse("GET");
    }
    return json_error(404, "no such path: " + req.path);
}

std::variant<ApiRoutes::Named, HttpResponse> ApiRoutes::named(const std::string& id_text) {
    auto id = parse_id(id_text);
    if (!id) {
        return bad_id(id_text);
    }
    auto campaign = farm_.campaign(*id);
    if (!campaign) {
        return json_error(500, campaign.error());
    }
    if (!*campaign) {
        return json_error(404, "no campaign " + std::to_string(*id));
    }
    return Named{*id, std::move(**campaign)};
}

HttpResponse ApiRoutes::campaign(const std::string& id_text) {
    auto found = named(id_text);
    if (auto* refused = std::get_if<HttpResponse>(&found)) {
        return std::move(*refused);
    }
    return json_response(200, std::get<Named>(found).campaign);
}

HttpResponse ApiRoutes::start_campaign(const HttpRequest& req) {
    std::string type = req.header("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        return json_error(415, "a plan is sent as JSON with Content-Type: application/json (got '" +
                                   type + "')");
    }
    json plan;
    try {
        plan = json::parse(req.body);
    } catch (const json::exception& e) {
        return json_error(400, "the plan is not valid JSON: " + json_message(e));
    }
    if (!plan.is_object()) {
        return json_error(400, "a plan is a JSON object, not " + std::string(plan.type_name()));
    }
    // What is wrong with the plan itself is the request's fault (400);
    // what the farm then refuses (no client, a campaign running) is a
    // conflict with its state (409).
    if (auto checked = plan_from_json(plan); !checked) {
        return json_error(400, checked.error());
    }
    auto started = farm_.start_campaign(plan);
    if (!started) {
        return json_error(409, started.error());
    }
    const std::int64_t id = *started;
    auto campaign = farm_.campaign(id);
    HttpResponse res = json_response(201, campaign && *campaign ? **campaign : json{{"id", id}});
    res.set_header("Location", "/api/campaigns/" + std::to_string(id));
    return res;
}

HttpResponse ApiRoutes::stop_campaign(const std::string& id_text) {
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

HttpResponse ApiRoutes::metrics() {
    HttpResponse res;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = farm_.metrics();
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
