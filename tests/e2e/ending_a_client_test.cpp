// How the tests end a client under Wine: the prefix's wineserver, and every
// other Wine process that it serves, must live on. A client killed behind
// the server's back (SIGKILL, SIGTERM) made Wine 8's server abort when the
// client's connection closed at the same moment: the server handled the
// socket's event first, found the client dead, freed the socket in the
// middle of that event and failed its own check; every Wine program of the
// prefix then ended with status 0.
#include "e2e_harness.h"

#include <signal.h>

#include <string>
#include <thread>

namespace {

using namespace tq_e2e;

class EndingAClient : public ClientTest {};

char process_state(int pid) {
    // "PID (COMM) STATE ...": COMM may hold blanks, so after the last ')'.
    const std::string stat = tq_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The wineserver is held still while the client's connection closes and the
// client is asked to end, so that it sees the socket's event before the
// client's end, whatever the load: the order that brought it down.
TEST_F(EndingAClient, UnderWineLeavesTheServerAndTheOtherClientsRunning) {
    if (!target().windows) {
        GTEST_SKIP() << "how Wine's server sees a client end; nothing of it natively";
    }
    // Another client, in a folder of its own, that must go on serving.
    const fs::path other_dir = dir_ / "other";
    fs::create_directories(other_dir);
    prepare_sandbox(other_dir, scanner_name());
    FakeServer other_server;
    tq_test::write_file(other_dir / "client_windows.ini",
                        ini_text(default_ini(other_server.port())));
    auto other = start_client_in(other_dir, {});
    ASSERT_TRUE(other);
    ASSERT_TRUE(other_server.accept(20s)) << "the other client did not connect";
    ASSERT_EQ(other_server.receive_message(20s), expected_registration(""));

    FakeServer server;
    write_ini(default_ini(server.port()));
    start_client();
    ASSERT_TRUE(server.accept(20s)) << "the client did not connect";
    ASSERT_EQ(server.receive_message(20s), expected_registration(""));
    // It logs its registration after the send; then it waits for a task.
    ASSERT_TRUE(wait_for_log("code:1101", 10s));
    std::this_thread::sleep_for(500ms);

    const int wineserver = wineserver_pid();
    ASSERT_GT(wineserver, 0) << "no wineserver of this prefix found";
    ASSERT_EQ(::kill(wineserver, SIGSTOP), 0);
    for (int i = 0; i < 250 && process_state(wineserver) != 'T'; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const char held = process_state(wineserver);
    if (held == 'T') {
        server.close_connection();
        client()->request_end();
        // Until it has ended or for a second: one that ends through the
        // server cannot end while the server is held.
        client()->wait(1s);
    }
    ::kill(wineserver, SIGCONT);
    ASSERT_EQ(held, 'T') << "the wineserver did not stop";
    client()->kill();

    ASSERT_TRUE(other_server.send(STATUS_TASK));
    EXPECT_EQ(other_server.receive_message(20s), ENDED) << "the other client no longer serves";
    EXPECT_EQ(wineserver_pid(), wineserver)
        << "the wineserver ended (another one may have started)";
}

} // namespace
