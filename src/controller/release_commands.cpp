// gate and triage: the release's answer for CI and a person's verdict on a
// finding, from the command line.
#include "controller/commands.h"
#include "controller/findings/releases.h"
#include "controller/model.h"
#include "controller/wire.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tqc {

namespace {

// Reports whether flushing stdout succeeded, and the callers turn a failure into exit code 1.
bool write_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
}

} // namespace

// Exit codes: 1 when the database can't be read or the JUnit file or stdout can't be written, and
// 4 when no tested release is found. Otherwise the code is the gate's own exit_code. An empty
// --release or --baseline is passed to read_release as nullopt.
int gate_command(const GateOptions& options) {
    std::optional<Release> release;
    try {
        SQLite::Database db(options.db, SQLite::OPEN_READONLY);
        // SQLite waits up to 5000 ms for a lock held by another connection before the read fails.
        db.setBusyTimeout(5000);
        release = read_release(
            db,
            options.release.empty() ? std::nullopt : std::optional<std::string>(options.release),
            options.baseline.empty() ? std::nullopt : std::optional<std::string>(options.baseline));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tq_controller gate: --db: %s: %s\n", options.db.c_str(), e.what());
        return 1;
    }
    if (!release) {
        // Nothing read is no pass.
        const std::string what = options.release.empty()
                                     ? "no campaign has tested a release"
                                     : "no campaign has tested the release " + options.release;
        std::fprintf(stderr, "tq_controller gate: incomplete: %s in %s\n", what.c_str(),
                     options.db.c_str());
        return 4;
    }
    // The JUnit file is written before stdout, so a failure here returns 1 with nothing printed.
    if (!options.junit.empty()) {
        std::ofstream out(options.junit, std::ios::out | std::ios::trunc);
        out << release_junit(*release);
        out.close();
        if (!out) {
            std::fprintf(stderr, "tq_controller gate: --junit: %s: could not be written\n",
                         options.junit.c_str());
            return 1;
        }
    }
    const std::string text =
        options.json
            ? to_json(*release).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
            : release_text(*release);
    if (!write_text(text)) {
        return 1;
    }
    return release->gate.exit_code;
}

int triage_command(const TriageOptions& options) {
    // Who gave the verdict: the console, and the account where it is known.
    std::string who = "console";
    // An unset or empty USER leaves the label as just "console".
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
        who += std::string(" (") + user + ")";
    }
    auto request =
        triage_request(options.sha256, options.detection, options.verdict, options.note, who);
    // A request refused by triage_request exits with 2, while database trouble and an unmatched
    // finding exit with 1.
    if (!request) {
        std::fprintf(stderr, "tq_controller triage: %s\n", request.error().c_str());
        return 2;
    }
    auto recorded = record_triage(options.db, *request, unix_now());
    if (!recorded) {
        std::fprintf(stderr, "tq_controller triage: --db: %s\n", recorded.error().c_str());
        return 1;
    }
    // The outer result carries database errors; the inner value is false when no finding matched.
    if (!*recorded) {
        std::fprintf(stderr,
                     "tq_controller triage: no finding in %s has the SHA-256 %s and the "
                     "detection %s\n",
                     options.db.c_str(), request->sha256.c_str(), request->detection.c_str());
        return 1;
    }
    return write_text("verdict " + to_string(request->verdict) + " on " +
                      printable(request->detection) + " (" + request->sha256 + ")\n")
               ? 0
               : 1;
}

} // namespace tqc
