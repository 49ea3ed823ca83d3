// The CSV that `report --csv` and the API give: RFC 4180 quoting, and cells
// from other machines that a spreadsheet would run as formulas kept as text.
#include "controller/csv.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Each case pairs a cell with the exact text csv_cell writes. A cell holding a comma, a double
// quote, LF or CR is wrapped in double quotes, with inner quotes doubled. A cell starting with =,
// +, -, @, tab or CR gets a leading apostrophe so a spreadsheet reads it as text.
TEST(Csv, CellsAreQuotedAndFormulasNeutralised) {
    struct Case {
        std::string cell;
        std::string written;
    };
    const Case cases[] = {
        {"vm-1", "vm-1"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rinside", "\"cr\rinside\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "\"'\rCR\""},
        {"a=b", "a=b"}, // only a leading sign makes a formula
        {"D:\\scan\\x.exe", "D:\\scan\\x.exe"},
        {std::string("bad \xff byte"), "bad \xef\xbf\xbd byte"},
    };
    // Where both rules apply, the apostrophe goes inside the quotes: a leading CR gives a quoted
    // cell starting 'CR, and the HYPERLINK formula is prefixed with its quotes doubled. A byte
    // that is not valid UTF-8, such as 0xff, comes out as U+FFFD.
    for (const Case& c : cases) {
        EXPECT_EQ(tqc::csv_cell(c.cell), c.written) << c.cell;
    }
    // csv_line passes each cell through csv_cell, joins them with commas and ends the record with
    // CRLF.
    EXPECT_EQ(tqc::csv_line({"a", "b,c", "=1"}), "a,\"b,c\",'=1\r\n");
}

TEST(Csv, CampaignTableHasALinePerClient) {
    // One campaign with two clients. The first has a formula in its id and host, a cause with a
    // comma and quotes, and nulls where no scan ran. The second has numbers, finding counts and
    // two collected paths.
    const json campaign = {{"id", 7},
                           {"state", "done"},
                           {"clients",
                            {{{"id", "=cmd|' /C calc'!A0|10.0.0.1"},
                              {"host", "=cmd|' /C calc'!A0"},
                              {"address", "10.0.0.1"},
                              {"outcome", "failed"},
                              {"cause", "scan: error reply - scanner, \"korvex\", missing"},
                              {"kov_version", "7.10.1.23"},
                              {"compiling_date", "2010-05-06 07:08:09"},
                              {"engine_version", "8.2.0.0"},
                              {"outdated", true},
                              {"exit_code", nullptr},
                              {"scan_s", nullptr},
                              {"scan_median_s", 10.0},
                              {"duration_s", 1.25},
                              {"finding_counts", nullptr},
                              {"collected", json::array()}},
                             {{"id", "vm-2|10.0.0.2"},
                              {"host", "vm-2"},
                              {"address", "10.0.0.2"},
                              {"outcome", "completed"},
                              {"cause", ""},
                              {"kov_version", "7.10.1.23"},
                              {"compiling_date", "2010-05-06 07:08:09"},
                              {"engine_version", "8.2.0.0"},
                              {"outdated", false},
                              {"exit_code", 0},
                              {"scan_s", 32.0},
                              {"scan_median_s", 10.0},
                              {"duration_s", 40.0},
                              {"finding_counts", {{"new", 1}, {"known", 2}, {"gone", 0}}},
                              {"collected", {"D:\\a.exe", "D:\\b.exe"}}}}}};
    const std::string text = tqc::campaign_csv(campaign);
    // The campaign id leads each row. Outdated true is written yes and false is empty, and nulls
    // are empty cells. Seconds keep one decimal, so 1.25 gives 1.2. scan_x_median is scan_s over
    // scan_median_s, so 32.0 / 10.0 gives 3.2. The gone count is not written. Collected paths are
    // joined by a newline inside one quoted cell.
    EXPECT_EQ(text, "campaign,client,host,address,outcome,cause,kov_version,compiling_date,"
                    "engine_version,outdated,exit_code,scan_s,scan_x_median,duration_s,new,"
                    "known,collected\r\n"
                    "7,'=cmd|' /C calc'!A0|10.0.0.1,'=cmd|' /C calc'!A0,10.0.0.1,failed,"
                    "\"scan: error reply - scanner, \"\"korvex\"\", missing\",7.10.1.23,"
                    "2010-05-06 07:08:09,8.2.0.0,yes,,,,1.2,,,\r\n"
                    "7,vm-2|10.0.0.2,vm-2,10.0.0.2,completed,,7.10.1.23,2010-05-06 07:08:09,"
                    "8.2.0.0,,0,32.0,3.2,40.0,1,2,\"D:\\a.exe\nD:\\b.exe\"\r\n");
}

} // namespace
