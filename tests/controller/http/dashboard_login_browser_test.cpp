// The page of a farm with a login, in a real browser (headless chromium):
// it asks for the token when the server answers 401, again when the server
// refuses the one given, and then reads, follows and changes the farm with
// it, for as long as the tab lives.
#include "page_test.h"

#include <gtest/gtest.h>

#include <string>

namespace tq_serve_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const page_token = "page-token-0123456789abcdef";

class DashboardLoginTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        tqc::HttpOptions options;
        options.tokens = tqc::ApiTokens::of({page_token});
        options.private_reads = true;
        ASSERT_NO_FATAL_FAILURE(start(40, std::move(options), 1200, 800));
    }
    json js(const std::string& expression) { return page_value(*browser_, expression); }
    bool asking(const std::string& why) {
        return browser_->wait_for("document.getElementById('login').open && "
                                  "document.getElementById('login-why').textContent === " +
                                      json(why).dump(),
                                  30s);
    }
    // Types a token into the question and sends it, as a person would.
    void enter(const std::string& token) {
        js("(() => { document.getElementById('login-token').value = '" + token +
           "'; document.getElementById('login-ok').click(); })()");
    }
    bool shows_the_farm() {
        return browser_->wait_for("document.body.dataset.loaded === '1' && "
                                  "document.querySelectorAll('#clients tbody tr').length === 40 && "
                                  "!document.getElementById('login').open",
                                  60s);
    }
};

TEST_F(DashboardLoginTest, ThePageAsksForTheTokenAndKeepsItForTheTab) {
    ASSERT_TRUE(browser_->navigate(server_->url())) << browser_->output();
    ASSERT_TRUE(asking("This farm's API needs a token.")) << js("document.body.innerText").dump();
    EXPECT_EQ(js("document.querySelectorAll('#clients tbody tr').length"), 0)
        << "nothing of the farm without the token";
    screenshot_for_people(*browser_, "dashboard-token-prompt.png");

    enter("page-token-0123456789abcdeX");
    ASSERT_TRUE(asking("The server refused that token. Enter another one."));
    enter(page_token);
    ASSERT_TRUE(shows_the_farm()) << js("document.body.innerText").dump();
    EXPECT_EQ(js("sessionStorage.getItem('tq-api-token')"), page_token);

    // The event stream carries the token too: a change reaches the row.
    ASSERT_TRUE(browser_->wait_for("document.getElementById('live').dataset.live === 'live'", 30s));
    json c = farm_.clients()[2];
    const std::string id = c["id"], host = c["host"];
    farm_.update_client(id, {{"step", "seen-through-the-stream"}, {"connected", true}});
    ASSERT_TRUE(browser_->wait_for("Array.from(document.querySelectorAll('#clients tbody tr'))"
                                   ".some(tr => tr.cells[1].textContent === '" +
                                       host +
                                       "' && tr.cells[7].textContent === "
                                       "'seen-through-the-stream')",
                                   30s));

    // And a change: the form's start, once the running campaign has ended.
    for (const json& k : farm_.campaigns()) {
        if (k["state"] == "running") {
            farm_.update_campaign(k["id"].get<std::int64_t>(), {{"state", "done"}});
        }
    }
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('f-start').disabled", 30s));
    js("document.getElementById('f-start').click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('f-message').textContent.startsWith('Campaign #')", 30s))
        << js("document.getElementById('f-message').textContent");
    EXPECT_EQ(farm_.started_plans().size(), 1u);

    // A reload in the same tab does not ask again.
    ASSERT_TRUE(browser_->navigate(server_->url()));
    ASSERT_TRUE(shows_the_farm()) << js("document.body.innerText").dump();

    // A token that stops being valid (here: another in the tab's storage)
    // is asked for again; a person who declines sees the farm shown as
    // not connected and no further question.
    js("sessionStorage.setItem('tq-api-token', 'revoked-token-0123456789')");
    ASSERT_TRUE(browser_->navigate(server_->url()));
    ASSERT_TRUE(asking("The server refused that token. Enter another one."));
    js("document.getElementById('login-cancel').click()");
    ASSERT_TRUE(browser_->wait_for("!document.getElementById('login').open && "
                                   "document.getElementById('live').dataset.live === 'down'",
                                   30s));
}

} // namespace
} // namespace tq_serve_test
