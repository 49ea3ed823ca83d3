#include "platform/platform.h"
#include "test_support.h"
#include "util/file_copy.h"
#include "util/tq_format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tq_test::count_log_lines_containing;
using tq_test::random_bytes;
using tq_test::read_file;
using tq_test::write_file;

namespace {

class CopyFileTest : public tq_test::TempDirTest {
  protected:
    char error_msg[TQ_TEXT_SIZE] = {};
};

// 2010-05-06 07:08:09 UTC and a different access time.
constexpr tq_file_times old_times{1273129689 - 3600, 1273129689};

void set_old_times(const char* path) {
    ASSERT_EQ(tq_set_file_times(path, &old_times), 0);
}

TEST_F(CopyFileTest, PlainModeCopiesContentAndKeepsTimes) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Empty, one byte, one byte either side of a chunk and exactly one,
    // several chunks: reading stops at the size the source has.
    const Case cases[] = {{"empty", 0},        {"one_byte", 1},          {"chunk_less_one", 8191},
                          {"one_chunk", 8192}, {"chunk_more_one", 8193}, {"chunks", 3 * 8192 + 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = std::string(c.name) + ".src";
        std::string dest = std::string(c.name) + ".dst";
        std::string content = random_bytes(c.size, 7);
        write_file(source, content);
        set_old_times(source.c_str());
        std::strcpy(error_msg, "untouched");
        ASSERT_EQ(copy_file(source.c_str(), dest.c_str(), TQ_COPY_PLAIN, error_msg), 1);
        EXPECT_STREQ(error_msg, "untouched");
        tq_file_times times{}; // before reading it, which may touch the access time
        ASSERT_EQ(tq_stat_times(dest.c_str(), &times), 0);
        EXPECT_EQ(times.modification_time, old_times.modification_time);
#ifndef _WIN32
        // Wine stamps the access time when the source is opened, before the
        // copy reads the source's status; Windows and POSIX do not.
        EXPECT_EQ(times.access_time, old_times.access_time);
#endif
        EXPECT_EQ(read_file(dest), content);
    }
}

TEST_F(CopyFileTest, PlainModeOverwritesALongerFileCompletely) {
    write_file("new.txt", "short");
    write_file("old.txt", std::string(20000, 'x'));
    ASSERT_EQ(copy_file("new.txt", "old.txt", TQ_COPY_PLAIN, error_msg), 1);
    EXPECT_EQ(read_file("old.txt"), "short");
}

TEST_F(CopyFileTest, IntoDirectoryModeKeepsTheBaseName) {
    fs::create_directories("src/deep");
    fs::create_directory("target");
    write_file("src/deep/file.bin", "abc");
    write_file("loose.bin", "xyz");
    struct Case {
        const char* source;
        const char* destination;
        const char* expected;
        const char* content;
    };
    const Case cases[] = {
        {"src\\deep\\file.bin", "target", "target/file.bin", "abc"},
        {"src\\deep\\file.bin", "target\\", "target/file.bin", "abc"},
        // A source without a backslash is its own base name.
        {"loose.bin", "target", "target/loose.bin", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        fs::remove(c.expected);
        ASSERT_EQ(copy_file(c.source, c.destination, TQ_COPY_INTO_DIRECTORY, error_msg), 1)
            << error_msg;
        EXPECT_EQ(read_file(c.expected), c.content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("target"), fs::directory_iterator{}), 2);
}

TEST_F(CopyFileTest, MissingSourceIsTriedFiveTimesAndCreatesNothing) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(copy_file("missing.txt", "out.txt", TQ_COPY_PLAIN, error_msg), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(error_msg, "copy_file(): cannot open source file: missing.txt, errno: 2");
    EXPECT_EQ(count_log_lines_containing(
                  "copy_file(): cannot open source file: missing.txt, errno: 2, trying again"),
              4u);
    EXPECT_GE(waited, std::chrono::milliseconds(1900)); // four pauses of 500 ms
    EXPECT_FALSE(fs::exists("out.txt"));
}

TEST_F(CopyFileTest, SourceAppearingAtTheThirdAttemptIsCopied) {
    // Create the source as soon as the second failed attempt is logged; the
    // copy waits 500 ms before its third attempt.
    std::atomic<bool> done{false};
    std::thread creator([&] {
        for (int i = 0; i < 1000 && !done; ++i) {
            if (count_log_lines_containing("trying again") >= 2) {
                write_file("late.txt", "arrived");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int result = copy_file("late.txt", "out.txt", TQ_COPY_PLAIN, error_msg);
    done = true;
    creator.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(read_file("out.txt"), "arrived");
    EXPECT_EQ(count_log_lines_containing("trying again"), 2u);
    // The text of the last failed attempt stays behind although the copy succeeded.
    EXPECT_STREQ(error_msg,
                 "copy_file(): cannot open source file: late.txt, errno: 2, trying again");
}

TEST_F(CopyFileTest, MissingDestinationDirectoryFailsAfterRetries) {
    write_file("a.txt", "a");
    EXPECT_EQ(copy_file("a.txt", "nodir\\a.txt", TQ_COPY_PLAIN, error_msg), -1);
    EXPECT_STREQ(error_msg, "copy_file(): cannot open dest file: nodir\\a.txt, errno: 2");
    EXPECT_EQ(
        count_log_lines_containing("cannot open dest file: nodir\\a.txt, errno: 2, trying again"),
        4u);
    // The source was closed again: it can be removed.
    std::error_code ec;
    EXPECT_TRUE(fs::remove("a.txt", ec)) << ec.message();
}

TEST_F(CopyFileTest, UnreadableSourceIsNotReportedAsCopied) {
    // A directory opened as a file: the copy must fail, not leave an empty
    // file that passes for a complete copy.
    fs::create_directory("adir");
    EXPECT_EQ(copy_file("adir", "out.txt", TQ_COPY_PLAIN, error_msg), -1);
#ifdef _WIN32
    EXPECT_STREQ(error_msg, "copy_file(): cannot open source file: adir, errno: 13");
#else
    EXPECT_STREQ(error_msg, "error while reading file: adir, errno: 21");
#endif
}

#ifndef _WIN32
TEST_F(CopyFileTest, SourceReportingNoSizeIsReadToItsEnd) {
    // Files of the proc file system report a size of 0 and yet have content:
    // a size of 0 is no known end.
    ASSERT_EQ(copy_file("/proc/self/status", "status.txt", TQ_COPY_PLAIN, error_msg), 1)
        << error_msg;
    EXPECT_NE(read_file("status.txt").find("Name:"), std::string::npos);
}
#endif

TEST_F(CopyFileTest, CopyOntoItselfIsRefusedAndLeavesTheFileAlone) {
    fs::create_directory("dir");
    const std::string content = random_bytes(20000, 11);
    write_file("dir/defs.kov", content);
    struct Case {
        const char* name;
        const char* source;
        const char* destination;
        int mode;
        const char* named; // the destination as the refusal names it
    };
    std::vector<Case> cases = {
        {"same text", "dir\\defs.kov", "dir\\defs.kov", TQ_COPY_PLAIN, "dir\\defs.kov"},
        {"another spelling", "dir\\defs.kov", ".\\dir\\.\\defs.kov", TQ_COPY_PLAIN,
         ".\\dir\\.\\defs.kov"},
        {"into its own directory", "dir\\defs.kov", "dir", TQ_COPY_INTO_DIRECTORY, "dir\\defs.kov"},
    };
    std::error_code ec;
    fs::create_hard_link("dir/defs.kov", "dir/other_name.kov", ec);
    if (!ec) {
        cases.push_back({"another name of the same file", "dir\\other_name.kov", "dir\\defs.kov",
                         TQ_COPY_PLAIN, "dir\\defs.kov"});
    } else {
        ADD_FAILURE() << "no hard link: " << ec.message();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy_file(c.source, c.destination, c.mode, error_msg), -1);
        EXPECT_EQ(std::string(error_msg),
                  std::string("copy_file(): source and destination are the same file: ") + c.named);
        EXPECT_EQ(read_file("dir/defs.kov"), content);
    }
    EXPECT_EQ(count_log_lines_containing("trying again"), 0u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator("dir")) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"defs.kov", "other_name.kov"}));
}

// Names in the working directory, apart from the log.
std::set<std::string> files_here() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) {
        if (e.path().filename() != "log.txt") {
            names.insert(e.path().filename().string());
        }
    }
    return names;
}

