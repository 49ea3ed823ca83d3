// One client per working directory: a second client started in the folder
// of a running one ends at once, and the lock goes with the process that
// held it (a crash leaves nothing stale, a scanner that outlives its client
// does not keep it).
#include "e2e_harness.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;

class OneClientPerFolder : public ClientTest {
  protected:
    void start_registered(FakeServer& server) {
        write_ini(default_ini(server.port()));
        start_client();
        ASSERT_TRUE(server.accept(20s)) << "the client did not connect";
        ASSERT_EQ(server.receive_message(20s), expected_registration(""));
        // The client logs its registration after it went out.
        ASSERT_TRUE(wait_for_log("code:1101", 10s));
    }
    // The refusal names the folder: the Linux client by its path, the
    // Windows client by its own spelling of it (a drive letter).
    std::string refusal_start() const {
        return target().windows ? std::string("client: main(): another client already runs in ")
                                : "client: main(): another client already runs in " +
                                      dir_.string() + " (tq_client.lock is locked), ending";
    }
};

TEST_F(OneClientPerFolder, SecondClientEndsAtOnceAndTheFirstServesOn) {
    FakeServer server;
    start_registered(server);
    const std::size_t lines_before = log_entries().size();

    auto second =
        Process::start(client_command({}), dir_, dir_ / "stdout2.txt", dir_ / "stderr2.txt");
    ASSERT_TRUE(second);
    int exit_code = -1;
    ASSERT_TRUE(second->wait(20s, &exit_code)) << "the second client did not end";
    EXPECT_EQ(exit_code, client_exit_status);

    // One console line, one log line, both naming the folder; nothing else
    // of the second client reaches the log, and it never connected.
    const std::string console = tq_test::read_file(dir_ / "stdout2.txt");
    auto log = log_entries();
    ASSERT_EQ(log.size(), lines_before + 1) << testing::PrintToString(log);
    const std::string& line = log.back();
    EXPECT_EQ(line.rfind(refusal_start(), 0), 0u) << line;
    EXPECT_NE(line.find(dir_.filename().string()), std::string::npos) << line;
    EXPECT_NE(line.find("(tq_client.lock is locked), ending"), std::string::npos) << line;
    std::string console_line = console;
    while (!console_line.empty() && (console_line.back() == '\n' || console_line.back() == '\r')) {
        console_line.pop_back();
    }
    EXPECT_EQ(console_line, line);

    // The first client goes on serving on its connection.
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(10s), "code:1106\nstatus:004\n\n");
    EXPECT_TRUE(client()->running());
}

// The client crashes (is killed) while its scanner runs on: the next client
// in the folder starts and registers, although the scanner it started is
// still alive (it does not hold the lock).
TEST_F(OneClientPerFolder, LockEndsWithTheProcessNotWithItsScanner) {
    FakeServer server;
    plan_fake_runs({{0, 60000}});
    start_registered(server);
    ASSERT_TRUE(server.send("code:1104\nstatus:001\nnumber_tests:1\n\n"));
    ASSERT_EQ(server.receive_message(10s), "code:1104\nstatus:002\n\n");
    ASSERT_TRUE(wait_for_fake_calls(1, 20s)) << "the scanner did not start";
    client()->kill();
    ASSERT_TRUE(server.wait_closed(10s));
    EXPECT_FALSE(processes_named(scanner_name()).empty()) << "the scanner should still run";

    start_client();
    ASSERT_TRUE(server.accept(20s)) << "the next client did not connect";
    EXPECT_EQ(server.receive_message(20s), expected_registration(""));
    EXPECT_EQ(log_count("another client already runs"), 0u);
}

// A lock file that cannot be made (a folder in its place fails for every
// user, root included) is told once, and the client runs as it did before it
// had a lock.
TEST_F(OneClientPerFolder, LockFileThatCannotBeMadeIsToldAndTheClientRuns) {
    fs::create_directories(dir_ / "tq_client.lock");
    FakeServer server;
    start_registered(server);
    EXPECT_EQ(log_count("client: main(): cannot lock tq_client.lock in "), 1u)
        << testing::PrintToString(log_entries());
    EXPECT_NE(stdout_text().find("client: main(): cannot lock tq_client.lock in "),
              std::string::npos);
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(10s), "code:1106\nstatus:004\n\n");
}

} // namespace
