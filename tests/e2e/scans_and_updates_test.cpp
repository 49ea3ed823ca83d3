// Scans and updates through the real client: the server starts, stops and
// queries scans, collects flagged files and updates definitions and engine
// files; the stand-in scanner records what it was given.
#include "e2e_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;
using Call = std::vector<std::string>;

constexpr char LOGS[] = ".\\logs\\2010.05.06_07.08.09\\";

std::string start_task(char number_tests) {
    return std::string("code:1104\nstatus:001\nnumber_tests:") + number_tests + "\n\n";
}

std::string version_reply(const std::string& code, const std::string& kov,
                          const std::string& engine, const std::string& date) {
    return "code:" + code + "\nstatus:002\nkov_version:" + kov + "\nengine_version:" + engine +
           "\ncompiling_date:" + date + "\nip_address:127.0.0.1\n\n";
}

void set_mtime(const fs::path& path, std::time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

class ScansAndUpdates : public ClientTest {
  protected:
    // The ini of these tests: five scan paths, call parameters, an engine
    // folder for engine updates, and an incremental list of four files.
    IniOptions ini() const {
        IniOptions o = default_ini(server_.port());
        o.korvex_command = "-all -heur";
        o.scan_paths = {".\\scan1", ".\\scan2", ".\\scan3", ".\\scan4", ".\\scan5"};
        o.path_velk_engine = ".\\engines";
        o.incremental_section = inc_to_inst_section();
        return o;
    }

    void SetUp() override {
        ClientTest::SetUp();
        for (int i = 1; i <= 5; ++i) {
            fs::create_directories(dir_ / ("scan" + std::to_string(i)));
        }
        fs::create_directories(dir_ / "inc");
        tq_test::write_file(dir_ / "inc" / "defs.kov", "Version: 7.10.2.1\n");
        set_mtime(dir_ / "inc" / "defs.kov", 1273133289); // one hour later
        for (const char* name : {"i1.dat", "i2.dat", "i3.dat"}) {
            tq_test::write_file(dir_ / "inc" / name, name);
        }
    }

    // Starts the client with the options and takes its registration.
    void connect(const IniOptions& options) {
        write_ini(options);
        start_client();
        ASSERT_TRUE(server_.accept(20s));
        ASSERT_EQ(server_.receive_message(20s), expected_registration(""));
    }
    std::string ask(const std::string& task, milliseconds timeout = 20s) {
        EXPECT_TRUE(server_.send(task));
        return server_.receive_message(timeout);
    }
    // Asks for the status until the scan no longer runs; the last reply.
    std::string wait_scan_end(milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string reply;
        do {
            reply = ask(STATUS_TASK);
            if (reply != RUNNING) {
                return reply;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return reply;
    }
    // Sets velk parameters through an engine update from engines\<folder>.
    void engine_update(const std::string& folder, const std::string& params,
                       const std::string& version) {
        fs::create_directories(dir_ / "engines" / folder / "windows");
        tq_test::write_file(dir_ / "engines" / folder / "windows" / "ravlo.dat",
                            "<ENGINESET>\nVERSION=" + version + "\n</ENGINESET>\n");
        EXPECT_EQ(ask("code:1111\nstatus:001\nfp_or_error:" + folder + "|" + params + "\n\n"),
                  version_reply("1111", kov_version, version, compiling_date));
    }
    void forget_calls() { fs::remove(dir_ / "fake_scanner_calls.txt"); }

    // The normal command line of a run and the call the scanner sees.
    std::string normal_line(const std::string& scanner, int run, const std::string& scan_path,
                            const std::string& log_option = "") const {
        std::string option = !log_option.empty() ? log_option : run == 0 ? " -ro -rf" : " -ra -rf";
        return ".\\" + scanner + " -all -heur " + option + LOGS + "127.0.0.1.txt " + scan_path;
    }
    Call normal_call(int run, const std::string& scan_path) const {
        std::string name = scanner_name().substr(0, scanner_name().size() - 4);
        return {name,
                "-all",
                "-heur",
                run == 0 ? "-ro" : "-ra",
                program_path(std::string("-rf") + LOGS + "127.0.0.1.txt"),
                program_path(scan_path)};
    }

    FakeServer server_;
};

TEST_F(ScansAndUpdates, ScanOverThreeOfFivePaths) {
    connect(ini());
    EXPECT_EQ(ask(STATUS_TASK), ENDED) << "before any scan";
    plan_fake_runs({{0, 1500}, {0, 0}, {0, 0}});
    EXPECT_EQ(ask(start_task('3')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(ask(STATUS_TASK), RUNNING) << "right after the start";
    EXPECT_EQ(wait_scan_end(), ENDED);

    auto calls = fake_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], normal_call(0, ".\\scan1\\"));
    EXPECT_EQ(calls[1], normal_call(1, ".\\scan2\\"));
    EXPECT_EQ(calls[2], normal_call(2, ".\\scan3\\"));
    for (int run = 0; run < 3; ++run) {
        std::string line =
            normal_line(scanner_name(), run, ".\\scan" + std::to_string(run + 1) + "\\");
        EXPECT_EQ(log_count(line), 1u) << line << "\n" << testing::PrintToString(log_entries());
    }
    // One report for the scan: started afresh by run 0 (-ro), appended to by
    // the later runs (-ra); each run heads its part with the folder it scanned.
    std::vector<std::string> heads;
    for (const std::string& line :
         tq_test::read_lines(dir_ / "logs" / date_folder / "127.0.0.1.txt")) {
        if (line.rfind("# ", 0) == 0 && line.find(" report: ") != std::string::npos) {
            heads.push_back(line);
        }
    }
    const std::string name = scanner_name().substr(0, scanner_name().size() - 4);
    EXPECT_EQ(heads,
              (std::vector<std::string>{"# " + name + " report: " + program_path(".\\scan1\\"),
                                        "# " + name + " report: " + program_path(".\\scan2\\"),
                                        "# " + name + " report: " + program_path(".\\scan3\\")}));
    EXPECT_NE(stdout_text().find("in for schleife\n"), std::string::npos);
}

TEST_F(ScansAndUpdates, ProbixScannerGetsTheLogOptions) {
    // A name of its own that holds the dialect mark.
    static std::atomic<int> counter{0};
    std::string probix = "probix" + std::to_string(::getpid() % 100000) + "x" +
                         std::to_string(counter++ % 100) + ".exe";
    fs::copy_file(target().fake_scanner, dir_ / probix);
    fs::permissions(dir_ / probix, fs::perms::owner_all, fs::perm_options::add);
    IniOptions o = ini();
    o.scanner_name = probix;
    connect(o);
    EXPECT_EQ(ask(start_task('2')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(wait_scan_end(), ENDED);
    EXPECT_EQ(log_count(normal_line(probix, 0, ".\\scan1\\", " --log=")), 1u)
        << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count(normal_line(probix, 1, ".\\scan2\\", " --logappend --log=")), 1u);
    auto calls = fake_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (Call{probix.substr(0, probix.size() - 4), "-all", "-heur", "--logappend",
                              program_path(std::string("--log=") + LOGS + "127.0.0.1.txt"),
                              program_path(".\\scan2\\")}));
}

TEST_F(ScansAndUpdates, VelkScanRunsTqcmdUntilAStopEmptiesTheParameters) {
    fs::copy_file(target().fake_scanner, dir_ / "tqcmd.exe");
    fs::permissions(dir_ / "tqcmd.exe", fs::perms::owner_all, fs::perm_options::add);
    tq_test::write_file(dir_ / "zove2_clean_7.0_1.txt", "old run log");
    tq_test::write_file(dir_ / "zove2_notes.txt", "also matches");
    tq_test::write_file(dir_ / "heur2_keep.txt", "not ours");
    connect(ini());
    engine_update("v9", "-pa -pb \"quoted words\" -pd", "9.1.2.3");
    EXPECT_EQ(ask(start_task('2')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(wait_scan_end(), ENDED);

    // After the engine update the log folder is the configured one, without
    // the date folder, until the next definitions update.
    const std::string line0 = "tqcmd -ansilog -pa -pb \"quoted words\" -pd -ro "
                              "-rf.\\logs\\9.1.2.3\\127.0.0.1.txt "
                              "-velklog=.\\zove2_clean_9.1.2.3_1.txt .\\scan1\\";
    const std::string line1 = "tqcmd -ansilog -pa -pb \"quoted words\" -pd -ra "
                              "-rf.\\logs\\9.1.2.3\\127.0.0.1.txt "
                              "-velklog=.\\zove2_clean_9.1.2.3_2.txt .\\scan2\\";
    EXPECT_EQ(log_count(line0), 1u) << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count(line1), 1u);
    auto calls = fake_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The argument text is split by the Windows rules on both systems.
    EXPECT_EQ(calls[0], (Call{"tqcmd", "-ansilog", "-pa", "-pb", "quoted words", "-pd", "-ro",
                              program_path("-rf.\\logs\\9.1.2.3\\127.0.0.1.txt"),
                              program_path("-velklog=.\\zove2_clean_9.1.2.3_1.txt"),
                              program_path(".\\scan1\\")}));
    EXPECT_EQ(calls[1][9], program_path(".\\scan2\\"));
    // Old run logs went before run 0; run 1 kept the log of run 0.
    EXPECT_FALSE(fs::exists(dir_ / "zove2_clean_7.0_1.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "zove2_notes.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "heur2_keep.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "zove2_clean_9.1.2.3_1.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "zove2_clean_9.1.2.3_2.txt"));

    // A stop empties the velk parameters: the next scan is a normal one.
    EXPECT_EQ(ask("code:1105\nstatus:001\n\n"), "code:1105\nstatus:002\n\n");
    forget_calls();
    EXPECT_EQ(ask(start_task('1')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(wait_scan_end(), ENDED);
    calls = fake_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], scanner_name().substr(0, scanner_name().size() - 4));
}

struct ExitCase {
    const char* name;
    std::vector<std::pair<int, int>> runs; // exit code and sleep of each run
    char number_tests;
    std::size_t calls;
    const char* status;
};

TEST_F(ScansAndUpdates, ExitCodesAsTheStatusReportsThem) {
    std::vector<ExitCase> cases = {
        {"205 then 0: one re-run", {{205, 0}, {0, 0}}, '1', 2, ENDED},
        {"210 ends the series",
         {{210, 0}, {0, 0}, {0, 0}},
         '3',
         1,
         "code:1106\nstatus:006\nfp_or_error:scanner returned: 210\n\n"},
        // On Linux 256 leaves a process as 0 (8-bit exit status); both read 004.
        {"199 and 256 go on", {{199, 0}, {256, 0}}, '2', 2, ENDED},
    };
    if (target().windows) {
        // Windows passes negative exit codes through cmd.exe unchanged; the
        // Linux client sees them only from a program killed by a signal
        // (next test).
        cases.push_back({"negative ends the series",
                         {{-5, 0}, {0, 0}},
                         '2',
                         1,
                         "code:1106\nstatus:006\nfp_or_error:scanner crashed: -5\n\n"});
    }
    connect(ini());
    for (const auto& c : cases) {
        forget_calls();
        plan_fake_runs(c.runs);
        EXPECT_EQ(ask(start_task(c.number_tests)), "code:1104\nstatus:002\n\n") << c.name;
        EXPECT_EQ(wait_scan_end(), c.status) << c.name;
        auto calls = fake_calls();
        ASSERT_EQ(calls.size(), c.calls) << c.name;
        EXPECT_EQ(calls[0], normal_call(0, ".\\scan1\\")) << c.name;
        if (c.calls == 2) {
            // A busy re-run repeats the same line; otherwise the next path.
            EXPECT_EQ(calls[1], c.number_tests == '1' ? normal_call(0, ".\\scan1\\")
                                                      : normal_call(1, ".\\scan2\\"))
                << c.name;
        }
    }
    // The busy re-run is neither logged nor printed: the line once.
    EXPECT_EQ(log_count(normal_line(scanner_name(), 0, ".\\scan1\\")), cases.size());
}

TEST_F(ScansAndUpdates, ScannerThatCrashesIsReportedAsCrashed) {
    if (target().windows) {
        // The exit code of an access violation, as Windows reports a
        // crashed program.
        fs::copy_file(target().fake_scanner, dir_ / "tqcmd.exe");
        plan_fake_runs({{-1073741819, 0}});
    } else {
        // A POSIX program killed by a signal: the velk form starts it
        // directly, so the client sees the signal as a negative code.
        tq_test::write_file(dir_ / "tqcmd", "#!/bin/sh\nkill -KILL $$\n");
        fs::permissions(dir_ / "tqcmd", fs::perms::owner_all, fs::perm_options::add);
    }
    connect(ini());
    engine_update("v9", "-pa -pb -pc", "9.1.2.3");
    EXPECT_EQ(ask(start_task('3')), "code:1104\nstatus:002\n\n");
    const std::string expected = target().windows ? "-1073741819" : "-9";
    EXPECT_EQ(wait_scan_end(),
              "code:1106\nstatus:006\nfp_or_error:scanner crashed: " + expected + "\n\n");
    // The series ended with the first run.
    EXPECT_EQ(log_count("tqcmd -ansilog"), 1u);
}

TEST_F(ScansAndUpdates, ScannerThatCannotStartIsReportedAsCrashed) {
    // No tqcmd in the sandbox nor along the search path: the velk form
    // cannot start it ("file not found" is 2 on both systems).
    connect(ini());
    engine_update("v9", "-pa -pb -pc", "9.1.2.3");
    EXPECT_EQ(ask(start_task('3')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(wait_scan_end(20s), "code:1106\nstatus:006\nfp_or_error:scanner crashed: -2\n\n");
    EXPECT_EQ(log_count("tqcmd -ansilog"), 1u) << "the series ends with the first run";

    // The normal form with a missing scanner: the interpreter starts and
    // answers with its own code for an unknown program (127 or 9009).
    EXPECT_EQ(ask("code:1105\nstatus:001\n\n"), "code:1105\nstatus:002\n\n");
    fs::remove(dir_ / scanner_name());
    EXPECT_EQ(ask(start_task('1')), "code:1104\nstatus:002\n\n");
    EXPECT_EQ(wait_scan_end(20s), ENDED);
    EXPECT_TRUE(fake_calls().empty());
}

TEST_F(ScansAndUpdates, StopDuringTheSecondOfThreeRuns) {
    plan_fake_runs({{0, 0}, {0, 60000}, {0, 0}});
    connect(ini());
    EXPECT_EQ(ask(start_task('3')), "code:1104\nstatus:002\n\n");
    ASSERT_TRUE(wait_for_fake_calls(2, 30s));
    // A second start is refused while the scan runs.
    EXPECT_EQ(ask(start_task('1')),
              "code:1104\nstatus:006\nfp_or_error:scanner already running\n\n");
    EXPECT_EQ(ask(STATUS_TASK), RUNNING);
    // Under Wine the stand-in taskkill.exe in the sandbox takes /T; the
    // killed run's exit code (0 under Wine) does not matter: a stop resets it.
    EXPECT_EQ(ask("code:1105\nstatus:001\n\n", 30s), "code:1105\nstatus:002\n\n");
    const std::string kill = "taskkill /T /F /IM " + scanner_name();
    auto log = log_entries();
    EXPECT_EQ(std::count(log.begin(), log.end(), kill), 1) << testing::PrintToString(log);
    EXPECT_EQ(log_count("Return of tq_system(" + kill + "): 0"), 1u);
    EXPECT_EQ(ask(STATUS_TASK), ENDED);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fake_calls().size(), 2u) << "no run after the stop";
    EXPECT_EQ(fake_ends().size(), 1u) << "run 1 was killed";
}

TEST_F(ScansAndUpdates, StopDuringTheBusyRetryEndsTheSeries) {
    // The scanner answers "busy" five times (each re-run but the first is
    // followed by a pause of a second), then a re-run would hang.
    plan_fake_runs({{205, 0}, {205, 0}, {205, 0}, {205, 0}, {205, 0}, {0, 60000}});
    connect(ini());
    EXPECT_EQ(ask(start_task('1')), "code:1104\nstatus:002\n\n");
    ASSERT_TRUE(wait_for_fake_calls(2, 30s));
    // The stop comes while no scanner runs: nothing to kill, and no re-run
    // may start after it.
    EXPECT_EQ(ask("code:1105\nstatus:001\n\n", 20s), "code:1105\nstatus:002\n\n");
    const std::size_t calls = fake_calls().size();
    EXPECT_LT(calls, 6u) << "the hanging re-run was started";
    EXPECT_EQ(ask(STATUS_TASK), ENDED);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fake_calls().size(), calls) << "a re-run after the stop";
}

TEST_F(ScansAndUpdates, CollectAFlaggedFileAndAMissingOne) {
    fs::create_directories(dir_ / "fp" / date_folder);
    fs::create_directories(dir_ / "scan2" / "flagged");
    tq_test::write_file(dir_ / "scan2" / "flagged" / "sample.bin", tq_test::random_bytes(50000, 3));
    connect(ini());
    EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:.\\scan2\\flagged\\sample.bin\n\n"),
              "code:1107\nstatus:002\n\n");
    EXPECT_EQ(tq_test::read_file(dir_ / "fp" / date_folder / "127.0.0.1"),
              tq_test::random_bytes(50000, 3));
    EXPECT_EQ(tq_test::read_file(dir_ / "scan2" / "flagged" / "sample.bin"),
              tq_test::random_bytes(50000, 3));

    // "file not found" is 2 on both systems.
    EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:.\\scan2\\flagged\\gone.bin\n\n"),
              "code:1107\nstatus:003\nfp_or_error:copy_file(): cannot open source file: "
              ".\\scan2\\flagged\\gone.bin, errno: 2\n\n");
    EXPECT_EQ(tq_test::read_file(dir_ / "fp" / date_folder / "127.0.0.1"),
              tq_test::random_bytes(50000, 3))
        << "the previous copy stays";
}

// What no scan can have flagged is refused at once with status 003, through
// the real program: paths out of the scan paths by "..", by a link or by
// name, system files, a FIFO (whose opening would block the client until a
// writer came), a folder. The Windows build judges Wine's view of the same
// files.
TEST_F(ScansAndUpdates, CollectRefusesWhatNoScanCanHaveFlagged) {
    fs::create_directories(dir_ / "fp" / date_folder);
    fs::create_directories(dir_ / "outside");
    tq_test::write_file(dir_ / "outside" / "secret.txt", "secret");
    tq_test::write_file(dir_ / "scan1" / "sample.bin", "flagged");
    fs::create_symlink("../outside/secret.txt", dir_ / "scan1" / "link_out");
    fs::create_directory_symlink("../outside", dir_ / "scan1" / "dir_out");
    fs::create_symlink("sample.bin", dir_ / "scan1" / "link_in");
    connect(ini());

    auto refused = [](const std::string& source, const std::string& why) {
        return "code:1107\nstatus:003\nfp_or_error:tq_copy_file(): refused source file: " + source +
               ", " + why + "\n\n";
    };
    const std::string outside = "outside every path to scan";
    std::vector<std::pair<std::string, std::string>> cases = {
        {".\\scan1\\..\\outside\\secret.txt",
         refused(".\\scan1\\..\\outside\\secret.txt", outside)},
        {".\\client_windows.ini", refused(".\\client_windows.ini", outside)},
        {"\\etc\\passwd", refused("\\etc\\passwd", outside)},
        {"\\dev\\zero", refused("\\dev\\zero", outside)},
        {".\\scan3", refused(".\\scan3", "it is a directory")},
        {".\\scan1\\link_in", "code:1107\nstatus:002\n\n"},
    };
    // Wine shows a Linux link as the file or folder it leads to, not as a
    // link, so the Windows build cannot tell these under Wine (on Windows the
    // system resolves its links and junctions for the client).
    if (!target().windows) {
        cases.emplace_back(".\\scan1\\link_out", refused(".\\scan1\\link_out", outside));
        cases.emplace_back(".\\scan1\\dir_out\\secret.txt",
                           refused(".\\scan1\\dir_out\\secret.txt", outside));
    }
    for (const auto& [source, reply] : cases) {
        fs::remove(dir_ / "fp" / date_folder / "127.0.0.1");
        EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:" + source + "\n\n"), reply) << source;
        EXPECT_EQ(fs::exists(dir_ / "fp" / date_folder / "127.0.0.1"),
                  reply == "code:1107\nstatus:002\n\n")
            << source;
    }
    EXPECT_EQ(log_count("trying again"), 0u) << "nothing was opened";
    EXPECT_EQ(tq_test::read_file(dir_ / "outside" / "secret.txt"), "secret");
}

TEST_F(ScansAndUpdates, CollectRefusesAFifoWithoutBlocking) {
    ASSERT_EQ(::mkfifo((dir_ / "scan1" / "fifo").c_str(), 0644), 0);
    connect(ini());
    EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\fifo\n\n"),
              "code:1107\nstatus:003\nfp_or_error:tq_copy_file(): refused source file: "
              ".\\scan1\\fifo, it is a FIFO\n\n");
}

TEST_F(ScansAndUpdates, DefinitionsUpdatesFullIncrementalAndAFileAlreadyGone) {
    connect(ini());
    const std::string later = "2010-05-06 08:08:09";
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
              version_reply("1103", "7.10.2.1", engine_version, later));
    for (const char* name : {"i1.dat", "i2.dat", "i3.dat"}) {
        EXPECT_TRUE(fs::exists(dir_ / "inst" / name)) << name;
    }
    // The first full update removes the four incremental files.
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    for (const char* name : {"i1.dat", "i2.dat", "i3.dat"}) {
        EXPECT_FALSE(fs::exists(dir_ / "inst" / name)) << name;
    }
    // The second deletes nothing.
    tq_test::write_file(dir_ / "inst" / "i1.dat", "kept");
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "i1.dat"), "kept");

    // An incremental file that is already gone counts as deleted.
    EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
              version_reply("1103", "7.10.2.1", engine_version, later));
    fs::remove(dir_ / "inst" / "i2.dat");
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    EXPECT_FALSE(fs::exists(dir_ / "inst" / "i1.dat")) << "the other deletions ran";
    EXPECT_EQ(log_count("client: full update: .\\inst\\i2.dat is already gone"), 1u)
        << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count("DeleteFile("), 0u);
}

