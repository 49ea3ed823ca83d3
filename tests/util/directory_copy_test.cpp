/*
 * Tests tq_copy_directory, tq_delete_file and is_dot_entry on small trees built with relative
 * paths. The code under test is given backslash-separated paths, while the checks use
 * std::filesystem's forward slashes. tree turns a directory into a set of path=content strings, so
 * a whole tree compares in one expectation. The checks cover the exact result texts left in
 * error_msg, overwriting, read-only files, file times, copies onto or into the source itself and,
 * off Windows, symbolic links.
 */
#include "platform/platform.h"
#include "test_support.h"
#include "util/directory_copy.h"
#include "util/tq_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using tq_test::read_file;
using tq_test::write_file;

namespace {

class DirectoryCopyTest : public tq_test::TempDirTest {
  protected:
    // The functions under test write their success or error text here; it starts zeroed.
    char error_msg[TQ_TEXT_SIZE] = {};
};

// Every regular file below root, as "relative/path=contents".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).generic_string();
        // Directories appear as "name/", so empty ones still count. Files carry their whole
        // content, so a stale or truncated copy shows up as a different string. The root itself is
        // not listed.
        files.insert(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
    }
    return files;
}

TEST_F(DirectoryCopyTest, NestedTreeIntoExistingDestination) {
    fs::create_directories("engine/sub/deeper");
    fs::create_directories("engine/empty");
    write_file("engine/ravlo.dat", "<ENGINESET>");
    write_file("engine/sub/a.bin", "A");
    write_file("engine/sub/deeper/b.bin", "B");
    // The destination already holds the sub-directory and an older file.
    fs::create_directories("dest/sub");
    write_file("dest/sub/a.bin", "old content that is longer");
    write_file("dest/keep.txt", "K");

    // The second pass, with a trailing backslash, copies over the first pass's result. The tree
    // must still match, keep.txt must survive, and the longer old a.bin must be replaced by "A" in
    // full.
    for (const char* source : {"engine", "engine\\"}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(tq_copy_directory(source, "dest", error_msg), 1) << error_msg;
        // Success is reported by this exact text, which names the source as it was given, trailing
        // backslash included.
        EXPECT_EQ(std::string(error_msg),
                  std::string("tq_copy_directory(): successfully deleted directory: ") + source);
        EXPECT_EQ(tree("dest"),
                  (std::set<std::string>{"empty/", "keep.txt=K", "ravlo.dat=<ENGINESET>", "sub/",
                                         "sub/a.bin=A", "sub/deeper/", "sub/deeper/b.bin=B"}));
    }
}

