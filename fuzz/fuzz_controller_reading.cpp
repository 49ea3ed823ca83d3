// The controller's reading of what a client sends: the byte stream cut into
// messages however it arrives, each message checked by the shared field
// rules, as a registration and as the reply to every task, and turned into
// the texts that transcripts and JSON show.
//
// Input: the first byte sets the size of the pieces the rest arrives in
// (1 to 256 bytes), as reads of a socket would deliver it.
#include "controller/wire.h"
#include "util/tq_format.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const char* const task_codes[] = {"1102", "1103", "1104", "1105", "1106",
                                  "1107", "1111", "1112", "9999"};

void check_text(const std::string& text) {
    // Every text shown or stored is valid UTF-8 without control bytes.
    try {
        (void)nlohmann::json(text).dump();
    } catch (...) {
        __builtin_trap();
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    tqc::MessageReader reader;
    std::size_t fed = 0;
    std::size_t taken = 0; // bytes handed out as messages
    bool stopped = false;
    while (fed < length && !stopped) {
        std::size_t n = length - fed < piece ? length - fed : piece;
        reader.feed(bytes + fed, n);
        fed += n;
        for (;;) {
            std::string message;
            auto result = reader.next(&message);
            if (result == tqc::MessageReader::Result::need_more) {
                // Nothing complete is left in the first 8192 bytes.
                if (reader.pending() >= TQ_TEXT_MAX) {
                    __builtin_trap();
                }
                break;
            }
            if (result != tqc::MessageReader::Result::message) {
                stopped = true; // the controller closes the connection here
                break;
            }
            // A message is what came, in order, up to its first terminator,
            // within the client's 8192 characters, without a zero byte.
            if (message.size() > TQ_TEXT_MAX || message.size() < 2 ||
                std::memcmp(message.data(), bytes + taken, message.size()) != 0 ||
                message.find('\0') != std::string::npos ||
                (message.compare(message.size() - 2, 2, "\n\n") != 0 &&
                 (message.size() < 4 || message.compare(message.size() - 4, 4, "\r\n\r\n") != 0))) {
                __builtin_trap();
            }
            taken += message.size();

            tqc::Parsed parsed = tqc::parse_message(message);
            if (!parsed.valid && parsed.reason.empty()) {
                __builtin_trap();
            }
            if (auto registration = tqc::check_registration(parsed); !registration) {
                check_text(registration.error());
            }
            check_text(tqc::describe(parsed.record));
            check_text(tqc::printable(message, 8192));
            if (parsed.valid) {
                for (const char* code : task_codes) {
                    auto reply = tqc::check_reply(code, parsed.record);
                    if (!reply) {
                        check_text(reply.error());
                    }
                    // An accepted reply carries the code the task is answered with.
                    if (reply && tqc::reply_code(code) != parsed.record.code) {
                        __builtin_trap();
                    }
                }
                tqc::ScanState state = tqc::read_scan_state(parsed.record);
                if (state.exit_code && !state.ended) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
