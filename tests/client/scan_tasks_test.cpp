/*
 * Drives the client's scan task handlers (status, start, stop and collect) through one
 * tq_client_context whose buffers, received task, settings and job record the fixture owns, and
 * compares each reply with an exact expected string. A test fills to_recv_ with receive(), calls
 * one handler, and reads the reply back from buf_. To fake a scan in progress, a test has
 * HeldElsewhere hold mut_tqcmd from another thread. Start tests launch a real detached worker and
 * must wait until it releases mut_tqcmd. TearDown aborts any scanner program and waits for the
 * worker, so no thread touches the fixture's records after they are freed.
 */
#include "client/scan_tasks.h"

#include "client/scan_worker.h"
#include "util/tq_format.h"

#include "scan_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The job record byte for byte, padding included: a refused start must leave
// every byte alone. (A copy of the record need not copy its padding.)
std::string bytes_of(const all_info& job) {
    // The bytes are copied into a std::string, so a snapshot taken before a call does not change
    // when the job is written later.
    return std::string(reinterpret_cast<const char*>(&job), sizeof job);
}

// Holds a mutex from another thread, as a running scan worker holds
// mut_tqcmd, until the object goes.
class HeldElsewhere {
  public:
    // The constructor returns only after the other thread has locked the mutex, so code that runs
    // right after construction sees it held. It stays held until the destructor fulfils release_.
    explicit HeldElsewhere(pthread_mutex_t* mutex) {
        std::promise<void> locked;
        auto is_locked = locked.get_future();
        // release_'s future is taken in the capture, so the promise itself stays with the object
        // and the destructor can fulfil it.
        thread_ = std::thread([mutex, &locked, release = release_.get_future()] {
            pthread_mutex_lock(mutex);
            locked.set_value();
            release.wait();
            pthread_mutex_unlock(mutex);
        });
        is_locked.wait();
    }
    // Fulfilling release_ lets the thread unlock, and join waits for that unlock, so the mutex is
    // free once the object is gone.
    ~HeldElsewhere() {
        release_.set_value();
        thread_.join();
    }

  private:
    // Declared before thread_, so it is already constructed when the constructor's lambda takes
    // its future.
    std::promise<void> release_;
    std::thread thread_;
};

