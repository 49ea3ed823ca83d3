// What the client passes to the scanner programs and what it relies on:
// option texts and the readings of their exit codes. The scan worker and the
// scanner stop take these from here; the names of the installation files are
// in config/installation_files.h.
#pragma once

// ---- programs
inline constexpr char TQ_VELK_PROGRAM[] = "tqcmd";              // the velk engine's scanner
inline constexpr char TQ_VELK_IMAGE[] = "tqcmd.exe";            // its image name, for the kill
inline constexpr char TQ_KILL_COMMAND[] = "taskkill /T /F /IM"; // ends an image with its children

// ---- options placed into the command lines
inline constexpr char TQ_OPT_ANSILOG[] = "-ansilog";
inline constexpr char TQ_OPT_REPORT_FIRST[] = " -ro -rf";         // report option, run 0
inline constexpr char TQ_OPT_REPORT_LATER[] = " -ra -rf";         // report option, runs 1 and later
inline constexpr char TQ_OPT_LOG_FIRST[] = " --log=";             // probix dialect, run 0
inline constexpr char TQ_OPT_LOG_LATER[] = " --logappend --log="; // probix dialect, later runs
inline constexpr char TQ_OPT_VELKLOG[] = "-velklog=";
// Velk run logs: "zove2_clean_<engine version>_<run number>.txt" in the parent
// directory of the first scan path; the old ones are deleted before run 0.
inline constexpr char TQ_ZOVE2_LOG_PREFIX[] = "zove2_clean_";
inline constexpr char TQ_ZOVE2_LOG_PATTERN[] = "zove2*.txt";
// A scanner name containing this (case-sensitive) speaks the log dialect.
inline constexpr char TQ_PROBIX_MARK[] = "probix";

// ---- exit codes of a scan run
inline constexpr int TQ_EXIT_BUSY = 205;           // run the same line again
inline constexpr int TQ_BUSY_RETRIES = 5;          // at most this many re-runs
inline constexpr unsigned TQ_BUSY_PAUSE_MS = 1000; // pause after each re-run
inline constexpr int TQ_EXIT_FAILED_LOW = 200;     // 200..255: the run failed, the series ends
inline constexpr int TQ_EXIT_FAILED_HIGH = 255;
// Below 0: the program failed to start or crashed; -1 itself reads as
// "no result yet".
inline constexpr int TQ_EXIT_NO_RESULT = -1;

// Kill exit codes that count as success (ended, none found, ...).
inline constexpr int TQ_KILL_OK_CODES[] = {0, 128, 255};

inline constexpr bool tq_exit_is_failure(int code) {
    return code >= TQ_EXIT_FAILED_LOW && code <= TQ_EXIT_FAILED_HIGH;
}
