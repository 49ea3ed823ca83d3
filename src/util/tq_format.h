// Bounded text formatting into fixed-size buffers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// The working buffers of the client (error text, message, spare) hold 8192
// characters and the terminating zero.
inline constexpr std::size_t TQ_TEXT_MAX = 8192;
inline constexpr std::size_t TQ_TEXT_SIZE = TQ_TEXT_MAX + 1;

#if defined(__MINGW32__)
#define TQ_PRINTF_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#else
#define TQ_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// printf into dst of capacity bytes; the text is cut at capacity - 1 and
// always zero-terminated. Returns the length the whole text would have had.
TQ_PRINTF_FORMAT(3, 4)
inline int tq_format(char* dst, std::size_t capacity, const char* fmt, ...) {
    if (capacity == 0) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(dst, capacity, fmt, args);
    va_end(args);
    if (n < 0) {
        dst[0] = '\0';
    }
    return n;
}

// Capacity of a char array, so that a field is never given a wrong size.
template <std::size_t N> constexpr std::size_t tq_size(const char (&)[N]) {
    return N;
}

// Copies at most capacity - 1 characters of src and terminates.
inline void tq_copy_text(char* dst, std::size_t capacity, const char* src) {
    if (capacity == 0) {
        return;
    }
    std::size_t n = std::strlen(src);
    if (n >= capacity) {
        n = capacity - 1;
    }
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// Appends src to the text in dst as far as it fits (at most capacity - 1
// characters in all). Returns false when src had to be cut.
inline bool tq_append_text(char* dst, std::size_t capacity, const char* src) {
    std::size_t used = strnlen(dst, capacity);
    if (used >= capacity) {
        return false;
    }
    std::size_t room = capacity - 1 - used;
    std::size_t n = std::strlen(src);
    bool whole = n <= room;
    if (!whole) {
        n = room;
    }
    std::memmove(dst + used, src, n);
    dst[used + n] = '\0';
    return whole;
}
