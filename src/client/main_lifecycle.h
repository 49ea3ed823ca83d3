// Start-up and shutdown of the client process: everything main prepares for
// the whole life of the process, and its teardown in a fixed order.
#pragma once

#include "client/client_context.h"

// The process's working set and what start-up created, so that shutdown
// undoes exactly that. main keeps it in static storage for the life of the
// process.
struct tq_client_process {
    tq_client_context ctx;
    pthread_attr_t attr; // ctx.attr points here once initialised
    bool mut_log_created = false;
    bool mut_tqcmd_created = false;
    bool mut_stop_tqcmd_created = false;
    bool attr_created = false;
};

// Results of start-up.
enum tq_startup_result {
    TQ_STARTUP_READY = 0,     // run the connection loop
    TQ_STARTUP_FAILED = -1,   // error_msg holds the reason: shut down
    TQ_STARTUP_NO_MEMORY = -2 // error_msg itself could not be allocated: end at once
};

// Starts the socket library, allocates error_msg, creates mut_log,
// mut_tqcmd and mut_stop_tqcmd, allocates the task record, the two message
// buffers, the settings and the scan job record, and prepares the detached
// thread attribute; everything is zeroed. Success lines go to the log.
tq_startup_result tq_client_startup(tq_client_process* process);

// Tears down in the fixed order: logs error_msg, closes the socket, destroys
// the mutexes and the thread attribute, frees the working set and cleans up
// the socket library. When a scan worker still holds mut_tqcmd, the three
// mutexes and the scan job record are left alone (the worker still uses
// them); the rest of the teardown runs. Returns the exit status, always -1.
int tq_client_shutdown(tq_client_process* process);
