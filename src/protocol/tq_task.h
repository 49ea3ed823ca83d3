// The task record: one received message in fixed-width text fields.
#pragma once

#include <type_traits>

struct TQ_TASKT {
    char code[5];
    char status[4];
    char number_tests[1]; // one character, no terminator
    char fp_or_error[4096];
    char kov_version[30];
    char compiling_date[25];
    char engine_version[30];
    char hostname[20];
    char ip_address[40];
};

static_assert(std::is_trivially_copyable_v<TQ_TASKT>);
static_assert(std::is_standard_layout_v<TQ_TASKT>);
static_assert(sizeof(TQ_TASKT) == 5 + 4 + 1 + 4096 + 30 + 25 + 30 + 20 + 40,
              "the task record has no gaps");