// Runs each test in a temporary directory given by TempDirTest. Its buffers hold TQ_TEXT_SIZE
// bytes each and its records start zero-initialised, and all of them are wired into ctx_.
class ScanTasks : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // make_unique value-initialises, so every buffer starts as an empty string and every
        // record starts zeroed.
        error_msg_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        buf2_ = std::make_unique<char[]>(TQ_TEXT_SIZE);
        to_recv_ = std::make_unique<TQ_TASKT>();
        settings_ = std::make_unique<ini_data>();
        job_ = std::make_unique<all_info>();
        pthread_attr_init(&attr_);
        // A detached thread cannot be joined, so the tests learn that a worker has ended only from
        // mut_tqcmd and tq_scan_worker_pending.
        pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
        ctx_.error_msg = error_msg_.get();
        ctx_.buf = buf_.get();
        ctx_.buf2 = buf2_.get();
        ctx_.to_recv = to_recv_.get();
        ctx_.settings = settings_.get();
        ctx_.job = job_.get();
        ctx_.attr = &attr_;

        // Paths are given with backslashes, as the client receives them. The logs and fp folders
        // are created so that a scan log and a collected copy have a place to go.
        ini_data& s = *settings_;
        tq_copy_text(s.korvex_path, tq_size(s.korvex_path), "scanner\\");
        tq_copy_text(s.scanner_name, tq_size(s.scanner_name), "tqscan_tasks.exe");
        tq_copy_text(s.log_path, tq_size(s.log_path), "logs\\");
        tq_copy_text(s.fp_path, tq_size(s.fp_path), "fp\\2010.05.06_07.08.09\\");
        tq_copy_text(s.ip_address, tq_size(s.ip_address), "10.0.0.5B");
        tq_copy_text(s.scan_paths[0], TQ_PATH_SIZE, "samples\\set1\\");
        tq_copy_text(s.scan_paths[1], TQ_PATH_SIZE, "samples\\set2\\");
        tq_copy_text(s.scan_paths[2], TQ_PATH_SIZE, "samples\\set3\\");
        fs::create_directories("logs");
        fs::create_directories("fp/2010.05.06_07.08.09");
    }
    void TearDown() override {
        // The abort comes first, so a scanner left running, for example after a failed assertion,
        // ends and lets the worker release mut_tqcmd within the wait.
        tq_test::abort_fake_scanners();
        // No worker may outlive the test's mutexes and records.
        EXPECT_TRUE(tq_test::wait_worker_ended(60000));
        pthread_attr_destroy(&attr_);
        TempDirTest::TearDown();
    }

    // Rebuilds the received task from zero on each call, so no field of an earlier task carries
    // over. status is always "001", and number_tests is a single character, '\0' unless given.
    void receive(const char* code, char number_tests = '\0', const char* fp_or_error = "") {
        *to_recv_ = TQ_TASKT{};
        tq_copy_text(to_recv_->code, tq_size(to_recv_->code), code);
        tq_copy_text(to_recv_->status, tq_size(to_recv_->status), "001");
        to_recv_->number_tests[0] = number_tests;
        tq_copy_text(to_recv_->fp_or_error, tq_size(to_recv_->fp_or_error), fp_or_error);
    }
    // The handlers leave their reply in buf_ as a NUL-terminated string.
    std::string reply() const { return buf_.get(); }

    // Declared first, so the mutexes are created before every other member and destroyed after all
    // of them, including after TearDown's wait.
    tq_test::ScanMutexes mutexes_;
    std::unique_ptr<char[]> error_msg_, buf_, buf2_;
    std::unique_ptr<TQ_TASKT> to_recv_;
    std::unique_ptr<ini_data> settings_;
    std::unique_ptr<all_info> job_;
    pthread_attr_t attr_;
    tq_client_context ctx_;
};

// An exit code stored in job_->ret, paired with the exact reply it must produce.
struct StatusCase {
    int ret;
    const char* reply;
};

TEST_F(ScanTasks, StatusOfAnEndedScanFollowsItsExitCode) {
    // The cases bracket each boundary. 199 and 256 lie just outside 200..255 and still read as
    // ended (004). 200 and 255 are the ends of the failing range (006 with the code). -1 means
    // running (002). Every other negative value, down to INT_MIN, is reported as a crash.
    const StatusCase cases[] = {
        {0, "code:1106\nstatus:004\n\n"},
        {1, "code:1106\nstatus:004\n\n"},
        {199, "code:1106\nstatus:004\n\n"},
        {256, "code:1106\nstatus:004\n\n"},
        {INT_MAX, "code:1106\nstatus:004\n\n"},
        {200, "code:1106\nstatus:006\nfp_or_error:scanner returned: 200\n\n"},
        {205, "code:1106\nstatus:006\nfp_or_error:scanner returned: 205\n\n"},
        {210, "code:1106\nstatus:006\nfp_or_error:scanner returned: 210\n\n"},
        {255, "code:1106\nstatus:006\nfp_or_error:scanner returned: 255\n\n"},
        // -1: started, no result yet.
        {-1, "code:1106\nstatus:002\n\n"},
        {-2, "code:1106\nstatus:006\nfp_or_error:scanner crashed: -2\n\n"},
        {-9, "code:1106\nstatus:006\nfp_or_error:scanner crashed: -9\n\n"},
        {INT_MIN, "code:1106\nstatus:006\nfp_or_error:scanner crashed: -2147483648\n\n"},
    };
    for (const auto& c : cases) {
        job_->ret = c.ret;
        receive("1106");
        // Each case rewrites both job_->ret and the received task, so the cases do not depend on
        // one another.
        ASSERT_EQ(tq_handle_scan_status(&ctx_), TQ_HANDLER_REPLY) << c.ret;
        EXPECT_EQ(reply(), c.reply) << c.ret;
        EXPECT_EQ(job_->ret, c.ret) << "a status task only reads";
    }
}

