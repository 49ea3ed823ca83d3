// POSIX files: opening, status and times, identity, replacement, creation
// and deletion, the lock for life, the last error and the directory search.
#include "platform/posix/posix_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

using posix_impl::split_pattern;
using posix_impl::system_path;

std::FILE* tq_fopen(const char* path, const char* mode) {
    std::string m(mode);
    m += 'e'; // close-on-exec: a started scanner must not keep our files
    return std::fopen(system_path(path).c_str(), m.c_str());
}

int tq_stat_times(const char* path, tq_file_times* times) {
    struct stat st {};
    if (stat(system_path(path).c_str(), &st) < 0) {
        return -1;
    }
    times->access_time = st.st_atime;
    times->modification_time = st.st_mtime;
    return 0;
}

int tq_set_file_times(const char* path, const tq_file_times* times) {
    timespec ts[2]{};
    ts[0].tv_sec = static_cast<time_t>(times->access_time);
    ts[1].tv_sec = static_cast<time_t>(times->modification_time);
    return utimensat(AT_FDCWD, system_path(path).c_str(), ts, 0) < 0 ? -1 : 0;
}

namespace posix_impl {

tq_file_id identity_of(const struct stat& st) {
    return tq_file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void status_of(const struct stat& st, tq_file_status* status) {
    status->id = identity_of(st);
    status->times.access_time = st.st_atime;
    status->times.modification_time = st.st_mtime;
    status->size = static_cast<std::int64_t>(st.st_size);
    status->is_regular = S_ISREG(st.st_mode);
}

} // namespace posix_impl

using posix_impl::identity_of;
using posix_impl::status_of;

int tq_file_identity(std::FILE* file, tq_file_id* id) {
    struct stat st {};
    if (fstat(fileno(file), &st) < 0) {
        return -1;
    }
    *id = identity_of(st);
    return 0;
}

int tq_open_file_status(std::FILE* file, tq_file_status* status) {
    struct stat st {};
    if (fstat(fileno(file), &st) < 0) {
        return -1;
    }
    status_of(st, status);
    return 0;
}

int tq_set_open_file_times(std::FILE* file, const tq_file_times* times) {
    timespec ts[2]{};
    ts[0].tv_sec = static_cast<time_t>(times->access_time);
    ts[1].tv_sec = static_cast<time_t>(times->modification_time);
    return futimens(fileno(file), ts) < 0 ? -1 : 0;
}

int tq_path_identity(const char* path, tq_file_id* id) {
    struct stat st {};
    if (stat(system_path(path).c_str(), &st) < 0) {
        return -1;
    }
    *id = identity_of(st);
    return 0;
}

int tq_replace_file(const char* from, const char* to) {
    std::string source = system_path(from);
    std::string target = system_path(to);
    // Overwriting in place kept the file's mode; so does the replacement.
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        chmod(source.c_str(), st.st_mode & 07777);
    }
    return rename(source.c_str(), target.c_str()) < 0 ? -1 : 0;
}

int tq_mkdir(const char* path) {
    return mkdir(system_path(path).c_str(), 0777) < 0 ? -1 : 0;
}

int tq_make_writable(const char* path) {
    std::string p = system_path(path);
    struct stat st {};
    if (stat(p.c_str(), &st) < 0) {
        return -1;
    }
    return chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) < 0 ? -1 : 0;
}

int tq_remove_file(const char* path) {
    std::string p = system_path(path);
    struct stat st {};
    // DeleteFile refuses directories; so does this.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return unlink(p.c_str()) < 0 ? -1 : 0;
}

int tq_lock_for_life(const char* file_name) {
    // Close-on-exec: a scanner that outlives the client must not keep the
    // lock. The descriptor stays open until the process ends.
    int fd = open(system_path(file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    int err = errno;
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? 1 : -1;
}

int tq_last_error() {
    return errno;
}

void tq_set_last_error(int value) {
    errno = value;
}

struct tq_find_state {
    DIR* dir = nullptr;
    std::string directory; // with a trailing slash, or empty for the working directory
    std::string pattern;
};

namespace {

// Looks at the entry once, by its name in the open directory (no walk down
// the whole path), and keeps what it saw for the caller.
bool fill_entry(const tq_find_state& state, const char* name, tq_find_entry* entry) {
    const int dir_fd = dirfd(state.dir);
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return false;
    }
    *entry = tq_find_entry{};
    std::snprintf(entry->name, sizeof entry->name, "%s", name);
    entry->is_link = S_ISLNK(st.st_mode);
    if (entry->is_link) {
        struct stat target {};
        entry->status_known = fstatat(dir_fd, name, &target, 0) == 0;
        entry->is_directory = entry->status_known && S_ISDIR(target.st_mode);
        entry->is_read_only = (target.st_mode & S_IWUSR) == 0;
        if (entry->status_known) {
            status_of(target, &entry->status);
        }
    } else {
        entry->is_directory = S_ISDIR(st.st_mode);
        entry->is_read_only = (st.st_mode & S_IWUSR) == 0;
        entry->status_known = true;
        status_of(st, &entry->status);
    }
    return true;
}

// Next matching entry; false at the end (errno set to the end mark) or on a
// read error (errno as readdir left it).
bool next_match(tq_find_state* state, tq_find_entry* entry) {
    for (;;) {
        errno = 0;
        dirent* d = readdir(state->dir);
        if (d == nullptr) {
            if (errno == 0) {
                errno = TQ_ERROR_NO_MORE_FILES;
            }
            return false;
        }
        if (fnmatch(state->pattern.c_str(), d->d_name, 0) == 0 &&
            fill_entry(*state, d->d_name, entry)) {
            return true;
        }
    }
}

} // namespace

tq_find_handle tq_find_first(const char* pattern, tq_find_entry* entry) {
    auto* state = new tq_find_state;
    split_pattern(system_path(pattern), &state->directory, &state->pattern);
    state->dir = opendir(state->directory.empty() ? "." : state->directory.c_str());
    if (state->dir == nullptr) {
        delete state;
        return nullptr;
    }
    if (!next_match(state, entry)) {
        // Nothing matches: Windows reports "file not found" here.
        closedir(state->dir);
        delete state;
        errno = ENOENT;
        return nullptr;
    }
    return state;
}

int tq_find_next(tq_find_handle handle, tq_find_entry* entry) {
    return next_match(handle, entry) ? 1 : 0;
}

void tq_find_close(tq_find_handle handle) {
    if (handle != nullptr) {
        int saved = errno;
        closedir(handle->dir);
        delete handle;
        errno = saved;
    }
}
