// Fuzz target: the configuration reader on arbitrary client_windows.ini bytes,
// in both list modes and both reader modes.
//
// The reader copies files when a file is complete: the staging pairs in
// normal mode, the engine folder in engine-copy mode. Paths from fuzz input
// may be absolute or climb out with "..", and a missing source costs seconds
// of open retries. So every input is first read in a dry run that cannot
// copy: the input followed by an empty line and a "[server port]" section
// with the value 0. Whatever state the scan is in at the end of the input,
// the empty lines close it and the port then fails the call before the
// section count is checked. The dry run fills the record exactly as far as
// the real read scans it; the real read of the unchanged input runs only when
// every path it could copy from or to lies inside the private sandbox and the
// copies will succeed at once.
#include "config/config_reader.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char DRY_RUN_END[] = "\n\n[server port]\n0\n";
// The engine folder an engine update task would hand over.
constexpr char CALLER_ENGINE_FOLDER[] = "engine\\";

struct fuzz_state {
    fs::path sandbox;
    fs::path started_in;
    std::unique_ptr<ini_data> settings{new ini_data()};
    char error_msg[TQ_TEXT_SIZE] = {};
    bool sandbox_changed = true;
};

void write_bytes(const char* path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

void write_text(const char* path, const char* text) {
    write_bytes(path, text, std::strlen(text));
}

// A private directory for the whole run, the working directory while an
// input is read; stdout is silenced (settings printout, staging traces).
fuzz_state& state() {
    static fuzz_state* s = [] {
        tq_log_mutex_create();
        auto* st = new fuzz_state();
        std::random_device rd;
        st->started_in = fs::current_path();
        st->sandbox = fs::temp_directory_path() / ("tq_fuzz_ini_" + std::to_string(rd()));
        fs::create_directories(st->sandbox);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(state().sandbox, ec);
        });
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::fprintf(stderr, "fuzz_ini_reader: cannot silence stdout\n");
        }
        return st;
    }();
    return *s;
}

// The files a valid staging list of a seed input names: a definitions file
// and an engine-set file to stage, a target folder, an engine folder.
void reset_sandbox() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(".", ec)) {
        fs::remove_all(entry.path(), ec);
    }
    fs::create_directories("upd");
    fs::create_directories("inst");
    fs::create_directories("engine");
    write_text("upd/kov.dat", "KOV definitions\nVersion: 7.10.1.23\n");
    write_text("upd/ravlo.dat", "<ENGINESET>\nVERSION=8.2.4.10\n");
    write_text("engine/ravlo.dat", "<ENGINESET>\nVERSION=9.0.1\n");
}

