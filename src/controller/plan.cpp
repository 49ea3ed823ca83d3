/*
 * Converts a campaign Plan to and from JSON and checks its single values. plan_from_json first
 * refuses any unknown member, then validates each present, non-null member in turn and returns the
 * first error prefixed with that member's name; absent or null members keep the Plan defaults.
 * to_json writes every member back, with null for unset optionals, and can leave out the client
 * list. plan_summary and format_duration turn a plan or a number of seconds into short text, and
 * parse_duration reads a duration with an optional unit.
 */
#include "controller/plan.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace tqc {

namespace {

// A duration limit that no campaign needs more than: 30 days.
constexpr double max_duration_s = 30.0 * 24 * 3600;

} // namespace

// Unset optionals are written as null rather than omitted, and plan_from_json reads null as unset.
// clients is omitted when there is no list or when with_clients is false.
nlohmann::json to_json(const Plan& p, bool with_clients) {
    nlohmann::json j;
    j["update"] = p.update ? nlohmann::json(*p.update) : nlohmann::json(nullptr);
    j["engine"] = p.engine ? nlohmann::json(*p.engine) : nlohmann::json(nullptr);
    j["scan"] = p.scan;
    j["scan_code"] = p.scan_code;
    j["tests"] = p.tests;
    j["poll_s"] = p.poll_s;
    j["scan_limit_s"] = p.scan_limit_s;
    j["collect_found"] = p.collect_found;
    j["baseline"] = p.baseline ? nlohmann::json(*p.baseline) : nlohmann::json(nullptr);
    j["release"] = p.release ? nlohmann::json(*p.release) : nlohmann::json(nullptr);
    j["collect"] = p.collect;
    j["reply_timeout_s"] = p.reply_timeout_s;
    j["timeout_s"] = p.timeout_s;
    if (p.clients && with_clients) {
        j["clients"] = *p.clients;
    }
    return j;
}

// Steps are joined with commas, and the client count is added only when some step exists; a plan
// with no step gives "no steps" even when it names clients. Example: update "full", scan with
// tests 1 and two collect paths gives "full update, scan 1104 with 1 test, collect 2 files".
std::string plan_summary(const Plan& p) {
    std::vector<std::string> parts;
    if (p.update) {
        parts.push_back(*p.update + " update");
    }
    if (p.engine) {
        parts.emplace_back("engine update");
    }
    if (p.scan) {
        parts.push_back(
            fmt::format("scan {} with {} test{}", p.scan_code, p.tests, p.tests == 1 ? "" : "s"));
    }
    if (!p.collect.empty()) {
        parts.push_back(
            fmt::format("collect {} file{}", p.collect.size(), p.collect.size() == 1 ? "" : "s"));
    }
    if (parts.empty()) {
        return "no steps";
    }
    std::string out = parts.front();
    for (std::size_t k = 1; k < parts.size(); ++k) {
        out += ", " + parts[k];
    }
    if (p.clients) {
        out += fmt::format(" on {} named client{}", p.clients->size(),
                           p.clients->size() == 1 ? "" : "s");
    }
    return out;
}

Result<void> check_engine(std::string_view engine) {
    // The client refuses a text without a bar or with fewer than 10
    // characters of parameters ("error invalid or incomplete velk info").
    auto bar = engine.find('|');
    if (bar == std::string_view::npos) {
        return fail("expected FOLDER|PARAMETERS, got no |");
    }
    // bar + 1 is where the parameters start. Example: "dir|0123456789" has bar 3 and size 14,
    // leaving 10 characters, the fewest accepted.
    if (engine.size() - bar - 1 < 10) {
        return fail("the parameters after | need at least 10 characters");
    }
    if (engine.find_first_of("\r\n") != std::string_view::npos) {
        return fail("must be one line");
    }
    return {};
}

Result<void> check_collect_path(std::string_view path) {
    if (path.empty()) {
        return fail("an empty path");
    }
    if (path.find_first_of("\r\n") != std::string_view::npos) {
        return fail("must be one line");
    }
    if (path.size() > 4000) {
        return fail("longer than 4000 characters");
    }
    return {};
}

