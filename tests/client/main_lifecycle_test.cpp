// Start-up and shutdown of the client process: what they create, log and
// free, and a shutdown while a scan worker still holds mut_tqcmd.
#include "client/main_lifecycle.h"
#include "util/log.h"
#include "util/tq_format.h"

#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// These are the five lines start-up writes to log.txt, in order, with log() stripping the time
// stamp. Each mutex and attribute call reports return value 0.
const std::vector<std::string> startup_lines = {
    "main(): pthread_mutex_init(mut_log) succeeded, returnvalue: 0",
    "main(): pthread_mutex_init(mut_tqcmd) succeeded, returnvalue: 0",
    "main(): pthread_mutex_init(mut_stop_tqcmd) succeeded, returnvalue: 0",
    "main(): pthread_attr_init(attr) succeeded, returnvalue: 0",
    "main(): pthread_attr_setdetachstate(attr) succeeded, returnvalue: 0",
};

class ClientLifecycle : public tq_test::TempDirTest {
  protected:
    void TearDown() override {
        // Shutdown destroyed the log mutex; the rest of the test program
        // still logs.
        tq_log_mutex_create();
        TempDirTest::TearDown();
    }
    // write_log puts a stamp such as "YYYY-MM-DD - HH:MM:SS" (21 characters) and then " : " in
    // front of each message, so the message starts at character 24. A line of 24 characters or
    // fewer is kept whole.
    std::vector<std::string> log() const {
        std::vector<std::string> messages;
        for (const auto& line : tq_test::read_lines("log.txt")) {
            messages.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        return messages;
    }
};

// Start-up must allocate every buffer zeroed, leave the socket invalid, make a detached-thread
// attribute and log five lines. Shutdown with an error pending must log it, destroy both scan
// mutexes, null every pointer and return -1.
TEST_F(ClientLifecycle, StartupPreparesEverythingAndShutdownUndoesItInOrder) {
    tq_client_process process;
    ASSERT_EQ(tq_client_startup(&process), TQ_STARTUP_READY);
    tq_client_context& ctx = process.ctx;
    ASSERT_NE(ctx.error_msg, nullptr);
    ASSERT_NE(ctx.to_recv, nullptr);
    ASSERT_NE(ctx.buf, nullptr);
    ASSERT_NE(ctx.buf2, nullptr);
    ASSERT_NE(ctx.settings, nullptr);
    ASSERT_NE(ctx.job, nullptr);
    ASSERT_NE(ctx.attr, nullptr);
    EXPECT_EQ(ctx.sock, TQ_INVALID_SOCKET);
    EXPECT_EQ(ctx.job->ret, 0) << "a status task before any scan reads 0";
    // Every buffer and record starts as zero bytes, each one whole.
    auto all_zero = [](const void* block, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
    };
    EXPECT_TRUE(all_zero(ctx.error_msg, TQ_TEXT_SIZE));
    EXPECT_TRUE(all_zero(ctx.buf, TQ_TEXT_SIZE));
    EXPECT_TRUE(all_zero(ctx.buf2, TQ_TEXT_SIZE));
    EXPECT_TRUE(all_zero(ctx.to_recv, sizeof *ctx.to_recv));
    EXPECT_TRUE(all_zero(ctx.settings, sizeof *ctx.settings));
    EXPECT_TRUE(all_zero(ctx.job, sizeof *ctx.job));
    EXPECT_EQ(ctx.error_msg[0], '\0');
    EXPECT_EQ(ctx.hostname[0], '\0');
    int detach = -1;
    pthread_attr_getdetachstate(ctx.attr, &detach);
    EXPECT_EQ(detach, PTHREAD_CREATE_DETACHED);
    EXPECT_EQ(log(), startup_lines);

    // Shutdown is expected to write this error text first among its log lines and to return -1.
    tq_copy_text(ctx.error_msg, TQ_TEXT_SIZE, "client: socket(): could  not create socket");
    EXPECT_EQ(tq_client_shutdown(&process), -1);

    // The destruction of mut_log is not among the expected lines: once log_mutex_exists is false,
    // write_log returns -1 without writing.
    std::vector<std::string> expected = startup_lines;
    expected.insert(expected.end(),
                    {"client: socket(): could  not create socket",
                     "main(): pthread_mutex_destroy(mut_tqcmd) succeeded, returnvalue: 0",
                     "main(): pthread_mutex_destroy(mut_stop_tqcmd) succeeded, returnvalue: 0"});
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(ctx.error_msg, nullptr);
    EXPECT_EQ(ctx.to_recv, nullptr);
    EXPECT_EQ(ctx.buf, nullptr);
    EXPECT_EQ(ctx.buf2, nullptr);
    EXPECT_EQ(ctx.settings, nullptr);
    EXPECT_EQ(ctx.job, nullptr);
    EXPECT_EQ(ctx.attr, nullptr);
}

TEST_F(ClientLifecycle, SocketThatCannotBeClosedIsReportedAndTeardownGoesOn) {
    tq_client_process process;
    ASSERT_EQ(tq_client_startup(&process), TQ_STARTUP_READY);
    // No socket has this handle.
    process.ctx.sock = 1000001;
    tq_copy_text(process.ctx.error_msg, TQ_TEXT_SIZE, "fatal");
    EXPECT_EQ(tq_client_shutdown(&process), -1);

    std::vector<std::string> lines = log();
    // The four lines after start-up are the error, the failed close, and the two mutex
    // destructions.
    ASSERT_EQ(lines.size(), startup_lines.size() + 4);
    EXPECT_EQ(lines[startup_lines.size()], "fatal");
    EXPECT_EQ(
        lines[startup_lines.size() + 1].rfind("client: tq_closesocket(): returned: -1, errno: ", 0),
        0u)
        << lines[startup_lines.size() + 1];
    EXPECT_EQ(lines.back(),
              "main(): pthread_mutex_destroy(mut_stop_tqcmd) succeeded, returnvalue: 0");
    EXPECT_EQ(process.ctx.sock, TQ_INVALID_SOCKET);
}

// Shutdown must see that mut_tqcmd is held and must leave the job record, mut_tqcmd,
// mut_stop_tqcmd and mut_log in place. It must free the rest and log why.
TEST_F(ClientLifecycle, WorkerStillHoldingTqcmdKeepsEverythingItUses) {
    tq_client_process process;
    ASSERT_EQ(tq_client_startup(&process), TQ_STARTUP_READY);
    all_info* job = process.ctx.job;
    // Shutdown is expected to leave this value untouched. The worker later writes 43 into the same
    // record.
    job->ret = 42;

    // What a worker does after its run: look for a stop, log, store ret.
    std::atomic<bool> holding{false};
    std::atomic<bool> finish{false};
    int stop_trylock = -1;
    int logged = -1;
    std::thread worker([&] {
        pthread_mutex_lock(&mut_tqcmd);
        holding = true;
        // The worker keeps mut_tqcmd until finish is set after shutdown has returned. The 1000
        // pauses of 10 ms bound a hung test to about 10 s.
        for (int i = 0; i < 1000 && !finish; ++i) { // at most 10 s
            tq_sleep_ms(10);
        }
        // A 0 from trylock shows mut_stop_tqcmd still works after shutdown. The worker unlocks it
        // again at once so nothing stays held.
        stop_trylock = pthread_mutex_trylock(&mut_stop_tqcmd);
        if (stop_trylock == 0) {
            pthread_mutex_unlock(&mut_stop_tqcmd);
        }
        logged = write_log("worker: run ended");
        job->ret = 43; // the record is still there to write into
        pthread_mutex_unlock(&mut_tqcmd);
    });
    // Shutdown must begin only once the worker holds mut_tqcmd; otherwise the case under test
    // never arises.
    while (!holding) {
        tq_sleep_ms(5);
    }

    tq_copy_text(process.ctx.error_msg, TQ_TEXT_SIZE, "fatal");
    EXPECT_EQ(tq_client_shutdown(&process), -1);
    EXPECT_EQ(process.ctx.job, job) << "the scan job was freed under the worker";
    EXPECT_EQ(job->ret, 42);
    // trylock fails while the worker holds mut_tqcmd. A 0 here would mean shutdown released the
    // mutex under the worker.
    EXPECT_NE(pthread_mutex_trylock(&mut_tqcmd), 0) << "the worker's mutex was touched";
    EXPECT_EQ(process.ctx.buf, nullptr) << "the rest of the working set is freed";

    finish = true;
    worker.join();
    EXPECT_EQ(stop_trylock, 0) << "mut_stop_tqcmd was destroyed under the worker";
    EXPECT_EQ(logged, 0) << "mut_log was destroyed under the worker";
    EXPECT_EQ(job->ret, 43);

    std::vector<std::string> expected = startup_lines;
    expected.insert(expected.end(), {"fatal",
                                     "main(): mut_tqcmd is held by a running scan, it, "
                                     "mut_stop_tqcmd, mut_log and the scan job are left in place",
                                     "worker: run ended"});
    EXPECT_EQ(log(), expected);

    // Shutdown left these in place, so the test destroys the mutexes and frees the job itself.
    // TearDown then creates mut_log again.
    pthread_mutex_destroy(&mut_tqcmd);
    pthread_mutex_destroy(&mut_stop_tqcmd);
    tq_log_mutex_destroy();
    std::free(job);
}

} // namespace
