#include "util/file_copy.h"

#include "platform/platform.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::size_t COPY_CHUNK = 8192;
constexpr std::size_t DEST_PATH_SIZE = 8192; // the completed path stays shorter
constexpr int OPEN_ATTEMPTS = 5;
constexpr unsigned RETRY_PAUSE_MS = 500;

// Opens path with mode, up to five attempts. Each failed attempt but the
// last writes "<what>: <path>, errno: <n>, trying again", logs it and waits;
// the last leaves the text without "trying again".
std::FILE* open_with_retries(const char* path, const char* mode, const char* what,
                             char* error_msg) {
    for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
        std::FILE* f = tq_fopen(path, mode);
        if (f != nullptr) {
            return f;
        }
        int err = errno;
        if (attempt < OPEN_ATTEMPTS) {
            tq_format(error_msg, TQ_TEXT_SIZE, "copy_file(): %s: %s, errno: %i, trying again", what,
                      path, err);
            write_log(error_msg);
            tq_sleep_ms(RETRY_PAUSE_MS);
        } else {
            tq_format(error_msg, TQ_TEXT_SIZE, "copy_file(): %s: %s, errno: %i", what, path, err);
        }
    }
    return nullptr;
}

// True when path names the very file that is open as source, by any name.
bool is_open_file(std::FILE* source, const char* path) {
    tq_file_id open_id{};
    tq_file_id path_id{};
    return tq_file_identity(source, &open_id) == 0 && tq_path_identity(path, &path_id) == 0 &&
           open_id == path_id;
}

// Base name of a path: the part after the last backslash, or the whole path.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

} // namespace

int copy_file(const char* source, const char* destination, int mode, char* error_msg) {
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[COPY_CHUNK]);
    if (!chunk) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "copy_file(): malloc(buf): could not allocate memory for buf");
        return -1;
    }
    std::unique_ptr<char[]> dest_path(new (std::nothrow) char[DEST_PATH_SIZE]);
    if (!dest_path) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "copy_file(): malloc(buf2): could not allocate memory for buf2");
        return -1;
    }

    std::FILE* in = open_with_retries(source, "rb", "cannot open source file", error_msg);
    if (in == nullptr) {
        return -1;
    }
    std::FILE* out = nullptr;
    int result = -1;
    tq_file_times times{};

    if (tq_stat_times(source, &times) != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "copy_file(): stat(): read status information from: %s failed", source);
        goto close_phase;
    }

    {
        const bool into_directory = mode == TQ_COPY_INTO_DIRECTORY;
        const std::size_t dest_len = std::strlen(destination);
        const char* separator =
            into_directory && (dest_len == 0 || destination[dest_len - 1] != '\\') ? "\\" : "";
        const char* name = into_directory ? base_name(source) : "";
        if (dest_len + std::strlen(separator) + std::strlen(name) >= DEST_PATH_SIZE) {
            tq_format(error_msg, TQ_TEXT_SIZE,
                      "copy_file(): destination path too long (8192 characters or more): %s%s%s",
                      destination, separator, name);
            goto close_phase;
        }
        tq_format(dest_path.get(), DEST_PATH_SIZE, "%s%s%s", destination, separator, name);
    }

    // Writing a file onto itself would empty it before a byte was read.
    if (is_open_file(in, dest_path.get())) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "copy_file(): source and destination are the same file: %s", dest_path.get());
        goto close_phase;
    }

    out = open_with_retries(dest_path.get(), "wb", "cannot open dest file", error_msg);
    if (out == nullptr) {
        goto close_phase;
    }

    for (;;) {
        std::size_t got = std::fread(chunk.get(), 1, COPY_CHUNK, in);
        if (got > 0 && std::fwrite(chunk.get(), 1, got, out) < got) {
            tq_format(error_msg, TQ_TEXT_SIZE, "error while copying file: %s, errno: %i", source,
                      errno);
            break;
        }
        if (got < COPY_CHUNK && std::ferror(in)) {
            // A source that fails half-way must not pass for a complete copy.
            tq_format(error_msg, TQ_TEXT_SIZE, "error while reading file: %s, errno: %i", source,
                      errno);
            break;
        }
        if (got == 0) {
            result = 1;
            break;
        }
    }

close_phase:
    if (std::fclose(in) != 0) {
        int err = errno;
        if (result == -1) {
            write_log(error_msg);
        }
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_log_parse(): flclose(fsread): failed, errno: %i",
                  err);
        result = -1;
    }
    if (out != nullptr && std::fclose(out) != 0) {
        int err = errno;
        if (result == -1) {
            write_log(error_msg);
        }
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_log_parse(): flclose(fswrite): failed, errno: %i",
                  err);
        result = -1;
    }
    if (result == 1) {
        tq_set_file_times(dest_path.get(), &times);
    }
    return result;
}
