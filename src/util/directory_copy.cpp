#include "util/directory_copy.h"

#include "platform/platform.h"
#include "util/file_copy.h"
#include "util/tq_format.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

bool ends_with_backslash(const char* path) {
    std::size_t n = std::strlen(path);
    return n > 0 && path[n - 1] == '\\';
}

// A heap text of head + separator + tail, or nullptr when memory is short.
std::unique_ptr<char[]> join(const char* head, const char* separator, const char* tail) {
    std::size_t size = std::strlen(head) + std::strlen(separator) + std::strlen(tail) + 1;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (text) {
        tq_format(text.get(), size, "%s%s%s", head, separator, tail);
    }
    return text;
}

// Ends the directory search on every way out of the walk.
struct find_guard {
    tq_find_handle handle;
    ~find_guard() { tq_find_close(handle); }
};

int copy_tree(const char* source, const char* destination, const tq_file_id* top_destination,
              char* error_msg);

// True when the source sub-directory entry at path is the directory that the
// whole tree is being copied into: copying it would copy the copy again,
// without end. What the search saw of the entry serves when it has it.
bool is_top_destination(const tq_find_entry& entry, const char* path,
                        const tq_file_id* top_destination) {
    if (top_destination == nullptr) {
        return false;
    }
    if (entry.status_known) {
        return entry.status.id == *top_destination;
    }
    tq_file_id id{};
    return tq_path_identity(path, &id) == 0 && id == *top_destination;
}

} // namespace

int tq_copy_directory(const char* source, const char* destination, char* error_msg) {
    tq_file_id top{};
    const bool known = tq_path_identity(destination, &top) == 0;
    return copy_tree(source, destination, known ? &top : nullptr, error_msg);
}

namespace {

int copy_tree(const char* source, const char* destination, const tq_file_id* top_destination,
              char* error_msg) {
    const bool source_has_slash = ends_with_backslash(source);
    auto pattern = join(source, source_has_slash ? "*" : "\\*", "");
    if (!pattern) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_delete_directory(DirPath) was not successful");
        return -1;
    }
    auto prefix = join(source, source_has_slash ? "" : "\\", "");
    if (!prefix) {
        tq_copy_text(error_msg, TQ_TEXT_SIZE, "tq_delete_directory(FileName) was not successful");
        return -1;
    }
    const char* dest_separator = ends_with_backslash(destination) ? "" : "\\";

    tq_find_entry entry{};
    find_guard search{tq_find_first(pattern.get(), &entry)};
    if (search.handle == nullptr) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_directory(%s) path does not exist",
                  prefix.get());
        return -1;
    }

    do {
        if (is_dot_entry(entry.name)) {
            continue;
        }
        auto entry_source = join(prefix.get(), "", entry.name);
        if (!entry_source) {
            tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_directory(): malloc(%s) failed", "(null)");
            return -1;
        }
        if (entry.is_directory) {
            // A link back into the tree would make the walk endless, and so
            // would a destination inside the tree.
            if (entry.is_link || is_top_destination(entry, entry_source.get(), top_destination)) {
                continue;
            }
            auto entry_target = join(destination, dest_separator, entry.name);
            if (!entry_target) {
                tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_directory(): malloc(%s) failed",
                          entry_source.get());
                return -1;
            }
            if (tq_mkdir(entry_target.get()) != 0 && errno != EEXIST) {
                tq_format(error_msg, TQ_TEXT_SIZE,
                          "tq_copy_directory(): mkdir(%s) failed, errno: %i", entry_target.get(),
                          errno);
                return -1;
            }
            if (copy_tree(entry_source.get(), entry_target.get(), top_destination, error_msg) ==
                -1) {
                return -1;
            }
        } else {
            if (entry.is_read_only) {
                // An earlier copy of a read-only file is read-only too; make
                // it writable so that this copy can replace it.
                auto existing_copy = join(destination, dest_separator, entry.name);
                if (existing_copy) {
                    tq_make_writable(existing_copy.get());
                }
            }
            // The search has looked at the file already: the copy need not
            // look again.
            if (copy_file_with_status(entry_source.get(), destination, TQ_COPY_INTO_DIRECTORY,
                                      entry.status_known ? &entry.status : nullptr,
                                      error_msg) == -1) {
                tq_format(error_msg, TQ_TEXT_SIZE,
                          "tq_copy_directory(): tq_copy_file(%s) failed, errno: %i",
                          entry_source.get(), tq_last_error());
                return -1;
            }
        }
    } while (tq_find_next(search.handle, &entry) == 1);

    if (tq_last_error() != TQ_ERROR_NO_MORE_FILES) {
        tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_directory(%s): unknown error occured",
                  prefix.get());
        return -1;
    }
    tq_format(error_msg, TQ_TEXT_SIZE, "tq_copy_directory(): successfully deleted directory: %s",
              source);
    return 1;
}

} // namespace

int tq_delete_file(const char* path, char* error_msg) {
    tq_set_last_error(0);
    if (tq_remove_file(path) == 0) {
        return 1;
    }
    tq_format(error_msg, TQ_TEXT_SIZE, "tq_delete_file(): DeleteFile(%s) failed, errno:%i", path,
              tq_last_error());
    return -1;
}

int is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ? 1 : 0;
}