Result<void> check_version(std::string_view version) {
    if (version.empty()) {
        return fail("an empty version");
    }
    if (version.size() > 29) {
        return fail("longer than the 29 characters of a version");
    }
    // Bytes are read unsigned so that UTF-8 bytes above 0x7f pass; only characters below 0x20 and
    // DEL are refused.
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7f) {
            return fail("must be printable text");
        }
    }
    return {};
}

Result<Plan> plan_from_json(const nlohmann::json& j) {
    if (!j.is_object()) {
        return fail("the plan must be a JSON object");
    }
    // Any member outside this list fails the whole plan, so a misspelt key is refused rather than
    // ignored.
    static const char* const known[] = {
        "update",  "engine",        "scan",     "scan_code",       "tests",
        "poll_s",  "scan_limit_s",  "collect",  "reply_timeout_s", "timeout_s",
        "clients", "collect_found", "baseline", "release"};
    for (const auto& [key, value] : j.items()) {
        bool found = false;
        for (const char* k : known) {
            found = found || key == k;
        }
        if (!found) {
            return fail(key + ": not a member of a plan");
        }
    }
    Plan p;
    // A member set to null counts as absent and keeps its default.
    auto has = [&](const char* key) { return j.contains(key) && !j.at(key).is_null(); };
    if (has("update")) {
        const auto& v = j.at("update");
        if (!v.is_string() || (v != "full" && v != "incremental")) {
            return fail("update: must be \"full\", \"incremental\" or null");
        }
        p.update = v.get<std::string>();
    }
    if (has("engine")) {
        const auto& v = j.at("engine");
        if (!v.is_string()) {
            return fail("engine: must be a text FOLDER|PARAMETERS or null");
        }
        if (auto checked = check_engine(v.get<std::string>()); !checked) {
            return fail("engine: " + checked.error());
        }
        p.engine = v.get<std::string>();
    }
    if (has("scan")) {
        if (!j.at("scan").is_boolean()) {
            return fail("scan: must be true or false");
        }
        p.scan = j.at("scan").get<bool>();
    }
    if (has("scan_code")) {
        const auto& v = j.at("scan_code");
        if (!v.is_string() || (v != "1104" && v != "1112")) {
            return fail("scan_code: must be \"1104\" or \"1112\"");
        }
        p.scan_code = v.get<std::string>();
    }
    if (has("tests")) {
        const auto& v = j.at("tests");
        // is_number_integer refuses a float even when it is whole, such as 3.0.
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 9) {
            return fail("tests: must be a whole number from 0 to 9");
        }
        p.tests = v.get<int>();
    }
    // Each duration member is checked the same way through a pointer into p, and the first one out
    // of range fails the plan.
    struct Seconds {
        const char* key;
        double* value;
    };
    for (Seconds s :
         {Seconds{"poll_s", &p.poll_s}, Seconds{"scan_limit_s", &p.scan_limit_s},
          Seconds{"reply_timeout_s", &p.reply_timeout_s}, Seconds{"timeout_s", &p.timeout_s}}) {
        if (!has(s.key)) {
            continue;
        }
        const auto& v = j.at(s.key);
        // Written as !(v > 0) so that NaN fails as well. The accepted range is above 0 up to
        // 2592000 seconds inclusive.
        if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > max_duration_s) {
            return fail(std::string(s.key) +
                        ": must be a number of seconds above 0, at most 30 days");
        }
        *s.value = v.get<double>();
    }
    if (has("collect_found")) {
        const auto& v = j.at("collect_found");
        if (!v.is_number_integer() || v.get<long long>() < 0 ||
            v.get<long long>() > max_collect_found) {
            return fail("collect_found: must be a whole number from 0 to " +
                        std::to_string(max_collect_found));
        }
        p.collect_found = v.get<int>();
    }
    struct Version {
        const char* key;
        std::optional<std::string>* value;
    };
    for (Version version : {Version{"baseline", &p.baseline}, Version{"release", &p.release}}) {
        if (!has(version.key)) {
            continue;
        }
        const auto& v = j.at(version.key);
        if (!v.is_string()) {
            return fail(std::string(version.key) + ": must be a definitions version or null");
        }
        if (auto checked = check_version(v.get<std::string>()); !checked) {
            return fail(std::string(version.key) + ": " + checked.error());
        }
        *version.value = v.get<std::string>();
    }
    if (has("collect")) {
        const auto& v = j.at("collect");
        if (!v.is_array()) {
            return fail("collect: must be an array of paths");
        }
        // The first bad path fails the plan; paths keep their order, and duplicates are kept.
        for (const auto& path : v) {
            if (!path.is_string()) {
                return fail("collect: must be an array of paths");
            }
            if (auto checked = check_collect_path(path.get<std::string>()); !checked) {
                return fail("collect: " + checked.error());
            }
            p.collect.push_back(path.get<std::string>());
        }
    }
    if (has("clients")) {
        const auto& v = j.at("clients");
        if (!v.is_array()) {
            return fail("clients: must be an array of client ids");
        }
        std::vector<std::string> ids;
        // Ids are only checked to be strings, so empty or repeated ids pass. An empty array still
        // gives a list, one naming no client, rather than no list.
        for (const auto& id : v) {
            if (!id.is_string()) {
                return fail("clients: must be an array of client ids");
            }
            ids.push_back(id.get<std::string>());
        }
        p.clients = std::make_shared<const std::vector<std::string>>(std::move(ids));
    }
    return p;
}

