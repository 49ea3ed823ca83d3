// The section scan of client_windows.ini.
//
// The file is read line by line with fgets-sized reads: a line longer than the
// read limit goes on as the next line. A line starting with "[" is a header;
// the first keyword of the table found anywhere in it picks the section. Every
// other line outside a section is ignored, so comments need no syntax.
#include "config/config_reader.h"

#include "config/version_discovery.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

constexpr char INI_PATH[] = ".\\client_windows.ini";
constexpr std::size_t LINE_LIMIT = TQ_LINE_LIMIT;
constexpr int SECTIONS_NEEDED = 10;

enum class section {
    call_parameter,
    path_velk_engine,
    list_full,
    list_incremental,
    scan_paths,
    log_path,
    fp_path,
    server_ip,
    server_port,
    velk_engine_path,
    korvex_path,
    scanner_name,
};

struct section_key {
    const char* keyword;
    section id;
};

// Tried in this order; the first keyword found in a header line wins.
constexpr section_key SECTION_KEYS[] = {
    {"[call parameter]", section::call_parameter},
    {"[path velk engine]", section::path_velk_engine},
    {"[files to copy before begin test mono]", section::list_full},
    {"[files to copy before begin test ikov]", section::list_incremental},
    {"[pathes to scan]", section::scan_paths},
    {"[save logfile to]", section::log_path},
    {"[save false positives to]", section::fp_path},
    {"[server ip]", section::server_ip},
    {"[server port]", section::server_port},
    {"[velk engine path]", section::velk_engine_path},
    {"[korvex path]", section::korvex_path},
    {"[scanner name]", section::scanner_name},
};

struct ini_scan {
    std::FILE* file;
    char* line; // TQ_LINE_BUFFER_SIZE bytes
    ini_data* settings;
    int list_mode;
    int engine_copy;
    char* error_msg;
};

// Reads the next line of at most limit characters (limit <= LINE_LIMIT) into
// the line buffer, like fgets. false at end of file or on a read error.
bool read_line(ini_scan& scan, std::size_t limit) {
    if (std::fgets(scan.line, static_cast<int>(limit + 1), scan.file) == nullptr) {
        scan.line[0] = '\0';
        return false;
    }
    return true;
}

// Cuts the line buffer at its first carriage return or line feed.
void cut_line_end(char* text) {
    text[std::strcspn(text, "\r\n")] = '\0';
}

bool is_empty_line(const char* text) {
    return text[0] == '\0' || text[0] == '\n' || text[0] == '\r';
}

// Stores a directory value with a backslash at its end; the whole text,
// backslash included, is cut at the field's width less one.
void store_directory(char* field, std::size_t capacity, const char* value) {
    tq_copy_text(field, capacity, value);
    std::size_t n = std::strlen(field);
    if (n == 0 || field[n - 1] != '\\') {
        tq_append_text(field, capacity, "\\");
    }
}

