// A connection that breaks while the scanner runs: the scanner is stopped
// before the client connects anew, and the scanner never holds the
// client's connection.
#include "e2e_harness.h"

#include <string>
#include <thread>

namespace {

using namespace tq_e2e;

class ConnectionDuringScanTest : public ClientTest {
  protected:
    // Registers, starts a one-path scan whose scanner sleeps long, and waits
    // until the scanner runs.
    void start_long_scan(FakeServer& server) {
        plan_fake_runs({{0, 60000}});
        write_ini(default_ini(server.port()));
        start_client();
        ASSERT_TRUE(server.accept(15s));
        ASSERT_EQ(server.receive_message(), expected_registration(""));
        ASSERT_TRUE(server.send("code:1104\nstatus:001\nnumber_tests:1\n\n"));
        ASSERT_EQ(server.receive_message(), "code:1104\nstatus:002\n\n");
        ASSERT_TRUE(wait_for_fake_calls(1, 15s)) << "the scanner did not start";
    }

    std::string kill_command() const { return "taskkill /T /F /IM " + scanner_name(); }
};

TEST_F(ConnectionDuringScanTest, ScannerIsStoppedBeforeTheClientConnectsAgain) {
    FakeServer server;
    start_long_scan(server);
    server.close_connection();

    ASSERT_TRUE(server.accept(20s)) << "the client did not connect again";
    EXPECT_EQ(server.receive_message(), expected_registration(""));
    // By now the stop has run to its end: killed, and the worker is gone.
    std::vector<std::string> log = log_entries();
    auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].find(text) != std::string::npos) {
                return static_cast<long>(i);
            }
        }
        return -1L;
    };
    const long kill_line = at(kill_command());
    // The kill ended the scanner: 0 ("ended") everywhere, the Wine run
    // included (its taskkill.exe in the sandbox takes /T).
    const long result_line = at("Return of tq_system(" + kill_command() + "): 0");
    ASSERT_GE(kill_line, 0) << testing::PrintToString(log);
    EXPECT_EQ(result_line, kill_line + 1) << testing::PrintToString(log);
    const std::string console = stdout_text();
    auto before = console.find("vor while\n");
    auto after = console.find("nach while\n");
    EXPECT_NE(before, std::string::npos);
    EXPECT_NE(after, std::string::npos);
    EXPECT_LT(before, after);

    // The scanner was killed (it never reported its own end) and the scan
    // is not resumed on the new connection.
    EXPECT_TRUE(fake_ends().empty()) << testing::PrintToString(fake_ends());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fake_calls().size(), 1u);
    // The status task of the new connection finds no running scan and
    // reports the killed run's exit code as an ended scan; the recovery
    // leaves that result alone (only a stop task resets it).
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(), "code:1106\nstatus:004\n\n");
}

TEST_F(ConnectionDuringScanTest, ScannerDoesNotInheritTheConnection) {
    FakeServer server;
    start_long_scan(server);
    // The client goes away while its scanner lives on; the connection must
    // close with the client, not with the scanner.
    client()->kill();
    EXPECT_TRUE(server.wait_closed(5s)) << "the connection outlived the client";
    EXPECT_TRUE(fake_ends().empty()) << "the scanner should still run";
}

} // namespace
