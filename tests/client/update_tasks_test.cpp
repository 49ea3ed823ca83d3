/*
 * Tests the client handlers for definitions updates, reached with codes 1102 (full) and 1103
 * (incremental), and for the engine update, code 1111. Each test writes client_windows.ini and
 * source folders into a temporary directory, fills a TQ_TASKT as if it had been received, calls a
 * handler through tq_client_context and compares the reply text the handler leaves in buf.
 * last_update_incremental in the context carries state from one call to the next: a full update
 * that follows an incremental one first deletes the destinations the incremental list named, and
 * while a deletion fails the flag stays set, so the next full update retries.
 * tq_velk_folder_part_is_safe is also checked on its own.
 */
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
#include <vector>

namespace fs = std::filesystem;
using tq_test::write_file;

namespace {

// 2010-05-06 07:08:09 in UTC.
constexpr std::int64_t DATE_2010 = 1273129689;

// The full list stages the definitions and the engine set; the incremental
// list puts four files of its own into inst\. Without an incremental list
// (nullptr) the file has no incremental section.
std::string ini_text(const char* incremental_list) {
    // With nullptr the text has no [files to copy before begin test ikov] header at all; an empty
    // list "" still writes the header, followed by a blank line.
    const std::string incremental =
        incremental_list == nullptr
            ? ""
            : std::string("[files to copy before begin test ikov]\n") + incremental_list + "\n";
    return "[call parameter]\n-all\n"
           "[path velk engine]\nengine\n"
           "[files to copy before begin test mono]\n"
           "upd\\kov.dat->inst\\kov.dat\nupd\\ravlo.dat->inst\\ravlo.dat\n\n" +
           incremental +
           "[pathes to scan]\nscan1\n\n"
           "[save logfile to]\nlogs\n"
           "[save false positives to]\nfp\n"
           "[server ip]\n127.0.0.1\n"
           "[server port]\n4711\n"
           "[korvex path]\nkorvex\n"
           "[scanner name]\nkorvex.exe\n";
}

// Four pairs: the kov.dat definitions plus i1 to i3, giving a later full update four destinations
// to delete.
constexpr char INCREMENTAL[] = "inc\\kov.dat->inst\\kov.dat\ninc\\i1.dat->inst\\i1.dat\n"
                               "inc\\i2.dat->inst\\i2.dat\ninc\\i3.dat->inst\\i3.dat\n";

class UpdateTasks : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // use_utc keeps the compiling date, expected as 2010-05-06 07:08:09 in every reply,
        // independent of the machine's time zone.
        tq_test::use_utc();
        error_msg_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf2_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        to_recv_ = std::make_unique<TQ_TASKT>();
        settings_ = std::make_unique<ini_data>();
        // ctx_ only points into buffers owned by the unique_ptr members, which live as long as the
        // fixture.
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
        for (const char* f :
             {"inc/i1.dat", "inc/i2.dat", "inc/i3.dat", "inc/i4.dat", "inc/i5.dat"}) {
            write_file(f, f);
        }
        // Both kov.dat files get the same time, so full and incremental replies show the same
        // compiling_date.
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
        // Every code other than 1111 goes to the definitions handler, which acts differently for
        // 1102 and 1103.
        tq_handler_result result = std::string(code) == "1111"
                                       ? tq_handle_engine_update(&ctx_)
                                       : tq_handle_definitions_update(&ctx_);
        // A reply is expected for every call, failures included; the text returned is buf as the
        // handler left it.
        EXPECT_EQ(result, TQ_HANDLER_REPLY);
        return buf_.get();
    }
    // The success reply: status 002, both versions, the fixed compiling date and the IP, closed by
    // a blank line.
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
    // The incremental update sets the flag to 1 and copies its four files into inst\.
    EXPECT_EQ(handle("1103"), versions("1103", "7.10.2.1", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 1);
    for (const char* f : {"inst/i1.dat", "inst/i2.dat", "inst/i3.dat"}) {
        EXPECT_TRUE(fs::exists(f)) << f;
    }
    // The full update that follows deletes inst\kov.dat and i1 to i3, then copies the full set
    // back, so inst/kov.dat matches upd/kov.dat again.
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

// Log entries that contain text, without their time stamps.
std::vector<std::string> log_entries_with(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : tq_test::read_lines("log.txt")) {
        // Lines without " : " are skipped; what is kept starts three characters past the
        // separator.
        const std::size_t stamp_end = line.find(" : ");
        if (line.find(text) != std::string::npos && stamp_end != std::string::npos) {
            found.push_back(line.substr(stamp_end + 3));
        }
    }
    return found;
}

