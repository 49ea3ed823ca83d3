// The scan worker running real scanner processes (the stand-in from tools/).
#include "client/scan_worker.h"

#include "client/client_context.h"
#include "util/tq_format.h"

#include "scan_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tq_test::fake_scanner_calls;

namespace {

using Args = std::vector<std::string>;

// Each test gets a temporary working directory holding the fake scanner at scanner/tqscan.exe, a
// logs folder and five folders samples/set1 to set5. The job's settings name them with trailing
// backslashes.
class ScanSeries : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tq_test::install_fake_scanner(dir_ / "scanner" / "tqscan.exe");
        fs::create_directories(dir_ / "logs");
        job_ = std::make_unique<all_info>();
        ini_data& s = job_->settings;
        tq_copy_text(s.korvex_path, tq_size(s.korvex_path), "scanner\\");
        tq_copy_text(s.scanner_name, tq_size(s.scanner_name), "tqscan.exe");
        tq_copy_text(s.korvex_command, tq_size(s.korvex_command), "-x");
        tq_copy_text(s.log_path, tq_size(s.log_path), "logs\\");
        tq_copy_text(s.ip_address, tq_size(s.ip_address), "10.0.0.5");
        tq_copy_text(s.engine_version, tq_size(s.engine_version), "8.2.4.10");
        // The scan paths are written with backslashes, while normal_call and the other expected
        // arguments use forward slashes for the same paths.
        for (int i = 0; i < 5; ++i) {
            std::string path = "samples\\set" + std::to_string(i + 1) + "\\";
            tq_copy_text(s.scan_paths[i], TQ_PATH_SIZE, path.c_str());
            fs::create_directories(dir_ / "samples" / ("set" + std::to_string(i + 1)));
        }
        job_->ret = -1; // as the start handler leaves it
    }
    void TearDown() override {
        tq_test::abort_fake_scanners();
        TempDirTest::TearDown();
    }

    // The worker stops at the first empty scan path, so emptying paths n and above leaves exactly
    // n in use.
    void keep_scan_paths(int n) {
        for (int i = n; i < static_cast<int>(TQ_MAX_SCAN_PATHS); ++i) {
            job_->settings.scan_paths[i][0] = '\0';
        }
    }
    void use_velk(const char* params) {
        tq_copy_text(job_->settings.velk_params, tq_size(job_->settings.velk_params), params);
    }
    // Runs the worker to its end on a thread of its own, as the client does.
    void run_worker(char number_tests) {
        // number_tests is a single digit character. The worker thread is joined before the test
        // reads the calls, ret or the mutexes.
        job_->task.number_tests[0] = number_tests;
        std::thread worker([this] { start_tqcmd(job_.get()); });
        worker.join();
    }

    tq_test::ScanMutexes mutexes_;
    std::unique_ptr<all_info> job_;
};

// These are the arguments the fake scanner records for one normal-form run, e.g. run 1 on
// samples/set2/ gives tqscan -x -ra -rflogs/10.0.0.5.txt samples/set2/. Run 0 passes -ro and later
// runs pass -ra, and all runs write one report named after ip_address.
Args normal_call(int run, const std::string& path) {
    return {"tqscan", "-x", run == 0 ? "-ro" : "-ra", "-rflogs/10.0.0.5.txt", path};
}

