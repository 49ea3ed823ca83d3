// Fixture of the configuration tests: a complete client_windows.ini built
// from sections that a test may change, the files its staging list names,
// and a settings record on the heap.
#pragma once

#include "config/config_reader.h"
#include "test_support.h"
#include "util/tq_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tq_config_test {

inline constexpr char MONO[] = "[files to copy before begin test mono]";
inline constexpr char IKOV[] = "[files to copy before begin test ikov]";

// The sections of an ini file in order, each a header and the text after it.
class IniText {
  public:
    // Every section, both staging lists, "[path velk engine]" for the engine
    // folder; each list and the scan list end with an empty line.
    static IniText complete();

    // Replaces the body of the first section with this header (the header
    // must be present).
    IniText& set(const std::string& header, const std::string& body);
    // Replaces the header line of a section, keeping its body.
    IniText& rename(const std::string& header, const std::string& new_header);
    IniText& remove(const std::string& header);
    // Appends a section (also a second one with the same header).
    IniText& add(const std::string& header, const std::string& body);
    // Puts free text (comments, blank lines) at the end.
    IniText& append_raw(const std::string& text);
    std::string text() const;

  private:
    std::vector<std::pair<std::string, std::string>> sections_;
    std::string tail_;
};

// 2010-05-06 07:08:09 in UTC; tests run with TZ=UTC.
inline constexpr long long DATE_2010 = 1273129689;

class ConfigTest : public tq_test::TempDirTest {
  protected:
    void SetUp() override;

    // Writes the staging sources: upd\kov.dat (version 7.10.1.23),
    // upd\ravlo.dat (engine 8.2.4.10), inc\kov.dat (7.10.2.1), the empty
    // target folder inst\ and an engine folder engine\ (engine 9.0.1).
    void write_fixture_files();
    // A zeroed record, as start-up leaves it, with the marks in the fields
    // that the reader never writes.
    void fresh_settings();
    void write_ini(const std::string& text);
    int read(int list_mode = 0, int engine_copy = 0);

    // Every text field is terminated within its width, and the fields the
    // reader never writes still hold what SetUp put there.
    void expect_fields_within_widths();

    std::unique_ptr<ini_data> settings_;
    char error_msg_[TQ_TEXT_SIZE] = {};
};

} // namespace tq_config_test
