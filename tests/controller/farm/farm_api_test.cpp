// The farm through FarmApi, in process, as `serve` uses it: clients and
// their events, starting and stopping campaigns and their errors, the
// campaign views, metrics.
#include "controller/farm/farm.h"
#include "controller/store/store.h"
#include "controller_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tq_ctl {
namespace {

// Events as a subscriber sees them, kept for the test's thread.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, nlohmann::json>> all;

    void add(const std::string& name, const nlohmann::json& data) {
        std::lock_guard lock(mutex);
        all.emplace_back(name, data);
        changed.notify_all();
    }
    // Waits for an event that satisfies match; a copy of its data.
    std::optional<nlohmann::json>
    wait(const std::function<bool(const std::string&, const nlohmann::json&)>& match,
         milliseconds timeout = 20s) {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::json> found;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& [name, data] : all) {
                if (match(name, data)) {
                    found = data;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

class FarmApiTest : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto opened = tqc::Store::open((dir_ / "farm.sqlite").string());
        ASSERT_TRUE(opened) << opened.error();
        store_ = std::move(*opened);
        farm_ = std::make_unique<tqc::Farm>(*store_);
        auto listening = farm_->listen("127.0.0.1", 0);
        ASSERT_TRUE(listening) << listening.error();
        port_ = static_cast<std::uint16_t>(
            std::stoi(farm_->local_address().substr(farm_->local_address().rfind(':') + 1)));
        farm_->subscribe([this](const std::string& name, const nlohmann::json& data) {
            events_.add(name, data);
        });
        farm_->start();
    }
    void TearDown() override {
        farm_.reset();
        store_.reset();
        TempDirTest::TearDown();
    }
    // The farm of a later run on the same database (not started): this
    // farm ends and everything it queued is written first.
    std::unique_ptr<tqc::Farm> later() {
        farm_.reset();
        EXPECT_TRUE(store_->flush());
        store_.reset();
        auto reopened = tqc::Store::open((dir_ / "farm.sqlite").string());
        EXPECT_TRUE(reopened) << reopened.error();
        if (!reopened) {
            return nullptr;
        }
        store_ = std::move(*reopened);
        return std::make_unique<tqc::Farm>(*store_);
    }
    std::optional<nlohmann::json> client_event(const std::string& id, const std::string& state) {
        return events_.wait([&](const std::string& name, const nlohmann::json& d) {
            return name == "client" && d["id"] == id && d["state"] == state;
        });
    }

    std::unique_ptr<tqc::Store> store_;
    std::unique_ptr<tqc::Farm> farm_;
    std::uint16_t port_ = 0;
    Events events_;
};

TEST_F(FarmApiTest, ClientsCampaignsEventsAndMetrics) {
    EXPECT_EQ(farm_->start_campaign({{"scan", true}}).error(), "no client is connected");
    FakeClient old(port_), fresh(port_);
    old.register_as("old", "10.0.0.1", "5.0.9", "2.0.0.1");
    fresh.register_as("fresh", "10.0.0.2", "5.0.10", "2.0.0.1");
    ASSERT_TRUE(events_.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "client" && d["id"] == "fresh|10.0.0.2";
    }));
    ASSERT_TRUE(poll_until(10s, [&] { return farm_->clients().size() == 2; }));
    nlohmann::json clients = farm_->clients();
    EXPECT_EQ(clients[0]["id"], "fresh|10.0.0.2");
    EXPECT_EQ(clients[0]["connected"], true);
    EXPECT_EQ(clients[0]["state"], "idle");
    EXPECT_EQ(clients[0]["outdated"], false);
    EXPECT_EQ(clients[1]["id"], "old|10.0.0.1");
    EXPECT_EQ(clients[1]["outdated"], true) << "5.0.9 is older than 5.0.10";
    EXPECT_EQ(clients[1]["kov_version"], "5.0.9");
    EXPECT_GT(clients[1]["last_contact"].get<double>(), 1.6e9);
    EXPECT_TRUE(clients[1]["offline_since"].is_null());

    // Plans and client lists that cannot run.
    EXPECT_EQ(farm_->start_campaign({{"tests", 12}}).error(),
              "tests: must be a whole number from 0 to 9");
    EXPECT_EQ(farm_->start_campaign({{"clients", {"nobody|1.2.3.4"}}}).error(),
              "clients: no client nobody|1.2.3.4");

    // A campaign on one of the two: a scan that keeps running until stopped.
    auto started =
        farm_->start_campaign({{"scan", true}, {"poll_s", 0.1}, {"clients", {"old|10.0.0.1"}}});
    ASSERT_TRUE(started) << started.error();
    const std::int64_t id = *started;
    EXPECT_EQ(id, 1);
    EXPECT_EQ(farm_->start_campaign({{"scan", true}}).error(), "campaign 1 is running");
    old.serve([](const std::string& task) -> std::optional<std::string> {
        return "code:" + task.substr(5, 4) + "\nstatus:002\n\n";
    });
    ASSERT_TRUE(client_event("old|10.0.0.1", "scanning"));
    auto running = farm_->campaign(id).value();
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["state"], "running");
    EXPECT_EQ((*running)["clients"].size(), 1u);

    EXPECT_EQ(farm_->stop_campaign(99).error(), "no campaign 99");
    EXPECT_TRUE(farm_->stop_campaign(id));
    auto over = events_.wait([&](const std::string& name, const nlohmann::json& d) {
        return name == "campaign" && d["id"] == id && d["state"] != "running";
    });
    ASSERT_TRUE(over);
    EXPECT_EQ((*over)["state"], "stopped");
    EXPECT_FALSE(over->contains("clients"));
    EXPECT_EQ(farm_->stop_campaign(id).error(), "campaign 1 is not running");
    auto result = farm_->campaign(id).value();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["clients"][0]["steps"].back()["step"], "stop");
    ASSERT_EQ(farm_->campaigns().size(), 1u);
    EXPECT_FALSE(farm_->campaigns()[0].contains("clients"));

    // Exchanges as events, in the shape of the contract.
    auto reply = events_.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "exchange" && d["code"] == "1105" && d["direction"] == "<-";
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["client"], "old|10.0.0.1");
    EXPECT_EQ((*reply)["status"], "002");
    EXPECT_EQ((*reply)["campaign"], id);
    EXPECT_TRUE((*reply)["latency_ms"].is_number());
    EXPECT_TRUE((*reply)["time"].is_number());
    // The recent ones, for a page opened later: the same, in the same order
    // (fewer than the 200 kept have passed).
    nlohmann::json recent = farm_->recent_exchanges();
    {
        std::lock_guard lock(events_.mutex);
        nlohmann::json seen = nlohmann::json::array();
        for (const auto& [name, data] : events_.all) {
            if (name == "exchange" && seen.size() < recent.size()) {
                seen.push_back(data);
            }
        }
        EXPECT_GT(recent.size(), 5u);
        EXPECT_EQ(recent, seen);
    }

    std::string metrics = farm_->metrics();
    EXPECT_NE(metrics.find("tq_clients_connected 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tq_tasks_total{code=\"1104\",outcome=\"done\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tq_tasks_total{code=\"1105\",outcome=\"done\"} 1\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("tq_campaigns{state=\"stopped\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("# TYPE tq_reply_latency_seconds histogram"), std::string::npos);

    // A campaign of an earlier run is read from the database.
    std::unique_ptr<tqc::Farm> later_farm = later();
    ASSERT_TRUE(later_farm);
    tqc::Farm& later = *later_farm;
    auto earlier = later.campaign(id).value();
    ASSERT_TRUE(earlier);
    EXPECT_EQ((*earlier)["state"], "stopped");
    EXPECT_EQ((*earlier)["clients"], (*result)["clients"]);
    EXPECT_EQ(later.campaigns().size(), 1u);
    EXPECT_FALSE(later.campaign(2).value());
}

// Outdated is the server's verdict, in every Client JSON and every row of a
// campaign (live and stored), by the one version order: "v7.2" is older
// than "7.10", "7.10-rc1" older than "7.10" and "7.10.1".
TEST_F(FarmApiTest, OutdatedByTheOneVersionOrder) {
    struct Machine {
        const char* host;
        const char* kov;
        const char* engine;
        bool definitions_outdated; // in the farm
        bool engine_outdated;
    };
    const Machine machines[] = {
        {"a", "v7.2", "8.2-rc1", true, true},
        {"b", "7.10", "8.2", true, false},
        {"c", "7.10-rc1", "8.2", true, false},
        {"d", "7.10.1", "8.2", false, false},
    };
    std::vector<std::unique_ptr<FakeClient>> fakes;
    for (const Machine& m : machines) {
        fakes.push_back(std::make_unique<FakeClient>(port_));
        fakes.back()->register_as(m.host, "10.0.0.9", m.kov, m.engine);
    }
    ASSERT_TRUE(poll_until(10s, [&] { return farm_->clients().size() == 4; }));
    const nlohmann::json clients = farm_->clients();
    for (std::size_t k = 0; k < 4; ++k) {
        const Machine& m = machines[k];
        SCOPED_TRACE(std::string(m.kov) + " " + m.engine);
        EXPECT_EQ(clients[k]["id"], std::string(m.host) + "|10.0.0.9");
        EXPECT_EQ(clients[k]["definitions_outdated"], m.definitions_outdated);
        EXPECT_EQ(clients[k]["engine_outdated"], m.engine_outdated);
        EXPECT_EQ(clients[k]["outdated"], m.definitions_outdated || m.engine_outdated);
    }

    // A campaign's rows: against the newest among its own clients (7.10).
    auto started = farm_->start_campaign({{"clients", {"b|10.0.0.9", "c|10.0.0.9"}}});
    ASSERT_TRUE(started) << started.error();
    auto over = events_.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "campaign" && d["state"] != "running";
    });
    ASSERT_TRUE(over);
    auto check_rows = [](const nlohmann::json& campaign) {
        const nlohmann::json& rows = campaign["clients"];
        ASSERT_EQ(rows.size(), 2u) << campaign;
        EXPECT_EQ(rows[0]["kov_version"], "7.10");
        EXPECT_EQ(rows[0]["definitions_outdated"], false);
        EXPECT_EQ(rows[0]["outdated"], false);
        EXPECT_EQ(rows[1]["kov_version"], "7.10-rc1");
        EXPECT_EQ(rows[1]["definitions_outdated"], true);
        EXPECT_EQ(rows[1]["engine_outdated"], false);
        EXPECT_EQ(rows[1]["outdated"], true);
    };
    auto live = farm_->campaign(*started).value();
    ASSERT_TRUE(live);
    check_rows(*live);

    fakes.clear();
    std::unique_ptr<tqc::Farm> later_farm = later();
    ASSERT_TRUE(later_farm);
    auto stored = later_farm->campaign(*started).value();
    ASSERT_TRUE(stored);
    check_rows(*stored);
}

