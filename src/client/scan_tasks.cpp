#include "client/scan_tasks.h"

#include "client/scan_worker.h"
#include "client/scanner_programs.h"
#include "client/scanner_stop.h"
#include "protocol/message.h"
#include "util/file_copy.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Resets the job's exit code, but only while no worker holds the record.
void reset_job_result(all_info* job) {
    if (pthread_mutex_trylock(&mut_tqcmd) == 0) {
        job->ret = 0;
        pthread_mutex_unlock(&mut_tqcmd);
    }
}

// Why a collect source is refused, or nullptr when it may be copied.
const char* refusal_of_kind(tq_path_kind kind) {
    switch (kind) {
    case TQ_PATH_DIRECTORY:
        return "it is a directory";
    case TQ_PATH_DEVICE:
        return "it is a device";
    case TQ_PATH_FIFO:
        return "it is a FIFO";
    case TQ_PATH_OTHER:
        return "it is not a regular file";
    case TQ_PATH_REGULAR:
    case TQ_PATH_MISSING: // the copy's attempts and text tell
    case TQ_PATH_UNKNOWN: // the copy's own failure tells why
        break;
    }
    return nullptr;
}

// A flagged file is a regular file inside one of the scan paths. Anything
// else the server names (..\..\etc\passwd, a device that never ends, a FIFO
// that blocks until a writer comes) is refused before anything is opened:
// 1 when the source may be copied, else -1 with the reason in error_msg.
int check_collect_source(const ini_data& settings, const char* source, char* error_msg) {
    std::unique_ptr<char[]> resolved(new (std::nothrow) char[TQ_TEXT_SIZE]);
    std::unique_ptr<char[]> scan_dir(new (std::nothrow) char[TQ_TEXT_SIZE]);
    if (!resolved || !scan_dir) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "tq_copy_file(): malloc(): could not allocate memory for the source check");
        return -1;
    }
    tq_path_kind kind = TQ_PATH_UNKNOWN;
    bool inside = false;
    if (tq_resolve_path(source, resolved.get(), TQ_TEXT_SIZE, &kind) == 0) {
        for (const auto& scan_path : settings.scan_paths) {
            tq_path_kind scan_kind = TQ_PATH_UNKNOWN;
            if (scan_path[0] != '\0' &&
                tq_resolve_path(scan_path, scan_dir.get(), TQ_TEXT_SIZE, &scan_kind) == 0 &&
                tq_path_inside(resolved.get(), scan_dir.get())) {
                inside = true;
                break;
            }
        }
    }
    if (!inside) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "tq_copy_file(): refused source file: %s, outside every path to scan", source);
        return -1;
    }
    if (const char* why = refusal_of_kind(kind)) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_file(): refused source file: %s, %s", source,
                  why);
        return -1;
    }
    return 1;
}

} // namespace

tq_handler_result tq_handle_start_scan(tq_client_context* ctx) {
    // The scan job record belongs to a worker from its creation to its end:
    // a second start must neither change it nor start a second worker on it.
    if (tq_scan_running()) {
        write_log("client: start task refused, scanner already running");
        tq_compose_text_reply(ctx->buf, TQ_CODE_START_SCAN, TQ_STATUS_ERROR,
                              "scanner already running");
        return TQ_HANDLER_REPLY;
    }

    all_info* job = ctx->job;
    job->ret = TQ_EXIT_NO_RESULT;
    std::memcpy(&job->settings, ctx->settings, sizeof job->settings);
    std::memcpy(&job->task, ctx->to_recv, sizeof job->task);
    const int ret_before = job->ret; // the worker owns ret once it exists

    tq_scan_worker_pending.store(1);
    pthread_t worker;
    int created = pthread_create(&worker, ctx->attr, start_tqcmd, job);
    tq_print("pthread_create returned: %i, all_info->ret: %i\n", created, ret_before);
    if (created == 0) {
        tq_compose_short_reply(ctx->buf, TQ_CODE_START_SCAN, TQ_STATUS_DONE);
        return TQ_HANDLER_REPLY;
    }
    tq_scan_worker_pending.store(0);
    tq_format(ctx->error_msg, TQ_TEXT_SIZE, "client: pthread_create(&tqcmd) failed, ret: %i",
              created);
    write_log(ctx->error_msg);
    char text[64];
    tq_format(text, sizeof text, "starting scanner thread, ret: %i", created);
    tq_compose_text_reply(ctx->buf, TQ_CODE_START_SCAN, TQ_STATUS_ERROR, text);
    return TQ_HANDLER_REPLY;
}