TEST_F(ScanTasks, StatusWhileAScanRunsIsAlwaysRunning) {
    job_->ret = 210;
    // With mut_tqcmd held elsewhere, the handler answers 002 even though ret is 210, which on its
    // own would give 006.
    HeldElsewhere worker(&mut_tqcmd);
    receive("1106");
    ASSERT_EQ(tq_handle_scan_status(&ctx_), TQ_HANDLER_REPLY);
    EXPECT_EQ(reply(), "code:1106\nstatus:002\n\n");
}

TEST_F(ScanTasks, StartCopiesTheTaskAndTheSettingsAndStartsAWorker) {
    // 1112 starts a scan just as 1104 does, and its reply also carries code 1104.
    for (const char* code : {"1104", "1112"}) {
        receive(code, '0'); // no run: the worker ends at once
        // Set to 0 first, so the -1 checked below must have been written by the start or its
        // worker.
        job_->ret = 0;
        ASSERT_EQ(tq_handle_start_scan(&ctx_), TQ_HANDLER_REPLY) << code;
        EXPECT_EQ(reply(), "code:1104\nstatus:002\n\n") << code;
        ASSERT_TRUE(tq_test::wait_worker_ended(10000));
        // memcmp compares whole records: the job holds byte copies of the settings and of the
        // received task as they were at the start.
        EXPECT_EQ(std::memcmp(&job_->settings, settings_.get(), sizeof(ini_data)), 0);
        EXPECT_EQ(std::memcmp(&job_->task, to_recv_.get(), sizeof(TQ_TASKT)), 0);
        // A worker that made no run cannot be told from one not yet begun.
        EXPECT_EQ(job_->ret, -1);
        // With ret left at -1, the status answers 002 although the worker has already ended.
        receive("1106");
        tq_handle_scan_status(&ctx_);
        EXPECT_EQ(reply(), "code:1106\nstatus:002\n\n");
    }
}

TEST_F(ScanTasks, ScanStartedByTheHandlerRunsFromItsOwnCopyOfTheSettings) {
    tq_test::install_fake_scanner(dir_ / "scanner" / "tqscan_tasks.exe");
    tq_test::write_file("fake_scanner_control.txt", "0 500\n0\n");
    receive("1104", '2');
    ASSERT_EQ(tq_handle_start_scan(&ctx_), TQ_HANDLER_REPLY);
    EXPECT_EQ(reply(), "code:1104\nstatus:002\n\n");
    // Changes to the settings after the start do not reach the scan.
    tq_copy_text(settings_->scan_paths[1], TQ_PATH_SIZE, "elsewhere\\");
    tq_copy_text(settings_->ip_address, tq_size(settings_->ip_address), "10.9.9.9");
    ASSERT_TRUE(tq_test::wait_worker_ended(30000));
    auto calls = tq_test::fake_scanner_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"tqscan_tasks", "-ra", "-rflogs/10.0.0.5B.txt",
                                                  "samples/set2/"}));
    receive("1106");
    tq_handle_scan_status(&ctx_);
    EXPECT_EQ(reply(), "code:1106\nstatus:004\n\n");
}