// The campaign's timeout ends a scan that goes on too long: the client's
// connection is closed (so it stops its own scan) and the campaign failed.
TEST_F(FarmApiTest, CampaignTimeoutEndsAScan) {
    FakeClient slow(port_);
    slow.register_as("slow", "10.0.0.3");
    ASSERT_TRUE(poll_until(10s, [&] { return farm_->clients().size() == 1; }));
    slow.serve([](const std::string& task) -> std::optional<std::string> {
        return "code:" + task.substr(5, 4) + "\nstatus:002\n\n";
    });
    auto started = farm_->start_campaign({{"scan", true}, {"poll_s", 0.1}, {"timeout_s", 3}});
    ASSERT_TRUE(started);
    auto over = events_.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "campaign" && d["state"] != "running";
    });
    ASSERT_TRUE(over);
    EXPECT_EQ((*over)["state"], "failed");
    EXPECT_TRUE(slow.closed_by_peer());
    auto result = farm_->campaign(1).value();
    const nlohmann::json& status_step = (*result)["clients"][0]["steps"][1];
    EXPECT_EQ(status_step["step"], "status");
    EXPECT_EQ(status_step["outcome"], "no reply");
    // Between two polls, or while a poll waits for its reply on a loaded
    // machine: either way the campaign's timeout is what ended the scan.
    const std::set<std::string> texts = {"the campaign's timeout passed during the scan",
                                         "no reply before the campaign's timeout"};
    EXPECT_EQ(texts.count(status_step.value("text", "")), 1u) << status_step;
    EXPECT_EQ(farm_->clients()[0]["state"], "failed");
}

