// The stand-in scanner scans for real, run by the real client: it reads the
// signatures of the installed definitions, flags the files that hold one,
// writes a report line per flagged file with the path as the client gave
// it, and ends with 1 when it flagged something (an ended scan all the
// same); the server then collects a flagged file by the report's path.
#include "e2e_harness.h"

#include <utime.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;
using tq_test::hex;

// Definitions whose date is the sandbox's usual one (compiling_date), so
// that the report lands in its date folder.
void write_definitions(const fs::path& dir, const std::string& text) {
    tq_test::write_file(dir / "new" / "defs.kov", text);
    utimbuf times{1273129689, 1273129689};
    ASSERT_EQ(::utime((dir / "new" / "defs.kov").c_str(), &times), 0);
}

struct ScanCase {
    const char* name;
    std::string definitions;          // written to new\defs.kov, staged to inst\defs.kov
    std::string call_params;          // [call parameter]
    std::vector<std::string> flagged; // report lines "DETECTION PATH" (Windows paths)
    int exit_code;
};

class StandInScanner : public ClientTest {
  protected:
    std::string ask(const std::string& task) {
        EXPECT_TRUE(server_.send(task));
        return server_.receive_message(20s);
    }
    // Starts a scan of .\scan1\ and waits for its end.
    void scan() {
        ASSERT_EQ(ask("code:1104\nstatus:001\nnumber_tests:1\n\n"), STARTED);
        std::string reply;
        for (int i = 0; i < 600; ++i) {
            reply = ask(STATUS_TASK);
            if (reply != RUNNING) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(reply, ENDED) << "exit codes 0 and 1 are an ended scan";
    }
    std::vector<std::string> report_lines() const {
        return tq_test::read_lines(dir_ / "logs" / date_folder / "127.0.0.1.txt");
    }

    FakeServer server_;
};

// One client; each case installs its definitions and call parameters with a
// full update (the client reads its ini afresh) and scans .\scan1\.
TEST_F(StandInScanner, FlagsWhatTheInstalledSignaturesMatch) {
    const std::string header = "; test definitions\nVersion: " + std::string(kov_version) + "\n";
    const std::string one = "sig Test.One " + hex("EVIL-ONE") + "\n";
    const std::string two = "sig Test.Two " + hex("EVIL-TWO") + "\n";
    const ScanCase cases[] = {
        {"nothing matches", header + "sig Test.None " + hex("NOWHERE") + "\n", "", {}, 0},
        {"two files, one in a sub-folder",
         header + one + two,
         "",
         {"Test.One .\\scan1\\flagged.bin", "Test.Two .\\scan1\\sub\\deep.dat"},
         1},
        {"--defs names the definitions",
         header,
         "--defs=.\\other.kov",
         {"Test.Other .\\scan1\\clean.txt"},
         1},
        {"lines that are no signature",
         header + "sig Test.Odd abc\nsig Test.Bad zz\nsig\n",
         "",
         {},
         0},
        {"no definitions where --defs points", header + one, "--defs=.\\missing.kov", {}, 0},
    };
    fs::create_directories(dir_ / "scan1" / "sub");
    tq_test::write_file(dir_ / "scan1" / "clean.txt", "nothing to see here");
    tq_test::write_file(dir_ / "scan1" / "flagged.bin", "head EVIL-ONE tail");
    tq_test::write_file(dir_ / "scan1" / "sub" / "deep.dat", "EVIL-TWO");
    tq_test::write_file(dir_ / "other.kov", "sig Test.Other " + hex("to see") + "\n");
    write_ini(default_ini(server_.port()));
    start_client();
    ASSERT_TRUE(server_.accept(20s));
    server_.receive_message(20s);
    const std::string name = scanner_name().substr(0, scanner_name().size() - 4);
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_definitions(dir_, c.definitions);
        IniOptions ini = default_ini(server_.port());
        ini.korvex_command = c.call_params;
        write_ini(ini);
        ASSERT_EQ(ask("code:1102\nstatus:001\n\n").substr(0, 20), "code:1102\nstatus:002");
        scan();

        std::vector<std::string> flagged;
        std::string summary;
        for (const std::string& line : report_lines()) {
            if (line.rfind("FLAGGED ", 0) == 0) {
                flagged.push_back(line.substr(8));
            } else if (line.find(" files scanned, ") != std::string::npos) {
                summary = line;
            }
        }
        std::vector<std::string> want;
        for (const std::string& f : c.flagged) {
            want.push_back(program_path(f));
        }
        EXPECT_EQ(flagged, want) << tq_test::read_file(dir_ / "logs" / date_folder /
                                                       "127.0.0.1.txt");
        EXPECT_EQ(summary, "# 3 files scanned, " + std::to_string(c.flagged.size()) + " flagged");
        ASSERT_FALSE(fake_ends().empty());
        EXPECT_EQ(fake_ends().back(), name + "\t" + std::to_string(c.exit_code));
    }
}

// The path in a report line is one the client collects from.
TEST_F(StandInScanner, ReportedPathIsCollected) {
    write_definitions(dir_, "Version: " + std::string(kov_version) + "\nsig Test.One " +
                                hex("EVIL-ONE") + "\n");
    tq_test::write_file(dir_ / "scan1" / "flagged.bin", "head EVIL-ONE tail");
    fs::create_directories(dir_ / "fp" / date_folder);
    write_ini(default_ini(server_.port()));
    start_client();
    ASSERT_TRUE(server_.accept(20s));
    server_.receive_message(20s);
    scan();
    std::string path;
    for (const std::string& line : report_lines()) {
        if (line.rfind("FLAGGED Test.One ", 0) == 0) {
            path = line.substr(17);
        }
    }
    ASSERT_EQ(path, program_path(".\\scan1\\flagged.bin"));
    EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:" + path + "\n\n"),
              "code:1107\nstatus:002\n\n");
    EXPECT_EQ(tq_test::read_file(dir_ / "fp" / date_folder / "127.0.0.1"), "head EVIL-ONE tail");
}

} // namespace
