// stop_tqcmd: the kill command and its reading, the replies, the wait for
// the worker under the stop mutex, and a real scanner process ended by name.
#include "client/client_context.h"
#include "client/scanner_stop.h"
#include "util/tq_format.h"

#include "scan_test_support.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace {

// Fixture for stop_tqcmd: each test runs in a temporary directory, with the taskkill shim
// installed there before any test body runs.
class ScannerStop : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = std::make_unique<ini_data>();
        // buf_ and error_msg_ are TQ_TEXT_SIZE zero bytes because stop_tqcmd writes into them as
        // raw char buffers through data(); reply() and error_text() read up to the first zero, so
        // a buffer that was never written reads as empty.
        buf_.assign(TQ_TEXT_SIZE, '\0');
        error_msg_.assign(TQ_TEXT_SIZE, '\0');
        tq_test::install_taskkill_shim(dir_);
    }
    void TearDown() override {
        // abort_fake_scanners is called before the base TearDown, so it still acts inside the
        // temporary directory.
        tq_test::abort_fake_scanners();
        TempDirTest::TearDown();
    }

    void configure(const char* scanner_name, const char* velk_params) {
        // Each field is copied with the bound given by tq_size of that field.
        tq_copy_text(settings_->scanner_name, tq_size(settings_->scanner_name), scanner_name);
        tq_copy_text(settings_->velk_params, tq_size(settings_->velk_params), velk_params);
    }
    int stop() { return stop_tqcmd(settings_.get(), buf_.data(), error_msg_.data()); }
    std::string reply() const { return buf_.c_str(); }
    std::string error_text() const { return error_msg_.c_str(); }
    std::vector<std::string> log() const {
        std::vector<std::string> messages;
        for (const auto& line : tq_test::read_lines("log.txt")) {
            // Characters after the first 24 are kept, which drops each line's time-stamp prefix; a
            // line of 24 characters or fewer is kept whole.
            messages.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        return messages;
    }

    tq_test::ScanMutexes mutexes_;
    std::unique_ptr<ini_data> settings_;
    std::string buf_;
    std::string error_msg_;
};

// Pairs the scanner settings with the exact taskkill command expected; PrintTo makes gtest print
// only the case name instead of the raw struct bytes.
struct KillTargetCase {
    const char* name;
    const char* scanner_name;
    const char* velk_params;
    const char* command;
    friend void PrintTo(const KillTargetCase& c, std::ostream* os) { *os << c.name; }
};

// A non-empty velk_params makes the command target tqcmd.exe rather than the scanner name; a name
// without .exe is passed as it stands.
const KillTargetCase kill_target_cases[] = {
    {"scanner", "stopnone1.exe", "", "taskkill /T /F /IM stopnone1.exe"},
    {"scanner_without_exe", "stopnone2", "", "taskkill /T /F /IM stopnone2"},
    {"velk", "stopnone3.exe", "-x 1", "taskkill /T /F /IM tqcmd.exe"},
};

class KillTarget : public ScannerStop, public ::testing::WithParamInterface<KillTargetCase> {};

// Nothing of the name runs: the kill finds none (128), which counts as
// success, and the worker is gone already.
TEST_P(KillTarget, NamesTheProgramOfTheScanAndRepliesStopped) {
    const KillTargetCase& c = GetParam();
    configure(c.scanner_name, c.velk_params);
    ASSERT_EQ(stop(), 0);
    // Even on success the error text holds the command and its exit code, here 128.
    const std::string result = std::string("Return of tq_system(") + c.command + "): 128";
    EXPECT_EQ(reply(), "code:1105\nstatus:002\n\n");
    EXPECT_EQ(error_text(), result);
    EXPECT_EQ(log(), (std::vector<std::string>{c.command, result}));
    // Both mutexes are free again.
    EXPECT_EQ(pthread_mutex_trylock(&mut_stop_tqcmd), 0);
    pthread_mutex_unlock(&mut_stop_tqcmd);
    EXPECT_EQ(pthread_mutex_trylock(&mut_tqcmd), 0);
    pthread_mutex_unlock(&mut_tqcmd);
}

