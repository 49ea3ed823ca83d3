// `tq_controller serve`'s HTTP side as a process, as an attacker on the
// farm's network or a foreign web page would try it: slow peers, headers of
// hundreds of megabytes, names of other sites, a stop without a body length;
// and the login, TLS and the refusal to serve the network without one.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::get;
using tq_serve_test::HttpReply;
using tq_serve_test::post_json;
using Clock = std::chrono::steady_clock;

class ServeHttp : public ControllerTest {
  protected:
    void TearDown() override {
        for (int fd : held_) {
            ::close(fd);
        }
        ControllerTest::TearDown();
    }
    // A connection that sends the first byte of a request and then holds
    // still.
    int slow_connection(int port) {
        int fd = tq_serve_test::connect_to(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            held_.push_back(fd);
            tq_serve_test::send_all(fd, "G");
        }
        return fd;
    }
    std::vector<int> held_;
};

// Whether the server closed fd (without waiting).
bool closed_by_server(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Resident memory of a process in KiB, from /proc.
long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// 24 peers that send a request a byte a second: each costs the server a
// socket until its request deadline (2 s here), never the API; and a stop
// does not wait for them.
TEST_F(ServeHttp, SlowPeersCostASocketNotTheApi) {
    controller_ = Controller::serve(dir_, {"--http-request-timeout", "2s"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::string request = tq_serve_test::request_text(http, "GET", "/api/clients", "", {});
    std::vector<int> slow;
    slow.reserve(24);
    for (int i = 0; i < 24; ++i) {
        slow.push_back(slow_connection(http));
    }
    int answered = 0, asked = 0;
    std::size_t open = slow.size();
    // Until the server has closed every one (its deadline is 2 s; a bound
    // of a minute for a loaded machine), a byte each every second, and the
    // API asked every half second meanwhile.
    for (int round = 1; round <= 60 && open > 0; ++round) {
        for (int fd : slow) {
            if (!closed_by_server(fd)) {
                tq_serve_test::send_all(fd, request.substr(round % (request.size() - 4), 1));
            }
        }
        for (int tick = 0; tick < 2; ++tick) {
            ++asked;
            answered += get(http, "/api/clients").status == 200 ? 1 : 0;
            std::this_thread::sleep_for(500ms);
        }
        open = static_cast<std::size_t>(
            std::count_if(slow.begin(), slow.end(), [](int fd) { return !closed_by_server(fd); }));
    }
    EXPECT_EQ(answered, asked) << "the API answered beside the slow peers";
    EXPECT_EQ(open, 0u) << "slow requests are cut at their deadline";
    EXPECT_NE(controller_->err().find("request not complete within 2 s: connection closed"),
              std::string::npos)
        << controller_->err();
    HttpReply metrics = get(http, "/metrics");
    EXPECT_NE(metrics.body.find("tq_http_refused_total{reason=\"timeout\"} 24\n"),
              std::string::npos)
        << metrics.body;

    // Another 24 held open: SIGTERM ends the server at once all the same.
    for (int i = 0; i < 24; ++i) {
        slow_connection(http);
    }
    ASSERT_EQ(get(http, "/api/clients").status, 200);
    auto t0 = Clock::now();
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(60s), 0);
    std::printf("serve ended %.2f s after SIGTERM with 24 slow HTTP peers open\n",
                seconds_since(t0));
    EXPECT_NE(controller_->err().find("stopped in "), std::string::npos) << controller_->err();
}

// Headers without end, in many lines, from 8 connections at once (480 MB
// offered): each is refused after the header cap, long before the server has
// read a megabyte of it, and the server's memory is what it was.
TEST_F(ServeHttp, HugeHeadersAreRefusedEarlyAndLeaveNoMemoryBehind) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(get(http, "/api/clients").status, 200);
    }
    const long before = rss_kib(controller_->pid());
    ASSERT_GT(before, 0);

    const std::size_t offered = 60u << 20;
    struct Peer {
        std::size_t sent = 0;
        std::string reply;
        bool closed = false;
    };
    std::vector<Peer> peers(8);
    std::vector<std::thread> threads;
    threads.reserve(peers.size());
    for (Peer& peer : peers) {
        threads.emplace_back([&peer, http] {
            int fd = tq_serve_test::connect_to(http);
            if (fd < 0) {
                return;
            }
            timeval limit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
            std::string block = "GET /api/clients HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            while (block.size() < std::size_t{64} * 1024) {
                block += line;
            }
            while (peer.sent < offered) {
                ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                peer.sent += static_cast<std::size_t>(n);
            }
            peer.closed = tq_serve_test::read_until_closed(fd, peer.reply, 30s);
            ::close(fd);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int refused = 0;
    for (const Peer& peer : peers) {
        EXPECT_LT(peer.sent, 16u << 20) << "the server stopped taking the header early";
        EXPECT_TRUE(peer.closed);
        // The reply may be lost to the reset of a peer that sends on.
        if (!peer.reply.empty()) {
            EXPECT_EQ(peer.reply.rfind("HTTP/1.1 431 ", 0), 0u) << peer.reply.substr(0, 200);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "at least one peer read its 431";
    EXPECT_EQ(get(http, "/api/clients").status, 200);
    const long after = rss_kib(controller_->pid());
    std::printf("serve's resident memory %ld KiB before, %ld KiB after 480 MB of headers offered\n",
                before, after);
    EXPECT_LT(after, before + 32L * 1024) << "memory grew for good";
}

// A page of another site whose name resolves to this machine (DNS
// rebinding) gets nothing, read or change; the names the operator allows
// (a reverse proxy's) and this machine's addresses do.
TEST_F(ServeHttp, NamesOfOtherSitesAreRefused) {
    controller_ = Controller::serve(dir_, {"--http-allow-host", "farm.example"});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    const std::string evil = "127.evil.example:" + std::to_string(http);
    HttpReply r = tq_serve_test::http(http, "GET", "/api/clients", "", {{"Host", evil}});
    EXPECT_EQ(r.status, 403) << r.body;
    r = tq_serve_test::http(
        http, "POST", "/api/campaigns", "{\"scan\":true}",
        {{"Host", evil}, {"Origin", "http://" + evil}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(get(http, "/api/campaigns").json(), json::array());
    EXPECT_EQ(
        tq_serve_test::http(http, "GET", "/api/clients", "", {{"Host", "farm.example"}}).status,
        200);
    EXPECT_TRUE(poll_until(10s, [&] {
        return controller_->err().find("http: 127.0.0.1 POST /api/campaigns 403: the Host header "
                                       "names another server (" +
                                       evil + ")") != std::string::npos;
    })) << controller_->err();
}

// `curl -X POST .../stop` sends no body and no Content-Length: served as a
// request with an empty body.
TEST_F(ServeHttp, AStopWithoutABodyLengthIsServed) {
    controller_ = Controller::serve(dir_, {});
    ASSERT_TRUE(controller_);
    const int http = controller_->http_port();
    FakeClient scanner(controller_->port());
    ASSERT_TRUE(scanner.register_as("pc-1", "10.0.0.1"));
    std::atomic<bool> stopped{false};
    scanner.serve([&](const std::string& task) -> std::optional<std::string> {
        if (task.find("code:1105") != std::string::npos) {
            stopped = true;
            return std::string("code:1105\nstatus:002\n\n");
        }
        if (task.find("code:1106") != std::string::npos) {
            return std::string(stopped ? "code:1106\nstatus:004\n\n" : "code:1106\nstatus:002\n\n");
        }
        return std::string("code:1104\nstatus:002\n\n");
    });
    ASSERT_TRUE(poll_until(20s, [&] { return get(http, "/api/clients").json().size() == 1; }));
    HttpReply started = post_json(http, "/api/campaigns",
                                  R"({"scan": true, "tests": 1, "poll_s": 0.2, "timeout_s": 600})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string id = std::to_string(started.json()["id"].get<int>());

    std::string raw = tq_serve_test::raw_exchange(
        http, "POST /api/campaigns/" + id + "/stop HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(http) + "\r\nConnection: close\r\n\r\n");
    HttpReply stop = tq_serve_test::parse_reply(raw);
    EXPECT_EQ(stop.status, 200) << raw;
    EXPECT_EQ(stop.json().value("stopping", false), true) << raw;
    EXPECT_TRUE(poll_until(30s, [&] {
        return get(http, "/api/campaigns/" + id).json().value("state", "") == "stopped";
    }));
    EXPECT_TRUE(stopped);
    controller_->signal(SIGTERM); // which ends the scanner's connection
    EXPECT_EQ(controller_->wait_exit(30s), 0);
    scanner.join();
}

TEST_F(ServeHttp, TokensGuardChangesAndWithPrivateReadsToo) {
    const fs::path tokens = dir_ / "tokens";
    tq_test::write_file(tokens, "# the farm's API tokens\n\n  tok-A-0123456789abcdef  \n"
                                "tok-B-fedcba9876543210\r\nshort\n");
    controller_ = Controller::serve(dir_, {"--api-token-file", tokens.string()});
    ASSERT_TRUE(controller_);
    int http = controller_->http_port();
    const std::map<std::string, std::string> as_json = {{"Content-Type", "application/json"}};
    auto with = [&](const std::string& token) {
        auto h = as_json;
        h["Authorization"] = "Bearer " + token;
        return h;
    };
    HttpReply r = tq_serve_test::http(http, "POST", "/api/campaigns", "{}", as_json);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer realm=\"tq_controller\"");
    r = tq_serve_test::http(http, "POST", "/api/campaigns", "{}", with("tok-A-0123456789abcdeX"));
    EXPECT_EQ(r.status, 401) << r.body;
    for (const char* token : {"tok-A-0123456789abcdef", "tok-B-fedcba9876543210", "short"}) {
        r = tq_serve_test::http(http, "POST", "/api/campaigns", "{}", with(token));
        EXPECT_EQ(r.status, 409) << token << ": " << r.body; // past the login: no client
    }
    EXPECT_EQ(get(http, "/api/clients").status, 200) << "reading is open without --private";
    controller_->signal(SIGTERM);
    ASSERT_EQ(controller_->wait_exit(30s), 0);
    std::string err = controller_->err();
    EXPECT_NE(err.find("warning: " + tokens.string() +
                       ": 1 token(s) shorter than 16 characters, easy to guess"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("travels in clear text"), std::string::npos) << "loopback: no warning";

    controller_ = Controller::serve(dir_, {"--api-token-file", tokens.string(), "--private"});
    ASSERT_TRUE(controller_);
    http = controller_->http_port();
    EXPECT_EQ(get(http, "/api/clients").status, 401);
    EXPECT_EQ(get(http, "/metrics").status, 401);
    EXPECT_EQ(tq_serve_test::EventStreamReader(http).wait_status(), 401);
    EXPECT_EQ(get(http, "/").status, 200) << "the page loads, to ask for the token";
    EXPECT_EQ(
        tq_serve_test::http(http, "GET", "/api/clients", "", with("tok-B-fedcba9876543210")).status,
        200);
    EXPECT_EQ(tq_serve_test::EventStreamReader(http, 0,
                                               {{"Authorization", "Bearer tok-A-0123456789abcdef"}})
                  .wait_status(),
              200);
    controller_->signal(SIGTERM);
    ASSERT_EQ(controller_->wait_exit(30s), 0);
    err += controller_->err();
    for (const char* secret : {"tok-A", "tok-B", "short\n"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << "a token in the log: " << secret;
    }

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    tq_test::write_file(dir_ / "empty", "# none yet\n\n");
    const Case cases[] = {
        {{"--api-token-file", (dir_ / "missing").string()}, "--api-token-file: "},
        {{"--api-token-file", (dir_ / "empty").string()}, "holds no token (one a line)"},
        {{"--private"}, "--private requires --api-token-file"},
        {{"--tls-cert", tokens.string()}, "--tls-cert requires --tls-key"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--http",
                                         "127.0.0.1:0",
                                         "--db",
                                         (dir_ / "x.sqlite").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result bad = run_to_end(dir_, args);
        EXPECT_EQ(bad.exit_code, 2) << c.error;
        EXPECT_NE(bad.err.find(c.error), std::string::npos) << bad.err;
    }
}

// Runs a command to its end; its exit code.
int run_program(const fs::path& dir, const std::vector<std::string>& argv) {
    auto p = tq_e2e::Process::start(argv, dir, dir / "program.out", dir / "program.err");
    int code = -1;
    return p && p->wait(60s, &code) ? code : -1;
}

TEST_F(ServeHttp, TlsWithACertificateOfTheTestsOwn) {
    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem", other = dir_ / "other.pem";
    for (const fs::path& k : {key, other}) {
        ASSERT_EQ(run_program(dir_, {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-out", k.string()}),
                  0)
            << tq_test::read_file(dir_ / "program.err");
    }
    ASSERT_EQ(run_program(dir_, {"openssl", "req", "-x509", "-key", key.string(), "-out",
                                 cert.string(), "-days", "2", "-subj", "/CN=localhost"}),
              0)
        << tq_test::read_file(dir_ / "program.err");
    const fs::path tokens = dir_ / "tokens";
    tq_test::write_file(tokens, "tls-token-0123456789abcdef\n");

    controller_ = Controller::serve(dir_, {"--tls-cert", cert.string(), "--tls-key", key.string(),
                                           "--api-token-file", tokens.string()});
    ASSERT_TRUE(controller_);
    EXPECT_NE(controller_->err().find("dashboard at https://127.0.0.1:"), std::string::npos);
    const int http = controller_->http_port();
    EXPECT_EQ(tq_serve_test::https(http, "GET", "/api/clients").status, 200);
    const std::map<std::string, std::string> as_json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(tq_serve_test::https(http, "POST", "/api/campaigns", "{}", as_json).status, 401);
    auto authorized = as_json;
    authorized["Authorization"] = "Bearer tls-token-0123456789abcdef";
    EXPECT_EQ(tq_serve_test::https(http, "POST", "/api/campaigns", "{}", authorized).status, 409);
    EXPECT_EQ(get(http, "/api/clients").status, 0) << "plain HTTP gets no answer on the TLS port";
    EXPECT_EQ(tq_serve_test::https(http, "GET", "/api/clients").status, 200);
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0);

    Result bad = run_to_end(dir_, {"serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                   "--db", (dir_ / "x.sqlite").string(), "--tls-cert",
                                   cert.string(), "--tls-key", other.string()});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err, "tq_controller: --tls-key: " + other.string() + ": key values mismatch\n");
}

// Off loopback the API needs its login; with one over plain HTTP the token
// would travel in clear, which serve says at start. In a network namespace
// of the test's own, so that nothing listens on the machine's network.
TEST_F(ServeHttp, OffLoopbackTheLoginIsRequiredAndPlainHttpWarned) {
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no network namespace can be made here (unshare -n, root)";
    }
    const std::vector<std::string> args = {"serve",
                                           "--listen",
                                           "127.0.0.1:0",
                                           "--http",
                                           "0.0.0.0:0",
                                           "--db",
                                           (dir_ / "farm.sqlite").string()};
    controller_ = Controller::start(dir_, args, {"unshare", "-n"});
    ASSERT_TRUE(controller_);
    EXPECT_EQ(controller_->wait_exit(30s), 2);
    EXPECT_NE(controller_->err().find("tq_controller: --http: 0.0.0.0:0 is reachable from other "
                                      "machines, and without a login anyone there could run the "
                                      "farm; give --api-token-file FILE"),
              std::string::npos)
        << controller_->err();

    tq_test::write_file(dir_ / "tokens", "lan-token-0123456789abcdef\n");
    std::vector<std::string> with_login = args;
    with_login.insert(with_login.end(), {"--api-token-file", (dir_ / "tokens").string()});
    controller_ = Controller::start(dir_, with_login, {"unshare", "-n"});
    ASSERT_TRUE(controller_);
    EXPECT_TRUE(poll_until(20s, [&] {
        return controller_->err().find("dashboard at") != std::string::npos;
    })) << controller_->err();
    EXPECT_NE(controller_->err().find("warning: the API token travels in clear text over plain "
                                      "HTTP on http://127.0.0.1:"),
              std::string::npos)
        << controller_->err();
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0);
}

} // namespace
} // namespace tq_ctl
