// Field extraction on arbitrary text. The first byte picks the label, the
// rest is the message. The value buffer has exactly the room the rest of the
// message needs, so a write or read past either shows under the sanitizer.
#include "protocol/message.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const char* const labels[] = {
    TQ_LABEL_CODE,
    TQ_LABEL_STATUS,
    TQ_LABEL_NUMBER_TESTS,
    TQ_LABEL_FP_OR_ERROR,
    TQ_LABEL_KOV_VERSION,
    TQ_LABEL_COMPILING_DATE,
    TQ_LABEL_ENGINE_VERSION,
    TQ_LABEL_HOSTNAME,
    TQ_LABEL_IP_ADDRESS,
    ":",
    "e:",
    "\n",
};

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const char* label = labels[data[0] % (sizeof labels / sizeof labels[0])];
    std::size_t message_size = size - 1;
    auto message = std::make_unique<char[]>(message_size + 1);
    std::memcpy(message.get(), data + 1, message_size);
    message[message_size] = '\0';

    std::size_t text_length = std::strlen(message.get());
    auto value = std::make_unique<char[]>(text_length + 1);
    int result = get_field(message.get(), value.get(), label);

    const char* found = std::strstr(message.get(), label);
    if ((result == 1) != (found != nullptr)) {
        __builtin_trap();
    }
    if (result == 1) {
        const char* start = found + std::strlen(label);
        std::size_t value_length = std::strlen(value.get());
        // The value is what follows the label, up to the first line end, or
        // that one line end when it comes first.
        if (std::memcmp(value.get(), start, value_length) != 0) {
            __builtin_trap();
        }
        if (value_length > 1 && is_line_end(value[0])) {
            __builtin_trap();
        }
        for (std::size_t i = 1; i < value_length; ++i) {
            if (is_line_end(value[i])) {
                __builtin_trap();
            }
        }
        char next = start[value_length];
        if (value_length > 0 && !is_line_end(value[0]) && next != '\0' && !is_line_end(next)) {
            __builtin_trap();
        }
    }
    return 0;
}