TEST_F(DirectoryCopyTest, ReadOnlyFilesAreCopiedAgainAndAgain) {
    fs::create_directory("src");
    fs::create_directory("dest");
    write_file("src/defs.kov", "v1");
    // Clearing all three write bits makes the source read-only. The check below shows that the
    // copy still comes out writable for its owner.
    fs::permissions("src/defs.kov",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1) << error_msg;
    EXPECT_EQ(read_file("dest/defs.kov"), "v1");
    EXPECT_NE(fs::status("dest/defs.kov").permissions() & fs::perms::owner_write, fs::perms::none);

    // A copy made read-only meanwhile is replaced all the same.
    fs::permissions("src/defs.kov", fs::perms::owner_write, fs::perm_options::add);
    write_file("src/defs.kov", "v2");
    // When the second copy runs, both the source and the previous copy are read-only.
    fs::permissions("src/defs.kov", fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions("dest/defs.kov", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1) << error_msg;
    EXPECT_EQ(read_file("dest/defs.kov"), "v2");
}

TEST_F(DirectoryCopyTest, EveryFileArrivesWholeWithItsTimes) {
    // The walk's one look at each file gives the copy its size and times:
    // sizes around the 8 KiB chunk and files at every depth must come out
    // whole and dated like their sources.
    struct Case {
        const char* path;
        std::size_t size;
    };
    const Case cases[] = {{"src/empty.bin", 0},       {"src/one.bin", 1},
                          {"src/a/chunk.bin", 8192},  {"src/a/less.bin", 8191},
                          {"src/a/b/more.bin", 8193}, {"src/a/b/many.bin", 5 * 8192 + 3},
                          {"src/a/b/c/tiny.bin", 17}};
    fs::create_directories("src/a/b/c");
    fs::create_directory("dest");
    // The modification time starts at 1273129689 and moves 60 s on after each file, so the seven
    // files carry 1273129689 up to 1273129689 + 6 * 60 = 1273130049. A copy stamped with a
    // neighbour's time would therefore fail.
    tq_file_times times{1273129689 - 7200, 1273129689};
    for (const auto& c : cases) {
        write_file(c.path, tq_test::random_bytes(c.size, static_cast<std::uint32_t>(c.size)));
        ASSERT_EQ(tq_set_file_times(c.path, &times), 0);
        times.modification_time += 60; // each file its own time
    }
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1) << error_msg;
    // Replays the same 60 s steps in the same case order to get each file's expected time.
    times.modification_time = 1273129689;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Swaps the "src" prefix for "dest": "src/a/b/more.bin" becomes "dest/a/b/more.bin".
        const std::string copy = "dest" + std::string(c.path).substr(3);
        tq_file_times copied{};
        ASSERT_EQ(tq_stat_times(copy.c_str(), &copied), 0);
        EXPECT_EQ(copied.modification_time, times.modification_time);
        times.modification_time += 60;
        EXPECT_EQ(read_file(copy), read_file(c.path));
    }
}

TEST_F(DirectoryCopyTest, EmptySourceSucceedsAndCreatesNothing) {
    fs::create_directory("src");
    fs::create_directory("dest");
    // A source with no entries still reports the success text and leaves the destination empty.
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1);
    EXPECT_STREQ(error_msg, "tq_copy_directory(): successfully deleted directory: src");
    EXPECT_TRUE(fs::is_empty("dest"));
}

TEST_F(DirectoryCopyTest, MissingSourceIsReportedWithItsPrefix) {
    for (const char* source : {"nothere", "nothere\\"}) {
        EXPECT_EQ(tq_copy_directory(source, ".", error_msg), -1);
        // Both spellings yield the same message, which names the source with one trailing
        // backslash.
        EXPECT_STREQ(error_msg, "tq_copy_directory(nothere\\) path does not exist");
    }
}

TEST_F(DirectoryCopyTest, MissingDestinationFailsAtTheFirstEntry) {
    fs::create_directories("with_dir/sub");
    EXPECT_EQ(tq_copy_directory("with_dir", "nodest", error_msg), -1);
    // The sub-directory is the only entry. Creating it inside a destination that does not exist
    // fails with errno 2, and no file is tried.
    EXPECT_STREQ(error_msg, "tq_copy_directory(): mkdir(nodest\\sub) failed, errno: 2");

    fs::create_directory("with_file");
    write_file("with_file/f.txt", "f");
    EXPECT_EQ(tq_copy_directory("with_file", "nodest", error_msg), -1);
    std::string text(error_msg);
    // Here the first entry is a file, so the failure comes from tq_copy_file. Only the prefix of
    // the text is fixed; the errno value after it is not checked.
    EXPECT_EQ(text.rfind("tq_copy_directory(): tq_copy_file(with_file\\f.txt) failed, errno: ", 0),
              0u)
        << text;
    // The log holds exactly four lines for this destination, matching the four retries copy_file
    // logs before it gives up.
    EXPECT_EQ(tq_test::count_log_lines_containing("cannot open dest file: nodest\\f.txt"), 4u);
}