// How campaigns end, by what their clients did: done when every client
// completed, partial when some did, failed when none did, stopped when the
// operator stopped it (a client that had failed by then stays failed). Each
// client's outcome names the step that failed it and why; the database
// gives back the same.
TEST_F(FarmApiTest, CampaignsEndDonePartialFailedOrStopped) {
    // How a fake client answers.
    enum Behaviour { ok, collect_error, collect_garbled, scans_on };
    struct Case {
        const char* name;
        std::vector<Behaviour> clients;
        bool stop; // asked once the others finished
        const char* state;
        int completed, failed, stopped;
        std::vector<const char*> outcomes;
        std::vector<const char*> causes; // each cause starts with this
    };
    const char* path = "C:\\fp\\x.exe";
    const std::string copy_failed = std::string("collect: error reply: ") + path + ": cannot copy";
    const std::vector<Case> cases = {
        {"done", {ok, ok}, false, "done", 2, 0, 0, {"completed", "completed"}, {"", ""}},
        {"partial",
         {ok, collect_error},
         false,
         "partial",
         1,
         1,
         0,
         {"completed", "failed"},
         {"", copy_failed.c_str()}},
        {"failed",
         {collect_error, collect_garbled},
         false,
         "failed",
         0,
         2,
         0,
         {"failed", "failed"},
         {copy_failed.c_str(), "collect: protocol error"}},
        {"stopped",
         {ok, collect_error, scans_on},
         true,
         "stopped",
         1,
         1,
         1,
         {"completed", "failed", "stopped"},
         {"", copy_failed.c_str(), "status: skipped: campaign stopped"}},
    };
    auto reply = [](Behaviour b) {
        return [b](const std::string& task) -> std::optional<std::string> {
            const std::string code = task.substr(5, 4);
            std::string status = "002";
            if (code == "1106" && b != scans_on) {
                status = "004";
            }
            if (code == "1107" && b == collect_error) {
                return "code:1107\nstatus:003\nfp_or_error:cannot copy\n\n";
            }
            if (code == "1107" && b == collect_garbled) {
                return std::string("code:1107\nstatus:003\n\n"); // 003 without its text
            }
            return "code:" + code + "\nstatus:" + status + "\n\n";
        };
    };
    std::vector<std::unique_ptr<FakeClient>> fakes;
    std::vector<nlohmann::json> live;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json ids = nlohmann::json::array();
        for (std::size_t k = 0; k < c.clients.size(); ++k) {
            const std::string host = std::string(c.name) + std::to_string(k);
            fakes.push_back(std::make_unique<FakeClient>(port_));
            fakes.back()->register_as(host, "10.0.2.1");
            fakes.back()->serve(reply(c.clients[k]));
            ids.push_back(host + "|10.0.2.1");
        }
        ASSERT_TRUE(poll_until(10s, [&] {
            for (const auto& client : farm_->clients()) {
                if (client["id"] == ids.back()) {
                    return true;
                }
            }
            return false;
        }));
        auto started = farm_->start_campaign(
            {{"scan", true}, {"tests", 1}, {"poll_s", 0.1}, {"collect", {path}}, {"clients", ids}});
        ASSERT_TRUE(started) << started.error();
        const std::int64_t id = *started;
        if (c.stop) {
            ASSERT_TRUE(events_.wait([&](const std::string& name, const nlohmann::json& d) {
                return name == "campaign" && d["id"] == id &&
                       d["completed"].get<int>() + d["failed"].get<int>() ==
                           static_cast<int>(c.clients.size()) - 1;
            }));
            ASSERT_TRUE(farm_->stop_campaign(id));
        }
        auto over = events_.wait([&](const std::string& name, const nlohmann::json& d) {
            return name == "campaign" && d["id"] == id && d["state"] != "running";
        });
        ASSERT_TRUE(over);
        EXPECT_EQ((*over)["state"], c.state);
        EXPECT_EQ((*over)["completed"], c.completed);
        EXPECT_EQ((*over)["failed"], c.failed);
        EXPECT_EQ((*over)["stopped"], c.stopped);
        EXPECT_TRUE((*over)["rerun_of"].is_null());
        auto result = farm_->campaign(id).value();
        ASSERT_TRUE(result);
        const nlohmann::json& rows = (*result)["clients"];
        ASSERT_EQ(rows.size(), c.clients.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k]["outcome"], c.outcomes[k]) << rows[k].dump(2);
            const std::string cause = rows[k]["cause"];
            EXPECT_EQ(cause.rfind(c.causes[k], 0), 0u) << cause;
            EXPECT_EQ(cause.empty(), std::string(c.causes[k]).empty()) << cause;
        }
        live.push_back(*result);
    }
    // The operator's stop leaves the stopped client idle, not failed.
    const nlohmann::json clients = farm_->clients();
    for (const auto& client : clients) {
        if (client["id"] == "stopped2|10.0.2.1") {
            EXPECT_EQ(client["state"], "idle");
        } else if (client["id"] == "stopped1|10.0.2.1") {
            EXPECT_EQ(client["state"], "failed");
        }
    }
    EXPECT_NE(farm_->metrics().find("tq_campaigns{state=\"partial\"} 1\n"), std::string::npos);

    // The same from the database, for a later run.
    std::unique_ptr<tqc::Farm> later_farm = later();
    ASSERT_TRUE(later_farm);
    for (const nlohmann::json& was : live) {
        auto stored = later_farm->campaign(was["id"].get<std::int64_t>()).value();
        ASSERT_TRUE(stored);
        for (const char* key : {"state", "completed", "failed", "stopped", "rerun_of"}) {
            EXPECT_EQ((*stored)[key], was[key]) << key;
        }
        for (std::size_t k = 0; k < was["clients"].size(); ++k) {
            EXPECT_EQ((*stored)["clients"][k]["outcome"], was["clients"][k]["outcome"]);
            EXPECT_EQ((*stored)["clients"][k]["cause"], was["clients"][k]["cause"]);
        }
    }
}

