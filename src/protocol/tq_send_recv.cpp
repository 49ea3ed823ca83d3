#include "protocol/tq_send_recv.h"

#include "protocol/message.h"
#include "protocol/tq_recv_parse.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using ScratchBuffer = std::unique_ptr<char, FreeDeleter>;

} // namespace

int tq_empty_socket(tq_socket_t socket, char* error_text) {
    // Nearly always nothing waits (the drain runs before every send and
    // after every receipt): asking first spares the two mode switches then.
    unsigned long waiting = 0;
    const bool counted = tq_sock_bytes_waiting(socket, &waiting) == 0;
    if (counted && waiting == 0) {
        return 1;
    }
    if (tq_sock_set_nonblocking(socket, true) != 0) {
        const char* text =
            "tq_empty_socket(): ioctlsocket(): error while setting socket properties to non "
            "blocking";
        tq_copy_text(error_text, TQ_TEXT_SIZE, text);
        write_log(text);
        return -1;
    }
    // A count that could not be had is asked for once more, now that a read
    // cannot block; failing again, one byte is read.
    if (!counted && tq_sock_bytes_waiting(socket, &waiting) != 0) {
        const char* text =
            "tq_empty_socket(): ioctlsocket(): could not get the amount of data in socket buffer";
        tq_copy_text(error_text, TQ_TEXT_SIZE, text);
        write_log(text);
        waiting = 1;
    }
    // One byte per read, exactly as many as were counted: what arrives
    // meanwhile stays for later.
    int result = 1;
    char scratch = 0;
    for (unsigned long i = 0; i < waiting; ++i) {
        result = tq_sock_recv(socket, &scratch, 1);
    }
    if (tq_sock_set_nonblocking(socket, false) != 0) {
        const char* text = "tq_empty_socket(): ioctlsocket(): error while setting socket "
                           "properties back to blocking";
        tq_copy_text(error_text, TQ_TEXT_SIZE, text);
        write_log(text);
        return -1;
    }
    return result;
}

int tq_send(tq_socket_t socket, const char* message, char* error_text) {
    if (message[0] == '\0') {
        tq_copy_text(error_text, TQ_TEXT_SIZE,
                     "tq_send_recv: tq_send(): send(): error, sending buffer is empty");
        return -1;
    }
    int drained = tq_empty_socket(socket, error_text);
    if (drained <= 0) {
        return drained;
    }
    std::size_t length = std::strlen(message);
    std::size_t sent = 0;
    while (sent < length) {
        std::size_t rest = length - sent;
        int chunk = rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
        int n = tq_sock_send(socket, message + sent, chunk);
        if (n <= 0) {
            int error_number = tq_socket_error();
            tq_format(error_text, TQ_TEXT_SIZE,
                      "tq_send_recv: tq_send(): send(): returned: %i, errno: %i", n, error_number);
            return n;
        }
        sent += static_cast<std::size_t>(n);
    }
    return 1;
}

int tq_recv(tq_socket_t socket, TQ_TASKT* record, char* error_text) {
    int result = -1;
    ScratchBuffer buf(static_cast<char*>(std::malloc(TQ_TEXT_SIZE)));
    ScratchBuffer line;
    if (!buf) {
        tq_copy_text(error_text, TQ_TEXT_SIZE,
                     "tq_send_recv: tq_recv(): malloc(): could not allocate memory for buf");
    } else {
        line.reset(static_cast<char*>(std::malloc(TQ_TEXT_SIZE)));
        if (!line) {
            tq_copy_text(error_text, TQ_TEXT_SIZE,
                         "tq_send_recv: tq_recv(): malloc(): could not allocate memory for line");
        }
    }
    if (buf && line) {
        char* text = buf.get();
        std::memset(text, 0, TQ_TEXT_SIZE);
        std::memset(line.get(), 0, TQ_TEXT_SIZE);
        std::memset(record, 0, sizeof *record);

        // received: bytes in buf; length: the text up to the first zero
        // byte, which is all that is ever looked at (it stops growing once a
        // zero byte has arrived).
        std::size_t received = 0;
        std::size_t length = 0;
        bool failed = false;
        while (!tq_recv_complete(text, length)) {
            int n = 0;
            if (received < TQ_TEXT_MAX) {
                n = tq_sock_recv(socket, text + received, static_cast<int>(TQ_TEXT_MAX - received));
            }
            if (n <= 0) {
                // Closed, failed, or the buffer is full without a terminator.
                int error_number = tq_socket_error();
                tq_format(error_text, TQ_TEXT_SIZE,
                          "tq_send_recv: tq_recv(): recv(): receiving failed, errno: %i, recv "
                          "returned : %i",
                          error_number, n);
                tq_copy_text(record->status, tq_size(record->status), TQ_STATUS_FAILED);
                tq_format(record->fp_or_error, tq_size(record->fp_or_error),
                          "receiving failed, errno: %i", error_number);
                result = 0;
                failed = true;
                break;
            }
            if (length == received) {
                length += strnlen(text + received, static_cast<std::size_t>(n));
            }
            received += static_cast<std::size_t>(n);
        }
        if (!failed) {
            result = tq_recv_parse(text, length, line.get(), record, error_text);
            if (result == 1 && std::strcmp(record->status, TQ_STATUS_FAILED) == 0) {
                write_log(text);
            }
        }
    }
    tq_empty_socket(socket, error_text);
    return result;
}
