// Saved plans and triggers through serve's API: a table of good and bad
// requests in order, what stays across a restart, the command line's
// triggers beside the API's, and the token that every change needs.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::HttpReply;

const std::map<std::string, std::string> as_json = {{"Content-Type", "application/json"}};

class ServePlansApi : public ControllerTest {};

TEST_F(ServePlansApi, GoodAndBadRequestsInTurn) {
    tq_test::write_file(dir_ / "plan.json", R"({"update": "full"})");
    controller_ =
        Controller::serve(dir_, {"--every", "1h", "--plan", (dir_ / "plan.json").string()});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string says; // in the error, or in the body of a success
        std::string type = "application/json";
    };
    const std::string kov = (dir_ / "kov.def").string();
    const Case cases[] = {
        {"GET", "/api/plans", "", 200, "[]"},
        {"PUT", "/api/plans/nightly", R"({"update": "full", "scan": true, "tests": 2})", 201,
         "\"summary\":\"full update, scan 1104 with 2 tests\""},
        {"PUT", "/api/plans/nightly", R"({"scan": true, "tests": 1})", 200, "\"created\":false"},
        {"PUT", "/api/plans/weekly-1.b", R"({"collect": [".\\a.txt"]})", 201, "collect 1 file"},
        {"PUT", "/api/plans/.hidden", "{}", 400, "a plan's name is 1 to 64 letters"},
        {"PUT", "/api/plans/a*b", "{}", 400, "a plan's name"},
        {"PUT", "/api/plans/" + std::string(65, 'n'), "{}", 400, "a plan's name"},
        {"PUT", "/api/plans/x", R"({"tests": 12})", 400, "tests: "},
        {"PUT", "/api/plans/x", R"({"update": "sometimes"})", 400, "update: "},
        {"PUT", "/api/plans/x", "[1]", 400, "a plan is a JSON object, not array"},
        {"PUT", "/api/plans/x", "{", 400, "the plan is not valid JSON"},
        {"PUT", "/api/plans/x", "{}", 415, "Content-Type: application/json", "text/plain"},
        {"GET", "/api/plans/nightly", "", 200, "\"plan\":{\"scan\":true,\"tests\":1}"},
        {"GET", "/api/plans/x", "", 404, "no saved plan 'x'"},
        {"GET", "/api/plans", "", 200, "\"name\":\"weekly-1.b\""},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "24h", "plan": "nightly"})", 201,
         "\"id\":\"1\""},
        {"POST", "/api/triggers",
         R"({"kind": "definitions", "file": ")" + kov + R"(", "plan": "weekly-1.b"})", 201,
         "\"id\":\"2\""},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "0s", "plan": "nightly"})", 400,
         "every: a duration from 1s to 30 days"},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "31d", "plan": "nightly"})", 400,
         "every: "},
        {"POST", "/api/triggers", R"({"kind": "every", "plan": "nightly"})", 400, "every: "},
        {"POST", "/api/triggers",
         R"({"kind": "definitions", "file": "kov.def", "plan": "nightly"})", 400,
         "file: an absolute path is needed"},
        {"POST", "/api/triggers", R"({"kind": "definitions", "plan": "nightly"})", 400,
         "file: the definitions file to watch is required"},
        {"POST", "/api/triggers",
         R"({"kind": "definitions", "file": "/a", "every": "1h", "plan": "nightly"})", 400,
         "every: only for kind"},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "1h", "plan": "none"})", 400,
         "plan: no saved plan 'none'"},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "1h"})", 400,
         "plan: the name of a saved plan is required"},
        {"POST", "/api/triggers", R"({"kind": "weekly", "plan": "nightly"})", 400, "kind: must be"},
        {"POST", "/api/triggers", R"({"kind": "every", "every": "1h", "plan": "nightly", "x": 1})",
         400, "unknown member 'x'"},
        {"POST", "/api/triggers", "[]", 400, "a trigger is a JSON object"},
        {"DELETE", "/api/plans/nightly", "", 409, "trigger 1 starts plan 'nightly'"},
        {"DELETE", "/api/triggers/cli-1", "", 409, "was given on the command line"},
        {"DELETE", "/api/triggers/99", "", 404, "no trigger 99"},
        {"DELETE", "/api/triggers/abc", "", 404, "no trigger abc"},
        {"DELETE", "/api/triggers/2", "", 200, "\"deleted\":true"},
        {"DELETE", "/api/triggers/2", "", 404, "no trigger 2"},
        {"DELETE", "/api/plans/weekly-1.b", "", 200, "\"deleted\":true"},
        {"DELETE", "/api/plans/weekly-1.b", "", 404, "no saved plan"},
        {"PATCH", "/api/triggers/1", "", 405, "only DELETE"},
    };
    for (const Case& c : cases) {
        HttpReply r = tq_serve_test::http(
            http, c.method, c.path, c.body,
            c.body.empty() ? std::map<std::string, std::string>{}
                           : std::map<std::string, std::string>{{"Content-Type", c.type}});
        EXPECT_EQ(r.status, c.status)
            << c.method << " " << c.path << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos)
            << c.method << " " << c.path << " " << c.body << ": " << r.body;
    }

    // The list: the command line's trigger first, then the API's, each with
    // its plan and next time.
    json list = get(http, "/api/triggers").json();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["id"], "cli-1");
    EXPECT_EQ(list[0]["source"], "command line");
    EXPECT_EQ(list[0]["plan"], (dir_ / "plan.json").string());
    EXPECT_EQ(list[0]["every"], "1h");
    EXPECT_EQ(list[1]["id"], "1");
    EXPECT_EQ(list[1]["source"], "api");
    EXPECT_EQ(list[1]["plan"], "nightly");
    EXPECT_EQ(list[1]["every"], "24h");
    ASSERT_TRUE(list[1]["next"].is_number()) << list.dump();
    const double next = list[1]["next"].get<double>();

    // A restart without the command line's trigger keeps the API's, with
    // the same next time, and the saved plan.
    controller_->signal(SIGTERM);
    ASSERT_EQ(controller_->wait_exit(30s), 0);
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    list = get(controller_->http_port(), "/api/triggers").json();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "1");
    EXPECT_EQ(list[0]["next"], next);
    json plans = get(controller_->http_port(), "/api/plans").json();
    ASSERT_EQ(plans.size(), 1u) << plans.dump();
    EXPECT_EQ(plans[0]["name"], "nightly");
    EXPECT_EQ(plans[0]["summary"], "scan 1104 with 1 test");
}

