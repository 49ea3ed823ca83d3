// The scan job record: the copies handed to a scan worker and the exit code
// of its latest scanner run.
#pragma once

#include "config/ini_data.h"
#include "protocol/tq_task.h"

#include <cstdint>
#include <type_traits>

struct all_info {
    TQ_TASKT task;     // copy of the start task; the worker reads number_tests
    ini_data settings; // copy of the settings when the start task arrived
    std::int32_t ret;  // 0 idle, -1 started without a result yet, else the exit code
};

static_assert(std::is_trivially_copyable_v<all_info>);
static_assert(std::is_standard_layout_v<all_info>);