// The shipped example configuration as an operator starts with it: its
// incremental list holds one pair, its full list two. A full update after an
// incremental one deletes the incremental definitions file only and brings
// the whole full set back; the second full update passes as well.
TEST_F(ScansAndUpdates, FullUpdateAfterAnIncrementalOneWithTheShippedExample) {
    std::vector<std::string> lines = tq_test::read_lines(TQ_E2E_EXAMPLE_INI);
    auto set_value = [&lines](const std::string& header, const std::string& value) {
        auto at = std::find(lines.begin(), lines.end(), header);
        ASSERT_TRUE(at != lines.end() && at + 1 != lines.end()) << header;
        *(at + 1) = value;
    };
    set_value("[server port]", std::to_string(server_.port()));
    set_value("[scanner name]", scanner_name());
    std::string text;
    for (const auto& line : lines) {
        text += line + (target().windows ? "\r\n" : "\n");
    }
    tq_test::write_file(dir_ / "client_windows.ini", text);
    // The files the example names, with the definitions of the other tests.
    for (const char* folder : {"updates/full", "updates/incremental", "korvex", "samples/set1",
                               "samples/set2", "logs", "false_positives"}) {
        fs::create_directories(dir_ / folder);
    }
    fs::copy_file(dir_ / "new" / "defs.kov", dir_ / "updates" / "full" / "main.kov");
    fs::copy_file(dir_ / "new" / "ravlo.dat", dir_ / "updates" / "full" / "ravlo.dat");
    set_mtime(dir_ / "updates" / "full" / "main.kov", 1273129689);
    tq_test::write_file(dir_ / "updates" / "incremental" / "main.kov", "Version: 7.10.2.1\n");
    set_mtime(dir_ / "updates" / "incremental" / "main.kov", 1273133289);

    start_client();
    ASSERT_TRUE(server_.accept(20s));
    ASSERT_EQ(server_.receive_message(20s), expected_registration(""));
    EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
              version_reply("1103", "7.10.2.1", engine_version, "2010-05-06 08:08:09"));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
                  version_reply("1102", kov_version, engine_version, compiling_date))
            << "full update " << round + 1 << "\n"
            << testing::PrintToString(log_entries());
        EXPECT_EQ(tq_test::read_file(dir_ / "korvex" / "main.kov"),
                  tq_test::read_file(dir_ / "updates" / "full" / "main.kov"));
        EXPECT_EQ(tq_test::read_file(dir_ / "korvex" / "ravlo.dat"),
                  tq_test::read_file(dir_ / "updates" / "full" / "ravlo.dat"));
    }
    EXPECT_EQ(log_count("client: full update: deleted korvex\\main.kov"), 1u);
    EXPECT_EQ(log_count("client: full update: "), 1u) << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count("DeleteFile("), 0u);
}