TEST_F(ServePlansApi, ChangesNeedTheToken) {
    const fs::path tokens = dir_ / "tokens";
    tq_test::write_file(tokens, "tok-A-0123456789abcdef\n");
    controller_ = Controller::serve(dir_, {"--api-token-file", tokens.string()});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    auto with_token = as_json;
    with_token["Authorization"] = "Bearer tok-A-0123456789abcdef";
    const std::string trigger = R"({"kind": "every", "every": "1h", "plan": "p"})";
    EXPECT_EQ(tq_serve_test::http(http, "PUT", "/api/plans/p", "{}", as_json).status, 401);
    EXPECT_EQ(tq_serve_test::http(http, "PUT", "/api/plans/p", "{}", with_token).status, 201);
    EXPECT_EQ(tq_serve_test::http(http, "POST", "/api/triggers", trigger, as_json).status, 401);
    EXPECT_EQ(tq_serve_test::http(http, "POST", "/api/triggers", trigger, with_token).status, 201);
    EXPECT_EQ(tq_serve_test::http(http, "DELETE", "/api/triggers/1").status, 401);
    EXPECT_EQ(tq_serve_test::http(http, "DELETE", "/api/plans/p").status, 401);
    EXPECT_EQ(get(http, "/api/triggers").json().size(), 1u) << "reading is open";
    EXPECT_EQ(get(http, "/api/plans").json().size(), 1u);
}

TEST_F(ServePlansApi, TheCommandLineIsChecked) {
    tq_test::write_file(dir_ / "plan.json", R"({"tests": 10})");
    tq_test::write_file(dir_ / "good.json", R"({"scan": true})");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--plan", (dir_ / "good.json").string()}, "--plan: starts only with"},
        {{"--every", "1h"}, "--every requires --plan"},
        {{"--on-new-definitions", "kov.def"}, "--on-new-definitions requires --plan"},
        {{"--every", "0s", "--plan", (dir_ / "good.json").string()}, "a duration from 1s"},
        {{"--settle", "soon"}, "--settle: not a duration: soon"},
        {{"--settle", "0s"}, "--settle: must be more than 0"},
        {{"--every", "1h", "--plan", (dir_ / "none.json").string()},
         "--plan: " + (dir_ / "none.json").string() + ": No such file or directory"},
        {{"--every", "1h", "--plan", (dir_ / "plan.json").string()}, "tests: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--http",
                                         "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tq_ctl::Result r = run_to_end(dir_, args);
        EXPECT_EQ(r.exit_code, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace tq_ctl