TEST_F(ScanTasks, StartWhileAScanRunsIsRefusedAndLeavesTheJobAlone) {
    // Distinct values in ret, number_tests and scanner_name make any write by a refused start show
    // up in the byte comparison.
    job_->ret = 205;
    job_->task.number_tests[0] = '3';
    tq_copy_text(job_->settings.scanner_name, tq_size(job_->settings.scanner_name), "running");
    const std::string before = bytes_of(*job_);
    {
        HeldElsewhere worker(&mut_tqcmd);
        for (const char* code : {"1104", "1112"}) {
            receive(code, '1');
            ASSERT_EQ(tq_handle_start_scan(&ctx_), TQ_HANDLER_REPLY);
            EXPECT_EQ(reply(), "code:1104\nstatus:006\nfp_or_error:scanner already running\n\n");
            EXPECT_TRUE(bytes_of(*job_) == before) << code;
        }
    }
    // A worker that exists but has not taken mut_tqcmd yet owns the job too:
    // the start waits until it holds the mutex, then refuses.
    tq_scan_worker_pending.store(1);
    std::promise<void> release;
    std::thread late_worker([done = release.get_future()] {
        // The delay lets the start arrive while the worker is marked pending but does not yet hold
        // mut_tqcmd.
        tq_sleep_ms(100);
        pthread_mutex_lock(&mut_tqcmd);
        tq_scan_worker_pending.store(0);
        done.wait();
        pthread_mutex_unlock(&mut_tqcmd);
    });
    receive("1104", '1');
    tq_handle_start_scan(&ctx_);
    release.set_value();
    late_worker.join();
    EXPECT_EQ(reply(), "code:1104\nstatus:006\nfp_or_error:scanner already running\n\n");
    EXPECT_TRUE(bytes_of(*job_) == before);
    // Three refusals in all: one for each code while the mutex was held elsewhere, and one against
    // the late worker.
    EXPECT_EQ(tq_test::count_log_lines_containing("scanner already running"), 3u);
}

TEST_F(ScanTasks, StopWithoutAScanResetsTheVelkParametersAndTheResult) {
    tq_copy_text(settings_->velk_params, tq_size(settings_->velk_params), "-pa -pb -pc");
    job_->ret = 210;
    receive("1105");
    ASSERT_EQ(tq_handle_stop_scan(&ctx_), TQ_HANDLER_REPLY);
    EXPECT_EQ(reply(), "code:1105\nstatus:002\n\n");
    // Stop clears velk_params in the live settings and zeroes ret, so the next status answers 004
    // instead of 006 for the old 210.
    EXPECT_STREQ(settings_->velk_params, "");
    EXPECT_EQ(job_->ret, 0);
    receive("1106");
    tq_handle_scan_status(&ctx_);
    EXPECT_EQ(reply(), "code:1106\nstatus:004\n\n");
}

TEST_F(ScanTasks, StopDuringTheFirstOfThreeRunsEndsTheSeries) {
    tq_test::install_fake_scanner(dir_ / "scanner" / "tqscan_tasks.exe");
    tq_test::install_taskkill_shim(dir_);
    tq_test::write_file("fake_scanner_control.txt", "0 60000\n0\n0\n");
    receive("1104", '3');
    ASSERT_EQ(tq_handle_start_scan(&ctx_), TQ_HANDLER_REPLY);
    // Polls up to 500 times at 20 ms, about 10 s, for the first scanner call, so that the stop
    // arrives during the first run.
    for (int i = 0; i < 500 && tq_test::fake_scanner_calls().empty(); ++i) {
        tq_sleep_ms(20);
    }
    ASSERT_EQ(tq_test::fake_scanner_calls().size(), 1u);
    receive("1105");
    ASSERT_EQ(tq_handle_stop_scan(&ctx_), TQ_HANDLER_REPLY);
    EXPECT_EQ(reply(), "code:1105\nstatus:002\n\n");
    // stop_tqcmd returned only after the worker had released the mutex.
    ASSERT_EQ(pthread_mutex_trylock(&mut_tqcmd), 0);
    pthread_mutex_unlock(&mut_tqcmd);
    EXPECT_EQ(tq_test::fake_scanner_calls().size(), 1u) << "no run after the stop";
    EXPECT_TRUE(tq_test::fake_scanner_ends().empty()) << "the run was killed";
    // After the stop ret is 0, so status reports 004 although only one of the three runs began.
    EXPECT_EQ(job_->ret, 0);
    receive("1106");
    tq_handle_scan_status(&ctx_);
    EXPECT_EQ(reply(), "code:1106\nstatus:004\n\n");
}

