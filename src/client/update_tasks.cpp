#include "client/update_tasks.h"

#include "config/config_reader.h"
#include "platform/platform.h"
#include "protocol/message.h"
#include "util/directory_copy.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstring>
#include <string_view>

namespace {

// A full update after an incremental one removes the files of at most the
// first four pairs of the incremental list before the full set is read.
constexpr int INCREMENTAL_FILES = 4;

constexpr char READ_OK[] = "client: copied new files and read ini file successfully";
constexpr char COPY_FAILED[] = "error copying files";
constexpr char VELK_INFO_INVALID[] = "error invalid or incomplete velk info";
constexpr std::size_t VELK_PARAMS_MIN = 10;
constexpr char VELK_ENGINE_SUBFOLDER[] = "windows\\";

void compose_versions(tq_client_context* ctx, const char* code) {
    const ini_data* s = ctx->settings;
    tq_compose_version_reply(ctx->buf, code, TQ_STATUS_DONE, s->kov_version, s->engine_version,
                             s->compiling_date, s->ip_address);
}

// Reads the configuration with the given list and mode. On failure logs the
// reason, composes the reply with the failure text and returns false.
bool read_settings(tq_client_context* ctx, const char* code, int list_mode, int engine_copy,
                   const char* failure_text) {
    if (tq_read_ini(ctx->settings, list_mode, engine_copy, ctx->error_msg) == 1) {
        return true;
    }
    write_log(ctx->error_msg);
    tq_compose_text_reply(ctx->buf, code, TQ_STATUS_ERROR, failure_text);
    return false;
}

void reply_read_ok(tq_client_context* ctx, const char* code) {
    write_log(READ_OK);
    compose_versions(ctx, code);
}

// True when nothing is at path (or a folder on the way is missing): a file
// that is already gone counts as deleted.
bool nothing_at(const char* path) {
    char resolved[TQ_TEXT_SIZE];
    tq_path_kind kind = TQ_PATH_UNKNOWN;
    return tq_resolve_path(path, resolved, sizeof resolved, &kind) == 0 && kind == TQ_PATH_MISSING;
}

// Pairs of the staging list that the last incremental read listed: up to the
// end mark it wrote, and, as for every user of the list, up to the first
// empty source. 0 when the list in the record is the full one.
int incremental_list_length(const ini_data* s) {
    int n = 0;
    while (n < s->incremental_pairs && n < static_cast<int>(TQ_MAX_PAIRS) &&
           s->files_to_copy[n][0] != '\0') {
        ++n;
    }
    return n;
}

// Deletes the destinations of the first pairs of the last incremental list,
// each one attempted. False when a deletion failed: the reply of the last
// failure is then in buf. Log lines are composed in buf2.
bool delete_incremental_files(tq_client_context* ctx, const char* code) {
    const ini_data* s = ctx->settings;
    const int listed = incremental_list_length(s);
    bool failed = false;
    for (int i = 0; i < listed && i < INCREMENTAL_FILES; ++i) {
        const char* path = s->copy_destinations[i];
        if (path[0] == '\0') {
            // The reader accepts a pair without a destination; no path
            // means no file.
            tq_format(ctx->buf2, TQ_TEXT_SIZE,
                      "client: full update: pair %i of the incremental list names no "
                      "destination, nothing to delete",
                      i + 1);
            write_log(ctx->buf2);
            continue;
        }
        if (tq_delete_file(path, ctx->error_msg) == 1) {
            tq_format(ctx->buf2, TQ_TEXT_SIZE, "client: full update: deleted %s", path);
            write_log(ctx->buf2);
            continue;
        }
        // The deletion's own system error code, as its text shows it;
        // errno is not set by every system's delete call.
        const int error_number = tq_last_error();
        if (nothing_at(path)) {
            tq_format(ctx->buf2, TQ_TEXT_SIZE, "client: full update: %s is already gone", path);
            write_log(ctx->buf2);
            continue;
        }
        failed = true;
        write_log(ctx->error_msg);
        char text[TQ_TEXT_SIZE];
        tq_format(text, sizeof text, "deleting: %s, ret: %i", path, error_number);
        tq_compose_text_reply(ctx->buf, code, TQ_STATUS_ERROR, text);
    }
    for (int i = INCREMENTAL_FILES; i < listed; ++i) {
        tq_format(ctx->buf2, TQ_TEXT_SIZE,
                  "client: full update: left in place: %s (pair %i of the incremental list; "
                  "only the first %i are deleted)",
                  s->copy_destinations[i], i + 1, INCREMENTAL_FILES);
        write_log(ctx->buf2);
    }
    return !failed;
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

} // namespace

bool tq_velk_folder_part_is_safe(const char* part, std::size_t len) {
    std::string_view folder(part, len);
    if (!folder.empty() && is_separator(folder.front())) {
        return false; // absolute, or a share
    }
    if (folder.find(':') != std::string_view::npos) {
        return false; // a drive, or a stream
    }
    // No component may climb out: "..", and the forms that Windows trims to
    // it (trailing dots and blanks are dropped from a path component).
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = start;
        while (end < folder.size() && !is_separator(folder[end])) {
            ++end;
        }
        std::string_view component = folder.substr(start, end - start);
        bool only_dots_and_blanks = component.find_first_not_of(". ") == std::string_view::npos;
        std::size_t dots = 0;
        for (char c : component) {
            dots += c == '.' ? 1 : 0;
        }
        if (only_dots_and_blanks && dots >= 2) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

tq_handler_result tq_handle_definitions_update(tq_client_context* ctx) {
    const char* code = ctx->to_recv->code;
    if (std::strcmp(code, TQ_CODE_INCR_UPDATE) == 0) {
        ctx->last_update_incremental = 1;
        if (!read_settings(ctx, code, 1, 0, COPY_FAILED)) {
            return TQ_HANDLER_REPLY;
        }
        const int listed = incremental_list_length(ctx->settings);
        if (listed == 0) {
            // Nothing was brought into place: no success to report.
            write_log("client: incremental update: [files to copy before begin test ikov] "
                      "lists no files, nothing was copied");
            tq_compose_text_reply(ctx->buf, code, TQ_STATUS_ERROR, COPY_FAILED);
            return TQ_HANDLER_REPLY;
        }
        if (listed > INCREMENTAL_FILES) {
            tq_format(ctx->buf2, TQ_TEXT_SIZE,
                      "client: incremental update: the list holds %i files; a full update "
                      "deletes only the first %i",
                      listed, INCREMENTAL_FILES);
            write_log(ctx->buf2);
        }
        reply_read_ok(ctx, code);
        return TQ_HANDLER_REPLY;
    }

    // The incremental files must go before the full set is read; every
    // deletion is attempted, the last failure is reported.
    if (ctx->last_update_incremental == 1 && !delete_incremental_files(ctx, code)) {
        return TQ_HANDLER_REPLY;
    }
    ctx->last_update_incremental = 0;
    if (read_settings(ctx, code, 0, 0, COPY_FAILED)) {
        reply_read_ok(ctx, code);
    }
    return TQ_HANDLER_REPLY;
}

tq_handler_result tq_handle_engine_update(tq_client_context* ctx) {
    ini_data* s = ctx->settings;
    char* engine_path = s->velk_engine_path;
    const std::size_t engine_size = tq_size(s->velk_engine_path);
    tq_copy_text(ctx->buf2, TQ_TEXT_SIZE, engine_path);

    // "<configured engine folder><folder part>|<parameters>"
    const std::size_t configured = std::strlen(engine_path);
    tq_append_text(engine_path, engine_size, ctx->to_recv->fp_or_error);
    char* bar = std::strchr(engine_path, '|');
    // The folder part comes from the server: it may only name a folder
    // below the configured one. Refused before anything is changed.
    bool valid =
        bar != nullptr && bar >= engine_path + configured &&
        tq_velk_folder_part_is_safe(engine_path + configured,
                                    static_cast<std::size_t>(bar - engine_path) - configured);
    if (valid) {
        *bar = '\\';
        tq_copy_text(s->velk_params, tq_size(s->velk_params), bar + 1);
        bar[1] = '\0';
        tq_append_text(engine_path, engine_size, VELK_ENGINE_SUBFOLDER);
        valid = std::strlen(s->velk_params) >= VELK_PARAMS_MIN;
    }
    if (valid) {
        // Engine-copy mode keeps the folder composed above and copies the
        // engine files from it; the list is the one of the last definitions
        // update, whose first destination places them.
        if (read_settings(ctx, TQ_CODE_ENGINE_UPDATE, ctx->last_update_incremental, 1,
                          "error copy velk files")) {
            reply_read_ok(ctx, TQ_CODE_ENGINE_UPDATE);
        }
    } else {
        tq_compose_text_reply(ctx->buf, TQ_CODE_ENGINE_UPDATE, TQ_STATUS_ERROR, VELK_INFO_INVALID);
    }
    tq_copy_text(engine_path, engine_size, ctx->buf2);
    return TQ_HANDLER_REPLY;
}