// A full update after an incremental one deletes the destinations that the
// incremental read itself listed (at most four), never a leftover entry of
// the full list nor an empty path; a destination already gone counts as
// deleted. Whatever the incremental list held, the full update then passes
// and brings the whole full set into place.
TEST_F(UpdateTasks, FullUpdateDeletesWhatTheLastIncrementalListListed) {
    const std::string refused = "code:1103\nstatus:006\nfp_or_error:error copying files\n\n";
    const std::string incremental_ok = versions("1103", "7.10.2.1", "8.2.4.10");
    struct Case {
        const char* name;
        const char* list;             // nullptr: no incremental section
        std::string reply;            // to the incremental update
        std::vector<std::string> log; // lines of the incremental update beyond the read's
        const char* remove_before;    // a destination removed before the full update
        std::vector<std::string> full_update_log;
        std::vector<const char*> kept = {}; // incremental files the full update leaves
    };
    // When the list breaks off after two pairs the reply is refused, yet both pairs are recorded,
    // so the full update deletes inst\kov.dat and finds inst\i1.dat already gone; with an empty or
    // missing list no destination is recorded and nothing is deleted.
    const Case cases[] = {
        {"one pair, the shape of the shipped example (the full list has two)",
         "inc\\kov.dat->inst\\kov.dat\n",
         incremental_ok,
         {},
         nullptr,
         {"client: full update: deleted inst\\kov.dat"}},
        {"four pairs",
         INCREMENTAL,
         incremental_ok,
         {},
         nullptr,
         {"client: full update: deleted inst\\kov.dat", "client: full update: deleted inst\\i1.dat",
          "client: full update: deleted inst\\i2.dat",
          "client: full update: deleted inst\\i3.dat"}},
        {"four pairs, one of them already gone",
         INCREMENTAL,
         incremental_ok,
         {},
         "inst/i2.dat",
         {"client: full update: deleted inst\\kov.dat", "client: full update: deleted inst\\i1.dat",
          "client: full update: inst\\i2.dat is already gone",
          "client: full update: deleted inst\\i3.dat"}},
        {"six pairs: the first four go",
         "inc\\kov.dat->inst\\kov.dat\ninc\\i1.dat->inst\\i1.dat\ninc\\i2.dat->inst\\i2.dat\n"
         "inc\\i3.dat->inst\\i3.dat\ninc\\i4.dat->inst\\i4.dat\ninc\\i5.dat->inst\\i5.dat\n",
         incremental_ok,
         {"client: incremental update: the list holds 6 files; a full update deletes only the "
          "first 4"},
         nullptr,
         {"client: full update: deleted inst\\kov.dat", "client: full update: deleted inst\\i1.dat",
          "client: full update: deleted inst\\i2.dat", "client: full update: deleted inst\\i3.dat",
          // Two long lines, each split in two: no comma is missing.
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
          "client: full update: left in place: inst\\i4.dat (pair 5 of the incremental list; only "
          "the first 4 are deleted)",
          "client: full update: left in place: inst\\i5.dat (pair 6 of the incremental list; only "
          "the first 4 are deleted)"},
         {"inst/i4.dat", "inst/i5.dat"}},
        {"empty list",
         "",
         refused,
         {"client: incremental update: [files to copy before begin test ikov] lists no files, "
          "nothing was copied"},
         nullptr,
         {}},
        {"no incremental list", nullptr, refused, {}, nullptr, {}},
        {"list that breaks off after two pairs: nothing copied",
         "inc\\kov.dat->inst\\kov.dat\ninc\\i1.dat->inst\\i1.dat\nno arrow\n",
         refused,
         {},
         nullptr,
         {"client: full update: deleted inst\\kov.dat",
          "client: full update: inst\\i1.dat is already gone"}},
        {"pair without a destination",
         "inc\\kov.dat->inst\\kov.dat\ninc\\i1.dat->   \ninc\\i2.dat->inst\\i2.dat\n",
         refused,
         {},
         nullptr,
         {"client: full update: deleted inst\\kov.dat",
          "client: full update: pair 2 of the incremental list names no destination, nothing to "
          "delete",
          "client: full update: deleted inst\\i2.dat"}},
    };
    // Each case restarts from a known state: zeroed settings with the IP restored, flag 0, an
    // empty inst\, and a full update with the four-pair list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(settings_.get(), 0, sizeof(ini_data));
        tq_copy_text(settings_->ip_address, tq_size(settings_->ip_address), "10.0.0.5B");
        ctx_.last_update_incremental = 0;
        fs::remove_all("inst");
        fs::create_directories("inst");
        write_file("client_windows.ini", ini_text(INCREMENTAL));
        ASSERT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10")) << "as at start-up";
        // Removing the log leaves only lines from this case's incremental and full updates for the
        // checks below.
        fs::remove("log.txt");

        write_file("client_windows.ini", ini_text(c.list));
        EXPECT_EQ(handle("1103"), c.reply);
        EXPECT_EQ(log_entries_with("client: incremental update: "), c.log);
        if (c.remove_before != nullptr) {
            fs::remove(c.remove_before);
        }
        EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
        EXPECT_EQ(log_entries_with("client: full update: "), c.full_update_log);
        // No DeleteFile error line may appear: a missing destination is logged as already gone
        // instead of failing.
        EXPECT_EQ(log_entries_with("DeleteFile("), std::vector<std::string>{});
        EXPECT_EQ(ctx_.last_update_incremental, 0);
        EXPECT_EQ(tq_test::read_file("inst/kov.dat"), tq_test::read_file("upd/kov.dat"));
        EXPECT_EQ(tq_test::read_file("inst/ravlo.dat"), tq_test::read_file("upd/ravlo.dat"));
        for (const char* f : c.kept) {
            EXPECT_TRUE(fs::exists(f)) << f;
        }

        // A second full update deletes nothing.
        EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
        // The count stays the same because the first full update cleared the flag, so the second
        // deletes nothing.
        EXPECT_EQ(log_entries_with("client: full update: ").size(), c.full_update_log.size());
    }
}

