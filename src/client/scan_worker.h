// The scan worker: one scanner run per configured scan path, on a detached
// thread that holds mut_tqcmd for the whole series. The composition of the
// command lines is kept apart from running them, so that every line can be
// checked exactly.
#pragma once

#include "client/all_info.h"
#include "config/ini_data.h"

#include <atomic>
#include <cstddef>

// Set by the start handler right before it creates a worker and cleared by
// the worker as soon as it has tried to take mut_tqcmd. A worker that exists
// but does not hold mut_tqcmd yet still owns the scan job record: while this
// is set, the record must not be written and a stop has to wait until the
// worker holds the mutex.
extern std::atomic<int> tq_scan_worker_pending;

// Waits (polling) until no worker is between its creation and its taking of
// mut_tqcmd. Afterwards a try of mut_tqcmd tells reliably whether a scan runs.
void tq_wait_scan_worker_settled();

// True when a scan worker holds mut_tqcmd (a scan is running), after waiting
// for a just-created worker to take it. Only tries the mutex, never waits on
// it.
bool tq_scan_running();

// Number of runs ordered by the task's number_tests character: the digit's
// value, 0 for anything that is not a decimal digit.
int tq_scan_run_count(char number_tests);

// True when the scan uses the velk form (velk_params is set).
bool tq_scan_uses_velk(const ini_data* settings);

// The directory of the velk run logs, derived from the first scan path: its
// parent directory (text up to and including the last backslash once one
// trailing backslash is removed). Returns 1 when found; 0 when the path holds
// no further backslash, in which case directory is the whole first scan path.
// stripped receives the path without its trailing backslash (for the log).
int tq_zove2_directory(const char* first_scan_path, char* directory, std::size_t capacity,
                       char* stripped, std::size_t stripped_capacity);

// The command that deletes the old velk run logs ("zove2*.txt") in the zove2
// directory before the first run of a velk scan.
void tq_compose_zove2_cleanup(const char* zove2_directory, char* line, std::size_t capacity);

// The command line of run `run` (0 for the first) into line of capacity
// bytes (TQ_TEXT_SIZE: at most 8192 characters). Pieces are appended in
// order as far as they fit; a piece that does not fit is cut and every later
// piece is dropped. zove2_directory is used by the velk form only.
void tq_compose_scan_line(const ini_data* settings, int run, const char* zove2_directory,
                          char* line, std::size_t capacity);

// The worker thread's entry; job is the all_info scan job record. Returns
// nullptr (the thread is detached, nobody reads it).
void* start_tqcmd(void* job);
