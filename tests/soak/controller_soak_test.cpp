// The controller's soak: one `tq_controller serve` under a mixed storm while
// real clients run campaigns started through its API. In every round, at
// once: peers that never register send garbage and close, or idle; peers
// register with host/address pairs never seen before and close or idle;
// HTTP peers send a request a byte every two seconds, from addresses of
// their own; others send a megabyte of header lines; and three real clients
// (tq_client with the stand-in scanner) run a campaign of a full update, a
// scan and a collect, named by the API's POST.
//
// It checks that the API answers every request throughout, that every
// campaign ends done on all three clients, that every campaign the API
// reported (its 201, its end state and counts) is in the database as
// reported the moment the API says so, that the storm's machines leave the
// list, and that the process's open descriptors and resident memory after
// the storm are back near where they were after a first round (the
// warm-up). It judges outcomes; nothing is timed.
//
// Its length comes from the environment (the test command runs the short
// form; scripts/soak --controller the long one):
//   TQ_CONTROLLER_SOAK_ROUNDS  campaigns after the warm-up (default 2)
//   TQ_CONTROLLER_SOAK_PEERS   garbage peers and registrations per round (default 40 each)
//   TQ_SOAK_SEED               seed of the garbage (default: a new one, printed)
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tq_ctl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Slow HTTP peers: this many at once, one byte every this long. Each comes
// from a loopback address of its own, so that a cap per peer address is not
// what stops them, and the soak's own requests (from 127.0.0.1) are not
// counted with theirs.
constexpr int slow_peers = 24;
constexpr auto slow_byte_every = 500ms;
// The server's deadline for a whole request (--http-request-timeout), and
// how long slow peers run at least in the storm: longer than the deadline,
// so that the server has to end them.
constexpr char request_deadline[] = "2s";
constexpr auto slow_storm_at_least = 4s;
// A request with a megabyte of header lines, this many a round.
constexpr int large_header_requests = 4;
constexpr std::size_t large_header_lines = 1000;

// Memory and descriptors after the storm against the warm-up's, and why:
//   descriptors: the same, but for a read connection to the database that a
//     route thread may open on first use (file, -wal, -shm) in the storm
//     rather than in the warm-up;
//   resident memory: 24 MiB. The storm's machines leave the list two
//     seconds after they go (--forget-after), but the database keeps their
//     rows and its page cache grows with it up to its size; the allocator
//     keeps the pages of the largest replies (the list of thousands of
//     machines before they were forgotten, built on the route threads' own
//     arenas); AddressSanitizer keeps 8 MiB in quarantine (set below).
//     Measured: the short form grows by under 1 MiB, the long one (12,400
//     registrations and as many garbage peers) by 8 MiB, flat over its last
//     twenty rounds; a peer that left 2 KiB behind would add 48 MiB there.
constexpr int descriptor_margin = 3;
constexpr long resident_margin_kib = 24L * 1024;

long env_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

// A raw TCP connection to 127.0.0.1:port from the loopback address from.
class Peer {
  public:
    Peer(int port, const std::string& from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (fd_ < 0 || ::inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return;
        }
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
        }
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool open() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }
    // True when the server has closed the connection (what came is dropped).
    bool closed_by_server() {
        std::string ignored;
        return read_until_closed(ignored, 0ms) || fd_ < 0;
    }
    // Reads what comes until the server closes (true) or the time is up.
    bool read_until_closed(std::string& out, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (fd_ >= 0) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
                if (left <= 0) {
                    return false;
                }
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return true;
            }
        }
        return false;
    }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// A thread that runs until it is told to stop: told and joined however its
// scope ends.
class Background {
  public:
    explicit Background(std::function<void(const std::atomic<bool>& stop)> work)
        : thread_([this, work = std::move(work)] { work(stop_); }) {}
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A campaign as the API reported it.
struct Reported {
    std::int64_t id = 0;
    std::string state;
    int total = -1;
    int completed = -1;
    int failed = -1;
};

// The same campaign as the database holds it (state "" when it has no row).
Reported stored(const fs::path& db, std::int64_t id) {
    Reported r;
    r.id = id;
    try {
        SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(d,
                            "SELECT state, total, completed, failed FROM campaigns WHERE id = ?");
        q.bind(1, id);
        if (q.executeStep()) {
            r.state = q.getColumn(0).getString();
            r.total = q.getColumn(1).getInt();
            r.completed = q.getColumn(2).getInt();
            r.failed = q.getColumn(3).getInt();
        }
    } catch (const std::exception& e) {
        r.state = std::string("(") + e.what() + ")";
    }
    return r;
}

// A sample's value in a Prometheus text (-1 when it is not there).
long metric(const std::string& text, const std::string& name) {
    const std::string line_start = name + " ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, line_start.size(), line_start) == 0) {
            return std::strtol(text.c_str() + at + line_start.size(), nullptr, 10);
        }
        at = end + 1;
    }
    return -1;
}