TEST_F(UpdateTasks, FailedDeletionStopsTheFullUpdateUntilItSucceeds) {
    handle("1102");
    handle("1103");
    // Something that cannot be deleted as a file, for root as well: a folder
    // in place of the incremental file (an access error on Windows).
    fs::remove("inst/i2.dat");
    // With a folder at inst/i2.dat the deletion fails with 5 on Windows and 21 elsewhere, and that
    // number appears in the reply.
    fs::create_directories("inst/i2.dat/inside");
#ifdef _WIN32
    const int cannot_delete = 5;
#else
    const int cannot_delete = 21;
#endif
    const std::string failed = "code:1102\nstatus:006\nfp_or_error:deleting: inst\\i2.dat, ret: " +
                               std::to_string(cannot_delete) + "\n\n";
    EXPECT_EQ(handle("1102"), failed);
    EXPECT_EQ(ctx_.last_update_incremental, 1);
    // The other three files are deleted even though i2.dat failed, so deletion goes on past a
    // failure while the update stops before the read.
    for (const char* f : {"inst/kov.dat", "inst/i1.dat", "inst/i3.dat"}) {
        EXPECT_FALSE(fs::exists(f)) << f << " was still deleted";
    }
    EXPECT_STREQ(settings_->kov_version, "7.10.2.1") << "nothing was read";
    EXPECT_FALSE(fs::exists("inst/ravlo.dat.tqtmp"));
    EXPECT_EQ(tq_test::count_log_lines_containing("tq_delete_file(): DeleteFile(inst\\i2.dat)"),
              1u);

    // Each later full update tries again; the others count as deleted now.
    EXPECT_EQ(handle("1102"), failed);
    // On the retry, inst\i1.dat no longer exists and is logged as already gone rather than
    // failing.
    EXPECT_EQ(
        tq_test::count_log_lines_containing("client: full update: inst\\i1.dat is already gone"),
        1u);
    EXPECT_EQ(ctx_.last_update_incremental, 1);

    // Once the folder is gone every deletion passes, the flag is cleared and the full set is
    // copied.
    fs::remove_all("inst/i2.dat");
    EXPECT_EQ(handle("1102"), versions("1102", "7.10.1.23", "8.2.4.10"));
    EXPECT_EQ(ctx_.last_update_incremental, 0);
    EXPECT_EQ(tq_test::read_file("inst/kov.dat"), tq_test::read_file("upd/kov.dat"));
}

