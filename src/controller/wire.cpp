#include "controller/wire.h"

#include "protocol/message.h"
#include "protocol/tq_recv_parse.h"
#include "util/tq_format.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace tqc {

MessageReader::Result MessageReader::next(std::string* message) {
    // The client keeps at most TQ_TEXT_MAX bytes of one message; a
    // terminator must end within them.
    const std::size_t limit = buffer_.size() < TQ_TEXT_MAX ? buffer_.size() : TQ_TEXT_MAX;
    for (std::size_t i = scanned_; i < limit; ++i) {
        if (buffer_[i] == '\0') {
            return Result::zero_byte;
        }
        if (tq_recv_complete(buffer_.data(), i + 1)) {
            message->assign(buffer_, 0, i + 1);
            buffer_.erase(0, i + 1);
            if (buffer_.empty() && buffer_.capacity() > 1024) {
                // A long message came: thousands of idle connections keep
                // no room for the next one.
                std::string().swap(buffer_);
            }
            scanned_ = 0;
            return Result::message;
        }
    }
    scanned_ = limit;
    return buffer_.size() >= TQ_TEXT_MAX ? Result::too_long : Result::need_more;
}

Parsed parse_message(std::string_view message) {
    Parsed parsed;
    // The receiver's buffers: the text zero-terminated, the scratch line and
    // the failure text each TQ_TEXT_SIZE bytes.
    thread_local std::unique_ptr<char[]> text(new char[TQ_TEXT_SIZE]);
    thread_local std::unique_ptr<char[]> line(new char[TQ_TEXT_SIZE]);
    thread_local std::unique_ptr<char[]> error(new char[TQ_TEXT_SIZE]);
    std::size_t length = message.size() < TQ_TEXT_MAX ? message.size() : TQ_TEXT_MAX;
    std::memcpy(text.get(), message.data(), length);
    text[length] = '\0';
    length = strnlen(text.get(), length);
    std::memset(line.get(), 0, TQ_TEXT_SIZE);
    error[0] = '\0';
    parsed.valid = tq_recv_parse(text.get(), length, line.get(), &parsed.record, error.get()) == 1;
    if (!parsed.valid) {
        parsed.reason = parsed.record.fp_or_error;
    }
    return parsed;
}

Result<void> check_registration(const Parsed& parsed) {
    if (!parsed.valid) {
        return fail(parsed.reason);
    }
    const TQ_TASKT& r = parsed.record;
    if (std::strcmp(r.code, TQ_CODE_REGISTRATION) != 0 ||
        std::strcmp(r.status, TQ_STATUS_REQUEST) != 0) {
        return fail("expected a registration (code 1101, status 001), got code " +
                    printable(r.code) + ", status " + printable(r.status));
    }
    return {};
}

std::string_view reply_code(std::string_view task_code) {
    return task_code == TQ_CODE_START_SCAN_2 ? std::string_view(TQ_CODE_START_SCAN) : task_code;
}

Result<void> check_reply(std::string_view task_code, const TQ_TASKT& reply) {
    // The statuses each task may be answered with.
    struct Allowed {
        std::string_view code;
        std::string_view statuses[3];
    };
    static constexpr Allowed table[] = {
        {TQ_CODE_FULL_UPDATE, {TQ_STATUS_DONE, TQ_STATUS_ERROR, {}}},
        {TQ_CODE_INCR_UPDATE, {TQ_STATUS_DONE, TQ_STATUS_ERROR, {}}},
        {TQ_CODE_ENGINE_UPDATE, {TQ_STATUS_DONE, TQ_STATUS_ERROR, {}}},
        {TQ_CODE_START_SCAN, {TQ_STATUS_DONE, TQ_STATUS_ERROR, {}}},
        {TQ_CODE_STOP_SCAN, {TQ_STATUS_DONE, TQ_STATUS_FAILED, {}}},
        {TQ_CODE_SCAN_STATUS, {TQ_STATUS_DONE, TQ_STATUS_ENDED, TQ_STATUS_ERROR}},
        {TQ_CODE_COLLECT_FP, {TQ_STATUS_DONE, TQ_STATUS_FAILED, {}}},
    };
    std::string_view expected = reply_code(task_code);
    if (reply.code != expected) {
        return fail("reply with code " + printable(reply.code) + " to task " +
                    std::string(task_code));
    }
    for (const Allowed& a : table) {
        if (a.code != expected) {
            continue;
        }
        for (std::string_view status : a.statuses) {
            if (!status.empty() && reply.status == status) {
                return {};
            }
        }
        return fail("reply to task " + std::string(task_code) + " with status " +
                    printable(reply.status));
    }
    return fail("no reply is known for task " + std::string(task_code));
}

