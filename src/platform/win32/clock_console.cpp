// Win32 time and console output.
#include "platform/platform.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <ctime>

std::int64_t tq_time_now() {
    return static_cast<std::int64_t>(_time64(nullptr));
}

bool tq_localtime(std::int64_t t, std::tm* out) {
    __time64_t value = t;
    return _localtime64_s(out, &value) == 0;
}

void tq_sleep_ms(unsigned milliseconds) {
    Sleep(milliseconds);
}

void tq_console_unbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void tq_console_write(const char* text, std::size_t length) {
    // An unbuffered stream that is no console makes the C runtime write
    // every character by itself; _write takes the whole text at once and
    // turns line feeds into CR LF as printf would in text mode.
    std::fflush(stdout);
    const int fd = _fileno(stdout);
    while (length > 0) {
        unsigned chunk = length > 0x40000000u ? 0x40000000u : static_cast<unsigned>(length);
        int n = _write(fd, text, chunk);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}
