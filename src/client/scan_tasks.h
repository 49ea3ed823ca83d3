// Handlers of the scan tasks: start a scan (1104 and 1112), stop the scanner
// (1105), report the scan's state (1106) and collect a flagged file (1107).
// Each composes exactly one reply in ctx->buf.
#pragma once

#include "client/client_context.h"

#include <cstddef>

// 1104 / 1112: fills the scan job record and starts a worker. A start while
// a worker exists is refused ("scanner already running", status 006); the
// running scan is left alone.
tq_handler_result tq_handle_start_scan(tq_client_context* ctx);

// 1105: stops a running scan; empties velk_params and resets the job's ret.
tq_handler_result tq_handle_stop_scan(tq_client_context* ctx);

// 1106: 002 while running or without a result yet, else the reading of the
// last exit code. TQ_HANDLER_FATAL when mut_tqcmd cannot be released.
tq_handler_result tq_handle_scan_status(tq_client_context* ctx);

// 1107: copies the file named in fp_or_error to fp_path + ip_address. Only
// a regular file inside one of the scan paths (after ".." and links are
// resolved; on Windows without regard to case) is copied; anything else is
// refused with status 003 before it is opened. A missing file inside a scan
// path goes to the copy, which answers it.
tq_handler_result tq_handle_collect_file(tq_client_context* ctx);

// The status reply for an exit code read from a finished (or never started)
// scan: status and, for 006, the text. text_capacity bytes at text.
const char* tq_scan_status_for(int ret, char* text, std::size_t text_capacity);
