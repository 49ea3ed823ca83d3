/*
 * Checks the text builders behind the scan worker. These are the scanner command line for each run
 * and settings form, the zove2 directory taken from the first scan path, its cleanup command, and
 * the run count read from one character. Each builder writes into a buffer whose size the caller
 * gives, and the tests compare whole strings so that every blank and cut shows.
 */
#include "client/scan_worker.h"

#include "client/client_context.h"
#include "util/tq_format.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The settings of a configured client after a definitions read.
std::unique_ptr<ini_data> example_settings() {
    auto s = std::make_unique<ini_data>();
    tq_copy_text(s->korvex_path, tq_size(s->korvex_path), "C:\\korvex\\");
    tq_copy_text(s->scanner_name, tq_size(s->scanner_name), "kscan.exe");
    tq_copy_text(s->korvex_command, tq_size(s->korvex_command), "-a -b");
    tq_copy_text(s->log_path, tq_size(s->log_path), "D:\\logs\\2010.05.06_07.08.09\\");
    tq_copy_text(s->ip_address, tq_size(s->ip_address), "10.0.0.5");
    tq_copy_text(s->engine_version, tq_size(s->engine_version), "8.2.4.10");
    tq_copy_text(s->scan_paths[0], TQ_PATH_SIZE, "D:\\samples\\set1\\");
    tq_copy_text(s->scan_paths[1], TQ_PATH_SIZE, "D:\\samples\\set2\\");
    tq_copy_text(s->scan_paths[2], TQ_PATH_SIZE, "D:\\samples\\set3\\");
    return s;
}

// The buffer is filled with 'X' beforehand, so reading it back as a C string shows exactly where
// the builder put the terminator.
std::string compose(const ini_data& s, int run, const char* zove2 = "D:\\samples\\") {
    std::vector<char> line(TQ_TEXT_SIZE, 'X');
    tq_compose_scan_line(&s, run, zove2, line.data(), line.size());
    return line.data();
}

struct LineCase {
    const char* name;
    const char* scanner_name; // nullptr: keep kscan.exe
    const char* velk_params;  // nullptr: normal form
    int run;
    const char* expected;
};

TEST(ScanLine, EveryFormAndRunPieceByPiece) {
    // A non-empty velk_params gives the tqcmd form whatever the scanner name is. Otherwise a
    // scanner name containing lowercase "probix" uses --log and --logappend, and any other name
    // uses -ro or -ra with -rf. Run 0 starts the log and later runs append to it. Run n scans
    // scan_paths[n], and its velk log is numbered n+1.
    const LineCase cases[] = {
        {"normal run 0", nullptr, nullptr, 0,
         "C:\\korvex\\kscan.exe -a -b  -ro -rfD:\\logs\\2010.05.06_07.08.09\\10.0.0.5.txt "
         "D:\\samples\\set1\\"},
        {"normal run 1", nullptr, nullptr, 1,
         "C:\\korvex\\kscan.exe -a -b  -ra -rfD:\\logs\\2010.05.06_07.08.09\\10.0.0.5.txt "
         "D:\\samples\\set2\\"},
        {"normal run 2", nullptr, nullptr, 2,
         "C:\\korvex\\kscan.exe -a -b  -ra -rfD:\\logs\\2010.05.06_07.08.09\\10.0.0.5.txt "
         "D:\\samples\\set3\\"},
        {"probix run 0", "probixscan.exe", nullptr, 0,
         "C:\\korvex\\probixscan.exe -a -b  --log=D:\\logs\\2010.05.06_07.08.09\\10.0.0.5.txt "
         "D:\\samples\\set1\\"},
        {"probix run 1", "probixscan.exe", nullptr, 1,
         "C:\\korvex\\probixscan.exe -a -b  --logappend --log=D:\\logs\\2010.05.06_07.08.09\\"
         "10.0.0.5.txt D:\\samples\\set2\\"},
        {"probix run 2", "x_probix", nullptr, 2,
         "C:\\korvex\\x_probix -a -b  --logappend --log=D:\\logs\\2010.05.06_07.08.09\\"
         "10.0.0.5.txt D:\\samples\\set3\\"},
        // The dialect mark is compared with its case.
        {"Probix is not probix", "Probix.exe", nullptr, 0,
         "C:\\korvex\\Probix.exe -a -b  -ro -rfD:\\logs\\2010.05.06_07.08.09\\10.0.0.5.txt "
         "D:\\samples\\set1\\"},
        {"velk run 0", nullptr, "-pa -pb -pc", 0,
         "tqcmd -ansilog -pa -pb -pc -ro -rfD:\\logs\\2010.05.06_07.08.09\\8.2.4.10\\10.0.0.5.txt "
         "-velklog=D:\\samples\\zove2_clean_8.2.4.10_1.txt D:\\samples\\set1\\"},
        {"velk run 1", nullptr, "-pa -pb -pc", 1,
         "tqcmd -ansilog -pa -pb -pc -ra -rfD:\\logs\\2010.05.06_07.08.09\\8.2.4.10\\10.0.0.5.txt "
         "-velklog=D:\\samples\\zove2_clean_8.2.4.10_2.txt D:\\samples\\set2\\"},
        {"velk run 2", "probixscan.exe", "-pa -pb -pc", 2,
         "tqcmd -ansilog -pa -pb -pc -ra -rfD:\\logs\\2010.05.06_07.08.09\\8.2.4.10\\10.0.0.5.txt "
         "-velklog=D:\\samples\\zove2_clean_8.2.4.10_3.txt D:\\samples\\set3\\"},
    };
    for (const auto& c : cases) {
        auto s = example_settings();
        if (c.scanner_name != nullptr) {
            tq_copy_text(s->scanner_name, tq_size(s->scanner_name), c.scanner_name);
        }
        if (c.velk_params != nullptr) {
            tq_copy_text(s->velk_params, tq_size(s->velk_params), c.velk_params);
        }
        EXPECT_EQ(compose(*s, c.run), c.expected) << c.name;
    }
}

