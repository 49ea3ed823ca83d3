// The definitions file as a trigger reads it: the version the client would
// report, or why there is none; a stamp that tells a rewrite; and one of
// its folder that tells any change below it.
#include "controller/automation/definitions_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Tests three functions that a trigger uses on a definitions file. definitions_version returns
// either the version text or an error string. stamp_of returns a FileStamp whose error field is 0
// on success and which compares unequal after a rewrite. folder_stamp_of returns a FolderStamp
// covering everything below a folder, with an entry count, a cut flag when a limit stops it, and a
// problem text. Each test works inside the fixture's temporary folder dir_.
class DefinitionsFile : public tq_test::TempDirTest {};

// The version is the text after the first "Version: " among the first ten lines, without CR, kept
// to 29 characters. Each way of failing has its own error text, and an empty value after the mark
// is an error as well.
TEST_F(DefinitionsFile, VersionAsTheClientReadsIt) {
    const std::string ten_lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
    struct Case {
        const char* what;
        std::string contents;
        std::string version; // empty: an error
        std::string error;
    };
    const Case cases[] = {
        {"fourth line, CR LF", "a\r\nb\r\nc\r\nVersion: 7.10.1.23\r\nbody\r\n", "7.10.1.23", ""},
        {"tenth line, no line end", ten_lines + "x Version: 8.0", "8.0", ""},
        {"the first mark of the line", "Version: 1 Version: 2\n", "1 Version: 2", ""},
        {"29 characters kept", "Version: " + std::string(40, '9') + "\n", std::string(29, '9'), ""},
        {"eleventh line", ten_lines + "10\nVersion: 9.9\n", "",
         "no \"Version: \" in its first 10 lines"},
        {"fewer lines", "header\nno version here\n", "",
         "the file ends before a line with \"Version: \""},
        {"empty file", "", "", "the file ends before a line with \"Version: \""},
        {"without the blank", "Version:7.1\n", "",
         "the file ends before a line with \"Version: \""},
        {"nothing after the mark", "Version: \r\n", "", "nothing after \"Version: \""},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same file, so one case's contents never mix with the next.
        fs::path file = dir_ / "kov.def";
        tq_test::write_file(file, c.contents);
        auto version = tqc::definitions_version(file.string());
        if (c.version.empty()) {
            // The streamed message dereferences version only when the assertion fails, which is
            // when a value was returned.
            ASSERT_FALSE(version) << c.what << ": " << *version;
            EXPECT_EQ(version.error(), c.error) << c.what;
        } else {
            ASSERT_TRUE(version) << c.what << ": " << version.error();
            EXPECT_EQ(*version, c.version) << c.what;
        }
    }
}

// A missing path gives the system's error text and a nonzero stamp error. A folder in the file's
// place fails with a text of its own instead of a system one.
TEST_F(DefinitionsFile, MissingAndUnreadable) {
    auto missing = tqc::definitions_version((dir_ / "none.def").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_NE(tqc::stamp_of((dir_ / "none.def").string()).error, 0);

    fs::create_directories(dir_ / "folder.def");
    auto folder = tqc::definitions_version((dir_ / "folder.def").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "cannot be read");
}

TEST_F(DefinitionsFile, AStampTellsEveryRewrite) {
    fs::path file = dir_ / "kov.def";
    tq_test::write_file(file, "Version: 1\n");
    const tqc::FileStamp first = tqc::stamp_of(file.string());
    EXPECT_EQ(first.error, 0);
    // Stamping the unchanged file again gives an equal stamp, so any difference means a change.
    EXPECT_EQ(tqc::stamp_of(file.string()), first);
    // The same size, the modification time put back: a replaced file is
    // another file (inode) or at least changed later (ctime).
    fs::path next = dir_ / "kov.def.new";
    tq_test::write_file(next, "Version: 2\n");
    // The new file has the same size and gets the old modification time, so only what the rename
    // changes can tell them apart.
    fs::last_write_time(next, fs::last_write_time(file));
    fs::rename(next, file);
    EXPECT_NE(tqc::stamp_of(file.string()), first);
}

TEST_F(DefinitionsFile, AFolderStampTellsEveryChangeBelowIt) {
    const fs::path staging = dir_ / "staging";
    fs::create_directories(staging / "engine");
    tq_test::write_file(staging / "kov.def", "Version: 1\n");
    tq_test::write_file(staging / "engine" / "scan.bin", "engine");
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a new file", [&] { tq_test::write_file(staging / "notes.txt", "x"); }},
        {"a file in a new folder below",
         [&] {
             fs::create_directories(staging / "engine" / "x64");
             tq_test::write_file(staging / "engine" / "x64" / "scan.bin", "engine");
         }},
        {"a file grown", [&] { tq_test::write_file(staging / "notes.txt", "xy"); }},
        {"only the modification time",
         [&] {
             const fs::path file = staging / "engine" / "scan.bin";
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
         }},
        {"replaced by one of the same size and time",
         [&] {
             const fs::path file = staging / "engine" / "scan.bin";
             // "ENGINE" has as many characters as "engine", so the replacement matches the old
             // file's size and time.
             tq_test::write_file(dir_ / "scan.new", "ENGINE");
             fs::last_write_time(dir_ / "scan.new", fs::last_write_time(file));
             fs::rename(dir_ / "scan.new", file);
         }},
        {"a rename", [&] { fs::rename(staging / "notes.txt", staging / "notes.old"); }},
        {"a removal", [&] { fs::remove(staging / "notes.old"); }},
        {"an empty folder", [&] { fs::create_directories(staging / "empty"); }},
    };
    // The starting folder holds kov.def, engine and engine/scan.bin: three entries, with the
    // folder counted.
    tqc::FolderStamp before = tqc::folder_stamp_of(staging.string());
    ASSERT_EQ(before.problem, "");
    EXPECT_EQ(before.entries, 3u);
    // Each change is compared with the stamp taken just before it. Stamping twice with no change
    // in between must agree, so every step checks that a change shows and that the stamp is
    // stable.
    for (const Case& c : cases) {
        c.change();
        const tqc::FolderStamp after = tqc::folder_stamp_of(staging.string());
        EXPECT_EQ(after.problem, "") << c.what;
        EXPECT_NE(after, before) << c.what;
        EXPECT_EQ(tqc::folder_stamp_of(staging.string()), after) << c.what << ", looked at again";
        before = after;
    }
}

TEST_F(DefinitionsFile, AFolderStampIsBounded) {
    const fs::path staging = dir_ / "staging";
    fs::create_directories(staging);
    for (int k = 0; k < 5; ++k) {
        tq_test::write_file(staging / ("file" + std::to_string(k)), "x");
    }
    // A link back up is one entry, not a way round for ever.
    fs::create_directory_symlink(staging, staging / "loop");
    const tqc::FolderStamp all = tqc::folder_stamp_of(staging.string());
    EXPECT_EQ(all.problem, "");
    // Five files and the link make six entries; the link is counted but not entered.
    EXPECT_EQ(all.entries, 6u);
    EXPECT_FALSE(all.cut);
    // A limit of 4 stops after four entries and sets cut.
    const tqc::FolderStamp first = tqc::folder_stamp_of(staging.string(), 4);
    EXPECT_EQ(first.entries, 4u);
    EXPECT_TRUE(first.cut);

    // A missing folder is reported in problem, not through the entry count.
    const tqc::FolderStamp missing = tqc::folder_stamp_of((dir_ / "none").string());
    EXPECT_EQ(missing.problem, "No such file or directory");
}

} // namespace
