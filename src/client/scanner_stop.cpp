#include "client/scanner_stop.h"

#include "client/client_context.h"
#include "client/scanner_programs.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstdio>

namespace {

// How often the stopper looks whether the worker has ended its series.
constexpr unsigned poll_interval_ms = 200;

bool kill_succeeded(int exit_code) {
    for (int ok : TQ_KILL_OK_CODES) {
        if (exit_code == ok) {
            return true;
        }
    }
    return false;
}

} // namespace

int stop_tqcmd(ini_data* settings, char* buf, char* error_msg) {
    int ret = pthread_mutex_lock(&mut_stop_tqcmd);
    if (ret != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "client: pthread_mutex_lock(&mut_stop_tqcmd) failed, ret: %i", ret);
        return -1;
    }

    // With velk parameters the scan runs tqcmd, else the configured scanner.
    const char* image = settings->velk_params[0] != '\0' ? TQ_VELK_IMAGE : settings->scanner_name;
    tq_format(buf, TQ_TEXT_SIZE, "%s %s", TQ_KILL_COMMAND, image);
    write_log(buf);

    int exit_code = tq_run_command_line(buf);
    tq_format(error_msg, TQ_TEXT_SIZE, "Return of tq_system(%s): %i", buf, exit_code);
    write_log(error_msg);

    if (kill_succeeded(exit_code)) {
        tq_format(buf, TQ_TEXT_SIZE, "%s%s%c%s%s%c%c", "code:", "1105", '\n', "status:", "002",
                  '\n', '\n');
    } else {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "client: conneciton lost, error stopping scanner, returncode: %i", exit_code);
        tq_format(buf, TQ_TEXT_SIZE, "%s%s%c%s%s%c%sstopping scanner%c%c", "code:", "1105", '\n',
                  "status:", "003", '\n', "fp_or_error:", '\n', '\n');
    }

    // The worker sees the held stop mutex after its current run and ends
    // its series; a failed kill only makes that run last longer.
    tq_print("vor while\n");
    while (pthread_mutex_trylock(&mut_tqcmd) != 0) {
        tq_sleep_ms(poll_interval_ms);
    }
    tq_print("nach while\n");

    ret = pthread_mutex_unlock(&mut_tqcmd);
    if (ret != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "client: pthread_mutex_unlock(&mut_tqcmd) failed, ret: %i", ret);
    }
    ret = pthread_mutex_unlock(&mut_stop_tqcmd);
    if (ret != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "client: pthread_mutex_unlock(&mut_stop_tqcmd) failed, ret: %i", ret);
        return -1;
    }
    return 0;
}