TEST(ScanLine, EmptyCallParametersStillGiveThreeBlanksBeforeTheOption) {
    auto s = example_settings();
    // With korvex_command empty, the blank after the name and the two blanks before -ro remain,
    // which gives three in a row.
    s->korvex_command[0] = '\0';
    EXPECT_EQ(compose(*s, 0), "C:\\korvex\\kscan.exe   -ro -rfD:\\logs\\2010.05.06_07.08.09\\"
                              "10.0.0.5.txt D:\\samples\\set1\\");
}

TEST(ScanLine, RunNumberOfTheNinthVelkRunIsNine) {
    auto s = example_settings();
    tq_copy_text(s->velk_params, tq_size(s->velk_params), "-p");
    // Run 8 scans scan_paths[8], and its velk log is numbered 9.
    tq_copy_text(s->scan_paths[8], TQ_PATH_SIZE, "D:\\samples\\set9\\");
    EXPECT_EQ(compose(*s, 8), "tqcmd -ansilog -p -ra -rfD:\\logs\\2010.05.06_07.08.09\\8.2.4.10\\"
                              "10.0.0.5.txt -velklog=D:\\samples\\zove2_clean_8.2.4.10_9.txt "
                              "D:\\samples\\set9\\");
}

TEST(ScanLine, NormalFormIsCutAtTheBoundAndLaterPiecesAreDropped) {
    auto s = example_settings();
    tq_copy_text(s->korvex_path, tq_size(s->korvex_path), "C:\\k\\");
    tq_copy_text(s->scanner_name, tq_size(s->scanner_name), "s.exe");
    std::string command(4095, 'c');
    std::string log_path(4095, 'L');
    tq_copy_text(s->korvex_command, tq_size(s->korvex_command), command.c_str());
    tq_copy_text(s->log_path, tq_size(s->log_path), log_path.c_str());
    // "C:\k\s.exe " is 11 characters, the command 4095, and "  -ro -rf" 9, so the head is 4115.
    // The 8192-character bound then leaves room for 4077 characters of the log path.
    std::string head = "C:\\k\\s.exe " + command + "  -ro -rf"; // 4115 characters
    ASSERT_EQ(head.size(), 4115u);
    std::string line = compose(*s, 0);
    EXPECT_EQ(line.size(), 8192u);
    // The log path is cut; address, ".txt", blank and scan path are dropped.
    EXPECT_EQ(line, head + log_path.substr(0, 8192 - 4115));
}

