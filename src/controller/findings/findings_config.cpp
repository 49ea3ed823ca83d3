/*
 * Builds a FindingsConfig from the command flags. It always sets the samples folder; it compiles
 * the report format only when --logs is given, and opens the samples only when --fp is given as
 * well.
 */
#include "controller/findings/findings_config.h"

#include <filesystem>

namespace tqc {

std::string samples_folder(const std::string& given, const std::string& db) {
    if (!given.empty()) {
        return given;
    }
    // E.g. a database at data/tq.db gives data/samples; a bare tq.db has no parent, so the folder
    // is "samples" in the working directory.
    std::filesystem::path beside = std::filesystem::path(db).parent_path();
    return (beside.empty() ? std::filesystem::path("samples") : beside / "samples").string();
}

Result<FindingsConfig> findings_config(const FindingsFlags& flags, const std::string& db) {
    FindingsConfig config;
    config.samples_dir = samples_folder(flags.samples, db);
    if (flags.logs.empty()) {
        return config;
    }
    auto format = ReportFormat::compile(flags.report_format);
    if (!format) {
        return fail("--report-format: " + format.error());
    }
    config.logs = flags.logs;
    config.format = std::make_shared<const ReportFormat>(std::move(*format));
    // Without --fp nothing is collected: the samples are not opened and fp stays empty, so
    // collects() is false.
    if (!flags.fp.empty()) {
        auto samples = Samples::open(config.samples_dir, flags.samples_cap);
        if (!samples) {
            return fail("--samples: " + samples.error());
        }
        config.fp = flags.fp;
        config.samples = std::move(*samples);
    }
    return config;
}

} // namespace tqc