TEST_F(DirectoryCopyTest, TreeCopiedIntoItselfNeitherLoopsNorDestroys) {
    fs::create_directories("engine/sub");
    write_file("engine/ravlo.dat", "<ENGINESET>");
    write_file("engine/sub/a.bin", "A");
    // A snapshot taken to show later that nothing in the tree was removed or altered.
    const std::set<std::string> original = tree("engine");

    // Onto itself: the first file refuses, nothing is emptied.
    for (const char* destination : {"engine", ".\\engine\\"}) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(tq_copy_directory("engine", destination, error_msg), -1);
        // The error names a file below engine, which shows the refusal came from tq_copy_file on
        // the first file, for both the plain name and the ".\\engine\\" spelling.
        EXPECT_NE(std::string(error_msg).find("tq_copy_file(engine\\"), std::string::npos)
            << error_msg;
        EXPECT_EQ(tree("engine"), original);
    }

    // Into a folder inside the tree: that folder is not copied into itself
    // again and again.
    fs::create_directories("engine/sub/copy");
    // The copy of engine lands inside engine itself. The expected set has no "sub/copy/", so the
    // walk skips the destination folder it is filling.
    ASSERT_EQ(tq_copy_directory("engine", "engine\\sub\\copy", error_msg), 1) << error_msg;
    EXPECT_EQ(tree("engine/sub/copy"),
              (std::set<std::string>{"ravlo.dat=<ENGINESET>", "sub/", "sub/a.bin=A"}));
    // The source files stay as they were.
    EXPECT_EQ(read_file("engine/ravlo.dat"), "<ENGINESET>");
    EXPECT_EQ(read_file("engine/sub/a.bin"), "A");
}

#ifndef _WIN32
TEST_F(DirectoryCopyTest, DirectoryLinksAreNotFollowed) {
    fs::create_directories("src/real");
    write_file("src/real/r.txt", "r");
    // A followed link would lead the walk from src/real back to src without end. The expected tree
    // has no "real/loop" at all, so the link is skipped, not copied as a link.
    fs::create_directory_symlink("..", "src/real/loop"); // leads back into the tree
    fs::create_directory("dest");
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1) << error_msg;
    EXPECT_EQ(tree("dest"), (std::set<std::string>{"real/", "real/r.txt=r"}));
}

TEST_F(DirectoryCopyTest, FileLinkIsCopiedAsTheFileItLeadsTo) {
    // The copy takes content and times of the file the link leads to, not
    // the link's own.
    fs::create_directory("src");
    fs::create_directory("dest");
    const std::string content = tq_test::random_bytes(20000, 3);
    write_file("target.bin", content);
    const tq_file_times old{1273129689, 1273129689};
    ASSERT_EQ(tq_set_file_times("target.bin", &old), 0);
    // The link target is relative to src, so it resolves to target.bin in the working directory.
    fs::create_symlink("../target.bin", "src/link.bin");
    ASSERT_EQ(tq_copy_directory("src", "dest", error_msg), 1) << error_msg;
    // The destination is a regular file, not a copy of the link.
    EXPECT_FALSE(fs::is_symlink("dest/link.bin"));
    EXPECT_EQ(read_file("dest/link.bin"), content);
    tq_file_times copied{};
    ASSERT_EQ(tq_stat_times("dest/link.bin", &copied), 0);
    EXPECT_EQ(copied.modification_time, old.modification_time);
}
#endif

TEST_F(DirectoryCopyTest, DeleteFile) {
    write_file("old.kov", "x");
    EXPECT_EQ(tq_delete_file("old.kov", error_msg), 1);
    EXPECT_FALSE(fs::exists("old.kov"));
    // The system's code for a missing file is 2 on both systems.
    EXPECT_EQ(tq_delete_file("old.kov", error_msg), -1);
    EXPECT_STREQ(error_msg, "tq_delete_file(): DeleteFile(old.kov) failed, errno:2");
    // An empty name also gives -1; its message is not checked.
    EXPECT_EQ(tq_delete_file("", error_msg), -1);
}

// is_dot_entry answers 1 only for the two exact names. It answers 0 for everything else, including
// the empty string and names that merely start or end with a dot.
TEST(IsDotEntry, OnlyExactlyDotAndDotDot) {
    const std::pair<const char*, int> cases[] = {{".", 1},       {"..", 1}, {"...", 0},
                                                 {".hidden", 0}, {"", 0},   {"a.", 0}};
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_dot_entry(name), expected) << '"' << name << '"';
    }
}

} // namespace
