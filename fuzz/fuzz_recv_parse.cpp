// The receiver's work on one buffer: the bytes as they lie in the receive
// buffer after the last read (at most its 8192 bytes, text up to the first
// zero byte), checked for completeness and parsed into the task record with
// the buffers sized as the receiver allocates them.
#include "protocol/message.h"
#include "protocol/tq_recv_parse.h"
#include "util/tq_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Every text field is zero-terminated inside its width.
template <std::size_t N> void check_terminated(const char (&field)[N]) {
    if (strnlen(field, N) >= N) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto buf = std::make_unique<char[]>(TQ_TEXT_SIZE);
    auto line = std::make_unique<char[]>(TQ_TEXT_SIZE);
    auto error_text = std::make_unique<char[]>(TQ_TEXT_SIZE);
    std::size_t received = size < TQ_TEXT_MAX ? size : TQ_TEXT_MAX;
    std::memcpy(buf.get(), data, received);
    std::size_t length = strnlen(buf.get(), received);

    // The receiver parses only complete texts; the parser must stay within
    // its buffers on any text, so both are exercised.
    if (tq_recv_complete(buf.get(), length) && buf[length - 1] != '\n') {
        __builtin_trap();
    }

    TQ_TASKT record{};
    int result = tq_recv_parse(buf.get(), length, line.get(), &record, error_text.get());
    if (result != 1 && result != -1) {
        __builtin_trap();
    }
    check_terminated(record.code);
    check_terminated(record.status);
    check_terminated(record.fp_or_error);
    check_terminated(record.kov_version);
    check_terminated(record.compiling_date);
    check_terminated(record.engine_version);
    check_terminated(record.hostname);
    check_terminated(record.ip_address);
    if (strnlen(error_text.get(), TQ_TEXT_SIZE) >= TQ_TEXT_SIZE) {
        __builtin_trap();
    }
    if (result == -1) {
        // A rejected message is marked and explained.
        if (std::strcmp(record.status, TQ_STATUS_FAILED) != 0 || error_text[0] == '\0' ||
            std::strncmp(record.fp_or_error, "received ", 9) != 0) {
            __builtin_trap();
        }
    } else {
        // An accepted message had a code and a status, and a failure or
        // error status always came with its explanation.
        if (std::strstr(buf.get(), TQ_LABEL_CODE) == nullptr ||
            std::strstr(buf.get(), TQ_LABEL_STATUS) == nullptr || length >= TQ_TEXT_MAX) {
            __builtin_trap();
        }
        bool explained = std::strcmp(record.status, TQ_STATUS_FAILED) == 0 ||
                         std::strcmp(record.status, TQ_STATUS_ERROR) == 0;
        if (explained && std::strstr(buf.get(), TQ_LABEL_FP_OR_ERROR) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
