// The HTTP side's own limits against a stand-in farm: connections per peer
// address and in all, the whole-request deadline, the idle keep-alive, the
// body caps per route (a plan of 20,000 named clients fits), and requests
// without a body length.
#include "controller_harness.h"
#include "http_server_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tq_serve_test {
namespace {

class HttpLimits : public HttpApiTest {
  protected:
    // A connection the test holds open; closed at the end of the test.
    int hold(const std::string& from) {
        int fd = connect_to(port_, from);
        EXPECT_GE(fd, 0) << "connect from " << from;
        held_.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : held_) {
            ::close(fd);
        }
        HttpApiTest::TearDown();
    }
    // One GET on a new connection from the address from.
    HttpReply get_from(const std::string& from, const std::string& path) {
        int fd = connect_to(port_, from);
        if (fd < 0) {
            return {};
        }
        send_all(fd, request_text(port_, "GET", path, "", {}));
        std::string raw;
        read_until_closed(fd, raw, 10s);
        ::close(fd);
        return parse_reply(raw);
    }
    std::vector<int> held_;
};

// Connections are counted at the door: one address cannot take every
// connection of the server, and the server's own cap holds for all.
TEST_F(HttpLimits, ConnectionsAreCappedPerAddressAndInAll) {
    tqc::HttpOptions options;
    options.max_connections = 5;
    options.max_connections_per_address = 3;
    start(options);
    for (int i = 0; i < 3; ++i) {
        hold("127.0.0.2");
    }
    // The server takes connections in the order they came: the fourth from
    // the same address is turned away, another address is served.
    HttpReply refused = get_from("127.0.0.2", "/api/clients");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.json().value("error", "").find("from your address"), std::string::npos)
        << refused.body;
    EXPECT_EQ(get_from("127.0.0.3", "/api/clients").status, 200);

    hold("127.0.0.4");
    hold("127.0.0.5"); // five open: the cap in all
    refused = get_from("127.0.0.6", "/api/clients");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.json().value("error", "").find("to this server"), std::string::npos)
        << refused.body;

    // A connection that ends gives its place back.
    ::close(held_.back());
    held_.pop_back();
    EXPECT_TRUE(tq_ctl::poll_until(
        10s, [&] { return get_from("127.0.0.6", "/api/clients").status == 200; }));
    std::string metrics = get_from("127.0.0.7", "/metrics").body;
    EXPECT_NE(metrics.find("tq_http_refused_total{reason=\"address_connections\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tq_http_refused_total{reason=\"total_connections\"} "),
              std::string::npos)
        << metrics;
}

// A request must arrive whole within its deadline, however it trickles in;
// a kept-alive connection that says nothing more is closed after the idle
// time. Neither holds anything but its socket meanwhile.
TEST_F(HttpLimits, SlowRequestsAndIdleConnectionsAreClosed) {
    tqc::HttpOptions options;
    options.request_timeout = 600ms;
    options.idle_timeout = 400ms;
    start(options);

    // A byte every 100 ms: the headers would take seconds.
    int slow = hold("127.0.0.1");
    const std::string request = request_text(port_, "GET", "/api/clients", "", {});
    std::size_t sent = 0;
    bool closed = false;
    for (; sent < request.size() && !closed; ++sent) {
        closed = !send_all(slow, request.substr(sent, 1));
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c;
            closed = ::recv(slow, &c, 1, MSG_PEEK) <= 0;
        }
    }
    EXPECT_TRUE(closed) << "still open after all " << sent << " bytes";
    EXPECT_LT(sent, request.size());
    EXPECT_TRUE(wait_log("request not complete within 0.6 s: connection closed"));
    EXPECT_EQ(get(port_, "/api/clients").status, 200) << "the server serves on";

    // Kept alive: a second request on the same connection is served; then
    // silence ends it.
    int kept = hold("127.0.0.1");
    std::map<std::string, std::string> keep = {{"Connection", "keep-alive"}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(send_all(kept, request_text(port_, "GET", "/api/clients", "", keep)));
        std::string raw;
        pollfd p{kept, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0);
        char buf[65536];
        ssize_t n = ::recv(kept, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        raw.assign(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(parse_reply(raw).status, 200) << raw;
    }
    std::string rest;
    EXPECT_TRUE(read_until_closed(kept, rest, 10s)) << "an idle connection is closed";
    EXPECT_TRUE(rest.empty()) << rest;
}

// A plan naming 20,000 clients is about a megabyte: the campaign route takes
// it (curl first asks whether it may send that much), while other routes
// keep the small cap and a body over the cap is refused before it is sent.
TEST_F(HttpLimits, APlanOfTwentyThousandClientsFitsOthersStaySmall) {
    start();
    json ids = json::array();
    for (int i = 0; i < 20000; ++i) {
        ids.push_back("client-host-" + std::to_string(i) + "|10.20.30.40-" + std::to_string(i));
    }
    const std::string plan = json{{"scan", true}, {"clients", ids}}.dump();
    ASSERT_GT(plan.size(), 64u * 1024 * 10);

    int fd = hold("127.0.0.1");
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                  {"Expect", "100-continue"}};
    std::string text = request_text(port_, "POST", "/api/campaigns", plan, headers);
    std::string head = text.substr(0, text.size() - plan.size());
    ASSERT_TRUE(send_all(fd, head));
    std::string raw;
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 100 Continue\r\n", 0),
              0u);
    ASSERT_TRUE(send_all(fd, plan));
    ASSERT_TRUE(read_until_closed(fd, raw, 30s));
    EXPECT_EQ(parse_reply(raw).status, 201) << raw.substr(0, 300);
    ASSERT_EQ(farm_.started_plans().size(), 1u);
    EXPECT_EQ(farm_.started_plans()[0]["clients"].size(), 20000u);

    // Announced too large: refused on the header alone.
    HttpReply r = http(port_, "POST", "/api/campaigns", "",
                       {{"Content-Type", "application/json"}, {"Content-Length", "5000000"}});
    EXPECT_EQ(r.status, 413);
    // Another route keeps the small cap.
    r = http(port_, "POST", "/api/campaigns/1/stop", std::string(std::size_t{70} * 1024, ' '));
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_NE(r.json().value("error", "").find("at most 65536 bytes"), std::string::npos);
}

// `curl -X POST .../stop` sends neither a body nor its length: the request
// has an empty body, and the next request on the connection is read as one.
TEST_F(HttpLimits, APostWithoutABodyLengthHasAnEmptyBody) {
    farm_.synthetic(3);
    start();
    int fd = hold("127.0.0.1");
    std::map<std::string, std::string> no_length = {{"Content-Length", ""},
                                                    {"Connection", "keep-alive"}};
    ASSERT_TRUE(send_all(fd, request_text(port_, "POST", "/api/campaigns/14/stop", "", no_length) +
                                 request_text(port_, "GET", "/api/campaigns/14", "", {})));
    std::string raw;
    ASSERT_TRUE(read_until_closed(fd, raw, 10s));
    std::size_t second = raw.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    HttpReply stop = parse_reply(raw.substr(0, second));
    EXPECT_EQ(stop.status, 200) << raw;
    EXPECT_EQ(parse_reply(raw.substr(second)).status, 200) << raw;
    EXPECT_EQ(farm_.stopped_ids(), std::vector<std::int64_t>{14});
}

} // namespace
} // namespace tq_serve_test
