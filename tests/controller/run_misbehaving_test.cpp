// `tq_controller run` against peers that break the rules: each is recorded
// with a clear outcome and closed, and the campaign goes on.
#include "controller_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <set>

namespace tq_ctl {
namespace {

// Runs the controller through the ControllerTest harness and connects FakeClient peers that send
// malformed, oversized or no data, register twice, drop during a step, overrun their scan limit,
// or see the controller interrupted. Each test reads the JSON summary the controller writes with
// --json, and some also read the exchanges stored in its database. They check each peer's step
// outcome and text, and that its connection was closed. find_client looks up one client's summary
// entry by id, which is host|address as registered.
class Misbehaving : public ControllerTest {};

// Returns a pointer into summary, valid while summary lives, or nullptr when no client has that
// id; callers ASSERT on it before use.
const nlohmann::json* find_client(const nlohmann::json& summary, const std::string& id) {
    for (const auto& c : summary["clients"]) {
        if (c["id"] == id) {
            return &c;
        }
    }
    return nullptr;
}

TEST_F(Misbehaving, PeersAndClientsThatBreakTheRulesAreRecordedAndClosed) {
    // The reply timeout is what ends the silent ones; the real client needs
    // only milliseconds of it.
    controller_ = Controller::run(dir_, {"--clients", "5", "--update", "full", "--reply-timeout",
                                         "3s", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    const std::uint16_t port = controller_->port();

    // Before any registration: garbage, an over-long text, a zero byte,
    // and a peer that says nothing.
    FakeClient garbage(port), overlong(port), zero(port), silent(port);
    garbage.send("hello\n\n");
    // 9000 characters pass the 8192 limit named in the expected error and never reach the closing
    // empty line.
    overlong.send(std::string(9000, 'a'));
    // The length 24 covers the whole literal; a string built from the plain literal would stop at
    // the embedded zero byte.
    zero.send(std::string("code:1101\nstatus:001\n\0\n\n", 24));

    // Registered clients that answer their task wrongly, or not at all.
    FakeClient no_code(port), mute(port), wrong_code(port), long_reply(port);
    // Ids become host|address, which is how the expected summary entries name them.
    no_code.register_as("bad1", "10.0.0.1");
    mute.register_as("bad2", "10.0.0.2");
    wrong_code.register_as("bad3", "10.0.0.3");
    long_reply.register_as("bad4", "10.0.0.4");
    // Each reply breaks the rules in its own way: no code field, nothing at all, a code that does
    // not match the task, or more than 8192 characters.
    no_code.serve([](const std::string&) { return std::string("what\n\n"); });
    mute.serve([](const std::string&) { return std::string(); });
    wrong_code.serve([](const std::string&) { return std::string("code:1105\nstatus:002\n\n"); });
    long_reply.serve([](const std::string&) { return std::string(9000, 'b'); });

    // And one real client, which completes its plan all the same.
    Sandbox& a = add_client("A", port);
    a.start();

    EXPECT_TRUE(garbage.closed_by_peer());
    EXPECT_TRUE(overlong.closed_by_peer());
    EXPECT_TRUE(zero.closed_by_peer());
    // 20s leaves plenty of room past the 3s reply timeout.
    EXPECT_TRUE(silent.closed_by_peer(20s)) << "no registration within the reply timeout";

    // The summary counts 5 clients, the four registered fakes plus A; with four of them failed,
    // the controller exits with 1.
    EXPECT_EQ(controller_->wait_exit(60s), 1);
    for (FakeClient* f : {&no_code, &mute, &wrong_code, &long_reply}) {
        f->join();
        // Each bad client received exactly one task, for the update step, and was then closed
        // instead of being sent more.
        EXPECT_EQ(f->received().size(), 1u) << "one task, then the connection was closed";
    }
    auto summary = read_json(dir_ / "summary.json");
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["total"], 5);
    EXPECT_EQ(summary["completed"], 1);
    EXPECT_EQ(summary["failed"], 4);
    const nlohmann::json* real = find_client(summary, a.id());
    ASSERT_TRUE(real);
    EXPECT_EQ((*real)["completed"], true);

    struct Expect {
        std::string id;
        std::string outcome;
        std::string text;
    };
    // The wrong-code text shows that the update step sends task 1102; the mute client's text names
    // the 3s reply timeout from the command line.
    const Expect expected[] = {
        {"bad1|10.0.0.1", "protocol error", "received invalid data: no \"code:\" field"},
        {"bad2|10.0.0.2", "no reply", "no reply within 3s"},
        {"bad3|10.0.0.3", "protocol error", "reply with code 1105 to task 1102"},
        {"bad4|10.0.0.4", "protocol error",
         "more than 8192 characters without the closing empty line"},
    };
    for (const Expect& e : expected) {
        const nlohmann::json* c = find_client(summary, e.id);
        ASSERT_TRUE(c) << e.id;
        EXPECT_EQ((*c)["steps"],
                  (nlohmann::json::array(
                      {{{"step", "update"}, {"outcome", e.outcome}, {"text", e.text}}})))
            << e.id;
        EXPECT_EQ((*c)["completed"], false);
    }

    // The peers that never registered are in the database by their address.
    std::map<std::string, std::string> unregistered; // peer -> text
    // Exchanges with an empty client come from peers that never registered; the map keeps one text
    // for each peer, the last one seen.
    for (const DbExchange& e : db_exchanges(controller_->db())) {
        if (e.client.empty()) {
            unregistered[e.peer] = e.text;
        }
    }
    // A multiset makes the comparison ignore the order of the peer keys while still requiring
    // exactly one text for each of the four peers.
    std::multiset<std::string> texts;
    for (const auto& [peer, text] : unregistered) {
        texts.insert(text);
    }
    EXPECT_EQ(texts, (std::multiset<std::string>{
                         "protocol error: received invalid data: no \"code:\" field",
                         "protocol error: more than 8192 characters without the closing empty line",
                         "protocol error: a zero byte in the message",
                         "protocol error: no registration within 3s"}));
}

// A second registration of the same host and address replaces the first
// connection, which is closed; the campaign uses the newer one.
TEST_F(Misbehaving, SecondRegistrationOfTheSameClientClosesTheOlderConnection) {
    controller_ = Controller::run(
        dir_, {"--wait", "3s", "--update", "full", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient older(controller_->port());
    older.register_as("twin", "10.0.0.9");
    // Waits until the controller has printed the older client's id, so that registration is known
    // before the second one arrives.
    ASSERT_TRUE(poll_until(
        10s, [&] { return controller_->out().find("twin|10.0.0.9") != std::string::npos; }));
    FakeClient newer(controller_->port());
    newer.register_as("twin", "10.0.0.9");
    // The controller closes the older connection rather than leaving it idle.
    EXPECT_TRUE(older.closed_by_peer());
    auto task = newer.receive(20s);
    ASSERT_TRUE(task);
    EXPECT_EQ(*task, "code:1102\nstatus:001\n\n");
    // The summary's kov_version then comes from this reply on the newer connection.
    newer.send(version_reply("1102", "5.0.2", "2.0.0.1", "2024-02-01 10:00:00", "10.0.0.9"));
    EXPECT_EQ(controller_->wait_exit(30s), 0);
    // The older connection was sent no task at all before it was replaced.
    EXPECT_TRUE(older.received().empty());
    auto summary = read_json(dir_ / "summary.json");
    ASSERT_EQ(summary["clients"].size(), 1u);
    EXPECT_EQ(summary["clients"][0]["kov_version"], "5.0.2");
    bool recorded = false;
    for (const DbExchange& e : db_exchanges(controller_->db())) {
        // The replacement is recorded under the client id with the new peer's address; only the
        // prefix is matched because the port varies.
        recorded =
            recorded || (e.client == "twin|10.0.0.9" &&
                         e.text.rfind("replaced by a new connection from 127.0.0.1:", 0) == 0);
    }
    EXPECT_TRUE(recorded);
}

// A client that drops during a step is failed: after the one repeat when it
// came back and dropped again, without a word of a repeat when it stayed
// away.
TEST_F(Misbehaving, ClientDroppingDuringAStepIsFailed) {
    struct Case {
        int drops;
        const char* text;
    };
    const Case cases[] = {
        {2, "connection closed by the client (after a repeat)"},
        // The wait for its return: the longer of --return-wait (1 s) and the
        // reply timeout (2 s).
        {1, "connection closed by the client; did not register again within 2s"},
    };
    // Each case runs its own controller and writes its own summary file, and controller_ is
    // replaced on each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drops);
        const fs::path json = dir_ / ("summary" + std::to_string(c.drops) + ".json");
        controller_ =
            Controller::run(dir_, {"--clients", "1", "--scan", "--poll", "100ms", "--reply-timeout",
                                   "2s", "--return-wait", "1s", "--json", json.string()});
        ASSERT_TRUE(controller_);
        // Each round is a new connection under the same id, and it receives the scan start again
        // after coming back, so every round expects the same two tasks.
        for (int round = 0; round < c.drops; ++round) {
            FakeClient f(controller_->port());
            f.register_as("flaky", "10.0.0.7");
            auto start = f.receive();
            ASSERT_TRUE(start) << "round " << round;
            // number_tests:9 matches the default of tests.
            EXPECT_EQ(*start, "code:1104\nstatus:001\nnumber_tests:9\n\n");
            f.send("code:1104\nstatus:002\n\n");
            auto poll = f.receive();
            ASSERT_TRUE(poll);
            EXPECT_EQ(*poll, "code:1106\nstatus:001\n\n");
            // Gone without an answer.
        }
        // Both cases fail the campaign; only the text of the status step differs.
        EXPECT_EQ(controller_->wait_exit(60s), 1);
        auto summary = read_json(json);
        const auto& steps = summary["clients"][0]["steps"];
        // Even after a repeat, the summary holds one start step and one status step.
        ASSERT_EQ(steps.size(), 2u) << steps.dump();
        EXPECT_EQ(steps[0]["outcome"], "done");
        EXPECT_EQ(steps[1]["step"], "status");
        EXPECT_EQ(steps[1]["outcome"], "disconnected");
        EXPECT_EQ(steps[1]["text"], c.text);
    }
}

// A scan that outlives its limit is stopped (1105).
TEST_F(Misbehaving, ScanOutlivingItsLimitIsStopped) {
    // A 1s scan limit with 200ms polls allows roughly five status polls before the stop.
    controller_ =
        Controller::run(dir_, {"--clients", "1", "--scan", "--poll", "200ms", "--scan-limit", "1s",
                               "--collect", "x", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient f(controller_->port());
    f.register_as("slow", "10.0.0.5");
    // Each status poll reports that the scan is still running, so only the limit can end it; any
    // other task gets no reply.
    f.serve([](const std::string& task) -> std::optional<std::string> {
        if (task.rfind("code:1104\n", 0) == 0) {
            return "code:1104\nstatus:002\n\n";
        }
        if (task.rfind("code:1106\n", 0) == 0) {
            return "code:1106\nstatus:002\n\n"; // still running
        }
        if (task.rfind("code:1105\n", 0) == 0) {
            return "code:1105\nstatus:002\n\n";
        }
        return std::nullopt;
    });
    EXPECT_EQ(controller_->wait_exit(30s), 1);
    f.join();
    ASSERT_FALSE(f.received().empty());
    // The stop task is the last thing the controller sent, and the collect step after it is
    // skipped.
    EXPECT_EQ(f.received().back(), "code:1105\nstatus:001\n\n");
    auto summary = read_json(dir_ / "summary.json");
    const auto& c = summary["clients"][0];
    EXPECT_EQ(
        c["steps"],
        (nlohmann::json::array({
            {{"step", "scan"}, {"outcome", "done"}, {"text", ""}},
            {{"step", "status"}, {"outcome", "no reply"}, {"text", "scan still running after 1s"}},
            {{"step", "stop"}, {"outcome", "done"}, {"text", ""}},
            {{"step", "collect"}, {"outcome", "skipped"}, {"text", ""}},
        })));
    EXPECT_EQ(c["ended"], false);
}

// Ctrl+C stops the campaign: the scanning clients get 1105, the summary is
// printed, the campaign is "stopped".
TEST_F(Misbehaving, InterruptStopsTheCampaign) {
    controller_ = Controller::run(dir_, {"--clients", "1", "--scan", "--poll", "100ms", "--json",
                                         (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient f(controller_->port());
    f.register_as("long", "10.0.0.6");
    // Atomic because the handler runs away from the test thread, which joins it later.
    std::atomic<int> polls{0};
    f.serve([&](const std::string& task) -> std::optional<std::string> {
        // Characters 5 to 8 follow "code:", so code:1106 gives 1106.
        std::string code = task.substr(5, 4);
        // The interrupt is sent on the second status poll, while the scan is running, and that
        // poll is still answered.
        if (code == "1106" && ++polls == 2) {
            controller_->signal(SIGINT);
        }
        // Echoes each task's code with status 002, except that a 1112 task is answered as 1104.
        return "code:" + (code == "1112" ? std::string("1104") : code) + "\nstatus:002\n\n";
    });
    EXPECT_EQ(controller_->wait_exit(30s), 1);
    f.join();
    EXPECT_EQ(f.received().back(), "code:1105\nstatus:001\n\n");
    auto summary = read_json(dir_ / "summary.json");
    EXPECT_EQ(summary["state"], "stopped");
    const auto& steps = summary["clients"][0]["steps"];
    // Three steps: the scan, the status step marked skipped by the stop, and the stop itself.
    ASSERT_EQ(steps.size(), 3u) << steps.dump();
    EXPECT_EQ(
        steps[1],
        (nlohmann::json{{"step", "status"}, {"outcome", "skipped"}, {"text", "campaign stopped"}}));
    EXPECT_EQ(steps[2]["step"], "stop");
    EXPECT_EQ(steps[2]["outcome"], "done");
    EXPECT_NE(controller_->out().find("campaign 1 stopped"), std::string::npos);
}

} // namespace
} // namespace tq_ctl
