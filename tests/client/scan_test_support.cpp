/*
 * Provides the scan tests' helpers. They place the built scanner program and a taskkill program,
 * read what the scanner recorded about its calls and ends, signal it to abort through a file, and
 * set up the global mutexes mut_tqcmd and mut_stop_tqcmd. All file names are relative to the
 * working directory, so they follow each test's temporary directory. wait_worker_ended is how a
 * test learns that a detached worker has finished.
 */
#include "scan_test_support.h"

#include "client/client_context.h"
#include "client/scan_worker.h"
#include "platform/platform.h"

#include "test_support.h"

#include <sstream>

namespace fs = std::filesystem;

namespace tq_test {

namespace {

// A program of the build by the path the build names it with. The cross
// build names it by its Linux path; under Wine that path lies on drive Z:.
fs::path built_program(const std::string& path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        return fs::path("Z:" + path);
    }
#endif
    return fs::path(path);
}

} // namespace

fs::path fake_scanner_program() {
    return built_program(TQ_FAKE_SCANNER);
}

void install_fake_scanner(const fs::path& path) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    fs::copy_file(fake_scanner_program(), path, fs::copy_options::overwrite_existing);
    // The permissions are added rather than replaced, so the owner can run the copy and the other
    // bits stay as copied.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

void install_taskkill_shim([[maybe_unused]] const fs::path& dir) {
#ifdef _WIN32
    fs::copy_file(built_program(TQ_TASKKILL_SHIM), dir / "taskkill.exe");
#endif
}

std::vector<std::vector<std::string>> fake_scanner_calls() {
    std::vector<std::vector<std::string>> calls;
    // Each line is one call whose fields are separated by tabs. Backslashes are turned into
    // slashes before the line is split.
    for (std::string line : read_lines("fake_scanner_calls.txt")) {
        for (char& c : line) {
            if (c == '\\') {
                c = '/';
            }
        }
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) {
            fields.push_back(field);
        }
        calls.push_back(fields);
    }
    return calls;
}

std::vector<std::string> fake_scanner_ends() {
    return read_lines("fake_scanner_ends.txt");
}

void abort_fake_scanners() {
    // Only the file's presence matters, so it is written empty.
    write_file("fake_scanner_abort", "");
}

ScanMutexes::ScanMutexes() {
    pthread_mutex_init(&mut_tqcmd, nullptr);
    pthread_mutex_init(&mut_stop_tqcmd, nullptr);
}

// The mutex is destroyed and made again as error-checking, so a second lock by the thread that
// holds it returns an error instead of blocking.
int hold_stop_mutex_refusing_a_second_lock() {
    pthread_mutex_destroy(&mut_stop_tqcmd);
    pthread_mutexattr_t checking;
    pthread_mutexattr_init(&checking);
    pthread_mutexattr_settype(&checking, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mut_stop_tqcmd, &checking);
    pthread_mutexattr_destroy(&checking);
    return pthread_mutex_lock(&mut_stop_tqcmd);
}

ScanMutexes::~ScanMutexes() {
    pthread_mutex_destroy(&mut_stop_tqcmd);
    pthread_mutex_destroy(&mut_tqcmd);
}

bool wait_worker_ended(int timeout_ms) {
    // Checks every 20 ms. A timeout of 0 still gets one check.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        // A worker that has not taken mut_tqcmd yet has not ended either.
        if (tq_scan_worker_pending.load() == 0 && pthread_mutex_trylock(&mut_tqcmd) == 0) {
            pthread_mutex_unlock(&mut_tqcmd);
            return true;
        }
        tq_sleep_ms(20);
    }
    return false;
}

} // namespace tq_test
