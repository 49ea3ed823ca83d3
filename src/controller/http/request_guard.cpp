#include "controller/http/request_guard.h"

#include "controller/farm/asio.h"
#include "controller/http/api_routes.h"

#include <algorithm>
#include <cctype>

namespace tqc {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; }) &&
           std::stoul(std::string(text)) <= 65535;
}

// The name or address of an authority ("name:port", "[v6]:port", "v4"), or
// nullopt when it is malformed; an IPv6 address without its brackets.
std::optional<std::string_view> host_of(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        std::size_t end = authority.find(']');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view rest = authority.substr(end + 1);
        if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) {
            return std::nullopt;
        }
        return authority.substr(1, end - 1);
    }
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && !is_port(authority.substr(colon + 1))) {
        return std::nullopt;
    }
    return authority.substr(0, colon);
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    return !ec;
}

// "http://name:port" -> "name:port"; nullopt for anything else ("null").
std::optional<std::string_view> origin_authority(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.substr(0, scheme.size()) == scheme) {
            std::string_view rest = origin.substr(scheme.size());
            if (rest.empty() || rest.find('/') != std::string_view::npos) {
                return std::nullopt;
            }
            return rest;
        }
    }
    return std::nullopt;
}

} // namespace

RequestGuard::RequestGuard(const std::string& bind_host, const std::vector<std::string>& allowed) {
    names_.emplace_back("localhost");
    if (!is_ip_literal(bind_host)) {
        names_.push_back(lower(bind_host));
    }
    for (const std::string& name : allowed) {
        names_.push_back(lower(name));
    }
}

bool RequestGuard::allowed_host(std::string_view authority) const {
    auto host = host_of(authority);
    if (!host || host->empty()) {
        return false;
    }
    // An address cannot be rebound to another server; a name can, so only
    // exact names of this server pass ("127.evil.example" is a name).
    return is_ip_literal(*host) ||
           std::find(names_.begin(), names_.end(), lower(*host)) != names_.end();
}

std::optional<HttpResponse> RequestGuard::refuse(const HttpRequest& req,
                                                 const std::string& page_url) const {
    std::string host = req.header("Host");
    if (req.has_header("Host") && !allowed_host(host)) {
        return json_error(403, "the Host header names another server (" + host + "); open " +
                                   page_url +
                                   " instead, or allow the name with "
                                   "--http-allow-host");
    }
    if (!req.has_header("Origin")) {
        return std::nullopt;
    }
    std::string origin = req.header("Origin");
    auto authority = origin_authority(origin);
    const bool reads = req.method == "GET" || req.method == "HEAD";
    // A change must come from the page itself (the same host and port; the
    // scheme may differ behind a proxy that ends TLS); a read only from a
    // page of this server.
    if (!authority || !allowed_host(*authority) || (!reads && lower(*authority) != lower(host))) {
        return json_error(403, "cross-origin request refused (Origin " + origin + ", Host " + host +
                                   ")");
    }
    return std::nullopt;
}

} // namespace tqc
