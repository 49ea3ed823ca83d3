// fake_scanner: a stand-in for the scanner programs (the configured scanner
// and tqcmd). It scans for real, so that the demo and the tests find real
// false positives, and it has hooks for the tests. Copy it under the name
// the client should run.
//
// The scan: the last argument is the folder to scan. The signatures come
// from the installed definitions file: the one named by "--defs=PATH", else
// the first destination of "[files to copy before begin test mono]" in
// client_windows.ini of the working directory (the file whose "Version: "
// header the client reads). Its lines "sig NAME HEX-BYTES" are signatures;
// every other line is ignored. Every regular file below the folder (sorted,
// sub-folders included, links not followed; the first 64 MiB of each) that
// contains the bytes of a signature is flagged under that signature's name.
// The report gets, per run:
//     # NAME report: FOLDER
//     # definitions VERSION from PATH: N signatures
//     FLAGGED DETECTION PATH         one line per flagged file; PATH is the
//                                    folder as given, then the file's path
//                                    below it (native separators)
//     # N files scanned, M flagged
// The exit code, unless a hook below sets it: 0 when nothing was flagged,
// 1 when something was (the client reads both as an ended scan).
//
// Every invocation, in its working directory:
//   - with an argument "--fake-hold=PATH", opens that file for reading first
//     and keeps it open until it ends (on Windows no other process can then
//     delete it); it ends with exit code 2 when the file cannot be opened;
//   - appends one line to fake_scanner_calls.txt: its own name (the base name
//     of argv[0] without ".exe") and then each argument, all joined by a TAB
//     (so a test that sees the line knows that the file is held);
//   - writes the report file named by an argument "-rfPATH" or "--log=PATH"
//     (appends when "-ra" or "--logappend" is among the arguments, else
//     starts it afresh) and appends a line to the velk log named by
//     "-velklog=PATH"; missing parent folders of these files are created;
//     "--fake-report-extra=FILE" appends the bytes of FILE to the report
//     after the scanner's own lines (tests give reports that are binary, not
//     UTF-8 or name other files);
//   - takes its exit code and a sleep from, in rising priority:
//       default            the scan's (above), no sleep
//       its arguments      "--fake-exit=N", "--fake-sleep-ms=N"
//       a control line     the first line "EXIT SLEEP_MS [MIB]" of
//                          fake_scanner_control.txt, consumed by this run
//                          (the rest of the file stays for later runs);
//                          EXIT "crash" makes the run crash after its sleep
//                          (SIGSEGV; an access violation on Windows), and MIB
//                          adds that many MiB to the report file;
//   - sleeps in short steps of the system's sleep (a real process that can
//     be killed at any time) and ends at once when the file
//     fake_scanner_abort appears (tests write it when they clean up);
//   - when it ends by itself, appends "NAME<TAB>EXIT" to
//     fake_scanner_ends.txt ("NAME<TAB>aborted" after an abort). A run that
//     was killed leaves a line in the calls file and none in the ends file.
// The sleep is capped at 10 minutes.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char calls_file[] = "fake_scanner_calls.txt";
constexpr char control_file[] = "fake_scanner_control.txt";
constexpr char ends_file[] = "fake_scanner_ends.txt";
constexpr char abort_file[] = "fake_scanner_abort";
constexpr char ini_file[] = "client_windows.ini";
constexpr char full_list_header[] = "[files to copy before begin test mono]";
constexpr long max_sleep_ms = 10L * 60 * 1000;
constexpr long step_ms = 50;
constexpr std::size_t max_scanned_bytes = 64u << 20; // of each file

void sleep_step(long ms) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
#endif
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string own_name(const char* argv0) {
    std::string name = argv0 ? argv0 : "fake_scanner";
    auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) {
        name.erase(0, cut + 1);
    }
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (ext == ".exe") {
            name.erase(name.size() - 4);
        }
    }
    return name;
}

