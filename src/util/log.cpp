#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

pthread_mutex_t mut_log;

namespace {

std::atomic<bool> log_mutex_exists{false};

} // namespace

int tq_log_mutex_create() {
    int ret = pthread_mutex_init(&mut_log, nullptr);
    if (ret == 0) {
        log_mutex_exists = true;
    }
    return ret;
}

int tq_log_mutex_destroy() {
    // No new writer from here on; a mutex that could not be destroyed still
    // serves.
    log_mutex_exists = false;
    int ret = pthread_mutex_destroy(&mut_log);
    if (ret != 0) {
        log_mutex_exists = true;
    }
    return ret;
}

int write_log(const char* message) {
    if (!log_mutex_exists || pthread_mutex_lock(&mut_log) != 0) {
        return -1;
    }
    int result = -1;
    std::tm local{};
    bool have_time = tq_localtime(tq_time_now(), &local);
    if (std::FILE* log = tq_fopen("log.txt", "a")) {
        // Opening an existing file leaves "already exists" (or "negative
        // seek") behind on Windows; it is no failure of ours.
        int last = tq_last_error();
        if (last == TQ_ERROR_ALREADY_EXISTS || last == TQ_ERROR_NEGATIVE_SEEK) {
            tq_set_last_error(0);
        }
        char stamp[25] = {};
        if (have_time) {
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d - %H:%M:%S", &local);
        }
        int written = std::fprintf(log, "%s : %s\n", stamp, message);
        result = written < 10 ? -1 : 0;
        std::fclose(log);
    }
    if (pthread_mutex_unlock(&mut_log) != 0) {
        return -1;
    }
    return result;
}

int print_debug(int error_number, const char* label, int value, const char* module) {
    return std::printf("errno: %i\t %-10s = %-3i\t modul: %s\n", error_number, label, value,
                       module);
}
