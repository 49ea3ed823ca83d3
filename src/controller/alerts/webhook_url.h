// A webhook's address as the operator gave it: checked once at start (http
// or https, with a host), and the form of it that may be shown. The address
// may carry a secret (a token in the query, a user and password), so what
// logs and errors show is only scheme://host:port/path.
#pragma once

#include "controller/result.h"

#include <string>

namespace tqc {

struct WebhookUrl {
    std::string url;   // whole, for the request only
    std::string shown; // scheme://host:port/path
};

// text checked with libcurl's URL parser; the error never repeats the text.
Result<WebhookUrl> parse_webhook_url(const std::string& text);

} // namespace tqc