tq_handler_result tq_handle_stop_scan(tq_client_context* ctx) {
    // A worker that has just been created is waited for, so that it is
    // stopped rather than overlooked.
    if (!tq_scan_running()) {
        tq_compose_short_reply(ctx->buf, TQ_CODE_STOP_SCAN, TQ_STATUS_DONE);
    } else {
        // The stop writes its kill command and then its reply into buf; an
        // empty buf afterwards means it failed before it began.
        ctx->buf[0] = '\0';
        if (stop_tqcmd(ctx->settings, ctx->buf, ctx->error_msg) == -1) {
            write_log(ctx->error_msg);
        }
        if (ctx->buf[0] == '\0') {
            tq_compose_text_reply(ctx->buf, TQ_CODE_STOP_SCAN, TQ_STATUS_FAILED,
                                  "stopping scanner");
        }
    }
    ctx->settings->velk_params[0] = '\0';
    reset_job_result(ctx->job);
    return TQ_HANDLER_REPLY;
}

const char* tq_scan_status_for(int ret, char* text, std::size_t text_capacity) {
    text[0] = '\0';
    if (tq_exit_is_failure(ret)) {
        tq_format(text, text_capacity, "scanner returned: %i", ret);
        return TQ_STATUS_ERROR;
    }
    if (ret == TQ_EXIT_NO_RESULT) {
        return TQ_STATUS_DONE;
    }
    if (ret < TQ_EXIT_NO_RESULT) {
        tq_format(text, text_capacity, "scanner crashed: %i", ret);
        return TQ_STATUS_ERROR;
    }
    return TQ_STATUS_ENDED;
}

tq_handler_result tq_handle_scan_status(tq_client_context* ctx) {
    if (pthread_mutex_trylock(&mut_tqcmd) != 0) {
        tq_compose_short_reply(ctx->buf, TQ_CODE_SCAN_STATUS, TQ_STATUS_DONE);
        return TQ_HANDLER_REPLY;
    }
    // Read while holding the mutex: a worker created meanwhile cannot write.
    const int ret = ctx->job->ret;
    tq_print("start_tqcmd thread returned with: %i\n", ret);
    int unlocked = pthread_mutex_unlock(&mut_tqcmd);
    if (unlocked != 0) {
        tq_format(ctx->error_msg, TQ_TEXT_SIZE,
                  "client: pthread_mutex_unlock(&mut_tqcmd) failed, ret: %i", unlocked);
        return TQ_HANDLER_FATAL;
    }
    char text[64];
    const char* status = tq_scan_status_for(ret, text, sizeof text);
    if (text[0] != '\0') {
        tq_compose_text_reply(ctx->buf, TQ_CODE_SCAN_STATUS, status, text);
    } else {
        tq_compose_short_reply(ctx->buf, TQ_CODE_SCAN_STATUS, status);
    }
    return TQ_HANDLER_REPLY;
}

tq_handler_result tq_handle_collect_file(tq_client_context* ctx) {
    // The copy is named after the client's address inside the fp folder;
    // each new copy replaces the client's previous one.
    tq_copy_text(ctx->buf, TQ_TEXT_SIZE, ctx->settings->fp_path);
    tq_append_text(ctx->buf, TQ_TEXT_SIZE, ctx->settings->ip_address);
    const char* source = ctx->to_recv->fp_or_error;
    write_log(source);
    if (check_collect_source(*ctx->settings, source, ctx->error_msg) == 1 &&
        copy_file(source, ctx->buf, TQ_COPY_PLAIN, ctx->error_msg) == 1) {
        tq_compose_short_reply(ctx->buf, TQ_CODE_COLLECT_FP, TQ_STATUS_DONE);
    } else {
        write_log(ctx->error_msg);
        tq_compose_text_reply(ctx->buf, TQ_CODE_COLLECT_FP, TQ_STATUS_FAILED, ctx->error_msg);
    }
    return TQ_HANDLER_REPLY;
}
