// Staging of new files and discovery of the installed versions: the
// definitions date and version from the definitions file (the destination of
// the first staged pair), the engine version from "ravlo.dat" beside it.
#include "config/version_discovery.h"

#include "config/config_reader.h"
#include "config/installation_files.h"
#include "config/kov_version.h"
#include "platform/platform.h"
#include "util/directory_copy.h"
#include "util/file_copy.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t VERSION_MAX = TQ_KOV_VERSION_MAX; // characters kept of a version text
// A directory of at most 4095 characters and the engine-set file name.
constexpr std::size_t ENGINE_SET_PATH_SIZE = TQ_PATH_SIZE + sizeof TQ_ENGINESET_FILE;

// Closes a file on every way out; close() reports the result once.
struct file_owner {
    std::FILE* file;
    ~file_owner() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    int close() {
        std::FILE* f = file;
        file = nullptr;
        return std::fclose(f);
    }
};

bool read_line(std::FILE* file, char* line) {
    return std::fgets(line, static_cast<int>(TQ_LINE_LIMIT + 1), file) != nullptr;
}

// The directory part of path, up to and including its last backslash; false
// when the path holds none.
bool directory_of(const char* path, char* directory, std::size_t directory_size) {
    const char* last = std::strrchr(path, '\\');
    if (last == nullptr) {
        return false;
    }
    std::size_t n = static_cast<std::size_t>(last - path) + 1;
    if (n >= directory_size) {
        n = directory_size - 1;
    }
    std::memcpy(directory, path, n);
    directory[n] = '\0';
    return true;
}

// Modification time of the definitions file in local time.
bool read_compiling_date(ini_data* s) {
    tq_file_times times{};
    if (tq_stat_times(s->copy_destinations[0], &times) != 0) {
        return false;
    }
    std::tm local{};
    if (!tq_localtime(times.modification_time, &local)) {
        return false;
    }
    // Room for any year, then cut to the field.
    char text[64] = {};
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return false;
    }
    tq_copy_text(s->compiling_date, sizeof s->compiling_date, text);
    return true;
}

// The definitions version from the first lines of the definitions file.
// 1, or -1 with the reason in error_msg.
int read_kov_version(ini_data* s, char* line, char* error_msg) {
    file_owner kov{tq_fopen(s->copy_destinations[0], "r")};
    if (kov.file == nullptr) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): could not open kov file");
        return -1;
    }
    char version[TQ_KOV_VERSION_MAX + 1] = {};
    const tq_kov_read read = tq_read_kov_version_lines(kov.file, line, TQ_LINE_LIMIT + 1, version);
    if (read == tq_kov_read::read_error) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): read kov version error");
        return -1;
    }
    if (kov.close() != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): flcose(kov) failed, errno: %i", errno);
        return -1;
    }
    if (read == tq_kov_read::not_found) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "tq_read_ini(): unable to find: %s in kov to read kov version",
                  TQ_KOV_VERSION_MARK);
        return -1;
    }
    tq_copy_text(s->kov_version, sizeof s->kov_version, version);
    return 1;
}

void append_date_folder(ini_data* s) {
    char folder[sizeof s->compiling_date] = {};
    tq_date_folder(s->compiling_date, folder, sizeof folder);
    tq_append_text(s->log_path, sizeof s->log_path, folder);
    tq_append_text(s->log_path, sizeof s->log_path, "\\");
    tq_append_text(s->fp_path, sizeof s->fp_path, folder);
    tq_append_text(s->fp_path, sizeof s->fp_path, "\\");
}

// "ravlo.dat" beside the definitions file; false when the definitions path
// holds no separator.
bool engine_set_path(const ini_data* s, char* path, std::size_t path_size) {
    if (!directory_of(s->copy_destinations[0], path, path_size)) {
        return false;
    }
    tq_append_text(path, path_size, TQ_ENGINESET_FILE);
    return true;
}

} // namespace

void tq_date_folder(const char* compiling_date, char* folder, std::size_t folder_size) {
    tq_copy_text(folder, folder_size, compiling_date);
    for (char* c = folder; *c != '\0'; ++c) {
        if (*c == ' ') {
            *c = '_';
        } else if (*c == '-' || *c == ':') {
            *c = '.';
        }
    }
}

