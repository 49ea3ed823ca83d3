#include "controller/findings/findings_config.h"

#include <filesystem>

namespace tqc {

Result<FindingsConfig> findings_config(const FindingsFlags& flags, const std::string& db) {
    FindingsConfig config;
    if (flags.logs.empty()) {
        return config;
    }
    auto format = ReportFormat::compile(flags.report_format);
    if (!format) {
        return fail("--report-format: " + format.error());
    }
    config.logs = flags.logs;
    config.format = std::make_shared<const ReportFormat>(std::move(*format));
    if (!flags.fp.empty()) {
        std::string dir = flags.samples;
        if (dir.empty()) {
            std::filesystem::path beside = std::filesystem::path(db).parent_path();
            dir = (beside.empty() ? std::filesystem::path("samples") : beside / "samples").string();
        }
        auto samples = Samples::open(dir, flags.samples_cap);
        if (!samples) {
            return fail("--samples: " + samples.error());
        }
        config.fp = flags.fp;
        config.samples = std::move(*samples);
    }
    return config;
}

} // namespace tqc
