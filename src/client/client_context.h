// The working set that main owns for the life of the process, and the slots
// through which the connection loop hands a task to its handler.
#pragma once

#include "client/all_info.h"
#include "config/ini_data.h"
#include "platform/platform.h"
#include "protocol/tq_task.h"

// Held by a scan worker for its whole series of scanner runs; the main
// thread only tries it, to learn whether a scan is running.
extern pthread_mutex_t mut_tqcmd;
// Held while a running scanner is being stopped; the worker only tries it,
// between runs.
extern pthread_mutex_t mut_stop_tqcmd;

// Host name buffer: 20 bytes, looked up with a size of 19.
inline constexpr int TQ_HOSTNAME_SIZE = 20;

// A server that is gone without closing the connection is noticed after
// about two minutes of silence (60 s, then 6 unanswered probes 10 s apart);
// a send that makes no progress for 60 s fails; a reply that is not
// acknowledged within two minutes counts as a lost connection. Replies wait
// for a server that stops reading in at most 16 KiB of send buffer (two
// messages of the largest size), so the send timeout applies also where the
// system sets no limit on a window kept shut. An idle server that answers the
// system's probes keeps its client for ever.
inline constexpr tq_connection_limits TQ_CONNECTION_LIMITS{60, 10, 6, 60, 120, 16384};

struct tq_client_context {
    tq_socket_t sock = TQ_INVALID_SOCKET; // the current connection
    char* error_msg = nullptr;            // TQ_TEXT_SIZE bytes
    TQ_TASKT* to_recv = nullptr;          // the task last received
    char* buf = nullptr;                  // TQ_TEXT_SIZE bytes: the outgoing message
    char* buf2 = nullptr;                 // TQ_TEXT_SIZE bytes: spare
    ini_data* settings = nullptr;
    all_info* job = nullptr;        // the scan job record
    pthread_attr_t* attr = nullptr; // detached attribute for scan workers
    int last_update_incremental = 0;
    char hostname[TQ_HOSTNAME_SIZE] = {};
    tq_connection_limits limits = TQ_CONNECTION_LIMITS; // of every new connection
};

// How a task handler ended. A handler composes exactly one reply in
// ctx->buf; the loop sends it.
enum tq_handler_result {
    TQ_HANDLER_REPLY = 1,  // a reply is in buf: send it
    TQ_HANDLER_FATAL = -1, // the process must shut down; nothing is sent
};

using tq_task_handler = tq_handler_result (*)(tq_client_context* ctx);

// One slot per task kind; an empty slot means the task gets no reply.
struct tq_task_handlers {
    tq_task_handler definitions_update = nullptr; // 1102, 1103
    tq_task_handler engine_update = nullptr;      // 1111
    tq_task_handler start_scan = nullptr;         // 1104, 1112
    tq_task_handler stop_scan = nullptr;          // 1105
    tq_task_handler scan_status = nullptr;        // 1106
    tq_task_handler collect_file = nullptr;       // 1107
};
