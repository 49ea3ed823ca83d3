// `tq_controller serve --webhook`: alerts delivered to receivers of the
// test's own on loopback (real HTTP servers): a campaign's end, retries
// after failed answers, a receiver that is down (counted, never holding the
// farm, its secrets kept out of the log), clients offline and back, and a
// stop that does not wait for a delivery.
#include "controller_harness.h"
#include "http_test_client.h"
#include "webhook_receiver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::metric;
using tq_serve_test::WebhookReceiver;

class ServeAlerts : public ControllerTest {
  protected:
    void serve(const std::vector<std::string>& args) {
        controller_ = Controller::serve(dir_, args);
        ASSERT_TRUE(controller_);
        http_ = controller_->http_port();
    }
    // A real client, connected.
    void real_client(const std::string& suffix) {
        Sandbox& s = add_client(suffix, controller_->port());
        s.start();
        ASSERT_TRUE(poll_until(60s, [&] {
            for (const json& c : get(http_, "/api/clients").json()) {
                if (c.value("id", "") == s.id() && c.value("connected", false)) {
                    return true;
                }
            }
            return false;
        }));
    }
    // Starts a campaign that scans and waits for its end; its JSON.
    json campaign() {
        return tq_serve_test::run_campaign(http_, {{"scan", true}, {"tests", 1}, {"poll_s", 0.2}},
                                           120s);
    }
    int http_ = 0;
};

TEST_F(ServeAlerts, ACampaignsEndGoesToEveryWebhook) {
    WebhookReceiver first, second;
    serve({"--webhook", first.url(), "--webhook", second.url("/other?token=s3cret")});
    real_client("A");
    json k = campaign();
    ASSERT_EQ(k["state"], "done") << k.dump();

    ASSERT_TRUE(first.wait_for_requests(1, 30s));
    ASSERT_TRUE(second.wait_for_requests(1, 30s));
    for (const WebhookReceiver* r : {&first, &second}) {
        std::vector<tq_serve_test::WebhookRequest> requests = r->requests();
        ASSERT_EQ(requests.size(), 1u) << "one alert: no false positive, no client away";
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].content_type, "application/json");
        json alert = requests[0].json();
        EXPECT_EQ(alert["event"], "campaign_ended") << alert.dump();
        EXPECT_EQ(alert["link"], "/#/campaigns/1");
        EXPECT_EQ(alert["text"], "campaign 1 done: 1 of 1 completed, 0 failed");
        const json& c = alert["campaign"];
        EXPECT_EQ(c["id"], 1);
        EXPECT_EQ(c["state"], "done");
        EXPECT_EQ(c["total"], 1);
        EXPECT_EQ(c["completed"], 1);
        EXPECT_EQ(c["failed"], 0);
        EXPECT_EQ(c["started"], k["started"]);
        EXPECT_EQ(c["ended"], k["ended"]);
        EXPECT_GE(alert["time"].get<double>(), k["ended"].get<double>());
    }
    EXPECT_EQ(second.requests()[0].target, "/other?token=s3cret") << "the URL as given";
    EXPECT_EQ(metric(http_, "tq_webhook_sent_total"), 2);
    EXPECT_EQ(metric(http_, "tq_webhook_retries_total"), 0);
    EXPECT_EQ(metric(http_, "tq_webhook_failed_total"), 0);
    EXPECT_EQ(metric(http_, "tq_webhook_dropped_total"), 0);
}

TEST_F(ServeAlerts, AReceiverThatFailsTwiceGetsTheThirdAttempt) {
    WebhookReceiver receiver({500, 500});
    serve({"--webhook", receiver.url(), "--webhook-retry", "100ms"});
    real_client("A");
    ASSERT_EQ(campaign()["state"], "done");

    ASSERT_TRUE(receiver.wait_for_requests(3, 30s));
    std::vector<tq_serve_test::WebhookRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].answered, 500);
    EXPECT_EQ(requests[1].answered, 500);
    EXPECT_EQ(requests[2].answered, 200);
    EXPECT_EQ(requests[0].body, requests[2].body) << "the same alert each time";
    EXPECT_EQ(requests[2].json()["event"], "campaign_ended");
    ASSERT_TRUE(poll_until(10s, [&] { return metric(http_, "tq_webhook_sent_total") == 1; }));
    EXPECT_EQ(metric(http_, "tq_webhook_retries_total"), 2);
    EXPECT_EQ(metric(http_, "tq_webhook_failed_total"), 0);
    EXPECT_EQ(controller_->err().find("webhook: gave up"), std::string::npos) << controller_->err();
}

