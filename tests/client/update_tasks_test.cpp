#include "client/update_tasks.h"

#include "platform/platform.h"
#include "util/tq_format.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using tq_test::write_file;

namespace {

// 2010-05-06 07:08:09 in UTC.
constexpr std::int64_t DATE_2010 = 1273129689;

// The full list stages the definitions and the engine set; the incremental
// list puts four files of its own into inst\.
std::string ini_text(const std::string& incremental_list) {
    return "[call parameter]\n-all\n"
           "[path velk engine]\nengine\n"
           "[files to copy before begin test mono]\n"
           "upd\\kov.dat->inst\\kov.dat\nupd\\ravlo.dat->inst\\ravlo.dat\n\n"
           "[files to copy before begin test ikov]\n" +
           incremental_list +
           "\n"
           "[pathes to scan]\nscan1\n\n"
           "[save logfile to]\nlogs\n"
           "[save false positives to]\nfp\n"
           "[server ip]\n127.0.0.1\n"
           "[server port]\n4711\n"
           "[korvex path]\nkorvex\n"
           "[scanner name]\nkorvex.exe\n";
}

constexpr char INCREMENTAL[] = "inc\\kov.dat->inst\\kov.dat\ninc\\i1.dat->inst\\i1.dat\n"
                               "inc\\i2.dat->inst\\i2.dat\ninc\\i3.dat->inst\\i3.dat\n";

class UpdateTasks : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tq_test::use_utc();
        error_msg_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf2_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        to_recv_ = std::make_unique<TQ_TASKT>();
        settings_ = std::make_unique<ini_data>();
        ctx_.error_msg = error_msg_.get();
        ctx_.buf = buf_.get();
        ctx_.buf2 = buf2_.get();
        ctx_.to_recv = to_recv_.get();
        ctx_.settings = settings_.get();
        tq_copy_text(settings_->ip_address, tq_size(settings_->ip_address), "10.0.0.5B");

        for (const char* d : {"upd", "inc", "inst", "engine", "logs", "fp"}) {
            fs::create_directories(d);
        }
        write_file("upd/kov.dat", "KOV definitions\nVersion: 7.10.1.23\nbody\n");
        write_file("upd/ravlo.dat", "<ENGINESET>\nVERSION=8.2.4.10\n");
        write_file("inc/kov.dat", "Version: 7.10.2.1\n");
        for (const char* f : {"inc/i1.dat", "inc/i2.dat", "inc/i3.dat"}) {
            write_file(f, f);
        }
        tq_file_times times{DATE_2010, DATE_2010};
        tq_set_file_times("upd\\kov.dat", &times);
        tq_set_file_times("inc\\kov.dat", &times);
        write_file("client_windows.ini", ini_text(INCREMENTAL));
    }

    void receive(const char* code, const char* fp_or_error = "") {
        *to_recv_ = TQ_TASKT{};
        tq_copy_text(to_recv_->code, tq_size(to_recv_->code), code);
        tq_copy_text(to_recv_->status, tq_size(to_recv_->status), "001");
        tq_copy_text(to_recv_->fp_or_error, tq_size(to_recv_->fp_or_error), fp_or_error);
    }
    std::string handle(const char* code, const char* fp_or_error = "") {
        receive(code, fp_or_error);
        tq_handler_result result = std::string(code) == "1111"
                                       ? tq_handle_engine_update(&ctx_)
                                       : tq_handle_definitions_update(&ctx_);
        EXPECT_EQ(result, TQ_HANDLER_REPLY);
        return buf_.get();
    }
    static std::string versions(const char* code, const char* kov, const char* engine) {
        return std::string("code:") + code + "\nstatus:002\nkov_version:" + kov +
               "\nengine_version:" + engine +
               "\ncompiling_date:2010-05-06 07:08:09\nip_address:10.0.0.5B\n\n";
    }

    std::unique_ptr<char[]> error_msg_, buf_, buf2_;
    std::unique_ptr<TQ_TASKT> to_recv_;
    std::unique_ptr<ini_data> settings_;
    tq_client_context ctx_;
};

