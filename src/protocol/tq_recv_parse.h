// The receiver's work on one received buffer, apart from the socket: the
// completeness test of the receive loop and the field checks that fill the
// task record. tq_recv uses them; so does the fuzz target.
#pragma once

#include "protocol/tq_task.h"

#include <cstddef>

// True when the text of length characters ends with its closing empty line:
// LF LF, or CR LF CR LF.
bool tq_recv_complete(const char* text, std::size_t length);

// Checks and copies the fields of a complete message into record, which the
// caller has cleared. text is zero-terminated with length characters
// (at most TQ_TEXT_MAX); line is scratch space of TQ_TEXT_SIZE bytes.
// 1 when the message satisfies the field rules; -1 when a required field is
// missing or the text fills the whole buffer (status "003", explanation in
// fp_or_error, failure text in error_text).
int tq_recv_parse(const char* text, std::size_t length, char* line, TQ_TASKT* record,
                  char* error_text);
