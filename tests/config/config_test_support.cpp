/*
 * IniText builds ini text as an ordered list of header and body sections plus a raw tail;
 * complete() yields a full configuration that tests change with set, rename, remove, add and
 * append_raw before text() joins it. ConfigTest prepares each test with UTC time, fresh settings
 * whose ip_address and velk_params hold marker strings, and source files in upd, inc, inst and
 * engine. read() passes its arguments to tq_read_ini, and expect_fields_within_widths checks that
 * each string field is still zero-terminated and that the markers survived.
 */
#include "config_test_support.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;
using tq_test::write_file;

namespace tq_config_test {

namespace {

// Written into the two fields before each read, so a later check can tell whether tq_read_ini left
// them alone.
constexpr char IP_ADDRESS_MARK[] = "10.9.8.7_mark";
constexpr char VELK_PARAMS_MARK[] = "velk params mark";

} // namespace

IniText IniText::complete() {
    IniText ini;
    // Order here is the order text() writes; bodies ending in "\n\n" leave a blank line after the
    // lists and the scan paths.
    ini.sections_ = {
        {"[call parameter]", "-all -heur\n"},
        {"[path velk engine]", "engine\n"},
        {MONO, "upd\\kov.dat->inst\\kov.dat\nupd\\ravlo.dat->inst\\ravlo.dat\n\n"},
        {IKOV, "inc\\kov.dat->inst\\kov.dat\n\n"},
        {"[pathes to scan]", "D:\\data\nE:\\more\\\n\n"},
        {"[save logfile to]", "logs\n"},
        {"[save false positives to]", "fp\\\n"},
        {"[server ip]", "127.0.0.1\n"},
        {"[server port]", "4711\n"},
        {"[korvex path]", "korvex\n"},
        {"[scanner name]", "korvex.exe\n"},
    };
    return ini;
}

// set, rename and remove act on the first section whose header matches; if none does they record a
// non-fatal gtest failure; each returns *this so calls chain.
IniText& IniText::set(const std::string& header, const std::string& body) {
    for (auto& section : sections_) {
        if (section.first == header) {
            section.second = body;
            return *this;
        }
    }
    ADD_FAILURE() << "no section " << header;
    return *this;
}

IniText& IniText::rename(const std::string& header, const std::string& new_header) {
    for (auto& section : sections_) {
        if (section.first == header) {
            section.first = new_header;
            return *this;
        }
    }
    ADD_FAILURE() << "no section " << header;
    return *this;
}

IniText& IniText::remove(const std::string& header) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
        if (it->first == header) {
            sections_.erase(it);
            return *this;
        }
    }
    ADD_FAILURE() << "no section " << header;
    return *this;
}

IniText& IniText::add(const std::string& header, const std::string& body) {
    // Appended after all existing sections, even when the header already exists.
    sections_.emplace_back(header, body);
    return *this;
}

IniText& IniText::append_raw(const std::string& text) {
    // tail_ always goes after every section, even sections added later.
    tail_ += text;
    return *this;
}

std::string IniText::text() const {
    std::string out;
    for (const auto& section : sections_) {
        // Each header is followed by a newline and then its body exactly as stored, so a body
        // without a final newline runs into the next header.
        out += section.first + "\n" + section.second;
    }
    return out + tail_;
}

void ConfigTest::SetUp() {
    TempDirTest::SetUp();
    tq_test::use_utc();
    fresh_settings();
    write_fixture_files();
}

void ConfigTest::fresh_settings() {
    settings_ = std::make_unique<ini_data>();
    std::strcpy(settings_->ip_address, IP_ADDRESS_MARK);
    std::strcpy(settings_->velk_params, VELK_PARAMS_MARK);
}

void ConfigTest::write_fixture_files() {
    fs::create_directories("upd");
    fs::create_directories("inc");
    fs::create_directories("inst");
    fs::create_directories("engine");
    write_file("upd/kov.dat", "KOV definitions\nVersion: 7.10.1.23\nbody\n");
    write_file("upd/ravlo.dat", "<ENGINESET>\nVERSION=8.2.4.10\n");
    write_file("inc/kov.dat", "Version: 7.10.2.1\n");
    write_file("engine/ravlo.dat", "<ENGINESET>\nVERSION=9.0.1\n");
}

void ConfigTest::write_ini(const std::string& text) {
    write_file("client_windows.ini", text);
}

int ConfigTest::read(int list_mode, int engine_copy) {
    // list_mode and engine_copy pass straight through; error_msg_ receives any error text.
    return tq_read_ini(settings_.get(), list_mode, engine_copy, error_msg_);
}

void ConfigTest::expect_fields_within_widths() {
    const ini_data& s = *settings_;
    // A field counts as terminated when a zero byte lies within its width.
    auto terminated = [](const char* field, std::size_t width) {
        return strnlen(field, width) < width;
    };
    EXPECT_TRUE(terminated(s.korvex_command, sizeof s.korvex_command));
    for (std::size_t i = 0; i < TQ_MAX_PAIRS; ++i) {
        EXPECT_TRUE(terminated(s.files_to_copy[i], TQ_PATH_SIZE)) << i;
        EXPECT_TRUE(terminated(s.copy_destinations[i], TQ_PATH_SIZE)) << i;
    }
    for (std::size_t i = 0; i < TQ_MAX_SCAN_PATHS; ++i) {
        EXPECT_TRUE(terminated(s.scan_paths[i], TQ_PATH_SIZE)) << i;
    }
    EXPECT_TRUE(terminated(s.log_path, sizeof s.log_path));
    EXPECT_TRUE(terminated(s.fp_path, sizeof s.fp_path));
    EXPECT_TRUE(terminated(s.server_ip, sizeof s.server_ip));
    EXPECT_TRUE(terminated(s.korvex_path, sizeof s.korvex_path));
    EXPECT_TRUE(terminated(s.kov_version, sizeof s.kov_version));
    EXPECT_TRUE(terminated(s.compiling_date, sizeof s.compiling_date));
    EXPECT_TRUE(terminated(s.scanner_name, sizeof s.scanner_name));
    EXPECT_TRUE(terminated(s.velk_engine_path, sizeof s.velk_engine_path));
    // At most 29 characters are ever written, so the last two bytes stay zero.
    EXPECT_EQ(s.engine_version[29], '\0');
    EXPECT_EQ(s.engine_version[30], '\0');
    // Both marked fields must come through a read unchanged.
    EXPECT_STREQ(s.ip_address, IP_ADDRESS_MARK);
    EXPECT_STREQ(s.velk_params, VELK_PARAMS_MARK);
}

} // namespace tq_config_test
