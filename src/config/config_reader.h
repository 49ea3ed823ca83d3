// The reader of client_windows.ini, with the staging of new files and the
// discovery of the installed definitions and engine versions.
#pragma once

#include "config/ini_data.h"

// Fills settings from .\client_windows.ini in the working directory.
//
// list_mode 0 reads the full-update staging list, 1 the incremental one, any
// other value neither. engine_copy 0 is normal mode: the staging list is
// copied into place, the versions are read from the copied files and the
// settings are printed. Non-zero is engine-copy mode: the value of
// "[path velk engine]" is skipped (the caller's engine folder stays), and the
// engine folder is copied next to the definitions file instead of staging.
//
// 1 on success. -1 on failure, with the reason in error_msg (TQ_TEXT_SIZE
// bytes). In normal mode 0 or 2 when the files were staged but a later step
// of version discovery failed (2: "ravlo.dat" was among the staged files);
// error_msg then holds the reason.
int tq_read_ini(ini_data* settings, int list_mode, int engine_copy, char* error_msg);

// Copies every pair of the staging list (source to destination file) until
// the first empty source or after 70 pairs; a failed copy is logged and the
// rest are still tried. 0 when the list is empty or every copy succeeded, 2
// when every copy succeeded and a source path contains "ravlo.dat", -1 when a
// copy failed (error_msg then says so).
int copy_new_files(ini_data* settings, char* error_msg);
