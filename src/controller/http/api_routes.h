// The routes of serve's HTTP side, whatever carries the requests: the JSON
// API, Prometheus metrics and the page's files. A request goes in, a
// response comes out; only the event stream (/api/events), which stays
// open, is served by the transport itself.
#pragma once

#include "controller/farm/farm_api.h"
#include "controller/farm/metrics.h"
#include "controller/http/request.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace tqc {

// Text from clients (host names, status texts) may hold any bytes: invalid
// UTF-8 is replaced rather than thrown on.
std::string dump_json(const nlohmann::json& value);
HttpResponse json_response(int status, const nlohmann::json& body);
// {"error": message}
HttpResponse json_error(int status, const std::string& message);

inline constexpr char event_stream_path[] = "/api/events";

class ApiRoutes {
  public:
    // more_metrics adds the transport's own figures to /metrics.
    ApiRoutes(FarmApi& farm, std::function<void(PrometheusText&)> more_metrics)
        : farm_(farm), more_metrics_(std::move(more_metrics)) {}

    HttpResponse handle(const HttpRequest& req);
    // A GET of the event stream, which the transport serves.
    static bool is_event_stream(const HttpRequest& req);

  private:
    struct Named {
        std::int64_t id;
        nlohmann::json campaign;
    };
    // The campaign a path's ID names, or the response that says why not:
    // 400 not an id, 404 no such campaign, 500 the database failed.
    std::variant<Named, HttpResponse> named(const std::string& id_text);
    HttpResponse start_campaign(const HttpRequest& req);
    HttpResponse stop_campaign(const std::string& id_text);
    HttpResponse campaign(const std::string& id_text);
    HttpResponse metrics();

    FarmApi& farm_;
    std::function<void(PrometheusText&)> more_metrics_;
};

} // namespace tqc