TEST_F(UpdateTasks, FullUpdateAsTheFirstUpdateDeletesNothing) {
    write_file("inst/i1.dat", "from an earlier life");
    EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 0);
    EXPECT_TRUE(fs::exists("inst/i1.dat"));
    EXPECT_EQ(tq_test::count_log_lines_containing(
                  " : client: copied new files and read ini file successfully"),
              1u);
}

TEST_F(UpdateTasks, IncrementalThenTwoFullUpdatesDeleteTheFourFilesOnce) {
    handle("1102");
    EXPECT_EQ(handle("1103"), versions("1103", "7.10.2.1", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 1);
    for (const char* f : {"inst/i1.dat", "inst/i2.dat", "inst/i3.dat"}) {
        EXPECT_TRUE(fs::exists(f)) << f;
    }
    EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 0);
    for (const char* f : {"inst/i1.dat", "inst/i2.dat", "inst/i3.dat"}) {
        EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_EQ(tq_test::read_file("inst/kov.dat"), tq_test::read_file("upd/kov.dat"));
    // The second full update deletes nothing.
    write_file("inst/i1.dat", "kept");
    EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
    EXPECT_EQ(tq_test::read_file("inst/i1.dat"), "kept");
}

TEST_F(UpdateTasks, MissingIncrementalFileStopsTheFullUpdateUntilItIsBack) {
    handle("1102");
    handle("1103");
    fs::remove("inst/i2.dat");
    // The failed deletion's own error code: "file not found" is 2 on both
    // systems.
    EXPECT_EQ(handle("1102"),
              "code:1102\nstatus:006\nfp_or_error:deleting: inst\\i2.dat, ret: 2\n\n");
    EXPECT_EQ(ctx_.last_update_incremental, 1);
    for (const char* f : {"inst/kov.dat", "inst/i1.dat", "inst/i3.dat"}) {
        EXPECT_FALSE(fs::exists(f)) << f << " was still deleted";
    }
    EXPECT_STREQ(settings_->kov_version, "7.10.2.1") << "nothing was read";
    EXPECT_EQ(tq_test::count_log_lines_containing("tq_delete_file(): DeleteFile(inst\\i2.dat)"),
              1u);

    // All four are tried again; the last failure is the one reported.
    EXPECT_EQ(handle("1102"),
              "code:1102\nstatus:006\nfp_or_error:deleting: inst\\i3.dat, ret: 2\n\n");
    EXPECT_EQ(tq_test::count_log_lines_containing("tq_delete_file(): DeleteFile("), 5u);
    EXPECT_EQ(ctx_.last_update_incremental, 1);

    // An incremental update puts them back; then the full update passes.
    handle("1103");
    EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 0);
}

TEST_F(UpdateTasks, EmptyDestinationAmongTheFourCannotBeDeleted) {
    write_file("client_windows.ini", ini_text("inc\\kov.dat->inst\\kov.dat\n"
                                              "inc\\i1.dat->inst\\i1.dat\n"
                                              "inc\\i2.dat->   \n"));
    handle("1102");
    handle("1103");
    std::string reply = handle("1102");
    EXPECT_EQ(reply.rfind("code:1102\nstatus:006\nfp_or_error:deleting: "), 0u) << reply;
    EXPECT_EQ(ctx_.last_update_incremental, 1);
}

