// Which versions are newer, and which clients are outdated: the one rule
// for the whole system. The API's JSON carries the verdict, the page and
// `report` show it; nobody else compares versions.
#pragma once

#include "controller/model.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tqc {

// Versions of definitions and engines in the order their users read them:
// - numbers part by part, as numbers: 7.9 < 7.10 < 7.10.1; a missing part
//   counts as 0 (7.10 = 7.10.0);
// - a leading "v" is no part of the number: v7.2 = 7.2 < 7.10;
// - text after the numbers ("-rc1", "b2") marks a pre-release, older than
//   the same numbers without it: 7.10-rc1 < 7.10 < 7.10.1; two such texts
//   compare by their runs of digits (as numbers) and letters: rc2 < rc10;
// - text with no number at all ("", "unknown") is older than any numbered
//   version and compares with its kind the same way as a suffix.
// Negative when a is older than b, 0 when the same, positive when newer.
int compare_versions(std::string_view a, std::string_view b);

// Whether a client's definitions or engine are older than the newest.
struct Outdated {
    bool definitions = false;
    bool engine = false;
    bool any() const { return definitions || engine; }
};

// The newest definitions (by version, then by compile date) and the newest
// engine among the clients noted. An unknown (empty) version is never the
// newest and never outdated.
class NewestVersions {
  public:
    // True when the newest changed: others may be outdated now.
    bool note(const ClientInfo& info);
    Outdated of(const ClientInfo& info) const;
    // kov_version, compiling_date and engine_version of the newest.
    const ClientInfo& newest() const { return newest_; }

  private:
    ClientInfo newest_; // kov_version, compiling_date, engine_version
};

// "definitions_outdated", "engine_outdated" and "outdated" (either).
void put_outdated(nlohmann::json& j, Outdated outdated);

} // namespace tqc
