#include "controller/http/request_guard.h"

#include "controller/http/api_routes.h"

namespace tqc {

namespace {

bool is_loopback_name(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// "name:port" or "[v6]:port" without the port.
std::string host_without_port(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        std::size_t end = host.find(']');
        return end == std::string::npos ? host : host.substr(0, end + 1);
    }
    std::size_t colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

} // namespace

RequestGuard::RequestGuard(const std::string& bind_host)
    : loopback_only_(is_loopback_name(bind_host)) {}

std::optional<HttpResponse> RequestGuard::refuse(const HttpRequest& req,
                                                 const std::string& page_url) const {
    std::string host = req.header("Host");
    if (loopback_only_ && !host.empty() && !is_loopback_name(host_without_port(host))) {
        return json_error(403, "the Host header names another server (" + host + "); open " +
                                   page_url + " instead");
    }
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin")) {
        std::string origin = req.header("Origin");
        if (origin != "http://" + host) {
            return json_error(403, "cross-origin request refused (Origin " + origin + ", Host " +
                                       host + ")");
        }
    }
    return std::nullopt;
}

} // namespace tqc
