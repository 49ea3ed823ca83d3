// The fault table: one row per thing that goes wrong around the client (its
// scanner, its folders and files, its disk, its server). Each row ends as the
// behaviour of the client prescribes, and afterwards the client still
// serves: it answers a status task on its (possibly new) connection. The
// README lists the rows and their outcomes.
#include "e2e_harness.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;
using Clock = std::chrono::steady_clock;

constexpr char START_TASK[] = "code:1104\nstatus:001\nnumber_tests:1\n\n";

class FaultTable;

struct FaultCase {
    const char* name;
    bool short_limits; // the build with short connection limits
    bool own_network;  // runs in a network namespace of its own (packets are filtered)
    void (*prepare)(FaultTable& t, IniOptions& ini); // before the client starts (may be null)
    void (*run)(FaultTable& t);                      // the fault and how it ends
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class FaultTable : public ClientTest, public ::testing::WithParamInterface<FaultCase> {
  public:
    // The rows are free functions: they use the fixture's tools.
    using ClientTest::expected_registration;
    using ClientTest::fake_calls;
    using ClientTest::fake_ends;
    using ClientTest::log_count;
    using ClientTest::log_entries;
    using ClientTest::plan_fake_runs;
    using ClientTest::program_path;
    using ClientTest::scanner_name;
    using ClientTest::start_client;
    using ClientTest::wait_client_exit;
    using ClientTest::wait_for_fake_calls;
    using ClientTest::wait_for_log;

    // Made by the test once it knows in which network namespace it runs.
    FakeServer& server() { return *server_; }
    std::unique_ptr<FakeServer> server_;
    StartOptions options;
    bool registered_at_start = true; // false: the row expects the client to end at start-up

    const fs::path& dir() const { return dir_; }

    std::string ask(const std::string& task, milliseconds timeout = 20s) {
        EXPECT_TRUE(server().send(task));
        return server().receive_message(timeout);
    }
    // Asks for the scan's state until it is no longer running.
    std::string status_when_ended(milliseconds timeout = 60s) {
        const auto deadline = Clock::now() + timeout;
        std::string reply;
        do {
            reply = ask(STATUS_TASK);
            if (reply != RUNNING) {
                return reply;
            }
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < deadline);
        return reply;
    }
    // After a failed receive or send the client connects anew and registers
    // again.
    void expect_new_registration(milliseconds timeout = 30s) {
        ASSERT_TRUE(server().accept(timeout)) << "the client did not connect again";
        EXPECT_EQ(server().receive_message(20s), expected_registration(""));
    }
    void expect_no_scanner_left() {
        EXPECT_TRUE(processes_named(scanner_name()).empty())
            << "a scanner process is still running";
    }
    std::uint16_t client_port() const { return client_port_; }
    Process* client_process() { return client(); }

    void start_and_register(const IniOptions& ini) {
        write_ini(ini);
        options.short_limits = GetParam().short_limits;
        start_client({}, options);
        if (!registered_at_start) {
            return;
        }
        ASSERT_TRUE(server().accept(20s)) << "the client did not connect";
        ASSERT_EQ(server().receive_message(20s), expected_registration(""));
        client_port_ = peer_port(server().connection());
    }
    void still_serves() {
        ASSERT_TRUE(client()->running()) << "the client ended";
        const std::string reply = ask(STATUS_TASK);
        EXPECT_TRUE(reply == ENDED ||
                    reply.rfind("code:1106\nstatus:006\nfp_or_error:scanner ", 0) == 0)
            << reply;
        expect_no_scanner_left();
    }

  protected:
    void SetUp() override {
        ClientTest::SetUp();
        fs::create_directories(dir_ / "fp" / date_folder);
        tq_test::write_file(dir_ / "scan1" / "sample.bin", "flagged");
    }

  private:
    std::uint16_t client_port_ = 0;
};

// ------------------------------------------------------------- the scanner

void scanner_crashes(FaultTable& t) {
    tq_test::write_file(t.dir() / "fake_scanner_control.txt", "crash 0\n");
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    const std::string reply = t.status_when_ended();
    if (target().windows) {
        // The access violation's code, negative as a signed number.
        EXPECT_EQ(reply, "code:1106\nstatus:006\nfp_or_error:scanner crashed: -1073741819\n\n");
    } else {
        // The normal form runs through /bin/sh, which reports a child killed
        // by SIGSEGV as 128 + 11: an exit code like any other.
        EXPECT_EQ(reply, ENDED);
    }
    EXPECT_TRUE(t.fake_ends().empty()) << "the run should have crashed";
}

void scanner_hangs_until_stopped(FaultTable& t) {
    t.plan_fake_runs({{0, 600000}});
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    ASSERT_TRUE(t.wait_for_fake_calls(1, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(t.ask(STATUS_TASK), RUNNING);
    // A stop that did not kill would wait the run's ten minutes.
    EXPECT_EQ(t.ask("code:1105\nstatus:001\n\n", 60s), "code:1105\nstatus:002\n\n");
    EXPECT_EQ(t.ask(STATUS_TASK), ENDED);
    EXPECT_TRUE(t.fake_ends().empty()) << "the run should have been killed";
}

void scanner_missing(FaultTable&, IniOptions& ini) {
    ini.scanner_name = "nosuchscanner.exe";
}

void scanner_cannot_be_started(FaultTable& t) {
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    // The command interpreter reports the missing program with its own exit
    // code (127 from /bin/sh, 9009 from cmd.exe): an ended scan.
    EXPECT_EQ(t.status_when_ended(), ENDED);
    EXPECT_TRUE(t.wait_for_log("nosuchscanner.exe", 5s));
    EXPECT_TRUE(t.fake_calls().empty());
}

void scanner_writes_hundreds_of_megabytes(FaultTable& t) {
    const ProcessFigures before = process_figures(t.client_process()->pid());
    tq_test::write_file(t.dir() / "fake_scanner_control.txt", "0 0 300\n");
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    EXPECT_EQ(t.status_when_ended(120s), ENDED);
    const fs::path report = t.dir() / "logs" / date_folder / "127.0.0.1.txt";
    std::error_code ec;
    EXPECT_GE(fs::file_size(report, ec), 300u << 20) << report;
    fs::remove(report, ec);
    // The client never reads the scanner's reports.
    const ProcessFigures after = process_figures(t.client_process()->pid());
    ASSERT_TRUE(before.valid() && after.valid());
    EXPECT_LT(after.resident_kib - before.resident_kib, 16 * 1024)
        << before.resident_kib << " KiB before, " << after.resident_kib << " KiB after";
}

// --------------------------------------------------------- files, folders

void log_txt_is_a_directory(FaultTable& t, IniOptions&) {
    // Root may write any file: a directory in its place fails for everyone.
    fs::create_directories(t.dir() / "log.txt");
}

void log_txt_unwritable(FaultTable& t) {
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    EXPECT_EQ(t.status_when_ended(), ENDED);
    EXPECT_EQ(t.ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\sample.bin\n\n"),
              "code:1107\nstatus:002\n\n");
    EXPECT_TRUE(fs::is_directory(t.dir() / "log.txt"));
}

void scan_folder_missing_ini(FaultTable&, IniOptions& ini) {
    ini.scan_paths = {".\\noscan"};
}

void scan_folder_missing(FaultTable& t) {
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    EXPECT_EQ(t.status_when_ended(), ENDED);
    // The client does not look at the folder: the scanner is given it.
    auto calls = t.fake_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), t.program_path(".\\noscan\\"));
}

void log_folder_missing_ini(FaultTable&, IniOptions& ini) {
    ini.log_path = ".\\nologs";
}

void log_folder_missing(FaultTable& t) {
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    EXPECT_EQ(t.status_when_ended(), ENDED);
    auto calls = t.fake_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string report_folder = t.program_path(".\\nologs\\");
    EXPECT_TRUE(std::any_of(calls[0].begin(), calls[0].end(), [&](const std::string& arg) {
        return arg.find(report_folder) != std::string::npos;
    })) << testing::PrintToString(calls[0]);
}

void fp_folder_missing_ini(FaultTable&, IniOptions& ini) {
    ini.fp_path = ".\\nofp";
}

void fp_folder_missing(FaultTable& t) {
    EXPECT_EQ(t.ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\sample.bin\n\n"),
              "code:1107\nstatus:003\nfp_or_error:copy_file(): cannot open dest file: "
              ".\\nofp\\2010.05.06_07.08.09\\127.0.0.1, errno: 2\n\n");
    EXPECT_EQ(t.log_count("cannot open dest file"), 5u) << "four retries and the failure";
}

void staging_source_missing_ini(FaultTable&, IniOptions& ini) {
    ini.incremental_section = incremental_section(
        {".\\new\\defs.kov->.\\inst\\defs.kov", ".\\inc\\gone.dat->.\\inst\\gone.dat"});
}

void staging_source_missing_on_update(FaultTable& t) {
    EXPECT_EQ(t.ask("code:1103\nstatus:001\n\n", 30s),
              "code:1103\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_TRUE(t.wait_for_log("copy_file(): cannot open source file: .\\inc\\gone.dat", 5s));
    EXPECT_EQ(t.log_count("copy_new_files(): tq_copy_file(): returned an error"), 1u);
}

void staging_source_missing_at_start_ini(FaultTable& t, IniOptions&) {
    fs::rename(t.dir() / "new" / "defs.kov", t.dir() / "defs.kov.away");
    t.registered_at_start = false;
}

void staging_source_missing_at_start(FaultTable& t) {
    // The first read of the configuration fails: fatal, as at every start.
    EXPECT_EQ(t.wait_client_exit(30s), client_exit_status);
    EXPECT_EQ(t.log_count("copy_new_files(): tq_copy_file(): returned an error"), 1u);
    EXPECT_FALSE(t.server().accept(100ms)) << "the client connected";
    // With the file back, the next client starts and serves.
    fs::rename(t.dir() / "defs.kov.away", t.dir() / "new" / "defs.kov");
    t.start_client({}, t.options);
    ASSERT_TRUE(t.server().accept(20s));
    EXPECT_EQ(t.server().receive_message(20s), t.expected_registration(""));
}

// A disk that fills up: a tmpfs of 1 MiB in place of the false-positive
// folder, mounted in a mount namespace that only the client sees.
void disk_full_ini(FaultTable& t, IniOptions&) {
    if (target().windows) {
        GTEST_SKIP() << "the small disk is mounted in a mount namespace of the client's own, which "
                        "Wine's shared wineserver (it opens the files) does not see";
    }
    if (std::system("unshare -m sh -c 'mount -t tmpfs -o size=1m tq_probe /mnt' >/dev/null "
                    "2>&1") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs a mount namespace and the right "
                        "to mount): the disk-full case is not run";
    }
    const std::string folder = (t.dir() / "fp").string();
    t.options.wrapper = {"unshare",
                         "-m",
                         "sh",
                         "-c",
                         "mount -t tmpfs -o size=1m tq_full '" + folder + "' && mkdir '" + folder +
                             "/" + date_folder + "' && exec \"$@\"",
                         "sh"};
    tq_test::write_file(t.dir() / "scan1" / "big.bin", tq_test::random_bytes(3 << 20, 5));
}

void disk_full(FaultTable& t) {
    const std::string reply =
        t.ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\big.bin\n\n", 30s);
    EXPECT_EQ(reply, "code:1107\nstatus:003\nfp_or_error:error while copying file: "
                     ".\\scan1\\big.bin, errno: 28\n\n");
    // The source is untouched.
    EXPECT_EQ(tq_test::read_file(t.dir() / "scan1" / "big.bin"), tq_test::random_bytes(3 << 20, 5));
}

// --------------------------------------------------------------- the server

void server_sends_garbage(FaultTable& t) {
    std::string garbage;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245u + 12345u;
        garbage += "abcdefghij klmnopqrstuvwxyz\n"[(x >> 16) % 28];
    }
    ASSERT_TRUE(t.server().send(garbage + "\n\n"));
    // An invalid message is treated like a lost connection.
    t.expect_new_registration();
    EXPECT_EQ(t.log_count("ERROR: no \"code:\" field received, buf: #"), 1u);
}

void server_sends_zero_bytes(FaultTable& t) {
    // A zero byte ends the text: what follows is never looked at, and the
    // message cannot complete; the client waits for more, up to the buffer.
    ASSERT_TRUE(t.server().send(std::string(16, '\0') + STATUS_TASK));
    EXPECT_EQ(t.server().receive_for(2s), "") << "a reply to a message behind zero bytes";
    ASSERT_TRUE(t.server().send(std::string(8192, '\0')));
    t.expect_new_registration();
    EXPECT_EQ(t.log_count("tq_send_recv: tq_recv(): recv(): receiving failed"), 1u);
}

void server_sends_8kib_without_line_end(FaultTable& t) {
    ASSERT_TRUE(t.server().send(std::string(8192, 'x')));
    t.expect_new_registration();
    EXPECT_EQ(t.log_count("tq_send_recv: tq_recv(): recv(): receiving failed"), 1u);
}

// Each byte is read by the client on its own: the next one goes out only
// once the client's receive queue is empty again.
void server_sends_one_byte_at_a_time(FaultTable& t) {
    for (char c : std::string(STATUS_TASK)) {
        ASSERT_TRUE(t.server().send(std::string(1, c)));
        const auto deadline = Clock::now() + 10s;
        TcpConnection seen = tcp_connection(t.client_port(), t.server().port());
        while (seen.found && seen.receive_queue > 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            seen = tcp_connection(t.client_port(), t.server().port());
        }
        ASSERT_TRUE(seen.found) << "the client's connection is gone";
        ASSERT_EQ(seen.receive_queue, 0) << "the client did not read the byte";
    }
    // Put together and answered as if it had come in one piece, on the same
    // connection.
    EXPECT_EQ(t.server().receive_message(10s), ENDED);
    EXPECT_EQ(t.log_count("code:1101"), 1u) << "the client registered again";
}

// A server that keeps sending tasks and reads none of the replies. Once its
// window is shut, the client's replies wait in the client's send buffer. The
// send fails after the send timeout (3 s in this build) once that buffer is
// full; on Linux the limit on unacknowledged data (5 s) may end the
// connection first, in the send or in the receive that follows. Either way
// the client connects anew.
void small_server_window(FaultTable& t, IniOptions& ini) {
    // A small receive buffer shuts the server's window after a few replies.
    t.server_ = std::make_unique<FakeServer>(true, 4096);
    ini.server_port = std::to_string(t.server().port());
}

// The n-th task the server sends and the reply the client gives it.
struct TaskAndReply {
    std::string task;
    std::string reply;
};

void keep_sending_unread(FaultTable& t, TaskAndReply (*nth)(int)) {
    const std::vector<std::string> gave_up = {
        "tq_send_recv: tq_send(): send(): returned: ",
        "tq_send_recv: tq_recv(): recv(): receiving failed, errno: 110,",
    };
    auto given_up = [&] {
        for (const auto& text : gave_up) {
            if (t.log_count(text) > 0) {
                return true;
            }
        }
        return false;
    };
    // Bytes of the replies sent so far: in the server's receive queue or
    // still in the client's send queue. A task goes out only once the reply
    // to the one before is on its way, because the client drains what waits
    // on its socket before it sends a reply: a task sent earlier could be
    // thrown away unanswered.
    // While the server's window is open the replies are all in its own
    // receive queue; only once it has shut is the kernel's table of
    // connections read for the client's send queue.
    auto replies_on_their_way = [&](long wanted) {
        unsigned long waiting = 0;
        ::ioctl(static_cast<int>(t.server().connection()), FIONREAD, &waiting);
        const auto received = static_cast<long>(waiting);
        return received >= wanted
                   ? received
                   : received + tcp_connection(t.client_port(), t.server().port()).send_queue;
    };
    // The next task goes out whenever the reply to the last one is on its
    // way, until the client gives the connection up. A reply comes within a
    // millisecond or so; once the client's send is stuck nothing changes for
    // seconds, and the look is taken less often the longer that lasts.
    long expected = 0;
    int sent = 0;
    const auto deadline = Clock::now() + 60s;
    auto next_look_at_log = Clock::now();
    bool ended = false;
    long seen = -1;
    auto pause = 1ms;
    while (!ended && Clock::now() < deadline) {
        const long on_their_way = replies_on_their_way(expected);
        if (on_their_way >= expected) {
            const TaskAndReply next = nth(sent++);
            if (!t.server().send(next.task)) {
                break; // the client has just given the connection up
            }
            expected += static_cast<long>(next.reply.size());
            pause = 1ms;
            continue;
        }
        pause = on_their_way != seen ? 1ms : std::min<milliseconds>(pause * 2, 50ms);
        seen = on_their_way;
        std::this_thread::sleep_for(pause);
        if (Clock::now() >= next_look_at_log) {
            ended = given_up();
            next_look_at_log = Clock::now() + 200ms;
        }
    }
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = given_up(); // a send of ours may have failed first
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << "the client never gave the connection up (" << sent << " tasks sent)";
    for (const auto& entry : t.log_entries()) {
        for (const auto& text : gave_up) {
            if (entry.rfind(text, 0) == 0) {
                std::printf("%d tasks sent, then: %s\n", sent, entry.c_str());
                if (target().windows) {
                    EXPECT_EQ(entry, "tq_send_recv: tq_send(): send(): returned: -1, errno: 10060");
                }
            }
        }
    }
    t.expect_new_registration();
}

// Collects refused before anything is opened: replies of about 4 KiB.
TaskAndReply long_refusal(int n) {
    const std::string source = ".\\" + std::string(4000, 'n') + std::to_string(n);
    return {"code:1107\nstatus:001\nfp_or_error:" + source + "\n\n",
            "code:1107\nstatus:003\nfp_or_error:tq_copy_file(): refused source file: " + source +
                ", outside every path to scan\n\n"};
}

// Status polls: replies of 22 bytes, which the system would keep taking into
// a send buffer of its own sizing (megabytes) long after the server stopped
// reading. Without the limit on unacknowledged data (Wine has none) only the
// client's fixed send buffer lets the send timeout apply.
TaskAndReply status_poll(int) {
    return {STATUS_TASK, ENDED};
}

void server_stops_reading(FaultTable& t) {
    keep_sending_unread(t, long_refusal);
}

void server_stops_reading_status_polls(FaultTable& t) {
    keep_sending_unread(t, status_poll);
}

void dead_server(FaultTable& t) {
    t.plan_fake_runs({{0, 600000}});
    EXPECT_EQ(t.ask(START_TASK), STARTED);
    ASSERT_TRUE(t.wait_for_fake_calls(1, 20s));
    std::string why;
    if (!drop_tcp_packets(t.server().port(), t.client_port(), &why)) {
        GTEST_SKIP() << why;
    }
    const auto cut_off = Clock::now();
    ASSERT_TRUE(
        t.wait_for_log("tq_send_recv: tq_recv(): recv(): receiving failed, errno: 110", 40s));
    // Without keep-alive the client would wait for ever.
    std::printf("dead server noticed after %.1f s\n",
                std::chrono::duration<double>(Clock::now() - cut_off).count());
    t.expect_new_registration();
    EXPECT_TRUE(t.wait_for_log("taskkill /T /F /IM " + t.scanner_name(), 5s));
    EXPECT_TRUE(t.fake_ends().empty()) << "the scan should have been stopped";
}

const FaultCase fault_cases[] = {
    {"scanner_crashes", false, false, nullptr, scanner_crashes},
    {"scanner_hangs_until_stopped", false, false, nullptr, scanner_hangs_until_stopped},
    {"scanner_cannot_be_started", false, false, scanner_missing, scanner_cannot_be_started},
    {"scanner_writes_300_mib", false, false, nullptr, scanner_writes_hundreds_of_megabytes},
    {"log_txt_unwritable", false, false, log_txt_is_a_directory, log_txt_unwritable},
    {"scan_folder_missing", false, false, scan_folder_missing_ini, scan_folder_missing},
    {"log_folder_missing", false, false, log_folder_missing_ini, log_folder_missing},
    {"fp_folder_missing", false, false, fp_folder_missing_ini, fp_folder_missing},
    {"staging_source_missing_on_update", false, false, staging_source_missing_ini,
     staging_source_missing_on_update},
    {"staging_source_missing_at_start", false, false, staging_source_missing_at_start_ini,
     staging_source_missing_at_start},
    {"disk_full", false, false, disk_full_ini, disk_full},
    {"server_sends_garbage", false, false, nullptr, server_sends_garbage},
    {"server_sends_zero_bytes", false, false, nullptr, server_sends_zero_bytes},
    {"server_sends_8kib_without_line_end", false, false, nullptr,
     server_sends_8kib_without_line_end},
    {"server_sends_one_byte_at_a_time", false, false, nullptr, server_sends_one_byte_at_a_time},
    {"server_stops_reading", true, false, small_server_window, server_stops_reading},
    {"server_stops_reading_status_polls", true, false, small_server_window,
     server_stops_reading_status_polls},
    {"dead_server_during_scan", true, true, nullptr, dead_server},
};

TEST_P(FaultTable, EndsAsPrescribedAndTheClientServesOn) {
    const FaultCase& c = GetParam();
    if (c.own_network) {
        if (auto why_not = why_no_own_network()) {
            GTEST_SKIP() << *why_not;
        }
    }
    server_ = std::make_unique<FakeServer>();
    IniOptions ini = default_ini(server().port());
    if (c.prepare) {
        c.prepare(*this, ini);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
    }
    start_and_register(ini);
    if (HasFatalFailure()) {
        return;
    }
    c.run(*this);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    still_serves();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
