// The connection to the controlling server: read the configuration once,
// then connect, register and serve tasks for ever, connecting anew after
// every lost connection.
#pragma once

#include "client/client_context.h"
#include "protocol/tq_task.h"

// How the loop gave control back. It has no normal end.
enum tq_loop_end {
    // A fatal failure (configuration, socket, local address, or a handler):
    // its text is in ctx->error_msg, and main tears everything down.
    TQ_LOOP_SHUTDOWN = -1,
    // More than one command-line argument: found after the first connection,
    // before anything is sent. The process ends at once, without teardown.
    TQ_LOOP_TOO_MANY_ARGUMENTS = -2,
};

// Runs the loop on main's working set. argc/argv are main's: one argument is
// a suffix for the reported address and host name, two or more end the
// process. Tasks go to the handler slots; an empty slot means no reply.
tq_loop_end tq_connection_loop(tq_client_context* ctx, int argc, char** argv,
                               const tq_task_handlers& handlers);

// The handler of a received task by its code and status (each compared as a
// whole text), or nullptr when the task gets no reply: any status other than
// "001", any code without a handler, or an empty slot.
tq_task_handler tq_choose_handler(const TQ_TASKT& task, const tq_task_handlers& handlers);
