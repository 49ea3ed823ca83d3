// The controller's side of the wire: cutting a client's byte stream into
// messages, checking each with the client's own field rules, and checking
// that a reply answers the task it follows. No sockets here, so the fuzz
// target and the unit tests drive it directly.
#pragma once

#include "controller/result.h"
#include "protocol/tq_task.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tqc {

// Collects the bytes of one connection and hands out whole messages: the
// text up to the first closing empty line (LF LF or CR LF CR LF), as the
// client's receiver sees the end of a message. A message, terminator
// included, must fit the client's buffer of 8192 characters.
class MessageReader {
  public:
    enum class Result {
        need_more, // no closing empty line yet
        message,   // *message holds one message; later bytes stay buffered
        too_long,  // 8192 characters without a closing empty line
        zero_byte, // a zero byte, which no message may contain
    };

    void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
    // Looks at what has arrived; takes one message out when one is complete.
    Result next(std::string* message);
    // Bytes received and not yet handed out.
    std::size_t pending() const { return buffer_.size(); }
    const std::string& buffered() const { return buffer_; }

  private:
    std::string buffer_;
    std::size_t scanned_ = 0; // prefix already known to hold no terminator
};

// One received message checked by the field rules of the client's receiver.
struct Parsed {
    bool valid = false;
    TQ_TASKT record{};  // the values (status "003" and the explanation when invalid)
    std::string reason; // why it is invalid ("received invalid data: no ...")
};
Parsed parse_message(std::string_view message);

// The registration a connection must begin with: code 1101, status 001 and
// the fields the rules require; else the reason.
Result<void> check_registration(const Parsed& parsed);

// Whether a valid reply answers the task of task_code: the code the client
// answers with (1104 for 1112) and a status that reply may carry; else the
// reason.
Result<void> check_reply(std::string_view task_code, const TQ_TASKT& reply);

// The code a client answers a task with.
std::string_view reply_code(std::string_view task_code);

// What a status reply (1106) says about the scan.
struct ScanState {
    bool ended = false;
    std::optional<int> exit_code; // from "scanner returned: N" / "scanner crashed: N"
};
ScanState read_scan_state(const TQ_TASKT& reply);

// The fields of a message beyond code and status, for transcripts.
std::string describe(const TQ_TASKT& record);

// Tasks as the client reads them (status 001), composed by the shared code.
std::string compose_task(std::string_view code);
std::string compose_scan_task(std::string_view code, int number_tests);
std::string compose_text_task(std::string_view code, std::string_view text);

// A client's identity, "host|address": its host name and address, both with
// its suffix. A bar or a backslash inside either part is escaped with a
// backslash, so that no two pairs give the same id; ids of parts without
// them are the plain "host|address". Bytes that are not printable are
// escaped as printable() does.
std::string client_id(std::string_view host, std::string_view address);

// Whether the address a client reports (the address of its own end of the
// connection, then its suffix) begins with the address its connection
// comes from (dotted IPv4, or IPv6 text); false for a client behind a
// translating router or one that reports another machine's address.
bool reported_address_matches(std::string_view reported, std::string_view real);

// Text from outside (a client's, an HTTP peer's) as it may be shown on a
// terminal, written to a log and stored as JSON: valid UTF-8 kept, line
// ends shown as \n and \r, control bytes and bytes that are no UTF-8 (an
// 8-bit code page) as \xNN, the characters that hide or reorder text around
// them (C1 controls, bidirectional controls, line separators) as \uNNNN;
// cut after max characters with "...". Its own output comes back
// unchanged, so every console and log edge may apply it again.
inline constexpr std::size_t whole_text = static_cast<std::size_t>(-1);
std::string printable(std::string_view text, std::size_t max = 200);
// text made printable where it stands: a text that is printable already
// (plain ASCII, within max) is left as it is, without a copy.
void make_printable(std::string& text, std::size_t max = 200);

} // namespace tqc
