// `tq_controller serve` as a process against peers that would make it grow
// or shut others out: storms of garbage and of idle connections, more
// connections than descriptors, clients that stay away, registrations that
// keep raising the newest version, strangers (--allow-clients), reported
// addresses that are not the connection's, ids that a bar would merge.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <set>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::all_connected;
using tq_serve_test::clients_by_id;
using tq_serve_test::EventStreamReader;
using tq_serve_test::get;
using tq_serve_test::metric;
using tq_serve_test::post_json;

// Answers every task as a client whose work takes no time.
std::optional<std::string> instant_reply(const std::string& task) {
    const std::string code = task.substr(5, 4);
    if (code == "1102" || code == "1103") {
        return version_reply(code, "5.0.1", "2.0.0.1", "2024-01-01 10:00:00", "127.0.0.1");
    }
    return "code:" + code + "\nstatus:" + (code == "1106" ? "004" : "002") + "\n\n";
}

class ServePeers : public ControllerTest {
  protected:
    // Ends serve in order, so that everything it queued is in the database.
    void stop_serve() {
        controller_->signal(SIGTERM);
        ASSERT_EQ(controller_->wait_exit(60s), 0) << controller_->err();
    }
};

// Rows of peers that never registered: a short, escaped excerpt each, and
// only so many a second; the rest are counted. Idle ones are closed at the
// registration timeout, and a client that registers meanwhile is served.
TEST_F(ServePeers, UnregisteredPeersLeaveShortRowsAtARateAndIdleOnesAreClosed) {
    controller_ = Controller::serve(dir_, {"--registration-timeout", "2s"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::uint16_t port = controller_->port();

    std::vector<std::unique_ptr<FakeClient>> garbage, idle;
    for (int i = 0; i < 300; ++i) {
        garbage.push_back(std::make_unique<FakeClient>(port));
        // Half a message that breaks the rules, half one that never ends.
        garbage.back()->send(i % 2 == 0 ? std::string(8000, 'g') + "\x1b[2J\n\n"
                                        : std::string(8192, 'x'));
    }
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<FakeClient>(port));
    }
    FakeClient real(port);
    real.register_as("real", "127.0.0.1");
    EXPECT_TRUE(poll_until(20s, [&] { return all_connected(http, {"real|127.0.0.1"}); }));
    for (auto& f : garbage) {
        EXPECT_TRUE(f->closed_by_peer(20s));
    }
    for (auto& f : idle) {
        EXPECT_TRUE(f->closed_by_peer(30s)) << "no registration within 2s";
    }
    ASSERT_TRUE(poll_until(10s, [&] { return metric(http, "tq_rejected_input_total") == 450; }))
        << get(http, "/metrics").body;
    const double unrecorded = metric(http, "tq_rejected_input_unrecorded_total");
    EXPECT_GT(unrecorded, 0) << "450 rejections within seconds are more than the rate";
    EXPECT_TRUE(all_connected(http, {"real|127.0.0.1"}));
    real.close();
    stop_serve();

    std::size_t rows = 0;
    for (const DbExchange& e : db_exchanges(controller_->db())) {
        if (e.client.empty()) {
            ++rows;
            EXPECT_LE(e.message.size(), 210u) << "an excerpt, not the whole input";
            EXPECT_EQ(e.message.find('\x1b'), std::string::npos) << "escaped";
        }
    }
    EXPECT_EQ(static_cast<double>(rows), 450 - unrecorded);
    std::uintmax_t bytes = 0;
    for (const std::string suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto size = fs::file_size(controller_->db().string() + suffix, ec);
        bytes += ec ? 0 : size;
    }
    EXPECT_LT(bytes, 1u << 20) << "450 connections of 8 KB left a database of at most a MiB";
}