TEST_F(ScanSeries, ThreeOfFivePathsInTheNormalForm) {
    // The count '3' limits the series to the first three of the five scan paths.
    run_worker('3');
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], normal_call(0, "samples/set1/"));
    EXPECT_EQ(calls[1], normal_call(1, "samples/set2/"));
    EXPECT_EQ(calls[2], normal_call(2, "samples/set3/"));
    EXPECT_EQ(job_->ret, 0);
    // One report for the scan: started on run 0, appended to afterwards;
    // the scanner heads each run's part with the folder it scanned.
    std::vector<std::string> heads;
    for (const std::string& line : tq_test::read_lines("logs/10.0.0.5.txt")) {
        if (line.rfind("# tqscan report: ", 0) == 0) {
            // As the scanner was given it: backslashes on Windows.
            std::string head = line.substr(17);
            std::replace(head.begin(), head.end(), '\\', '/');
            heads.push_back(head);
        }
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"samples/set1/", "samples/set2/", "samples/set3/"}));
    // Every command line is in the log, exactly once.
    for (const char* line : {"scanner\\tqscan.exe -x  -ro -rflogs\\10.0.0.5.txt samples\\set1\\",
                             "scanner\\tqscan.exe -x  -ra -rflogs\\10.0.0.5.txt samples\\set2\\",
                             "scanner\\tqscan.exe -x  -ra -rflogs\\10.0.0.5.txt samples\\set3\\"}) {
        EXPECT_EQ(tq_test::count_log_lines_containing(std::string(" : ") + line), 1u) << line;
    }
    // The mutex is free again.
    ASSERT_EQ(pthread_mutex_trylock(&mut_tqcmd), 0);
    pthread_mutex_unlock(&mut_tqcmd);
}

TEST_F(ScanSeries, SeriesEndsAtTheFirstEmptyScanPath) {
    keep_scan_paths(2);
    // With a count of '9' only the two non-empty paths run, because the empty third path ends the
    // series first.
    run_worker('9');
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], normal_call(1, "samples/set2/"));
}

TEST_F(ScanSeries, NoRunWithoutADigitCount) {
    // '0' and the non-digits 'x' and ' ' each start no scan and leave ret at -1, yet mut_tqcmd is
    // still released.
    for (char count : {'0', 'x', ' '}) {
        job_->ret = -1;
        run_worker(count);
        EXPECT_TRUE(fake_scanner_calls().empty()) << count;
        EXPECT_EQ(job_->ret, -1) << count;
        ASSERT_EQ(pthread_mutex_trylock(&mut_tqcmd), 0) << count;
        pthread_mutex_unlock(&mut_tqcmd);
    }
}

struct ExitCase {
    const char* name;
    const char* control; // exit codes of the consecutive runs
    char number_tests;
    std::size_t calls;
    int ret;
    int min_ms; // the busy pauses the series must have waited
};

TEST_F(ScanSeries, ExitCodesDecideWhetherTheSeriesGoesOn) {
    // In the second case run 0 exits 205 and is re-run after at least 1000 ms. The re-run exits
    // 199, so run 1 follows, and its 210 ends the series: 3 calls, ret 210. ret always holds the
    // last run's exit code.
    std::vector<ExitCase> cases = {
        {"205 then 0: one re-run", "205\n0\n0\n", '2', 3, 0, 1000},
        {"205 then 199 then 210", "205\n199\n210\n0\n", '3', 3, 210, 1000},
        {"210 ends the series", "210\n0\n0\n", '3', 1, 210, 0},
        {"200 ends the series", "200\n0\n", '2', 1, 200, 0},
        {"255 ends the series", "255\n0\n", '2', 1, 255, 0},
        {"199 goes on", "199\n199\n199\n", '3', 3, 199, 0},
        {"1 goes on", "1\n0\n", '2', 2, 0, 0},
#ifdef _WIN32
        // Exit codes beyond one byte and below zero exist on Windows only;
        // a POSIX process reports 8 bits.
        {"256 goes on", "256\n256\n256\n", '3', 3, 256, 0},
        {"negative ends the series", "-5\n0\n", '2', 1, -5, 0},
#endif
    };
    for (const auto& c : cases) {
        // The call record is removed so that each case counts only its own calls.
        fs::remove("fake_scanner_calls.txt");
        tq_test::write_file("fake_scanner_control.txt", c.control);
        job_->ret = -1;
        auto begin = std::chrono::steady_clock::now();
        run_worker(c.number_tests);
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(fake_scanner_calls().size(), c.calls) << c.name;
        EXPECT_EQ(job_->ret, c.ret) << c.name;
        // Each busy exit 205 costs a pause of at least 1000 ms before the re-run, so min_ms is
        // 1000 per 205 in control.
        EXPECT_GE(took, std::chrono::milliseconds(c.min_ms)) << c.name;
    }
}

