#include "util/file_copy.h"

#include "platform/platform.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::size_t COPY_CHUNK = 8192;
constexpr std::size_t DEST_PATH_SIZE = 8192; // the completed path stays shorter
constexpr int ATTEMPTS = 5;
constexpr unsigned RETRY_PAUSE_MS = 500;
// The copy is written beside the destination under this added name and put
// in its place only once it is complete.
constexpr char PARTIAL_SUFFIX[] = ".tqtmp";
constexpr std::size_t PARTIAL_PATH_SIZE = DEST_PATH_SIZE + sizeof PARTIAL_SUFFIX - 1;

// The error number of a failed step, never 0 (which would read as success).
int failure_number(int err) {
    return err != 0 ? err : -1;
}

// Runs step up to five times; step returns 0 on success or the error
// number. Each failed attempt but the last writes "copy_file(): <what>:
// <path>, errno: <n>, trying again", logs it and waits; the last leaves the
// text without "trying again".
template <typename Step>
bool with_retries(const char* what, const char* path, char* error_msg, Step step) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        int err = step();
        if (err == 0) {
            return true;
        }
        if (attempt < ATTEMPTS) {
            tq_format(error_msg, TQ_TEXT_SIZE, "copy_file(): %s: %s, errno: %i, trying again", what,
                      path, err);
            write_log(error_msg);
            tq_sleep_ms(RETRY_PAUSE_MS);
        } else {
            tq_format(error_msg, TQ_TEXT_SIZE, "copy_file(): %s: %s, errno: %i", what, path, err);
        }
    }
    return false;
}

// Opens open_path with mode, with retries; the texts name shown_path. The
// stream has no buffer of its own: the copy reads and writes whole chunks,
// which a stream buffer would only split and copy once more.
std::FILE* open_with_retries(const char* open_path, const char* shown_path, const char* mode,
                             const char* what, char* error_msg) {
    std::FILE* f = nullptr;
    with_retries(what, shown_path, error_msg, [&] {
        f = tq_fopen(open_path, mode);
        return f != nullptr ? 0 : failure_number(errno);
    });
    if (f != nullptr) {
        std::setvbuf(f, nullptr, _IONBF, 0);
    }
    return f;
}

// True when path names the file with identity id, by any name.
bool is_same_file(const tq_file_id& id, const char* path) {
    tq_file_id path_id{};
    return tq_path_identity(path, &path_id) == 0 && path_id == id;
}

// Base name of a path: the part after the last backslash, or the whole path.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

} // namespace

int copy_file(const char* source, const char* destination, int mode, char* error_msg) {
    return copy_file_with_status(source, destination, mode, nullptr, error_msg);
}

int copy_file_with_status(const char* source, const char* destination, int mode,
                          const tq_file_status* source_status, char* error_msg) {
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[COPY_CHUNK]);
    if (!chunk) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "copy_file(): malloc(buf): could not allocate memory for buf");
        return -1;
    }
    // The destination path and, behind it, the path of the partial copy.
    std::unique_ptr<char[]> paths(new (std::nothrow) char[DEST_PATH_SIZE + PARTIAL_PATH_SIZE]);
    if (!paths) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE,
                     "copy_file(): malloc(buf2): could not allocate memory for buf2");
        return -1;
    }
    char* dest_path = paths.get();
    char* partial_path = dest_path + DEST_PATH_SIZE;

    std::FILE* in = open_with_retries(source, source, "rb", "cannot open source file", error_msg);
    if (in == nullptr) {
        return -1;
    }
    std::FILE* out = nullptr;
    bool partial_created = false;
    int result = -1;
    tq_file_status status{};
    // Bytes still to copy when the source's size is known; -1 when the copy
    // reads up to the end (not a plain file, or one that reports no size).
    std::int64_t left = -1;

    // The open file's own status: no second look-up by path.
    if (source_status != nullptr) {
        status = *source_status;
    } else if (tq_open_file_status(in, &status) != 0) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "copy_file(): stat(): read status information from: %s failed", source);
        goto close_phase;
    }
    if (status.is_regular && status.size > 0) {
        left = status.size;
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
        tq_format(dest_path, DEST_PATH_SIZE, "%s%s%s", destination, separator, name);
        tq_format(partial_path, PARTIAL_PATH_SIZE, "%s%s", dest_path, PARTIAL_SUFFIX);
    }

    // Writing a file onto itself would empty it before a byte was read.
    if (is_same_file(status.id, dest_path)) {
        tq_format(error_msg, TQ_TEXT_SIZE,
                  "copy_file(): source and destination are the same file: %s", dest_path);
        goto close_phase;
    }

    out = open_with_retries(partial_path, dest_path, "wb", "cannot open dest file", error_msg);
    if (out == nullptr) {
        goto close_phase;
    }
    partial_created = true;

    // Chunks of at most 8 KiB. With the size known, reading stops where the
    // file ends instead of asking once more to learn that it has ended; a
    // file that turns out shorter ends at its first empty read as always.
    for (;;) {
        std::size_t want = COPY_CHUNK;
        if (left >= 0 && static_cast<std::uint64_t>(left) < want) {
            want = static_cast<std::size_t>(left);
        }
        if (want == 0) {
            result = 1;
            break;
        }
        std::size_t got = std::fread(chunk.get(), 1, want, in);
        if (got > 0 && std::fwrite(chunk.get(), 1, got, out) < got) {
            tq_format(error_msg, TQ_TEXT_SIZE, "error while copying file: %s, errno: %i", source,
                      errno);
            break;
        }
        if (got < want && std::ferror(in)) {
            // A source that fails half-way must not pass for a complete copy.
            tq_format(error_msg, TQ_TEXT_SIZE, "error while reading file: %s, errno: %i", source,
                      errno);
            break;
        }
        if (got == 0) {
            result = 1;
            break;
        }
        if (left >= 0) {
            left -= static_cast<std::int64_t>(got);
        }
    }
    if (result == 1) {
        // Through the handle, before it closes; the replacement keeps the
        // times. The outcome changes nothing.
        tq_set_open_file_times(out, &status.times);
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
    if (partial_created) {
        if (result == 1) {
            if (!with_retries("cannot replace dest file", dest_path, error_msg, [&] {
                    return tq_replace_file(partial_path, dest_path) == 0
                               ? 0
                               : failure_number(tq_last_error());
                })) {
                result = -1;
            }
        }
        // A failed copy leaves the destination as it was.
        if (result != 1) {
            tq_remove_file(partial_path);
        }
    }
    return result;
}
