/*
 * Builds a password-protected zip of a release for hand-off. bundle_contents decides, for each
 * release finding, whether its sample file from the samples folder goes in, and otherwise records
 * why not. Both manifests describe those rows. write_bundle then zips the manifests and the
 * samples with AES-256 into a temporary file beside the target and renames it into place.
 * BundleContents holds plain pointers into the Release, so the Release must outlive it.
 * write_bundle may remove samples from the contents it is given.
 */
#include "controller/findings/release_bundle.h"

#include "controller/csv.h"
#include "controller/findings/findings_db.h"
#include "controller/findings/findings_output.h"
#include "controller/findings/samples.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace tqc {

namespace fs = std::filesystem;

namespace {

// The copy note of a row whose sample is in the zip, shared by both manifests.
constexpr char in_the_bundle[] = "in the bundle";

// libzip's words for the archive's last failure, kept before it is freed.
std::string zip_failure(zip_t* archive) {
    const char* text = zip_strerror(archive);
    return text != nullptr ? text : "unknown libzip error";
}

// zip_open gives no archive to ask when it fails, only an error code; the message is copied into a
// std::string before the zip_error_t is finalised.
std::string zip_open_failure(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The zip at path (created or replaced; libzip writes it through a
// temporary file of its own at the close): the manifests, then every
// sample, each entry encrypted.
Result<void> zip_bundle(const BundleContents& contents, const std::string& password,
                        const std::string& path) {
    int code = 0;
    // ZIP_TRUNCATE starts from an empty archive even if a file from an earlier round is at path.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        return fail(zip_open_failure(code));
    }
    // The buffers are read at the close.
    const std::string csv = bundle_manifest_csv(contents);
    const std::string json = bundle_manifest_json(contents).dump(
                                 2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    // A null source means libzip could not make it. When zip_file_add fails, the source still
    // belongs to the caller and is freed here; when it succeeds, the archive owns it. Each entry
    // is encrypted on its own with the same password.
    auto add = [&](const std::string& name, zip_source_t* source) {
        if (source == nullptr) {
            return false;
        }
        const zip_int64_t at = zip_file_add(archive, name.c_str(), source, 0);
        if (at < 0) {
            zip_source_free(source);
            return false;
        }
        return zip_file_set_encryption(archive, static_cast<zip_uint64_t>(at), ZIP_EM_AES_256,
                                       password.c_str()) == 0;
    };
    // The buffers are added with freep 0, so libzip does not free them; csv and json are locals
    // that stay alive until zip_close below reads them.
    bool added = add("manifest.csv", zip_source_buffer(archive, csv.data(), csv.size(), 0)) &&
                 add("manifest.json", zip_source_buffer(archive, json.data(), json.size(), 0));
    // Samples are stored under their sha256, the name the manifests give in their sample field.
    // The loop stops at the first entry that fails.
    for (std::size_t k = 0; added && k < contents.samples.size(); ++k) {
        const BundleSample& s = contents.samples[k];
        added = add(s.sha256, zip_source_file(archive, s.file.c_str(), 0, -1));
    }
    // zip_close frees the archive only when it succeeds, so on any failure the message is read
    // first and the archive is then discarded.
    if (!added || zip_close(archive) != 0) {
        std::string why = zip_failure(archive);
        zip_discard(archive);
        return fail(why);
    }
    return {};
}

// The samples that are no longer in their folder, taken out of the bundle
// and noted in its manifest; how many.
int note_gone_samples(BundleContents& contents) {
    std::set<std::string> gone;
    std::vector<BundleSample> still;
    for (BundleSample& s : contents.samples) {
        std::error_code ec;
        // symlink_status does not follow links, so a sample that is now a symlink counts as gone.
        // So does one whose status cannot be read, since ec is not checked.
        if (fs::is_regular_file(fs::symlink_status(s.file, ec))) {
            still.push_back(std::move(s));
        } else {
            gone.insert(s.sha256);
            contents.sample_bytes -= s.size;
        }
    }
    contents.samples = std::move(still);
    // Every row that shares a gone content loses its sample, not just the first such row.
    for (BundleRow& row : contents.rows) {
        if (row.sample && gone.count(*row.sample) > 0) {
            row.sample.reset();
            row.sample_note = "not kept: left the samples folder while the bundle was written";
        }
    }
    return static_cast<int>(gone.size());
}

// A name beside target that no other writer of this process or of another
// one uses at the same time.
std::string temporary_beside(const std::string& target) {
    // The pid separates processes and the atomic counter separates calls within one process. The
    // leading dot hides the file. Keeping it in the target's folder lets the final rename stay on
    // one filesystem. For example, target /out/release-1.zip with pid 4242 and counter 0 gives
    // /out/.release-1.zip.4242-0.tmp.
    static std::atomic<unsigned> counter{0};
    const fs::path to(target);
    return (to.parent_path() / ("." + to.filename().string() + "." + std::to_string(::getpid()) +
                                "-" + std::to_string(counter++) + ".tmp"))
        .string();
}

} // namespace

BundleContents bundle_contents(SQLite::Database& db, const Release& release,
                               const std::string& samples_dir) {
    BundleContents c;
    c.release = &release;
    // Whether a campaign ever kept a copy of a content.
    std::optional<SQLite::Statement> kept;
    // The statement is prepared only when the findings tables exist; otherwise no content counts
    // as ever kept.
    if (has_findings(db)) {
        kept.emplace(db, "SELECT EXISTS(SELECT 1 FROM findings WHERE sha256 = ?"
                         " AND sample IS NOT NULL)");
    }
    // Each content is added to the zip once. A later row with the same sha256 points at that entry
    // without adding the file again.
    std::set<std::string> taken;
    for (const ReleaseFinding& f : release.findings) {
        BundleRow row;
        row.finding = &f;
        if (!f.sha256) {
            row.sample_note = "not kept: the content is unknown (no copy was collected)";
        } else if (taken.count(*f.sha256) > 0) {
            row.sample = *f.sha256;
        } else if (samples_dir.empty()) {
            row.sample_note = "not kept: no samples folder";
        } else if (auto file = sample_in(samples_dir, *f.sha256)) {
            std::error_code ec;
            const auto size = fs::file_size(*file, ec);
            if (!ec) {
                c.samples.push_back({*f.sha256, *file, static_cast<std::int64_t>(size)});
                c.sample_bytes += static_cast<std::int64_t>(size);
                taken.insert(*f.sha256);
                row.sample = *f.sha256;
            }
        }
        // This covers a sample that sample_in did not find and one whose size could not be read.
        // The database then tells a copy that was once kept but has left the folder apart from one
        // that never existed.
        if (f.sha256 && !row.sample && row.sample_note.empty()) {
            bool was_kept = false;
            if (kept) {
                kept->bind(1, *f.sha256);
                was_kept = kept->executeStep() && kept->getColumn(0).getInt() != 0;
                // reset lets the same prepared statement be bound again for the next row.
                kept->reset();
            }
            row.sample_note = was_kept ? "not kept: gone from the samples folder"
                                       : "not kept: no copy in the samples folder";
        }
        c.rows.push_back(std::move(row));
    }
    return c;
}

std::string bundle_manifest_csv(const BundleContents& contents) {
    std::string out = "sha256,detection,state,verdict,note,paths,machines,copy\r\n";
    for (const BundleRow& row : contents.rows) {
        const ReleaseFinding& f = *row.finding;
        // A finding's paths and machines each go into one cell, separated by line breaks.
        out += csv_line({f.sha256.value_or(""), f.detection, to_string(f.state),
                         to_string(f.triage.verdict), f.triage.note, joined(f.paths, "\n"),
                         joined(f.machines, "\n"), row.sample ? in_the_bundle : row.sample_note});
    }
    return out;
}

nlohmann::json bundle_manifest_json(const BundleContents& contents) {
    using nlohmann::json;
    const Release& r = *contents.release;
    json findings = json::array();
    for (const BundleRow& row : contents.rows) {
        const ReleaseFinding& f = *row.finding;
        json one = to_json(f);
        one["sample"] = row.sample ? json(*row.sample) : json(nullptr);
        one["copy"] = row.sample ? in_the_bundle : row.sample_note;
        findings.push_back(std::move(one));
    }
    return {
        {"release", r.version},     {"baseline", r.baseline ? json(*r.baseline) : json(nullptr)},
        {"campaigns", r.campaigns}, {"machines", r.machines},
        {"gate", r.gate.verdict},   {"findings", std::move(findings)}};
}

Result<BundleWritten> write_bundle(BundleContents& contents, const std::string& password,
                                   const std::string& target) {
    // Both checks run before any file is created.
    if (password.empty()) {
        return fail("an empty password encrypts nothing");
    }
    if (zip_encryption_method_supported(ZIP_EM_AES_256, 1) == 0) {
        return fail("this libzip cannot encrypt with AES-256");
    }
    const std::string temporary = temporary_beside(target);
    // libzip reads the samples at the close: one that left the folder since
    // it was found fails the write, which goes again without it. Each round
    // has fewer samples, so this ends.
    for (;;) {
        // Each retry follows a round in which note_gone_samples removed at least one sample. When
        // a failure has no missing sample behind it, the temporary file is removed and the error
        // is returned.
        auto zipped = zip_bundle(contents, password, temporary);
        if (zipped) {
            break;
        }
        if (note_gone_samples(contents) == 0) {
            std::error_code ec;
            fs::remove(temporary, ec);
            return fail(target + ": " + zipped.error());
        }
    }
    BundleWritten written;
    std::error_code ec;
    // The size is read before the rename, while the file is still at the temporary name. If it
    // cannot be read, the rename is skipped.
    written.bytes = static_cast<std::int64_t>(fs::file_size(temporary, ec));
    // rename replaces target in one step, so target is either the old file or the whole new
    // bundle. errno is read only when the size was read but the rename failed.
    if (ec || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string why = ec ? ec.message() : std::strerror(errno);
        fs::remove(temporary, ec);
        return fail(target + ": " + why);
    }
    written.findings = static_cast<int>(contents.rows.size());
    written.samples = static_cast<int>(contents.samples.size());
    for (const BundleRow& row : contents.rows) {
        // Counts rows without a copy in the zip, including rows whose samples were removed during
        // the retries.
        written.not_kept += row.sample ? 0 : 1;
    }
    return written;
}

// Each byte outside letters, digits, dot, dash and underscore becomes '_', so no path separator
// gets through. For example, "2.1 beta/3" gives "release-2.1_beta_3.zip", and a multibyte UTF-8
// character becomes several underscores.
std::string bundle_file_name(std::string_view version) {
    std::string name = "release-";
    for (char c : version) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += safe ? c : '_';
    }
    return name + ".zip";
}

} // namespace tqc
