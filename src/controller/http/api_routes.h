// The routes of serve's HTTP side, whatever carries the requests: the JSON
// API, Prometheus metrics and the page's files. A request goes in, a
// response comes out; only the event stream (/api/events), which stays
// open, is served by the transport itself. Each route is one row of a table
// (method, path pattern, largest body, handler): a new route is one add().
#pragma once

#include "controller/automation/automation_api.h"
#include "controller/farm/farm_api.h"
#include "controller/farm/metrics.h"
#include "controller/http/request.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tqc {

// Text from clients (host names, status texts) may hold any bytes: invalid
// UTF-8 is replaced rather than thrown on.
std::string dump_json(const nlohmann::json& value);
HttpResponse json_response(int status, const nlohmann::json& body);
// {"error": message}
HttpResponse json_error(int status, const std::string& message);
// A request's JSON object (Content-Type: application/json), or the response
// that says why it is not one (415, 400); what: "plan", "trigger".
std::variant<nlohmann::json, HttpResponse> json_body(const HttpRequest& req,
                                                     const std::string& what);

inline constexpr char event_stream_path[] = "/api/events";

struct RouteLimits {
    // Largest body of a request (a plan is a few hundred bytes).
    std::size_t max_body = std::size_t{64} * 1024;
    // Largest plan that starts a campaign: with the ids of the clients it
    // names, 20,000 of them of up to 200 bytes each.
    std::size_t max_plan_body = std::size_t{4} * 1024 * 1024;
};

class ApiRoutes {
  public:
    // A request with the path's {segments} in order.
    struct Call {
        const HttpRequest& req;
        std::vector<std::string> args;
    };
    using Handler = std::function<HttpResponse(const Call&)>;

    // more_metrics adds the transport's own figures to /metrics; automation:
    // the saved plans and the triggers (none: the lists are empty).
    ApiRoutes(FarmApi& farm, RouteLimits limits, std::function<void(PrometheusText&)> more_metrics,
              AutomationApi* automation = nullptr);

    // method: "GET" (HEAD too), "POST", "DELETE", ...; pattern: "/api/x/{id}/y",
    // a {name} standing for one path segment.
    void add(std::string method, const std::string& pattern, Handler handler,
             std::size_t max_body = 0);

    HttpResponse handle(const HttpRequest& req) const;
    // The largest body taken with this method on this path (0: none is
    // expected; the default limit applies).
    std::size_t body_limit(const std::string& method, const std::string& path) const;
    // A GET of the event stream, which the transport serves.
    static bool is_event_stream(const HttpRequest& req);

  private:
    struct Route {
        std::string method;
        std::vector<std::string> pattern; // segments
        std::size_t max_body;
        Handler handler;
    };
    static bool matches(const Route& route, const std::vector<std::string>& segments,
                        std::vector<std::string>* args);

    struct Named {
        std::int64_t id;
        nlohmann::json campaign;
    };
    // The campaign a path's ID names, or the response that says why not:
    // 400 not an id, 404 no such campaign, 500 the database failed.
    std::variant<Named, HttpResponse> named(const std::string& id_text) const;
    HttpResponse start_campaign(const HttpRequest& req) const;
    HttpResponse stop_campaign(const std::string& id_text) const;
    HttpResponse rerun_campaign(const std::string& id_text, const HttpRequest& req) const;
    // 201 with the new campaign and its Location, or 409 with why not.
    HttpResponse started(const Result<std::int64_t>& started) const;
    HttpResponse campaign(const std::string& id_text) const;
    HttpResponse metrics() const;

    FarmApi& farm_;
    RouteLimits limits_;
    std::function<void(PrometheusText&)> more_metrics_;
    std::vector<Route> routes_;
};

} // namespace tqc
