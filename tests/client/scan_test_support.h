// Helpers of the scan tests: the stand-in scanner built from tools/, its
// record of calls, and the two scan mutexes as the client creates them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tq_test {

// Path of the built stand-in scanner.
std::filesystem::path fake_scanner_program();
// Copies the stand-in scanner to path (parent folders are created).
void install_fake_scanner(const std::filesystem::path& path);
// Under Wine, puts the taskkill stand-in into dir: Wine's own taskkill
// rejects /T (and would reach every process of the name in the prefix), and
// cmd.exe takes a program from the working directory first. Elsewhere the
// platform's own taskkill serves and nothing is copied.
void install_taskkill_shim(const std::filesystem::path& dir);
// The recorded calls of the stand-in in the working directory: one entry per
// call, its name and then its arguments, with every backslash made a slash
// (the POSIX build maps them where a path reaches the system).
std::vector<std::vector<std::string>> fake_scanner_calls();
// The "NAME<TAB>EXIT" lines of the runs that ended by themselves.
std::vector<std::string> fake_scanner_ends();
// Tells every stand-in of this working directory to end now.
void abort_fake_scanners();

// Creates mut_tqcmd and mut_stop_tqcmd for a test and destroys them after.
class ScanMutexes {
  public:
    ScanMutexes();
    ~ScanMutexes();
    ScanMutexes(const ScanMutexes&) = delete;
    ScanMutexes& operator=(const ScanMutexes&) = delete;
};

// Replaces mut_stop_tqcmd by an error-checking mutex that this thread holds,
// so that a stop's own lock fails at once (EDEADLK) instead of blocking.
// Returns the lock's result; the caller unlocks it at the end.
int hold_stop_mutex_refusing_a_second_lock();

// Waits until mut_tqcmd is free (the worker has ended); false after timeout.
bool wait_worker_ended(int timeout_ms);

} // namespace tq_test
