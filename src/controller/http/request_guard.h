// Refuses what a foreign web page could make a browser send: a page of
// another site reaching a server on this machine by a rebound name (DNS
// rebinding), or posting to it across origins.
#pragma once

#include "controller/http/request.h"

#include <optional>
#include <string>

namespace tqc {

class RequestGuard {
  public:
    // bind_host: the address the server listens on; on a loopback address
    // only loopback names may be in Host.
    explicit RequestGuard(const std::string& bind_host);
    // A 403 response when refused; page_url is where the page really is.
    std::optional<HttpResponse> refuse(const HttpRequest& req, const std::string& page_url) const;

  private:
    bool loopback_only_ = false;
};

} // namespace tqc