TEST_F(ServeAlerts, AReceiverThatIsDownIsCountedAndTheFarmGoesOn) {
    const std::string down =
        "http://alice:pa55word@127.0.0.1:" + std::to_string(tq_serve_test::closed_port());
    serve({"--webhook", down + "/hook?token=s3cret", "--webhook-retry", "100ms"});
    real_client("A");
    // Two campaigns one after the other, while the first one's alert is
    // still being tried.
    EXPECT_EQ(campaign()["state"], "done");
    EXPECT_EQ(campaign()["state"], "done");

    // Five attempts each, a pause of 0.1, 0.2, 0.4 and 0.8 s between them
    // (1, 2, 4 and 8 s without --webhook-retry).
    ASSERT_TRUE(poll_until(60s, [&] { return metric(http_, "tq_webhook_failed_total") == 2; }))
        << get(http_, "/metrics").body;
    EXPECT_EQ(metric(http_, "tq_webhook_retries_total"), 8);
    EXPECT_EQ(metric(http_, "tq_webhook_sent_total"), 0);
    const std::string log = controller_->err();
    const std::string shown = "http://127.0.0.1:" + down.substr(down.rfind(':') + 1) + "/hook";
    std::size_t lines = 0;
    for (std::size_t at = log.find("webhook: gave up on " + shown + " after 5 attempts: ");
         at != std::string::npos;
         at = log.find("webhook: gave up on " + shown + " after 5 attempts: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("pa55word"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

TEST_F(ServeAlerts, AClientAwayLongerThanOfflineAfterIsAnnouncedAndSoIsItsReturn) {
    WebhookReceiver receiver;
    serve({"--webhook", receiver.url(), "--offline-after", "1s"});
    // A scripted client goes away for good (until it registers again); a
    // second one is away only for a moment, and nobody hears of it.
    auto away = std::make_unique<FakeClient>(controller_->port());
    ASSERT_TRUE(away->register_as("vm-away", "10.0.0.7_1"));
    auto blink = std::make_unique<FakeClient>(controller_->port());
    ASSERT_TRUE(blink->register_as("vm-blink", "10.0.0.8_1"));
    ASSERT_TRUE(poll_until(10s, [&] { return get(http_, "/api/clients").json().size() == 2; }));
    blink->close();
    blink = std::make_unique<FakeClient>(controller_->port());
    ASSERT_TRUE(blink->register_as("vm-blink", "10.0.0.8_1"));
    away->close();

    ASSERT_TRUE(poll_until(30s, [&] { return !receiver.alerts("client_offline").empty(); }))
        << get(http_, "/metrics").body << get(http_, "/api/clients").body;
    json offline = receiver.alerts("client_offline")[0];
    EXPECT_EQ(offline["client"]["host"], "vm-away");
    EXPECT_EQ(offline["client"]["address"], "10.0.0.7_1");
    EXPECT_GE(offline["time"].get<double>() - offline["client"]["offline_since"].get<double>(), 1);
    EXPECT_TRUE(std::regex_match(offline["text"].get<std::string>(),
                                 std::regex("client vm-away \\(10\\.0\\.0\\.7_1\\) has been "
                                            "offline for [0-9]+ s")))
        << offline["text"];

    away = std::make_unique<FakeClient>(controller_->port());
    ASSERT_TRUE(away->register_as("vm-away", "10.0.0.7_1"));
    ASSERT_TRUE(poll_until(30s, [&] { return !receiver.alerts("client_back").empty(); }));
    json back = receiver.alerts("client_back")[0];
    EXPECT_EQ(back["client"]["host"], "vm-away");
    EXPECT_EQ(back["client"]["offline_since"], offline["client"]["offline_since"]);
    EXPECT_GE(back["client"]["offline_s"].get<double>(), 1);
    // Rounds went on while it was away: one alert for the whole time.
    EXPECT_EQ(receiver.alerts("client_offline").size(), 1u);
    for (const auto& r : receiver.requests()) {
        EXPECT_EQ(r.json()["client"]["host"], "vm-away") << r.body;
    }

    // Away again: a new time away, a new alert.
    away->close();
    ASSERT_TRUE(poll_until(30s, [&] { return receiver.alerts("client_offline").size() == 2; }));
}

TEST_F(ServeAlerts, SigtermDoesNotWaitForADeliveryUnderWay) {
    WebhookReceiver receiver({0}); // takes the request and never answers
    serve({"--webhook", receiver.url(), "--offline-after", "1s"});
    {
        FakeClient away(controller_->port());
        ASSERT_TRUE(away.register_as("vm-away", "10.0.0.7_1"));
        ASSERT_TRUE(poll_until(10s, [&] { return get(http_, "/api/clients").json().size() == 1; }));
    }
    ASSERT_TRUE(receiver.wait_for_requests(1, 30s));
    controller_->signal(SIGTERM);
    // Sooner than the attempt's own timeout (10 s) could end it.
    EXPECT_EQ(controller_->wait_exit(8s), 0) << controller_->err();
    EXPECT_NE(controller_->err().find("webhook: 1 delivery given up at stop"), std::string::npos)
        << controller_->err();
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(ServeAlerts, BadWebhooksAreRefusedAtStartWithoutRepeatingTheUrl) {
    struct Case {
        std::string url;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"ftp://user:s3cret@files.example/x", "--webhook: the scheme is ftp, not http or https"},
        {"file:///etc/s3cret", "--webhook: the scheme is file, not http or https"},
        {"http://", "--webhook: not a URL"},
        {"s3cret", "--webhook: not a URL"},
    };
    for (const Case& c : cases) {
        Result r = run_to_end(dir_, {"serve", "--webhook", c.url, "--db", (dir_ / "x.db").string(),
                                     "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0"});
        EXPECT_EQ(r.exit_code, 2) << c.url;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.url << ": " << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "x.db")) << "nothing started";
    }
    Result r = run_to_end(dir_, {"serve", "--offline-after", "soon"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--offline-after"), std::string::npos) << r.err;
}

} // namespace
} // namespace tq_ctl
