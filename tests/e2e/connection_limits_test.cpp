// How the client notices a server that is gone without closing the
// connection, and that it keeps a server that is only quiet: TCP keep-alive
// with short timings and a limit on unacknowledged data. Nothing of it goes
// on the wire as data. The dead server and the server that stops reading are
// rows of the fault table (fault_table_test.cpp).
#include "e2e_harness.h"

#include <string>
#include <thread>

namespace {

using namespace tq_e2e;
using Clock = std::chrono::steady_clock;

class ConnectionLimits : public ClientTest {
  protected:
    // Starts the client and takes its registration.
    void start_registered(FakeServer& server, bool short_limits) {
        IniOptions ini = default_ini(server.port());
        write_ini(ini);
        StartOptions options;
        options.short_limits = short_limits;
        start_client({}, options);
        ASSERT_TRUE(server.accept(20s)) << "the client did not connect";
        ASSERT_EQ(server.receive_message(20s), expected_registration(""));
        client_port_ = peer_port(server.connection());
        ASSERT_NE(client_port_, 0);
    }
    std::uint16_t client_port_ = 0;
};

// The product's timings as the system holds them: the first probe of an idle
// connection comes 60 s after the connection's last traffic.
TEST_F(ConnectionLimits, ProductClientArmsKeepAliveAfterSixtySecondsOfSilence) {
    FakeServer server;
    const auto started = Clock::now();
    start_registered(server, false);
    const double seconds = wait_for_keepalive_timer(client_port_, server.port(), 30s);
    const double since_start = std::chrono::duration<double>(Clock::now() - started).count();
    // Counting down from 60 s since traffic that came after the start (the
    // system's own default would be two hours, the short limits 2 s).
    EXPECT_LE(seconds, 60.0) << "no keep-alive timer, or a longer one than 60 s";
    EXPECT_GT(seconds, 60.0 - since_start - 0.5)
        << "a shorter keep-alive than 60 s: " << since_start << " s since the start";
    EXPECT_EQ(log_count("tq_sock_set_limits"), 0u) << testing::PrintToString(log_entries());
}

// An idle server that answers the system's probes keeps its client: well
// past the time in which a dead one would be noticed (2 s + 3 x 1 s), the
// same connection still serves, and no reconnect happened.
TEST_F(ConnectionLimits, QuietButLiveServerKeepsItsClient) {
    FakeServer server;
    start_registered(server, true);
    const double seconds = wait_for_keepalive_timer(client_port_, server.port(), 30s);
    EXPECT_GE(seconds, 0.0) << "no keep-alive timer on the connection";
    EXPECT_LE(seconds, 2.0);
    // A dead server would be noticed once the first probe and the three
    // after it went unanswered: the wait goes two seconds past that.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds) + 3s + 2s);
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(10s), "code:1106\nstatus:004\n\n");
    EXPECT_EQ(log_count("receiving failed"), 0u) << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count("code:1101"), 1u) << "the client registered again";
}

// A reply that the server never acknowledges: keep-alive is silent while
// data waits for its acknowledgement, and without a limit the system would
// retransmit for about 15 minutes. With the limit (5 s in this build) the
// receive that follows the reply fails and the client connects anew.
TEST_F(ConnectionLimits, ReplyThatIsNeverAcknowledgedEndsTheConnection) {
    if (auto why_not = why_no_own_network()) {
        GTEST_SKIP() << *why_not;
    }
    FakeServer server;
    fs::create_directories(dir_ / "scan1");
    start_registered(server, true);
    // A collect of a missing file takes the copy's five attempts (2 s):
    // time to cut the server off before the reply goes out.
    ASSERT_TRUE(server.send("code:1107\nstatus:001\nfp_or_error:.\\scan1\\gone.bin\n\n"));
    ASSERT_TRUE(wait_for_log(".\\scan1\\gone.bin, errno: 2, trying again", 10s));
    std::string why;
    if (!drop_tcp_packets(server.port(), client_port_, &why)) {
        GTEST_SKIP() << why;
    }
    const auto cut_off = Clock::now();
    ASSERT_TRUE(wait_for_log("tq_send_recv: tq_recv(): recv(): receiving failed, errno: 110", 40s))
        << testing::PrintToString(log_entries());
    std::printf("unacknowledged reply noticed after %.1f s\n",
                std::chrono::duration<double>(Clock::now() - cut_off).count());
    // The client connects anew (a new connection: the rule drops only the
    // old one) and serves.
    ASSERT_TRUE(server.accept(20s)) << "the client did not connect again";
    EXPECT_EQ(server.receive_message(10s), expected_registration(""));
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(10s), "code:1106\nstatus:004\n\n");
}

} // namespace