namespace {

// The number after prefix in text, when text is exactly prefix and a
// decimal integer.
std::optional<int> number_after(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(prefix.size());
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

ScanState read_scan_state(const TQ_TASKT& reply) {
    ScanState state;
    if (std::strcmp(reply.status, TQ_STATUS_ENDED) == 0) {
        state.ended = true;
    } else if (std::strcmp(reply.status, TQ_STATUS_ERROR) == 0) {
        // The client answers 006 only once the scan has ended, with the
        // scanner's exit code in its text.
        state.ended = true;
        std::string_view text = reply.fp_or_error;
        state.exit_code = number_after(text, "scanner returned: ");
        if (!state.exit_code) {
            state.exit_code = number_after(text, "scanner crashed: ");
        }
    }
    return state;
}

std::string describe(const TQ_TASKT& r) {
    std::string text;
    auto add = [&](const char* name, const char* value) {
        if (value[0] == '\0') {
            return;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
        text += ' ';
        text += printable(value);
    };
    if (r.fp_or_error[0] != '\0') {
        return printable(r.fp_or_error);
    }
    add("definitions", r.kov_version);
    if (r.compiling_date[0] != '\0') {
        text += " (" + printable(r.compiling_date) + ")";
    }
    add("engine", r.engine_version);
    add("host", r.hostname);
    add("address", r.ip_address);
    return text;
}

std::string compose_task(std::string_view code) {
    char buf[TQ_TEXT_SIZE];
    std::string c(code);
    int n = tq_compose_task(buf, c.c_str());
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string compose_scan_task(std::string_view code, int number_tests) {
    char buf[TQ_TEXT_SIZE];
    std::string c(code);
    char digit =
        number_tests >= 0 && number_tests <= 9 ? static_cast<char>('0' + number_tests) : '9';
    int n = tq_compose_scan_task(buf, c.c_str(), digit);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string compose_text_task(std::string_view code, std::string_view text) {
    char buf[TQ_TEXT_SIZE];
    std::string c(code);
    std::string t(text);
    int n = tq_compose_text_task(buf, c.c_str(), t.c_str());
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string client_id(std::string_view host, std::string_view address) {
    std::string id;
    id.reserve(host.size() + address.size() + 1);
    auto add = [&id](std::string_view part) {
        for (char c : part) {
            if (c == '|' || c == '\\') {
                id += '\\';
            }
            id += c;
        }
    };
    add(host);
    id += '|';
    add(address);
    // Every backslash of the parts is doubled now, so the escapes that
    // printable() writes for control bytes stay apart from the text.
    return printable(id, 4 * id.size());
}

bool reported_address_matches(std::string_view reported, std::string_view real) {
    return !real.empty() && reported.substr(0, real.size()) == real;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

// The code point of the well-formed sequence of n bytes at text[i].
char32_t code_point(std::string_view text, std::size_t i, std::size_t n) {
    static const unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[i]) & lead_bits[n];
    for (std::size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return cp;
}

// Characters that are valid UTF-8 yet change what a terminal or a viewer
// shows around them: C1 controls (U+009B starts a terminal's control
// sequence as ESC [ does), the bidirectional controls that reorder the
// text after them (U+202E shows "exe.txt" for "txt.exe"), and the line and
// paragraph separators that some viewers break lines at.
bool hides_or_reorders(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string printable(std::string_view text, std::size_t max) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (std::size_t n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            if (char32_t cp = code_point(text, i, n); hides_or_reorders(cp)) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) {
                    out += hex[(cp >> shift) & 15];
                }
            } else {
                out.append(text, i, n);
            }
            i += n;
            continue;
        } else {
            // Control bytes and bytes that are no UTF-8 (an 8-bit code page)
            // are shown by their value, so every text stays valid UTF-8.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        ++i;
    }
    return out;
}

void make_printable(std::string& text, std::size_t max) {
    const bool plain = text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) {
                           return c >= 0x20 && c < 0x7f;
                       });
    if (!plain) {
        text = printable(text, max);
    }
}

} // namespace tqc
