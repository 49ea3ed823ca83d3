#include "controller/versions.h"

#include <cctype>
#include <vector>

namespace tqc {

namespace {

bool digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Two runs of digits as numbers of any length: leading zeros do not count.
int compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Runs of digits as numbers, everything else as text: rc2 < rc10.
int compare_text(std::string_view a, std::string_view b) {
    std::size_t i = 0, k = 0;
    while (i < a.size() && k < b.size()) {
        auto run = [](std::string_view s, std::size_t from) {
            std::size_t end = from;
            const bool digits = digit(s[from]);
            while (end < s.size() && digit(s[end]) == digits) {
                ++end;
            }
            return s.substr(from, end - from);
        };
        std::string_view ra = run(a, i), rb = run(b, k);
        int c = 0;
        if (digit(ra[0]) && digit(rb[0])) {
            c = compare_numbers(ra, rb);
        } else {
            int t = ra.compare(rb);
            c = t < 0 ? -1 : t > 0 ? 1 : 0;
        }
        if (c != 0) {
            return c;
        }
        i += ra.size();
        k += rb.size();
    }
    return i < a.size() ? 1 : k < b.size() ? -1 : 0;
}

struct Version {
    bool numbered = false;
    std::vector<std::string_view> parts; // runs of digits
    std::string_view suffix;             // the rest; the whole text when not numbered
};

Version split(std::string_view text) {
    Version v;
    std::size_t i = 0;
    if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V') && digit(text[1])) {
        i = 1;
    }
    if (i >= text.size() || !digit(text[i])) {
        v.suffix = text;
        return v;
    }
    v.numbered = true;
    for (;;) {
        std::size_t end = i;
        while (end < text.size() && digit(text[end])) {
            ++end;
        }
        v.parts.push_back(text.substr(i, end - i));
        i = end;
        if (i + 1 < text.size() && text[i] == '.' && digit(text[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    v.suffix = text.substr(i);
    // "7.10-rc1", "7.10_rc1", "7.10.rc1", "7.10+b2": the separator is no part of it.
    if (!v.suffix.empty() &&
        std::string_view("-_.+~ ").find(v.suffix[0]) != std::string_view::npos) {
        v.suffix.remove_prefix(1);
    }
    return v;
}

} // namespace

int compare_versions(std::string_view a, std::string_view b) {
    const Version va = split(a), vb = split(b);
    if (va.numbered != vb.numbered) {
        return va.numbered ? 1 : -1;
    }
    for (std::size_t k = 0; k < std::max(va.parts.size(), vb.parts.size()); ++k) {
        std::string_view pa = k < va.parts.size() ? va.parts[k] : "0";
        std::string_view pb = k < vb.parts.size() ? vb.parts[k] : "0";
        if (int c = compare_numbers(pa, pb); c != 0) {
            return c;
        }
    }
    if (va.numbered && va.suffix.empty() != vb.suffix.empty()) {
        return va.suffix.empty() ? 1 : -1; // a pre-release comes before its release
    }
    return compare_text(va.suffix, vb.suffix);
}

namespace {

// Definitions by version, then by compile date ("2024-05-06 07:08:09"
// sorts as text).
int compare_definitions(const ClientInfo& a, const ClientInfo& b) {
    if (int c = compare_versions(a.kov_version, b.kov_version); c != 0) {
        return c;
    }
    int c = a.compiling_date.compare(b.compiling_date);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

bool NewestVersions::note(const ClientInfo& info) {
    bool changed = false;
    if (!info.kov_version.empty() &&
        (newest_.kov_version.empty() || compare_definitions(info, newest_) > 0)) {
        newest_.kov_version = info.kov_version;
        newest_.compiling_date = info.compiling_date;
        changed = true;
    }
    if (!info.engine_version.empty() &&
        (newest_.engine_version.empty() ||
         compare_versions(info.engine_version, newest_.engine_version) > 0)) {
        newest_.engine_version = info.engine_version;
        changed = true;
    }
    return changed;
}

Outdated NewestVersions::of(const ClientInfo& info) const {
    Outdated o;
    o.definitions = !info.kov_version.empty() && !newest_.kov_version.empty() &&
                    compare_definitions(info, newest_) < 0;
    o.engine = !info.engine_version.empty() && !newest_.engine_version.empty() &&
               compare_versions(info.engine_version, newest_.engine_version) < 0;
    return o;
}

void put_outdated(nlohmann::json& j, Outdated outdated) {
    j["definitions_outdated"] = outdated.definitions;
    j["engine_outdated"] = outdated.engine;
    j["outdated"] = outdated.any();
}

} // namespace tqc
