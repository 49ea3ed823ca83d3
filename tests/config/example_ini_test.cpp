// The example configuration in examples/ is accepted as it stands, in both
// list modes and in engine-copy mode.
#include "config/config_reader.h"
#include "config_test_support.h"
#include "example_ini.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tq_test::write_file;

namespace {

class ExampleIniTest : public tq_config_test::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The files the example's staging lists name, relative to the
        // working directory.
        fs::create_directories("updates/full");
        fs::create_directories("updates/incremental");
        fs::create_directories("updates/velk/8.2/windows");
        fs::create_directories("korvex");
        write_file("updates/full/main.kov", "KOV\nVersion: 7.10.1.23\n");
        write_file("updates/full/ravlo.dat", "<ENGINESET>\nVERSION=8.1.0.3\n");
        write_file("updates/incremental/main.kov", "KOV\nVersion: 7.10.1.24\n");
        write_file("updates/velk/8.2/windows/ravlo.dat", "<ENGINESET>\nVERSION=8.2.0.1\n");
        write_ini(EXAMPLE_INI);
    }
};

TEST_F(ExampleIniTest, FullUpdateReadsEverySection) {
    ASSERT_EQ(read(0, 0), 1) << error_msg_;
    const ini_data& s = *settings_;
    EXPECT_STREQ(s.korvex_command, "-all -heur");
    EXPECT_STREQ(s.velk_engine_path, "updates\\velk\\");
    EXPECT_STREQ(s.files_to_copy[0], "updates\\full\\main.kov");
    EXPECT_STREQ(s.copy_destinations[1], "korvex\\ravlo.dat");
    EXPECT_STREQ(s.files_to_copy[2], "");
    EXPECT_STREQ(s.scan_paths[0], "samples\\set1\\");
    EXPECT_STREQ(s.scan_paths[1], "samples\\set2\\");
    EXPECT_STREQ(s.scan_paths[2], "");
    EXPECT_EQ(std::string(s.log_path).rfind("logs\\", 0), 0u);
    EXPECT_EQ(std::string(s.fp_path).rfind("false_positives\\", 0), 0u);
    EXPECT_STREQ(s.server_ip, "127.0.0.1");
    EXPECT_EQ(s.server_port, 4711);
    EXPECT_STREQ(s.korvex_path, "korvex\\");
    EXPECT_STREQ(s.scanner_name, "korvexcmd.exe");
    EXPECT_STREQ(s.kov_version, "7.10.1.23");
    EXPECT_STREQ(s.engine_version, "8.1.0.3");
}

TEST_F(ExampleIniTest, IncrementalUpdate) {
    ASSERT_EQ(read(1, 0), 1) << error_msg_;
    EXPECT_STREQ(settings_->files_to_copy[0], "updates\\incremental\\main.kov");
    EXPECT_STREQ(settings_->kov_version, "7.10.1.24");
    // No engine-set file staged and none in place.
    EXPECT_STREQ(settings_->engine_version, "ZI7");
}

TEST_F(ExampleIniTest, EngineUpdateUsesTheTasksFolder) {
    // As the engine update task composes it from the configured folder.
    std::strcpy(settings_->velk_engine_path, "updates\\velk\\8.2\\windows\\");
    ASSERT_EQ(read(0, 1), 1) << error_msg_;
    EXPECT_STREQ(settings_->velk_engine_path, "updates\\velk\\8.2\\windows\\");
    EXPECT_STREQ(settings_->engine_version, "8.2.0.1");
    EXPECT_TRUE(fs::exists("korvex/ravlo.dat"));
}

} // namespace