TEST_F(UpdateTasks, FailedReadsAnswerErrorCopyingFiles) {
    // Without inc/i3.dat the copy of the third pair fails; the flag is still set to 1.
    fs::remove("inc/i3.dat");
    EXPECT_EQ(handle("1103"), "code:1103\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_EQ(ctx_.last_update_incremental, 1) << "set whatever the outcome";
    EXPECT_EQ(tq_test::count_log_lines_containing(
                  " : copy_new_files(): tq_copy_file(): returned an error"),
              1u);

    // With the flag set, these three files give the deletion something to succeed on; removing
    // upd/ravlo.dat then makes the copy fail after it, and the flag is already 0.
    write_file("inst/i1.dat", "x");
    write_file("inst/i2.dat", "x");
    write_file("inst/i3.dat", "x");
    fs::remove("upd/ravlo.dat");
    EXPECT_EQ(handle("1102"), "code:1102\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_EQ(ctx_.last_update_incremental, 0) << "the read was reached";
}

TEST_F(UpdateTasks, EngineUpdateCopiesTheNamedEngineFolderAndRestoresThePath) {
    // fp_or_error "new|-p1 -p2 -p3 -p4": the part before the bar names a folder under the engine
    // path, from whose windows folder ravlo.dat is copied into inst\, and the part after becomes
    // velk_params; velk_engine_path reads "engine\" before and after.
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
    // A missing folder fails the copy, yet the parameters were already stored.
    EXPECT_EQ(handle("1111", "absent|-p1 -p2 -p3 -p4"),
              "code:1111\nstatus:006\nfp_or_error:error copy velk files\n\n");
    EXPECT_STREQ(settings_->velk_engine_path, "engine\\");
    EXPECT_STREQ(settings_->velk_params, "-p1 -p2 -p3 -p4");
}

struct RefusedCase {
    const char* text;
    // nullptr means velk_params must still hold "old parameters" after the call.
    const char* params_after; // nullptr: unchanged
};

TEST_F(UpdateTasks, EngineUpdateRefusesIncompleteOrEscapingInformation) {
    handle("1102");
    // Both engine/windows and windows hold a ravlo.dat, so an escaping folder part that was not
    // refused would change inst/ravlo.dat and the engine version.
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
        // Without a bar, or with an unsafe folder part, velk_params stays as it was; with a safe
        // folder part the parameters are stored before the length check refuses them, e.g. "new|"
        // leaves velk_params empty.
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
    // Relative folders pass, including "", "." and names with dots inside; a leading slash or
    // backslash, any colon, and a component such as "..", "...", ".. " or ". ." fail.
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
