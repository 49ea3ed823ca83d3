// The API's login: bearer tokens read from a file (one a line), kept only
// as SHA-256 hashes and compared in constant time. A token is needed for
// every change (any method but GET and HEAD) and, when reading is private,
// for reading the API, the event stream and the metrics too; the page's own
// files (HTML, scripts, styles) never need one, so that the page can load
// and ask for it.
#pragma once

#include "controller/http/request.h"
#include "controller/result.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

class ApiTokens {
  public:
    // The tokens of file: one a line, surrounding blanks ignored, empty
    // lines and lines starting with '#' skipped; at least one. warnings
    // gets what is worth a line at start (a short token).
    static Result<ApiTokens> load(const std::string& file, std::vector<std::string>* warnings);
    static ApiTokens of(const std::vector<std::string>& tokens);

    bool accepts(std::string_view token) const;
    std::size_t size() const { return hashes_.size(); }

  private:
    using Hash = std::array<unsigned char, 32>;
    static Hash hash(std::string_view text);
    std::vector<Hash> hashes_;
};

class ApiLogin {
  public:
    // No tokens: no login (the server is on loopback only).
    ApiLogin(std::optional<ApiTokens> tokens, bool private_reads)
        : tokens_(std::move(tokens)), private_reads_(private_reads) {}

    bool enabled() const { return tokens_.has_value(); }
    // A 401 with WWW-Authenticate when req needs a token it does not carry.
    std::optional<HttpResponse> refuse(const HttpRequest& req) const;

  private:
    bool needs_token(const HttpRequest& req) const;
    std::optional<ApiTokens> tokens_;
    bool private_reads_;
};

} // namespace tqc
