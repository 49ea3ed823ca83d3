// Handlers of the update tasks: the definitions update, full (1102) or
// incremental (1103), and the velk engine update (1111). Each brings the new
// files into place through the configuration reader and answers with the
// versions in force afterwards, in ctx->buf.
#pragma once

#include "client/client_context.h"

#include <cstddef>

// 1102 and 1103 (the task's code decides).
tq_handler_result tq_handle_definitions_update(tq_client_context* ctx);

// 1111: the task's fp_or_error holds "<engine folder part>|<parameters>".
tq_handler_result tq_handle_engine_update(tq_client_context* ctx);

// True when the engine folder part (len characters at part) names a folder
// below the configured engine folder: not absolute (no leading backslash or
// slash), no drive or stream (no colon), and no ".." component.
bool tq_velk_folder_part_is_safe(const char* part, std::size_t len);