// A subscriber that asked to hear of clients only as they come and go gets
// exactly those events, each whole Client JSON: its connection and its
// disconnection, none of the states and versions that a campaign changes
// (which the subscriber of every change hears).
TEST_F(FarmApiTest, PresenceSubscriberHearsOnlyComingAndGoing) {
    Events presence;
    const int subscription = farm_->subscribe(
        [&presence](const std::string& name, const nlohmann::json& data) {
            presence.add(name, data);
        },
        {tqc::EventKind::client, tqc::EventKind::campaign}, tqc::ClientDetail::presence);
    FakeClient client(port_);
    client.register_as("seen", "10.0.0.5", "5.0.1");
    ASSERT_TRUE(poll_until(10s, [&] { return farm_->clients().size() == 1; }));
    auto started = farm_->start_campaign({{"scan", true}, {"poll_s", 0.1}});
    ASSERT_TRUE(started) << started.error();
    // The scan starts, runs one poll and ends at the next.
    for (const char* reply :
         {"code:1104\nstatus:002\n\n", "code:1106\nstatus:002\n\n", "code:1106\nstatus:004\n\n"}) {
        auto task = client.receive();
        ASSERT_TRUE(task);
        ASSERT_EQ(task->substr(0, 9), std::string(reply).substr(0, 9)) << *task;
        ASSERT_TRUE(client.send(reply));
    }
    ASSERT_TRUE(presence.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "campaign" && d["state"] == "done";
    }));
    client.close();
    ASSERT_TRUE(presence.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "client" && d["connected"] == false;
    }));
    farm_->unsubscribe(subscription);

    std::vector<nlohmann::json> heard;
    {
        std::lock_guard lock(presence.mutex);
        for (const auto& [name, data] : presence.all) {
            if (name == "client") {
                heard.push_back(data);
            }
        }
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0]["id"], "seen|10.0.0.5");
    EXPECT_EQ(heard[0]["connected"], true);
    EXPECT_EQ(heard[0]["kov_version"], "5.0.1");
    EXPECT_EQ(heard[0]["state"], "idle");
    EXPECT_EQ(heard[1]["id"], "seen|10.0.0.5");
    EXPECT_EQ(heard[1]["connected"], false);
    // The other subscriber heard the changes in between.
    std::lock_guard lock(events_.mutex);
    const auto states = std::count_if(events_.all.begin(), events_.all.end(), [](const auto& e) {
        return e.first == "client" && e.second["state"] == "scanning";
    });
    EXPECT_GE(states, 1);
}

