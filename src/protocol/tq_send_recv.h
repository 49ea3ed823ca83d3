// Sending a composed message to the server and receiving one task message
// into the task record, with the draining of whatever else waits on the
// socket. Main thread only.
#pragma once

#include "platform/platform.h"
#include "protocol/tq_task.h"

// Sends the zero-terminated message whole (continuing partial sends), after
// draining the socket. 1 on success; -1 for an empty message (nothing is
// touched); the drain's result when it is 0 or less (nothing is sent); the
// send call's result when it returns 0 or less. Failure texts go into
// error_text (TQ_TEXT_SIZE bytes), which is left alone on success.
int tq_send(tq_socket_t socket, const char* message, char* error_text);

// Reads and discards, one byte per read, exactly the bytes waiting on the
// socket at the moment of the call, in non-blocking mode and back. It asks
// first how many bytes wait and switches the mode only when some do (or the
// count cannot be had). 1 when nothing was waiting, otherwise the last read's
// result; -1 when a mode switch failed (text in error_text and in the log).
int tq_empty_socket(tq_socket_t socket, char* error_text);

// Receives one message (up to its closing empty line, at most TQ_TEXT_MAX
// bytes), checks the fields its code and status require and fills record.
// 1: valid message; 0: connection closed, socket error or no terminator
// within TQ_TEXT_MAX bytes; -1: required field missing, message of
// TQ_TEXT_MAX characters, or no memory. The socket is drained afterwards on
// every path. error_text (TQ_TEXT_SIZE bytes) receives the failure text.
int tq_recv(tq_socket_t socket, TQ_TASKT* record, char* error_text);