// More connections than descriptors: the oldest connections that never
// completed a task make room, the log says so, /metrics shows the limit,
// the reserve and the evictions, and the API and a working client go on.
TEST_F(ServePeers, WhenDescriptorsRunShortTheOldestIdleConnectionsGo) {
    controller_ = Controller::serve(dir_, {}, {"prlimit", "--nofile=200:200", "--"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::uint16_t port = controller_->port();
    EXPECT_EQ(metric(http, "tq_open_files_limit"), 200);
    EXPECT_EQ(metric(http, "tq_descriptors_reserved"), 50) << "a quarter of a small limit";
    const double limit = metric(http, "tq_client_connections_limit");
    EXPECT_GT(limit, 100);
    EXPECT_LE(limit, 150);

    // A client that works: it completed a task before the storm.
    FakeClient worker(port);
    worker.register_as("worker", "127.0.0.1");
    worker.serve(instant_reply);
    ASSERT_TRUE(poll_until(20s, [&] { return all_connected(http, {"worker|127.0.0.1"}); }));
    auto first =
        post_json(http, "/api/campaigns", R"({"update": "full", "clients": ["worker|127.0.0.1"]})");
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_TRUE(poll_until(
        20s, [&] { return get(http, "/api/campaigns/1").json().value("state", "") == "done"; }));

    std::vector<std::unique_ptr<FakeClient>> storm;
    for (int i = 0; i < 260; ++i) {
        storm.push_back(std::make_unique<FakeClient>(port));
        storm.back()->register_as("idle" + std::to_string(i), "127.0.0.1");
    }
    // The newest comer is served; older idle ones made room.
    FakeClient late(port);
    late.register_as("late", "127.0.0.1");
    late.serve(instant_reply);
    ASSERT_TRUE(poll_until(30s, [&] { return all_connected(http, {"late|127.0.0.1"}); }))
        << controller_->err();
    EXPECT_TRUE(all_connected(http, {"worker|127.0.0.1"})) << "it completed a task: it stays";
    auto second = post_json(http, "/api/campaigns",
                            R"({"update": "full", "clients": ["late|127.0.0.1",
                                                              "worker|127.0.0.1"]})");
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_TRUE(poll_until(20s, [&] {
        return get(http, "/api/campaigns/2").json().value("state", "") == "done";
    })) << get(http, "/api/campaigns/2").body;
    EXPECT_GE(metric(http, "tq_connections_evicted_total"), 261 + 1 - limit);
    EXPECT_LE(metric(http, "tq_client_connections_open"), limit);
    EXPECT_TRUE(storm.front()->closed_by_peer(10s)) << "the oldest idle one went first";
    EXPECT_NE(controller_->err().find("descriptors run short"), std::string::npos)
        << controller_->err();
    stop_serve();
}

