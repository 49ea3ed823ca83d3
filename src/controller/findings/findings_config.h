// Where the farm finds what the scanners flagged, and where it keeps the
// flagged files: the shares as the controller's machine sees them, the
// reports' format and the samples folder. Made (and checked) by the
// commands; without --logs no finding is read.
#pragma once

#include "controller/findings/release_bundle.h"
#include "controller/findings/report_format.h"
#include "controller/findings/report_reader.h"
#include "controller/findings/samples.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tqc {

struct FindingsConfig {
    std::string logs; // the clients' "[save logfile to]"; empty: no findings
    std::string fp;   // their "[save false positives to]"; empty: nothing collected
    std::shared_ptr<const ReportFormat> format;
    std::shared_ptr<Samples> samples; // with fp
    std::size_t report_cap = default_report_cap;
    // Where the samples are looked up (also without fp: what earlier
    // campaigns kept).
    std::string samples_dir;
    // A release's bundle (findings/release_bundle.h) for the API: its
    // password, and the most it may weigh (what a download carries in
    // memory).
    std::string bundle_password = default_bundle_password;
    std::int64_t bundle_max = default_bundle_max;

    bool reads_reports() const { return !logs.empty() && format != nullptr; }
    bool collects() const { return reads_reports() && !fp.empty() && samples != nullptr; }
};

// Where the findings of scans are, as the flags of run and serve say.
struct FindingsFlags {
    std::string logs; // empty: no findings
    std::string fp;
    std::string report_format = default_report_format;
    std::string samples; // empty: "samples" beside the database
    std::int64_t samples_cap = 1LL << 30;
};
// The samples folder: the one given, else "samples" beside the database db.
std::string samples_folder(const std::string& given, const std::string& db);
// The findings' set-up for a farm on the database db: the format compiled,
// the samples folder opened; or the one-line error that names the flag.
Result<FindingsConfig> findings_config(const FindingsFlags& flags, const std::string& db);

} // namespace tqc