std::string describe(const Reported& r) {
    return "campaign " + std::to_string(r.id) + " " + r.state + " " + std::to_string(r.completed) +
           "/" + std::to_string(r.total) + " (" + std::to_string(r.failed) + " failed)";
}

class ControllerSoak : public ControllerTest {
  protected:
    // Figures at a quiet point: the lowest descriptor count over a short
    // while (a connection the server is closing right then shows only in
    // some readings; one that stays shows in all).
    tq_e2e::ProcessFigures quiet_figures() {
        tq_e2e::ProcessFigures lowest = tq_e2e::process_figures(controller_->pid());
        for (int i = 0; i < 10 && lowest.valid(); ++i) {
            std::this_thread::sleep_for(100ms);
            const tq_e2e::ProcessFigures now = tq_e2e::process_figures(controller_->pid());
            lowest.descriptors = std::min(lowest.descriptors, now.descriptors);
            lowest.threads = std::min(lowest.threads, now.threads);
            lowest.resident_kib = now.resident_kib;
        }
        return lowest;
    }

    // An API request that must be answered; counted.
    tq_serve_test::HttpReply api(const std::string& path) {
        tq_serve_test::HttpReply reply = tq_serve_test::get(http_, path);
        ++api_requests_;
        EXPECT_EQ(reply.status, 200) << "GET " << path << ": " << reply.body;
        return reply;
    }

    // The garbage and registration part of round r: peers of each kind in
    // turn until `count` of each have been (or a bound of time has passed,
    // when a server that keeps garbage peers open makes them slow); the idle
    // ones stay until stop.
    void peer_storm(int round, long count, unsigned long long seed, const std::atomic<bool>& stop) {
        std::mt19937_64 rng(seed);
        std::vector<std::unique_ptr<FakeClient>> idle;
        const auto give_up = Clock::now() + 120s;
        for (long j = 0; j < count && Clock::now() < give_up; ++j) {
            // Garbage: 8 KiB of random bytes ending as a message would, then
            // closed at once, or after the server closed it, or never sent
            // whole and left idle.
            std::string garbage(8192, '\0');
            for (char& c : garbage) {
                c = static_cast<char>(rng() & 0xff);
            }
            garbage.replace(garbage.size() - 2, 2, "\n\n");
            auto g = std::make_unique<FakeClient>(controller_->port());
            switch (j % 3) {
            case 0:
                g->send(garbage);
                break;
            case 1:
                g->send(garbage);
                if (!g->closed_by_peer(30s)) {
                    ++garbage_left_open_;
                }
                break;
            default:
                g->send(garbage.substr(0, 100 + rng() % 4000));
                idle.push_back(std::move(g));
                break;
            }
            // A registration as a new machine, closed at once or left idle.
            auto c = std::make_unique<FakeClient>(controller_->port());
            const std::string n = std::to_string(round) + "-" + std::to_string(j);
            c->register_as("storm-" + n,
                           "10.77." + std::to_string(round % 250) + "." + std::to_string(j % 250));
            ++registrations_;
            if (j % 2 == 0) {
                idle.push_back(std::move(c));
            }
        }
        while (!stop) {
            std::this_thread::sleep_for(50ms);
        }
    }

