// The controller's HTTP side against a stand-in farm: routes, errors, the
// refusals that protect the farm from other web pages, the event stream and
// its per-page bounded queue, and the server's own limits.
#include "controller/http/web_assets.h"
#include "http_server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace tq_serve_test {
namespace {

// Each route's reply is compared as parsed JSON, so key order and spacing in the body do not
// matter. The campaign list is expected to hold each campaign without its "clients" member. The
// single-campaign route is expected to return the whole object.
TEST_F(HttpApiTest, ServesTheFarmsJsonAsItIs) {
    // The farm is given its clients and campaign before start(), so the first request already
    // finds them.
    json clients = json::array({client("PC-1", "idle"), client("PC-2", "scanning")});
    farm_.set_clients(clients);
    json campaign = {{"id", 3},
                     {"state", "done"},
                     {"plan", {{"scan", true}}},
                     {"started", 1700000000},
                     {"ended", 1700000100},
                     {"total", 2},
                     {"completed", 2},
                     {"failed", 0},
                     {"clients", json::array()}};
    farm_.set_campaign(campaign);
    start();

    HttpReply r = get(port_, "/api/clients");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Equality here is between JSON values, so the server may re-serialise the farm's array in any
    // member order and still pass.
    EXPECT_EQ(r.json(), clients);
    EXPECT_FALSE(r.header("Date").empty()) << "the page reckons last contact by the server's clock";

    r = get(port_, "/api/campaigns");
    EXPECT_EQ(r.status, 200);
    // The expected list entry is derived from the full campaign by dropping only "clients"; every
    // other member, including "plan", must come back unchanged.
    json summary = campaign;
    summary.erase("clients");
    EXPECT_EQ(r.json(), json::array({summary}));

    r = get(port_, "/api/campaigns/3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), campaign);

    // Status is compared against whatever the farm reports at the time of the request, not a fixed
    // value.
    r = get(port_, "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), farm_.status());
}

// A well-formed id that the farm does not know gives 404. An id that cannot be read as a positive
// whole number gives 400. Unknown paths give 404. Every case must still carry a JSON error body.
TEST_F(HttpApiTest, CampaignIdsThatAreNotCampaigns) {
    start();
    struct Case {
        std::string path;
        int status;
    };
    // Id 7 is a valid positive number absent from the farm. The zero, negative, letters, exponent
    // form and percent-encoded NUL cases are all unreadable. The 23-digit id is larger than the
    // largest 64-bit signed integer, which has 19 digits, so it must be refused rather than
    // wrapped.
    const Case cases[] = {
        {"/api/campaigns/7", 404},   {"/api/campaigns/0", 400},
        {"/api/campaigns/-1", 400},  {"/api/campaigns/abc", 400},
        {"/api/campaigns/1e3", 400}, {"/api/campaigns/99999999999999999999999", 400},
        {"/api/campaigns/%00", 400}, {"/api/nothing", 404},
        {"/nothing/at/all", 404},
    };
    for (const auto& c : cases) {
        HttpReply r = get(port_, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_TRUE(is_json_error(r)) << c.path << ": " << r.body;
    }
    // The 404 message names the id that was asked for.
    EXPECT_EQ(get(port_, "/api/campaigns/7").json()["error"], "no campaign 7");
}

// The findings' routes read their paging and filters from the query,
// decoded as forms send it; what they cannot read is a 400 naming it.
TEST_F(HttpApiTest, FindingsRoutesReadTheQuery) {
    start();
    // 64 characters of one hex digit form a well-formed sample id that is simply unknown, hence
    // 404. The two-character "zz" is malformed, hence 400.
    const std::string sha(64, 'a');
    struct Case {
        std::string path;
        int status;
        std::int64_t offset = -1; // echoed by the list when >= 0
        std::int64_t limit = -1;
    };
    // Trace of the cases. No query gives the defaults offset 0, limit 100. A repeated limit keeps
    // the first value (5, not 7), and a trailing '&' is ignored. %32%30 decodes to "20", and the
    // empty pair between "&&" is skipped. 1000 is the top of the range, while 0 and 1001 fall
    // outside it. "+5" decodes to " 5", which is not a whole number. "new+ish" decodes to "new
    // ish" and is refused, while "7.10%2B1" decodes to "7.10+1" and is accepted. The campaign
    // findings route caps limit at 500, so 501 is refused.
    const Case cases[] = {
        {"/api/findings", 200, 0, 100},
        {"/api/findings?offset=20&limit=5", 200, 20, 5},
        {"/api/findings?limit=5&limit=7&", 200, 0, 5},
        {"/api/findings?offset=%32%30&&limit=1000", 200, 20, 1000},
        {"/api/findings?limit=0", 400},
        {"/api/findings?limit=1001", 400},
        {"/api/findings?limit=+5", 400},
        {"/api/findings?offset", 400},
        {"/api/findings?new=yes", 400},
        {"/api/findings?state=new+ish", 400},
        {"/api/findings?state=known&version=7.10%2B1", 200, 0, 100},
        {"/api/findings/versions", 200},
        {"/api/findings/nope", 404},
        {"/api/campaigns/7/findings", 404},
        {"/api/campaigns/abc/findings?limit=5", 400},
        {"/api/campaigns/7/findings?limit=501", 400},
        {"/api/samples/" + sha, 404},
        {"/api/samples/" + sha + "?download=1", 404},
        {"/api/samples/zz", 400},
        {"/api/samples/", 404},
    };
    for (const auto& c : cases) {
        HttpReply r = get(port_, c.path);
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
        // Refused cases must be JSON errors. Accepted list cases with an offset set must echo the
        // paging they read.
        if (c.status != 200) {
            EXPECT_TRUE(is_json_error(r)) << c.path << ": " << r.body;
        } else if (c.offset >= 0) {
            EXPECT_EQ(r.json()["offset"], c.offset) << c.path;
            EXPECT_EQ(r.json()["limit"], c.limit) << c.path;
        }
    }
    // The error names the parameter before the colon and states the accepted range.
    EXPECT_EQ(get(port_, "/api/findings?limit=0").json()["error"],
              "limit: must be a whole number from 1 to 1000");
    EXPECT_EQ(get(port_, "/api/samples/" + sha).json()["error"], "no sample " + sha);
    // A POST to a GET-only route is refused by method, and Allow lists the one method it takes.
    HttpReply post =
        http(port_, "POST", "/api/findings", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET");
}

// The plan is handed to the farm exactly as posted. The reply takes its id from the farm's start
// result, and Location points at that campaign.
TEST_F(HttpApiTest, StartsACampaignFromAPlan) {
    // Whatever id the farm returns, here 5, becomes the reply's "id" and the path in Location.
    farm_.set_start_result(std::int64_t{5});
    start();
    json plan = {{"update", "full"}, {"scan", true},     {"scan_code", "1104"},
                 {"tests", 0},       {"collect", {"a"}}, {"clients", {"PC-1|10.0.0.1"}}};
    HttpReply r = post_json(port_, "/api/campaigns", plan.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Location"), "/api/campaigns/5");
    EXPECT_EQ(r.json()["id"], 5);
    EXPECT_EQ(r.json()["state"], "running");
    ASSERT_EQ(farm_.started_plans().size(), 1u);
    // Compared whole, so the server must not add, drop or rewrite any plan member, including the
    // "clients" list.
    EXPECT_EQ(farm_.started_plans()[0], plan);
    // The log line is peer address, method, path and status; wait_log waits for it to appear.
    EXPECT_TRUE(wait_log("127.0.0.1 POST /api/campaigns 201")) << "every change is logged";
}

TEST_F(HttpApiTest, RefusesPlansThatCannotBeRead) {
    // The farm is set to refuse every start, so only a plan that passes the server's own checks
    // reaches it and turns into 409.
    farm_.set_start_result(tqc::fail("a campaign is running (#4)"));
    tqc::HttpOptions options;
    // The cap is lowered to 4096 bytes so that the "too large" body, over 5000 bytes of 'x' plus
    // its JSON wrapping, exceeds it.
    options.bodies.max_plan_body = 4096;
    start(options);
    struct Case {
        std::string name;
        std::string body;
        std::map<std::string, std::string> headers;
        int status;
        std::string error_part;
    };
    const std::map<std::string, std::string> as_json = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 in a string is reported as invalid JSON, not as a bad member. Only JSON
    // content is accepted; form and text bodies get 415 whatever they contain.
    const Case cases[] = {
        {"not JSON", "{scan: true", as_json, 400, "not valid JSON"},
        {"empty", "", as_json, 400, "not valid JSON"},
        {"array", "[1,2]", as_json, 400, "a JSON object, not array"},
        {"string", "\"plan\"", as_json, 400, "a JSON object, not string"},
        {"wrong type", "{\"scan\": 1}", as_json, 400, "scan: must be true or false"},
        {"unknown member", "{\"scna\": true}", as_json, 400, "scna: not a member of a plan"},
        {"out of range", "{\"tests\": 10}", as_json, 400, "tests: must be a whole number"},
        {"bad UTF-8", "{\"engine\": \"\xff\xfe\"}", as_json, 400, "not valid JSON"},
        {"form post",
         "scan=1",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         415,
         "application/json"},
        {"text post", "{}", {{"Content-Type", "text/plain"}}, 415, "application/json"},
        {"too large", "{\"collect\": [\"" + std::string(5000, 'x') + "\"]}", as_json, 413,
         "too large"},
        {"the farm refuses", "{\"scan\": true}", as_json, 409, "a campaign is running (#4)"},
    };
    for (const auto& c : cases) {
        HttpReply r = http(port_, "POST", "/api/campaigns", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_TRUE(is_json_error(r)) << c.name << ": " << r.body;
        // Only a fragment of each message is required, so wording around it may change without
        // breaking the test.
        EXPECT_NE(r.json().value("error", "").find(c.error_part), std::string::npos)
            << c.name << ": " << r.body;
    }
    // Only the readable plan reached the farm.
    EXPECT_EQ(farm_.started_plans().size(), 1u);
}

// After synthetic(3) the farm knows campaign 14 and 13 but not 99. Stop must reply with the
// campaign id and pass that id to the farm.
TEST_F(HttpApiTest, StopsACampaign) {
    farm_.synthetic(3);
    start();
    HttpReply r = http(port_, "POST", "/api/campaigns/14/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["id"], 14);
    EXPECT_EQ(farm_.stopped_ids(), std::vector<std::int64_t>{14});

    // The farm's refusal becomes 409, and its message is passed through word for word.
    farm_.set_stop_result(tqc::fail("campaign 13 is not running"));
    r = http(port_, "POST", "/api/campaigns/13/stop");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["error"], "campaign 13 is not running");

    r = http(port_, "POST", "/api/campaigns/99/stop");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], "no campaign 99");
    r = http(port_, "POST", "/api/campaigns/x/stop");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(is_json_error(r));
    // 14 and 13 are the two ids that reached the farm. 99 is rejected as unknown and "x" as
    // unreadable before any call to it.
    EXPECT_EQ(farm_.stopped_ids().size(), 2u) << "unknown and bad ids never reach the farm";
}

// A rerun sends the farm the campaign's own plan, naming the clients
// chosen: all of its clients, or those that did not complete.
TEST_F(HttpApiTest, RerunsACampaignOnItsClients) {
    // A client row carries only what the rerun choice reads: its id and whether it completed.
    auto row = [](const std::string& id, bool completed) {
        return json{{"id", id}, {"completed", completed}};
    };
    const json plan = {{"scan", true}, {"tests", 2}, {"collect", {"C:\\x.exe"}}};
    // Every campaign shares one plan, so the expected rerun plan is that plan plus the chosen
    // "clients".
    auto campaign = [&](std::int64_t id, const std::string& state, json rows) {
        return json{{"id", id},
                    {"state", state},
                    {"plan", plan},
                    {"named_clients", false},
                    {"started", 1700000000},
                    {"ended", nullptr},
                    {"total", rows.size()},
                    {"completed", 0},
                    {"failed", 0},
                    {"stopped", 0},
                    {"clients", rows}};
    };
    // Campaign 7 has a, which completed, and b and c, which did not. Campaign 8 is still running.
    // Campaign 9 finished with every client completed.
    farm_.set_campaign(
        campaign(7, "partial", {row("a|1", true), row("b|1", false), row("c|1", false)}));
    farm_.set_campaign(campaign(8, "running", {row("a|1", false)}));
    farm_.set_campaign(campaign(9, "done", {row("a|1", true)}));
    // Every accepted rerun starts campaign 12, which is why each case expects the same Location.
    farm_.set_start_result(12);
    start();

    struct Case {
        std::int64_t id;
        const char* which;
        json clients; // named in the plan the farm got; null: none reached it
    };
    // "failed" keeps rows whose completed is false, so b|1 and c|1 for campaign 7. "all" keeps
    // every row in its order.
    const Case started[] = {
        {7, "failed", {"b|1", "c|1"}},
        {7, "all", {"a|1", "b|1", "c|1"}},
        {9, "all", {"a|1"}},
    };
    for (const Case& c : started) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.which);
        const std::size_t before = farm_.started_plans().size();
        HttpReply r = post_json(port_, "/api/campaigns/" + std::to_string(c.id) + "/rerun",
                                json{{"clients", c.which}}.dump());
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(r.header("Location"), "/api/campaigns/12");
        EXPECT_EQ(r.json()["rerun_of"], c.id);
        ASSERT_EQ(farm_.started_plans().size(), before + 1);
        // The only difference from the stored plan is the "clients" member; everything else must
        // reach the farm untouched.
        json expected = plan;
        expected["clients"] = c.clients;
        EXPECT_EQ(farm_.started_plans().back(), expected);
    }

    // The baseline is taken before the refusals; the final check allows exactly one more plan, the
    // one the farm itself refuses.
    const std::size_t before = farm_.started_plans().size();
    struct Refused {
        std::int64_t id;
        const char* which;
        int status;
        const char* error;
    };
    // A running campaign cannot be rerun. Asking for the failed clients of a campaign in which all
    // completed leaves nobody to run. An unknown id is 404. The server settles all three without
    // the farm.
    const Refused refused[] = {
        {8, "all", 409, "campaign 8 is running; it can be run again when it has ended"},
        {9, "failed", 409, "every client of campaign 9 completed: none to run again"},
        {99, "all", 404, "no campaign 99"},
    };
    for (const Refused& c : refused) {
        HttpReply r = post_json(port_, "/api/campaigns/" + std::to_string(c.id) + "/rerun",
                                json{{"clients", c.which}}.dump());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json()["error"], c.error);
    }
    // What the farm refuses (another campaign runs, a client is gone).
    farm_.set_start_result(tqc::fail("clients: b|1 is not connected"));
    HttpReply r = post_json(port_, "/api/campaigns/7/rerun", R"({"clients": "failed"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json()["error"], "clients: b|1 is not connected");
    // A form post is not a rerun.
    r = http(port_, "POST", "/api/campaigns/7/rerun", "clients=all",
             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, 415) << r.body;
    EXPECT_EQ(farm_.started_plans().size(), before + 1) << "only the farm's refusal reached it";
}

// The Allow header lists every method the route takes, joined by ", " as in "GET, POST" for the
// campaign list.
TEST_F(HttpApiTest, WrongMethodsAreNamed) {
    start();
    struct Case {
        std::string method;
        std::string path;
        std::string allow;
    };
    const Case cases[] = {
        {"POST", "/api/clients", "GET"},          {"DELETE", "/api/clients", "GET"},
        {"PUT", "/api/campaigns", "GET, POST"},   {"DELETE", "/api/campaigns/3", "GET"},
        {"GET", "/api/campaigns/3/stop", "POST"}, {"POST", "/api/events", "GET"},
        {"POST", "/api/exchanges", "GET"},        {"POST", "/metrics", "GET"},
        {"POST", "/api/status", "GET"},
    };
    for (const auto& c : cases) {
        // A JSON content type goes with each request, so the body-type check cannot be what
        // refuses it; only the method can.
        HttpReply r = http(port_, c.method, c.path, "", {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
        EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.path;
        EXPECT_TRUE(is_json_error(r)) << c.method << " " << c.path << ": " << r.body;
    }
    // None of the wrong-method POSTs may have started anything.
    EXPECT_TRUE(farm_.started_plans().empty());
}

// A web page of another site must not drive the farm through the browser of
// the person who keeps it: neither by posting across origins nor by a name
// that resolves to this machine (DNS rebinding).
TEST_F(HttpApiTest, RefusesRequestsFromOtherSites) {
    // This is the host and port the dashboard itself is reached at, used below to build a
    // same-origin Origin.
    start();
    std::string host = "127.0.0.1:" + std::to_string(port_);
    // A POST with a foreign Origin is refused with 403 even though its body is a valid plan.
    HttpReply r = http(port_, "POST", "/api/campaigns", "{\"scan\":true}",
                       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(is_json_error(r));
    // The literal Origin "null" is refused as well, not treated as an absent header.
    r = http(port_, "POST", "/api/campaigns/1/stop", "", {{"Origin", "null"}});
    EXPECT_EQ(r.status, 403);
    // Even a read is refused when Host names a name other than this machine's, since a rebound
    // name would otherwise let another page read the farm's data.
    r = http(port_, "GET", "/api/clients", "", {{"Host", "evil.example:" + std::to_string(port_)}});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(is_json_error(r));
    EXPECT_TRUE(farm_.started_plans().empty());
    EXPECT_TRUE(farm_.stopped_ids().empty());

    // The page itself (same origin; by address or by "localhost") is served.
    r = http(port_, "POST", "/api/campaigns", "{\"scan\":true}",
             {{"Content-Type", "application/json"}, {"Origin", "http://" + host}});
    EXPECT_EQ(r.status, 201) << r.body;
    r = http(port_, "GET", "/api/clients", "", {{"Host", "localhost:" + std::to_string(port_)}});
    EXPECT_EQ(r.status, 200);
}

// The URL that an import's relative specifier names, seen from the module
// at url ("/js/views/a.js" + "../b.js" -> "/js/b.js").
std::string resolve_import(const std::string& url, const std::string& specifier) {
    // A stack of path segments; ".." pops the last one, so the result never climbs above the root.
    std::vector<std::string> parts;
    // The path is split on '/'. Empty and "." segments are skipped, so "//" and "./" add nothing.
    auto push_path = [&](const std::string& path) {
        std::size_t at = 0;
        while (at <= path.size()) {
            // When no '/' remains, find gives npos, and min turns it into the string's end, so the
            // last segment runs to the end.
            std::size_t end = std::min(path.find('/', at), path.size());
            std::string part = path.substr(at, end - at);
            if (part == "..") {
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            // When end is the string's size, at moves past it and the loop stops. The condition
            // uses <= so that a path ending without '/' still yields its last segment.
            at = end + 1;
        }
    };
    // Only the module's directory counts. For "/js/views/a.js" that is "/js/views", giving parts
    // js and views. Then "../b.js" pops views and pushes b.js, giving "/js/b.js".
    push_path(url.substr(0, url.rfind('/')));
    push_path(specifier);
    // Each part gets a leading '/'; with no parts left the result is the empty string.
    std::string out;
    for (const auto& part : parts) {
        out += "/" + part;
    }
    return out;
}

TEST_F(HttpApiTest, ServesThePageFromTheProgram) {
    start();
    // "/" serves the page, which must load the entry module by a same-site src.
    HttpReply page = get(port_, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"/js/main.js\"></script>"),
              std::string::npos);
    // No inline script: the policy would refuse it, and the page must not need it.
    for (std::size_t at = page.body.find("<script"); at != std::string::npos;
         at = page.body.find("<script", at + 1)) {
        // The tag text runs up to its first '>'. A src starting with "/" means the script is a
        // same-site file, not inline code.
        std::string tag = page.body.substr(at, page.body.find('>', at) - at);
        EXPECT_NE(tag.find(" src=\"/"), std::string::npos) << tag;
    }

    // Every file compiled into the program, at its own URL, with the type its
    // name calls for (a module served as anything else is refused by the
    // browser) and the strict policy.
    const std::map<std::string, std::string> type_of = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    // The set of every embedded URL; an import must resolve to one of them.
    std::set<std::string> urls;
    for (std::size_t i = 0; i < tqc::embedded_file_count; ++i) {
        urls.insert(std::string(tqc::embedded_files[i].url));
    }
    std::size_t modules = 0;
    std::size_t imports = 0;
    for (std::size_t i = 0; i < tqc::embedded_file_count; ++i) {
        const tqc::EmbeddedFile& f = tqc::embedded_files[i];
        std::string url(f.url);
        SCOPED_TRACE(url);
        // "/" has no extension of its own, so it is typed as the index page.
        std::string name = url == "/" ? "/index.html" : url;
        // The extension is taken from the last dot, so "/js/main.js" gives ".js". An extension not
        // in the table stops the test at the ASSERT below.
        std::string extension = name.substr(name.rfind('.'));
        ASSERT_EQ(type_of.count(extension), 1u);
        HttpReply r = get(port_, url);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), type_of.at(extension));
        // The body must match the embedded bytes exactly.
        EXPECT_EQ(r.body, f.body);
        std::string policy = r.header("Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        // No part of the policy may contain "unsafe", so no unsafe-inline or unsafe-eval source is
        // allowed.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

        // An SVG names its XML namespace by a URL; nothing is fetched from it.
        std::string body = r.body;
        const std::string svg_namespace = "xmlns=\"http://www.w3.org/2000/svg\"";
        if (auto at = body.find(svg_namespace); at != std::string::npos) {
            // Only the first occurrence is removed, so a second namespace URL in the same file
            // would still count as an outside address.
            body.erase(at, svg_namespace.size());
        }
        EXPECT_EQ(body.find("http://"), std::string::npos) << "no outside address";
        EXPECT_EQ(body.find("https://"), std::string::npos) << "no outside address";

        // Each module's imports are files the program serves.
        if (extension == ".js") {
            ++modules;
            // import { a, b } from './x.js'; (an import statement starts a line)
            static const std::regex import_from(R"((?:^|\n)import\s[^;']*'([^']+)';)");
            for (std::sregex_iterator it(body.begin(), body.end(), import_from), end; it != end;
                 ++it) {
                std::string specifier = (*it)[1];
                ++imports;
                // rfind with start 0 tests whether the specifier starts with '.', i.e. "./" or
                // "../".
                EXPECT_EQ(specifier.rfind('.', 0), 0u) << "relative: " << specifier;
                EXPECT_EQ(urls.count(resolve_import(url, specifier)), 1u)
                    << specifier << " -> " << resolve_import(url, specifier);
            }
        }
    }
    // If the regex matched nothing, imports would be 0 and this check would fail, so it also
    // proves the import statements were read.
    EXPECT_GT(modules, 1u);
    EXPECT_GE(imports, modules) << "the import statements were read";
    EXPECT_NE(get(port_, "/js/api.js").body.find("fetch('/api/events'"), std::string::npos);
    EXPECT_NE(get(port_, "/dashboard.css").body.find(".state"), std::string::npos);
    EXPECT_NE(get(port_, "/favicon.svg").body.find("<svg"), std::string::npos);

    // The page has exactly one URL, "/"; the file name itself is not served. Directory paths and
    // ".." paths are 404, not file reads.
    EXPECT_EQ(get(port_, "/index.html").status, 404);
    EXPECT_EQ(get(port_, "/js/").status, 404);
    EXPECT_EQ(get(port_, "/../../etc/passwd").status, 404);
}

TEST_F(HttpApiTest, MetricsAddTheServersOwn) {
    // The farm's text has no trailing newline, so the server must add one before its own "# HELP"
    // lines, as the first check expects.
    farm_.set_metrics("# TYPE tq_clients_connected gauge\ntq_clients_connected 7");
    start();
    // An open stream makes the event-stream gauge read 1; nothing has overflowed yet, so the
    // resync counter is 0.
    auto stream = open_stream();
    HttpReply r = get(port_, "/metrics");
    EXPECT_EQ(r.status, 200);
    // This is the Prometheus text exposition content type.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r.body.find("tq_clients_connected 7\n# HELP"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\ntq_http_event_streams 1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\ntq_http_event_stream_resyncs_total 0\n"), std::string::npos);
}

TEST_F(HttpApiTest, EventsArriveInOrderAsServerSentEvents) {
    start();
    auto stream = open_stream();
    // However many pages open streams, the server holds a single subscription to the farm.
    EXPECT_EQ(farm_.subscriber_count(), 1) << "one subscription serves every page";
    EXPECT_NE(stream->head().find("Content-Type: text/event-stream"), std::string::npos);

    json c = client("PC-1", "scanning");
    json x = {{"time", 1700000001.25}, {"client", "PC-1|10.0.0.1"}, {"direction", "<-"},
              {"code", "1106"},        {"status", "001"},           {"text", "bad \xff bytes"},
              {"latency_ms", 4.5}};
    json k = {{"id", 2}, {"state", "running"}, {"total", 1}, {"completed", 0}, {"failed", 0}};
    farm_.publish("client", c);
    farm_.publish("exchange", x);
    farm_.publish("campaign", k);
    // Events must arrive in publish order, one per publish, with the event name as given.
    ASSERT_TRUE(stream->wait_for([](const auto& e) { return e.size() >= 3; }));
    const auto& events = stream->events();
    EXPECT_EQ(events[0].name, "client");
    EXPECT_EQ(json::parse(events[0].data), c);
    EXPECT_EQ(events[1].name, "exchange");
    // A client's bytes that are not UTF-8 are replaced, not thrown on.
    EXPECT_EQ(json::parse(events[1].data)["text"], "bad \xEF\xBF\xBD bytes");
    EXPECT_EQ(events[2].name, "campaign");
    EXPECT_EQ(json::parse(events[2].data), k);

    // A second page gets the events from when it opened.
    auto second = open_stream();
    farm_.publish("client", client("PC-2", "idle"));
    ASSERT_TRUE(second->wait_for([](const auto& e) { return !e.empty(); }));
    EXPECT_EQ(json::parse(second->events()[0].data)["host"], "PC-2");
    // The first stream also receives the fourth event, so every open page gets each publish.
    ASSERT_TRUE(stream->wait_for([](const auto& e) { return e.size() >= 4; }));
}

// A page that stops reading must never hold up the farm's thread: its queue
// is bounded; when it overflows the backlog is dropped and the page, once
// it reads again, is told to reload ("resync") and then gets live events.
TEST_F(HttpApiTest, ASlowPageNeverBlocksTheFarm) {
    tqc::HttpOptions options;
    // Each page's queue holds at most 64 events. The long write timeout keeps the slow page from
    // being closed for slowness, so the overflow and resync path is what gets exercised.
    options.stream_queue_limit = 64;
    options.write_timeout = std::chrono::seconds(120);
    start(options);
    auto slow = open_stream(4096);
    auto fast = open_stream();

    // 5,000 events of 4 KB: far more than the socket buffers and the queue
    // hold. publish() returning at all shows the farm is never blocked.
    json big = client("PC-1", "scanning");
    // Each event is about 4 KB, so 5000 of them total around 20 MB. last_seen differs every time,
    // so no two events are equal.
    big["step"] = std::string(4000, 's');
    for (int i = 0; i < 5000; ++i) {
        big["last_seen"] = i;
        farm_.publish("client", big);
    }
    // The server still answers while the slow page's thread is stuck.
    EXPECT_EQ(get(port_, "/api/clients").status, 200);
    HttpReply metrics = get(port_, "/metrics");
    // The metric line with value 0 must be gone, meaning the resync counter has moved past zero.
    EXPECT_EQ(metrics.body.find("tq_http_event_stream_resyncs_total 0\n"), std::string::npos)
        << metrics.body;

    // A marker event; once the slow page sees it last, everything before it has been either
    // delivered or dropped.
    farm_.publish("client", client("AFTER", "idle"));
    ASSERT_TRUE(slow->wait_for(
        [](const auto& events) {
            return !events.empty() && json::parse(events.back().data).value("host", "") == "AFTER";
        },
        60s));
    bool resync_before_after = false;
    for (const auto& e : slow->events()) {
        // A "resync" must appear somewhere in what the slow page received, so it learns of the gap
        // before live events resume.
        resync_before_after = resync_before_after || e.name == "resync";
    }
    EXPECT_TRUE(resync_before_after);
    // Fewer than 5000 events arrived, so the backlog was dropped rather than delivered late.
    EXPECT_LT(slow->events().size(), 5000u);

    // The other page kept up... or resynchronised too; either way it sees
    // the latest state without a gap it does not know of.
    ASSERT_TRUE(fast->wait_for(
        [](const auto& events) {
            return !events.empty() && json::parse(events.back().data).value("host", "") == "AFTER";
        },
        60s));
}

TEST_F(HttpApiTest, EventStreamsAreLimitedAndFreedWhenPagesClose) {
    tqc::HttpOptions options;
    // Two streams at most, with a keep-alive line every 50 ms so that a closed page is found
    // quickly.
    options.max_event_streams = 2;
    options.heartbeat = std::chrono::milliseconds(50);
    start(options);
    auto a = open_stream();
    auto b = open_stream();
    EventStreamReader refused(port_);
    // A third stream is refused with 503 while both slots are taken.
    EXPECT_EQ(refused.wait_status(), 503);
    // The API is still served beside the open streams.
    EXPECT_EQ(get(port_, "/api/clients").status, 200);

    // A closed page is noticed at the next keep-alive line and frees its slot.
    a->close();
    bool reopened = false;
    // Up to 200 tries 50 ms apart, about 10 seconds, for the closed page's slot to be freed.
    for (int i = 0; i < 200 && !reopened; ++i) {
        EventStreamReader again(port_);
        reopened = again.wait_status() == 200;
        if (!reopened) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(wait_log("event stream closed for 127.0.0.1:"));
}

TEST_F(HttpApiTest, StopEndsOpenStreamsAndUnsubscribes) {
    start();
    auto a = open_stream();
    auto b = open_stream();
    EXPECT_EQ(farm_.subscriber_count(), 1);
    // Stopping the server must end both streams and drop the farm subscription.
    server_->stop();
    EXPECT_TRUE(a->wait_ended());
    EXPECT_TRUE(b->wait_ended());
    EXPECT_EQ(farm_.subscriber_count(), 0);
    // Status 0 means no reply came at all.
    EXPECT_EQ(get(port_, "/api/clients").status, 0) << "nothing listens any more";
}

TEST_F(HttpApiTest, ATakenPortIsAClearError) {
    start();
    tqc::HttpOptions options;
    options.port = port_;
    // A second server on the port the first already holds, sharing the farm's io and the farm
    // itself.
    tqc::HttpServer second(farm_.io(), farm_, options);
    auto bound = second.bind();
    ASSERT_FALSE(bound);
    const std::string& error = bound.error();
    // The error starts with the host and port it tried, then the system's reason, which must
    // mention that the port is in use.
    EXPECT_EQ(error.find("cannot listen for HTTP on 127.0.0.1:" + std::to_string(port_) + ": "), 0u)
        << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;

    tqc::HttpOptions bad;
    bad.host = "192.0.2.123"; // not an address of this machine
    bad.port = 0;
    tqc::HttpServer third(farm_.io(), farm_, bad);
    auto unbound = third.bind();
    ASSERT_FALSE(unbound);
    // For an address that is not local the same prefix appears, with the requested port 0.
    EXPECT_NE(unbound.error().find("cannot listen for HTTP on 192.0.2.123:0: "), std::string::npos)
        << unbound.error();
}

// Whatever arrives on the socket, the server answers with a JSON error or
// drops the connection, and then serves the next request.
TEST_F(HttpApiTest, GarbageOnTheWireIsAnsweredOrDropped) {
    farm_.set_clients(json::array({client("PC-1", "idle")}));
    start();
    // "Connection: close" makes the server end each exchange after its reply.
    const std::string h = "Host: 127.0.0.1\r\nConnection: close\r\n";
    const std::string post =
        "POST /api/campaigns HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
    struct Case {
        std::string input;
        std::string reply; // the status line's start; empty: no reply needed
    };
    // The empty request, garbage and unknown HTTP version get 400. A 20000-byte header gets 431
    // and a 20000-character path gets 414. A chunk size of sixteen f's overflows 64 bits and gets
    // 413. The last three cases need no reply; the server only has to keep serving.
    const Case cases[] = {
        {"\r\n\r\n", "HTTP/1.1 400"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /api/clients HTTP/9.9\r\n" + h + "\r\n", "HTTP/1.1 400"},
        {"GET /api/clients HTTP/1.1\r\n" + h + "X: " + std::string(20000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 414"},
        {post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}", "HTTP/1.1 413"},
        {std::string("GET /api/clients\0 HTTP/1.1\r\n", 28) + h + "\r\n", "HTTP/1.1 400"},
        {post + "Content-Length: 99999999999999999999\r\n\r\n{}", ""},
        {post + "Content-Length: -5\r\n\r\n{}", ""},
        {post + "Content-Length: 10\r\n\r\n{\"a\":", ""},
    };
    for (const auto& c : cases) {
        // Without a reply to wait for, the sending side is shut, so that the
        // server sees at once that nothing more comes.
        std::string reply = raw_exchange(port_, c.input, 5s, c.reply.empty());
        if (!c.reply.empty()) {
            // rfind with position 0 tests that the reply starts with the expected status line.
            EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.input.substr(0, 60) << " -> " << reply;
            EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << reply;
        }
        // After each case a normal request must still succeed.
        EXPECT_EQ(get(port_, "/api/clients").status, 200) << c.input.substr(0, 60);
    }
    // The fixed seed makes the noise the same on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
        // Each noise block is 1 to 3000 bytes long.
        std::string noise(1 + rng() % 3000, '\0');
        for (char& ch : noise) {
            ch = static_cast<char>(rng());
        }
        // On odd rounds the noise follows a valid POST head, so it lands in headers and body; on
        // even rounds it stands alone.
        raw_exchange(port_, (i % 2 ? post : "") + noise, 1s, true);
    }
    // No noise may have changed the farm's clients or started a campaign.
    EXPECT_EQ(get(port_, "/api/clients").json()[0]["host"], "PC-1");
    EXPECT_TRUE(farm_.started_plans().empty());
}

} // namespace
} // namespace tq_serve_test
