#include "util/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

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

int tq_print(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
        tq_console_write(line, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // A long text (a whole message, a long setting) gets room of its own.
        std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
        if (text) {
            std::vsnprintf(text.get(), static_cast<std::size_t>(n) + 1, format, again);
            tq_console_write(text.get(), static_cast<std::size_t>(n));
        } else {
            n = std::vprintf(format, again);
        }
    }
    va_end(again);
    return n;
}

int print_debug(int error_number, const char* label, int value, const char* module) {
    return tq_print("errno: %i\t %-10s = %-3i\t modul: %s\n", error_number, label, value, module);
}
