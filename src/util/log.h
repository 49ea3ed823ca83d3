// The log file log.txt in the working directory and the console debug line.
#pragma once

#include "platform/platform.h"
#include "util/tq_format.h"

// Serialises the writers of the log file; created by main before the first
// line is written and destroyed after the last.
extern pthread_mutex_t mut_log;

// Create and destroy mut_log; pthread_mutex_init's and
// pthread_mutex_destroy's results. write_log writes only while it exists:
// a mutex that was never made (or was destroyed) may still lock, on Linux a
// zeroed one does.
int tq_log_mutex_create();
int tq_log_mutex_destroy();

// Appends "<local time> : <message>\n" to log.txt. 0 when the line was
// written; -1 when mut_log does not exist or fails, the file cannot be
// opened or the write falls short.
int write_log(const char* message);

// printf for the console lines: the whole text is formatted first and then
// written in one piece, so that a line costs one write and the lines of the
// two threads never mix. Returns the number of characters, or a negative
// value when the text cannot be formatted.
TQ_PRINTF_FORMAT(1, 2) int tq_print(const char* format, ...);

// Prints "errno: %i\t %-10s = %-3i\t modul: %s\n" on the console; returns the
// number of characters printed.
int print_debug(int error_number, const char* label, int value, const char* module);
