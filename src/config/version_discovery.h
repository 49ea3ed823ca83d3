// What the configuration reader does after a complete section scan: version
// discovery after staging (normal mode) and the engine copy (engine-copy
// mode). Internal to the configuration unit.
#pragma once

#include "config/ini_data.h"

#include <cstddef>
#include <cstdio>

// Lines of the configuration and installation files are read 8191 characters
// at a time; a longer line goes on as the next line.
inline constexpr std::size_t TQ_LINE_LIMIT = 8191;
inline constexpr std::size_t TQ_LINE_BUFFER_SIZE = TQ_LINE_LIMIT + 2;

// Stages the list, then reads the definitions date and version, appends the
// date folder to log_path and fp_path and reads the engine version. 1 when
// every step succeeded; -1 when staging failed; otherwise the staging result
// (0 or 2) with the reason in error_msg. line is the reader's line buffer
// (TQ_LINE_BUFFER_SIZE bytes).
int tq_stage_and_discover(ini_data* settings, char* line, char* error_msg);

// Copies velk_engine_path next to the definitions file and reads the engine
// version from the copied "ravlo.dat". 1, or -1 with the reason in error_msg.
int tq_copy_engine_files(ini_data* settings, char* line, char* error_msg);

// Reads the engine version from an open engine-set file into
// settings->engine_version: the last "<ENGINESET>" block with a "VERSION="
// line wins; without one the field keeps its value. line is scratch space of
// TQ_LINE_BUFFER_SIZE bytes. Returns the number of versions found.
int tq_read_engine_version(std::FILE* engine_set, ini_data* settings, char* line);

// The date folder name of a "%Y-%m-%d %H:%M:%S" text: blanks become "_",
// "-" and ":" become ".". Writes into folder of folder_size bytes.
void tq_date_folder(const char* compiling_date, char* folder, std::size_t folder_size);
