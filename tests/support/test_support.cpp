/*
 * Implements the unit-test helpers. TempDirTest gives each gtest case a unique temporary directory
 * as its working directory, then restores the previous one and deletes the tree in TearDown. The
 * file helpers read and write whole files in binary mode. On POSIX, FileSizeLimit lowers the soft
 * RLIMIT_FSIZE for its lifetime. Helpers that take relative paths, such as
 * count_log_lines_containing, depend on the directory SetUp changed into.
 */
#include "test_support.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace tq_test {

void TempDirTest::SetUp() {
    // The name joins the test name, a random_device value and a process-wide counter, e.g.
    // "tq_Parses_12345_0", so equal test names or equal random values still give distinct
    // directories.
    static std::atomic<int> counter{0};
    std::random_device rd;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tq_") + info->name() + "_" + std::to_string(rd()) + "_" +
                       std::to_string(counter++);
    // Parameterized test names can hold '/', which would otherwise make a nested path.
    for (char& c : name) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    dir_ = fs::temp_directory_path() / name;
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
}

void TempDirTest::TearDown() {
    // The old directory is restored before removal, since the tree cannot be removed on Windows
    // while it is the current directory.
    fs::current_path(previous_);
    // The error_code overloads keep TearDown from throwing when cleanup fails.
    std::error_code ec;
    // Read-only entries would stop the removal on Windows.
    for (auto it = fs::recursive_directory_iterator(dir_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
}

void use_utc() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    // "UTC0" names a zone called UTC with offset zero; tzset makes the C runtime reread TZ.
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first, then low: byte 0xA7 gives "a7".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line ends, so both kinds of file give the same lines.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

std::size_t count_log_lines_containing(const std::string& text) {
    std::size_t n = 0;
    // Relative path: the log.txt in the current (test) directory.
    for (const auto& line : read_lines("log.txt")) {
        if (line.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    // A fixed seed reproduces the same bytes; & 0xFF keeps the low 8 bits of each 32-bit draw.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

#ifndef _WIN32
FileSizeLimit::FileSizeLimit(std::uint64_t limit) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit current{};
    getrlimit(RLIMIT_FSIZE, &current);
    // Only the soft limit changes; the hard limit stays, so the destructor may raise it back.
    saved_soft_limit_ = current.rlim_cur;
    current.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &current), 0);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit current{};
    getrlimit(RLIMIT_FSIZE, &current);
    current.rlim_cur = static_cast<rlim_t>(saved_soft_limit_);
    setrlimit(RLIMIT_FSIZE, &current);
}
#endif

} // namespace tq_test