TEST_F(ScanSeries, BusyLineIsRunSixTimesInAllThenTheSeriesEnds) {
    // The run and five re-runs all exit 205, and the seventh control line is never read. The
    // series ends with ret 205 without starting run 1, and the five pauses add up to at least 5000
    // ms.
    tq_test::write_file("fake_scanner_control.txt", "205\n205\n205\n205\n205\n205\n0\n");
    auto begin = std::chrono::steady_clock::now();
    run_worker('2');
    auto took = std::chrono::steady_clock::now() - begin;
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 6u);
    for (const auto& call : calls) {
        EXPECT_EQ(call, normal_call(0, "samples/set1/"));
    }
    EXPECT_EQ(job_->ret, 205);
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    // Re-runs are neither logged nor printed: the line is logged once.
    EXPECT_EQ(tq_test::count_log_lines_containing("samples\\set1\\"), 1u);
}

#ifndef _WIN32
TEST_F(ScanSeries, ScannerKilledBySignalEndsTheSeriesWithANegativeCode) {
    // A POSIX process that dies of a signal reports it as a negative code;
    // the velk form starts the program directly, so the signal shows.
    use_velk("-pa -pb -pc");
    // The script named tqcmd kills itself with SIGKILL, signal 9, so ret becomes -9 and the series
    // of three ends after this one run. Its command line is still logged once.
    tq_test::write_file("tqcmd", "#!/bin/sh\nkill -KILL $$\n");
    fs::permissions("tqcmd", fs::perms::owner_all, fs::perm_options::add);
    run_worker('3');
    EXPECT_EQ(job_->ret, -9);
    EXPECT_EQ(tq_test::count_log_lines_containing("tqcmd -ansilog"), 1u);
}
#endif

TEST_F(ScanSeries, StopInProgressEndsTheSeriesAfterTheRunningScan) {
    // A locked mut_stop_tqcmd is what the worker treats as a stop in progress. The running scan
    // finishes, then the series ends after one call.
    ASSERT_EQ(pthread_mutex_lock(&mut_stop_tqcmd), 0);
    run_worker('3');
    pthread_mutex_unlock(&mut_stop_tqcmd);
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], normal_call(0, "samples/set1/"));
}

// In the velk form, tqcmd gets -ansilog, then the velk parameters split at spaces, -ro or -ra, a
// report under logs/<engine_version>/, and a velk log beside the scan folder named
// zove2_clean_<engine_version>_<run+1>.txt. Before run 0 only, old zove2_clean_ files directly in
// that folder are deleted; other names and deeper folders are kept.
TEST_F(ScanSeries, VelkFormStartsTqcmdAndDeletesOldRunLogsBeforeRunZeroOnly) {
    tq_test::install_fake_scanner(dir_ / "tqcmd.exe");
    use_velk("-pa -pb -pc");
    tq_test::write_file("samples/zove2_clean_7.0_1.txt", "old");
    tq_test::write_file("samples/zove2_clean_7.0_3.txt", "old");
    tq_test::write_file("samples/heur2_other.txt", "not ours");
    tq_test::write_file("samples/set1/zove2_clean_7.0_1.txt", "deeper");
    run_worker('2');
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Args{"tqcmd", "-ansilog", "-pa", "-pb", "-pc", "-ro",
                              "-rflogs/8.2.4.10/10.0.0.5.txt",
                              "-velklog=samples/zove2_clean_8.2.4.10_1.txt", "samples/set1/"}));
    EXPECT_EQ(calls[1], (Args{"tqcmd", "-ansilog", "-pa", "-pb", "-pc", "-ra",
                              "-rflogs/8.2.4.10/10.0.0.5.txt",
                              "-velklog=samples/zove2_clean_8.2.4.10_2.txt", "samples/set2/"}));
    EXPECT_FALSE(fs::exists("samples/zove2_clean_7.0_1.txt"));
    EXPECT_FALSE(fs::exists("samples/zove2_clean_7.0_3.txt"));
    EXPECT_TRUE(fs::exists("samples/heur2_other.txt"));
    EXPECT_TRUE(fs::exists("samples/set1/zove2_clean_7.0_1.txt"));
    // Run 1 did not delete the log of run 0.
    EXPECT_TRUE(fs::exists("samples/zove2_clean_8.2.4.10_1.txt"));
    EXPECT_TRUE(fs::exists("samples/zove2_clean_8.2.4.10_2.txt"));
    EXPECT_EQ(tq_test::count_log_lines_containing(
                  " : tqcmd -ansilog -pa -pb -pc -ro -rflogs\\8.2.4.10\\10.0.0.5.txt "
                  "-velklog=samples\\zove2_clean_8.2.4.10_1.txt samples\\set1\\"),
              1u);
}