TEST_F(ScanTasks, StopThatFailsBeforeItBeginsStillAnswers) {
    // The stop's own lock of its mutex fails at once.
    ASSERT_EQ(tq_test::hold_stop_mutex_refusing_a_second_lock(), 0);
    tq_copy_text(settings_->velk_params, tq_size(settings_->velk_params), "-pa -pb -pc");
    job_->ret = 205;
    {
        HeldElsewhere worker(&mut_tqcmd);
        receive("1105");
        ASSERT_EQ(tq_handle_stop_scan(&ctx_), TQ_HANDLER_REPLY);
        // Even when its lock fails, the stop answers 003 with "stopping scanner", logs the failure
        // once and still clears velk_params.
        EXPECT_EQ(reply(), "code:1105\nstatus:003\nfp_or_error:stopping scanner\n\n");
        EXPECT_EQ(tq_test::count_log_lines_containing(
                      "client: pthread_mutex_lock(&mut_stop_tqcmd) failed, ret: "),
                  1u);
        EXPECT_STREQ(settings_->velk_params, "");
        // The worker still runs and owns its record: its result stays.
        EXPECT_EQ(job_->ret, 205);
    }
    // This thread locked mut_stop_tqcmd in hold_stop_mutex_refusing_a_second_lock and must unlock
    // it before the fixture destroys the mutexes.
    pthread_mutex_unlock(&mut_stop_tqcmd);
}

TEST_F(ScanTasks, CollectCopiesTheFileNamedAfterTheClientsAddress) {
    fs::create_directories("samples/set1");
    // random_bytes(70000, 7) is compared with a fresh call below, so the same arguments must give
    // the same bytes.
    tq_test::write_file("samples/set1/sample.bin", tq_test::random_bytes(70000, 7));
    // A file already at the destination is overwritten by the copy.
    tq_test::write_file("fp/2010.05.06_07.08.09/10.0.0.5B", "previous copy");
    receive("1107", '\0', "samples\\set1\\sample.bin");
    ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY);
    EXPECT_EQ(reply(), "code:1107\nstatus:002\n\n");
    EXPECT_EQ(tq_test::read_file("fp/2010.05.06_07.08.09/10.0.0.5B"),
              tq_test::random_bytes(70000, 7));
    EXPECT_EQ(tq_test::read_file("samples/set1/sample.bin"), tq_test::random_bytes(70000, 7));
    EXPECT_EQ(tq_test::count_log_lines_containing(" : samples\\set1\\sample.bin"), 1u);
}

TEST_F(ScanTasks, CollectOfAMissingFileAnswersWithTheCopysText) {
    // Inside an existing scan path, and inside one whose folder is missing.
    for (const char* source : {"samples\\set1\\gone.bin", "samples\\set2\\sub\\gone.bin"}) {
        fs::create_directories("samples/set1");
        // Removing the log before each case lets the line count below cover this case only.
        std::filesystem::remove("log.txt");
        receive("1107", '\0', source);
        ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY);
        std::string text = error_msg_.get();
        EXPECT_EQ(
            text.rfind(std::string("copy_file(): cannot open source file: ") + source + ", errno: ",
                       0),
            0u)
            << text;
        EXPECT_EQ(reply(), "code:1107\nstatus:003\nfp_or_error:" + text + "\n\n");
        // The failure is logged after the retries that copy_file logs itself.
        auto log = tq_test::read_lines("log.txt");
        // Six lines: the retries that copy_file logs, followed by the final failure.
        ASSERT_EQ(log.size(), 6u) << source;
        EXPECT_EQ(log.back().substr(log.back().find(" : ") + 3), text);
        // No copy is left behind when the source cannot be opened.
        EXPECT_FALSE(fs::exists("fp/2010.05.06_07.08.09/10.0.0.5B"));
    }
}

TEST_F(ScanTasks, CollectOfAnUnreadableSourceLeavesItUntouched) {
    // A directory in place of the file: refused before anything is opened.
    fs::create_directories("samples/set1/sample.bin");
    tq_test::write_file("samples/set1/sample.bin/inner.txt", "inner");
    receive("1107", '\0', "samples\\set1\\sample.bin");
    ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY);
    std::string text = error_msg_.get();
    EXPECT_EQ(text, "tq_copy_file(): refused source file: samples\\set1\\sample.bin, it is a "
                    "directory");
    EXPECT_EQ(reply(), "code:1107\nstatus:003\nfp_or_error:" + text + "\n\n");
    // The refused directory and its contents are left exactly as they were.
    EXPECT_TRUE(fs::is_directory("samples/set1/sample.bin"));
    EXPECT_EQ(tq_test::read_file("samples/set1/sample.bin/inner.txt"), "inner");
}