TEST_F(UpdateTasks, FailedReadsAnswerErrorCopyingFiles) {
    fs::remove("inc/i3.dat");
    EXPECT_EQ(handle("1103"), "code:1103\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_EQ(ctx_.last_update_incremental, 1) << "set whatever the outcome";
    EXPECT_EQ(tq_test::count_log_lines_containing(
                  " : copy_new_files(): tq_copy_file(): returned an error"),
              1u);

    write_file("inst/i1.dat", "x");
    write_file("inst/i2.dat", "x");
    write_file("inst/i3.dat", "x");
    fs::remove("upd/ravlo.dat");
    EXPECT_EQ(handle("1102"), "code:1102\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_EQ(ctx_.last_update_incremental, 0) << "the read was reached";
}

TEST_F(UpdateTasks, EngineUpdateCopiesTheNamedEngineFolderAndRestoresThePath) {
    handle("1102");
    ASSERT_STREQ(settings_->velk_engine_path, "engine\\");
    fs::create_directories("engine/new/windows");
    write_file("engine/new/windows/ravlo.dat", "<ENGINESET>\nVERSION=9.0.1\n");
    EXPECT_EQ(handle("1111", "new|-p1 -p2 -p3 -p4"), versions("1111", "7.10.1.23", "9.0.1"));
    EXPECT_STREQ(settings_->velk_engine_path, "engine\\");
    EXPECT_STREQ(settings_->velk_params, "-p1 -p2 -p3 -p4");
    EXPECT_EQ(tq_test::read_file("inst/ravlo.dat"), "<ENGINESET>\nVERSION=9.0.1\n");
    EXPECT_EQ(ctx_.last_update_incremental, 0);
}

TEST_F(UpdateTasks, EngineUpdateOfAMissingFolderKeepsTheParameters) {
    handle("1102");
    EXPECT_EQ(handle("1111", "absent|-p1 -p2 -p3 -p4"),
              "code:1111\nstatus:006\nfp_or_error:error copy velk files\n\n");
    EXPECT_STREQ(settings_->velk_engine_path, "engine\\");
    EXPECT_STREQ(settings_->velk_params, "-p1 -p2 -p3 -p4");
}

struct RefusedCase {
    const char* text;
    const char* params_after; // nullptr: unchanged
};

TEST_F(UpdateTasks, EngineUpdateRefusesIncompleteOrEscapingInformation) {
    handle("1102");
    fs::create_directories("engine/windows");
    write_file("engine/windows/ravlo.dat", "<ENGINESET>\nVERSION=6.6.6\n");
    fs::create_directories("windows");
    write_file("windows/ravlo.dat", "<ENGINESET>\nVERSION=6.6.6\n");
    const RefusedCase cases[] = {
        {"new-p1 -p2 -p3 -p4", nullptr}, // no bar
        {"", nullptr},
        {"new|123456789", "123456789"}, // 9 characters are too few
        {"new|", ""},
        // The folder part must stay below the configured engine folder.
        {"\\windows|-p1 -p2 -p3 -p4", nullptr},
        {"/windows|-p1 -p2 -p3 -p4", nullptr},
        {"C:\\engine|-p1 -p2 -p3 -p4", nullptr},
        {"C:engine|-p1 -p2 -p3 -p4", nullptr},
        {"..|-p1 -p2 -p3 -p4", nullptr},
        {"new\\..\\..|-p1 -p2 -p3 -p4", nullptr},
        {"new/../..|-p1 -p2 -p3 -p4", nullptr},
        {"...|-p1 -p2 -p3 -p4", nullptr},
        {".. |-p1 -p2 -p3 -p4", nullptr},
    };
    for (const auto& c : cases) {
        tq_copy_text(settings_->velk_params, tq_size(settings_->velk_params), "old parameters");
        EXPECT_EQ(handle("1111", c.text),
                  "code:1111\nstatus:006\nfp_or_error:error invalid or incomplete velk info\n\n")
            << c.text;
        EXPECT_STREQ(settings_->velk_engine_path, "engine\\") << c.text;
        EXPECT_STREQ(settings_->velk_params,
                     c.params_after != nullptr ? c.params_after : "old parameters")
            << c.text;
        EXPECT_EQ(tq_test::read_file("inst/ravlo.dat"), "<ENGINESET>\nVERSION=8.2.4.10\n")
            << c.text;
        EXPECT_STREQ(settings_->engine_version, "8.2.4.10") << c.text;
    }
}

TEST(VelkFolderPart, OnlyFoldersBelowTheEngineFolder) {
    struct Case {
        const char* part;
        bool safe;
    };
    const Case cases[] = {
        {"new", true},       {"", true},
        {"a\\b", true},      {"a/b", true},
        {"v1.2..3", true},   {"..x", true},
        {".", true},         {"\\abs", false},
        {"/abs", false},     {"\\\\server\\share", false},
        {"C:\\x", false},    {"C:x", false},
        {"x:stream", false}, {"..", false},
        {"a\\..", false},    {"a\\..\\b", false},
        {"a/../b", false},   {"...", false},
        {".. ", false},      {"a\\. .\\b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tq_velk_folder_part_is_safe(c.part, std::strlen(c.part)), c.safe) << c.part;
    }
    // Only the given length counts.
    EXPECT_TRUE(tq_velk_folder_part_is_safe("new|..", 3));
}

} // namespace
