// The log file log.txt in the working directory and the console debug line.
#pragma once

#include "platform/platform.h"

// Serialises the writers of the log file; created by main before the first
// line is written and destroyed after the last.
extern pthread_mutex_t mut_log;

// Appends "<local time> : <message>\n" to log.txt. 0 when the line was
// written; -1 when the mutex fails, the file cannot be opened or the write
// falls short.
int write_log(const char* message);

// Prints "errno: %i\t %-10s = %-3i\t modul: %s\n" on the console; returns the
// number of characters printed.
int print_debug(int error_number, const char* label, int value, const char* module);