void append_line(const char* path, const std::string& line) {
    if (std::FILE* f = std::fopen(path, "ab")) {
        std::fputs(line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// Opens a file for writing, creating missing parent folders first.
std::FILE* open_for_writing(const std::string& path, bool append) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    return std::fopen(path.c_str(), append ? "ab" : "wb");
}

bool parse_long(const std::string& text, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0) {
        return false;
    }
    *out = value;
    return true;
}

[[noreturn]] void crash() {
    std::fflush(nullptr);
#ifdef _WIN32
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
#endif
    std::abort();
}

// What one run does beyond its report line.
struct Plan {
    std::optional<long> exit_code; // none: the scan's
    long sleep_ms = 0;
    bool crash = false;
    long report_mib = 0;
};

// Takes the first non-empty line of the control file and writes the rest
// back. True when a line "EXIT SLEEP_MS MIB" (the last two optional) was
// found.
bool consume_control_line(Plan* plan) {
    std::FILE* f = std::fopen(control_file, "rb");
    if (f == nullptr) {
        return false;
    }
    std::string all;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        all.append(chunk, got);
    }
    std::fclose(f);
    std::string line;
    std::string rest;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        std::string candidate =
            all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? all.size() : end + 1;
        if (!candidate.empty() && candidate.back() == '\r') {
            candidate.pop_back();
        }
        if (candidate.find_first_not_of(" \t") != std::string::npos) {
            line = candidate;
            rest = all.substr(pos);
            break;
        }
    }
    if (std::FILE* out = std::fopen(control_file, "wb")) {
        std::fwrite(rest.data(), 1, rest.size(), out);
        std::fclose(out);
    }
    if (line.empty()) {
        return false;
    }
    long code = 0;
    long ms = 0;
    long mib = 0;
    int n = 0;
    if (line.compare(0, 5, "crash") == 0) {
        plan->crash = true;
        n = 1 + std::sscanf(line.c_str() + 5, "%ld %ld", &ms, &mib);
    } else {
        n = std::sscanf(line.c_str(), "%ld %ld %ld", &code, &ms, &mib);
        if (n < 1) {
            return false;
        }
    }
    plan->exit_code = plan->crash ? std::optional<long>() : code;
    plan->sleep_ms = n >= 2 ? ms : 0;
    plan->report_mib = n >= 3 ? mib : 0;
    return true;
}

// The whole of a file, or its first limit bytes; nullopt when it cannot be
// read.
std::optional<std::string> read_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string all;
    char chunk[65536];
    std::size_t got;
    while (all.size() < limit && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        all.append(chunk, std::min(got, limit - all.size()));
    }
    std::fclose(f);
    return all;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A path of the client's configuration as this system opens it: its
// separators are backslashes, which POSIX systems know only as "/".
std::string native_path(std::string path) {
#ifndef _WIN32
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    return path;
}

// The installed definitions file: the first destination of the full-update
// list in the client's configuration.
std::string definitions_from_ini() {
    auto ini = read_bytes(ini_file, 1 << 20);
    if (!ini) {
        return {};
    }
    std::vector<std::string> lines = lines_of(*ini);
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        if (lines[k].compare(0, std::strlen(full_list_header), full_list_header) == 0) {
            auto arrow = lines[k + 1].find("->");
            return arrow == std::string::npos ? std::string()
                                              : native_path(lines[k + 1].substr(arrow + 2));
        }
    }
    return {};
}

struct Signature {
    std::string name;
    std::string bytes;
};

