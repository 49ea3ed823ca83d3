// Staging copy, discovery of the definitions date and version and of the
// engine version, the date folder, and engine-copy mode.
#include "config/config_reader.h"
#include "config_test_support.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tq_config_test::ConfigTest;
using tq_config_test::DATE_2010;
using tq_config_test::IniText;
using tq_config_test::MONO;
using tq_test::count_log_lines_containing;
using tq_test::read_file;
using tq_test::write_file;

namespace {

// Tests how reading the configuration stages files, discovers the definitions date and version and
// the engine version, builds the date folder, and copies an engine folder when asked. Three
// fixtures share ConfigTest's settings record, error buffer and ini writer. StagingTest fills pair
// arrays by hand and calls copy_new_files. DiscoveryTest writes upd\kov.dat and, when given,
// upd\ravlo.dat, then stages both through the MONO list before read(). EngineCopyTest prepares a
// caller's engine folder and reads with read(x, 1). Presets such as "old", "none" or "8.0", put
// into fields before a read, show whether that read wrote them.
class StagingTest : public ConfigTest {};

// With no pair filled in, copy_new_files returns 0, prints nothing and leaves the error text
// empty.
TEST_F(StagingTest, EmptyListCopiesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(copy_new_files(settings_.get(), error_msg_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(error_msg_, "");

    // Discovery then works on the empty first destination of a fresh record.
    write_ini(IniText::complete().set(MONO, "\n").text());
    // A MONO list made only of its ending blank line stages nothing, so no definitions copy exists
    // to take a date from. read() returns 0, sets the date error and leaves compiling_date empty.
    EXPECT_EQ(read(), 0);
    EXPECT_STREQ(error_msg_, "tq_read_ini(): read compiling date failed");
    EXPECT_STREQ(settings_->compiling_date, "");
}

// Both lists that stage upd\ravlo.dat return 2, including the one that only has the name inside
// ravlo.dat.bak. The list without it returns 0. Every listed pair must arrive byte for byte, and
// one line is printed per pair.
TEST_F(StagingTest, EveryPairIsCopiedAndRavloMarksTheResult) {
    struct Pair {
        const char* source;
        const char* destination;
    };
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        int result;
    };
    const Case cases[] = {
        {"no engine-set file",
         {{"upd\\kov.dat", "inst\\a.dat"}, {"inc\\kov.dat", "inst\\b.dat"}},
         0},
        {"engine-set file staged",
         {{"upd\\kov.dat", "inst\\a.dat"}, {"upd\\ravlo.dat", "inst\\r.dat"}},
         2},
        {"name inside a longer path", {{"upd\\ravlo.dat", "inst\\ravlo.dat.bak"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty inst folder and a fresh settings record, so no copy or
        // pair from the previous case is counted.
        fs::remove_all("inst");
        fs::create_directory("inst");
        fresh_settings();
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            std::strcpy(settings_->files_to_copy[i], c.pairs[i].source);
            std::strcpy(settings_->copy_destinations[i], c.pairs[i].destination);
        }
        // Left over behind the end mark: never copied.
        std::strcpy(settings_->files_to_copy[c.pairs.size() + 1], "upd\\kov.dat");
        std::strcpy(settings_->copy_destinations[c.pairs.size() + 1], "inst\\leftover.dat");
        testing::internal::CaptureStdout();
        EXPECT_EQ(copy_new_files(settings_.get(), error_msg_), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        for (const auto& pair : c.pairs) {
            std::string source = pair.source, dest = pair.destination;
            // copy_new_files takes backslash paths, while the test reads the same files through
            // std::filesystem with forward slashes. For example, inst\a.dat becomes inst/a.dat.
            std::replace(source.begin(), source.end(), '\\', '/');
            std::replace(dest.begin(), dest.end(), '\\', '/');
            EXPECT_EQ(read_file(dest), read_file(source)) << dest;
        }
        // Had the copy walked past the empty slot, the leftover pair would have created this file.
        EXPECT_FALSE(fs::exists("inst/leftover.dat"));
        std::size_t lines = 0;
        // Each copied pair prints one line holding this text, so two pairs must give exactly two
        // matches. Searching again from p + 1 counts each occurrence once.
        for (std::size_t p = out.find("modul: copy_new_files()"); p != std::string::npos;
             p = out.find("modul: copy_new_files()", p + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, c.pairs.size());
    }
}

// A missing source makes the whole call return -1 with the copy error text, yet the pairs before
// and after it are still copied.
TEST_F(StagingTest, OneFailedCopyDoesNotStopTheList) {
    std::strcpy(settings_->files_to_copy[0], "upd\\kov.dat");
    std::strcpy(settings_->copy_destinations[0], "inst\\one.dat");
    std::strcpy(settings_->files_to_copy[1], "upd\\missing.dat");
    std::strcpy(settings_->copy_destinations[1], "inst\\two.dat");
    std::strcpy(settings_->files_to_copy[2], "upd\\ravlo.dat");
    std::strcpy(settings_->copy_destinations[2], "inst\\three.dat");
    EXPECT_EQ(copy_new_files(settings_.get(), error_msg_), -1);
    EXPECT_STREQ(error_msg_, "copy_new_files(): tq_copy_file(): returned an error");
    EXPECT_TRUE(fs::exists("inst/one.dat"));
    EXPECT_FALSE(fs::exists("inst/two.dat"));
    EXPECT_EQ(read_file("inst/three.dat"), read_file("upd/ravlo.dat"));
    // copy_file's own final text is logged for the failed pair (besides the
    // retries that copy_file logs itself).
    const std::string final_text =
        "copy_file(): cannot open source file: upd\\missing.dat, errno: 2";
    std::size_t final_lines = 0;
    for (const auto& line : tq_test::read_lines("log.txt")) {
        // Only lines that end in exactly the final text count, so retry lines with other trailing
        // text are left out. The size check comes first because compare throws std::out_of_range
        // when its start position lies beyond a shorter line.
        if (line.size() >= final_text.size() &&
            line.compare(line.size() - final_text.size(), final_text.size(), final_text) == 0) {
            ++final_lines;
        }
    }
    EXPECT_EQ(final_lines, 1u);
}

// All TQ_MAX_PAIRS slots are filled, so no empty end mark exists and the copy has to stop at the
// array's bound.
TEST_F(StagingTest, SeventyPairsWithoutEndMark) {
    write_file("upd/small.dat", "x");
    for (std::size_t i = 0; i < TQ_MAX_PAIRS; ++i) {
        std::strcpy(settings_->files_to_copy[i], "upd\\small.dat");
        // snprintf is bounded by TQ_PATH_SIZE, so the generated name cannot run past the field.
        // Pair i goes to inst\i.dat.
        std::snprintf(settings_->copy_destinations[i], TQ_PATH_SIZE, "inst\\%zu.dat", i);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(copy_new_files(settings_.get(), error_msg_), 0);
    // The capture is ended to give standard output back; its text is not checked here.
    testing::internal::GetCapturedStdout();
    // The last of the test name's seventy pairs must have been copied. The count below shows that
    // no other file appeared in inst.
    EXPECT_TRUE(fs::exists("inst/69.dat"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("inst")) {
        ++files;
    }
    EXPECT_EQ(files, TQ_MAX_PAIRS);
}

// Staging runs inside read(). A missing source makes read() return -1 with the copy error, and the
// success line is never logged.
TEST_F(StagingTest, FailedStagingFailsTheRead) {
    write_ini(IniText::complete().set(MONO, "upd\\missing.dat->inst\\kov.dat\n\n").text());
    EXPECT_EQ(read(), -1);
    EXPECT_STREQ(error_msg_, "copy_new_files(): tq_copy_file(): returned an error");
    EXPECT_EQ(count_log_lines_containing("tq_read_ini(): copied the new files successfully"), 0u);
}

// Each read goes through the MONO list, so the definitions copy lands at inst\kov.dat and, when
// given, the engine-set copy lands beside it at inst\ravlo.dat.
class DiscoveryTest : public ConfigTest {
  protected:
    // Reads the complete file after writing the definitions file that the
    // staging list brings to inst\kov.dat, and the engine-set file (none
    // when engine_set is null).
    int read_with(const std::string& kov, const char* engine_set) {
        write_file("upd/kov.dat", kov);
        if (engine_set != nullptr) {
            write_file("upd/ravlo.dat", engine_set);
        } else {
            // Without engine-set text, the upd copy is removed, so no file written by an earlier
            // call remains there.
            fs::remove("upd/ravlo.dat");
        }
        std::string list = "upd\\kov.dat->inst\\kov.dat\n";
        if (engine_set != nullptr) {
            list += "upd\\ravlo.dat->inst\\ravlo.dat\n";
        }
        // The extra blank line ends the list; each entry is one source->destination line.
        write_ini(IniText::complete().set(MONO, list + "\n").text());
        return read();
    }
};

// The version is taken from the first line, among the first ten, that holds "Version: " with its
// blank. The text after the first such mark, up to the line end and without CR, is kept to 29
// characters. A failure returns 0 and leaves kov_version as it was.
TEST_F(DiscoveryTest, DefinitionsVersion) {
    const std::string v40 = "1234567890123456789012345678901234567890";
    struct Case {
        const char* name;
        std::string kov;
        int result;
        const char* version; // expected kov_version
        const char* error;   // expected error_msg when the result is not 1
    };
    const std::string unable =
        "tq_read_ini(): unable to find: Version:  in kov to read kov version";
    auto lines = [](int n) {
        std::string s;
        for (int i = 1; i <= n; ++i) {
            s += "line " + std::to_string(i) + "\n";
        }
        return s;
    };
    const Case cases[] = {
        {"fourth line with CR LF", "a\r\nb\r\nc\r\nVersion: 7.10.1.23\r\nrest\r\n", 1, "7.10.1.23",
         nullptr},
        {"40 characters cut to 29", "Version: " + v40 + "\n", 1, "12345678901234567890123456789",
         nullptr},
        {"text before the mark, last line without end", "KOV Version: 8.0", 1, "8.0", nullptr},
        {"first mark of the line wins", "Version: 1 Version: 2\n", 1, "1 Version: 2", nullptr},
        {"without the blank it is no mark", "Version:7\nVersion: 8\n", 1, "8", nullptr},
        {"tenth line", lines(9) + "Version: 10.0\n", 1, "10.0", nullptr},
        {"only on the eleventh line", lines(10) + "Version: 11.0\n", 0, "old", unable.c_str()},
        {"fewer lines than needed", lines(3), 0, "old", "tq_read_ini(): read kov version error"},
        {"empty definitions file", "", 0, "old", "tq_read_ini(): read kov version error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        // "old" must survive every failure. "none" stays only when engine discovery never ran.
        std::strcpy(settings_->kov_version, "old");
        std::strcpy(settings_->engine_version, "none");
        EXPECT_EQ(read_with(c.kov, nullptr), c.result) << error_msg_;
        EXPECT_STREQ(settings_->kov_version, c.version);
        // The date is read before the version.
        EXPECT_NE(settings_->compiling_date[0], '\0');
        if (c.result == 1) {
            // No engine-set file is staged here, so a successful read falls back to "ZI7", as
            // MissingEngineSetFile also shows.
            EXPECT_STREQ(settings_->engine_version, "ZI7");
        } else {
            EXPECT_STREQ(error_msg_, c.error);
            // Engine discovery comes after the version, so a version failure leaves "none" in
            // place.
            EXPECT_STREQ(settings_->engine_version, "none");
            EXPECT_STREQ(settings_->log_path, "logs\\"); // no date folder
        }
        expect_fields_within_widths();
    }
}

// Only lines after an <ENGINESET> line are searched, and VERSION= may stand anywhere in such a
// line. The value is the run of digits and dots right after the mark, cut to 29 characters. A
// later block with a version replaces the earlier value. With no block, or a block on the last
// line, "old" stays.
TEST_F(DiscoveryTest, EngineVersion) {
    struct Case {
        const char* name;
        const char* engine_set;
        const char* version;
    };
    const Case cases[] = {
        {"one block", "<ENGINESET>\nNAME=velk\nVERSION=8.2.4.10\n", "8.2.4.10"},
        {"words after the number", "<ENGINESET>\nVERSION=8.2.4.10 (beta)\n", "8.2.4.10"},
        {"CR LF", "<ENGINESET>\r\nVERSION=8.2.4.10\r\n", "8.2.4.10"},
        {"nothing after the mark", "<ENGINESET>\nVERSION=\n", ""},
        {"no digit at all", "<ENGINESET>\nVERSION=beta\n", ""},
        {"two blocks, the later wins", "<ENGINESET>\nVERSION=8.1\n<ENGINESET>\nVERSION=8.2\n",
         "8.2"},
        {"a later block without version keeps the earlier one",
         "<ENGINESET>\nVERSION=8.1\n<ENGINESET>\nNAME=x\n", "8.1"},
        {"version before the first block is ignored", "VERSION=9.9\n<ENGINESET>\nVERSION=8.1\n",
         "8.1"},
        {"the block's own line is not searched", "<ENGINESET> VERSION=1.0\nVERSION=2.0\n", "2.0"},
        {"mark anywhere in the line", "  <ENGINESET>  \n  engine VERSION=3.1.4;\n", "3.1.4"},
        {"no block keeps the old value", "VERSION=9.9\n", "old"},
        {"block as the last line keeps the old value", "VERSION=9.9\n<ENGINESET>", "old"},
        {"29 characters at most", "<ENGINESET>\nVERSION=1234567890.1234567890.1234567890\n",
         "1234567890.1234567890.1234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_settings();
        std::strcpy(settings_->engine_version, "old");
        // A version on the first line of the definitions file lets every read reach engine
        // discovery. Each case returns 1, even when no engine version is found.
        EXPECT_EQ(read_with("Version: 7\n", c.engine_set), 1) << error_msg_;
        EXPECT_STREQ(settings_->engine_version, c.version);
        expect_fields_within_widths();
    }
}

TEST_F(DiscoveryTest, MissingEngineSetFile) {
    // Not staged: an installation from before engine-set files.
    std::strcpy(error_msg_, "");
    // With the engine-set file not staged, the read still returns 1 and falls back to "ZI7". The
    // hinting message goes both into error_msg and, once, into the log.
    EXPECT_EQ(read_with("Version: 7\n", nullptr), 1);
    EXPECT_STREQ(settings_->engine_version, "ZI7");
    const char* old_text = "tq_read_ini(): fopen(inst\\ravlo.dat) failed (old ZI7?), errno: 2";
    EXPECT_STREQ(error_msg_, old_text);
    EXPECT_EQ(count_log_lines_containing(old_text), 1u);

    // Staged, yet not beside the definitions file.
    write_fixture_files();
    // inst is emptied, so no inst\ravlo.dat remains from the first read while the staged copy goes
    // to elsewhere\.
    fs::remove_all("inst");
    fs::create_directories("inst");
    fs::create_directories("elsewhere");
    write_ini(
        IniText::complete()
            .set(MONO, "upd\\kov.dat->inst\\kov.dat\nupd\\ravlo.dat->elsewhere\\ravlo.dat\n\n")
            .text());
    // The engine-set file was staged, but not into the definitions folder. The result is still 1,
    // but engine_version becomes "error" and the message lacks the ZI7 hint.
    EXPECT_EQ(read(), 1);
    EXPECT_STREQ(settings_->engine_version, "error");
    const char* error_text = "tq_read_ini(): fopen(inst\\ravlo.dat) failed, errno: 2";
    EXPECT_STREQ(error_msg_, error_text);
    EXPECT_EQ(count_log_lines_containing(error_text), 1u);
}

// compiling_date follows the times set on the definitions source before staging. Its text becomes
// a folder name, with dashes and colons turned to dots and the blank to an underscore. For
// example, "2010-05-06 07:08:09" gives 2010.05.06_07.08.09\, which is appended to both log_path
// and fp_path.
TEST_F(DiscoveryTest, DateFolder) {
    tq_file_times times{DATE_2010 - 100, DATE_2010};
    ASSERT_EQ(tq_set_file_times("upd\\kov.dat", &times), 0);
    write_ini(IniText::complete().set("[save logfile to]", "D:\\logs\\\n").text());
    ASSERT_EQ(read(), 1) << error_msg_;
    EXPECT_STREQ(settings_->compiling_date, "2010-05-06 07:08:09");
    EXPECT_STREQ(settings_->log_path, "D:\\logs\\2010.05.06_07.08.09\\");
    EXPECT_STREQ(settings_->fp_path, "fp\\2010.05.06_07.08.09\\");
    EXPECT_FALSE(fs::exists("D:/logs")); // no directory is created
    EXPECT_EQ(count_log_lines_containing("tq_read_ini(): copied the new files successfully"), 1u);

    // A second read starts from the file's paths again.
    ASSERT_EQ(read(), 1) << error_msg_;
    // The second read rebuilds from the ini's path, so the folder is not appended twice.
    EXPECT_STREQ(settings_->log_path, "D:\\logs\\2010.05.06_07.08.09\\");

    // Near the end of the field the date folder is cut.
    write_ini(IniText::complete().set("[save logfile to]", std::string(4085, 'l') + "\n").text());
    ASSERT_EQ(read(), 1) << error_msg_;
    // The ini value gets a backslash, then as much of the folder as fits: 4085 + 1 + 9 = 4095
    // characters kept.
    EXPECT_EQ(std::string(settings_->log_path), std::string(4085, 'l') + "\\2010.05.0");
    expect_fields_within_widths();
}

// A definitions destination without a backslash leaves no folder in which to look for the
// engine-set file. read() then returns 2 with this message, not -1.
TEST_F(DiscoveryTest, DefinitionsPathWithoutSeparator) {
    write_ini(
        IniText::complete().set(MONO, "upd\\kov.dat->kov.dat\nupd\\ravlo.dat->x.dat\n\n").text());
    EXPECT_EQ(read(), 2);
    EXPECT_STREQ(error_msg_, "tq_read_ini(): no separator in dest path");
    // The steps before it took effect.
    EXPECT_STREQ(settings_->kov_version, "7.10.1.23");
    // The date folder, whose year begins with 20 here, was already appended.
    EXPECT_NE(std::string(settings_->log_path).find("logs\\20"), std::string::npos);
}

// Sets up a caller's engine folder holding ravlo.dat and sub/velk.bin, with velk_engine_path
// naming it. kov_version and compiling_date get presets that only a normal read would replace.
class EngineCopyTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        fs::create_directories("caller/engine/sub");
        write_file("caller/engine/ravlo.dat", "<ENGINESET>\nVERSION=9.1.0.7\n");
        write_file("caller/engine/sub/velk.bin", "engine");
        std::strcpy(settings_->velk_engine_path, "caller\\engine\\");
        std::strcpy(settings_->kov_version, "7.0");
        std::strcpy(settings_->compiling_date, "2009-01-02 03:04:05");
    }
};

// read(0, 1) copies the caller's engine folder into inst, the folder of the MONO list's
// definitions destination. It reads the engine version from the copied ravlo.dat and leaves the
// ini's own engine path unused.
TEST_F(EngineCopyTest, KeepsTheCallersEngineFolder) {
    write_ini(IniText::complete().text()); // "[path velk engine]" names engine\ .
    testing::internal::CaptureStdout();
    int result = read(0, 1);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 1) << error_msg_;
    EXPECT_STREQ(settings_->velk_engine_path, "caller\\engine\\");
    EXPECT_STREQ(settings_->engine_version, "9.1.0.7");
    EXPECT_EQ(read_file("inst/sub/velk.bin"), "engine");
    // No staging, no definitions discovery, no date folder, no printout.
    EXPECT_FALSE(fs::exists("inst/kov.dat"));
    EXPECT_STREQ(settings_->kov_version, "7.0");
    EXPECT_STREQ(settings_->compiling_date, "2009-01-02 03:04:05");
    EXPECT_STREQ(settings_->log_path, "logs\\");
    EXPECT_STREQ(settings_->fp_path, "fp\\");
    EXPECT_EQ(out, "");
}

// With 1 as the first argument, the IKOV list decides the target, so the engine files land in
// inc_target beside its definitions destination.
TEST_F(EngineCopyTest, ListModeChoosesTheTarget) {
    fs::create_directories("inc_target");
    write_ini(IniText::complete()
                  .set(tq_config_test::IKOV, "inc\\kov.dat->inc_target\\kov.dat\n\n")
                  .text());
    ASSERT_EQ(read(1, 1), 1) << error_msg_;
    EXPECT_TRUE(fs::exists("inc_target/ravlo.dat"));
}

// A "[velk engine path]" key replaces the caller's folder. The version then comes from that
// folder's engine-set file instead of the caller's 9.1.0.7.
TEST_F(EngineCopyTest, VelkEnginePathKeyOverridesTheCaller) {
    write_ini(IniText::complete()
                  .remove("[path velk engine]")
                  .add("[velk engine path]", "engine\n")
                  .text());
    ASSERT_EQ(read(0, 1), 1) << error_msg_;
    EXPECT_STREQ(settings_->velk_engine_path, "engine\\");
    EXPECT_STREQ(settings_->engine_version, "9.0.1");
}

// Each failure in engine-copy mode returns -1 and leaves engine_version at its preset. Unlike a
// normal read, a destination without a separator fails the read here.
TEST_F(EngineCopyTest, Failures) {
    struct Case {
        const char* name;
        IniText ini;
        const char* engine_folder;
        const char* error;
    };
    const Case cases[] = {
        {"definitions path without separator",
         IniText::complete().set(MONO, "upd\\kov.dat->kov.dat\n\n"), "caller\\engine\\",
         "tq_read_ini(): no separator in dest path"},
        {"engine folder missing", IniText::complete(), "caller\\missing\\",
         "tq_copy_directory(caller\\missing\\) path does not exist"},
        {"no engine-set file among the engine files", IniText::complete(), "caller\\engine\\sub\\",
         "tq_read_ini(): fopen(inst\\ravlo.dat) failed, errno: 2"},
        {"wrong section count", IniText::complete().remove("[server ip]"), "caller\\engine\\",
         "tq_read_ini(): wrong amount of sections in ini only 9 of 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(settings_->velk_engine_path, c.engine_folder);
        std::strcpy(settings_->engine_version, "8.0");
        write_ini(c.ini.text());
        EXPECT_EQ(read(0, 1), -1);
        EXPECT_STREQ(error_msg_, c.error);
        EXPECT_STREQ(settings_->engine_version, "8.0");
    }
    EXPECT_EQ(count_log_lines_containing("fopen("), 0u); // nothing logged here
}

} // namespace