// The low 16 bits of the decimal number at the start of text: white space
// skipped, an optional sign, then digits up to the first other character.
// The number is reduced modulo 65536 digit by digit, so that a number of any
// length converts without overflow; no digits give 0.
std::int16_t port_low_bits(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
           *text == '\r') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = (value * 10 + static_cast<std::uint32_t>(*text - '0')) % 65536;
        ++text;
    }
    if (negative) {
        value = (65536 - value) % 65536;
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// Reads the value line of a single-line section into the line buffer, cut at
// its line end. -1 at end of file.
int read_value(ini_scan& scan, const char* keyword, std::size_t limit) {
    if (!read_line(scan, limit)) {
        tq_format(scan.error_msg, TQ_TEXT_SIZE, "tq_read_ini(): error reading line after: %s",
                  keyword);
        return -1;
    }
    cut_line_end(scan.line);
    return 1;
}

// A value that must not be empty; the failure text names the missing thing.
int read_required_value(ini_scan& scan, const char* keyword, std::size_t limit,
                        const char* missing) {
    if (read_value(scan, keyword, limit) != 1) {
        return -1;
    }
    if (scan.line[0] == '\0') {
        tq_format(scan.error_msg, TQ_TEXT_SIZE, "tq_read_ini(): error in ini file, no %s after: %s",
                  missing, keyword);
        return -1;
    }
    return 1;
}

// Pairs "source->destination", one a line, up to an empty line or 70 pairs.
int read_staging_list(ini_scan& scan, const section_key& key) {
    ini_data* s = scan.settings;
    const char* keyword = key.keyword;
    const bool incremental = key.id == section::list_incremental;
    for (std::size_t i = 0; i < TQ_MAX_PAIRS; ++i) {
        // Marks the end of the list unless another pair follows; the count
        // goes with the mark, so that it holds also when the list breaks off.
        s->files_to_copy[i][0] = '\0';
        s->incremental_pairs = incremental ? static_cast<int>(i) : 0;
        if (!read_line(scan, LINE_LIMIT)) {
            tq_format(scan.error_msg, TQ_TEXT_SIZE, "tq_read_ini(): error reading line after: %s",
                      keyword);
            return -1;
        }
        if (is_empty_line(scan.line)) {
            return 1;
        }
        char* arrow = std::strstr(scan.line, "->");
        if (arrow == nullptr) {
            tq_format(scan.error_msg, TQ_TEXT_SIZE,
                      "tq_read_ini(): error reading destination from: %s", keyword);
            return -1;
        }

        const char* destination = arrow + 2;
        while (*destination == ' ' || *destination == '\t') {
            ++destination;
        }
        std::size_t dest_len = std::strcspn(destination, "\r\n");
        if (dest_len > TQ_PATH_SIZE - 1) {
            dest_len = TQ_PATH_SIZE - 1;
        }
        std::memcpy(s->copy_destinations[i], destination, dest_len);
        s->copy_destinations[i][dest_len] = '\0';

        auto source_len = static_cast<std::size_t>(arrow - scan.line);
        if (source_len > TQ_PATH_SIZE - 1) {
            source_len = TQ_PATH_SIZE - 1;
        }
        char* source = s->files_to_copy[i];
        std::memcpy(source, scan.line, source_len);
        source[source_len] = '\0';
        while (source_len > 0 && std::strchr(" \t\r\n", source[source_len - 1]) != nullptr) {
            source[--source_len] = '\0';
        }
    }
    s->incremental_pairs = incremental ? static_cast<int>(TQ_MAX_PAIRS) : 0;
    return 1;
}

// One directory a line, up to an empty line or 9 paths.
int read_scan_paths(ini_scan& scan, const char* keyword) {
    ini_data* s = scan.settings;
    for (auto& path : s->scan_paths) {
        if (read_value(scan, keyword, LINE_LIMIT) != 1) {
            return -1;
        }
        if (scan.line[0] == '\0') {
            path[0] = '\0'; // the end mark
            return 1;
        }
        store_directory(path, TQ_PATH_SIZE, scan.line);
    }
    return 1;
}

int read_section(ini_scan& scan, const section_key& key) {
    ini_data* s = scan.settings;
    const char* kw = key.keyword;
    switch (key.id) {
    case section::call_parameter:
        // Read straight into the field: the rest of a longer line is a line of its own.
        if (read_value(scan, kw, sizeof s->korvex_command - 1) != 1) {
            return -1;
        }
        tq_copy_text(s->korvex_command, sizeof s->korvex_command, scan.line);
        return 1;
    case section::path_velk_engine:
        // In engine-copy mode the caller's engine folder stays; the value
        // line is then read as an ordinary line.
        if (scan.engine_copy != 0) {
            return 1;
        }
        if (read_value(scan, kw, sizeof s->velk_engine_path - 1) != 1) {
            return -1;
        }
        store_directory(s->velk_engine_path, sizeof s->velk_engine_path, scan.line);
        return 1;
    case section::list_full:
    case section::list_incremental:
        return read_staging_list(scan, key);
    case section::scan_paths:
        return read_scan_paths(scan, kw);
    case section::log_path:
        if (read_required_value(scan, kw, LINE_LIMIT, "log path") != 1) {
            return -1;
        }
        store_directory(s->log_path, sizeof s->log_path, scan.line);
        return 1;
    case section::fp_path:
        if (read_required_value(scan, kw, LINE_LIMIT, "false pos path") != 1) {
            return -1;
        }
        store_directory(s->fp_path, sizeof s->fp_path, scan.line);
        return 1;
    case section::server_ip:
        if (read_required_value(scan, kw, sizeof s->server_ip - 1, "server ip") != 1) {
            return -1;
        }
        tq_copy_text(s->server_ip, sizeof s->server_ip, scan.line);
        return 1;
    case section::server_port:
        if (read_value(scan, kw, LINE_LIMIT) != 1) {
            return -1;
        }
        s->server_port = port_low_bits(scan.line);
        if (s->server_port == 0) {
            tq_format(scan.error_msg, TQ_TEXT_SIZE,
                      "tq_read_ini(): atoi(): error converting port, after: %s", kw);
            return -1;
        }
        return 1;
    case section::velk_engine_path:
        if (read_required_value(scan, kw, LINE_LIMIT, "velk engine path") != 1) {
            return -1;
        }
        store_directory(s->velk_engine_path, sizeof s->velk_engine_path, scan.line);
        return 1;
    case section::korvex_path:
        if (read_required_value(scan, kw, LINE_LIMIT, "korvex path") != 1) {
            return -1;
        }
        store_directory(s->korvex_path, sizeof s->korvex_path, scan.line);
        return 1;
    case section::scanner_name:
        if (read_required_value(scan, kw, LINE_LIMIT, "scanner name") != 1) {
            return -1;
        }
        tq_copy_text(s->scanner_name, sizeof s->scanner_name, scan.line);
        return 1;
    }
    return -1;
}

// The section of a header line, or nullptr. The list that list_mode does not
// select is passed over, so its header is tried against the later keywords.
const section_key* match_header(const char* line, int list_mode) {
    for (const section_key& key : SECTION_KEYS) {
        if ((key.id == section::list_full && list_mode != 0) ||
            (key.id == section::list_incremental && list_mode != 1)) {
            continue;
        }
        if (std::strstr(line, key.keyword) != nullptr) {
            return &key;
        }
    }
    return nullptr;
}

// Which sections were read, by their place in SECTION_KEYS.
using sections_found = bool[std::size(SECTION_KEYS)];

// Scans the whole file; the number of sections read, or -1 on an error.
int scan_sections(ini_scan& scan, sections_found& found) {
    int count = 0;
    while (read_line(scan, LINE_LIMIT)) {
        if (scan.line[0] != '[') {
            continue;
        }
        const section_key* key = match_header(scan.line, scan.list_mode);
        if (key == nullptr) {
            continue;
        }
        if (read_section(scan, *key) != 1) {
            return -1;
        }
        found[key - SECTION_KEYS] = true;
        ++count;
    }
    return count;
}

bool was_found(const sections_found& found, section id) {
    for (std::size_t i = 0; i < std::size(SECTION_KEYS); ++i) {
        if (SECTION_KEYS[i].id == id) {
            return found[i];
        }
    }
    return false;
}

// The first required section that the file lacks, or nullptr. A section that
// stands twice counts twice, so the count alone can reach ten without one.
const char* missing_section(const sections_found& found, int list_mode) {
    for (std::size_t i = 0; i < std::size(SECTION_KEYS); ++i) {
        const section_key& key = SECTION_KEYS[i];
        switch (key.id) {
        case section::path_velk_engine:
            if (!found[i] && !was_found(found, section::velk_engine_path)) {
                return "[path velk engine] or [velk engine path]";
            }
            continue;
        case section::velk_engine_path:
            continue; // either engine-path keyword will do
        case section::list_full:
            if (list_mode != 0) {
                continue;
            }
            break;
        case section::list_incremental:
            if (list_mode != 1) {
                continue;
            }
            break;
        default:
            break;
        }
        if (!found[i]) {
            return key.keyword;
        }
    }
    return nullptr;
}

void print_settings(const ini_data* s) {
    tq_print("ini_data->korvex_command: #%s#\n", s->korvex_command);
    for (std::size_t i = 0; i < TQ_MAX_PAIRS && s->files_to_copy[i][0] != '\0'; ++i) {
        tq_print("ini_data->files_to_copy[i]: #%s#\n", s->files_to_copy[i]);
    }
    for (std::size_t i = 0; i < TQ_MAX_SCAN_PATHS && s->scan_paths[i][0] != '\0'; ++i) {
        tq_print("ini_data->scan_paths[i]: #%s#\n", s->scan_paths[i]);
    }
    tq_print("ini_data->log_path: #%s#\n", s->log_path);
    tq_print("ini_data->fp_path: #%s#\n", s->fp_path);
    tq_print("ini_data->server_ip: #%s#\n", s->server_ip);
    tq_print("ini_data->server_port: #%i#\n", s->server_port);
    tq_print("ini_data->korvex_path: #%s#\n", s->korvex_path);
    tq_print("ini_data->kov_version: #%s#\n", s->kov_version);
    tq_print("ini_data->compiling_date: #%s#\n", s->compiling_date);
    tq_print("ini_data->engine_version: #%s#\n", s->engine_version);
}

// Everything after the file was opened: scan, count, then staging and
// discovery or the engine copy.
int read_opened_ini(ini_scan& scan) {
    sections_found found{};
    int count = scan_sections(scan, found);
    if (count < 0) {
        return -1;
    }
    if (count != SECTIONS_NEEDED) {
        tq_format(scan.error_msg, TQ_TEXT_SIZE,
                  "tq_read_ini(): wrong amount of sections in ini only %i of %i", count,
                  SECTIONS_NEEDED);
        return -1;
    }
    if (const char* missing = missing_section(found, scan.list_mode)) {
        tq_format(scan.error_msg, TQ_TEXT_SIZE,
                  "tq_read_ini(): error in ini file, missing section: %s", missing);
        return -1;
    }
    if (scan.engine_copy != 0) {
        return tq_copy_engine_files(scan.settings, scan.line, scan.error_msg);
    }
    int result = tq_stage_and_discover(scan.settings, scan.line, scan.error_msg);
    if (result == 1) {
        print_settings(scan.settings);
    }
    return result;
}

} // namespace

int tq_read_ini(ini_data* settings, int list_mode, int engine_copy, char* error_msg) {
    std::unique_ptr<char[]> line(new (std::nothrow) char[TQ_LINE_BUFFER_SIZE]());
    if (!line) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "tq_read_ini(): malloc(): could not allocate memory for buf");
        return -1;
    }
    std::FILE* ini = tq_fopen(INI_PATH, "r");
    if (ini == nullptr) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): could not open: %s", INI_PATH);
        return -1;
    }
    write_log(INI_PATH);

    ini_scan scan{ini, line.get(), settings, list_mode, engine_copy, error_msg};
    int result = read_opened_ini(scan);

    if (std::fclose(ini) != 0) {
        int err = errno;
        if (result == -1) {
            write_log(error_msg);
        }
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_read_ini(): fclose(ini): failed, errno: %i", err);
        result = -1;
    }
    return result;
}