// A client path as the POSIX layer opens it.
std::string system_path(const char* path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Relative, never climbing out, with names the system accepts.
bool inside_sandbox(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.size() > 2048) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part(path.data() + start, end - start);
        if (part == ".." || part.size() > 200) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string without_trailing_slash(std::string p) {
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

bool is_plain_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The file copy opens both files at the first try.
bool copy_succeeds_at_once(const char* source, const char* destination) {
    std::string s = system_path(source);
    std::string d = system_path(destination);
    if (!inside_sandbox(s) || !inside_sandbox(d) || d.back() == '/') {
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(s, ec)) || is_plain_directory(d)) {
        return false;
    }
    fs::path parent = fs::path(d).parent_path();
    return is_plain_directory(parent.empty() ? fs::path(".") : parent);
}

// Whether the read that the dry run previewed touches only sandbox files and
// cannot stall in retries.
bool real_read_is_safe(const ini_data& s, int engine_copy) {
    const std::string definitions = system_path(s.copy_destinations[0]);
    if (!definitions.empty() && !inside_sandbox(definitions)) {
        return false;
    }
    if (engine_copy == 0) {
        for (std::size_t i = 0; i < TQ_MAX_PAIRS && s.files_to_copy[i][0] != '\0'; ++i) {
            if (!copy_succeeds_at_once(s.files_to_copy[i], s.copy_destinations[i])) {
                return false;
            }
        }
        return true;
    }
    const char* last = std::strrchr(s.copy_destinations[0], '\\');
    if (last == nullptr) {
        return true; // fails before copying
    }
    const std::string target =
        definitions.substr(0, static_cast<std::size_t>(last - s.copy_destinations[0]) + 1);
    const std::string engine = system_path(s.velk_engine_path);
    if (!inside_sandbox(engine) || !inside_sandbox(target)) {
        return false;
    }
    if (!is_plain_directory(engine)) {
        return true; // the folder search fails at once
    }
    if (!is_plain_directory(target)) {
        return false;
    }
    // A target inside the copied folder would make the copy endless.
    std::error_code ec;
    std::string from = without_trailing_slash(fs::weakly_canonical(engine, ec).string());
    std::string to = without_trailing_slash(fs::weakly_canonical(target, ec).string());
    if (ec) {
        return false;
    }
    bool target_below_engine =
        to.size() > from.size() && to.compare(0, from.size(), from) == 0 && to[from.size()] == '/';
    return !target_below_engine;
}

// Every text field holds its terminating zero within its width.
bool record_within_widths(const ini_data& s) {
    auto ok = [](const char* field, std::size_t width) { return strnlen(field, width) < width; };
    bool all =
        ok(s.korvex_command, sizeof s.korvex_command) && ok(s.log_path, sizeof s.log_path) &&
        ok(s.fp_path, sizeof s.fp_path) && ok(s.server_ip, sizeof s.server_ip) &&
        ok(s.korvex_path, sizeof s.korvex_path) && ok(s.ip_address, sizeof s.ip_address) &&
        ok(s.kov_version, sizeof s.kov_version) && ok(s.compiling_date, sizeof s.compiling_date) &&
        ok(s.scanner_name, sizeof s.scanner_name) && ok(s.velk_params, sizeof s.velk_params) &&
        ok(s.velk_engine_path, sizeof s.velk_engine_path) &&
        strnlen(s.engine_version, sizeof s.engine_version) <= 29;
    for (std::size_t i = 0; i < TQ_MAX_PAIRS; ++i) {
        all =
            all && ok(s.files_to_copy[i], TQ_PATH_SIZE) && ok(s.copy_destinations[i], TQ_PATH_SIZE);
    }
    for (std::size_t i = 0; i < TQ_MAX_SCAN_PATHS; ++i) {
        all = all && ok(s.scan_paths[i], TQ_PATH_SIZE);
    }
    return all;
}

// The count of incremental pairs stands where the reader put the list's
// end: 0 when the full list was read (or none), else the index of the end
// mark, 70 when the list has none.
bool incremental_count_holds(const ini_data& s, int list_mode) {
    const int n = s.incremental_pairs;
    if (n < 0 || n > static_cast<int>(TQ_MAX_PAIRS)) {
        return false;
    }
    if (list_mode != 1) {
        return n == 0;
    }
    return n == static_cast<int>(TQ_MAX_PAIRS) || s.files_to_copy[n][0] == '\0';
}

void fresh_settings(fuzz_state& st) {
    std::memset(st.settings.get(), 0, sizeof(ini_data));
    tq_copy_text(st.settings->velk_engine_path, sizeof st.settings->velk_engine_path,
                 CALLER_ENGINE_FOLDER);
}

} // namespace

// A crash happens inside the sandbox: relative artifact paths are made
// absolute, and without one the artifacts go where the fuzzer was started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    const std::string here = fs::current_path().string() + "/";
    bool artifact_path_given = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            std::size_t n = std::strlen(flag);
            if (arg.compare(0, n, flag) == 0) {
                artifact_path_given = true;
                if (arg.size() > n && arg[n] != '/') {
                    arg.insert(n, here);
                }
            }
        }
        texts.push_back(arg);
    }
    if (!artifact_path_given) {
        texts.push_back("-artifact_prefix=" + here);
    }
    for (auto& text : texts) {
        args.push_back(text.data());
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_state& st = state();
    // Only while the input is read: the fuzzer's own relative paths (corpus,
    // artifacts) stay those of the directory it was started in.
    fs::current_path(st.sandbox);
    if (st.sandbox_changed) {
        reset_sandbox();
        st.sandbox_changed = false;
    }
    std::remove("log.txt");

    const char* bytes = reinterpret_cast<const char*>(data);
    std::string dry_run(bytes, size);
    dry_run += DRY_RUN_END;

    for (int engine_copy = 0; engine_copy <= 1; ++engine_copy) {
        for (int list_mode = 0; list_mode <= 1; ++list_mode) {
            write_bytes("client_windows.ini", dry_run.data(), dry_run.size());
            fresh_settings(st);
            if (tq_read_ini(st.settings.get(), list_mode, engine_copy, st.error_msg) != -1 ||
                !record_within_widths(*st.settings) ||
                !incremental_count_holds(*st.settings, list_mode)) {
                // The dry run never gets as far as copying.
                __builtin_trap();
            }
            if (!real_read_is_safe(*st.settings, engine_copy)) {
                continue;
            }
            write_bytes("client_windows.ini", bytes, size);
            fresh_settings(st);
            st.sandbox_changed = true;
            tq_read_ini(st.settings.get(), list_mode, engine_copy, st.error_msg);
            if (!record_within_widths(*st.settings) ||
                !incremental_count_holds(*st.settings, list_mode)) {
                __builtin_trap();
            }
        }
    }
    fs::current_path(st.started_in);
    return 0;
}
