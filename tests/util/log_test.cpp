/*
 * Tests the logger's file output, its locking and its console helpers. write_log appends stamped
 * lines to log.txt in the working directory and returns 0, or -1 when it writes nothing. The tests
 * read the file back line by line and match each line against one stamp pattern. print_debug and
 * tq_print are checked by capturing stdout and comparing both the bytes and the counts they
 * return.
 */
#include "test_support.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using tq_test::read_lines;

namespace {

class LogTest : public tq_test::TempDirTest {};

// Matches a date, " - ", a time and " : ", and captures everything after that as the message. The
// digits are not checked as a real date or time.
const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} - \d{2}:\d{2}:\d{2} : (.*)$)");

TEST_F(LogTest, FirstCallCreatesTheFileWithOneStampedLine) {
    // The file must not exist yet, which shows that the first write_log call creates it.
    ASSERT_FALSE(fs::exists("log.txt"));
    EXPECT_EQ(write_log("client: read ini file successfully"), 0);
    auto lines = read_lines("log.txt");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, stamped)) << lines[0];
    EXPECT_EQ(m[1], "client: read ini file successfully");
}

TEST_F(LogTest, LinesAreAppendedAndMessagesKeptUnchanged) {
    // An empty message still gives a full stamped line.
    EXPECT_EQ(write_log(""), 0);
    EXPECT_EQ(write_log("first\nsecond"), 0);
    auto lines = read_lines("log.txt");
    // Three lines: the empty message, then "first\nsecond" split in two by its own newline.
    ASSERT_EQ(lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, stamped));
    EXPECT_EQ(m[1], "");
    EXPECT_EQ(lines[0].size(), 24u); // 21-character stamp, then " : "
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped));
    EXPECT_EQ(m[1], "first");
    EXPECT_EQ(lines[2], "second"); // only the first line of a message is stamped
}

#ifdef _WIN32
TEST_F(LogTest, LineEndsAreWrittenInTextMode) {
    EXPECT_EQ(write_log("x"), 0);
    std::string raw = tq_test::read_file("log.txt");
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
}
#endif

TEST_F(LogTest, TwoThreadsLoggingAtOnceGiveWholeLines) {
    // Two threads write 300 lines each, of 500 'a' and 700 'b'. Any line that mixes the two, or a
    // stamp cut off from its text, fails the match, and the counts show that no line was lost.
    constexpr int per_thread = 300;
    const std::string a(500, 'a');
    const std::string b(700, 'b');
    std::thread ta([&] {
        for (int i = 0; i < per_thread; ++i) {
            write_log(a.c_str());
        }
    });
    std::thread tb([&] {
        for (int i = 0; i < per_thread; ++i) {
            write_log(b.c_str());
        }
    });
    ta.join();
    tb.join();
    auto lines = read_lines("log.txt");
    ASSERT_EQ(lines.size(), 2u * per_thread);
    int count_a = 0;
    int count_b = 0;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << line.substr(0, 60);
        if (m[1] == a) {
            ++count_a;
        } else if (m[1] == b) {
            ++count_b;
        } else {
            FAIL() << "interleaved line: " << line.substr(0, 60);
        }
    }
    EXPECT_EQ(count_a, per_thread);
    EXPECT_EQ(count_b, per_thread);
}

TEST_F(LogTest, UnopenableLogFileGivesMinusOne) {
    // A directory in place of log.txt cannot be opened, also not by root.
    fs::create_directory("log.txt");
    EXPECT_EQ(write_log("lost"), -1);
    // The mutex was released: a later writer is not blocked.
    fs::remove("log.txt");
    EXPECT_EQ(write_log("kept"), 0);
}

TEST_F(LogTest, WithoutTheLogMutexNothingIsWritten) {
    // After shutdown has destroyed it, and before start-up has made it: the
    // zero bytes of static storage, which on Linux would lock.
    ASSERT_EQ(tq_log_mutex_destroy(), 0);
    EXPECT_EQ(write_log("after shutdown"), -1);
    // Overwrites the destroyed mutex with zero bytes, the state its static storage has before
    // creation.
    std::memset(static_cast<void*>(&mut_log), 0, sizeof mut_log);
    EXPECT_EQ(write_log("before start-up"), -1);
    // Neither call created log.txt, so both returned before opening the file.
    EXPECT_FALSE(fs::exists("log.txt"));

    // Creating the mutex again restores logging, and the file then holds only this one line.
    ASSERT_EQ(tq_log_mutex_create(), 0);
    EXPECT_EQ(write_log("after start-up"), 0);
    EXPECT_EQ(read_lines("log.txt").size(), 1u);
}

TEST(PrintDebug, PadsLabelAndValue) {
    struct Case {
        int err;
        const char* label;
        int value;
        const char* module;
        const char* expected;
    };
    // The label is padded to ten characters and the value to three, and longer ones are printed
    // whole. For example, "system()" gets two padding spaces plus the one before "=", and 2
    // becomes "2  ", while "a-very-long-label" and 12345 run past their widths.
    const Case cases[] = {
        {0, "system()", 2, "copy_new_files()",
         "errno: 0\t system()   = 2  \t modul: copy_new_files()\n"},
        {5, "a-very-long-label", 12345, "m", "errno: 5\t a-very-long-label = 12345\t modul: m\n"},
        {-1, "", -1, "", "errno: -1\t            = -1 \t modul: \n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        int n = print_debug(c.err, c.label, c.value, c.module);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        // The returned count equals the number of bytes printed.
        EXPECT_EQ(n, static_cast<int>(out.size()));
    }
}

TEST_F(LogTest, ConsoleLinesArePrintedWholeWhateverTheirLength) {
    // Short lines are formatted on the stack, long ones (a whole message
    // in a debug line) in room of their own: both must arrive unchanged.
    const std::string long_value(5000, 'm');
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"0", "start_tqcmd thread returned with: 0\n"},
        {long_value, "start_tqcmd thread returned with: " + long_value + "\n"},
        {"", "start_tqcmd thread returned with: \n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // The returned count must equal the length of the expected line, in the 5000-character
        // case as well.
        int n = tq_print("start_tqcmd thread returned with: %s\n", c.value.c_str());
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
}

} // namespace
