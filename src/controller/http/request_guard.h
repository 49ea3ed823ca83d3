// Refuses what a foreign web page could make a browser send: a page of
// another site reaching this server by a name that it made resolve here
// (DNS rebinding), or posting to it across origins. Host, and Origin when
// present, may name only this server: localhost, an IP address, the name it
// was bound to, or a name the operator allowed (a reverse proxy's).
#pragma once

#include "controller/http/request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

class RequestGuard {
  public:
    // bind_host: the address or name the server listens on; allowed: the
    // names of --http-allow-host.
    RequestGuard(const std::string& bind_host, const std::vector<std::string>& allowed);
    // A 403 response when refused; page_url is where the page really is.
    std::optional<HttpResponse> refuse(const HttpRequest& req, const std::string& page_url) const;

    // Whether a Host value ("name", "name:port", "[v6]:port") names this
    // server.
    bool allowed_host(std::string_view host) const;

  private:
    std::vector<std::string> names_; // lower case
};

} // namespace tqc
