// The client process: start-up, the connection loop, shutdown. The process
// has no normal end; every way out ends it with exit status -1.
#include "client/connection_loop.h"
#include "client/main_lifecycle.h"
#include "client/scan_tasks.h"
#include "client/update_tasks.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstdio>

namespace {

// Held in the working directory for the life of the process: two clients
// in one folder would tear each other's log lines, report each other's
// versions and write collected files and reports under the same names.
constexpr char lock_file_name[] = "tq_client.lock";

// Static storage: the working set stays reachable for the whole life of the
// process, also when it ends without teardown.
tq_client_process process;

// The task handlers, one per slot; an empty slot gets no reply.
tq_task_handlers task_handlers() {
    tq_task_handlers handlers;
    handlers.definitions_update = tq_handle_definitions_update;
    handlers.engine_update = tq_handle_engine_update;
    handlers.start_scan = tq_handle_start_scan;
    handlers.stop_scan = tq_handle_stop_scan;
    handlers.scan_status = tq_handle_scan_status;
    handlers.collect_file = tq_handle_collect_file;
    return handlers;
}

// Takes the folder's lock. False when another client holds it: that is
// told once on the console and once in the log, naming the folder.
bool lock_working_directory() {
    int locked = tq_lock_for_life(lock_file_name);
    if (locked == 0) {
        return true;
    }
    const int error_number = tq_last_error();
    char folder[4096] = {};
    if (tq_current_directory(folder, sizeof folder) != 0) {
        tq_copy_text(folder, sizeof folder, ".");
    }
    char line[4352] = {};
    if (locked == 1) {
        tq_format(line, sizeof line,
                  "client: main(): another client already runs in %s (%s is locked), ending",
                  folder, lock_file_name);
    } else {
        // A folder where the lock file cannot be made still gets its client,
        // as before there was a lock.
        tq_format(line, sizeof line,
                  "client: main(): cannot lock %s in %s, errno: %i, going on without the lock",
                  lock_file_name, folder, error_number);
    }
    std::printf("%s\n", line);
    // Start-up has not run yet: the log mutex exists only for this line.
    tq_log_mutex_create();
    write_log(line);
    tq_log_mutex_destroy();
    return locked != 1;
}

} // namespace

int main(int argc, char** argv) {
    // A service wrapper or log collector reads the console lines live.
    tq_console_unbuffered();

    if (!lock_working_directory()) {
        return -1;
    }
#ifdef TQ_TEST_CONNECTION_LIMITS
    // A test build only: the end-to-end tests of a dead or silent server
    // would otherwise wait minutes. The send buffer stays the product's.
    process.ctx.limits =
        tq_connection_limits{TQ_TEST_CONNECTION_LIMITS, TQ_CONNECTION_LIMITS.send_buffer_bytes};
#endif

    switch (tq_client_startup(&process)) {
    case TQ_STARTUP_NO_MEMORY:
        return -1;
    case TQ_STARTUP_FAILED:
        return tq_client_shutdown(&process);
    case TQ_STARTUP_READY:
        break;
    }

    if (tq_connection_loop(&process.ctx, argc, argv, task_handlers()) ==
        TQ_LOOP_TOO_MANY_ARGUMENTS) {
        return -1; // ends at once, without the teardown
    }
    return tq_client_shutdown(&process);
}
