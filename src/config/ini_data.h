// The settings record: everything read from client_windows.ini and found out
// at run time. A flat record of fixed-size texts, copied byte for byte into
// every scan job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr std::size_t TQ_PATH_SIZE = 4096;   // a path field, terminator included
inline constexpr std::size_t TQ_MAX_PAIRS = 70;     // entries of the staging list
inline constexpr std::size_t TQ_MAX_SCAN_PATHS = 9; // entries of the scan list

struct ini_data {
    char korvex_command[TQ_PATH_SIZE];
    char files_to_copy[TQ_MAX_PAIRS][TQ_PATH_SIZE];
    char copy_destinations[TQ_MAX_PAIRS][TQ_PATH_SIZE];
    char scan_paths[TQ_MAX_SCAN_PATHS][TQ_PATH_SIZE];
    char log_path[TQ_PATH_SIZE];
    char fp_path[TQ_PATH_SIZE];
    char server_ip[40];
    char korvex_path[TQ_PATH_SIZE];
    std::int16_t server_port;
    char ip_address[40];
    char kov_version[30];
    char compiling_date[25];
    char scanner_name[20];
    char velk_params[8192];
    char velk_engine_path[8192];
    char engine_version[31];
    // Pairs at the head of the staging list that the last read of the
    // incremental list put there: the index of the end mark it wrote (70
    // without one), also when the read failed later on; 0 once a read of the
    // full list has begun. A full update after an incremental one deletes
    // these destinations and never a leftover entry of the other list.
    int incremental_pairs;
};

static_assert(std::is_trivially_copyable_v<ini_data>);
static_assert(std::is_standard_layout_v<ini_data>);
