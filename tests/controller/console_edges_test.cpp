// What the controller writes for people to read, as processes: a client's
// text that would reorder or drive a terminal arrives escaped in run's
// transcript, serve's log and report; a transcript that nobody reads costs
// bounded memory, its lost lines are counted, and signals still end it.
#include "controller_harness.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

namespace tq_ctl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class ConsoleEdges : public ControllerTest {};

// A host name with RIGHT-TO-LEFT OVERRIDE (shown as "pcexe.txt" reversed),
// an address with the C1 control CSI (a terminal's escape start), a reply
// text with a bidi isolate, a NEXT LINE and ESC: 19 and 39 bytes at most, as
// the client's fields hold them.
const std::string host = "pc\xe2\x80\xae"
                         "exe.txt";
const std::string address = "10.0.0.9\xc2\x9b"
                            "31m";
const std::string reply_text = "bad \xe2\x81\xa6 text \xc2\x85 end \x1b[2J";
const std::string shown_host = "pc\\u202eexe.txt";
const std::string shown_address = "10.0.0.9\\u009b31m";
const std::string shown_reply = "bad \\u2066 text \\u0085 end \\x1b[2J";

// Nothing of the raw characters in text.
void expect_escaped(const std::string& what, const std::string& text) {
    for (const char* raw : {"\xe2\x80\xae", "\xc2\x9b", "\xe2\x81\xa6", "\xc2\x85", "\x1b"}) {
        EXPECT_EQ(text.find(raw), std::string::npos) << what << " holds a raw control:\n" << text;
    }
}

// A client that answers a scan start with that text as its error.
void serve_bad_scan(FakeClient& c) {
    c.serve([](const std::string&) -> std::optional<std::string> {
        return "code:1104\nstatus:006\nfp_or_error:" + reply_text + "\n\n";
    });
}

TEST_F(ConsoleEdges, TextThatWouldDriveATerminalArrivesEscaped) {
    // run: the transcript on standard output.
    controller_ = Controller::run(dir_, {"--clients", "1", "--scan"});
    ASSERT_TRUE(controller_);
    FakeClient a(controller_->port());
    ASSERT_TRUE(a.register_as(host, address));
    serve_bad_scan(a);
    EXPECT_EQ(controller_->wait_exit(60s), 1);
    a.join();
    const std::string out = controller_->out();
    EXPECT_NE(out.find(shown_host + "|" + shown_address), std::string::npos) << out;
    EXPECT_NE(out.find(shown_reply), std::string::npos) << out;
    expect_escaped("run's standard output", out);
    expect_escaped("run's standard error", controller_->err());

    // serve: its log, with a line per exchange.
    controller_ = Controller::serve(dir_, {"--transcript"});
    ASSERT_TRUE(controller_);
    FakeClient b(controller_->port());
    ASSERT_TRUE(b.register_as(host, address));
    serve_bad_scan(b);
    const int http = controller_->http_port();
    ASSERT_TRUE(poll_until(
        20s, [&] { return tq_serve_test::get(http, "/api/clients").json().size() == 1; }));
    ASSERT_EQ(tq_serve_test::post_json(http, "/api/campaigns", R"({"scan": true})").status, 201);
    ASSERT_TRUE(poll_until(30s, [&] {
        return std::regex_search(controller_->err(), std::regex("campaign 2 (done|failed): "));
    })) << controller_->err();
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(30s), 0);
    b.join();
    const std::string log = controller_->err();
    EXPECT_NE(log.find("client " + shown_host + "|" + shown_address + " connected"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(shown_reply), std::string::npos) << log;
    expect_escaped("serve's log", log);

    // report: the clients, and a campaign's steps with their texts.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"report", "--db", controller_->db().string()},
          std::vector<std::string>{"report", "--db", controller_->db().string(), "--campaign",
                                   "1"}}) {
        Result r = run_to_end(dir_, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(shown_host), std::string::npos) << r.out;
        expect_escaped("report", r.out);
    }
}

