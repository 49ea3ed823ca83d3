// The client process: start-up, the connection loop, shutdown. The process
// has no normal end; every way out ends it with exit status -1.
#include "client/connection_loop.h"
#include "client/main_lifecycle.h"
#include "client/scan_tasks.h"
#include "client/update_tasks.h"

namespace {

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

} // namespace

int main(int argc, char** argv) {
    // A service wrapper or log collector reads the console lines live.
    tq_console_unbuffered();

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
