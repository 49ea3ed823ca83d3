// Test entry: the process-wide log mutex exists before any test logs, as it
// does in the client after start-up.
#include "util/log.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    pthread_mutex_init(&mut_log, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    pthread_mutex_destroy(&mut_log);
    return result;
}