int tq_read_engine_version(std::FILE* engine_set, ini_data* settings, char* line) {
    int found = 0;
    while (read_line(engine_set, line)) {
        if (std::strstr(line, TQ_ENGINESET_MARK) == nullptr) {
            continue;
        }
        // The block's own line is not searched for the version.
        while (read_line(engine_set, line)) {
            const char* version = std::strstr(line, TQ_ENGINE_VERSION_MARK);
            if (version == nullptr) {
                continue;
            }
            version += std::strlen(TQ_ENGINE_VERSION_MARK);
            char* field = settings->engine_version;
            tq_copy_text(field, VERSION_MAX + 1, version);
            // Keep the version number: drop the line end and any words after it.
            std::size_t n = std::strlen(field);
            while (n > 0 &&
                   !((field[n - 1] >= '0' && field[n - 1] <= '9') || field[n - 1] == '.')) {
                field[--n] = '\0';
            }
            ++found;
            break;
        }
    }
    return found;
}

int copy_new_files(ini_data* settings, char* error_msg) {
    if (settings->files_to_copy[0][0] == '\0') {
        return 0;
    }
    int result = 0;
    bool failed = false;
    for (std::size_t i = 0; i < TQ_MAX_PAIRS && settings->files_to_copy[i][0] != '\0'; ++i) {
        const char* source = settings->files_to_copy[i];
        if (copy_file(source, settings->copy_destinations[i], TQ_COPY_PLAIN, error_msg) != 1) {
            write_log(error_msg);
            failed = true;
        }
        if (std::strstr(source, TQ_ENGINESET_FILE) != nullptr) {
            result = 2;
        }
        print_debug(tq_last_error(), "system()", result, "copy_new_files()");
    }
    if (failed) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "copy_new_files(): tq_copy_file(): returned an error");
        return -1;
    }
    return result;
}

int tq_stage_and_discover(ini_data* settings, char* line, char* error_msg) {
    const int staged = copy_new_files(settings, error_msg);
    if (staged == -1) {
        return -1;
    }
    write_log("tq_read_ini(): copied the new files successfully");

    if (!read_compiling_date(settings)) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): read compiling date failed");
        return staged;
    }
    if (read_kov_version(settings, line, error_msg) != 1) {
        return staged;
    }
    append_date_folder(settings);

    char path[ENGINE_SET_PATH_SIZE] = {};
    if (!engine_set_path(settings, path, sizeof path)) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): no separator in dest path");
        return staged;
    }
    file_owner engine_set{tq_fopen(path, "r")};
    if (engine_set.file != nullptr) {
        tq_read_engine_version(engine_set.file, settings, line);
        return 1;
    }
    const int err = errno;
    if (staged == 2) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): fopen(%s) failed, errno: %i", path, err);
        tq_copy_text(settings->engine_version, sizeof settings->engine_version,
                     TQ_ENGINE_FALLBACK_ERROR);
    } else {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): fopen(%s) failed (old ZI7?), errno: %i",
                  path, err);
        tq_copy_text(settings->engine_version, sizeof settings->engine_version,
                     TQ_ENGINE_FALLBACK_OLD);
    }
    write_log(error_msg);
    return 1;
}

int tq_copy_engine_files(ini_data* settings, char* line, char* error_msg) {
    char target[TQ_PATH_SIZE] = {};
    if (!directory_of(settings->copy_destinations[0], target, sizeof target)) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): no separator in dest path");
        return -1;
    }
    if (tq_copy_directory(settings->velk_engine_path, target, error_msg) == -1) {
        return -1;
    }
    char path[ENGINE_SET_PATH_SIZE] = {};
    tq_format(path, sizeof path, "%s%s", target, TQ_ENGINESET_FILE);
    file_owner engine_set{tq_fopen(path, "r")};
    if (engine_set.file == nullptr) {
        // This text is limited to 8191 characters.
        tq_format(error_msg, TQ_TEXT_MAX, "tq_read_ini(): fopen(%s) failed, errno: %i", path,
                  errno);
        return -1;
    }
    tq_read_engine_version(engine_set.file, settings, line);
    return 1;
}
