#include "controller/http/findings_routes.h"

#include "controller/findings/release_bundle.h"
#include "controller/findings/samples.h"
#include "controller/http/api_routes.h"
#include "controller/plan.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

namespace tqc {

namespace {

// A whole number parameter within [low, high], else why not (naming it).
Result<std::int64_t> number_param(const HttpRequest& req, const char* name, std::int64_t fallback,
                                  std::int64_t low, std::int64_t high) {
    auto text = req.param(name);
    if (!text) {
        return fallback;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || value < low ||
        value > high) {
        return fail(std::string(name) + ": must be a whole number from " + std::to_string(low) +
                    " to " + std::to_string(high));
    }
    return value;
}

} // namespace

Result<Page> page_params(const HttpRequest& req, std::int64_t default_limit,
                         std::int64_t max_limit) {
    auto offset = number_param(req, "offset", 0, 0, 1LL << 40);
    if (!offset) {
        return fail(offset.error());
    }
    auto limit = number_param(req, "limit", default_limit, 1, max_limit);
    if (!limit) {
        return fail(limit.error());
    }
    return Page{*offset, *limit};
}

HttpResponse findings_list_route(FarmApi& farm, const HttpRequest& req) {
    FindingsQuery query;
    auto page = page_params(req, 100, 1000);
    if (!page) {
        return json_error(400, page.error());
    }
    query.offset = page->offset;
    query.limit = page->limit;
    if (req.param("campaign")) {
        auto id = number_param(req, "campaign", 0, 1, 1LL << 62);
        if (!id) {
            return json_error(400, id.error());
        }
        query.campaign = *id;
    }
    if (auto state = req.param("state")) {
        query.state = parse<FindingState>(*state);
        if (!query.state) {
            return json_error(400, "state: must be new, known or gone");
        }
    }
    if (auto fresh = req.param("new")) {
        if (*fresh != "1" && *fresh != "0") {
            return json_error(400, "new: must be 1 or 0");
        }
        if (*fresh == "1") {
            query.state = FindingState::fresh;
        }
    }
    if (auto version = req.param("version")) {
        query.version = *version;
    }
    auto found = farm.findings(query);
    return found ? json_response(200, *found) : json_error(500, found.error());
}

HttpResponse sample_route(FarmApi& farm, const std::string& sha256) {
    if (auto checked = check_sha256(sha256); !checked) {
        return json_error(400, checked.error() + ", not '" + sha256.substr(0, 80) + "'");
    }
    auto file = farm.sample_file(sha256);
    if (!file) {
        return json_error(404, "no sample " + sha256);
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        return json_error(404, "no sample " + sha256);
    }
    std::ostringstream body;
    body << in.rdbuf();
    HttpResponse res;
    res.content_type = "application/octet-stream";
    res.body = body.str();
    // A flagged file: saved, never shown or run by the browser.
    res.set_header("Content-Disposition", "attachment; filename=\"" + sha256 + ".sample\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_header("Cache-Control", "no-store");
    return res;
}

HttpResponse findings_versions_route(FarmApi& farm) {
    auto versions = farm.findings_by_version();
    return versions ? json_response(200, *versions) : json_error(500, versions.error());
}

HttpResponse releases_route(FarmApi& farm) {
    auto releases = farm.releases();
    return releases ? json_response(200, *releases) : json_error(500, releases.error());
}

namespace {

// The release of the path and ?baseline=, checked: the baseline (none:
// the previous release scanned), or the answer that refuses them.
std::variant<std::optional<std::string>, HttpResponse> release_params(const HttpRequest& req,
                                                                      const std::string& version) {
    if (auto checked = check_version(version); !checked) {
        return json_error(400, "release: " + checked.error());
    }
    std::optional<std::string> baseline;
    if (auto given = req.param("baseline")) {
        if (auto checked = check_version(*given); !checked) {
            return json_error(400, "baseline: " + checked.error());
        }
        baseline = *given;
    }
    return baseline;
}

} // namespace

HttpResponse release_route(FarmApi& farm, const HttpRequest& req, const std::string& version,
                           bool gate_only) {
    auto params = release_params(req, version);
    if (auto* refused = std::get_if<HttpResponse>(&params)) {
        return std::move(*refused);
    }
    const auto& baseline = std::get<std::optional<std::string>>(params);
    auto found = farm.release(version, baseline);
    if (!found) {
        return json_error(500, found.error());
    }
    if (!*found) {
        return json_error(404, "no campaign has tested the release " + version);
    }
    return json_response(200, gate_only ? (**found).at("gate") : **found);
}

HttpResponse release_bundle_route(FarmApi& farm, const HttpRequest& req,
                                  const std::string& version) {
    auto params = release_params(req, version);
    if (auto* refused = std::get_if<HttpResponse>(&params)) {
        return std::move(*refused);
    }
    auto built = farm.release_bundle(version, std::get<std::optional<std::string>>(params));
    if (!built) {
        return json_error(500, built.error());
    }
    if (!*built) {
        return json_error(404, "no campaign has tested the release " + version);
    }
    if (!(**built).too_large.empty()) {
        return json_error(413, (**built).too_large);
    }
    HttpResponse res;
    res.content_type = "application/zip";
    res.body = std::move((**built).zip);
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + bundle_file_name(version) + "\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    return res;
}

HttpResponse triage_route(FarmApi& farm, const HttpRequest& req) {
    auto body = json_body(req, "verdict");
    if (auto* refused = std::get_if<HttpResponse>(&body)) {
        return std::move(*refused);
    }
    const nlohmann::json& j = std::get<nlohmann::json>(body);
    for (const auto& [key, value] : j.items()) {
        if (key != "sha256" && key != "detection" && key != "verdict" && key != "note") {
            return json_error(400, key + ": not a member of a verdict");
        }
        if (!value.is_string()) {
            return json_error(400, key + ": must be a string");
        }
    }
    auto request = triage_request(j.value("sha256", ""), j.value("detection", ""),
                                  j.value("verdict", ""), j.value("note", ""), "api");
    if (!request) {
        return json_error(400, request.error());
    }
    auto recorded = farm.triage(*request);
    if (!recorded) {
        return json_error(500, recorded.error());
    }
    if (!*recorded) {
        return json_error(404, "no finding has the SHA-256 " + request->sha256 +
                                   " and the detection " + request->detection);
    }
    return json_response(200, {{"sha256", request->sha256},
                               {"detection", request->detection},
                               {"verdict", to_string(request->verdict)},
                               {"note", request->note},
                               {"who", request->who}});
}

HttpResponse campaign_findings_route(FarmApi& farm, const HttpRequest& req,
                                     std::int64_t campaign_id) {
    auto page = page_params(req, 50, 500);
    if (!page) {
        return json_error(400, page.error());
    }
    auto found = farm.campaign_findings(campaign_id, page->offset, page->limit);
    if (!found) {
        return json_error(500, found.error());
    }
    if (!*found) {
        return json_error(404, "no campaign " + std::to_string(campaign_id));
    }
    return json_response(200, **found);
}

} // namespace tqc