TEST(ScanLine, PieceThatFillsTheBoundExactlyLeavesNoRoomForTheRest) {
    auto s = example_settings();
    tq_copy_text(s->korvex_path, tq_size(s->korvex_path), "C:\\k\\");
    tq_copy_text(s->scanner_name, tq_size(s->scanner_name), "s.exe");
    std::string command(4095, 'c');
    // Up to and including ".txt " the line holds exactly 8192 characters.
    std::string head = "C:\\k\\s.exe " + command + "  -ro -rf";
    // 8192 - 4115 - 13 = 4064 characters, where 13 is the length of "10.0.0.5.txt ". The line
    // through ".txt " is then exactly 8192 characters, with no room for the scan path.
    std::string log_path(8192 - head.size() - std::strlen("10.0.0.5.txt "), 'L');
    ASSERT_LT(log_path.size(), TQ_PATH_SIZE);
    tq_copy_text(s->korvex_command, tq_size(s->korvex_command), command.c_str());
    tq_copy_text(s->log_path, tq_size(s->log_path), log_path.c_str());
    EXPECT_EQ(compose(*s, 0), head + log_path + "10.0.0.5.txt ");
}

TEST(ScanLine, VelkFormIsCutInsideTheParameters) {
    auto s = example_settings();
    std::string params(8191, 'p');
    tq_copy_text(s->velk_params, tq_size(s->velk_params), params.c_str());
    std::string line = compose(*s, 0);
    EXPECT_EQ(line.size(), 8192u);
    // "tqcmd -ansilog " is 15 characters, so 8177 of the parameter characters fit.
    EXPECT_EQ(line, "tqcmd -ansilog " + params.substr(0, 8192 - 15));
}

struct Zove2Case {
    const char* first_scan_path;
    int found;
    const char* directory;
    const char* stripped;
};

TEST(Zove2Directory, ParentOfTheFirstScanPath) {
    // One trailing backslash is stripped, and the text up to and including the last remaining
    // backslash is the directory, with found set to 1. When no backslash remains, as with "D:" or
    // "samples", the given path itself is returned and found is 0.
    const Zove2Case cases[] = {
        {"D:\\samples\\set1\\", 1, "D:\\samples\\", "D:\\samples\\set1"},
        {"D:\\samples\\set1", 1, "D:\\samples\\", "D:\\samples\\set1"},
        {"D:\\samples\\", 1, "D:\\", "D:\\samples"},
        // A drive root has no parent: the whole path is used and reported.
        {"D:\\", 0, "D:\\", "D:"},
        {"samples\\", 0, "samples\\", "samples"},
        {"\\\\server\\share\\set\\", 1, "\\\\server\\share\\", "\\\\server\\share\\set"},
        // Only one trailing backslash is removed.
        {"D:\\samples\\set1\\\\", 1, "D:\\samples\\set1\\", "D:\\samples\\set1\\"},
    };
    for (const auto& c : cases) {
        // Both outputs are pre-filled with "junk", so each case proves that both are written.
        char directory[TQ_PATH_SIZE] = "junk";
        char stripped[TQ_PATH_SIZE] = "junk";
        EXPECT_EQ(tq_zove2_directory(c.first_scan_path, directory, sizeof directory, stripped,
                                     sizeof stripped),
                  c.found)
            << c.first_scan_path;
        EXPECT_STREQ(directory, c.directory) << c.first_scan_path;
        EXPECT_STREQ(stripped, c.stripped) << c.first_scan_path;
    }
}

TEST(Zove2Directory, CleanupDeletesTheClientsOwnRunLogsOnly) {
    char line[TQ_TEXT_SIZE];
    // The path is quoted, so a folder name with a blank stays a single argument.
    tq_compose_zove2_cleanup("D:\\samples\\", line, sizeof line);
    EXPECT_STREQ(line, "del /f /q \"D:\\samples\\zove2*.txt\"");
    tq_compose_zove2_cleanup("C:\\my samples\\", line, sizeof line);
    EXPECT_STREQ(line, "del /f /q \"C:\\my samples\\zove2*.txt\"");
}

TEST(RunCount, DigitValueOrNothing) {
    for (char c = '0'; c <= '9'; ++c) {
        EXPECT_EQ(tq_scan_run_count(c), c - '0') << c;
    }
    // Anything outside '0'..'9' counts as zero runs, including a byte above 0x7f.
    for (char c : {'a', ' ', '\0', '-', '/', ':', '\xb3'}) {
        EXPECT_EQ(tq_scan_run_count(c), 0) << static_cast<int>(c);
    }
}

} // namespace