TEST_F(ScanTasks, CollectIntoAMissingFolderFails) {
    // With the fp folder gone, the destination cannot be opened, and the source must stay
    // unchanged.
    fs::remove_all("fp");
    fs::create_directories("samples/set1");
    tq_test::write_file("samples/set1/flagged.bin", "x");
    receive("1107", '\0', "samples\\set1\\flagged.bin");
    ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY);
    std::string text = error_msg_.get();
    EXPECT_EQ(
        text.rfind("copy_file(): cannot open dest file: fp\\2010.05.06_07.08.09\\10.0.0.5B", 0), 0u)
        << text;
    EXPECT_EQ(reply(), "code:1107\nstatus:003\nfp_or_error:" + text + "\n\n");
    EXPECT_EQ(tq_test::read_file("samples/set1/flagged.bin"), "x");
}

// What the server names and why it is refused; nullptr: copied.
struct CollectCase {
    const char* source;
    const char* refusal;
};

// Refusal text for a source that lies outside every configured scan path.
constexpr char OUTSIDE[] = "outside every path to scan";

// A flagged file is a regular file inside a scan path; everything else is
// refused at once (no retries: nothing was opened), the file untouched and
// no copy made.
TEST_F(ScanTasks, CollectRefusesWhatNoScanCanHaveFlagged) {
    fs::create_directories("samples/set1/sub");
    fs::create_directories("samples/set1x");
    fs::create_directories("outside");
    tq_test::write_file("samples/set1/sample.bin", "flagged");
    tq_test::write_file("samples/set1x/sample.bin", "neighbour");
    tq_test::write_file("outside/secret.txt", "secret");
    tq_test::write_file("client_windows.ini", "ini");
    // An absolute path to a file outside the scan paths is refused just as a relative one is.
    const std::string absolute_secret = (dir_ / "outside" / "secret.txt").string();

    std::vector<CollectCase> cases = {
        {"samples\\set1\\sample.bin", nullptr},
        {"samples\\set1\\sub\\..\\sample.bin", nullptr},
        {".\\samples\\set1\\.\\sample.bin", nullptr},
        {"samples\\set1\\..\\..\\outside\\secret.txt", OUTSIDE},
        {"samples\\set1\\..\\set1x\\sample.bin", OUTSIDE},
        {"samples\\set1x\\sample.bin", OUTSIDE}, // a neighbour with the same start
        {"outside\\secret.txt", OUTSIDE},
        {"client_windows.ini", OUTSIDE},
        {absolute_secret.c_str(), OUTSIDE},
        {"", OUTSIDE},
        {"samples\\set1\\sub", "it is a directory"},
        {"samples\\set1\\", "it is a directory"},
        {"samples\\set1", "it is a directory"},
#ifdef _WIN32
        // Windows compares names without regard to case; NUL is the null
        // device wherever it is named.
        {"SAMPLES\\Set1\\SAMPLE.BIN", nullptr},
        {"samples\\set1\\nul", ""},
#else
        {"SAMPLES\\Set1\\SAMPLE.BIN", OUTSIDE},
        {"\\etc\\passwd", OUTSIDE},
        {"\\proc\\self\\environ", OUTSIDE},
        {"\\dev\\zero", OUTSIDE},
#endif
    };
    for (const auto& c : cases) {
        // The previous copy and log are removed, so each case's checks concern that case alone.
        fs::remove("fp/2010.05.06_07.08.09/10.0.0.5B");
        fs::remove("log.txt");
        receive("1107", '\0', c.source);
        ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY) << c.source;
        std::string text = error_msg_.get();
        if (c.refusal == nullptr) {
            EXPECT_EQ(reply(), "code:1107\nstatus:002\n\n") << c.source;
            EXPECT_EQ(tq_test::read_file("fp/2010.05.06_07.08.09/10.0.0.5B"), "flagged");
            continue;
        }
        const std::string start = std::string("tq_copy_file(): refused source file: ") + c.source;
        // rfind at position 0 only tests that the text starts with the expected part, so a case
        // whose refusal is "" accepts any reason.
        EXPECT_EQ(text.rfind(start + ", " + c.refusal, 0), 0u) << c.source << ": " << text;
        EXPECT_EQ(reply(), "code:1107\nstatus:003\nfp_or_error:" + text + "\n\n");
        EXPECT_FALSE(fs::exists("fp/2010.05.06_07.08.09/10.0.0.5B")) << c.source;
        // The path and the refusal: no "trying again" lines.
        auto log = tq_test::read_lines("log.txt");
        ASSERT_EQ(log.size(), 2u) << c.source;
        EXPECT_EQ(log.back().substr(log.back().find(" : ") + 3), text);
    }
    // Sources refused in the loop are still intact after all the cases have run.
    EXPECT_EQ(tq_test::read_file("outside/secret.txt"), "secret");
    EXPECT_EQ(tq_test::read_file("samples/set1x/sample.bin"), "neighbour");
}

