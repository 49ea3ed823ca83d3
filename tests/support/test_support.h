// Shared helpers of the unit tests: a fresh temporary working directory per
// test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tq_test {

// Makes a new empty directory, changes into it for the test and removes it
// afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir_;

  private:
    std::filesystem::path previous_;
};

// Local time is UTC for this test process, so that dates from file times
// are predictable whatever the machine's zone.
void use_utc();

// Whole file contents (binary), or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);
// The bytes in lower-case hexadecimal, as a definitions signature gives them.
std::string hex(const std::string& bytes);
// The lines of a text file, without their line ends.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Lines of log.txt that contain the given text.
std::size_t count_log_lines_containing(const std::string& text);
// Text of n pseudo-random bytes (all values, zero bytes included).
std::string random_bytes(std::size_t n, std::uint32_t seed);

#ifndef _WIN32
// While it lives, writes that would make a file longer than limit bytes fail
// for this process and the programs it starts then (they inherit it), as on
// a full disk; the signal such a write raises is ignored.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t limit);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    std::uint64_t saved_soft_limit_ = 0;
};
#endif

} // namespace tq_test