// A server that reads part of the full update's reply and then stops: the
// update is done all the same (nothing deleted stays missing), and when the
// server drops the connection the client registers anew with the versions
// in force.
TEST_F(ScansAndUpdates, FullUpdateAnsweredToAServerThatReadsHalfTheReply) {
    IniOptions o = ini();
    o.incremental_section = incremental_section({".\\inc\\defs.kov->.\\inst\\defs.kov"});
    connect(o);
    EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
              version_reply("1103", "7.10.2.1", engine_version, "2010-05-06 08:08:09"));
    ASSERT_TRUE(server_.send("code:1102\nstatus:001\n\n"));
    pollfd reply{static_cast<int>(server_.connection()), POLLIN, 0};
    ASSERT_EQ(::poll(&reply, 1, 20000), 1) << "no reply";
    char part[20];
    ASSERT_GT(::recv(static_cast<int>(server_.connection()), part, sizeof part, 0), 0);
    ASSERT_TRUE(wait_for_log("client: copied new files and read ini file successfully", 20s, 2));
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "defs.kov"),
              tq_test::read_file(dir_ / "new" / "defs.kov"));
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "ravlo.dat"),
              tq_test::read_file(dir_ / "new" / "ravlo.dat"));

    server_.close_connection();
    ASSERT_TRUE(server_.accept(20s)) << "the client did not connect again";
    EXPECT_EQ(server_.receive_message(20s), expected_registration(""));
    // The full update is done: the next one deletes nothing.
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    EXPECT_EQ(log_count("client: full update: deleted .\\inst\\defs.kov"), 1u)
        << testing::PrintToString(log_entries());
}

