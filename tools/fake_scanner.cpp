// fake_scanner: a stand-in for the scanner programs (the configured scanner
// and tqcmd) in tests. Copy it under the name the client should run.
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
//   - takes its exit code and a sleep from, in rising priority:
//       default            exit 0, no sleep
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char calls_file[] = "fake_scanner_calls.txt";
constexpr char control_file[] = "fake_scanner_control.txt";
constexpr char ends_file[] = "fake_scanner_ends.txt";
constexpr char abort_file[] = "fake_scanner_abort";
constexpr long max_sleep_ms = 10L * 60 * 1000;
constexpr long step_ms = 50;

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
    long exit_code = 0;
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
    plan->exit_code = code;
    plan->sleep_ms = n >= 2 ? ms : 0;
    plan->report_mib = n >= 3 ? mib : 0;
    return true;
}

bool abort_requested() {
    std::error_code ec;
    return std::filesystem::exists(abort_file, ec);
}

} // namespace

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
    long& exit_code = plan.exit_code;
    long& sleep_ms = plan.sleep_ms;
    bool append_report = false;
    std::string report;
    std::string velk_log;
    for (const auto& arg : args) {
        long value = 0;
        if (starts_with(arg, "--fake-exit=") && parse_long(arg.substr(12), &value)) {
            exit_code = value;
        } else if (starts_with(arg, "--fake-sleep-ms=") && parse_long(arg.substr(16), &value)) {
            sleep_ms = value;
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
    if (!report.empty()) {
        if (std::FILE* f = open_for_writing(report, append_report)) {
            std::fprintf(f, "%s scanned: %s\n", name.c_str(), scanned.c_str());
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
