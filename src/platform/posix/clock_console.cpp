// POSIX time and console output.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

std::int64_t tq_time_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool tq_localtime(std::int64_t t, std::tm* out) {
    auto value = static_cast<time_t>(t);
    return localtime_r(&value, out) != nullptr;
}

void tq_sleep_ms(unsigned milliseconds) {
    timespec ts{};
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void tq_console_unbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void tq_console_write(const char* text, std::size_t length) {
    // The C library writes a text handed over whole to an unbuffered stream
    // in one call (and keeps it when a program buffered its stdout).
    std::fwrite(text, 1, length, stdout);
}
