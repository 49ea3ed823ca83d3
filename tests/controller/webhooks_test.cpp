// Webhook addresses checked at start, and the delivery thread against
// receivers of the test's own on loopback: a full queue drops, a redirect
// is not followed, and stop() gives up what is pending at once.
#include "controller/alerts/webhooks.h"
#include "webhook_receiver.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tqc {
namespace {

using namespace std::chrono_literals;
using tq_serve_test::WebhookReceiver;

TEST(WebhookUrl, OnlyHttpAndHttpsAndNeverTheSecretsInWhatIsShown) {
    struct Case {
        std::string text;
        std::string shown; // empty: refused
        std::string error;
    };
    const std::vector<Case> cases = {
        {"http://hooks.example/alerts", "http://hooks.example:80/alerts", ""},
        {"https://bot:s3cret@hooks.example:8443/a/b?token=s3cret#s3cret",
         "https://hooks.example:8443/a/b", ""},
        {"https://hooks.example", "https://hooks.example:443/", ""},
        {"http://[::1]:9000/h", "http://[::1]:9000/h", ""},
        {"ftp://bot:s3cret@files.example/", "", "the scheme is ftp, not http or https"},
        {"file:///s3cret", "", "the scheme is file, not http or https"},
        {"hooks.example/s3cret", "", "not a URL"},
        {"http://", "", "not a URL"},
        {"", "", "not a URL"},
    };
    for (const Case& c : cases) {
        auto url = parse_webhook_url(c.text);
        if (c.shown.empty()) {
            ASSERT_FALSE(url) << c.text;
            EXPECT_EQ(url.error().rfind(c.error, 0), 0u) << c.text << ": " << url.error();
            EXPECT_EQ(url.error().find("s3cret"), std::string::npos) << url.error();
        } else {
            ASSERT_TRUE(url) << c.text << ": " << url.error();
            EXPECT_EQ(url->shown, c.shown) << c.text;
        }
    }
}

class WebhookDelivery : public ::testing::Test {
  protected:
    WebhookOptions options() {
        WebhookOptions o;
        o.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        };
        return o;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::mutex mutex_;
    std::vector<std::string> log_;
};

TEST_F(WebhookDelivery, AFullQueueDropsAndStopGivesUpWhatIsPendingAtOnce) {
    WebhookReceiver receiver({0}); // holds the first request unanswered
    WebhookOptions o = options();
    o.queue_cap = 3;
    o.parallel = 1;
    o.timeout_s = 3600; // stop() must not wait for it
    Webhooks hooks({*parse_webhook_url(receiver.url())}, o);
    for (int k = 0; k < 5; ++k) {
        hooks.post({{"event", "test"}, {"n", k}});
    }
    hooks.start();
    ASSERT_TRUE(receiver.wait_for_requests(1, 30s));
    hooks.stop();
    const WebhookCounts n = hooks.counts();
    EXPECT_EQ(n.dropped, 2u);
    EXPECT_EQ(n.abandoned, 3u) << "the one under way and the two behind it";
    EXPECT_EQ(n.sent, 0u);
    EXPECT_EQ(n.failed, 0u);
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.requests()[0].json()["n"], 0);
    EXPECT_EQ(log(), std::vector<std::string>{"webhook: 3 deliveries given up at stop"});
    hooks.post({{"event", "late"}});
    EXPECT_EQ(hooks.counts().dropped, 2u) << "nothing is taken after stop, nor counted";
}

// The process tests run with short pauses; here the pauses themselves: each
// one at least twice the one before, and no attempt after the last.
TEST_F(WebhookDelivery, EachPauseBeforeAnotherAttemptIsTwiceTheOneBefore) {
    WebhookReceiver receiver({500, 503, 500, 500, 500});
    WebhookOptions o = options();
    o.attempts = 4;
    o.first_retry_s = 0.1;
    Webhooks hooks({*parse_webhook_url(receiver.url())}, o);
    hooks.start();
    hooks.post({{"event", "test"}});
    ASSERT_TRUE(receiver.wait_for_requests(4, 30s));
    for (int k = 0; k < 1000 && hooks.counts().failed == 0; ++k) {
        std::this_thread::sleep_for(10ms);
    }
    hooks.stop();
    EXPECT_EQ(hooks.counts().failed, 1u);
    EXPECT_EQ(hooks.counts().retried, 3u);
    std::vector<tq_serve_test::WebhookRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 4u) << "four attempts, not five";
    auto pause = 100ms;
    for (std::size_t k = 1; k < requests.size(); ++k, pause *= 2) {
        EXPECT_GE(requests[k].read - requests[k - 1].read, pause) << "before attempt " << k + 1;
    }
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "webhook: gave up on http://127.0.0.1:" + std::to_string(receiver.port()) +
                            "/hook after 4 attempts: HTTP status 500");
}

TEST_F(WebhookDelivery, ARedirectIsAFailureNotFollowed) {
    WebhookReceiver receiver({307, 301});
    WebhookOptions o = options();
    o.attempts = 2;
    o.first_retry_s = 0.05;
    Webhooks hooks({*parse_webhook_url(receiver.url("/hook?key=s3cret"))}, o);
    hooks.start();
    hooks.post({{"event", "test"}});
    ASSERT_TRUE(receiver.wait_for_requests(2, 30s));
    for (int k = 0; k < 1000 && hooks.counts().failed == 0; ++k) {
        std::this_thread::sleep_for(10ms);
    }
    hooks.stop();
    EXPECT_EQ(hooks.counts().failed, 1u);
    EXPECT_EQ(hooks.counts().retried, 1u);
    std::vector<tq_serve_test::WebhookRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/hook?key=s3cret") << "never to /moved";
    }
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "webhook: gave up on http://127.0.0.1:" + std::to_string(receiver.port()) +
                            "/hook after 2 attempts: HTTP status 301");
}

} // namespace
} // namespace tqc
