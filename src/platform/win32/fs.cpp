// Win32 files: the C runtime and Win32 file functions for opening, status
// and times, identity, replacement, creation and deletion, the lock for
// life, the last error and the directory search.
#include "platform/platform.h"

#include <windows.h>

#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>

#include <cstdio>
#include <string>

// The mode is extended rather than replaced, so "rb" is passed to the C runtime as "rbN".
std::FILE* tq_fopen(const char* path, const char* mode) {
    std::string m(mode);
    m += 'N'; // not inherited by programs the client starts
    return std::fopen(path, m.c_str());
}

// Returns -1 and leaves times untouched when _stat64 fails; both times are the 64-bit seconds that
// _stat64 reports.
int tq_stat_times(const char* path, tq_file_times* times) {
    struct _stat64 st {};
    if (_stat64(path, &st) != 0) {
        return -1;
    }
    times->access_time = st.st_atime;
    times->modification_time = st.st_mtime;
    return 0;
}

int tq_set_file_times(const char* path, const tq_file_times* times) {
    __utimbuf64 value{};
    value.actime = times->access_time;
    value.modtime = times->modification_time;
    return _utime64(path, &value) != 0 ? -1 : 0;
}

namespace {

// The 64-bit index joins the two 32-bit halves, high one 1 and low one 2 giving 0x100000002; with
// the volume serial it tells one file from another. On failure the last error is the one
// GetFileInformationByHandle left.
bool identity_of(HANDLE handle, tq_file_id* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

} // namespace

// A stream whose descriptor has no system handle yields INVALID_HANDLE_VALUE, and
// ERROR_INVALID_HANDLE is set so that tq_last_error has a cause to report.
int tq_file_identity(std::FILE* file, tq_file_id* id) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return identity_of(handle, id) ? 0 : -1;
}

int tq_open_file_status(std::FILE* file, tq_file_status* status) {
    // The C library's own conversion of the times, as tq_stat_times and
    // tq_set_file_times use it, so that times carried over stay exact.
    struct _stat64 st {};
    // Returns -1 when either call fails, with times, size and kind not written.
    if (_fstat64(_fileno(file), &st) != 0 || tq_file_identity(file, &status->id) != 0) {
        return -1;
    }
    status->times.access_time = st.st_atime;
    status->times.modification_time = st.st_mtime;
    status->size = st.st_size;
    status->is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    return 0;
}

int tq_set_open_file_times(std::FILE* file, const tq_file_times* times) {
    __utimbuf64 value{};
    value.actime = times->access_time;
    value.modtime = times->modification_time;
    return _futime64(_fileno(file), &value) != 0 ? -1 : 0;
}

int tq_path_identity(const char* path, tq_file_id* id) {
    // No access asked for: this works on files that others hold open, and
    // (with backup semantics) on directories.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    bool ok = identity_of(handle, id);
    // Read before CloseHandle, which may overwrite the last error, and restored below so that the
    // caller sees why the query failed.
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        SetLastError(error);
        return -1;
    }
    return 0;
}

int tq_replace_file(const char* from, const char* to) {
    // The C library's rename() refuses an existing target.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int tq_mkdir(const char* path) {
    return _mkdir(path) != 0 ? -1 : 0;
}

// Only the read-only bit is cleared; every other attribute is written back as it was.
int tq_make_writable(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return -1;
    }
    return SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) ? 0
                                                                                               : -1;
}

int tq_remove_file(const char* path) {
    return DeleteFileA(path) ? 0 : -1;
}

// Returns 0 when this process now holds the lock, 1 when another holds the file locked or open
// without sharing, -1 on other failures. The range of MAXDWORD in both halves, from offset 0,
// covers the whole file whatever its size.
int tq_lock_for_life(const char* file_name) {
    // The handle is not inheritable and stays open until the process ends,
    // when the system releases the lock.
    HANDLE h = CreateFileA(file_name, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    OVERLAPPED whole{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
        // OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS set when the file existed, so success is
        // reported with a cleared last error.
        SetLastError(0);
        return 0;
    }
    // Saved before CloseHandle so that the lock failure, not the close, decides the result and
    // stays visible to tq_last_error.
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION ? 1 : -1;
}

int tq_last_error() {
    return static_cast<int>(GetLastError());
}

void tq_set_last_error(int value) {
    SetLastError(static_cast<DWORD>(value));
}

// Owns the search handle: tq_find_first allocates it, tq_find_close releases both handle and
// state.
struct tq_find_state {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// The entry is reset first so no field keeps a value from the previous match; snprintf cuts a name
// too long for the buffer and always terminates it.
void fill_entry(const WIN32_FIND_DATAA& data, tq_find_entry* entry) {
    *entry = tq_find_entry{};
    std::snprintf(entry->name, sizeof entry->name, "%s", data.cFileName);
    entry->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->is_read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    entry->is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

// nullptr when nothing matches or the search fails, with the reason in the last error; otherwise
// entry holds the first match and the handle must go to tq_find_close.
tq_find_handle tq_find_first(const char* pattern, tq_find_entry* entry) {
    WIN32_FIND_DATAA data{};
    HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    fill_entry(data, entry);
    auto* state = new tq_find_state;
    state->handle = h;
    return state;
}

// 0 both at the end of the search and on failure; the last error tells them apart.
int tq_find_next(tq_find_handle handle, tq_find_entry* entry) {
    WIN32_FIND_DATAA data{};
    if (!FindNextFileA(handle->handle, &data)) {
        return 0;
    }
    fill_entry(data, entry);
    return 1;
}

void tq_find_close(tq_find_handle handle) {
    if (handle != nullptr) {
        // Kept across FindClose so that closing after a failed tq_find_next leaves that failure's
        // error in place; a null handle is ignored.
        DWORD saved = GetLastError();
        FindClose(handle->handle);
        delete handle;
        SetLastError(saved);
    }
}