// The lambda names each instantiation after the case, e.g.
// Cases/KillTarget.NamesTheProgramOfTheScanAndRepliesStopped/velk.
INSTANTIATE_TEST_SUITE_P(Cases, KillTarget, ::testing::ValuesIn(kill_target_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerStop, FailedKillRepliesStoppingScannerAndStillSucceeds) {
    // A name with a blank makes taskkill refuse its command line (exit 1).
    configure("stop bad.exe", "");
    // Exit code 1 still gives return 0; only the reply changes, to status 003 with the text
    // "stopping scanner", and error_msg carries the returncode.
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(reply(), "code:1105\nstatus:003\nfp_or_error:stopping scanner\n\n");
    EXPECT_EQ(error_text(), "client: conneciton lost, error stopping scanner, returncode: 1");
    // The failure text itself is left to the caller to log.
    EXPECT_EQ(log(), (std::vector<std::string>{"taskkill /T /F /IM stop bad.exe",
                                               "Return of tq_system(taskkill /T /F /IM stop "
                                               "bad.exe): 1"}));
}

TEST_F(ScannerStop, WaitsForTheWorkerWhileHoldingTheStopMutex) {
    configure("stopwait.exe", "");
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    // stop_mutex_try starts at -1 so the EBUSY check fails if the worker never found the stop
    // mutex taken.
    std::atomic<int> stop_mutex_try{-1};
    // Behaves like a worker between two runs: it sees the stop request and
    // ends its series.
    std::thread worker([&] {
        pthread_mutex_lock(&mut_tqcmd);
        holding = true;
        for (int i = 0; i < 500; ++i) { // until the stop is under way, at most 10 s
            // trylock succeeds while no stop is under way; once stop_tqcmd holds mut_stop_tqcmd it
            // gives EBUSY, which is kept and ends the loop.
            int r = pthread_mutex_trylock(&mut_stop_tqcmd);
            if (r != 0) {
                stop_mutex_try = r;
                break;
            }
            pthread_mutex_unlock(&mut_stop_tqcmd);
            tq_sleep_ms(20);
        }
        // The 300 ms pause keeps mut_tqcmd held after the stop was seen, so a stop_tqcmd that did
        // not wait for mut_tqcmd would return while released is still false.
        tq_sleep_ms(300);
        released = true;
        pthread_mutex_unlock(&mut_tqcmd);
    });
    // Waiting for holding ensures the worker owns mut_tqcmd before stop() is called.
    while (!holding) {
        tq_sleep_ms(5);
    }
    ASSERT_EQ(stop(), 0);
    EXPECT_TRUE(released) << "stop_tqcmd returned before the worker had ended";
    EXPECT_EQ(stop_mutex_try, EBUSY) << "the worker did not see the stop request";
    EXPECT_EQ(reply(), "code:1105\nstatus:002\n\n");
    worker.join();
}

TEST_F(ScannerStop, EndsARunningScannerByName) {
    tq_test::install_fake_scanner(dir_ / "stopreal.exe");
    configure("stopreal.exe", "");
    std::atomic<bool> holding{false};
    // -1000 means the run has not come back; after stop(), any other value shows it returned, and
    // a nonzero one that it did not end normally.
    std::atomic<int> run_result{-1000};
    std::thread worker([&] {
        pthread_mutex_lock(&mut_tqcmd);
        holding = true;
        run_result = tq_run_command_line(".\\stopreal.exe --fake-sleep-ms=60000 x");
        pthread_mutex_unlock(&mut_tqcmd);
    });
    // Polls up to 500 times at 20 ms until the fake scanner has recorded its call, so the kill
    // finds a running process.
    for (int i = 0; i < 500 && tq_test::fake_scanner_calls().empty(); ++i) {
        tq_sleep_ms(20);
    }
    ASSERT_EQ(tq_test::fake_scanner_calls().size(), 1u) << "the scanner did not start";
    ASSERT_EQ(stop(), 0); // returns once the killed run has come back
    EXPECT_EQ(reply(), "code:1105\nstatus:002\n\n");
    EXPECT_EQ(error_text(), "Return of tq_system(taskkill /T /F /IM stopreal.exe): 0");
    EXPECT_NE(run_result.load(), -1000);
    EXPECT_NE(run_result.load(), 0) << "the run ended as if it had finished";
    EXPECT_TRUE(tq_test::fake_scanner_ends().empty()) << "the scanner was not killed";
    worker.join();
}

TEST_F(ScannerStop, StopMutexThatCannotBeTakenLeavesTheBufferAlone) {
    // The helper leaves mut_stop_tqcmd held so that stop_tqcmd's own lock fails with EDEADLK, as
    // the error text below expects.
    ASSERT_EQ(tq_test::hold_stop_mutex_refusing_a_second_lock(), 0);

    configure("stoplocked.exe", "");
    // Writing "untouched" first lets the check show that the -1 return left buf_ as it was.
    tq_copy_text(buf_.data(), TQ_TEXT_SIZE, "untouched");
    EXPECT_EQ(stop(), -1);
    EXPECT_EQ(reply(), "untouched");
    EXPECT_EQ(error_text(), "client: pthread_mutex_lock(&mut_stop_tqcmd) failed, ret: " +
                                std::to_string(EDEADLK));
    EXPECT_TRUE(log().empty()) << "nothing is run or logged";
    // Releases the mutex the helper left held.
    pthread_mutex_unlock(&mut_stop_tqcmd);
}

} // namespace