// The number of messages the database holds.
long stored_messages(const fs::path& db) {
    try {
        SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
        return d.execAndGet("SELECT count(*) FROM exchanges").getInt();
    } catch (const std::exception&) {
        return 0;
    }
}

// `run` with its standard output a pipe that nobody reads, while 20 clients
// answer status polls as fast as they come: the farm goes on, transcript
// lines beyond the queue are dropped and counted, the count is said once
// the pipe is read again, and SIGTERM ends it while nobody reads.
TEST_F(ConsoleEdges, ATranscriptThatNobodyReadsIsBoundedAndSignalsEndTheRun) {
    const fs::path fifo = dir_ / "transcript.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end, held open and not read (so the run's open succeeds).
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path db = dir_ / "farm.sqlite";
    auto run = tq_e2e::Process::start(
        {controller_program(), "run", "--listen", "127.0.0.1:0", "--db", db.string(), "--clients",
         "20", "--scan", "--tests", "1", "--poll", "1ms", "--scan-limit", "1h", "--timeout", "1h"},
        dir_, fifo, dir_ / "run.err");
    ASSERT_TRUE(run);
    std::smatch m;
    std::string err;
    ASSERT_TRUE(poll_until(20s, [&] {
        err = tq_test::read_file(dir_ / "run.err");
        return std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    })) << err;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));

    std::vector<std::unique_ptr<FakeClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<FakeClient>(port));
        ASSERT_TRUE(clients.back()->register_as("pc-" + std::to_string(i), "10.0.1.1"));
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        clients.back()->serve([stopped](const std::string& task) -> std::optional<std::string> {
            if (task.find("code:1105") != std::string::npos) {
                *stopped = true;
                return std::string("code:1105\nstatus:002\n\n");
            }
            if (task.find("code:1106") != std::string::npos) {
                return std::string(*stopped ? "code:1106\nstatus:004\n\n"
                                            : "code:1106\nstatus:002\n\n");
            }
            return std::string("code:1104\nstatus:002\n\n");
        });
    }

    // More transcript than the pipe and the queue (10,000 lines) hold.
    auto enough = [&](long messages) {
        return poll_until(120s, [&] { return stored_messages(db) >= messages; });
    };
    ASSERT_TRUE(enough(25000)) << stored_messages(db) << " messages stored";

    // Read the pipe again: the first lines after the gap say how many it
    // lost.
    const std::regex dropped_line(
        R"(\n\.\.\. ([0-9]+) transcript lines dropped \(standard output was not being read\)\n)");
    std::string drained;
    std::smatch d;
    const auto deadline = Clock::now() + 60s;
    bool said = false;
    while (!said && Clock::now() < deadline) {
        char buf[65536];
        ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
            drained.append(buf, static_cast<std::size_t>(n));
            said = drained.find("transcript lines dropped",
                                drained.size() - n > 100 ? drained.size() - n - 100 : 0) !=
                   std::string::npos;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(said && std::regex_search(drained, d, dropped_line)) << drained.substr(0, 2000);
    EXPECT_GE(std::stol(d[1].str()), 1000);

    // Nobody reads again; more is dropped; SIGTERM ends the run all the
    // same (the campaign is stopped, then the summary is given up).
    const long before = stored_messages(db);
    ASSERT_TRUE(enough(before + 15000));
    auto t0 = Clock::now();
    ::kill(run->pid(), SIGTERM);
    int code = -1;
    EXPECT_TRUE(run->wait(60s, &code)) << "run did not end after SIGTERM";
    EXPECT_EQ(code, 1);
    std::printf("run ended %.2f s after SIGTERM with its standard output unread\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    err = tq_test::read_file(dir_ / "run.err");
    EXPECT_TRUE(std::regex_search(err, std::regex("tq_controller: [0-9]+ transcript lines "
                                                  "dropped: standard output was not being read")))
        << err;
    EXPECT_NE(err.find("the summary table was not written whole"), std::string::npos) << err;
    for (auto& c : clients) {
        c->join();
    }
    ::close(reader);
}

} // namespace
} // namespace tq_ctl
