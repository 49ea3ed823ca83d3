// Who may use the HTTP side, against a stand-in farm: Host and Origin must
// name this server (DNS rebinding, cross-site posts), and with a login every
// change, and with private reading every read of the farm, needs a token.
#include "http_server_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq_serve_test {
namespace {

// Tests the HTTP server's access checks with tables of requests sent to a fixture server over a
// fake farm. Each case builds its headers, sends one request and compares the status, and every
// refusal must also carry a JSON error body. The first test starts one server that allows one
// extra host name, and mixes GET reads of /api/clients with POSTs that start a campaign. The
// second test starts a server twice, first with private reading off and then on, and runs only the
// cases for that mode. Both tests compare the number of 201 replies with the plans the fake farm
// saw, so a refused request that still started a campaign is caught, and both read the server log
// afterwards.
class HttpLogin : public HttpApiTest {};

// The smallest campaign body, sent with every POST; a 201 reply means the fake farm received it as
// a started plan.
const std::string plan = "{\"scan\":true}";

TEST_F(HttpLogin, OnlyNamesOfThisServerPassHostAndOrigin) {
    tqc::HttpOptions options;
    // Only this one name is listed, yet the cases below expect loopback, localhost in any case and
    // any IP literal to pass.
    options.allow_hosts = {"farm.example"};
    start(options);
    // The server binds port 0, so its real port is only known after start(); cases append it to
    // match what a browser would send.
    const std::string p = ":" + std::to_string(port_);
    struct Case {
        std::string method;
        std::string host;
        std::string origin; // "": none
        int status;
    };
    const Case cases[] = {
        // This server by its addresses, by localhost (any case), by the
        // allowed name; any IP literal (an address cannot be rebound).
        {"GET", "127.0.0.1" + p, "", 200},
        {"GET", "localhost" + p, "", 200},
        {"GET", "LocalHost", "", 200},
        {"GET", "[::1]" + p, "", 200},
        {"GET", "10.1.2.3" + p, "", 200},
        {"GET", "farm.example", "", 200},
        {"GET", "FARM.example:443", "", 200},
        {"GET", "localhost" + p, "http://localhost" + p, 200},
        // Names that only begin or end like one of them.
        {"GET", "127.evil.example" + p, "", 403},
        {"GET", "127.0.0.1.evil.example" + p, "", 403},
        {"GET", "localhost.evil.example" + p, "", 403},
        {"GET", "farm.example.evil", "", 403},
        {"GET", "evil-localhost", "", 403},
        {"GET", "localhost:http", "", 403},
        {"GET", "[::1", "", 403},
        {"GET", "127.0.0.1" + p, "http://127.evil.example" + p, 403},
        {"POST", "127.evil.example" + p, "http://127.evil.example" + p, 403},
        {"POST", "127.0.0.1" + p, "http://127.evil.example" + p, 403},
        // A change comes from the page itself: its own host and port (the
        // scheme may be a TLS proxy's).
        {"POST", "127.0.0.1" + p, "http://localhost" + p, 403},
        {"POST", "127.0.0.1" + p, "null", 403},
        {"POST", "127.0.0.1" + p, "http://127.0.0.1" + p, 201},
        {"POST", "farm.example", "https://farm.example", 201},
        {"POST", "localhost" + p, "", 201},
    };
    // Counts the cases expected to reach the farm: the three 201 rows make it 3, which is compared
    // with the farm's started plans at the end.
    std::size_t started = 0;
    for (const Case& c : cases) {
        // Content-Type is the same for every case, so only Host and Origin decide the outcome.
        std::map<std::string, std::string> headers = {
            {"Host", c.host}, {"Origin", c.origin}, {"Content-Type", "application/json"}};
        // GETs read the client list and POSTs try to start a campaign, so a refused POST also
        // shows that nothing was changed on the farm.
        HttpReply r = c.method == "GET" ? http(port_, "GET", "/api/clients", "", headers)
                                        : http(port_, "POST", "/api/campaigns", plan, headers);
        EXPECT_EQ(r.status, c.status)
            << c.method << " Host " << c.host << " Origin " << c.origin << ": " << r.body;
        // Only refusals are checked for the JSON error shape, because successful bodies differ by
        // endpoint.
        if (c.status == 403) {
            EXPECT_TRUE(is_json_error(r)) << r.body;
        }
        started += c.status == 201 ? 1 : 0;
    }
    // Equality holds both ways: each accepted POST started exactly one plan, and none of the 403
    // requests did.
    EXPECT_EQ(farm_.started_plans().size(), started) << "no refused request reached the farm";
    // The server logs a request after its reply, so wait_log polls for the line; the line quotes
    // the Host of the first spoofed-name case.
    EXPECT_TRUE(wait_log("403: the Host header names another server (127.evil.example" + p));
}

// With tokens configured, every change needs a Bearer token; with private_reads also set, every
// read of the farm needs one too, while the page's own files stay open so that it can ask for the
// token.
TEST_F(HttpLogin, ChangesNeedATokenAndPrivateReadingNeedsItToo) {
    // Either token is accepted; the cases show that a token with one extra character is refused,
    // and that the scheme name ignores case and allows extra spaces.
    const std::string one = "s3cret-token-one-0123456789";
    const std::string two = "second-token-abcdefghijklmnop";
    struct Case {
        bool private_reads;
        std::string method;
        std::string path;
        std::string authorization; // "": none
        int status;
    };
    // Rows with private_reads false run only against the first server and the others only against
    // the second; statuses past the token check, such as 404 for an unknown sample or 405 for a
    // POST to findings, prove that the request got through the check.
    const Case cases[] = {
        {false, "POST", "/api/campaigns", "", 401},
        {false, "POST", "/api/campaigns", "Bearer wrong-token-of-some-length", 401},
        {false, "POST", "/api/campaigns", "Basic " + one, 401},
        {false, "POST", "/api/campaigns", "Bearer " + one + "x", 401},
        {false, "POST", "/api/campaigns", "Bearer", 401},
        {false, "POST", "/api/campaigns", "Bearer " + one, 201},
        {false, "POST", "/api/campaigns", "bearer   " + two, 201},
        {false, "POST", "/api/campaigns/3/stop", "", 401},
        {false, "DELETE", "/api/clients", "", 401},
        {false, "GET", "/api/clients", "", 200},
        {false, "GET", "/metrics", "", 200},
        {true, "GET", "/api/clients", "", 401},
        {true, "GET", "/api/campaigns", "Bearer nope", 401},
        {true, "GET", "/metrics", "", 401},
        {true, "GET", "/api/clients", "Bearer " + two, 200},
        {true, "GET", "/metrics", "Bearer " + one, 200},
        {true, "POST", "/api/campaigns", "Bearer " + two, 201},
        // The findings and their samples: reads like the others.
        {false, "GET", "/api/findings?limit=5", "", 200},
        {false, "GET", "/api/samples/" + std::string(64, 'a'), "", 404},
        {false, "POST", "/api/findings", "", 401},
        {false, "POST", "/api/findings", "Bearer " + one, 405},
        {true, "GET", "/api/findings", "", 401},
        {true, "GET", "/api/findings/versions", "Bearer nope", 401},
        {true, "GET", "/api/campaigns/3/findings", "", 401},
        {true, "GET", "/api/samples/" + std::string(64, 'a'), "", 401},
        {true, "GET", "/api/samples/" + std::string(64, 'a'), "Bearer " + two, 404},
        {true, "GET", "/api/findings?limit=5", "Bearer " + one, 200},
        // The page itself loads, to ask for the token.
        {true, "GET", "/", "", 200},
        {true, "GET", "/js/api.js", "", 200},
        {true, "GET", "/favicon.svg", "", 200},
    };
    // Each pass calls start(), which replaces server_ with a new server; the previous one was
    // stopped at the end of the last pass.
    for (bool private_reads : {false, true}) {
        tqc::HttpOptions options;
        // Both tokens are given, and the cases show that either one is accepted on its own.
        options.tokens = tqc::ApiTokens::of({one, two});
        options.private_reads = private_reads;
        start(options);
        for (const Case& c : cases) {
            if (c.private_reads != private_reads) {
                continue;
            }
            std::map<std::string, std::string> headers = {{"Authorization", c.authorization},
                                                          {"Content-Type", "application/json"}};
            // Only POST carries the plan body; the GET and DELETE cases send none.
            HttpReply r = http(port_, c.method, c.path, c.method == "POST" ? plan : "", headers);
            SCOPED_TRACE(c.method + " " + c.path + " with '" + c.authorization + "'");
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status == 401) {
                EXPECT_TRUE(is_json_error(r)) << r.body;
                // The challenge must begin with the Bearer realm, and it mentions invalid_token
                // exactly when an Authorization header was sent, which tells a missing token apart
                // from a wrong one.
                std::string challenge = r.header("WWW-Authenticate");
                EXPECT_EQ(challenge.rfind("Bearer realm=\"tq_controller\"", 0), 0u) << challenge;
                EXPECT_EQ(challenge.find("invalid_token") != std::string::npos,
                          !c.authorization.empty());
            }
        }
        // The event stream: EventSource cannot send a header, the page reads
        // the stream with fetch() and sends it.
        EventStreamReader without(port_);
        // Without a header the stream is refused only in private mode, the same as the other
        // reads.
        EXPECT_EQ(without.wait_status(), private_reads ? 401 : 200);
        EventStreamReader with(port_, 0, {{"Authorization", "Bearer " + one}});
        EXPECT_EQ(with.wait_status(), 200);
        // The server is stopped here so that the next pass can start a fresh one; TearDown handles
        // the server from the last pass.
        server_->stop();
    }
    // Three 201 rows exist across both modes, two without private reads and one with, and each
    // starts one plan.
    EXPECT_EQ(farm_.started_plans().size(), 3u);
    // No log line may contain either token, in either mode, including the lines for accepted
    // requests.
    for (const std::string& line : log()) {
        EXPECT_EQ(line.find(one), std::string::npos) << line;
        EXPECT_EQ(line.find(two), std::string::npos) << line;
    }
    // This is polled because the line is written after the reply; the refused POST cases produce
    // it.
    EXPECT_TRUE(wait_log("POST /api/campaigns 401: the API token was not accepted"));
}

} // namespace
} // namespace tq_serve_test