    // Slow HTTP peers until stop: each sends a request one byte at a time;
    // one that the server closed comes again.
    void slow_storm(const std::atomic<bool>& stop) {
        const std::string request =
            "GET /api/clients HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
            "\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
        std::vector<std::unique_ptr<Peer>> peers(slow_peers);
        std::vector<std::size_t> sent(slow_peers, 0);
        while (!stop) {
            for (int i = 0; i < slow_peers; ++i) {
                if (!peers[i] || !peers[i]->open()) {
                    peers[i] = std::make_unique<Peer>(http_, "127.0.0." + std::to_string(10 + i));
                    sent[i] = 0;
                }
                if (peers[i]->closed_by_server() ||
                    !peers[i]->send(request.substr(sent[i] % request.size(), 1))) {
                    peers[i]->close();
                    ++slow_closed_;
                    continue;
                }
                ++sent[i];
            }
            for (auto waited = 0ms; waited < slow_byte_every && !stop; waited += 100ms) {
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    // Requests with a megabyte of header lines: none may be served.
    void large_header_storm() {
        std::string request =
            "GET /api/clients HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n";
        for (std::size_t i = 0; i < large_header_lines; ++i) {
            request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
        }
        request += "\r\n";
        for (int i = 0; i < large_header_requests; ++i) {
            Peer p(http_, "127.0.0.2");
            ASSERT_TRUE(p.open());
            p.send(request); // may fail: the server may close before the end
            std::string reply;
            EXPECT_TRUE(p.read_until_closed(reply, 60s)) << "a megabyte of headers held open";
            EXPECT_NE(reply.rfind("HTTP/1.1 2", 0), 0u)
                << "a megabyte of headers was served: " << reply.substr(0, 200);
        }
    }

    // One round: a campaign on the real clients and, while it runs, the
    // storm. The slow peers of the storm rounds outlive a round (see
    // slow_storm_at_least); the warm-up has its own.
    void round(int r, long peers, unsigned long long seed) {
        json plan = tq_serve_test::update_scan_collect_plan();
        plan["clients"] = ids_; // the storm's registrations are not part of it
        tq_serve_test::HttpReply started =
            tq_serve_test::post_json(http_, "/api/campaigns", plan.dump());
        ASSERT_EQ(started.status, 201) << "round " << r << ": " << started.body;
        Reported c;
        ASSERT_TRUE(started.json().is_object() && started.json()["id"].is_number_integer())
            << started.body;
        c.id = started.json()["id"];
        // The 201 is a promise: the row is there already.
        EXPECT_NE(stored(controller_->db(), c.id).state, "")
            << "campaign " << c.id << " answered 201 without its row";

        // The round ends when the campaign has ended and every peer of the
        // round has come (the idle ones are closed then).
        Background headers([&](const std::atomic<bool>&) { large_header_storm(); });
        Background storm([&](const std::atomic<bool>& stop) { peer_storm(r, peers, seed, stop); });
        const auto deadline = Clock::now() + 180s;
        json seen = json::object();
        int unanswered = 0; // in a row
        while (Clock::now() < deadline) {
            tq_serve_test::HttpReply reply = api("/api/campaigns/" + std::to_string(c.id));
            unanswered = reply.status == 0 ? unanswered + 1 : 0;
            ASSERT_LT(unanswered, 5) << "the API no longer answers";
            if (reply.status == 200 && reply.json().is_object()) {
                seen = reply.json();
                if (seen.value("state", "running") != "running") {
                    break;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        // The end as the API reported it, and the database at that moment.
        c.state = seen.value("state", "");
        c.total = seen.value("total", -1);
        c.completed = seen.value("completed", -1);
        c.failed = seen.value("failed", -1);
        const Reported in_db = stored(controller_->db(), c.id);
        headers.stop();
        storm.stop();
        EXPECT_EQ(c.state, "done") << describe(c) << "\n" << seen.dump(2);
        EXPECT_EQ(c.completed, static_cast<int>(ids_.size())) << describe(c);
        EXPECT_EQ(describe(in_db), describe(c)) << "the API reported an end the database lacks";
        reported_.push_back(c);
    }

    int http_ = 0;
    std::vector<std::string> ids_;
    std::vector<Reported> reported_;
    std::atomic<long> api_requests_{0};
    std::atomic<long> registrations_{0};
    std::atomic<long> garbage_left_open_{0};
    std::atomic<long> slow_closed_{0};
};

TEST_F(ControllerSoak, MixedStormWhileCampaignsRun) {
    const long rounds = std::max(1L, env_number("TQ_CONTROLLER_SOAK_ROUNDS", 2));
    const long peers = std::max(1L, env_number("TQ_CONTROLLER_SOAK_PEERS", 40));
    const unsigned long long seed =
        env_number("TQ_SOAK_SEED", 0) != 0
            ? static_cast<unsigned long long>(env_number("TQ_SOAK_SEED", 0))
            : std::random_device{}() | 1u;
    std::printf("controller soak: %ld rounds after the warm-up, %ld garbage peers and %ld "
                "registrations a round, %d slow HTTP peers, seed %llu (TQ_SOAK_SEED=%llu "
                "repeats it)\n",
                rounds, peers, peers, slow_peers, seed, seed);

    // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
    // default) before it is used again; a small one fills in the warm-up, so
    // that resident memory can be judged after it. The controller inherits
    // this environment.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                     "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);

    // The storm's machines leave the list soon after they go, so that what
    // stays in memory afterwards is what the storm left behind, not the
    // list of a day's machines.
    controller_ = Controller::serve(
        dir_, {"--forget-after", "2s", "--http-request-timeout", request_deadline});
    ASSERT_TRUE(controller_);
    http_ = controller_->http_port();
    for (const char* suffix : {"A", "B", "C"}) {
        Sandbox& s = add_client(suffix, controller_->port());
        fs::create_directories(s.dir / "fp" / tq_e2e::date_folder);
        tq_test::write_file(s.dir / "scan1" / "flagged.exe", std::string("flagged ") + suffix);
        // One planned scanner run a round: exit 0 after 300 ms.
        s.plan_fake_runs(std::vector<std::pair<int, int>>(rounds + 1, {0, 300}));
        s.start();
        ids_.push_back(s.id());
    }
    ASSERT_TRUE(poll_until(90s, [&] {
        json clients = tq_serve_test::get(http_, "/api/clients").json();
        long connected = 0;
        for (const auto& c : clients) {
            connected += std::count(ids_.begin(), ids_.end(), c.value("id", "")) != 0 &&
                         c.value("connected", false);
        }
        return connected == static_cast<long>(ids_.size());
    })) << tq_serve_test::get(http_, "/api/clients").body;

    // The warm-up: a round with its own slow peers, ended before the
    // figures are taken.
    {
        Background slow([&](const std::atomic<bool>& stop) { slow_storm(stop); });
        round(0, peers, seed);
    }
    ASSERT_FALSE(HasFailure()) << "the warm-up failed";
    const tq_e2e::ProcessFigures warm = quiet_figures();
    ASSERT_TRUE(warm.valid());

    // The storm.
    const auto storm_began = Clock::now();
    Background slow([&](const std::atomic<bool>& stop) { slow_storm(stop); });
    std::vector<long> resident_after_round;
    for (long r = 1; r <= rounds && !HasFatalFailure(); ++r) {
        round(static_cast<int>(r), peers, seed + static_cast<unsigned long long>(r));
        resident_after_round.push_back(tq_e2e::process_figures(controller_->pid()).resident_kib);
    }
    while (Clock::now() - storm_began < slow_storm_at_least) {
        api("/metrics");
        std::this_thread::sleep_for(500ms);
    }
    slow.stop();

    // Afterwards: the API answers, every campaign it reported is listed and
    // stored as reported, and the storm's machines have left the list.
    api("/metrics");
    json listed = api("/api/campaigns").json();
    for (const Reported& c : reported_) {
        const auto it = std::find_if(listed.begin(), listed.end(),
                                     [&](const json& l) { return l.value("id", 0) == c.id; });
        ASSERT_NE(it, listed.end()) << describe(c) << " is not listed";
        EXPECT_EQ((*it)["state"], c.state) << describe(c);
        EXPECT_EQ(describe(stored(controller_->db(), c.id)), describe(c));
    }
    // Counted from /metrics: a list of thousands asked for again and again
    // would leave its large replies' pages in the figures below.
    EXPECT_TRUE(poll_until(60s, [&] {
        return metric(api("/metrics").body, "tq_clients_known") == static_cast<long>(ids_.size());
    })) << api("/metrics").body;
    std::vector<std::string> known, real = ids_;
    for (const auto& c : api("/api/clients").json()) {
        known.push_back(c.value("id", ""));
    }
    std::sort(known.begin(), known.end());
    std::sort(real.begin(), real.end());
    EXPECT_EQ(known, real) << "the storm's machines are still listed";

    // Descriptors back to the warm-up's once the server has seen every peer
    // go (bounded wait), and resident memory near it.
    tq_e2e::ProcessFigures after = quiet_figures();
    poll_until(30s, [&] {
        after = quiet_figures();
        return after.valid() && after.descriptors <= warm.descriptors + descriptor_margin;
    });
    ASSERT_TRUE(after.valid());
    EXPECT_EQ(garbage_left_open_, 0) << "peers that sent garbage were not closed";
    EXPECT_LE(after.descriptors, warm.descriptors + descriptor_margin)
        << "descriptors after the warm-up " << warm.descriptors << ", after the storm "
        << after.descriptors;
    EXPECT_LT(after.resident_kib - warm.resident_kib, resident_margin_kib)
        << "resident memory after the warm-up " << warm.resident_kib << " KiB, after the storm "
        << after.resident_kib << " KiB";

    std::printf("controller soak: %zu campaigns, %ld API requests, %ld registrations, %ld slow "
                "peers ended by the server, %ld garbage peers left open\n",
                reported_.size(), api_requests_.load(), registrations_.load(), slow_closed_.load(),
                garbage_left_open_.load());
    std::printf("controller soak: descriptors %d -> %d, threads %d -> %d, resident %ld KiB "
                "(warm-up) -> %ld KiB (after the storm); after each round:",
                warm.descriptors, after.descriptors, warm.threads, after.threads, warm.resident_kib,
                after.resident_kib);
    for (long kib : resident_after_round) {
        std::printf(" %ld", kib);
    }
    std::printf(" KiB\n");

    // It still ends in order.
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(60s), 0) << controller_->err();
}

} // namespace
} // namespace tq_ctl