// A deletion that really fails stops the full update before it reads
// anything; once the file can go, the next full update passes. Windows: the
// destination is held open by another program, as a scanner holds its
// definitions. Linux: its folder is read-only, in a mount namespace of the
// client's own (root ignores permission bits).
TEST_F(ScansAndUpdates, FullUpdateWhoseDeletionFailsReadsNothing) {
    IniOptions o = ini();
    o.incremental_section = incremental_section({".\\inc\\defs.kov->.\\inst\\defs.kov"});
    write_ini(o);
    const std::string inst = (dir_ / "inst").string();
    auto in_client_namespace = [this](const std::string& command) {
        return std::system(("nsenter -t " + std::to_string(client()->pid()) + " -m " + command +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
    };
    if (!target().windows) {
        if (std::system("unshare -m sh -c 'mount --bind /mnt /mnt' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no mount namespace with the right to mount here: the read-only "
                            "folder cannot be made";
        }
        StartOptions options;
        options.wrapper = {"unshare",
                           "-m",
                           "sh",
                           "-c",
                           "mount --bind '" + inst + "' '" + inst + "' && exec \"$@\"",
                           "sh"};
        start_client({}, options);
    } else {
        start_client();
    }
    ASSERT_TRUE(server_.accept(20s));
    ASSERT_EQ(server_.receive_message(20s), expected_registration(""));
    EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
              version_reply("1103", "7.10.2.1", engine_version, "2010-05-06 08:08:09"));

    std::unique_ptr<Process> holder;
    int cannot_delete = 0;
    if (target().windows) {
        holder = Process::start({target().launcher, (dir_ / scanner_name()).string(),
                                 "--fake-hold=.\\inst\\defs.kov", "--fake-sleep-ms=600000"},
                                dir_, dir_ / "holder.txt", dir_ / "holder.txt");
        ASSERT_TRUE(holder);
        ASSERT_TRUE(wait_for_fake_calls(1, 30s)) << "the file is not held";
        cannot_delete = 32; // a sharing violation
    } else {
        ASSERT_TRUE(in_client_namespace("mount -o remount,bind,ro '" + inst + "'"));
        cannot_delete = 30; // a read-only file system
    }
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              "code:1102\nstatus:006\nfp_or_error:deleting: .\\inst\\defs.kov, ret: " +
                  std::to_string(cannot_delete) + "\n\n");
    EXPECT_EQ(log_count("tq_delete_file(): DeleteFile(.\\inst\\defs.kov) failed, errno:" +
                        std::to_string(cannot_delete)),
              1u)
        << testing::PrintToString(log_entries());
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "defs.kov"), "Version: 7.10.2.1\n")
        << "the full set was read";
    EXPECT_EQ(log_count("client: copied new files and read ini file successfully"), 1u);

    if (target().windows) {
        abort_fake_scanners(dir_);
        EXPECT_TRUE(holder->wait(30s));
        fs::remove(dir_ / "fake_scanner_abort");
    } else {
        ASSERT_TRUE(in_client_namespace("mount -o remount,bind,rw '" + inst + "'"));
    }
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              version_reply("1102", kov_version, engine_version, compiling_date));
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "defs.kov"),
              tq_test::read_file(dir_ / "new" / "defs.kov"));
}

