// A release's bundle for the definitions team: one zip (libzip) with
// manifest.csv and manifest.json (a row per finding: SHA-256, detection,
// paths, machines, state, verdict, note, and whether its copy is in the
// bundle) and every kept sample once, named by its SHA-256. Every entry is
// encrypted (AES-256) with a password that everyone knows ("infected" by
// default): it only keeps virus scanners on the way from quarantining the
// bundle, it protects nothing.
#pragma once

#include "controller/findings/releases.h"
#include "controller/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

inline constexpr char default_bundle_password[] = "infected";
// The most a bundle weighs that serve hands out (read into memory for
// the answer); report writes any size.
inline constexpr std::int64_t default_bundle_max = std::int64_t{256} << 20;

// What a bundle holds of one finding.
struct BundleRow {
    const ReleaseFinding* finding = nullptr;
    std::optional<std::string> sample; // its entry in the zip, when its copy goes in
    std::string sample_note;           // why not
};

struct BundleSample {
    std::string sha256; // its entry's name
    std::string file;   // in the samples folder
    std::int64_t size = 0;
};

// A release's rows and the samples that go in. The release outlives it.
struct BundleContents {
    const Release* release = nullptr;
    std::vector<BundleRow> rows;
    std::vector<BundleSample> samples; // each content once
    std::int64_t sample_bytes = 0;     // their sizes, summed
};

// The rows of the release's findings with their samples, looked up in the
// samples folder (empty: this controller keeps none). A copy that a campaign
// kept and the folder no longer holds is noted as gone from it.
BundleContents bundle_contents(SQLite::Database& db, const Release& release,
                               const std::string& samples_dir);

std::string bundle_manifest_csv(const BundleContents& contents);
nlohmann::json bundle_manifest_json(const BundleContents& contents);

struct BundleWritten {
    int findings = 0;
    int samples = 0;  // copies in the bundle
    int not_kept = 0; // findings whose copy is not in it
    std::int64_t bytes = 0;
};

// Writes the bundle to target: into a temporary file beside it, renamed
// when whole, so that a failure leaves no half bundle (and an earlier
// target as it was). A sample that leaves the folder while it is written
// is noted in the manifest instead (contents says so after).
Result<BundleWritten> write_bundle(BundleContents& contents, const std::string& password,
                                   const std::string& target);

// "release-7.11.0.1.zip": the version with what a file name should not
// hold (separators, quotes, spaces, controls, non-ASCII) as '_'.
std::string bundle_file_name(std::string_view version);

} // namespace tqc
