// Stopping a running scan: the scanner is killed by its image name and the
// caller waits until the scan worker has ended its series.
#pragma once

#include "config/ini_data.h"

// Ends the running scanner and waits for the scan worker.
//
// Holds mut_stop_tqcmd throughout (the worker then starts no further run),
// kills the scanner with "taskkill /T /F /IM NAME" (NAME is tqcmd.exe when
// settings->velk_params is set, else settings->scanner_name), writes the 1105
// reply into buf (TQ_TEXT_SIZE bytes; status 002 when the kill exited with 0,
// 128 or 255, else 003 "stopping scanner") and polls mut_tqcmd every 200 ms
// until the worker has released it. Only velk_params and scanner_name are
// read from settings.
//
// 0 when mut_stop_tqcmd was taken and released, whatever the kill achieved;
// error_msg (TQ_TEXT_SIZE bytes) then holds the kill's result line or the
// reason it failed. -1 when mut_stop_tqcmd could not be taken (buf untouched)
// or released; error_msg says which.
int stop_tqcmd(ini_data* settings, char* buf, char* error_msg);