TEST_F(ScansAndUpdates, DefinitionsUpdateThatFailsHalfWayKeepsTheInstalledFiles) {
    // The client can write no file longer than 8 MiB, as on a full disk.
    // (Wine's own files stay far below that, should Wine write any.)
    {
        tq_test::FileSizeLimit disk_full(8 << 20);
        connect(ini());
    }
    const std::string installed = tq_test::read_file(dir_ / "inst" / "defs.kov");
    tq_test::write_file(dir_ / "new" / "defs.kov", "definitions header\nVersion: 7.11.0.1\n" +
                                                       tq_test::random_bytes(12 << 20, 9));
    EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
              "code:1102\nstatus:006\nfp_or_error:error copying files\n\n");
    EXPECT_EQ(log_count("error while copying file: .\\new\\defs.kov, errno: "), 1u)
        << testing::PrintToString(log_entries());
    const std::string now = tq_test::read_file(dir_ / "inst" / "defs.kov");
    EXPECT_TRUE(now == installed) << "installed now: " << now.size() << " bytes";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "inst")) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"defs.kov", "ravlo.dat"}));
}

TEST_F(ScansAndUpdates, EngineUpdates) {
    connect(ini());
    const std::string refused =
        "code:1111\nstatus:006\nfp_or_error:error invalid or incomplete velk info\n\n";
    EXPECT_EQ(ask("code:1111\nstatus:001\nfp_or_error:v9 -pa -pb -pc\n\n"), refused);
    EXPECT_EQ(ask("code:1111\nstatus:001\nfp_or_error:v9|123456789\n\n"), refused);
    // A folder part that would leave the engine folder is refused before
    // anything is copied, even where such a folder exists.
    fs::create_directories(dir_ / "windows");
    tq_test::write_file(dir_ / "windows" / "ravlo.dat", "<ENGINESET>\nVERSION=6.6.6\n");
    EXPECT_EQ(ask("code:1111\nstatus:001\nfp_or_error:..|-pa -pb -pc -pd\n\n"), refused);
    EXPECT_EQ(ask("code:1111\nstatus:001\nfp_or_error:" + fs::absolute(dir_).string() +
                  "|-pa -pb -pc -pd\n\n"),
              refused);
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "ravlo.dat"),
              tq_test::read_file(dir_ / "new" / "ravlo.dat"));

    // Two good updates in a row: the second finds the configured engine
    // folder again.
    engine_update("v9", "-pa -pb -pc -pd", "9.1.2.3");
    engine_update("v10", "-pa -pb -pc -pd", "10.0.0.1");
    EXPECT_NE(tq_test::read_file(dir_ / "inst" / "ravlo.dat").find("VERSION=10.0.0.1"),
              std::string::npos);
    // The registration after a reconnect carries the new engine version.
    server_.close_connection();
    ASSERT_TRUE(server_.accept(20s));
    std::string registration = server_.receive_message(20s);
    EXPECT_NE(registration.find("\nengine_version:10.0.0.1\n"), std::string::npos) << registration;
}

} // namespace
