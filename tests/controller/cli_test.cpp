// The command line: help on every command, one-line errors that name the
// flag, exit codes.
#include "controller_harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>

namespace tq_ctl {
namespace {

// Tests the tq_controller program as a separate process through the harness. Each call starts it
// in a folder, waits for its exit and collects the exit code, standard output and standard error.
// Flag errors must exit 2 with one short line on standard error that starts with tq_controller and
// names the flag. Runs that cannot take place exit 1, and a start that fails leaves an earlier
// database and summary as they were. OnTerminal runs the program on a pseudo-terminal, and
// FakeClient registers with the controller's port.
class CommandLine : public ControllerTest {};

// Counts newline characters, so one error line ending in a newline counts as 1.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each case must fail during argument checking. Causes include a bad value, a non-decimal number,
// a path of the wrong kind, an address already taken by the peer below, and a flag that needs
// another.
TEST_F(CommandLine, BadUsageExitsTwoWithOneLineNamingTheFlag) {
    fs::create_directories(dir_ / "a_directory");
    tq_test::write_file(dir_ / "cli_test_file", "a file where the samples folder would be");
    // Kept open for the whole test, so its port stays in use when a case tries to listen on it.
    tq_test::TestPeer taken; // a port in use
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{}, "subcommand"},
        {{"bogus"}, "unknown command bogus"},
        {{"bogus", "--help"}, "unknown command bogus"},
        {{"run", "--bogus"}, "--bogus"},
        {{"run", "--scan", "--tests", "12"}, "--tests"},
        {{"run", "--tests", "3"}, "--tests"},
        {{"run", "--scan", "--poll", "1x"}, "--poll"},
        // Numbers are decimal, never read as hexadecimal or octal.
        {{"run", "--scan", "--poll", "0x10"}, "--poll"},
        {{"run", "--scan", "--tests", "010"}, "--tests"},
        {{"run", "--clients", "0x10"}, "--clients"},
        {{"run", "--scan", "--scan-limit", "0s"}, "--scan-limit"},
        {{"run", "--reply-timeout", "-1s"}, "--reply-timeout"},
        {{"run", "--timeout", "soon"}, "--timeout"},
        {{"run", "--wait", ""}, "--wait"},
        {{"run", "--update", "partial"}, "--update"},
        {{"run", "--engine", "no-bar"}, "--engine"},
        {{"run", "--engine", "v9|short"}, "--engine"},
        {{"run", "--scan", "--scan-code", "1105"}, "--scan-code"},
        {{"run", "--clients", "0"}, "--clients"},
        {{"run", "--collect", ""}, "--collect"},
        {{"run", "--listen", "localhost"}, "--listen"},
        {{"run", "--listen", "127.0.0.1:70000"}, "--listen"},
        {{"run", "--listen", "example.org:5000"}, "--listen"},
        {{"run", "--listen", "127.0.0.1:" + std::to_string(taken.port())}, "--listen"},
        {{"run", "--db", (dir_ / "a_directory").string()}, "--db"},
        {{"run", "--json", (dir_ / "missing" / "x.json").string()}, "--json"},
        {{"run", "--logs", (dir_ / "missing").string()}, "--logs"},
        {{"run", "--fp", dir_.string()}, "--fp"},
        {{"run", "--logs", dir_.string(), "--report-format", "(?P<path>.+"}, "--report-format"},
        {{"run", "--logs", dir_.string(), "--report-format", "(?P<path>.+)"}, "--report-format"},
        {{"run", "--samples-cap", "1X"}, "--samples-cap"},
        {{"run", "--collect-found", "1001"}, "--collect-found"},
        {{"run", "--baseline", ""}, "--baseline"},
        {{"run", "--logs", dir_.string(), "--fp", dir_.string(), "--samples",
          (dir_ / "a_directory" / "x" / ".." / ".." / "cli_test_file").string()},
         "--samples"},
        {{"serve", "--report-format", "["}, "--report-format"},
        {{"report", "--csv"}, "--csv"},
        {{"report", "--findings", "--junit", "--json"}, "--junit"},
        {{"report", "--campaign", "x"}, "--campaign"},
        {{"report", "--campaign", "0"}, "--campaign"},
        {{"report", "--campaign", "0x1"}, "--campaign"},
        {{"report", "--campaign", "99999999999999999999"}, "--campaign"},
        {{"report", "--all"}, "--all"},
        // A release's bundle needs both; its password is never empty.
        {{"report", "--release", "7.11.0.1"}, "--release requires --bundle"},
        {{"report", "--bundle", "r.zip"}, "--bundle requires --release"},
        {{"report", "--release", "7.1", "--bundle", ""}, "--bundle"},
        {{"report", "--release", "7.1", "--bundle", "r.zip", "--bundle-password", ""},
         "--bundle-password"},
        {{"report", "--release", "7.1", "--bundle", "r.zip", "--findings"}, "--bundle"},
        {{"report", "--samples", "s"}, "--samples"},
        {{"serve", "--bundle-max", "0"}, "--bundle-max"},
        // A gate that reads no report would pass with nothing read.
        {{"run", "--scan", "--fail-on-new"}, "--logs"},
        {{"run", "--release", ""}, "--release"},
        {{"gate", "--release", ""}, "--release"},
        {{"triage", "--sha256", std::string(64, 'a'), "--detection", "X"}, "--verdict"},
        {{"triage", "--sha256", std::string(64, 'a'), "--detection", "X", "--verdict", "fine"},
         "--verdict"},
        {{"triage", "--sha256", "abc", "--detection", "X", "--verdict", "ignored"}, "sha256"},
    };
    // A few cases at a time, each in a folder of its own: a start of the
    // sanitizer builds takes a second or more.
    constexpr std::size_t at_once = 8;
    // started[i] holds the running process of case i until finish() records its Result and
    // releases it.
    std::vector<std::unique_ptr<Controller>> started(cases.size());
    std::vector<Result> results(cases.size());
    // finish waits up to 30 s for the exit and does nothing for a case already finished, so
    // calling it twice is harmless.
    auto finish = [&](std::size_t i) {
        if (started[i]) {
            results[i] = {started[i]->wait_exit(30s), started[i]->out(), started[i]->err()};
            started[i].reset();
        }
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case i - 8 is finished before case i starts, so at most eight processes run at once. The
        // loop after this one finishes the last eight.
        if (i >= at_once) {
            finish(i - at_once);
        }
        // A folder per case means no two running cases share a working folder.
        const fs::path own = dir_ / ("case" + std::to_string(i));
        fs::create_directories(own);
        started[i] = Controller::start(own, cases[i].args);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        finish(i);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        // The trace shows the arguments, so a failing case can be told apart.
        SCOPED_TRACE(shown);
        const Result& r = results[i];
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("tq_controller", 0), 0u) << r.err;
        EXPECT_LT(r.err.size(), 200u) << "a line to read, not a range of 300 digits";
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A rejected flag ends the program before any database exists, so no farm.sqlite appears in the
// folder.
TEST_F(CommandLine, AFlagErrorStartsNothing) {
    Result r = run_to_end(dir_, {"run", "--update", "partial"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(fs::exists(dir_ / "farm.sqlite"));
}

// A start that fails on a port in use creates no database and keeps an
// earlier database and summary as they were; so does a run without clients.
TEST_F(CommandLine, AFailedStartLeavesTheFilesAsTheyWere) {
    tq_test::TestPeer taken;
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
    const fs::path json = dir_ / "summary.json";
    const std::string earlier = "{\"earlier\": true}\n";
    tq_test::write_file(json, earlier);
    const std::string kept = (dir_ / "kept.sqlite").string();
    // A run that ends with no client exits 1 yet creates the database named by --db, while the
    // earlier summary stays. This gives a kept database for the cases below.
    Result none = run_to_end(dir_, {"run", "--listen", "127.0.0.1:0", "--wait", "100ms", "--db",
                                    kept, "--json", json.string()});
    EXPECT_EQ(none.exit_code, 1) << none.err;
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(tq_test::read_file(json), earlier) << "no campaign, no new summary";

    const std::string fresh = (dir_ / "new.sqlite").string();
    struct Case {
        std::vector<std::string> args;
        std::string db;
    };
    const std::vector<Case> cases = {
        {{"run", "--listen", in_use, "--json", json.string()}, fresh},
        {{"run", "--listen", in_use, "--json", json.string()}, kept},
        {{"serve", "--listen", in_use, "--http", "127.0.0.1:0"}, fresh},
        {{"serve", "--listen", "127.0.0.1:0", "--http", in_use}, fresh},
        {{"serve", "--listen", "127.0.0.1:0", "--http", in_use}, kept},
    };
    // Taken by value, so --db can be appended to a copy of the case's arguments.
    for (Case c : cases) {
        c.args.insert(c.args.end(), {"--db", c.db});
        // args[0], args[2] and args[4] are the command and the two address values.
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[4] + " " + c.db);
        Result r = run_to_end(dir_, c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            // Only a kept database's main file may exist. A fresh one leaves no file at all, and
            // neither leaves WAL, shared-memory or journal side files.
            EXPECT_EQ(fs::exists(c.db + side), c.db == kept && *side == '\0') << side;
        }
        EXPECT_EQ(tq_test::read_file(json), earlier);
    }
    // The kept database still opens for a report after every failed start.
    Result report = run_to_end(dir_, {"report", "--db", kept});
    EXPECT_EQ(report.exit_code, 0) << report.err;
}

// Top-level help and the help of run and report exit 0 and print a usage text. run's help must
// name each of its flags.
TEST_F(CommandLine, HelpOnEveryCommand) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"run", "--help"}, {"report", "--help"}}) {
        Result r = run_to_end(dir_, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
    Result run = run_to_end(dir_, {"run", "--help"});
    for (const char* flag :
         {"--listen", "--db", "--update", "--engine", "--scan", "--scan-code", "--tests", "--poll",
          "--scan-limit", "--collect", "--clients", "--wait", "--reply-timeout", "--timeout",
          "--json", "--quiet", "--no-progress"}) {
        EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
    }
}

// Runs that cannot take place exit 1 with one line that says why.
TEST_F(CommandLine, NoClientsOrTooFewAndReportErrors) {
    Result none = run_to_end(dir_, {"run", "--listen", "127.0.0.1:0", "--wait", "300ms"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("no client registered within 300ms"), std::string::npos) << none.err;

    // Two clients are asked for but only one registers within 3 s. The run therefore ends with 1
    // while still writing the summary.
    controller_ = Controller::run(
        dir_, {"--clients", "2", "--wait", "3s", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient lone(controller_->port());
    lone.register_as("lone", "10.0.0.1");
    EXPECT_EQ(controller_->wait_exit(30s), 1) << "fewer clients than asked for";
    EXPECT_NE(controller_->err().find("only 1 of 2 clients registered within 3s"),
              std::string::npos)
        << controller_->err();
    EXPECT_EQ(read_json(dir_ / "summary.json")["completed"], 1) << "the one that came completed";

    // A report on a missing database fails, names --db and must not create the file.
    Result missing = run_to_end(dir_, {"report", "--db", (dir_ / "nothing.sqlite").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("--db"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "nothing.sqlite")) << "report creates no database";
    Result unknown =
        run_to_end(dir_, {"report", "--db", controller_->db().string(), "--campaign", "7"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("--campaign: no campaign 7"), std::string::npos) << unknown.err;
}

// `tq_controller ARGS...` on a pseudo-terminal of its own (standard output
// and error both), its output read as it comes.
class OnTerminal {
  public:
    // argv points into the local args, which the child reaches through execv before the
    // constructor returns.
    OnTerminal(const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), TQ_CONTROLLER_PROGRAM);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string where = dir.string();
        // forkpty gives the child the new terminal's other side as its standard input, output and
        // error. The parent keeps master_ to read what the child writes.
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            // execv returns only on failure, so a failed chdir or execv ends the child with 127
            // through _exit, without running the parent's cleanup.
            if (::chdir(where.c_str()) == 0) {
                ::execv(argv[0], argv.data());
            }
            ::_exit(127);
        }
        if (pid_ > 0) {
            // The reader starts only in the parent, and only when the fork worked.
            reader_ = std::thread([this] { read(); });
        }
    }
    // A still-running program is killed and reaped, which also joins the reader. The join below
    // covers the case where wait_exit gave up before reaping.
    ~OnTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // The exit code, or -1 when it did not end within 30 s. After an end,
    // output() holds everything it wrote: the reader has drained the
    // terminal (the program's last lines may still be in it when it ends).
    int wait_exit() {
        // Polls every 20 ms for at most 1500 rounds, 30 s in all, without blocking, so a program
        // that never ends cannot stall the test.
        int status = 0;
        for (int k = 0; k < 1500; ++k) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            // The reader is joined after reaping, so output() then holds everything drained from
            // the terminal. An end by signal is reported as 128 plus the signal number; SIGKILL
            // (9) gives 137.
            if (done == pid_) {
                pid_ = -1;
                if (reader_.joinable()) {
                    reader_.join();
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        // pid_ is kept on a timeout, so the destructor still kills and reaps the program.
        return -1;
    }

  private:
    // Until the terminal's other side is closed by the program's end (EIO).
    void read() {
        char buffer[4096];
        for (;;) {
            // A 100 ms timeout with nothing to read just loops again, as does a poll interrupted
            // by a signal.
            pollfd p{master_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            // Data is appended under the mutex because output() reads it from the test thread. End
            // of file, or any error other than EAGAIN and EINTR, ends the loop.
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }

    // master_ and pid_ stay -1 when forkpty fails, which started() and the destructor check.
    int master_ = -1;
    pid_t pid_ = -1;
    // Guards output_ between the reader thread and output().
    std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};

// On a terminal --quiet drops the transcript, not the progress line at the
// bottom; --no-progress drops that line, not the transcript.
TEST_F(CommandLine, QuietAndNoProgressOnATerminal) {
    struct Case {
        const char* flag;
        bool transcript;
        bool progress;
    };
    // Each flag gets its own database file, so the two runs never share one.
    for (const Case c : {Case{"--quiet", false, true}, Case{"--no-progress", true, false}}) {
        SCOPED_TRACE(c.flag);
        OnTerminal run(dir_, {"run", "--listen", "127.0.0.1:0", "--db",
                              (dir_ / (c.flag + std::string(".sqlite"))).string(), "--clients", "1",
                              "--scan", "--poll", "100ms", c.flag});
        ASSERT_TRUE(run.started());
        // The program listens on port 0, so the chosen port is read from its own terminal output.
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        std::string out; // m points into it
        ASSERT_TRUE(poll_until(20s, [&] {
            out = run.output();
            return std::regex_search(out, m, listening);
        })) << out;
        // The exchange leads one client to the end of its scan. Between the reply to the second
        // message and the last send, the scan is running, and the progress line is looked for
        // then.
        FakeClient client(static_cast<std::uint16_t>(std::stoi(m[1].str())));
        client.register_as("tty", "10.0.0.3");
        ASSERT_EQ(client.receive().value_or(""), "code:1104\nstatus:001\nnumber_tests:9\n\n");
        client.send("code:1104\nstatus:002\n\n");
        ASSERT_EQ(client.receive().value_or(""), "code:1106\nstatus:001\n\n");
        const std::string progress = "campaign 1: 1 registered, 0 updating, 1 scanning";
        if (c.progress) {
            // Shown while the scan runs.
            EXPECT_TRUE(poll_until(20s, [&] {
                return run.output().find(progress) != std::string::npos;
            })) << run.output();
        }
        client.send("code:1106\nstatus:004\n\n");
        // After the exit, the reader has drained the terminal, so the transcript and progress
        // checks see all the output.
        EXPECT_EQ(run.wait_exit(), 0) << run.output();
        out = run.output();
        EXPECT_EQ(out.find("->  1104 001") != std::string::npos, c.transcript) << out;
        EXPECT_EQ(out.find(progress) != std::string::npos, c.progress) << out;
        // The closing summary line is printed with either flag.
        EXPECT_NE(out.find("campaign 1 done: 1 of 1 clients completed"), std::string::npos) << out;
    }
}

} // namespace
} // namespace tq_ctl