// The recent exchanges are the last 200, oldest first, also once far more
// have passed: a client that registers again and again on new connections
// (each registration and each replaced connection is an exchange).
TEST_F(FarmApiTest, RecentExchangesAreTheLastOnesInOrder) {
    std::vector<std::unique_ptr<FakeClient>> connections;
    for (int k = 0; k < 130; ++k) {
        connections.push_back(std::make_unique<FakeClient>(port_));
        ASSERT_TRUE(connections.back()->register_as("again", "10.0.0.6", fmt::format("5.0.{}", k)));
        // One at a time, so that each replaces the one before.
        ASSERT_TRUE(events_.wait([k](const std::string& name, const nlohmann::json& d) {
            return name == "client" && d["kov_version"] == fmt::format("5.0.{}", k);
        }));
    }
    nlohmann::json seen = nlohmann::json::array();
    {
        std::lock_guard lock(events_.mutex);
        for (const auto& [name, data] : events_.all) {
            if (name == "exchange") {
                seen.push_back(data);
            }
        }
    }
    ASSERT_GT(seen.size(), 250u);
    const nlohmann::json recent = farm_->recent_exchanges();
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent, nlohmann::json(seen.end() - 200, seen.end()));
    EXPECT_NE(recent.back()["text"].get<std::string>().find("5.0.129"), std::string::npos)
        << recent.back();
}

// A client that sends without being asked is closed and the message kept.
TEST_F(FarmApiTest, MessageWithoutATaskClosesTheConnection) {
    FakeClient eager(port_);
    eager.send(registration("eager", "10.0.0.4", "5.0", "2.0.0.1", "2024-01-01 10:00:00") +
               "code:1104\nstatus:002\n\n");
    EXPECT_TRUE(eager.closed_by_peer());
    auto event = events_.wait([](const std::string& name, const nlohmann::json& d) {
        return name == "exchange" && d["client"] == "eager|10.0.0.4" && d["code"] == "";
    });
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["text"], "protocol error: a message while no task awaited a reply");
    EXPECT_TRUE(poll_until(10s, [&] { return farm_->clients()[0]["connected"] == false; }));
    ASSERT_TRUE(store_->flush());
    bool stored = false;
    for (const DbExchange& e : db_exchanges(dir_ / "farm.sqlite")) {
        stored = stored || e.message == "code:1104\nstatus:002\n\n";
    }
    EXPECT_TRUE(stored);
}

} // namespace
} // namespace tq_ctl