#ifndef _WIN32
// Links are followed to where they lead; a scan path that is itself a link
// counts by where it leads too. A FIFO or device inside a scan path is
// refused without being opened (opening a FIFO would block the client until
// a writer came; a device like zero never ends).
TEST_F(ScanTasks, CollectJudgesLinksByTheirTargetAndRefusesSpecialFiles) {
    fs::create_directories("samples/set1");
    fs::create_directories("outside");
    fs::create_directories("real3");
    tq_test::write_file("samples/set1/sample.bin", "flagged");
    tq_test::write_file("outside/secret.txt", "secret");
    tq_test::write_file("real3/a.bin", "flagged");
    fs::create_symlink("../../outside/secret.txt", "samples/set1/link_out");
    fs::create_directory_symlink("../../outside", "samples/set1/dir_out");
    fs::create_symlink("sample.bin", "samples/set1/link_in");
    fs::create_symlink("/etc/passwd", "samples/set1/passwd");
    // samples/set3 is a link to real3, so files under real3 count as inside scan path 2.
    fs::create_directory_symlink("../real3", "samples/set3");
    ASSERT_EQ(::mkfifo("samples/set1/fifo", 0644), 0);
    tq_copy_text(settings_->scan_paths[2], TQ_PATH_SIZE, "samples\\set3\\");
    tq_copy_text(settings_->scan_paths[3], TQ_PATH_SIZE, "\\dev\\");

    const CollectCase cases[] = {
        {"samples\\set1\\link_in", nullptr},
        {"samples\\set3\\a.bin", nullptr},
        {"real3\\a.bin", nullptr}, // where the scan path leads
        {"samples\\set1\\link_out", OUTSIDE},
        {"samples\\set1\\dir_out\\secret.txt", OUTSIDE},
        {"samples\\set1\\passwd", OUTSIDE},
        {"samples\\set1\\fifo", "it is a FIFO"},
        {"\\dev\\zero", "it is a device"},
        {"\\dev\\null", "it is a device"},
    };
    for (const auto& c : cases) {
        fs::remove("fp/2010.05.06_07.08.09/10.0.0.5B");
        receive("1107", '\0', c.source);
        ASSERT_EQ(tq_handle_collect_file(&ctx_), TQ_HANDLER_REPLY) << c.source;
        if (c.refusal == nullptr) {
            EXPECT_EQ(reply(), "code:1107\nstatus:002\n\n") << c.source;
            EXPECT_EQ(tq_test::read_file("fp/2010.05.06_07.08.09/10.0.0.5B"), "flagged");
            continue;
        }
        std::string text = error_msg_.get();
        EXPECT_EQ(text, std::string("tq_copy_file(): refused source file: ") + c.source + ", " +
                            c.refusal)
            << c.source;
        EXPECT_EQ(reply(), "code:1107\nstatus:003\nfp_or_error:" + text + "\n\n");
        EXPECT_FALSE(fs::exists("fp/2010.05.06_07.08.09/10.0.0.5B")) << c.source;
    }
}
#endif

} // namespace
