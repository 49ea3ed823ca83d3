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
    std::string method; // "GET", "POST", ...
    std::string path;   // decoded, without the query
    // The path as sent (still percent-encoded), so that a segment may hold
    // an encoded '/' (a client id); "" when the request was made in
    // process: then path's segments are taken.
    std::string raw_path;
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

// Percent-decoded text; in a query a '+' stands for a space, as forms send it.
inline std::string percent_decoded(std::string_view text, bool plus_is_space) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = 0, low = 0;
        if (text[i] == '%' && i + 2 < text.size() && (high = hex(text[i + 1])) >= 0 &&
            (low = hex(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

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