// Splits text at the first character that is neither a digit nor a dot. The front must hold at
// least one digit and at most one dot, and the rest must be a known unit. Examples: "1.5m" gives
// 90, "500ms" 0.5, ".5" 0.5, "7" 7; "1.2.3", "-1s", "5 s" and "" give nullopt.
std::optional<double> parse_duration(std::string_view text) {
    // Decimal digits with an optional fraction, nothing else: strtod alone
    // would also take "0x10", "1e3", "inf" and a sign.
    const std::size_t digits = text.find_first_not_of("0123456789.");
    const std::string number(text.substr(0, digits));
    if (number.find_first_of("0123456789") == std::string::npos ||
        number.find('.') != number.rfind('.')) {
        return std::nullopt;
    }
    const double value = std::strtod(number.c_str(), nullptr);
    // A long enough run of digits makes strtod return infinity, which is refused here.
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    std::string_view unit = digits == std::string_view::npos ? "" : text.substr(digits);
    double factor = 0;
    if (unit.empty() || unit == "s") {
        factor = 1;
    } else if (unit == "ms") {
        factor = 0.001;
    } else if (unit == "m") {
        factor = 60;
    } else if (unit == "h") {
        factor = 3600;
    } else {
        return std::nullopt;
    }
    return value * factor;
}

std::string format_duration(double seconds) {
    // Below a second the value is whole milliseconds: 0.25 gives "250ms".
    if (seconds < 1) {
        return fmt::format("{}ms", static_cast<long long>(std::lround(seconds * 1000)));
    }
    // Below a minute the value is rounded to tenths, and a zero fraction is dropped: 12.04 gives
    // "12s" and 12.06 gives "12.1s".
    if (seconds < 60) {
        double rounded = std::round(seconds * 10) / 10;
        return rounded == std::floor(rounded) ? fmt::format("{}s", static_cast<long long>(rounded))
                                              : fmt::format("{:.1f}s", rounded);
    }
    // From a minute up the value is rounded to whole seconds, zero parts are left out, and seconds
    // are shown only below an hour. 90 gives "1m30s", 7500 gives "2h5m", and 3661 gives "1h1m".
    long long total = std::llround(seconds);
    long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
    std::string out;
    if (h > 0) {
        out += fmt::format("{}h", h);
    }
    if (m > 0) {
        out += fmt::format("{}m", m);
    }
    if (s > 0 && h == 0) {
        out += fmt::format("{}s", s);
    }
    return out;
}

} // namespace tqc
