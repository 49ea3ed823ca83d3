// Test entry: the process-wide log mutex exists before any test logs, as it
// does in the client after start-up.
#include "util/log.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    tq_log_mutex_create();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    tq_log_mutex_destroy();
    return result;
}
