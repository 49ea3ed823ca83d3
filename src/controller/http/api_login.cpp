/*
 * Decides which HTTP requests need a bearer token and checks the one presented. ApiTokens::load
 * reads the token file, hashes each token with SHA-256 and wipes the clear text; accepts hashes a
 * presented token and compares it with every stored hash. ApiLogin::refuse asks needs_token
 * whether the request is guarded, takes the token out of the Authorization header with bearer, and
 * answers with a 401 built by unauthorized when it is missing or not accepted.
 */
#include "controller/http/api_login.h"

#include "controller/http/api_routes.h"
#include "controller/http/web_assets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tqc {

namespace {

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The token of "Authorization: Bearer TOKEN" (the scheme in any case), or
// nullopt.
std::optional<std::string_view> bearer(std::string_view value) {
    constexpr std::string_view scheme = "bearer ";
    // The value must be longer than "bearer " itself, so "Bearer " with nothing after it is
    // refused before the loop.
    if (value.size() <= scheme.size()) {
        return std::nullopt;
    }
    // The space is part of the compared scheme, so "BEARER abc" passes but "Bearer\tabc" does not.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    std::string_view token = trimmed(value.substr(scheme.size()));
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

HttpResponse unauthorized(const std::string& message, bool invalid) {
    HttpResponse res = json_error(401, message);
    // Only a token that was sent but refused gets error="invalid_token"; a request with no
    // Authorization header gets the bare challenge.
    res.set_header("WWW-Authenticate",
                   invalid ? "Bearer realm=\"tq_controller\", error=\"invalid_token\""
                           : "Bearer realm=\"tq_controller\"");
    return res;
}

} // namespace

ApiTokens::Hash ApiTokens::hash(std::string_view text) {
    Hash out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

Result<ApiTokens> ApiTokens::load(const std::string& file, std::vector<std::string>* warnings) {
    std::ifstream in(file);
    if (!in) {
        return fail(file + ": " + std::strerror(errno));
    }
    std::vector<std::string> tokens;
    std::string line;
    std::size_t short_ones = 0;
    while (std::getline(in, line)) {
        std::string_view token = trimmed(line);
        if (token.empty() || token.front() == '#') {
            continue;
        }
        // A short token is only counted for the warning, never refused.
        short_ones += token.size() < 16 ? 1 : 0;
        tokens.emplace_back(token);
    }
    // bad() tells a read failure apart from the normal end of file, which also stops getline.
    if (in.bad()) {
        return fail(file + ": cannot be read");
    }
    if (tokens.empty()) {
        return fail(file + ": holds no token (one a line)");
    }
    if (short_ones > 0 && warnings != nullptr) {
        warnings->push_back(file + ": " + std::to_string(short_ones) +
                            " token(s) shorter than 16 characters, easy to guess; "
                            "`openssl rand -hex 32` makes a good one");
    }
    ApiTokens loaded = of(tokens);
    // The clear text leaves memory with this function; only hashes stay.
    for (std::string& t : tokens) {
        OPENSSL_cleanse(t.data(), t.size());
    }
    OPENSSL_cleanse(line.data(), line.size());
    return loaded;
}

ApiTokens ApiTokens::of(const std::vector<std::string>& tokens) {
    ApiTokens out;
    for (const std::string& t : tokens) {
        out.hashes_.push_back(hash(t));
    }
    return out;
}

bool ApiTokens::accepts(std::string_view token) const {
    // Every stored hash is compared, in constant time each: how long it
    // takes says nothing about which or how much of a token matched.
    const Hash presented = hash(token);
    bool match = false;
    for (const Hash& h : hashes_) {
        match |= CRYPTO_memcmp(h.data(), presented.data(), h.size()) == 0;
    }
    return match;
}

bool ApiLogin::needs_token(const HttpRequest& req) const {
    if (!tokens_) {
        return false;
    }
    // Every method other than GET and HEAD needs a token whenever tokens are loaded, whatever
    // private_reads_ says.
    if (req.method != "GET" && req.method != "HEAD") {
        return true;
    }
    // The page's files hold no farm data; the page asks for the token once
    // it runs.
    return private_reads_ && find_embedded_file(req.path) == nullptr;
}

std::optional<HttpResponse> ApiLogin::refuse(const HttpRequest& req) const {
    if (!needs_token(req)) {
        return std::nullopt;
    }
    // A missing header and a malformed or wrong one get different 401s, so a client can tell "not
    // sent" from "not accepted".
    if (!req.has_header("Authorization")) {
        return unauthorized("this needs the API token: send it as Authorization: Bearer TOKEN",
                            false);
    }
    const std::string authorization = req.header("Authorization");
    // authorization is kept in a named string because token is a view into it.
    auto token = bearer(authorization);
    if (!token || !tokens_->accepts(*token)) {
        return unauthorized("the API token was not accepted", true);
    }
    return std::nullopt;
}

} // namespace tqc
