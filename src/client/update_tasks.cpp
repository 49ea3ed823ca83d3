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

// Entries of copy_destinations that a full update removes after an
// incremental one: the incremental list put its files there.
constexpr int INCREMENTAL_FILES = 4;

constexpr char READ_OK[] = "client: copied new files and read ini file successfully";
constexpr char VELK_INFO_INVALID[] = "error invalid or incomplete velk info";
constexpr std::size_t VELK_PARAMS_MIN = 10;
constexpr char VELK_ENGINE_SUBFOLDER[] = "windows\\";

void compose_versions(tq_client_context* ctx, const char* code) {
    const ini_data* s = ctx->settings;
    tq_compose_version_reply(ctx->buf, code, TQ_STATUS_DONE, s->kov_version, s->engine_version,
                             s->compiling_date, s->ip_address);
}

// Reads the configuration with the given list and mode and composes the
// reply: the versions on success, the failure text otherwise.
void read_and_reply(tq_client_context* ctx, const char* code, int list_mode, int engine_copy,
                    const char* failure_text) {
    if (tq_read_ini(ctx->settings, list_mode, engine_copy, ctx->error_msg) == 1) {
        write_log(READ_OK);
        compose_versions(ctx, code);
    } else {
        write_log(ctx->error_msg);
        tq_compose_text_reply(ctx->buf, code, TQ_STATUS_ERROR, failure_text);
    }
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
        read_and_reply(ctx, code, 1, 0, "error copying files");
        return TQ_HANDLER_REPLY;
    }

    if (ctx->last_update_incremental == 1) {
        // The incremental files must go before the full set is read; every
        // deletion is attempted, the last failure is reported.
        bool failed = false;
        for (int i = 0; i < INCREMENTAL_FILES; ++i) {
            const char* path = ctx->settings->copy_destinations[i];
            if (tq_delete_file(path, ctx->error_msg) == 1) {
                continue;
            }
            // The deletion's own system error code, as its text shows it;
            // errno is not set by every system's delete call.
            const int error_number = tq_last_error();
            failed = true;
            write_log(ctx->error_msg);
            char text[TQ_TEXT_SIZE];
            tq_format(text, sizeof text, "deleting: %s, ret: %i", path, error_number);
            tq_compose_text_reply(ctx->buf, code, TQ_STATUS_ERROR, text);
        }
        if (failed) {
            return TQ_HANDLER_REPLY;
        }
    }
    ctx->last_update_incremental = 0;
    read_and_reply(ctx, code, 0, 0, "error copying files");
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
        read_and_reply(ctx, TQ_CODE_ENGINE_UPDATE, ctx->last_update_incremental, 1,
                       "error copy velk files");
    } else {
        tq_compose_text_reply(ctx->buf, TQ_CODE_ENGINE_UPDATE, TQ_STATUS_ERROR, VELK_INFO_INVALID);
    }
    tq_copy_text(engine_path, engine_size, ctx->buf2);
    return TQ_HANDLER_REPLY;
}