// Shell metacharacters in velk_params must arrive as plain arguments split only at spaces, and no
// pwned file may appear.
TEST_F(ScanSeries, VelkParametersNeverReachACommandInterpreter) {
    tq_test::install_fake_scanner(dir_ / "tqcmd.exe");
    use_velk("-p & echo x>pwned1 ; echo x >pwned2 | $(echo x >pwned3) `echo x >pwned4`");
    run_worker('1');
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Args{"tqcmd",
                              "-ansilog",
                              "-p",
                              "&",
                              "echo",
                              "x>pwned1",
                              ";",
                              "echo",
                              "x",
                              ">pwned2",
                              "|",
                              "$(echo",
                              "x",
                              ">pwned3)",
                              "`echo",
                              "x",
                              ">pwned4`",
                              "-ro",
                              "-rflogs/8.2.4.10/10.0.0.5.txt",
                              "-velklog=samples/zove2_clean_8.2.4.10_1.txt",
                              "samples/set1/"}));
    for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4"}) {
        EXPECT_FALSE(fs::exists(name)) << name;
    }
}

TEST_F(ScanSeries, VelkProgramThatCannotStartEndsTheSeries) {
    use_velk("-pa -pb -pc"); // no tqcmd anywhere
    run_worker('3');
    // When tqcmd cannot start, ret is negative and no call is recorded, yet the command line is
    // still logged once.
    EXPECT_LT(job_->ret, 0);
    EXPECT_TRUE(fake_scanner_calls().empty());
    EXPECT_EQ(tq_test::count_log_lines_containing("tqcmd -ansilog"), 1u);
}

TEST_F(ScanSeries, FirstScanPathWithoutParentIsReportedOnEveryRun) {
    tq_test::install_fake_scanner(dir_ / "tqcmd.exe");
    use_velk("-pa");
    // Two paths are kept, and the first is a folder with no parent, so the separator failure is
    // logged on each of the two runs. Both velk logs still come out as
    // samples/zove2_clean_<version>_<run+1>.txt.
    tq_copy_text(job_->settings.scan_paths[0], TQ_PATH_SIZE, "samples\\");
    keep_scan_paths(2);
    run_worker('2');
    EXPECT_EQ(tq_test::count_log_lines_containing(
                  "start_tqcmd() thread, unable to create zove2 log path, SEPARATOR in samples "
                  "not found"),
              2u);
    auto calls = fake_scanner_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][5], "-velklog=samples/zove2_clean_8.2.4.10_1.txt");
    EXPECT_EQ(calls[1][5], "-velklog=samples/zove2_clean_8.2.4.10_2.txt");
}

} // namespace
