/*
 * Checks the record types a job carries. A value-initialised all_info must start with every text
 * field empty and every number zero. The byte widths and relative order of the fields must stay
 * fixed. A task copied byte for byte into a job must keep its contents after the source is wiped.
 */
#include "client/all_info.h"
#include "config/ini_data.h"
#include "protocol/tq_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

TEST(Records, FreshlyZeroedRecordsHaveEveryTextEmpty) {
    auto job = std::make_unique<all_info>(); // value-initialised: all zero bytes
    const ini_data& s = job->settings;
    EXPECT_STREQ(s.korvex_command, "");
    for (std::size_t i = 0; i < TQ_MAX_PAIRS; ++i) {
        EXPECT_STREQ(s.files_to_copy[i], "");
        EXPECT_STREQ(s.copy_destinations[i], "");
    }
    for (const auto& path : s.scan_paths) {
        EXPECT_STREQ(path, "");
    }
    for (const char* text :
         {s.log_path, s.fp_path, s.server_ip, s.korvex_path, s.ip_address, s.kov_version,
          s.compiling_date, s.scanner_name, s.velk_params, s.velk_engine_path, s.engine_version}) {
        EXPECT_STREQ(text, "");
    }
    EXPECT_EQ(s.server_port, 0);
    const TQ_TASKT& t = job->task;
    for (const char* text : {t.code, t.status, t.fp_or_error, t.kov_version, t.compiling_date,
                             t.engine_version, t.hostname, t.ip_address}) {
        EXPECT_STREQ(text, "");
    }
    EXPECT_EQ(t.number_tests[0], '\0');
    EXPECT_EQ(job->ret, 0);
}

TEST(Records, FieldWidthsAndOrder) {
    EXPECT_EQ(sizeof(TQ_TASKT::fp_or_error), 4096u);
    // The fields before number_tests must take exactly 9 bytes.
    EXPECT_EQ(offsetof(TQ_TASKT, number_tests), 9u);
    // ip_address must start 40 bytes before the end of TQ_TASKT, so it and any trailing padding
    // fill those last 40 bytes.
    EXPECT_EQ(offsetof(TQ_TASKT, ip_address), sizeof(TQ_TASKT) - 40);
    EXPECT_EQ(sizeof(ini_data::engine_version), 31u);
    // For ini_data only the relative order of these fields is fixed, not their exact offsets.
    EXPECT_LT(offsetof(ini_data, korvex_command), offsetof(ini_data, files_to_copy));
    EXPECT_LT(offsetof(ini_data, korvex_path), offsetof(ini_data, server_port));
    EXPECT_LT(offsetof(ini_data, velk_engine_path), offsetof(ini_data, engine_version));
    EXPECT_LT(offsetof(all_info, settings), offsetof(all_info, ret));
}

TEST(Records, ACopyIsIndependentOfTheOriginal) {
    auto received = std::make_unique<TQ_TASKT>();
    std::strcpy(received->code, "1104");
    received->number_tests[0] = '3';
    auto job = std::make_unique<all_info>();
    std::memcpy(&job->task, received.get(), sizeof(TQ_TASKT));
    // Wiping and rewriting the source after the memcpy shows that the job keeps "1104" and '3' in
    // its own bytes.
    std::memset(received.get(), 0, sizeof(TQ_TASKT));
    std::strcpy(received->code, "1106");
    EXPECT_STREQ(job->task.code, "1104");
    EXPECT_EQ(job->task.number_tests[0], '3');
}

} // namespace