// A client offline longer than --forget-after leaves the list; the
// database keeps it; a connected one stays however long it is quiet.
TEST_F(ServePeers, ClientsOfflineLongerThanForgetAfterLeaveTheList) {
    controller_ = Controller::serve(dir_, {"--forget-after", "1s"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    EventStreamReader events(http);
    ASSERT_EQ(events.wait_status(), 200);
    FakeClient gone(controller_->port()), stays(controller_->port());
    gone.register_as("gone", "10.0.0.1");
    stays.register_as("stays", "10.0.0.2");
    ASSERT_TRUE(poll_until(20s, [&] { return clients_by_id(http).size() == 2; }));
    gone.close();
    ASSERT_TRUE(poll_until(20s, [&] {
        json c = clients_by_id(http);
        return c.contains("gone|10.0.0.1") && !c["gone|10.0.0.1"]["offline_since"].is_null();
    }));
    EXPECT_TRUE(poll_until(20s, [&] { return !clients_by_id(http).contains("gone|10.0.0.1"); }));
    EXPECT_TRUE(events.wait_for([](const std::vector<tq_serve_test::Event>& all) {
        for (const auto& e : all) {
            if (e.name == "client" && json::parse(e.data).value("forgotten", false)) {
                return true;
            }
        }
        return false;
    }));
    std::this_thread::sleep_for(1500ms); // longer than --forget-after, while connected
    EXPECT_TRUE(all_connected(http, {"stays|10.0.0.2"}));
    EXPECT_EQ(metric(http, "tq_clients_forgotten_total"), 1);
    stays.close();
    stop_serve();
    SQLite::Database db(controller_->db().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM clients WHERE id = 'gone|10.0.0.1'").getInt(), 1)
        << "its history stays";
}

// Registrations that keep raising the newest version cost one event for
// the client that is newest no more, not one for every client of the
// farm; the API still tells every client's verdict.
TEST_F(ServePeers, ANewNewestVersionTouchesOnlyTheClientsThatHadTheNewest) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::uint16_t port = controller_->port();
    std::vector<std::unique_ptr<FakeClient>> farm;
    for (int i = 0; i < 100; ++i) {
        farm.push_back(std::make_unique<FakeClient>(port));
        farm.back()->register_as("pc" + std::to_string(i), "10.0.0.1", "5.0.1");
    }
    ASSERT_TRUE(poll_until(20s, [&] { return clients_by_id(http).size() == 100; }));
    EventStreamReader events(http);
    ASSERT_EQ(events.wait_status(), 200);
    // 20 newcomers one after the other, each with definitions newer than
    // all before it.
    for (int i = 0; i < 20; ++i) {
        const std::string host = "new" + std::to_string(i);
        farm.push_back(std::make_unique<FakeClient>(port));
        farm.back()->register_as(host, "10.0.0.2", "5.0." + std::to_string(2 + i));
        ASSERT_TRUE(events.wait_for([&](const std::vector<tq_serve_test::Event>& all) {
            return std::any_of(all.begin(), all.end(), [&](const tq_serve_test::Event& e) {
                return e.name == "client" && json::parse(e.data)["id"] == host + "|10.0.0.2";
            });
        })) << host;
    }
    // Any late event would come with the next one: a client that leaves.
    farm.front()->close();
    ASSERT_TRUE(events.wait_for([](const std::vector<tq_serve_test::Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const tq_serve_test::Event& e) {
            return e.name == "client" && json::parse(e.data)["id"] == "pc0|10.0.0.1" &&
                   !json::parse(e.data)["connected"].get<bool>();
        });
    }));
    std::size_t client_events = 0;
    for (const auto& e : events.events()) {
        client_events += e.name == "client";
    }
    // Each newcomer's own event; the 100 that ran 5.0.1 once; then the
    // newcomer before each; and pc0 leaving: 20 + 100 + 19 + 1.
    EXPECT_EQ(client_events, 140u);
    json by_id = clients_by_id(http);
    int current = 0;
    for (const auto& [id, c] : by_id.items()) {
        current += !c["outdated"].get<bool>();
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(by_id["new19|10.0.0.2"]["outdated"], false);
    EXPECT_EQ(by_id["pc7|10.0.0.1"]["definitions_outdated"], true);
}

// --allow-clients: a stranger is closed before a byte of it is read; a
// client whose reported address is not where it connects from is marked.
TEST_F(ServePeers, StrangersAreRefusedAndForeignAddressesMarked) {
    controller_ = Controller::serve(dir_, {"--allow-clients", "10.0.0.0/8,fd00::/8"});
    ASSERT_TRUE(controller_);
    int http = controller_->http_port();
    // Said after the line the start waits for: it may still be on its way.
    EXPECT_TRUE(poll_until(10s, [&] {
        return controller_->err().find("clients only from 10.0.0.0/8, fd00::/8") !=
               std::string::npos;
    })) << controller_->err();
    FakeClient stranger(controller_->port());
    stranger.register_as("stranger", "127.0.0.1");
    EXPECT_TRUE(stranger.closed_by_peer(20s));
    EXPECT_TRUE(poll_until(10s, [&] { return metric(http, "tq_connections_refused_total") == 1; }));
    EXPECT_EQ(get(http, "/api/clients").json(), json::array());
    stop_serve();
    EXPECT_NE(controller_->err().find("refused a connection from 127.0.0.1:"), std::string::npos)
        << controller_->err();
    EXPECT_TRUE(db_exchanges(controller_->db()).empty()) << "nothing of it was read";

    controller_ = Controller::serve(dir_, {"--allow-clients", "127.0.0.0/8"});
    ASSERT_TRUE(controller_);
    http = controller_->http_port();
    FakeClient honest(controller_->port()), foreign(controller_->port());
    honest.register_as("honest", "127.0.0.1-1");
    foreign.register_as("foreign", "10.9.9.9-2");
    ASSERT_TRUE(poll_until(20s, [&] { return clients_by_id(http).size() == 2; }));
    json by_id = clients_by_id(http);
    EXPECT_EQ(by_id["honest|127.0.0.1-1"]["address_mismatch"], false);
    EXPECT_EQ(by_id["foreign|10.9.9.9-2"]["address_mismatch"], true);
    EXPECT_EQ(by_id["foreign|10.9.9.9-2"]["peer_address"], "127.0.0.1");
    stop_serve();
}

// Host names and addresses with a bar make different clients, not one
// that replaces the other.
TEST_F(ServePeers, ABarInsideAHostOrAddressMakesNoOtherClientsId) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    FakeClient first(controller_->port()), second(controller_->port());
    first.register_as("a|b", "c");
    second.register_as("a", "b|c");
    ASSERT_TRUE(poll_until(20s, [&] { return clients_by_id(http).size() == 2; }))
        << get(http, "/api/clients").body;
    json by_id = clients_by_id(http);
    EXPECT_EQ(by_id["a\\|b|c"]["host"], "a|b");
    EXPECT_EQ(by_id["a|b\\|c"]["address"], "b|c");
    EXPECT_TRUE(by_id["a\\|b|c"]["connected"].get<bool>()) << "neither replaced the other";
    EXPECT_TRUE(by_id["a|b\\|c"]["connected"].get<bool>());
    stop_serve();
}

} // namespace
} // namespace tq_ctl
