// `tq_controller serve` as a process against clients that cannot be heard
// or do not listen: a machine whose packets no longer arrive (keep-alive),
// an idle one that no longer answers (--probe), and a peer that never
// reads what it is sent (the deadline of every task). The first and the
// last run in a network namespace of the test's own (root), where packets
// can be dropped and socket buffers made small; they are skipped where
// none can be made.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::all_connected;
using tq_serve_test::get;
using tq_serve_test::post_json;

json client(int http, const std::string& id) {
    for (const auto& c : get(http, "/api/clients").json()) {
        if (c["id"] == id) {
            return c;
        }
    }
    return nullptr;
}

json campaign_when_over(int http, int id, milliseconds timeout) {
    json k;
    poll_until(timeout, [&] {
        k = get(http, "/api/campaigns/" + std::to_string(id)).json();
        return k.is_object() && k.value("state", "running") != "running";
    });
    return k;
}

class ServeLiveness : public tq_test::TempDirTest {};

// A machine that died after it registered: its packets no longer arrive.
// Keep-alive (here after 1 s, 2 probes 1 s apart) finds it, and it is
// offline, with the time since when, instead of connected for ever.
TEST_F(ServeLiveness, KeepAliveFindsAClientWhosePacketsStopped) {
    if (auto why = tq_e2e::why_no_own_network()) {
        GTEST_SKIP() << *why;
    }
    auto controller = Controller::serve(dir_, {"--keepalive", "1s,1s,2"});
    ASSERT_TRUE(controller);
    const int http = controller->http_port();
    FakeClient dead(controller->port());
    dead.register_as("dead", "127.0.0.1");
    ASSERT_TRUE(poll_until(20s, [&] { return all_connected(http, {"dead|127.0.0.1"}); }));
    const double contact = client(http, "dead|127.0.0.1")["last_contact"].get<double>();
    std::string why;
    ASSERT_TRUE(tq_e2e::drop_tcp_packets(controller->port(), dead.local_port(), &why)) << why;
    EXPECT_TRUE(poll_until(30s, [&] { return !all_connected(http, {"dead|127.0.0.1"}); }))
        << "still connected: " << client(http, "dead|127.0.0.1").dump();
    json c = client(http, "dead|127.0.0.1");
    ASSERT_TRUE(c.is_object());
    EXPECT_GT(c["offline_since"].get<double>(), contact);
    EXPECT_EQ(c["last_contact"].get<double>(), contact) << "the last byte came at registration";
    controller->signal(SIGTERM);
    EXPECT_EQ(controller->wait_exit(60s), 0);
}

// --probe: an idle client silent that long gets a status task; one that
// answers stays (its last contact moves on), one that does not is closed
// once --registration-timeout has passed.
TEST_F(ServeLiveness, ProbesFindAnIdleClientThatNoLongerAnswers) {
    auto controller = Controller::serve(dir_, {"--probe", "1s", "--registration-timeout", "3s"});
    ASSERT_TRUE(controller);
    const int http = controller->http_port();
    FakeClient answering(controller->port()), mute(controller->port());
    answering.register_as("answering", "127.0.0.1");
    mute.register_as("mute", "127.0.0.1");
    answering.serve([](const std::string& task) -> std::optional<std::string> {
        return "code:" + task.substr(5, 4) + "\nstatus:004\n\n";
    });
    ASSERT_TRUE(poll_until(20s, [&] { return all_connected(http, {"answering|127.0.0.1"}); }));
    const double first = client(http, "answering|127.0.0.1")["last_contact"].get<double>();
    EXPECT_TRUE(mute.closed_by_peer(30s));
    EXPECT_TRUE(poll_until(10s, [&] { return !all_connected(http, {"mute|127.0.0.1"}); }));
    ASSERT_EQ(mute.received().size(), 0u);
    EXPECT_TRUE(poll_until(20s, [&] {
        return client(http, "answering|127.0.0.1")["last_contact"].get<double>() > first;
    }));
    EXPECT_TRUE(all_connected(http, {"answering|127.0.0.1"}));
    controller->signal(SIGTERM);
    EXPECT_EQ(controller->wait_exit(60s), 0);
    answering.join();
    ASSERT_FALSE(answering.received().empty());
    for (const std::string& task : answering.received()) {
        EXPECT_EQ(task, "code:1106\nstatus:001\n\n");
    }
    bool recorded = false;
    for (const DbExchange& e : db_exchanges(controller->db())) {
        recorded = recorded || (e.client == "mute|127.0.0.1" && e.code == "1106" &&
                                e.direction == "->" && e.text == "probe" && !e.has_campaign);
    }
    EXPECT_TRUE(recorded) << "the probe is in the exchanges, outside every campaign";
}

// A peer that registers and then reads nothing, with small socket buffers:
// a task larger than they hold cannot be sent. The task's deadline (its
// reply timeout, or the campaign's end when sooner) ends the campaign all
// the same, and the next one starts.
TEST_F(ServeLiveness, APeerThatNeverReadsCannotHoldACampaign) {
    if (auto why = tq_e2e::why_no_own_network()) {
        GTEST_SKIP() << *why;
    }
    // Send buffers of this namespace's sockets: 4 KiB, and no more.
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 4096 4096\n";
    auto controller = Controller::serve(dir_, {});
    ASSERT_TRUE(controller);
    const int http = controller->http_port();
    FakeClient deaf1(controller->port(), 1), deaf2(controller->port(), 1);
    deaf1.register_as("deaf1", "127.0.0.1");
    deaf2.register_as("deaf2", "127.0.0.1");
    ASSERT_TRUE(poll_until(20s, [&] {
        return all_connected(http, {"deaf1|127.0.0.1"}) && all_connected(http, {"deaf2|127.0.0.1"});
    }));
    const std::string path = "C:\\" + std::string(3990, 'p');

    json plan = {{"collect", {path}}, {"reply_timeout_s", 2}, {"clients", {"deaf1|127.0.0.1"}}};
    auto started = post_json(http, "/api/campaigns", plan.dump());
    ASSERT_EQ(started.status, 201) << started.body;
    json k = campaign_when_over(http, 1, 60s);
    EXPECT_EQ(k.value("state", ""), "failed") << k.dump();
    EXPECT_EQ(k["clients"][0]["steps"][0]["text"],
              path + ": the client did not take the task within 2s (it does not read)");

    plan = {{"collect", {path}},
            {"reply_timeout_s", 600},
            {"timeout_s", 3},
            {"clients", {"deaf2|127.0.0.1"}}};
    started = post_json(http, "/api/campaigns", plan.dump());
    ASSERT_EQ(started.status, 201) << started.body;
    k = campaign_when_over(http, 2, 60s);
    EXPECT_EQ(k.value("state", ""), "failed") << k.dump();
    EXPECT_EQ(k["clients"][0]["steps"][0]["text"],
              path + ": the client did not take the task before the campaign's timeout (it does "
                     "not read)");
    controller->signal(SIGTERM);
    EXPECT_EQ(controller->wait_exit(60s), 0);
}

} // namespace
} // namespace tq_ctl