struct Definitions {
    std::string path;
    std::string version = "none";
    std::vector<Signature> signatures;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "sig NAME HEX-BYTES": the signature, or nullopt for any other line.
std::optional<Signature> parse_signature(const std::string& line) {
    char name[256];
    char hex[4096];
    if (std::sscanf(line.c_str(), " sig %255s %4095s", name, hex) != 2) {
        return std::nullopt;
    }
    std::size_t n = std::strlen(hex);
    if (n == 0 || n % 2 != 0) {
        return std::nullopt;
    }
    Signature sig{name, {}};
    for (std::size_t k = 0; k < n; k += 2) {
        int high = hex_digit(hex[k]);
        int low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        sig.bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return sig;
}

Definitions load_definitions(const std::string& path) {
    Definitions defs;
    defs.path = path.empty() ? "(none installed)" : path;
    auto text = path.empty() ? std::nullopt : read_bytes(path, 16u << 20);
    if (!text) {
        return defs;
    }
    for (const std::string& line : lines_of(*text)) {
        if (auto at = line.find("Version: "); at != std::string::npos && defs.version == "none") {
            defs.version = line.substr(at + 9);
        } else if (auto sig = parse_signature(line)) {
            defs.signatures.push_back(std::move(*sig));
        }
    }
    return defs;
}

struct Flagged {
    std::string detection;
    std::string path;
};

struct ScanResult {
    std::size_t files = 0;
    std::vector<Flagged> flagged;
};

// Flags every file below folder that holds a signature. Paths are reported
// as the folder was given, followed by the file's path below it.
ScanResult scan_folder(const std::string& folder, const Definitions& defs) {
    namespace fs = std::filesystem;
    ScanResult result;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    const bool separated = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
    for (const fs::path& file : files) {
        ++result.files;
        auto bytes = read_bytes(file, max_scanned_bytes);
        if (!bytes) {
            continue;
        }
        for (const Signature& sig : defs.signatures) {
            if (std::string_view(*bytes).find(sig.bytes) != std::string_view::npos) {
                std::string below = file.lexically_relative(folder).make_preferred().string();
                std::string shown = folder;
                if (!separated) {
                    shown += static_cast<char>(fs::path::preferred_separator);
                }
                result.flagged.push_back({sig.name, shown + below});
                break;
            }
        }
    }
    return result;
}

bool abort_requested() {
    std::error_code ec;
    return std::filesystem::exists(abort_file, ec);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The tests start this program thousands of times, for runs of a few
// milliseconds; the leak check at the end of each (a scan of all its memory)
// would cost several times the run. Its memory errors are still caught.
extern "C" int __lsan_is_turned_off() {
    return 1;
}
#endif

int main(int argc, char** argv) {
    const std::string name = own_name(argc > 0 ? argv[0] : nullptr);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::FILE* held = nullptr;
    for (const auto& arg : args) {
        if (starts_with(arg, "--fake-hold=")) {
            held = std::fopen(arg.substr(12).c_str(), "rb");
            if (held == nullptr) {
                return 2;
            }
        }
    }

    std::string call = name;
    for (const auto& arg : args) {
        call += '\t';
        call += arg;
    }
    append_line(calls_file, call);

    Plan plan;
    long& sleep_ms = plan.sleep_ms;
    bool append_report = false;
    std::string report;
    std::string velk_log;
    std::string defs_path;
    std::string report_extra;
    for (const auto& arg : args) {
        long value = 0;
        if (starts_with(arg, "--fake-exit=") && parse_long(arg.substr(12), &value)) {
            plan.exit_code = value;
        } else if (starts_with(arg, "--fake-sleep-ms=") && parse_long(arg.substr(16), &value)) {
            sleep_ms = value;
        } else if (starts_with(arg, "--fake-report-extra=")) {
            report_extra = arg.substr(20);
        } else if (starts_with(arg, "--defs=")) {
            defs_path = arg.substr(7);
        } else if (arg == "-ra" || arg == "--logappend") {
            append_report = true;
        } else if (starts_with(arg, "-rf")) {
            report = arg.substr(3);
        } else if (starts_with(arg, "--log=")) {
            report = arg.substr(6);
        } else if (starts_with(arg, "-velklog=")) {
            velk_log = arg.substr(9);
        }
    }
    consume_control_line(&plan);

    const std::string scanned = args.empty() ? std::string() : args.back();
    const Definitions defs =
        load_definitions(defs_path.empty() ? definitions_from_ini() : defs_path);
    const ScanResult result = scan_folder(scanned, defs);
    const long exit_code = plan.exit_code.value_or(result.flagged.empty() ? 0 : 1);
    if (!report.empty()) {
        if (std::FILE* f = open_for_writing(report, append_report)) {
            std::fprintf(f, "# %s report: %s\n", name.c_str(), scanned.c_str());
            std::fprintf(f, "# definitions %s from %s: %zu signatures\n", defs.version.c_str(),
                         defs.path.c_str(), defs.signatures.size());
            for (const Flagged& flagged : result.flagged) {
                std::fprintf(f, "FLAGGED %s %s\n", flagged.detection.c_str(), flagged.path.c_str());
            }
            std::fprintf(f, "# %zu files scanned, %zu flagged\n", result.files,
                         result.flagged.size());
            if (!report_extra.empty()) {
                if (auto extra = read_bytes(report_extra, 1u << 30)) {
                    std::fwrite(extra->data(), 1, extra->size(), f);
                }
            }
            // A scanner that writes a huge report: the client never reads it.
            std::vector<char> mib(1 << 20, 'r');
            for (long i = 0; i < plan.report_mib; ++i) {
                std::fwrite(mib.data(), 1, mib.size(), f);
            }
            std::fclose(f);
        }
    }
    if (!velk_log.empty()) {
        if (std::FILE* f = open_for_writing(velk_log, true)) {
            std::fprintf(f, "%s velk log: %s\n", name.c_str(), scanned.c_str());
            std::fclose(f);
        }
    }

    if (sleep_ms > max_sleep_ms) {
        sleep_ms = max_sleep_ms;
    }
    for (long slept = 0; slept < sleep_ms; slept += step_ms) {
        if (abort_requested()) {
            append_line(ends_file, name + "\taborted");
            if (held != nullptr) {
                std::fclose(held);
            }
            return 0;
        }
        sleep_step(sleep_ms - slept < step_ms ? sleep_ms - slept : step_ms);
    }
    if (held != nullptr) {
        std::fclose(held);
    }
    if (plan.crash) {
        crash(); // no end line: like a killed run
    }
    append_line(ends_file, name + "\t" + std::to_string(exit_code));
    return static_cast<int>(exit_code);
}
