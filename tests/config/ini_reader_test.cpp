// The section scan of client_windows.ini: headers, single-line values, the
// two staging lists, the scan list, the port, the section count, the widths
// and the long-line rule.
#include "config/config_reader.h"
#include "config_test_support.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using tq_config_test::ConfigTest;
using tq_config_test::IKOV;
using tq_config_test::IniText;
using tq_config_test::MONO;

namespace {

std::string wrong_count(int count) {
    return "tq_read_ini(): wrong amount of sections in ini only " + std::to_string(count) +
           " of 10";
}

std::string missing(const std::string& section) {
    return "tq_read_ini(): error in ini file, missing section: " + section;
}

// A complete file with one section too many: the whole file is scanned into
// the record, then the call fails on the count before anything is copied.
IniText scan_only() {
    return IniText::complete().add("[server port]", "4711\n");
}

class IniReaderTest : public ConfigTest {};

TEST_F(IniReaderTest, CompleteFileFillsEveryField) {
    write_ini(IniText::complete().text());
    ASSERT_EQ(read(), 1) << error_msg_;
    const ini_data& s = *settings_;
    EXPECT_STREQ(s.korvex_command, "-all -heur");
    EXPECT_STREQ(s.velk_engine_path, "engine\\");
    EXPECT_STREQ(s.files_to_copy[0], "upd\\kov.dat");
    EXPECT_STREQ(s.copy_destinations[0], "inst\\kov.dat");
    EXPECT_STREQ(s.files_to_copy[1], "upd\\ravlo.dat");
    EXPECT_STREQ(s.copy_destinations[1], "inst\\ravlo.dat");
    EXPECT_STREQ(s.files_to_copy[2], "");
    // A scan path gets a backslash unless it has one.
    EXPECT_STREQ(s.scan_paths[0], "D:\\data\\");
    EXPECT_STREQ(s.scan_paths[1], "E:\\more\\");
    EXPECT_STREQ(s.scan_paths[2], "");
    EXPECT_STREQ(s.server_ip, "127.0.0.1");
    EXPECT_EQ(s.server_port, 4711);
    EXPECT_STREQ(s.korvex_path, "korvex\\");
    EXPECT_STREQ(s.scanner_name, "korvex.exe");
    EXPECT_STREQ(s.kov_version, "7.10.1.23");
    EXPECT_STREQ(s.engine_version, "8.2.4.10");
    expect_fields_within_widths();
    EXPECT_EQ(tq_test::count_log_lines_containing(" : .\\client_windows.ini"), 1u);
}

TEST_F(IniReaderTest, MissingFileFails) {
    EXPECT_EQ(read(), -1);
    EXPECT_STREQ(error_msg_, "tq_read_ini(): could not open: .\\client_windows.ini");
}

struct ScanCase {
    const char* name;
    std::string ini;
    int list_mode;
    int expected_result;
    std::string expected_error; // empty: not checked
    std::function<void(const ini_data&)> check;
};

TEST_F(IniReaderTest, HeadersAndSectionCount) {
    const std::string full = IniText::complete().text();
    const std::vector<ScanCase> cases = {
        {"empty file", "", 0, -1, wrong_count(0), nullptr},
        {"only comments", "; nothing here\n\n# still nothing\n", 0, -1, wrong_count(0), nullptr},
        {"header after a leading blank is no header",
         IniText::complete().rename("[server ip]", " [server ip]").text(), 0, -1, wrong_count(9),
         [](const ini_data& s) { EXPECT_STREQ(s.server_ip, ""); }},
        {"header with words around the keyword",
         IniText::complete().rename("[server ip]", "[server ip] of the farm controller").text(), 0,
         1, "", [](const ini_data& s) { EXPECT_STREQ(s.server_ip, "127.0.0.1"); }},
        {"keyword after other text on a header line",
         IniText::complete().rename("[server ip]", "[farm] [server ip]").text(), 0, 1, "",
         [](const ini_data& s) { EXPECT_STREQ(s.server_ip, "127.0.0.1"); }},
        {"keywords match with exact case only",
         IniText::complete().rename("[server ip]", "[Server IP]").text(), 0, -1, wrong_count(9),
         nullptr},
        {"unknown header counts nothing", full + "[unknown]\nvalue\n", 0, 1, "", nullptr},
        {"both engine-path keywords",
         IniText::complete().add("[velk engine path]", "velk\n").text(), 0, -1, wrong_count(11),
         nullptr},
        {"velk engine path alone",
         IniText::complete()
             .remove("[path velk engine]")
             .add("[velk engine path]", "D:\\velk")
             .text(),
         0, 1, "", [](const ini_data& s) { EXPECT_STREQ(s.velk_engine_path, "D:\\velk\\"); }},
        {"empty path velk engine value becomes a backslash",
         IniText::complete().set("[path velk engine]", "\n").text(), 0, 1, "",
         [](const ini_data& s) { EXPECT_STREQ(s.velk_engine_path, "\\"); }},
        {"a section twice counts twice, the later value wins",
         IniText::complete().add("[server ip]", "10.0.0.2\n").text(), 0, -1, wrong_count(11),
         [](const ini_data& s) { EXPECT_STREQ(s.server_ip, "10.0.0.2"); }},
        // A doubled section makes up the count of ten; the missing one is
        // named all the same.
        {"a section twice cannot stand in for a missing one",
         IniText::complete().remove("[korvex path]").add("[server ip]", "10.0.0.2\n").text(), 0, -1,
         missing("[korvex path]"), [](const ini_data& s) { EXPECT_STREQ(s.korvex_path, ""); }},
        {"nor for the engine path",
         IniText::complete().remove("[path velk engine]").add("[server port]", "4711\n").text(), 0,
         -1, missing("[path velk engine] or [velk engine path]"), nullptr},
        {"nor for the list of the mode",
         IniText::complete().remove(IKOV).add("[server port]", "4711\n").text(), 1, -1,
         missing(IKOV), nullptr},
        {"header line right after [server ip] is the address",
         IniText::complete()
             .remove("[server ip]")
             .remove("[server port]")
             .add("[server ip]", "[server port]\n4711\n")
             .text(),
         0, -1, wrong_count(9),
         [](const ini_data& s) {
             EXPECT_STREQ(s.server_ip, "[server port]");
             EXPECT_EQ(s.server_port, 0);
         }},
        {"value line is always the next line, even an empty one",
         IniText::complete().set("[call parameter]", "\n-all\n").text(), 0, 1, "",
         [](const ini_data& s) { EXPECT_STREQ(s.korvex_command, ""); }},
        {"list mode 2 reads neither list", IniText::complete().text(), 2, -1, wrong_count(9),
         [](const ini_data& s) { EXPECT_STREQ(s.files_to_copy[0], ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        write_ini(c.ini);
        std::strcpy(error_msg_, "untouched");
        EXPECT_EQ(read(c.list_mode), c.expected_result) << error_msg_;
        if (!c.expected_error.empty()) {
            EXPECT_EQ(std::string(error_msg_), c.expected_error);
        }
        if (c.check) {
            c.check(*settings_);
        }
    }
}

TEST_F(IniReaderTest, LastLineWithAndWithoutLineEnd) {
    for (const char* value : {"10.0.0.1\n", "10.0.0.1", "10.0.0.1\r\n"}) {
        SCOPED_TRACE(value);
        fresh_settings();
        write_ini(IniText::complete().remove("[server ip]").add("[server ip]", value).text());
        ASSERT_EQ(read(), 1) << error_msg_;
        EXPECT_STREQ(settings_->server_ip, "10.0.0.1");
    }
}

TEST_F(IniReaderTest, WindowsLineEndsThroughout) {
    std::string text = IniText::complete().text();
    std::string crlf;
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    write_ini(crlf);
    ASSERT_EQ(read(), 1) << error_msg_;
    EXPECT_STREQ(settings_->files_to_copy[0], "upd\\kov.dat");
    EXPECT_STREQ(settings_->copy_destinations[1], "inst\\ravlo.dat");
    EXPECT_STREQ(settings_->scan_paths[0], "D:\\data\\");
    EXPECT_STREQ(settings_->scan_paths[2], "");
    EXPECT_STREQ(settings_->server_ip, "127.0.0.1");
    EXPECT_STREQ(settings_->scanner_name, "korvex.exe");
    EXPECT_STREQ(settings_->korvex_path, "korvex\\");
}

TEST_F(IniReaderTest, ListModeSelectsTheStagingList) {
    // The list that is not selected is never read: a broken line in it does
    // no harm and its header does not count.
    const std::string broken = "no arrow in this line\n\n";
    struct Case {
        int list_mode;
        std::string ini;
        const char* source;
        std::size_t pairs;
    };
    const Case cases[] = {
        {0, IniText::complete().set(IKOV, broken).text(), "upd\\kov.dat", 2},
        {1, IniText::complete().set(MONO, broken).text(), "inc\\kov.dat", 1},
        {1, IniText::complete().remove(MONO).text(), "inc\\kov.dat", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list_mode);
        fresh_settings();
        write_ini(c.ini);
        ASSERT_EQ(read(c.list_mode), 1) << error_msg_;
        EXPECT_STREQ(settings_->files_to_copy[0], c.source);
        EXPECT_STREQ(settings_->files_to_copy[c.pairs], "");
        EXPECT_STREQ(settings_->kov_version, c.list_mode == 0 ? "7.10.1.23" : "7.10.2.1");
    }
    // Without the selected list the count falls short.
    write_ini(IniText::complete().remove(IKOV).text());
    EXPECT_EQ(read(1), -1);
    EXPECT_EQ(std::string(error_msg_), wrong_count(9));
}

TEST_F(IniReaderTest, AbsentListFailsTheReadAndKeepsThePreviousList) {
    // A doubled section brings the count to ten; the list is missing all
    // the same, and nothing is staged from the list of an earlier read.
    write_ini(IniText::complete().remove(MONO).add("[server ip]", "10.0.0.3\n").text());
    std::strcpy(settings_->files_to_copy[0], "upd\\kov.dat");
    std::strcpy(settings_->copy_destinations[0], "inst\\kov.dat");
    ASSERT_EQ(read(0), -1);
    EXPECT_EQ(std::string(error_msg_), missing(MONO));
    EXPECT_STREQ(settings_->files_to_copy[0], "upd\\kov.dat");
    EXPECT_STREQ(settings_->kov_version, "");
}

// The record keeps how many of its staging pairs the last read of the
// incremental list put there, where that read put the list's end: a full
// update later deletes those and no leftover of the other list.
TEST_F(IniReaderTest, IncrementalPairsCountWhereTheIncrementalListEnded) {
    std::string seventy_one;
    for (int i = 0; i < 71; ++i) {
        seventy_one += "inc\\p" + std::to_string(i) + "->inst\\q" + std::to_string(i) + "\n";
    }
    struct Case {
        const char* name;
        int list_mode;
        std::string ini;
        int result;
        int pairs; // from 5 before the read
    };
    const Case cases[] = {
        {"one pair", 1, IniText::complete().text(), 1, 1},
        {"three pairs", 1, scan_only().set(IKOV, "a->b\nc->d\ne->f\n\n").text(), -1, 3},
        // Copies nothing; discovery then fails on the empty first entry.
        {"empty list", 1, IniText::complete().set(IKOV, "\n").text(), 0, 0},
        {"seventy and more pairs", 1, scan_only().set(IKOV, seventy_one).text(), -1, 70},
        {"list that breaks off after two pairs", 1,
         IniText::complete().set(IKOV, "a->b\nc->d\nno arrow\n\n").text(), -1, 2},
        {"list that runs into the end of the file", 1, std::string(IKOV) + "\na->b\n", -1, 1},
        {"full list", 0, IniText::complete().text(), 1, 0},
        {"full list that breaks off", 0, IniText::complete().set(MONO, "a->b\nno arrow\n\n").text(),
         -1, 0},
        // The list in the record is not touched, nor its count.
        {"incremental list absent", 1, IniText::complete().remove(IKOV).text(), -1, 5},
        {"read that fails before the list", 1, "[call parameter]\n", -1, 5},
        {"list mode that reads neither list", 2, IniText::complete().text(), -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        settings_->incremental_pairs = 5;
        write_ini(c.ini);
        EXPECT_EQ(read(c.list_mode), c.result) << error_msg_;
        EXPECT_EQ(settings_->incremental_pairs, c.pairs);
        if (c.list_mode == 1 && c.pairs != 5 && c.pairs < 70) {
            EXPECT_STREQ(settings_->files_to_copy[c.pairs], "") << "the end mark";
        }
    }
}

TEST_F(IniReaderTest, PairLines) {
    struct Case {
        const char* line;
        const char* source;
        const char* destination;
    };
    const Case cases[] = {
        {"a.kov->b.kov", "a.kov", "b.kov"},
        {"  a.kov \t->\t b.kov  ", "  a.kov", "b.kov  "},
        {"a.kov->   ", "a.kov", ""},
        {"a.kov->b->c", "a.kov", "b->c"},
        {"->b.kov", "", "b.kov"},
        {" \t->b.kov", "", "b.kov"},
        {"a.kov->b.kov\r", "a.kov", "b.kov"},
        {"   ", nullptr, nullptr}, // blanks are no empty line: no arrow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fresh_settings();
        write_ini(scan_only().set(MONO, std::string(c.line) + "\nx->y\n\n").text());
        ASSERT_EQ(read(0), -1);
        if (c.source == nullptr) {
            EXPECT_EQ(std::string(error_msg_),
                      std::string("tq_read_ini(): error reading destination from: ") + MONO);
            continue;
        }
        EXPECT_EQ(std::string(error_msg_), wrong_count(11));
        EXPECT_STREQ(settings_->files_to_copy[0], c.source);
        EXPECT_STREQ(settings_->copy_destinations[0], c.destination);
        EXPECT_STREQ(settings_->files_to_copy[1], "x");
        EXPECT_STREQ(settings_->copy_destinations[1], "y");
        EXPECT_STREQ(settings_->files_to_copy[2], "");
    }
}

TEST_F(IniReaderTest, ListErrors) {
    struct Case {
        const char* name;
        std::string ini;
        std::string error;
    };
    const std::string read_after = "tq_read_ini(): error reading line after: ";
    const Case cases[] = {
        {"staging list runs into end of file",
         "[call parameter]\n\n" + std::string(MONO) + "\na->b\n", read_after + MONO},
        {"staging list header is the last line", std::string(MONO) + "\n", read_after + MONO},
        {"incremental list runs into end of file", std::string(IKOV) + "\na->b", read_after + IKOV},
        {"header line inside the staging list",
         std::string(MONO) + "\na->b\n[server ip]\n1.2.3.4\n",
         std::string("tq_read_ini(): error reading destination from: ") + MONO},
        {"scan list runs into end of file", "[pathes to scan]\nD:\\data\n",
         read_after + "[pathes to scan]"},
        {"value line missing at end of file", "[server port]\n", read_after + "[server port]"},
        {"call parameter at end of file", "[call parameter]", read_after + "[call parameter]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_ini(c.ini);
        EXPECT_EQ(read(c.ini.find(IKOV) != std::string::npos ? 1 : 0), -1);
        EXPECT_EQ(std::string(error_msg_), c.error);
    }
}

TEST_F(IniReaderTest, StagingListHoldsAtMostSeventyPairs) {
    std::string list;
    for (int i = 0; i < 71; ++i) {
        list += "p" + std::to_string(i) + "->q" + std::to_string(i) + "\n";
    }
    // The 71st line is read as an ordinary line after the list: a header
    // there is a header of its own.
    list += "[scanner name]\nafter-the-list\n\n";
    write_ini(scan_only().set(MONO, list).text());
    ASSERT_EQ(read(0), -1);
    EXPECT_EQ(std::string(error_msg_), wrong_count(12));
    EXPECT_STREQ(settings_->files_to_copy[0], "p0");
    EXPECT_STREQ(settings_->files_to_copy[69], "p69");
    EXPECT_STREQ(settings_->copy_destinations[69], "q69");
    EXPECT_STREQ(settings_->scanner_name, "korvex.exe"); // the file's later section wins
    expect_fields_within_widths();
}

TEST_F(IniReaderTest, ScanListHoldsAtMostNinePaths) {
    std::string list;
    for (int i = 1; i <= 9; ++i) {
        list += "D:\\p" + std::to_string(i) + "\n";
    }
    // The 10th line is read as an ordinary line: here a header of its own.
    list += "[server ip]\n10.0.0.9\n\n";
    write_ini(scan_only().remove("[server ip]").set("[pathes to scan]", list).text());
    ASSERT_EQ(read(0), -1);
    EXPECT_EQ(std::string(error_msg_), wrong_count(11));
    EXPECT_STREQ(settings_->scan_paths[0], "D:\\p1\\");
    EXPECT_STREQ(settings_->scan_paths[8], "D:\\p9\\");
    EXPECT_STREQ(settings_->server_ip, "10.0.0.9");
    expect_fields_within_widths();
}

TEST_F(IniReaderTest, ScanListTakesAHeaderLineAsAPath) {
    write_ini(scan_only().set("[pathes to scan]", "D:\\a\n[server ip]\n\n").text());
    ASSERT_EQ(read(0), -1);
    EXPECT_STREQ(settings_->scan_paths[0], "D:\\a\\");
    EXPECT_STREQ(settings_->scan_paths[1], "[server ip]\\");
    EXPECT_STREQ(settings_->scan_paths[2], "");
    EXPECT_STREQ(settings_->server_ip, "127.0.0.1");
}

TEST_F(IniReaderTest, RequiredValues) {
    struct Case {
        const char* header;
        const char* missing;
    };
    const Case cases[] = {
        {"[save logfile to]", "log path"},  {"[save false positives to]", "false pos path"},
        {"[server ip]", "server ip"},       {"[korvex path]", "korvex path"},
        {"[scanner name]", "scanner name"},
    };
    for (const auto& c : cases) {
        for (const char* empty : {"\n", "\r\n"}) {
            SCOPED_TRACE(c.header);
            write_ini(IniText::complete().set(c.header, empty).text());
            EXPECT_EQ(read(), -1);
            EXPECT_EQ(std::string(error_msg_),
                      std::string("tq_read_ini(): error in ini file, no ") + c.missing +
                          " after: " + c.header);
        }
    }
    write_ini(
        IniText::complete().remove("[path velk engine]").add("[velk engine path]", "\n").text());
    EXPECT_EQ(read(), -1);
    EXPECT_STREQ(error_msg_,
                 "tq_read_ini(): error in ini file, no velk engine path after: [velk engine path]");
}

TEST_F(IniReaderTest, PortConversion) {
    struct Case {
        const char* line;
        int result;
        int port; // stored value, also after a failure
    };
    const Case cases[] = {
        {"4711 # port of the farm controller", 1, 4711},
        {"  +80", 1, 80},
        {"\t443x", 1, 443},
        {"65535", 1, -1},
        {"32768", 1, -32768},
        {"-1", 1, -1},
        {"65537", 1, 1},
        {"70000", 1, 4464},
        {"4294972007", 1, 4711},                     // beyond 32 bits
        {"-2147483728", 1, -80},                     // below the 32-bit range
        {"123456789012345678901234567890", 1, 2770}, // far beyond 64 bits
        {"-123456789012345678901234567890", 1, -2770},
        {"0", -1, 0},
        {"65536", -1, 0},
        {"4294967296", -1, 0},
        {"no digits", -1, 0},
        {"", -1, 0},
        {"- 5", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        settings_->server_port = 1234;
        write_ini(IniText::complete().set("[server port]", std::string(c.line) + "\n").text());
        EXPECT_EQ(read(), c.result) << error_msg_;
        EXPECT_EQ(settings_->server_port, c.port);
        if (c.result == -1) {
            EXPECT_STREQ(error_msg_,
                         "tq_read_ini(): atoi(): error converting port, after: [server port]");
        }
    }
    // A number of thousands of digits.
    for (const auto& [digits, result, port] :
         {std::tuple{"1" + std::string(8000, '0'), -1, 0},
          std::tuple{"1" + std::string(7000, '0') + "1", 1, 1}}) {
        write_ini(IniText::complete().set("[server port]", digits + "\n").text());
        EXPECT_EQ(read(), result);
        EXPECT_EQ(settings_->server_port, port);
    }
}

TEST_F(IniReaderTest, OverLongValuesAreCutAtTheWidth) {
    using check_fn = std::function<void(const ini_data&)>;
    struct Case {
        const char* name;
        IniText ini;
        check_fn check;
    };
    const std::string c5000(5000, 'c');
    const std::vector<Case> cases = {
        {"call parameter", scan_only().set("[call parameter]", c5000 + "\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.korvex_command), std::string(4095, 'c'));
         }},
        {"server ip", scan_only().set("[server ip]", std::string(50, 'i') + "\n"),
         [](const ini_data& s) { EXPECT_EQ(std::string(s.server_ip), std::string(39, 'i')); }},
        {"scanner name of 25 characters",
         scan_only().set("[scanner name]", "abcdefghijklmnopqrstuvwxy\n"),
         [](const ini_data& s) { EXPECT_STREQ(s.scanner_name, "abcdefghijklmnopqrs"); }},
        {"log path fills the field, no room for the backslash",
         scan_only().set("[save logfile to]", std::string(5000, 'l') + "\n"),
         [](const ini_data& s) { EXPECT_EQ(std::string(s.log_path), std::string(4095, 'l')); }},
        {"log path with just room for the backslash",
         scan_only().set("[save logfile to]", std::string(4094, 'l') + "\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.log_path), std::string(4094, 'l') + "\\");
         }},
        {"false positive path",
         scan_only().set("[save false positives to]", std::string(4095, 'f') + "\n"),
         [](const ini_data& s) { EXPECT_EQ(std::string(s.fp_path), std::string(4095, 'f')); }},
        {"korvex path", scan_only().set("[korvex path]", std::string(8191, 'k') + "\n"),
         [](const ini_data& s) { EXPECT_EQ(std::string(s.korvex_path), std::string(4095, 'k')); }},
        {"path velk engine", scan_only().set("[path velk engine]", std::string(9000, 'v') + "\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.velk_engine_path), std::string(8191, 'v'));
         }},
        {"velk engine path with room for the backslash",
         scan_only()
             .remove("[path velk engine]")
             .add("[velk engine path]", std::string(8190, 'v') + "\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.velk_engine_path), std::string(8190, 'v') + "\\");
         }},
        {"scan paths",
         scan_only().set("[pathes to scan]",
                         std::string(5000, 'p') + "\n" + std::string(4094, 'q') + "\n\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.scan_paths[0]), std::string(4095, 'p'));
             EXPECT_EQ(std::string(s.scan_paths[1]), std::string(4094, 'q') + "\\");
         }},
        {"pair source",
         scan_only().set(MONO, std::string(4100, 's') + "->" + std::string(4089, 'd') + "\n\n"),
         [](const ini_data& s) {
             EXPECT_EQ(std::string(s.files_to_copy[0]), std::string(4095, 's'));
             EXPECT_EQ(std::string(s.copy_destinations[0]), std::string(4089, 'd'));
         }},
        {"pair destination", scan_only().set(MONO, "s->" + std::string(4100, 'd') + "\n\n"),
         [](const ini_data& s) {
             EXPECT_STREQ(s.files_to_copy[0], "s");
             EXPECT_EQ(std::string(s.copy_destinations[0]), std::string(4095, 'd'));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        write_ini(c.ini.text());
        EXPECT_EQ(read(0), -1);
        EXPECT_EQ(std::string(error_msg_), wrong_count(11));
        c.check(*settings_);
        expect_fields_within_widths();
    }
}

TEST_F(IniReaderTest, LongLinesGoOnAsTheNextLine) {
    struct Case {
        const char* name;
        std::string ini;
        int result;
        std::function<void(const ini_data&)> check;
    };
    const IniText no_ip = IniText::complete().remove("[server ip]");
    const IniText no_name = IniText::complete().remove("[scanner name]");
    const std::vector<Case> cases = {
        // A comment line of 8191 characters: the rest starts a line of its own.
        {"header behind 8191 characters",
         no_ip.text() + std::string(8191, 'x') + "[server ip]\n10.0.0.5\n", 1,
         [](const ini_data& s) { EXPECT_STREQ(s.server_ip, "10.0.0.5"); }},
        {"header behind 8190 characters is cut",
         no_ip.text() + std::string(8190, 'x') + "[server ip]\n10.0.0.5\n", -1,
         [](const ini_data& s) { EXPECT_STREQ(s.server_ip, ""); }},
        // The call parameter is read 4095 characters at a time.
        {"header behind a call parameter of 4095 characters",
         IniText(no_name)
             .set("[call parameter]", std::string(4095, 'c') + "[scanner name]\nscan.exe\n")
             .text(),
         1,
         [](const ini_data& s) {
             EXPECT_STREQ(s.scanner_name, "scan.exe");
             EXPECT_EQ(std::string(s.korvex_command), std::string(4095, 'c'));
         }},
        {"server ip is read 39 characters at a time",
         IniText(no_name)
             .set("[server ip]", std::string(39, '1') + "[scanner name]\nscan.exe\n")
             .text(),
         1,
         [](const ini_data& s) {
             EXPECT_STREQ(s.scanner_name, "scan.exe");
             EXPECT_EQ(std::string(s.server_ip), std::string(39, '1'));
         }},
        // A pair line longer than 8191 characters leaves a rest without "->".
        {"pair line longer than a read",
         IniText::complete().set(MONO, "s->" + std::string(8200, 'd') + "\n\n").text(), -1,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        write_ini(c.ini);
        EXPECT_EQ(read(0), c.result) << error_msg_;
        if (c.check) {
            c.check(*settings_);
        }
    }
    EXPECT_EQ(std::string(error_msg_),
              std::string("tq_read_ini(): error reading destination from: ") + MONO);
}

TEST_F(IniReaderTest, BadInputIsReadWithinTheWidths) {
    struct Case {
        const char* name;
        std::string ini;
        int result;
        std::string error; // checked when the result is -1
    };
    const std::string complete = IniText::complete().text();
    using namespace std::string_literals;
    const Case cases[] = {
        {"random bytes", tq_test::random_bytes(300000, 11), -1, wrong_count(0)},
        // Lines that are no headers are ignored, whatever they hold.
        {"random bytes behind the sections", complete + tq_test::random_bytes(50000, 12), 1, ""},
        {"zero byte inside a value", IniText::complete().set("[server ip]", "10.0\0.0.1\n"s).text(),
         1, ""},
        {"zero byte before a header",
         IniText::complete().rename("[server ip]", "\0[server ip]"s).text(), -1, wrong_count(9)},
        {"zero byte before the arrow", IniText::complete().set(MONO, "a\0b->c\n\n"s).text(), -1,
         std::string("tq_read_ini(): error reading destination from: ") + MONO},
        {"truncated inside the staging list", complete.substr(0, complete.find("->") + 3), -1,
         std::string("tq_read_ini(): error reading line after: ") + MONO},
        {"one huge line of brackets", std::string(1 << 20, '['), -1, wrong_count(0)},
        {"many sections",
         [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) {
                 s += "[scanner name]\n[server ip]\n";
             }
             return s;
         }(),
         -1, wrong_count(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        write_ini(c.ini);
        EXPECT_EQ(read(0), c.result) << error_msg_;
        if (c.result == -1) {
            EXPECT_EQ(std::string(error_msg_), c.error);
        }
        expect_fields_within_widths();
    }
    EXPECT_STREQ(settings_->scanner_name, "[server ip]");
}

TEST_F(IniReaderTest, SettingsPrintout) {
    write_ini(IniText::complete()
                  .set("[server port]", "65535\n")
                  .set("[pathes to scan]", "D:\\data\n\n")
                  .text());
    tq_file_times times{tq_config_test::DATE_2010, tq_config_test::DATE_2010};
    ASSERT_EQ(tq_set_file_times("upd\\kov.dat", &times), 0);
    testing::internal::CaptureStdout();
    int result = read();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 1) << error_msg_;
    std::string printed;
    std::size_t debug_lines = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("ini_data->", 0) == 0) {
            printed += line + "\n";
        } else if (line.find("modul: copy_new_files()") != std::string::npos) {
            ++debug_lines;
        }
    }
    EXPECT_EQ(debug_lines, 2u);
    EXPECT_EQ(printed, "ini_data->korvex_command: #-all -heur#\n"
                       "ini_data->files_to_copy[i]: #upd\\kov.dat#\n"
                       "ini_data->files_to_copy[i]: #upd\\ravlo.dat#\n"
                       "ini_data->scan_paths[i]: #D:\\data\\#\n"
                       "ini_data->log_path: #logs\\2010.05.06_07.08.09\\#\n"
                       "ini_data->fp_path: #fp\\2010.05.06_07.08.09\\#\n"
                       "ini_data->server_ip: #127.0.0.1#\n"
                       "ini_data->server_port: #-1#\n"
                       "ini_data->korvex_path: #korvex\\#\n"
                       "ini_data->kov_version: #7.10.1.23#\n"
                       "ini_data->compiling_date: #2010-05-06 07:08:09#\n"
                       "ini_data->engine_version: #8.2.4.10#\n");

    // Nothing is printed for a failed read or in engine-copy mode.
    for (int engine_copy : {0, 1}) {
        write_ini(engine_copy ? IniText::complete().text() : std::string());
        testing::internal::CaptureStdout();
        read(0, engine_copy);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("ini_data->"), std::string::npos) << out;
    }
}

} // namespace