TEST_F(CopyFileTest, DestinationThatCannotBeReplacedStaysAsItWas) {
    // A directory where the file should go fails for every user.
    write_file("new.kov", "new");
    fs::create_directories("defs.kov/inner");
    EXPECT_EQ(copy_file("new.kov", "defs.kov", TQ_COPY_PLAIN, error_msg), -1);
    std::string text(error_msg);
    EXPECT_EQ(text.rfind("copy_file(): cannot replace dest file: defs.kov, errno: ", 0), 0u)
        << text;
    EXPECT_EQ(count_log_lines_containing("cannot replace dest file: defs.kov, errno: "), 4u);
    EXPECT_TRUE(fs::is_directory("defs.kov/inner"));
    EXPECT_EQ(files_here(), (std::set<std::string>{"new.kov", "defs.kov"}));
}

#ifndef _WIN32
TEST_F(CopyFileTest, CopyFailingHalfWayLeavesTheOldFileInPlace) {
    const std::string big = random_bytes(200000, 5);
    write_file("new.kov", big);
    struct Case {
        const char* name;
        bool installed; // a destination file exists before the copy
    };
    for (const Case& c : {Case{"replacing", true}, Case{"new file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove("defs.kov");
        if (c.installed) {
            write_file("defs.kov", "Version: 1 (the good one)\n");
        }
        int result = 0;
        {
            tq_test::FileSizeLimit full(65536);
            result = copy_file("new.kov", "defs.kov", TQ_COPY_PLAIN, error_msg);
        }
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(error_msg, "error while copying file: new.kov, errno: 27"); // EFBIG
        if (c.installed) {
            EXPECT_EQ(read_file("defs.kov"), "Version: 1 (the good one)\n");
            EXPECT_EQ(files_here(), (std::set<std::string>{"new.kov", "defs.kov"}));
        } else {
            EXPECT_EQ(files_here(), (std::set<std::string>{"new.kov"}));
        }
    }
    // Without the limit the same copy goes through.
    ASSERT_EQ(copy_file("new.kov", "defs.kov", TQ_COPY_PLAIN, error_msg), 1) << error_msg;
    EXPECT_EQ(read_file("defs.kov"), big);
    EXPECT_EQ(files_here(), (std::set<std::string>{"new.kov", "defs.kov"}));
}
#endif

TEST_F(CopyFileTest, OverlongDestinationPathIsRefused) {
    write_file("a.txt", "a");
    std::string dir(8190, 'd');
    EXPECT_EQ(copy_file("a.txt", dir.c_str(), TQ_COPY_INTO_DIRECTORY, error_msg), -1);
    std::string expected =
        "copy_file(): destination path too long (8192 characters or more): " + dir + "\\a.txt";
    EXPECT_EQ(std::string(error_msg), expected.substr(0, TQ_TEXT_MAX));
    EXPECT_EQ(tq_test::count_log_lines_containing("trying again"), 0u);
}

} // namespace
