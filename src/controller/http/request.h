// An HTTP request and response as the routes see them, whatever carries
// them: the transport turns its own objects into these and back.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tqc {

struct HttpRequest {
    std::string method;                                     // "GET", "POST", ...
    std::string path;                                       // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remote_addr;
    int remote_port = 0;
    bool secure = false; // it came over TLS

    // The first header of that name (any case), or "".
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (same_name(key, name)) {
                return value;
            }
        }
        return {};
    }
    // The first query parameter of that name, if given.
    std::optional<std::string> param(std::string_view name) const {
        for (const auto& [key, value] : query) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
    bool has_header(std::string_view name) const {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return same_name(h.first, name); });
    }

  private:
    static bool same_name(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void set_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

} // namespace tqc
